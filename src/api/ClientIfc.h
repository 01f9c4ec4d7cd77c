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
//
// Lifetime. detach() ends what the library does for this object, for good:
// once it returns no callback runs (one running on another thread is waited
// for; one running on the calling thread ends when it returns), and attach()
// is refused. Until then the library may call the overrides at any time, from
// its own threads in the non-event model. So call detach() first in your
// destructor, in the most derived class, before anything your callbacks use
// is destroyed: ~ClientIfc detaches too, but only after your part of the
// object is gone. A detach() from another thread ends an attach() still
// waiting for the agent (that attach returns false). A callback delivered by
// ProcessEvents may call detach() or delete its own client (it must then
// return at once); a callback run on a library thread (non-event model) may
// detach but never delete the client, and EventAvailable may do neither.
class ClientIfc : private ClientIfcBase {
public:
    ClientIfc();
    ~ClientIfc() override;

    bool attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect);
    // For good: see Lifetime above.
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
