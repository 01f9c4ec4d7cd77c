#pragma once
#include <memory>

#include "api/ApiTypes.h"

class CEventNotificationTlv;
class ClientIfcBase;
class CSharedAccessLock;
enum ClientType : int32_t;

// The part of the public client that survives a rebuild of the internals: the
// "App API Access" lock every public call takes, and attach and detach on
// behalf of ClientIfc. The agent's policy and profile change notifications
// are refused until their handling thread exists.
class ClientIfcData {
public:
    explicit ClientIfcData(ClientIfcBase* client);
    virtual ~ClientIfcData();
    ClientIfcData(const ClientIfcData&) = delete;
    ClientIfcData& operator=(const ClientIfcData&) = delete;

    bool attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect);
    void detach();
    void EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>& notification);
    long enqueueEventNtfctn(const std::shared_ptr<CEventNotificationTlv>& notification);

    const std::shared_ptr<CSharedAccessLock>& getAppApiAccessLock() const { return m_pAppApiAccessLock; }

private:
    ClientIfcBase* m_pClient;
    std::shared_ptr<CSharedAccessLock> m_pAppApiAccessLock;
    bool m_bAttached = false;
    ClientType m_clientType{};
    bool m_bFullCapabilitiesGiven = false;
};
