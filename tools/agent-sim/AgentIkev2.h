#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent-sim/FrameLog.h"

class UserAuthenticationTlv;
struct CIpcMessage;
class IDataCrypt;

// One line of the IKEv2 login script: what the agent relays after start
// parameters of VPN type 2.
struct Ikev2Step {
    enum Kind {
        AGG_AUTH,           // text: file holding the config-auth document
        EAP,                // words: message, identity, password and verify-password labels ("-" empty)
        AUTH_COMPLETE,      // words: primary [secondary] (aggregate-auth form)
        AUTH_COMPLETE_FULL, // words: token id profile-uri profile-hash primary secondary, text: banner
        WAIT,               // ms
        CERT_THUMBPRINT,    // type 3: which client certificate to present
        AGG_CERT_THUMBPRINT, // type 7: the second certificate
        CERT_SIGN,          // words: hash algorithm [thumbprint], text: the bytes to sign
        SERVER_CERT,        // words: server address, text: file holding the PKCS #7 chain (DER)
        DNLDR_ARGS,         // the downloader-argument request (25), not awaited
        STATE,              // ms: the session state to report, not awaited
    };
    Kind kind = WAIT;
    bool awaitAnswer = true; // "nowait" before the line: the next line follows at once
    unsigned ms = 0;
    std::vector<std::string> words;
    std::string text;
};

bool LoadIkev2Script(const std::string& path, std::vector<Ikev2Step>& steps, std::string& error);

// The agent's IKEv2 side: relays the scripted requests one by one, each
// after the answer to the one before, and logs every answer it reads
// (secrets by length and SHA-256 digest only). Once the authentication-
// complete answer came, done(status) tells the owner how the login ended.
class AgentIkev2 {
public:
    // Builds a request (sealed with the client's keys), lets fill set it and sends it.
    using Send = std::function<void(const std::function<long(UserAuthenticationTlv&)>& fill)>;
    using Schedule = std::function<void(unsigned ms, std::function<void()> action)>;
    using CryptFactory = long (*)(IDataCrypt*&);

    AgentIkev2(const std::vector<Ikev2Step>& steps, FrameLog& log, CryptFactory crypt, Send send, Schedule schedule,
               std::function<void(long status)> done);

    void Start(uint32_t peer);
    void OnAnswer(CIpcMessage& answer);
    // How a downloader-argument request goes out.
    void SetDownloaderArgsAsk(std::function<void()> ask) { m_askDownloaderArgs = std::move(ask); }
    // How a state line reports its state.
    void SetStateReport(std::function<void(unsigned)> report) { m_reportState = std::move(report); }

private:
    void runFrom(size_t index);
    bool sendStep(const Ikev2Step& step);
    std::string certFields(const UserAuthenticationTlv& answer, int type);

    const std::vector<Ikev2Step>& m_steps;
    FrameLog& m_log;
    CryptFactory m_crypt;
    Send m_send;
    Schedule m_schedule;
    std::function<void(long)> m_done;
    uint32_t m_peer = 0;
    size_t m_next = 0;
    bool m_waiting = false;
    // The agent signs with the certificate the library last offered.
    std::string m_offeredThumbprint;
    std::function<void()> m_askDownloaderArgs;
    std::function<void(unsigned)> m_reportState;
    // The authentication-complete answer came: the lines after it run, then done.
    bool m_completed = false;
    long m_completeStatus = 0;
};
