/*
 * Ties a URL to one address per IP family and declares the lookups and setters that work on them.
 * A constructor or buildHostLocator takes the same inputs: the URL, two address pointers, a
 * family, a time limit and a callback that can supply DNS servers. Results are then read through
 * the getters. A default object starts as KIND_NAME with ADDR_FAMILY_NONE, a limit of 5000 and no
 * callback.
 */
#pragma once
// A server location: a URL with the server's IPv4 and IPv6 addresses, the
// families it may use and how its host part was obtained.
#include <string>

#include "foundation/ResultCodes.h"
#include "net/CIPAddr.h"
#include "net/URL.h"

HVX_DECLARE_COMMON_CODES(HOSTLOCATOR);
constexpr long HOSTLOCATOR_ERROR_DOMAIN_NAME_NOT_PRESENT = MakeResultCode(FACILITY_HOSTLOCATOR, 0x0A);
constexpr long HOSTLOCATOR_ERROR_DNS_TIME_LIMIT_EXCEEDED = MakeResultCode(FACILITY_HOSTLOCATOR, 0x0B);

class CIPAddrList;

class IHostLocatorCB {
public:
    virtual long GetDnsServersForNameResolution(CIPAddrList& servers) = 0;
    virtual ~IHostLocatorCB() = default;
};

class CHostLocator {
public:
    enum Kind : int { KIND_LITERAL = 0, KIND_NAME = 1, KIND_REVERSE_NAME = 2 };

    // The system resolver; the test build can put a double in its place.
    struct Resolver {
        // Both members are plain function pointers, so a test double cannot be a capturing lambda
        // and has to keep its state in statics or globals.
        long (*forward)(const char* host, CIPAddr& out, bool ipv6);
        long (*reverse)(const CIPAddr& address, unsigned short port, std::string& name);
    };
#ifdef HVX_TEST_HOOKS
    static void SetResolverForTesting(const Resolver* resolver);
#endif

    // Built at run time by the CIPAddr constructor, so static initializers in other source files
    // must not count on it being ready.
    static const CIPAddr sm_zeroAddr;

    CHostLocator();
    // A constructor cannot return a code, so the outcome comes out through result; read it before
    // using the object.
    CHostLocator(long& result, const char* url, const CIPAddr* ipv4, const CIPAddr* ipv6, bool resolve,
                 IHostLocatorCB* callback, ADDR_FAMILY family, unsigned long timeoutMs);
    CHostLocator(long& result, const URL& url, const CIPAddr* ipv4, const CIPAddr* ipv6, bool resolve,
                 IHostLocatorCB* callback, ADDR_FAMILY family, unsigned long timeoutMs);
    CHostLocator(const CHostLocator& other) = default;
    CHostLocator& operator=(const CHostLocator& other) = default;
    ~CHostLocator() = default;
    bool operator==(const CHostLocator& other) const;

    long buildHostLocator(const char* url, const CIPAddr* ipv4, const CIPAddr* ipv6, bool resolve,
                          IHostLocatorCB* callback, ADDR_FAMILY family, unsigned long timeoutMs);
    bool needToResolve(const std::string& host) const;
    long ResolveHostname(IHostLocatorCB* callback);
    long resolveHostName(const std::string& host, bool ipv6, unsigned int unused, CIPAddr& out);
    long resolveHostNameAlt(const std::string& host, bool ipv6, unsigned int unused, CIPAddr& out);

    unsigned short getPort() const;
    long SetLocation(const CIPAddr& address, unsigned short port);
    long SetLocation(const std::string& url, unsigned short port);
    void ClearLocation();
    void ClearAddr(ADDR_FAMILY family);
    void logResolutionResult() const;

    int getKind() const { return m_kind; }
    // The reference points into this object: it ends with the object and shows later changes, so
    // copy the address to keep it.
    const CIPAddr& getIPv4Addr() const { return m_ipv4; }
    const CIPAddr& getIPv6Addr() const { return m_ipv6; }
    // The URL may carry a name learnt by reverse lookup (kind 2): that name is
    // for display only. Name and trust checks use the URL as built.
    const URL& getURL() const { return m_url; }
    const URL& getURLAsBuilt() const { return m_urlAsBuilt; }
    const URL& getURLAsSet() const { return m_urlAsSet; }
    ADDR_FAMILY getFamily() const { return m_family; }
    unsigned long getTimeout() const { return m_timeoutMs; }

private:
    bool acceptsIPv4() const { return m_family == ADDR_FAMILY_ANY || m_family == ADDR_FAMILY_IPV4; }
    bool acceptsIPv6() const { return m_family == ADDR_FAMILY_ANY || m_family == ADDR_FAMILY_IPV6; }
    void reverseLookup();

    int m_kind = KIND_NAME;
    CIPAddr m_ipv4;
    CIPAddr m_ipv6;
    URL m_url;
    URL m_urlAsBuilt;
    URL m_urlAsSet;
    ADDR_FAMILY m_family = ADDR_FAMILY_NONE;
    unsigned long m_timeoutMs = 5000;
    // Not owned: the defaulted destructor leaves it alone and the defaulted copies share the same
    // pointer, so the callback must outlive them all.
    IHostLocatorCB* m_callback = nullptr;
};
