#pragma once
#include <list>
#include <memory>
#include <string>

#include "api/ClientIfcBase.h"

class ClientIfcData;
class PreferenceInfo;

// The class an application derives from to use the library. It implements the
// callbacks of ClientIfcBase, calls attach once, issues requests and, in the
// event model (when it overrides EventAvailable), calls ProcessEvents on its
// own thread whenever EventAvailable says events wait; the callbacks then run
// on that thread.
//
// Every public operation holds "App API Access" shared for its whole length
// (ProcessEvents with priority), so a rebuild of the internals after a policy
// or profile change happens between two public calls. Calls from the
// library's own threads take no lock.
class ClientIfc : private ClientIfcBase {
public:
    ClientIfc();
    ~ClientIfc() override;

    bool attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect);
    void detach();
    bool hasFullCapabilities();
    bool isConnected(bool quiet);
    bool isVPNServiceAvailable();
    bool isOperatingMode(OperatingMode mode);
    std::list<std::string> getHostNames();
    std::string getDefaultHostName();
    bool connect(std::string host);
    bool connect(std::string host, unsigned int reason);
    bool setNewTunnelGroup(const std::string& group);
    void disconnect();
    void disconnect(VPNDisconnectReason reason);
    void cancel();
    void getStats();
    void resetStats();
    void startStats();
    void stopStats();
    void exportStats(const std::string& path);
    void getState();
    void UserSubmit();
    void ProcessEvents();
    void setBannerResponse(bool accept);
    void setPreConnectReminderResponse();
    void setCertBlockedResponse(bool accept);
    void setCertWarningResponse(bool accept, bool import);
    void setLastVpnError(VPNError error);
    VPNError getLastVpnError();
    bool isAvailable();
    std::string getConnectHost();
    bool isConnectRequestActive();
    // A copy of the user-controllable preferences; changing it changes
    // nothing until it is handed to savePreferences. Empty when refused.
    std::shared_ptr<PreferenceInfo> getPreferences();
    unsigned int getPreferencesCount();
    bool savePreferences(const std::shared_ptr<PreferenceInfo>& preferences);

#ifdef HVX_TEST_HOOKS
    // Test build only: the "App API Access" lock, so tests can hold it.
    std::shared_ptr<CSharedAccessLock> GetAppApiAccessLockForTesting() const;
#endif

protected:
    // The application's callbacks, declared with their defaults in
    // ClientIfcBase; the derived class overrides them and may call a default.
    using ClientIfcBase::BannerCB;
    using ClientIfcBase::CertBlockedCB;
    using ClientIfcBase::CertWarningCB;
    using ClientIfcBase::deliverWebLaunchHostCB;
    using ClientIfcBase::EventAvailable;
    using ClientIfcBase::ExitNoticeCB;
    using ClientIfcBase::NoticeCB;
    using ClientIfcBase::PreConnectReminderCB;
    using ClientIfcBase::ServiceReadyCB;
    using ClientIfcBase::ServiceStatusCB;
    using ClientIfcBase::StateCB;
    using ClientIfcBase::StatsCB;
    using ClientIfcBase::UserPromptCB;
    using ClientIfcBase::WMHintCB;

private:
    // Hands an agent notification to ClientIfcData, without a lock.
    void EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>& notification) override;

    std::unique_ptr<ClientIfcData> m_pClientIfcData;
};
