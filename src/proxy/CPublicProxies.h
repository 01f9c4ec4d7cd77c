#pragma once
// The process-wide proxy list: a reference-counted singleton, and the client
// library's concrete one with an optional callback for the queries.
#include "proxy/CProxyCommonInfo.h"

constexpr long PUBLICPROXIES_ERROR_INSTANCE_ALREADY_EXISTS = MakeResultCode(FACILITY_PUBLICPROXIES, 0x0A);
// The preference manager's codes (it lies above this layer).
constexpr long PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0A);
constexpr long PUBLICPROXIES_PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0B);

class CPublicProxiesCommon : public CProxyCommonInfo {
public:
    explicit CPublicProxiesCommon(long& result);
    ~CPublicProxiesCommon() override;

    static CPublicProxiesCommon* acquireInstance();
    void releaseInstance();
    static unsigned GetAcquisitionCount() { return sm_uiAcquisitionCount; }

protected:
    static CPublicProxiesCommon* sm_pInstance;
    static unsigned sm_uiAcquisitionCount;
};

class IPublicProxiesCB {
public:
    virtual long GetDnsServersForNameResolution(CIPAddrList& servers) = 0;
    virtual bool IsProxyConnectionFeasible(const CIPAddr& address) = 0;
    virtual long GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) = 0;
    virtual ~IPublicProxiesCB() = default;
};

// The preferences the public proxies read. The preference manager lies above
// this layer, so it registers an answerer (CPublicProxies::SetPreferenceSource);
// each call answers PREFERENCEMGR_ERROR_NO_INSTANCE while there is no manager.
class IPublicProxiesPreferences {
public:
    // PreferenceMgr::GetSupportedIPProtocols ("IPProtocolSupport").
    virtual long GetSupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) = 0;
    // "ProxySettings"; validHere says whether the preference exists on this
    // platform (read also when it is not found).
    virtual long GetProxySettings(std::string& value, bool& validHere) = 0;
    // "PublicProxyServerAddress" and its UserControllable attribute.
    virtual long GetPublicProxyServerAddress(std::string& value, bool& userControllable) = 0;
    // The proxy host and port of the user preference file (empty when none).
    virtual void GetUserProxyHostAndPort(std::string& host, std::string& port) = 0;
    virtual ~IPublicProxiesPreferences() = default;
};

class CPublicProxies : public CPublicProxiesCommon {
public:
    // Null: no preference manager.
    static void SetPreferenceSource(IPublicProxiesPreferences* source);

    static long CreateSingletonInstance(CPublicProxies*& out, IPublicProxiesCB* callback);
    static CPublicProxies* acquireInstance();

    bool IsProxyConnectionFeasible(const CIPAddr& address) override;
    long GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) override;
    long GetDnsServersForNameResolution(CIPAddrList& servers) override;

    // Chooses the settings from the "ProxySettings" preference: none for
    // "IgnoreProxy", the public proxy address (or the user file's proxy) for
    // "Override", the system's settings otherwise.
    long ObtainProxySettings(bool ignoreBrowserSettings);

private:
    CPublicProxies(long& result, IPublicProxiesCB* callback);

    IPublicProxiesCB* m_callback;
};
