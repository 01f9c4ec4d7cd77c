// A small application built against an installed copy of the library.
#include <hvx/ClientIfc.h>

#include <cstdio>

// Overrides the callbacks so that the class can be instantiated. The prompt callback also calls
// into ConnectPromptInfo, which makes the build need that method.
class Application : public ClientIfc {
public:
    void StatsCB(VPNStats&) override {}
    void StateCB(VPNState, VPNSubState, std::string) override {}
    void BannerCB(const std::string&) override {}
    void NoticeCB(const std::string&, MessageType, bool) override {}
    void ServiceReadyCB() override {}
    void UserPromptCB(ConnectPromptInfo& prompt) override { prompt.getListPromptEntry(); }
    void CertBlockedCB(const std::string&) override {}
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override {}
};

int main()
{
    Application application;
    const std::list<std::string> hosts = application.getHostNames();
    // Never shown to a user; constructing it makes the program need the prompt class from the
    // library.
    ConnectPromptInfo prompt("Connect");
    const std::shared_ptr<PreferenceInfo> preferences = application.getPreferences();
    // A count of 99 marks a null preferences pointer, which a plain 0 would hide.
    std::printf("application ran: %zu hosts, %u preferences, type %d, label '%s'\n", hosts.size(),
                preferences ? preferences->countPreferences() : 99u, static_cast<int>(CLIENT_TYPE_CLI),
                VPNStats::BytesSent.c_str());
    // Exit status 0 requires that no connection is reported.
    return application.isConnected(true) ? 1 : 0;
}
