#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/CIPCTLV.h"
#include "net/CIPAddr.h"
#include "net/CProtocolTranslator.h"

enum TUNNELING_MODE : uint32_t {
    TUNNELING_MODE_TUNNEL_ALL = 0,
    TUNNELING_MODE_SPLIT_INCLUDE = 1,
    TUNNELING_MODE_SPLIT_EXCLUDE = 2,
    TUNNELING_MODE_APPLICATION_TUNNEL = 3,
    TUNNELING_MODE_DROP_ALL = 4,
    TUNNELING_MODE_BYPASS_ALL = 5,
    TUNNELING_MODE_NOT_APPLICABLE = 6,
};

enum QUARANTINE_STATE : uint32_t {
    QUARANTINE_STATE_NONE = 0,
    QUARANTINE_STATE_QUARANTINED = 1,
};

enum ALWAYS_ON_VPN : uint32_t {
    ALWAYS_ON_VPN_OFF = 0,
    ALWAYS_ON_VPN_ON = 1,
};

// Which dynamic split-tunnel domain list: 0 exclusion, 1 inclusion.
enum DYN_SPLIT_TUN_TYPE : uint32_t {
    DYN_SPLIT_TUN_EXCLUDE = 0,
    DYN_SPLIT_TUN_INCLUDE = 1,
};

enum FW_Interface : uint32_t { FW_INTERFACE_PUBLIC = 1, FW_INTERFACE_PRIVATE = 2 };
enum FW_Permission : uint32_t { FW_PERMISSION_ALLOW = 1, FW_PERMISSION_DENY = 2 };
enum FW_Protocol : uint32_t { FW_PROTOCOL_TCP = 1, FW_PROTOCOL_UDP = 2, FW_PROTOCOL_ICMP = 3, FW_PROTOCOL_ANY = 4 };

// Records carried whole in one attribute each, in host byte order; the
// layouts are the wire's, so the structures have no padding.
struct ROUTE {
    unsigned char address[16]; // IPv4 uses the first 4 bytes
    unsigned char addressKind; // 1 IPv6, anything else IPv4
    unsigned char prefixLength;
};

struct DYN_ROUTE {
    ROUTE route;
    char hostName[100]; // the domain the route was resolved from; always terminated when read
};

struct FW_RULE {
    FW_Interface interface;
    FW_Permission permission;
    FW_Protocol protocol;
    uint16_t srcPortStart;
    uint16_t srcPortEnd;
    uint16_t dstPortStart;
    uint16_t dstPortEnd;
    char dstAddress[64]; // always terminated when read
    uint32_t dstPrefixLength;
};

static_assert(sizeof(ROUTE) == 18 && alignof(ROUTE) == 1);
static_assert(sizeof(DYN_ROUTE) == 118 && offsetof(DYN_ROUTE, hostName) == 18);
static_assert(sizeof(FW_RULE) == 88 && offsetof(FW_RULE, srcPortStart) == 12 && offsetof(FW_RULE, dstAddress) == 20 &&
              offsetof(FW_RULE, dstPrefixLength) == 84);

// The record-list getters' output: a count, then that many records. The
// caller allocates the size the getter asks for (8 + 18 n, 8 + 118 n or
// 4 + 88 n bytes), so only the first count records of the array exist.
struct ROUTES_STATUS {
    uint16_t count;
    ROUTE routes[1];
};
struct DYN_ROUTES_STATUS {
    uint16_t count;
    DYN_ROUTE routes[1];
};
struct FW_RULES_STATUS {
    uint16_t count;
    FW_RULE rules[1];
};
static_assert(offsetof(ROUTES_STATUS, routes) == 2 && offsetof(DYN_ROUTES_STATUS, routes) == 2 &&
              offsetof(FW_RULES_STATUS, rules) == 4);

// The agent's description of an established session: addresses, gateway,
// proxy, tunnelling mode and routes per address family, firewall rules,
// quarantine, Always On and the session's scope. Address-family pairs take
// the second attribute number for IPv6 and the first for any other family.
class CSessionInfoTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_SESSION_INFO;

    enum SESSION_INFO_SCOPE : uint32_t {
        SESSION_INFO_SCOPE_USER_TUNNEL = 0,
        SESSION_INFO_SCOPE_MGMT_TUNNEL = 1,
    };

    CSessionInfoTlv(long& result, CIpcMessage& frame);
    // The library's empty request; its answer arrives as an ordinary message.
    CSessionInfoTlv(long& result, IIpcResponseCB* requester);

    long setClientIPv4Addr(const std::string& address);
    long setClientIPv4Addr(const char* address);
    long getClientIPv4Addr(std::string& address) const;
    long setClientIPv6Addr(const std::string& address);
    long setClientIPv6Addr(const char* address);
    long getClientIPv6Addr(std::string& address) const;
    long setSGAddr(const std::string& address);
    long setSGAddr(const char* address);
    long getSGAddr(std::string& address) const;
    long setSGHostName(const std::string& host);
    long setSGHostName(const char* host);
    long getSGHostName(std::string& host) const;
    long setProxyIPAddr(const std::string& address);
    long setProxyIPAddr(const char* address);
    long getProxyIPAddr(std::string& address) const;
    long setProxyHostName(const std::string& host);
    long setProxyHostName(const char* host);
    long getProxyHostName(std::string& host) const;
    long setProxyPort(unsigned short port);
    long getProxyPort(unsigned short& port) const;
    long SetTunnelingMode(ADDR_FAMILY family, TUNNELING_MODE mode);
    long GetTunnelingMode(ADDR_FAMILY family, TUNNELING_MODE& mode) const;

    long AddSecureRoute(ADDR_FAMILY family, const ROUTE& route, bool checkFrameSize);
    long GetSecureRoutes(ADDR_FAMILY family, ROUTES_STATUS* routes, unsigned& size) const;
    long AddDynamicSecureRoute(ADDR_FAMILY family, const DYN_ROUTE& route, bool checkFrameSize);
    long GetDynamicSecureRoutes(ADDR_FAMILY family, DYN_ROUTES_STATUS* routes, unsigned& size) const;
    long AddNonsecureRoute(ADDR_FAMILY family, const ROUTE& route, bool checkFrameSize);
    long GetNonsecureRoutes(ADDR_FAMILY family, ROUTES_STATUS* routes, unsigned& size) const;
    long AddDynamicNonsecureRoute(ADDR_FAMILY family, const DYN_ROUTE& route, bool checkFrameSize);
    long GetDynamicNonsecureRoutes(ADDR_FAMILY family, DYN_ROUTES_STATUS* routes, unsigned& size) const;
    long SetAppliedSecureRouteCount(ADDR_FAMILY family, unsigned short count);
    long GetAppliedSecureRouteCount(ADDR_FAMILY family, unsigned short& count) const;
    long SetAppliedNonsecureRouteCount(ADDR_FAMILY family, unsigned short count);
    long GetAppliedNonsecureRouteCount(ADDR_FAMILY family, unsigned short& count) const;
    long SetDynamicSplitTunDomains(DYN_SPLIT_TUN_TYPE type, const std::string& domains);
    long GetDynamicSplitTunDomains(DYN_SPLIT_TUN_TYPE type, std::string& domains) const;

    long SetClientOperatingMode(unsigned mode);
    long GetClientOperatingMode(unsigned& mode) const;
    long SetInvokedByCode(const std::string& code);
    long SetInvokedByCode(const char* code);
    long GetInvokedByCode(std::string& code) const;
    long SetQuarantineState(QUARANTINE_STATE state);
    long GetQuarantineState(QUARANTINE_STATE& state) const;
    long SetAlwaysOnVPN(ALWAYS_ON_VPN alwaysOn);
    long GetAlwaysOnVPN(ALWAYS_ON_VPN& alwaysOn) const;
    long SetDAPUserMessage(const std::string& message);
    long GetDAPUserMessage(std::string& message) const;
    long AddFwRule(const FW_RULE& rule);
    long GetFwRules(FW_RULES_STATUS* rules, unsigned& size) const;
    long SetVpnProtocol(ConnectProtocolType protocol);
    long GetVpnProtocol(ConnectProtocolType& protocol) const;
    long SetAdministrativeDomain(const std::string& domain);
    long GetAdministrativeDomain(std::string& domain) const;
    long SetProfileName(const std::string& name);
    long GetProfileName(std::string& name) const;
    long SetOnConnectScriptName(const std::string& name);
    long GetOnConnectScriptName(std::string& name) const;
    long SetOnDisconnectScriptName(const std::string& name);
    long GetOnDisconnectScriptName(std::string& name) const;
    long SetSessionInfoScope(SESSION_INFO_SCOPE scope);
    long GetSessionInfoScope(SESSION_INFO_SCOPE& scope) const;
    long SetSGFriendlyHostName(const std::string& host);
    long GetSGFriendlyHostName(std::string& host) const;
    long SetExternalSSOLogoutUrl(const std::string& url);
    long GetExternalSSOLogoutUrl(std::string& url) const;

private:
    struct RecordList;
    long addRecord(unsigned short number, const void* record, unsigned short size, bool checkFrameSize);
    long getRecords(const RecordList& list, void* out, unsigned& size) const;
};
