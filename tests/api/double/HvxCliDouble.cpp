// The command-line client's own code over a scripted double of the client
// internals, so tests can run it as a process through every path without an
// agent or a gateway. The script comes from HVX_CLI_DOUBLE as
// "key=value;key=value":
//   attach=ok|refuse   up=0|1   connect=ok|refuse   login=ok|fail|deny
//   tunnel=ok|fail     hosts=A,B   default=NAME   notice=escape|unreachable|message
//   prompt=none (the gateway asks nothing before it answers the login)
//   states=2 (a second state follows the first in the same delivery)
// What the client submits is reported on standard error.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "CLIClientImpl.h"
#include "api/ClientIfcInternal.h"
#include "api/CUserNoticeData.h"
#include "api/EventMgr.h"
#include "ipc/CStateTlv.h"
#include "net/CProtocolTranslator.h"

namespace {
// Splits the variable at semicolons and then at the first equals sign, so a value may itself
// contain one. Nothing is trimmed, an item without an equals sign is dropped, and a repeated key
// keeps its last value. For example, "up=1;hosts=A,B" gives up the value "1" and hosts the value
// "A,B".
std::map<std::string, std::string> Script()
{
    std::map<std::string, std::string> script;
    const char* text = std::getenv("HVX_CLI_DOUBLE");
    // An unset variable yields a null pointer, which must not reach a std::string, so it becomes
    // an empty script.
    std::stringstream stream(text != nullptr ? text : "");
    std::string item;
    while (std::getline(stream, item, ';')) {
        const size_t equals = item.find('=');
        if (equals != std::string::npos)
            script[item.substr(0, equals)] = item.substr(equals + 1);
    }
    return script;
}

// Answers the client's calls from the script and reports the results through the event manager. A
// login runs from connect to a pending prompt, then to UserSubmit, which reads that prompt and
// picks the outcome.
class ScriptedInternals : public ClientIfcInternal {
public:
    explicit ScriptedInternals(ClientIfcBase* owner) : ClientIfcInternal(owner), m_script(Script()) {}

    // A refusal returns before any event is posted. Otherwise the state goes first, then the
    // optional second state and notice, and last the ready and attached signals.
    bool attach(ClientType, bool, bool, bool) override
    {
        if (is("attach", "refuse"))
            return false;
        m_pOwner->EventAvailable(); // the probe of the event model
        EventMgr* events = getEventMgr();
        if (is("up", "1"))
            events->setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, "Connected", false);
        else
            events->setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false);
        if (is("states", "2"))
            events->setState(VPNSTATE_CONNECTING, VPNSS_NORMAL, "Connecting", false);
        // Said after the state, as the state's own notices are.
        if (is("notice", "escape")) {
            // The literal is split before "2J" because a hex escape takes in every hex digit after
            // it, so "\x9b2" would be read as one oversized character. The bytes c2 9b are the
            // UTF-8 form of the control character U+009B.
            CUserNoticeData notice("Gateway says \x1b[31mred\x1b[0m\x07 and \xc2\x9b" "2J done\tok", MSGTYPE_WARN,
                                   false, false, false, false);
            events->addMessage(notice);
        }
        if (is("notice", "unreachable")) {
            CUserNoticeData notice("Unable to proceed.\nCannot contact the VPN service.", MSGTYPE_ERROR, true, false,
                                   false, false);
            events->addMessage(notice);
        }
        if (is("notice", "message")) {
            CUserNoticeData notice("Message from the agent.", MSGTYPE_INFO, false, false, false, false);
            events->addMessage(notice);
        }
        events->setServiceReady();
        events->setAttached();
        return true;
    }
    // Depends on the script's up value alone and does not follow the states posted later by
    // UserSubmit or disconnect.
    bool isConnected(bool) override { return is("up", "1"); }
    // Without a hosts key the text is empty and so is the list. An empty piece between two commas
    // is kept as an empty name.
    std::list<std::string> getHostNames() override
    {
        std::list<std::string> hosts;
        std::stringstream stream(m_script["hosts"]);
        std::string host;
        while (std::getline(stream, host, ','))
            hosts.push_back(host);
        return hosts;
    }
    std::string getDefaultHostName() override { return m_script["default"]; }
    // The request is written to standard error before the outcome is chosen, so a refused connect
    // is reported too.
    bool connect(std::string host) override
    {
        std::fprintf(stderr, "connect %s\n", host.c_str());
        if (is("connect", "refuse")) {
            CUserNoticeData notice("Connect already in progress. Please wait.", MSGTYPE_ERROR, false, false, false,
                                   false);
            getEventMgr()->addMessage(notice);
            return false;
        }
        // Set before the prompt or the denial goes out, so isConnectRequestActive already answers
        // true while a prompt is waiting.
        m_requestActive = true;
        // Both keys are needed: prompt=none with another login value still prompts. The result is
        // true because the request was accepted; the denial arrives through the events.
        if (is("login", "deny") && is("prompt", "none")) {
            endRequestDenied();
            return true;
        }
        ConnectPromptInfo prompt = LoginPrompt("Please enter your username and password.");
        getEventMgr()->setConnectPromptInfo(prompt);
        return true;
    }
    // Reports the answers as one line, "submit" followed by name=value for each entry in prompt
    // order, then plays the scripted login result. With no prompt pending it does nothing and
    // prints nothing.
    void UserSubmit() override
    {
        ConnectPromptInfo* prompt = getEventMgr()->getPendingConnectPromptInfo();
        if (prompt == nullptr)
            return;
        std::string submitted = "submit";
        for (const PromptEntry* entry : prompt->getListPromptEntry())
            submitted += " " + entry->getPromptName() + "=" + entry->getValue();
        std::fprintf(stderr, "%s\n", submitted.c_str());
        // The answers are read out before this call, and the old prompt is not touched after it.
        getEventMgr()->clearPendingConnectPromptInfo();
        EventMgr* events = getEventMgr();
        if (is("login", "deny")) {
            endRequestDenied();
            return;
        }
        // The request stays active and a new prompt becomes pending, so every further submit fails
        // in the same way.
        if (is("login", "fail")) {
            ConnectPromptInfo again = LoginPrompt("Login failed.");
            again.setAuthenticationError(1);
            events->setConnectPromptInfo(again);
            return;
        }
        // The login is over here, so the request ends before the tunnel states are posted. Any
        // tunnel value but "fail", or none, leads from Connecting to Connected.
        m_requestActive = false;
        events->setState(VPNSTATE_CONNECTING, VPNSS_NORMAL, "Connecting", false);
        if (is("tunnel", "fail"))
            events->setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false);
        else
            events->setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, "Connected", false);
    }
    void cancel() override
    {
        std::fprintf(stderr, "cancel\n");
        m_requestActive = false;
    }
    bool isConnectRequestActive() override { return m_requestActive; }
    void disconnect(VPNDisconnectReason) override
    {
        getEventMgr()->setState(VPNSTATE_DISCONNECTING, VPNSS_NORMAL, "Disconnecting", false);
        getEventMgr()->setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false);
    }
    void getStats() override
    {
        VPNStats stats;
        stats.setStatValue(VPNStats::TimeConnected, "00:01:02");
        stats.setStatValue(VPNStats::BytesSent, "1024");
        stats.setStatValue(VPNStats::BytesReceived, "2048");
        // Only the active tunnel's protocol is printed.
        stats.getProtocolInfo().push_back(
            new ProtocolInfo(STATE_CONNECTED, PROTOCOL_VERSION_DTLS_1_2, PROTOCOL_CIPHER_FIRST, COMPR_NONE, false));
        // A null entry ahead of the active one makes the reader of this list step over it to reach
        // the TLS protocol.
        stats.getProtocolInfo().push_back(nullptr);
        stats.getProtocolInfo().push_back(
            new ProtocolInfo(STATE_CONNECTED, PROTOCOL_VERSION_TLS_1_2, PROTOCOL_CIPHER_LAST, COMPR_DEFLATE, true));
        getEventMgr()->setStats(&stats);
    }
    // The script has no banner, reminder or certificate step, so these answers are ignored.
    void setBannerResponse(bool) override {}
    void setPreConnectReminderResponse() override {}
    void setCertBlockedResponse(bool) override {}
    void setCertWarningResponse(bool, bool) override {}

private:
    // A missing key is added with an empty value and matches none of the values asked for, so an
    // empty script attaches, reports Disconnected and lets the login succeed. The lookup may
    // insert, which is why this is not const.
    bool is(const std::string& key, const std::string& value) { return m_script[key] == value; }

    static ConnectPromptInfo LoginPrompt(const std::string& message)
    {
        ConnectPromptInfo prompt("Connect");
        prompt.setMessage(message);
        prompt.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
        prompt.addPromptEntry(new PromptEntry(PromptEntry::GroupList, "Group:", PROMPT_COMBO, "Guests",
                                              {{"Staff", "staff"}, {"Guests", "guests"}}));
        prompt.addPromptEntry(new PromptEntry(PromptEntry::Username, "Username:", PROMPT_INPUT, "", {}));
        prompt.addPromptEntry(new PromptEntry(PromptEntry::Password, "Password:", PROMPT_PASSWORD, "", {}));
        // Given "kept" where the other passwords get an empty string, so the submit line can tell
        // an entry left alone from one overwritten.
        prompt.addPromptEntry(
            new PromptEntry(PromptEntry::SecondaryPassword, "Second Password:", PROMPT_PASSWORD, "kept", {}));
        return prompt;
    }

    // The gateway refused the login: the request ends with an error notice
    // and Disconnected reported again, before any tunnel was attempted.
    void endRequestDenied()
    {
        // Cleared first, so whoever handles the notice or the state finds no request active.
        m_requestActive = false;
        CUserNoticeData notice("Login denied.", MSGTYPE_ERROR, false, false, false, false);
        getEventMgr()->addMessage(notice);
        getEventMgr()->setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", true);
    }

    std::map<std::string, std::string> m_script;
    // True from an accepted connect until a login succeeds or is denied, or until cancel; a failed
    // login leaves it set.
    bool m_requestActive = false;
};
} // namespace

int main(int argc, char** argv)
{
    // The factory has to be in place before HvxCliMain runs, so that the client gets the scripted
    // internals.
    SetClientIfcInternalFactoryForTesting(
        [](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> { return std::make_unique<ScriptedInternals>(owner); });
    return HvxCliMain(argc, argv);
}
