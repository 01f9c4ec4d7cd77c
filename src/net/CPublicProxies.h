#pragma once
// The process-wide proxy list: a reference-counted singleton, and the client
// library's concrete one with an optional callback for the queries.
#include "net/CProxyCommonInfo.h"

constexpr long PUBLICPROXIES_ERROR_INSTANCE_ALREADY_EXISTS = MakeResultCode(FACILITY_PUBLICPROXIES, 0x0A);
constexpr long PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0A);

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

class CPublicProxies : public CPublicProxiesCommon {
public:
    // The "IPProtocolSupport" preference, answered by the preference manager
    // once it is wired in; while unset there is no preference manager.
    using SupportedProtocolsSource = long (*)(ADDR_FAMILY& first, ADDR_FAMILY& second);
    static void SetSupportedProtocolsSource(SupportedProtocolsSource source);

    static long CreateSingletonInstance(CPublicProxies*& out, IPublicProxiesCB* callback);
    static CPublicProxies* acquireInstance();

    bool IsProxyConnectionFeasible(const CIPAddr& address) override;
    long GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) override;
    long GetDnsServersForNameResolution(CIPAddrList& servers) override;

private:
    CPublicProxies(long& result, IPublicProxiesCB* callback);

    IPublicProxiesCB* m_callback;
};
