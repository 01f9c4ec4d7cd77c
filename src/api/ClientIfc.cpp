#include "api/ClientIfc.h"

#include "foundation/ApiThread.h"
#include "apitypes/ApiUtil.h"
#include "api/CAutoReleaseSharedAccessLock.h"
#include "api/ClientIfcData.h"
#include "api/CSharedAccessLock.h"
#include "config/PreferenceInfo.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"

#ifndef HVX_LIBRARY_VERSION
#error "HVX_LIBRARY_VERSION must come from the build"
#endif

namespace {
// "App API Access" for one public call, or nothing on the library's own
// threads. False when the lock was refused; the refusal is logged.
bool EnterPublicCall(CAutoReleaseSharedAccessLock& guard, CSharedAccessLock::LockRequestType kind,
                     const char* function, unsigned line)
{
    if (ApiThread::IsApiThread()) {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SHARED_ACCESS_LOCK, 3, "API Thread bypassing transmigration autolock");
        return true;
    }
    const long result = guard.Lock(kind);
    if (result == 0)
        return true;
    CAppLog::LogReturnCode(function, __FILE__, line, 'E', "CAutoReleaseSharedAccessLock::Lock",
                           static_cast<unsigned>(result), nullptr, nullptr);
    return false;
}
} // namespace

// The public pattern: the lock, then the base layer's operation; the refusal
// value when the lock is refused.
#define HVX_PUBLIC_KIND(kind, refusal, call)                                   \
    CAutoReleaseSharedAccessLock guard(m_pClientIfcData->getAppApiAccessLock()); \
    if (!EnterPublicCall(guard, kind, __FUNCTION__, __LINE__))                 \
        return refusal;                                                        \
    return call
#define HVX_PUBLIC(refusal, call) HVX_PUBLIC_KIND(CSharedAccessLock::SHARED, refusal, ClientIfcBase::call)

ClientIfc::ClientIfc() : m_pClientIfcData(std::make_unique<ClientIfcData>(static_cast<ClientIfcBase*>(this))) {}

ClientIfc::~ClientIfc()
{
    // The application's own part of this object is gone already: nothing may
    // call its overrides any more (an application that did not detach first
    // may already have been called half-destroyed), and a rebuild under way
    // must not attach the internals again.
    m_pClientIfcData->endConnectWork();
    closeApplicationCallbacks();
    m_pClientIfcData->requestStop();
    detach();
    m_pClientIfcData.reset();
    CAppLog::LogMessage(MID_QRNAPI_I_STOPPED_API, "tunapi", HVX_LIBRARY_VERSION, "release");
}

#ifdef HVX_TEST_HOOKS
std::shared_ptr<CSharedAccessLock> ClientIfc::GetAppApiAccessLockForTesting() const
{
    return m_pClientIfcData->getAppApiAccessLock();
}
#endif

void ClientIfc::EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>& notification)
{
    m_pClientIfcData->EventNotificationInternalCB(notification);
}

bool ClientIfc::attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect)
{
    CAutoReleaseSharedAccessLock guard(m_pClientIfcData->getAppApiAccessLock());
    if (!EnterPublicCall(guard, CSharedAccessLock::SHARED, __FUNCTION__, __LINE__))
        return false;
    // The thread that should call ProcessEvents.
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "ClientIfc (application) thread ID '%lu'",
                    static_cast<unsigned long>(pthread_self()));
    return m_pClientIfcData->attach(type, requestFullCapabilities, suppressAutoConnect);
}

void ClientIfc::detach()
{
    // For good: once this returns no callback runs, so the application may
    // take its own part of the object down (callbacks running on other
    // threads are waited for, one running on this thread is not). Without
    // the event model such a callback may hold a whole login (a form answered
    // inside UserPromptCB): its waits end first, so the callback returns soon.
    m_pClientIfcData->endConnectWork();
    closeApplicationCallbacks();
    bool detached = false;
    {
        CAutoReleaseSharedAccessLock guard(m_pClientIfcData->getAppApiAccessLock());
        if (EnterPublicCall(guard, CSharedAccessLock::SHARED, __FUNCTION__, __LINE__))
            detached = m_pClientIfcData->detach();
    }
    // Nothing is left for it to rebuild: attach is refused from now on.
    if (detached)
        m_pClientIfcData->stopNotificationThread();
}

void ClientIfc::ProcessEvents()
{
    HVX_PUBLIC_KIND(CSharedAccessLock::PRIORITY_SHARED, , ClientIfcBase::ProcessEvents());
}

bool ClientIfc::isVPNServiceAvailable()
{
    HVX_PUBLIC(false, isVPNServiceReady());
}

bool ClientIfc::hasFullCapabilities()
{
    HVX_PUBLIC(false, hasFullCapabilities());
}

bool ClientIfc::isConnected(bool quiet)
{
    HVX_PUBLIC(false, isConnected(quiet));
}

bool ClientIfc::isOperatingMode(OperatingMode mode)
{
    HVX_PUBLIC(false, isOperatingMode(mode));
}

std::list<std::string> ClientIfc::getHostNames()
{
    HVX_PUBLIC({}, getHostNames());
}

std::string ClientIfc::getDefaultHostName()
{
    HVX_PUBLIC({}, getDefaultHostName());
}

bool ClientIfc::connect(std::string host)
{
    HVX_PUBLIC(false, connect(std::move(host)));
}

bool ClientIfc::connect(std::string host, unsigned int reason)
{
    HVX_PUBLIC(false, connect(std::move(host), reason));
}

bool ClientIfc::setNewTunnelGroup(const std::string& group)
{
    HVX_PUBLIC(false, setNewTunnelGroup(group));
}

void ClientIfc::disconnect()
{
    HVX_PUBLIC(, disconnect());
}

void ClientIfc::disconnect(VPNDisconnectReason reason)
{
    HVX_PUBLIC(, disconnect(reason));
}

void ClientIfc::cancel()
{
    HVX_PUBLIC(, cancel());
}

void ClientIfc::getStats()
{
    HVX_PUBLIC(, getStats());
}

void ClientIfc::resetStats()
{
    HVX_PUBLIC(, resetStats());
}

void ClientIfc::startStats()
{
    HVX_PUBLIC(, startStats());
}

void ClientIfc::stopStats()
{
    HVX_PUBLIC(, stopStats());
}

void ClientIfc::exportStats(const std::string& path)
{
    HVX_PUBLIC(, exportStats(path));
}

void ClientIfc::getState()
{
    HVX_PUBLIC(, getState());
}

void ClientIfc::UserSubmit()
{
    HVX_PUBLIC(, UserSubmit());
}

void ClientIfc::setBannerResponse(bool accept)
{
    HVX_PUBLIC(, setBannerResponse(accept));
}

void ClientIfc::setPreConnectReminderResponse()
{
    HVX_PUBLIC(, setPreConnectReminderResponse());
}

void ClientIfc::setCertBlockedResponse(bool accept)
{
    HVX_PUBLIC(, setCertBlockedResponse(accept));
}

void ClientIfc::setCertWarningResponse(bool accept, bool import)
{
    HVX_PUBLIC(, setCertWarningResponse(accept, import));
}

void ClientIfc::setLastVpnError(VPNError error)
{
    HVX_PUBLIC(, setLastVpnError(error));
}

VPNError ClientIfc::getLastVpnError()
{
    HVX_PUBLIC(static_cast<VPNError>(1), getLastVpnError());
}

bool ClientIfc::isAvailable()
{
    HVX_PUBLIC(false, isAvailable());
}

std::string ClientIfc::getConnectHost()
{
    HVX_PUBLIC({}, getConnectHost());
}

bool ClientIfc::isConnectRequestActive()
{
    HVX_PUBLIC(false, isConnectRequestActive());
}

std::shared_ptr<PreferenceInfo> ClientIfc::getPreferences()
{
    HVX_PUBLIC_KIND(CSharedAccessLock::SHARED, {},
                    std::make_shared<PreferenceInfo>(*ClientIfcBase::getPreferences()));
}

unsigned int ClientIfc::getPreferencesCount()
{
    HVX_PUBLIC(0u, getPreferences()->countPreferences());
}

bool ClientIfc::savePreferences(const std::shared_ptr<PreferenceInfo>& preferences)
{
    if (!preferences) {
        HVX_LOG_DEBUG('E', "Null preference info parameter");
        return false;
    }
    CAutoReleaseSharedAccessLock guard(m_pClientIfcData->getAppApiAccessLock());
    if (!EnterPublicCall(guard, CSharedAccessLock::SHARED, __FUNCTION__, __LINE__))
        return false;
    PreferenceInfo* held = ClientIfcBase::getPreferences();
    // The set handed out when the internals cannot be reached stays empty;
    // the save below is refused for the same reason.
    if (held != preferences.get() && held != EmptyPreferenceInfo())
        held->deepCopy(*preferences);
    return ClientIfcBase::savePreferences();
}
