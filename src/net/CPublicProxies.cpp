/*
 * Manages the single registered proxy object and answers its network queries. Creation registers
 * the object with a count of one, each successful acquire adds one, and the release that brings
 * the count to zero deletes it. Queries go to the optional callback; without one, each has its own
 * fallback. The instance pointer and count are shared static state, so every acquire needs exactly
 * one release.
 */
#include "net/CPublicProxies.h"

#include "foundation/CAppLog.h"
#include "net/CIPAddrList.h"

CPublicProxiesCommon* CPublicProxiesCommon::sm_pInstance = nullptr;
unsigned CPublicProxiesCommon::sm_uiAcquisitionCount = 0;

namespace {
CPublicProxies::SupportedProtocolsSource g_protocolsSource = nullptr;
}

CPublicProxiesCommon::CPublicProxiesCommon(long& result) : CProxyCommonInfo(result)
{
    // A second object reports the error but leaves the registered instance and its count
    // untouched.
    if (sm_pInstance != nullptr) {
        result = PUBLICPROXIES_ERROR_INSTANCE_ALREADY_EXISTS;
        return;
    }
    sm_pInstance = this;
    ++sm_uiAcquisitionCount;
    result = 0;
}

CPublicProxiesCommon::~CPublicProxiesCommon()
{
    // A refused duplicate is destroyed through here too, and must not unregister the live
    // instance.
    if (sm_pInstance == this) {
        sm_pInstance = nullptr;
        sm_uiAcquisitionCount = 0;
    }
    ClearProxyCredentials();
}

CPublicProxiesCommon* CPublicProxiesCommon::acquireInstance()
{
    if (sm_pInstance != nullptr)
        ++sm_uiAcquisitionCount;
    return sm_pInstance;
}

void CPublicProxiesCommon::releaseInstance()
{
    // An object that never became the instance holds no count, so it is deleted directly. For the
    // instance, create, acquire, release, release runs the count 1, 2, 1, 0 and deletes on the
    // last step.
    if (this != sm_pInstance) {
        delete this;
        return;
    }
    if (sm_uiAcquisitionCount > 0)
        --sm_uiAcquisitionCount;
    if (sm_uiAcquisitionCount == 0)
        delete this;
}

void CPublicProxies::SetSupportedProtocolsSource(SupportedProtocolsSource source) { g_protocolsSource = source; }

CPublicProxies::CPublicProxies(long& result, IPublicProxiesCB* callback)
    : CPublicProxiesCommon(result), m_callback(callback)
{
}

long CPublicProxies::CreateSingletonInstance(CPublicProxies*& out, IPublicProxiesCB* callback)
{
    long rc = 0;
    out = new CPublicProxies(rc, callback);
    if (rc != 0) {
        HVX_LOG_ERROR("CPublicProxies", rc);
        out->releaseInstance();
        out = nullptr;
    }
    return rc;
}

CPublicProxies* CPublicProxies::acquireInstance()
{
    CPublicProxiesCommon* common = CPublicProxiesCommon::acquireInstance();
    auto* proxies = dynamic_cast<CPublicProxies*>(common);
    // The registered object may be of another derived type. The count taken above is then given
    // back, as the caller receives null and could not release it.
    if (common != nullptr && proxies == nullptr)
        common->releaseInstance();
    return proxies;
}

bool CPublicProxies::IsProxyConnectionFeasible(const CIPAddr& address)
{
    // Without a callback every address counts as feasible.
    return m_callback == nullptr || m_callback->IsProxyConnectionFeasible(address);
}

long CPublicProxies::GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second)
{
    // Defaults are written first, so the path with no source still leaves IPv4 and no second
    // family in the outputs despite its error code.
    first = ADDR_FAMILY_IPV4;
    second = ADDR_FAMILY_NONE;
    if (m_callback != nullptr)
        return m_callback->GetProxySupportedIPProtocols(first, second);
    if (g_protocolsSource == nullptr) {
        HVX_LOG_DEBUG('E', "CInstanceSmartPtr<PreferenceMgr>");
        return PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    const long rc = g_protocolsSource(first, second);
    if (rc != 0)
        HVX_LOG_RC('W', "PreferenceMgr::GetSupportedIPProtocols", rc, nullptr);
    return rc;
}

long CPublicProxies::GetDnsServersForNameResolution(CIPAddrList& servers)
{
    // Emptied up front, so a caller never keeps old entries when there is no callback.
    servers = CIPAddrList();
    if (m_callback == nullptr)
        return GLOBAL_ERROR_NOT_IMPLEMENTED;
    return m_callback->GetDnsServersForNameResolution(servers);
}
