#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

struct CIpcMessage;

// The simulator's record of its traffic: one JSON object per line, keys
// always in the same order, flushed at once so a test can read it while the
// simulator runs. Frame lines:
//   {"seq":1,"ms":3,"dir":"in","peer":1,"app":"cli","id":0,"name":"MESSAGE_TYPE_BITMAP",
//    "type":5,"response":false,"cookie":"0000000000000000","requestId":0,"peerId":0,
//    "headerLength":26,"bodyLength":31,"attrs":[{"t":1,"basic":false,"len":4,"hex":"1d150000"},...]}
// Event lines: {"seq":7,"ms":40,"event":"keys-exchanged","peer":1,...}.
// Values of messages that can carry credentials (start parameters, proxy
// authentication, connect-interface data, user authentication, downloader
// arguments, enrollment, key exchange, single-sign-on token) are logged by
// length only, without "hex".
class FrameLog {
public:
    explicit FrameLog(FILE* out) : m_out(out) {}

    void Frame(bool sent, const CIpcMessage& frame, uint32_t peer, const std::string& app);
    // fields: further "key":value pairs, already JSON, without the leading comma.
    void Event(const char* name, uint32_t peer, const std::string& fields = {});

    static std::string Quote(const std::string& text);
    static std::string Hex(const unsigned char* data, size_t length);
    // How a secret shows in the log: the SHA-256 of its bytes, lower-case hex.
    static std::string Sha256Hex(const std::string& text);
    static bool CarriesCredentials(unsigned messageId);

private:
    std::string head();
    void write(const std::string& line);

    FILE* m_out;
    uint64_t m_sequence = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};
