/*
 * Writes and reads the session description as numbered attributes. Single values go through
 * setField and getField, where a setter and its getter share one descriptor. Routes and firewall
 * rules instead use one attribute per record under a repeated number: addRecord adds the raw
 * structure, and getRecords gathers the records with that number into the caller's buffer.
 * RecordList tells getRecords the number, size and layout, and ByFamily picks between the IPv4 and
 * IPv6 numbers. Record getters are meant to be called twice, first for the size and then for the
 * data.
 */
#include "ipc/CSessionInfoTlv.h"

#include <cstring>

namespace {
constexpr IpcField<std::string> kClientIPv4Addr{1, IpcEncoding::Text};
constexpr IpcField<std::string> kClientIPv6Addr{2, IpcEncoding::Text};
constexpr IpcField<std::string> kSGAddr{3, IpcEncoding::Text};
constexpr IpcField<std::string> kSGHostName{4, IpcEncoding::Text};
constexpr IpcField<std::string> kProxyIPAddr{5, IpcEncoding::Text};
constexpr IpcField<std::string> kProxyHostName{6, IpcEncoding::Text};
constexpr IpcField<unsigned short> kProxyPort{7, IpcEncoding::Basic16};
// Index 0 serves IPv4 and index 1 IPv6, as ByFamily expects, so the order inside this and the
// other pairs matters. The preset 0 equals TUNNELING_MODE_TUNNEL_ALL, and the enumerators 0 to 6
// fit in 16 bits although the enum is 32 bits wide.
constexpr IpcField<TUNNELING_MODE> kTunnelingMode[] = {
    {8, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}},
    {9, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}},
};
// Record lists have bare numbers instead of descriptors, because addRecord and getRecords handle
// the raw structures without setField or getField.
constexpr unsigned short kSecureRoutes[] = {10, 11};
constexpr unsigned short kDynamicSecureRoutes[] = {12, 13};
constexpr IpcField<std::string> kSplitTunInclude{14, IpcEncoding::Text};
// The applied counts are attributes of their own, not computed from the route records in the same
// message.
constexpr IpcField<unsigned short> kAppliedSecureRouteCount[] = {
    {15, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}},
    {16, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}},
};
constexpr unsigned short kNonsecureRoutes[] = {17, 18};
constexpr unsigned short kDynamicNonsecureRoutes[] = {19, 20};
constexpr IpcField<std::string> kSplitTunExclude{21, IpcEncoding::Text};
constexpr IpcField<unsigned short> kAppliedNonsecureRouteCount[] = {
    {22, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}},
    {23, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}},
};
constexpr IpcField<unsigned> kClientOperatingMode{24, IpcEncoding::Fixed};
constexpr IpcField<std::string> kInvokedByCode{25, IpcEncoding::Text};
// The preset 0 is QUARANTINE_STATE_NONE here, ALWAYS_ON_VPN_OFF in the next row and
// SESSION_INFO_SCOPE_USER_TUNNEL for the scope.
constexpr IpcField<QUARANTINE_STATE> kQuarantineState{26, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}};
constexpr IpcField<ALWAYS_ON_VPN> kAlwaysOnVPN{27, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}};
constexpr IpcField<std::string> kDAPUserMessage{28, IpcEncoding::Text, {.refuseEmpty = true}};
constexpr unsigned short kFwRules = 29;
constexpr IpcField<ConnectProtocolType> kVpnProtocol{30, IpcEncoding::Basic16};
constexpr IpcField<std::string> kAdministrativeDomain{31, IpcEncoding::Text, {.refuseEmpty = true}};
constexpr IpcField<std::string> kProfileName{32, IpcEncoding::Text, {.refuseEmpty = true}};
constexpr IpcField<std::string> kOnConnectScriptName{33, IpcEncoding::Text, {.refuseEmpty = true}};
constexpr IpcField<std::string> kOnDisconnectScriptName{34, IpcEncoding::Text, {.refuseEmpty = true}};
constexpr IpcField<CSessionInfoTlv::SESSION_INFO_SCOPE> kSessionInfoScope{
    35, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}};
// The last two rows are the text fields marked cutAtNul; the user message, domain, profile and
// script names have refuseEmpty instead, and the remaining text fields have neither.
constexpr IpcField<std::string> kSGFriendlyHostName{36, IpcEncoding::Text, {.cutAtNul = true}};
constexpr IpcField<std::string> kExternalSSOLogoutUrl{37, IpcEncoding::Text, {.cutAtNul = true}};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CSessionInfoTlv::MESSAGE_ID);

// The pair member of a family: IPv6 the second, any other family the first.
template <typename Row>
const Row& ByFamily(const Row (&pair)[2], ADDR_FAMILY family)
{
    // For kSecureRoutes, ADDR_FAMILY_IPV6 gives 11 and every other value gives 10. The array
    // reference parameter makes the compiler refuse a table that does not have exactly two rows.
    return pair[family == ADDR_FAMILY_IPV6 ? 1 : 0];
}

// A peer's text in a fixed field ends at the field's end whatever was sent.
void TerminateDynRoute(unsigned char* record)
{
    // Offset 18 plus 100 minus 1 is byte 117, the last of the 118-byte record; a name that fills
    // the field loses its final character.
    record[offsetof(DYN_ROUTE, hostName) + sizeof(DYN_ROUTE::hostName) - 1] = 0;
}
void TerminateFwRule(unsigned char* record)
{
    // Offset 20 plus 64 minus 1 is byte 83, directly before dstPrefixLength at 84, so the prefix
    // stays untouched.
    record[offsetof(FW_RULE, dstAddress) + sizeof(FW_RULE::dstAddress) - 1] = 0;
}

// For routes the counted header is larger than the 2 bytes that precede record 0: one route needs
// 8 + 18 = 26 bytes but ends at byte 20. For rules, 4 is also the offset of record 0.
constexpr unsigned kRoutesHeader = 8;
constexpr unsigned kRulesHeader = 4;
} // namespace

// Where one kind of record lives and how its output buffer is laid out.
struct CSessionInfoTlv::RecordList {
    unsigned short number;
    unsigned recordSize;
    unsigned header;      // bytes counted in the size besides the records
    unsigned firstRecord; // offset of record 0 in the output
    void (*terminate)(unsigned char* record);

    static RecordList Routes(unsigned short number)
    {
        return {number, sizeof(ROUTE), kRoutesHeader, offsetof(ROUTES_STATUS, routes), nullptr};
    }
    static RecordList DynRoutes(unsigned short number)
    {
        return {number, sizeof(DYN_ROUTE), kRoutesHeader, offsetof(DYN_ROUTES_STATUS, routes), TerminateDynRoute};
    }
    static RecordList FwRules()
    {
        return {kFwRules, sizeof(FW_RULE), kRulesHeader, offsetof(FW_RULES_STATUS, rules), TerminateFwRule};
    }
};

CSessionInfoTlv::CSessionInfoTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // Keeps the base constructor's error; only an accepted frame is checked for being this
    // message.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

CSessionInfoTlv::CSessionInfoTlv(long& result, IIpcResponseCB* requester)
    : CIPCTLV(result, MESSAGE_ID, kType, requester)
{
}

long CSessionInfoTlv::addRecord(unsigned short number, const void* record, unsigned short size, bool checkFrameSize)
{
    // The structure's bytes become the attribute value unchanged, which works because the
    // structures have no padding. size must therefore be the full sizeof of the record, since
    // getRecords refuses any other length.
    return finishSet(AddAttribute(number, size, static_cast<const unsigned char*>(record), checkFrameSize));
}

// Two-phase: every element of the list's number counts; those that fit are
// copied to their place. The size needed is handed back in every case, so a
// body without such records asks for the bare header and then yields count 0.
long CSessionInfoTlv::getRecords(const RecordList& list, void* out, unsigned& size) const
{
    // Null is accepted only with size 0, the pure size query: then no record fits, nothing is
    // written through bytes, and the call ends with TLV_ERROR_INSUFFICIENT_BUFFER.
    if (out == nullptr && size != 0)
        return TLV_ERROR_BAD_PARAMETER;
    auto* bytes = static_cast<unsigned char*>(out);
    unsigned count = 0;
    // Attributes with this number may stand anywhere among the others, so the whole message is
    // scanned; the output keeps the order in which they are found.
    for (unsigned index = 0; index < GetAttributeCount(); ++index) {
        unsigned short type = 0;
        if (GetType(index, type) != 0 || type != list.number)
            continue;
        ++count;
        // Counting goes on after the buffer is full so that the final size covers the whole list.
        // With two routes and size 30, the first fits (26) and is copied, the second needs 44 and
        // is only counted, and the caller gets 44 back. Skipped records are not inspected, so a
        // malformed one shows up only in the call that copies it.
        if (size < list.header + list.recordSize * count)
            continue;
        // count already includes this record, hence the minus 1: for routes the first lands at
        // offset 2 and the second at 20.
        unsigned char* record = bytes + list.firstRecord + list.recordSize * (count - 1);
        // length goes in as room for exactly one record and comes back as the stored length, so
        // both a longer and a shorter attribute are noticed.
        unsigned short length = static_cast<unsigned short>(list.recordSize);
        long rc = GetAttribute(index, type, length, record);
        // A record of another size is malformed; never half-filled, and never
        // "insufficient buffer", which would send the caller round again.
        if ((rc == 0 && length != list.recordSize) || rc == TLV_ERROR_INSUFFICIENT_BUFFER)
            rc = TLV_ERROR_INVALID_BUFFER;
        if (rc != 0) {
            // The failed slot is zeroed, but records copied before it stay in the buffer. This
            // return comes before size and the count are written, so size keeps the caller's value
            // and the output must not be used.
            std::memset(record, 0, list.recordSize);
            HVX_LOG_RC('E', "CTLV::GetAttribute", rc, "attribute %u", static_cast<unsigned>(list.number));
            return rc;
        }
        if (list.terminate != nullptr)
            list.terminate(record);
    }
    const unsigned needed = list.header + list.recordSize * count;
    const bool fits = size >= needed;
    size = needed;
    if (!fits)
        return TLV_ERROR_INSUFFICIENT_BUFFER;
    // count is the first member of all three output structures, so two bytes at offset 0 set it,
    // last, when the records are in place. Getting here means size covered at least the header, so
    // bytes is not null.
    const auto count16 = static_cast<uint16_t>(count);
    std::memcpy(bytes, &count16, sizeof(count16));
    return 0;
}

long CSessionInfoTlv::setClientIPv4Addr(const std::string& address) { return setField(kClientIPv4Addr, address); }
long CSessionInfoTlv::setClientIPv4Addr(const char* address) { return setField(kClientIPv4Addr, address); }
long CSessionInfoTlv::getClientIPv4Addr(std::string& address) const { return getField(kClientIPv4Addr, address); }
long CSessionInfoTlv::setClientIPv6Addr(const std::string& address) { return setField(kClientIPv6Addr, address); }
long CSessionInfoTlv::setClientIPv6Addr(const char* address) { return setField(kClientIPv6Addr, address); }
long CSessionInfoTlv::getClientIPv6Addr(std::string& address) const { return getField(kClientIPv6Addr, address); }
long CSessionInfoTlv::setSGAddr(const std::string& address) { return setField(kSGAddr, address); }
long CSessionInfoTlv::setSGAddr(const char* address) { return setField(kSGAddr, address); }
long CSessionInfoTlv::getSGAddr(std::string& address) const { return getField(kSGAddr, address); }
long CSessionInfoTlv::setSGHostName(const std::string& host) { return setField(kSGHostName, host); }
long CSessionInfoTlv::setSGHostName(const char* host) { return setField(kSGHostName, host); }
long CSessionInfoTlv::getSGHostName(std::string& host) const { return getField(kSGHostName, host); }
long CSessionInfoTlv::setProxyIPAddr(const std::string& address) { return setField(kProxyIPAddr, address); }
long CSessionInfoTlv::setProxyIPAddr(const char* address) { return setField(kProxyIPAddr, address); }
long CSessionInfoTlv::getProxyIPAddr(std::string& address) const { return getField(kProxyIPAddr, address); }
long CSessionInfoTlv::setProxyHostName(const std::string& host) { return setField(kProxyHostName, host); }
long CSessionInfoTlv::setProxyHostName(const char* host) { return setField(kProxyHostName, host); }
long CSessionInfoTlv::getProxyHostName(std::string& host) const { return getField(kProxyHostName, host); }
long CSessionInfoTlv::setProxyPort(unsigned short port) { return setField(kProxyPort, port); }
long CSessionInfoTlv::getProxyPort(unsigned short& port) const { return getField(kProxyPort, port); }
long CSessionInfoTlv::SetTunnelingMode(ADDR_FAMILY family, TUNNELING_MODE mode)
{
    return setField(ByFamily(kTunnelingMode, family), mode);
}
long CSessionInfoTlv::GetTunnelingMode(ADDR_FAMILY family, TUNNELING_MODE& mode) const
{
    return getField(ByFamily(kTunnelingMode, family), mode);
}

long CSessionInfoTlv::AddSecureRoute(ADDR_FAMILY family, const ROUTE& route, bool checkFrameSize)
{
    // family alone chooses attribute 10 or 11; route.addressKind is not compared with it, so the
    // caller keeps the two in agreement.
    return addRecord(ByFamily(kSecureRoutes, family), &route, sizeof(route), checkFrameSize);
}
long CSessionInfoTlv::GetSecureRoutes(ADDR_FAMILY family, ROUTES_STATUS* routes, unsigned& size) const
{
    // With two stored routes of this family, a first call with null and size 0 hands back 8 + 36 =
    // 44; a second call with 44 bytes fills count and both records.
    return getRecords(RecordList::Routes(ByFamily(kSecureRoutes, family)), routes, size);
}
long CSessionInfoTlv::AddDynamicSecureRoute(ADDR_FAMILY family, const DYN_ROUTE& route, bool checkFrameSize)
{
    return addRecord(ByFamily(kDynamicSecureRoutes, family), &route, sizeof(route), checkFrameSize);
}
long CSessionInfoTlv::GetDynamicSecureRoutes(ADDR_FAMILY family, DYN_ROUTES_STATUS* routes, unsigned& size) const
{
    return getRecords(RecordList::DynRoutes(ByFamily(kDynamicSecureRoutes, family)), routes, size);
}
long CSessionInfoTlv::AddNonsecureRoute(ADDR_FAMILY family, const ROUTE& route, bool checkFrameSize)
{
    return addRecord(ByFamily(kNonsecureRoutes, family), &route, sizeof(route), checkFrameSize);
}
long CSessionInfoTlv::GetNonsecureRoutes(ADDR_FAMILY family, ROUTES_STATUS* routes, unsigned& size) const
{
    return getRecords(RecordList::Routes(ByFamily(kNonsecureRoutes, family)), routes, size);
}
long CSessionInfoTlv::AddDynamicNonsecureRoute(ADDR_FAMILY family, const DYN_ROUTE& route, bool checkFrameSize)
{
    return addRecord(ByFamily(kDynamicNonsecureRoutes, family), &route, sizeof(route), checkFrameSize);
}
long CSessionInfoTlv::GetDynamicNonsecureRoutes(ADDR_FAMILY family, DYN_ROUTES_STATUS* routes, unsigned& size) const
{
    return getRecords(RecordList::DynRoutes(ByFamily(kDynamicNonsecureRoutes, family)), routes, size);
}
long CSessionInfoTlv::SetAppliedSecureRouteCount(ADDR_FAMILY family, unsigned short count)
{
    return setField(ByFamily(kAppliedSecureRouteCount, family), count);
}
long CSessionInfoTlv::GetAppliedSecureRouteCount(ADDR_FAMILY family, unsigned short& count) const
{
    return getField(ByFamily(kAppliedSecureRouteCount, family), count);
}
long CSessionInfoTlv::SetAppliedNonsecureRouteCount(ADDR_FAMILY family, unsigned short count)
{
    return setField(ByFamily(kAppliedNonsecureRouteCount, family), count);
}
long CSessionInfoTlv::GetAppliedNonsecureRouteCount(ADDR_FAMILY family, unsigned short& count) const
{
    return getField(ByFamily(kAppliedNonsecureRouteCount, family), count);
}

long CSessionInfoTlv::SetDynamicSplitTunDomains(DYN_SPLIT_TUN_TYPE type, const std::string& domains)
{
    // Inclusion goes to attribute 14 and exclusion to 21. The enum has a fixed underlying type, so
    // other values can occur; they end in TLV_ERROR_BAD_PARAMETER without touching the message.
    if (type == DYN_SPLIT_TUN_INCLUDE)
        return setField(kSplitTunInclude, domains);
    if (type == DYN_SPLIT_TUN_EXCLUDE)
        return setField(kSplitTunExclude, domains);
    return TLV_ERROR_BAD_PARAMETER;
}
long CSessionInfoTlv::GetDynamicSplitTunDomains(DYN_SPLIT_TUN_TYPE type, std::string& domains) const
{
    if (type == DYN_SPLIT_TUN_INCLUDE)
        return getField(kSplitTunInclude, domains);
    if (type == DYN_SPLIT_TUN_EXCLUDE)
        return getField(kSplitTunExclude, domains);
    // Emptied so that a caller ignoring the status does not go on with text left from an earlier
    // call.
    domains.clear();
    return TLV_ERROR_BAD_PARAMETER;
}

long CSessionInfoTlv::SetClientOperatingMode(unsigned mode) { return setField(kClientOperatingMode, mode); }
long CSessionInfoTlv::GetClientOperatingMode(unsigned& mode) const { return getField(kClientOperatingMode, mode); }
long CSessionInfoTlv::SetInvokedByCode(const std::string& code) { return setField(kInvokedByCode, code); }
long CSessionInfoTlv::SetInvokedByCode(const char* code) { return setField(kInvokedByCode, code); }
long CSessionInfoTlv::GetInvokedByCode(std::string& code) const { return getField(kInvokedByCode, code); }
long CSessionInfoTlv::SetQuarantineState(QUARANTINE_STATE state) { return setField(kQuarantineState, state); }
long CSessionInfoTlv::GetQuarantineState(QUARANTINE_STATE& state) const { return getField(kQuarantineState, state); }
long CSessionInfoTlv::SetAlwaysOnVPN(ALWAYS_ON_VPN alwaysOn) { return setField(kAlwaysOnVPN, alwaysOn); }
long CSessionInfoTlv::GetAlwaysOnVPN(ALWAYS_ON_VPN& alwaysOn) const { return getField(kAlwaysOnVPN, alwaysOn); }
long CSessionInfoTlv::SetDAPUserMessage(const std::string& message) { return setField(kDAPUserMessage, message); }
long CSessionInfoTlv::GetDAPUserMessage(std::string& message) const { return getField(kDAPUserMessage, message); }
// Unlike the route adders, which let the caller decide, a rule is added with checkFrameSize false.
long CSessionInfoTlv::AddFwRule(const FW_RULE& rule) { return addRecord(kFwRules, &rule, sizeof(rule), false); }
long CSessionInfoTlv::GetFwRules(FW_RULES_STATUS* rules, unsigned& size) const
{
    // Each rule adds 88 bytes to the 4-byte header, so three rules need 268.
    return getRecords(RecordList::FwRules(), rules, size);
}
long CSessionInfoTlv::SetVpnProtocol(ConnectProtocolType protocol) { return setField(kVpnProtocol, protocol); }
long CSessionInfoTlv::GetVpnProtocol(ConnectProtocolType& protocol) const { return getField(kVpnProtocol, protocol); }
long CSessionInfoTlv::SetAdministrativeDomain(const std::string& domain)
{
    return setField(kAdministrativeDomain, domain);
}
long CSessionInfoTlv::GetAdministrativeDomain(std::string& domain) const
{
    return getField(kAdministrativeDomain, domain);
}
long CSessionInfoTlv::SetProfileName(const std::string& name) { return setField(kProfileName, name); }
long CSessionInfoTlv::GetProfileName(std::string& name) const { return getField(kProfileName, name); }
long CSessionInfoTlv::SetOnConnectScriptName(const std::string& name) { return setField(kOnConnectScriptName, name); }
long CSessionInfoTlv::GetOnConnectScriptName(std::string& name) const { return getField(kOnConnectScriptName, name); }
long CSessionInfoTlv::SetOnDisconnectScriptName(const std::string& name)
{
    return setField(kOnDisconnectScriptName, name);
}
long CSessionInfoTlv::GetOnDisconnectScriptName(std::string& name) const
{
    return getField(kOnDisconnectScriptName, name);
}
long CSessionInfoTlv::SetSessionInfoScope(SESSION_INFO_SCOPE scope) { return setField(kSessionInfoScope, scope); }
long CSessionInfoTlv::GetSessionInfoScope(SESSION_INFO_SCOPE& scope) const
{
    return getField(kSessionInfoScope, scope);
}
long CSessionInfoTlv::SetSGFriendlyHostName(const std::string& host) { return setField(kSGFriendlyHostName, host); }
long CSessionInfoTlv::GetSGFriendlyHostName(std::string& host) const { return getField(kSGFriendlyHostName, host); }
long CSessionInfoTlv::SetExternalSSOLogoutUrl(const std::string& url) { return setField(kExternalSSOLogoutUrl, url); }
long CSessionInfoTlv::GetExternalSSOLogoutUrl(std::string& url) const { return getField(kExternalSSOLogoutUrl, url); }
