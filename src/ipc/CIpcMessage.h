#pragma once
#include <cstdint>

#include "foundation/ResultCodes.h"
#include "ipc/CIpcResponseInfo.h"
#include "ipc/IpcMessageIds.h"

// Header checks of a received frame, reported by the connection's reader
// (codes of the IPC connection's facility).
constexpr long IPCTRANSPORT_ERROR_MISMATCHED_BYTES_READ = MakeResultCode(FACILITY_IPCTRANSPORT, 0x0C);
constexpr long IPCTRANSPORT_ERROR_TOO_FEW_BYTES_READ = MakeResultCode(FACILITY_IPCTRANSPORT, 0x0E);
constexpr long IPCTRANSPORT_ERROR_BAD_ID_TAG = MakeResultCode(FACILITY_IPCTRANSPORT, 0x12);
constexpr long IPCTRANSPORT_ERROR_INVALID_MESSAGE_LENGTH = MakeResultCode(FACILITY_IPCTRANSPORT, 0x13);

// One frame as it travels to and from the agent: this 26-byte header (host
// byte order) followed by the body, in one block. Frames are only ever made
// by the builders below and released with destroyIpcMessage, which wipes them.
#pragma pack(push, 1)
struct CIpcMessage {
    static constexpr uint32_t MAGIC = 0x564C5452; // "RTLV" in memory
    static constexpr unsigned HEADER_SIZE = 26;
    // Header plus body never exceed this, so every frame built is one the peer reads.
    static constexpr unsigned MAX_FRAME_SIZE = 0xFFFF;
    static constexpr unsigned MAX_BODY_SIZE = MAX_FRAME_SIZE - HEADER_SIZE;
    static constexpr uint8_t RESPONSE_BIT = 0x80;
    static constexpr uint8_t TYPE_MASK = 0x1F;

    uint32_t magic;
    uint16_t headerLength;
    uint16_t bodyLength;
    uint64_t responseCookie;
    uint32_t requestId;
    uint32_t peerId;
    uint8_t type;
    uint8_t messageId;

    // The sender's builder: a zeroed frame with its header written, body left
    // for the caller to fill.
    static long buildIpcMessage(CIpcMessage*& out, unsigned bodyLength, IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type,
                                const CIpcResponseInfo& info, bool isResponse);
    // The reader's builder: a frame of total bytes starting with the received ones;
    // the received header must announce exactly that total.
    static long buildIpcMessage(CIpcMessage*& out, const unsigned char* received, unsigned length, unsigned total);
    // Checks a received 26-byte header before anything behind it is read:
    // magic and header length (BAD_ID_TAG), frame size (INVALID_MESSAGE_LENGTH).
    long validateHeader() const;
    // A whole received frame in one buffer: header checks, then exactly
    // header plus body bytes; the copy is the caller's.
    static long parseIpcMessage(const unsigned char* bytes, unsigned length, CIpcMessage*& out);

    long copyIpcMessage(CIpcMessage*& out) const;
    void destroyIpcMessage();

    unsigned frameLength() const { return HEADER_SIZE + bodyLength; }
    bool isResponse() const { return (type & RESPONSE_BIT) != 0; }
    IPC_MESSAGE_TYPE messageType() const { return static_cast<IPC_MESSAGE_TYPE>(type & TYPE_MASK); }
    unsigned char* body() { return reinterpret_cast<unsigned char*>(this) + HEADER_SIZE; }
    const unsigned char* body() const { return reinterpret_cast<const unsigned char*>(this) + HEADER_SIZE; }
    CIpcResponseInfo responseInfo() const;
};
#pragma pack(pop)
static_assert(sizeof(CIpcMessage) == CIpcMessage::HEADER_SIZE);
