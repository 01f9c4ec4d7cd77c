// The revocation-list distribution points of a peer's chain as host locators.
// This part of the facade speaks the network layer's locators, so it builds
// with the proxy layer (hvx_net_proxy) rather than with the rest of crypto.
#include <algorithm>

#include "crypto/CCertHelper.h"
#include "foundation/CAppLog.h"
#include "net/CHostLocator.h"
#include "net/CIPv6Util.h"
#include "net/URL.h"

namespace {
// Time allowed to resolve a distribution point's host.
constexpr unsigned long kLocatorTimeoutMs = 5000;
} // namespace

long CCertHelper::GetCertCDPsFromChain(const X509_STORE_CTX* context, std::list<CHostLocator>& locators)
{
    locators.clear();
    if (context == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;

    // The peer's intermediates are not queued for this facade's next
    // verification: the points come from the certificates themselves.
    std::list<std::unique_ptr<CCertificate>> chain;
    long rc = openChain(context, chain);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::openChain", rc);
        return rc;
    }
    const ADDR_FAMILY family = CIPv6Util::IsIPv6VpnConnectionSupported() ? ADDR_FAMILY_ANY : ADDR_FAMILY_IPV4;
    for (const std::unique_ptr<CCertificate>& certificate : chain) {
        CERT_PROPERTIES* properties = nullptr;
        rc = certificate->GetProperties(properties);
        if (rc != 0 || properties == nullptr) {
            if (rc == 0)
                rc = CERTSTORE_ERROR_NULL_POINTER;
            HVX_LOG_ERROR("CCertificate::GetProperties", rc);
            return rc;
        }
        for (const std::string& point : properties->crlDistributionPoints) {
            URL url(rc, point);
            if (rc != 0) {
                HVX_LOG_RC('E', "URL", rc, "CRL distribution point '%s'", point.c_str());
                break;
            }
            if (url.m_port.empty())
                url.setPort(80);
            CHostLocator locator(rc, url, nullptr, nullptr, false, nullptr, family, kLocatorTimeoutMs);
            if (rc != 0) {
                HVX_LOG_ERROR("CHostLocator", rc);
                break;
            }
            if (std::find(locators.begin(), locators.end(), locator) == locators.end())
                locators.push_back(locator);
        }
        certificate->FreeProperties(properties);
        if (rc != 0)
            return rc;
    }
    return 0;
}

long CCertHelper::GetCertCDPsFromChain(const std::list<const X509*>& chain, std::list<CHostLocator>& locators)
{
    locators.clear();
    return withStoreCtx(chain, "CCertHelper::GetCertCDPsFromChain",
                        [&](X509_STORE_CTX* context) { return GetCertCDPsFromChain(context, locators); });
}
