#pragma once
#include <mutex>
#include <string>

#include <hvx/ClientIfc.h>
#include <hvx/foundation/SecureString.h>

// What the command-line client is doing; it decides which callbacks end the
// request. Kept out of the library's headers: the library has a request type
// of its own.
enum RequestType : uint32_t {
    RT_CONNECT = 0,
    RT_SHOW_GROUPS = 1,
    RT_STATE = 2,
    RT_STATS = 3,
    RT_DISCONNECT = 4,
    RT_NONE = 5,
};

// Separates the lines of the multi-line outputs.
extern const std::string SEP;

// The command-line client: one request per run, its callbacks printed to
// standard output, the library's events pumped on the main thread until the
// request's finishing rule is met.
class CLIClientImpl : public ClientIfc {
public:
    CLIClientImpl();
    ~CLIClientImpl() override;

    void connect(std::string host, std::string userName, SecureString<std::string> password, std::string group);
    void showGroups(std::string host);
    void disconnect();
    void getStats();
    void SetRequestType(RequestType type);
    void printHostList();
    void printDefaultHost();
    // The pump: delivers events until the request is done.
    void ProcessEvents();
    // Non-zero when the request ended in failure.
    int ExitStatus() const { return m_exitStatus; }
    // The last error notice the library delivered: after a refused attach,
    // the reason (a code signature the local policy does not accept, say).
    std::string LastErrorNotice() const { return m_lastErrorNotice; }
    // The SIGINT or SIGTERM the pump acted on, 0 for none.
    int Interrupt() const { return m_interrupt; }

    static std::wstring convertMultiByteToWide(const std::string& text);

protected:
    void StatsCB(VPNStats& stats) override;
    void StateCB(VPNState state, VPNSubState subState, std::string stateString) override;
    void BannerCB(const std::string& banner) override;
    void PreConnectReminderCB(const std::string& reminder) override;
    void NoticeCB(const std::string& notice, MessageType type, bool sensitive) override;
    void ExitNoticeCB(const std::string& notice, int exitCode) override;
    void ServiceReadyCB() override;
    void UserPromptCB(ConnectPromptInfo& prompt) override;
    void CertBlockedCB(const std::string& host) override;
    void CertWarningCB(const std::string& host, const std::list<std::string>& reasons,
                       bool importAllowed) override;
    void EventAvailable() override;

private:
    void answerLoginPrompt(ConnectPromptInfo& prompt);
    void printGroupList(ConnectPromptInfo& prompt);
    // Ends a request that the library refused at once: what it queued about
    // the refusal is still shown.
    void endRefusedRequest();
    // Ends a connect or showGroups request that the library gave up on.
    void endIfRequestFailed(VPNState state);
    // The user's SIGINT or SIGTERM: a login is cancelled, any other request
    // stops being waited for.
    void interrupt(int signo);
    bool isLoginRequest() const { return m_requestType == RT_CONNECT || m_requestType == RT_SHOW_GROUPS; }

    RequestType m_requestType = RT_NONE;
    std::string m_userName;
    SecureString<std::string> m_password;
    std::string m_group;
    std::mutex m_eventMutex; // a leaf lock: never held while calling the library
    bool m_requestDone = false;
    bool m_eventAvailable = false;
    bool m_connectingSeen = false;
    int m_exitStatus = 0;
    int m_interrupt = 0;
    std::string m_lastErrorNotice;
};

// Text the agent or a gateway supplied, made safe for the terminal.
std::string PrintableText(const std::string& text);
// Reads a password without echo from the terminal (or a line from standard
// input when that is not a terminal) into a wiped string. False also when a
// SIGINT or SIGTERM came meanwhile.
bool ReadPassword(SecureString<std::string>& password);
// From here on the first SIGINT or SIGTERM is only recorded, for the pump to
// act on; a second one ends the program at once.
bool CatchInterrupts();
// The first SIGINT or SIGTERM caught, 0 for none.
int PendingInterrupt();
void usage();
int HvxCliMain(int argc, char** argv);
