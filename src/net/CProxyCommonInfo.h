/*
 * Declares the shared base for proxy handling, joining a server list with the host locator's
 * callback interface. Both bases are inherited as protected, so outside code sees only the list
 * operations re-exported here and cannot treat the object as either base. Feasibility, address
 * families and DNS servers are virtual queries, which lets a derived class supply the answers. The
 * walk state and the credential cache live in the same object as the list they describe.
 */
#pragma once
// The proxy servers through which the gateway can be reached: built from a
// proxy string, filtered by address family and feasibility, walked in order,
// with the protected credentials cached for one server.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ResultCodes.h"
#include "net/CHostLocator.h"
#include "net/CProxyServer.h"

HVX_DECLARE_COMMON_CODES(PROXYCOMMON);
constexpr long PROXYCOMMON_ERROR_PROXY_NO_HTTPS_PROTOCOL = MakeResultCode(FACILITY_PROXYCOMMON, 0x0B);
constexpr long PROXYCOMMON_ERROR_NO_PROXY_SERVER_NAME = MakeResultCode(FACILITY_PROXYCOMMON, 0x0C);

// A length and that many bytes of protected data.
struct _ENCRYPTEDDATA {
    uint32_t length;
    unsigned char* data;
};

class CProxyCommonInfo : protected CProxyServerList, protected IHostLocatorCB {
public:
    enum PROXY_SETTINGS_TYPE : int { PROXY_SETTINGS_NONE = 0 };
    enum PROXY_PREFERENCE : int { PROXY_PREFERENCE_DEFAULT = 1 };
    enum State : int {
        STATE_INITIAL = 0,
        STATE_DETERMINING = 1,
        STATE_SERVERS_FOUND = 2,
        STATE_GATEWAY_BYPASSED = 3,
        STATE_WALKING = 4,
        STATE_WALK_OVER = 5,
    };

    // A constructor cannot return a code, so the outcome arrives through result; check it before
    // using the object.
    explicit CProxyCommonInfo(long& result);
    ~CProxyCommonInfo() override;
    // Copying is ruled out, as the cached credentials have a single owner.
    CProxyCommonInfo(const CProxyCommonInfo&) = delete;
    CProxyCommonInfo& operator=(const CProxyCommonInfo&) = delete;

    virtual bool IsProxyConnectionFeasible(const CIPAddr& address);
    virtual long GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second);
    long GetDnsServersForNameResolution(CIPAddrList& servers) override;

    bool NextProxyServer(bool& restart);
    using CProxyServerList::GetCurProxyServer;
    using CProxyServerList::GetServers;
    long AddProxyServersToList(const std::string& proxies, bool resolveNames);
    // entry is taken by non-const reference, so pass a copy if the original text is still needed
    // afterwards.
    static long getProxyNamePort(std::string& entry, std::string& name, unsigned short& port);
    static bool IsLocalProxy(const std::string& host, bool resolve);
    void ResetProxyState();
    void ClearLocalProxyServers();
    void ClearRemoteProxyServers();
    std::string GetProxyServerList() const;

    long CacheProxyCredentials(_ENCRYPTEDDATA* user, _ENCRYPTEDDATA* password, _ENCRYPTEDDATA* authority);
    bool AreCachedCredsForCurProxy() const;
    void ClearProxyCredentials();
    const _ENCRYPTEDDATA* GetCachedCredential(unsigned index) const;

    int GetState() const { return m_state; }
    // Stores the value as given: a plain int is accepted, with no check against State or the
    // previous state.
    void SetState(int state) { m_state = state; }
    bool HasLocalProxy() const { return m_localProxy; }
    bool HasRemoteProxy() const { return m_remoteProxy; }

protected:
    // record carries a raw pointer while bytes owns its storage. A memberwise copy would duplicate
    // that pointer as it stands, without redirecting it to the new vector's buffer.
    struct Blob {
        _ENCRYPTEDDATA record{};
        std::vector<unsigned char> bytes;
    };

    PROXY_SETTINGS_TYPE m_settingsType = PROXY_SETTINGS_NONE;
    std::string m_proxySetting;
    PROXY_PREFERENCE m_preference = PROXY_PREFERENCE_DEFAULT;
    int m_state = STATE_INITIAL;
    CProxyServer m_cachedCredsServer;
    // A null slot holds no blob. The unique_ptr frees a replaced or reset blob, so pointers into
    // it end with it.
    std::unique_ptr<Blob> m_cached[3];
    bool m_localProxy = false;
    bool m_remoteProxy = false;
};
