#pragma once
// The proxy servers through which the gateway can be reached: built from a
// proxy string (given, or the system's settings), filtered by address family
// and feasibility, walked in order, with the protected credentials cached for
// one server; and whether the system's exception list sends the gateway
// around the proxies.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ResultCodes.h"
#include "net/CHostLocator.h"
#include "proxy/CProxyServer.h"

HVX_DECLARE_COMMON_CODES(PROXYCOMMON);
constexpr long PROXYCOMMON_ERROR_NO_PROXY_SERVER = MakeResultCode(FACILITY_PROXYCOMMON, 0x0A);
constexpr long PROXYCOMMON_ERROR_PROXY_NO_HTTPS_PROTOCOL = MakeResultCode(FACILITY_PROXYCOMMON, 0x0B);
constexpr long PROXYCOMMON_ERROR_NO_PROXY_SERVER_NAME = MakeResultCode(FACILITY_PROXYCOMMON, 0x0C);
constexpr long PROXYCOMMON_ERROR_PROXY_SETTINGS_IGNORED = MakeResultCode(FACILITY_PROXYCOMMON, 0x0E);

// A length and that many bytes of protected data.
struct _ENCRYPTEDDATA {
    uint32_t length;
    unsigned char* data;
};

class CProxyCommonInfo : protected CProxyServerList, protected IHostLocatorCB {
public:
    enum PROXY_SETTINGS_TYPE : int {
        PROXY_SETTINGS_NONE = 0,
        PROXY_SETTINGS_NO_FIXED_PROXY = 1, // the system has no fixed HTTPS proxy
        PROXY_SETTINGS_FIXED = 2,          // the system's fixed proxy, or the given string
    };
    enum PROXY_PREFERENCE : int {
        PROXY_PREFERENCE_SYSTEM = 0,
        PROXY_PREFERENCE_NO_PROXY = 1,
        PROXY_PREFERENCE_STRING = 2, // the system's settings when the string is empty
        PROXY_PREFERENCE_DEFAULT = PROXY_PREFERENCE_NO_PROXY,
    };
    enum State : int {
        STATE_INITIAL = 0,
        STATE_DETERMINING = 1,
        STATE_SERVERS_FOUND = 2,
        STATE_GATEWAY_BYPASSED = 3,
        STATE_WALKING = 4,
        STATE_WALK_OVER = 5,
    };

    explicit CProxyCommonInfo(long& result);
    ~CProxyCommonInfo() override;
    CProxyCommonInfo(const CProxyCommonInfo&) = delete;
    CProxyCommonInfo& operator=(const CProxyCommonInfo&) = delete;

    virtual bool IsProxyConnectionFeasible(const CIPAddr& address);
    virtual long GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second);
    long GetDnsServersForNameResolution(CIPAddrList& servers) override;

    bool NextProxyServer(bool& restart);
    using CProxyServerList::GetCurProxyServer;
    using CProxyServerList::GetServers;
    long AddProxyServersToList(const std::string& proxies, bool resolveNames);
    static long getProxyNamePort(std::string& entry, std::string& name, unsigned short& port);
    static bool IsLocalProxy(const std::string& host, bool resolve);
    void ResetProxyState();
    void ClearLocalProxyServers();
    void ClearRemoteProxyServers();
    std::string GetProxyServerList() const;

    // The settings to use; the bool is not used. Refuses a preference outside
    // 0 to 2 with PROXYCOMMON_ERROR_BAD_PARAMETER (the settings stay cleared).
    long ObtainProxySettings(const std::string& proxyString, PROXY_PREFERENCE preference, bool);
    long getNativeProxySetting(PROXY_SETTINGS_TYPE& type, bool);
    void ClearCachedProxySettings();
    // The system's proxy and exception strings, in the form the list and the
    // bypass test read (lower case, ";"-separated); both empty unless the
    // settings are a fixed proxy.
    long getProxyStrings(const CHostLocator* gateway, std::string& proxies, std::string& exceptions);
    // "," becomes ";", and ",." becomes ";*." (a domain suffix as a wildcard).
    static long convertNoProxyStringFormat(std::string& exceptions);
    // Fills the list from the settings; with a gateway, also runs the bypass test.
    long DetermineProxyServers(const CHostLocator* gateway, bool resolveNames);
    // Sets the state to STATE_GATEWAY_BYPASSED when an entry of the
    // ";"-separated exceptions names the gateway, or is a network
    // ("192.0.2.0/24", "2001:db8::/32") holding one of its addresses.
    long determineSGProxyBypass(const CHostLocator& gateway, std::string& exceptions);

    long CacheProxyCredentials(_ENCRYPTEDDATA* user, _ENCRYPTEDDATA* password, _ENCRYPTEDDATA* authority);
    bool AreCachedCredsForCurProxy() const;
    void ClearProxyCredentials();
    const _ENCRYPTEDDATA* GetCachedCredential(unsigned index) const;

    int GetState() const { return m_state; }
    void SetState(int state) { m_state = state; }
    bool HasLocalProxy() const { return m_localProxy; }
    bool HasRemoteProxy() const { return m_remoteProxy; }

protected:
    // A private copy of a protected credential, wiped when it goes: the
    // protection is only as strong as the process's own key.
    struct Blob {
        _ENCRYPTEDDATA record{};
        std::vector<unsigned char> bytes;
        Blob() = default;
        Blob(const Blob&) = delete;
        Blob& operator=(const Blob&) = delete;
        ~Blob();
    };

    PROXY_SETTINGS_TYPE m_settingsType = PROXY_SETTINGS_NONE;
    std::string m_proxySetting;
    PROXY_PREFERENCE m_preference = PROXY_PREFERENCE_DEFAULT;
    int m_state = STATE_INITIAL;
    CProxyServer m_cachedCredsServer;
    std::unique_ptr<Blob> m_cached[3];
    bool m_localProxy = false;
    bool m_remoteProxy = false;
};
