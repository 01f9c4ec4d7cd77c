#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent-sim/AgentIkev2.h"

// One line of a simulator script: a command and its words.
struct ScriptStep {
    enum Kind {
        WAIT,
        STATE,
        SESSION_INFO,
        STATISTICS,
        USER_MESSAGE,
        EVENT,
        ACK,
        TERMINATE,
        LOCAL_LAN,
        SERVICE_FAULT,
        CONNECT_FAILURE,
        INITIATE_CONNECT,
        HOST_SELECTION,
        SCEP_STATUS,
        SCEP_INFO_REQUEST,
        SCEP_AWAIT,
        SCEP_IMPORT,
        SCEP_EXPIRY,
        SCEP_DELETE,
        PROXY_AUTH,
        // The agent's messages for the connection manager.
        DNLDR_ARGS_REQUEST, // 25, or 38 with "mgmt"
        USER_AUTH,          // 24 of a type
        REDIRECT,           // 28: text the address, profile "primary[,secondary]"
        CERT_EXPIRY,        // 34: text the thumbprint
    };
    Kind kind = WAIT;
    // milliseconds, state, message kind, event code, acknowledged id,
    // terminate reason, fault type, failure reason, enrollment notification,
    // or 1 for an import under the configured import password
    unsigned first = 0;
    // restart reason of an event, acknowledgement value, terminate delay (ms) or fault status
    unsigned second = 0;
    // user message text, the gateway host of an enrollment request, a
    // certificate's thumbprint, the certificate file of an import, or the proxy of a proxy request
    std::string text;
    std::string profile; // profile name of an enrollment request (may be empty), the key file of an import,
                         // or the realm of a proxy request (may be empty)
};

// Parses one script line; blank lines and '#' comments give no step.
bool ParseScriptLine(const std::string& line, std::vector<ScriptStep>& steps, std::string& error);
bool LoadScriptFile(const std::string& path, std::vector<ScriptStep>& steps, std::string& error);

struct SimOptions {
    std::string logPath;           // empty: standard output
    unsigned initialState = 4;     // Disconnected
    unsigned activeClientPolicy = 0;
    std::vector<ScriptStep> script;
    std::vector<ScriptStep> beforeState; // sent just before the first state answer; no waits
    unsigned delayMs = 0;          // everything the simulator itself sends waits this long
    unsigned disconnectMs = 100;   // a disconnect command's Disconnected follows its Disconnecting this late
    unsigned connectedMs = 100;    // a walk's Connected follows its Connecting this late
    unsigned dropAfter = 0;        // 0: never; else close a connection after this many received frames
    bool badHeaderLength = false;  // state answers carry a header length of 25
    bool refuseKeyExchange = false;
    unsigned offerKeyBits = 0;         // 0: the agent's own 2048-bit key with exponent 65537
    unsigned offerKeyExponent = 65537;
    std::string keptKeys;              // folder of the key pairs kept between runs; empty: made anew
    bool fullSession = false;      // session information with routes, firewall rules and modes
    unsigned lifetimeMs = 0;       // 0: until SIGTERM or SIGINT
    std::string connectHostAnswer; // empty: connect-host answers name the host asked for
    unsigned connectHostStopReason = 0; // 0: every connect-host answer lets the attempt go on
    unsigned connectHostStopCount = 0;  // how many answers stop it (0: all of them)
    unsigned startFailureReason = 0;    // 0: start parameters are answered as --start-answer says
    unsigned startFailureCount = 0;     // how many start parameters fail (0: all of them)
    unsigned quarantinedSessions = 0;   // sessions of the first N start parameters are quarantined
    std::string secondaryAddress;       // empty: connect-host answers carry no secondary address
    std::map<unsigned, unsigned> lateAnswerMs; // message id -> extra delay of its first answer
    std::set<unsigned> noAnswer;   // message ids left unanswered
    int32_t preferenceAck = 0;     // value of the preference-update acknowledgement
    unsigned noticeEveryMs = 0;    // 0: none; else a user message to every client this often
    // The package downloader tells that it runs by creating this file; the
    // simulator then asks for its arguments (request dnldrRequestId).
    std::string downloaderSignal;
    unsigned dnldrRequestId = 25;
    unsigned downloaderAskMs = 0;  // the request goes out this long after the downloader runs
    unsigned downloaderFailureReason = 0; // 0: the downloader's arguments bring the tunnel up
    unsigned downloaderFailureCount = 0;  // how many of their tunnels fail (0: all of them)
    // What follows start parameters (1): "connected" (Connecting, 100 ms later Connected),
    // "at-once" (both at once), "disconnected" (Connecting, then Disconnected), "none" (no state).
    std::string startAnswer = "connected";
    // Relayed after start parameters of VPN type 2, in place of the walk above.
    std::vector<Ikev2Step> ikev2Script;
    bool help = false;
};

bool ParseOptions(int argc, char** argv, SimOptions& options, std::string& error);
const char* Usage();
