/*
 * Carries the pre-tunnel notices as optional attributes of one message class shared by six message
 * ids. A sender picks the constructor for a notice, a request or an answer, then calls the setters
 * it needs; a receiver wraps a frame, naming the id it expects, and calls the getters. The
 * constructors put their outcome in result, and the object is usable only when that is 0. Setters
 * and getters meet in the IpcField constants, which fix number, type and encoding. The MAC address
 * map is the exception to plain forwarding: it is flattened into one delimited text and parsed
 * back.
 */
#include "ipc/CNotifyAgentPreTunnelTlv.h"

#include <vector>

#include "foundation/TTokenParser.h"

namespace {
using Text = IpcField<std::string>;

constexpr Text kHostAddress{1, IpcEncoding::Text};
constexpr Text kHostProtocol{2, IpcEncoding::Text};
constexpr IpcField<int> kUIProcessPID{3, IpcEncoding::Fixed};
// The booleans of this message use Bool8, unlike the Basic16 flag of the registration message, so
// a field cannot be copied between the two classes without checking its encoding.
constexpr IpcField<bool> kConnectContinue{4, IpcEncoding::Bool8};
constexpr Text kProfileName{5, IpcEncoding::Text};
constexpr Text kPrimaryHostIPAddress{6, IpcEncoding::Text};
constexpr Text kSecondaryHostIPAddress{7, IpcEncoding::Text};
// The enum has a fixed uint32_t base, so the reason is a 32-bit number. Its enumerators are values
// shared with the peer and must not be renumbered.
constexpr IpcField<CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON> kConnectStopReason{8, IpcEncoding::Fixed};
constexpr IpcField<bool> kDetermineProxy{9, IpcEncoding::Bool8};
// The numbers jump from 9 to 13, as 10 to 12 have no field in this class. A field's number
// identifies it to the peer, so closing the gap would break the exchange.
constexpr Text kProxyString{13, IpcEncoding::Text};
constexpr IpcField<bool> kHostRequiresProxyWithAlwaysOn{14, IpcEncoding::Bool8};
constexpr IpcField<bool> kHostMightRequireProxyWithAlwaysOn{15, IpcEncoding::Bool8};
constexpr Text kDeviceUniqueID{16, IpcEncoding::Text};
constexpr Text kPlatformVersion{17, IpcEncoding::Text};
constexpr Text kDeviceType{18, IpcEncoding::Text};
constexpr Text kMacAddresses{19, IpcEncoding::Text};
constexpr Text kDeviceName{20, IpcEncoding::Text};
constexpr Text kDeviceGlobalUniqueID{21, IpcEncoding::Text};
constexpr IpcField<VPN_TUNNEL_SCOPE> kVpnTunnelScope{22, IpcEncoding::Fixed};
constexpr Text kStrapPublicKey{23, IpcEncoding::Text};
constexpr Text kStrapDHPublicKey{24, IpcEncoding::Text};
constexpr Text kEncodedSSOToken{25, IpcEncoding::Text};
constexpr Text kDecodedSSOToken{26, IpcEncoding::Text};

// The full set of ids this class accepts, used both when a message is built and when a frame is
// received. A new id has to be added here, or the constructors refuse it.
constexpr IPC_MESSAGE_ID kIds[] = {IPC_MSG_NAPT_CONNECT_FAILURE,    IPC_MSG_NAPT_CONNECT_HOST,
                                   IPC_MSG_NAPT_CONNECT_CANCELED,   IPC_MSG_NAPT_LOCAL_POLICY_UPDATE,
                                   IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN, IPC_MSG_NAPT_SERVER_CERT_ACCEPTABLE};
// Looked up for one id but applied to all six, so an id added to kIds must belong to the same
// message type.
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(IPC_MSG_NAPT_CONNECT_HOST);

// Separates keys from values as well as one pair from the next, so position alone tells a key from
// a value.
constexpr const char* kMacDelimiter = "$";
} // namespace

long CNotifyAgentPreTunnelTlv::validateMessageId(IPC_MESSAGE_ID id)
{
    // The qualification is needed: the one-argument function of this class hides the base's, and
    // an unqualified call would not find the overload that takes the list.
    return CIPCTLV::validateMessageId(id, kIds);
}

// The base is constructed before the id can be tested, so a wrong id still yields an object,
// marked unusable by a nonzero result. An error from the base is kept, since the id is tested only
// after a 0.
CNotifyAgentPreTunnelTlv::CNotifyAgentPreTunnelTlv(long& result, IPC_MESSAGE_ID id) : CIPCTLV(result, id, kType)
{
    if (result == 0)
        result = validateMessageId(id);
}

CNotifyAgentPreTunnelTlv::CNotifyAgentPreTunnelTlv(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester)
    : CIPCTLV(result, id, kType, requester)
{
    if (result == 0)
        result = validateMessageId(id);
}

CNotifyAgentPreTunnelTlv::CNotifyAgentPreTunnelTlv(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request)
    : CIPCTLV(result, id, kType, request)
{
    if (result == 0)
        result = validateMessageId(id);
}

// Being one of the six ids is not enough here: the expected id is passed along with the list, so a
// frame with another id of this class is refused too.
CNotifyAgentPreTunnelTlv::CNotifyAgentPreTunnelTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected)
    : CIPCTLV(result, frame)
{
    if (result == 0)
        result = checkIdAndType(kIds, expected, kType);
}

long CNotifyAgentPreTunnelTlv::SetHostAddress(const std::string& value) { return setField(kHostAddress, value); }
long CNotifyAgentPreTunnelTlv::GetHostAddress(std::string& value) const { return getField(kHostAddress, value); }
long CNotifyAgentPreTunnelTlv::SetHostProtocol(const std::string& value) { return setField(kHostProtocol, value); }
long CNotifyAgentPreTunnelTlv::GetHostProtocol(std::string& value) const { return getField(kHostProtocol, value); }
long CNotifyAgentPreTunnelTlv::SetUIProcessPID(int value) { return setField(kUIProcessPID, value); }
long CNotifyAgentPreTunnelTlv::GetUIProcessPID(int& value) const { return getField(kUIProcessPID, value); }
long CNotifyAgentPreTunnelTlv::SetConnectContinue(bool value) { return setField(kConnectContinue, value); }
long CNotifyAgentPreTunnelTlv::GetConnectContinue(bool& value) const { return getField(kConnectContinue, value); }
long CNotifyAgentPreTunnelTlv::SetProfileName(const std::string& value) { return setField(kProfileName, value); }
long CNotifyAgentPreTunnelTlv::GetProfileName(std::string& value) const { return getField(kProfileName, value); }
long CNotifyAgentPreTunnelTlv::SetPrimaryHostIPAddress(const std::string& value)
{
    return setField(kPrimaryHostIPAddress, value);
}
long CNotifyAgentPreTunnelTlv::GetPrimaryHostIPAddress(std::string& value) const
{
    return getField(kPrimaryHostIPAddress, value);
}
long CNotifyAgentPreTunnelTlv::SetSecondaryHostIPAddress(const std::string& value)
{
    return setField(kSecondaryHostIPAddress, value);
}
long CNotifyAgentPreTunnelTlv::GetSecondaryHostIPAddress(std::string& value) const
{
    return getField(kSecondaryHostIPAddress, value);
}
long CNotifyAgentPreTunnelTlv::SetConnectStopReason(CONNECT_STOP_REASON value)
{
    return setField(kConnectStopReason, value);
}
long CNotifyAgentPreTunnelTlv::GetConnectStopReason(CONNECT_STOP_REASON& value) const
{
    return getField(kConnectStopReason, value);
}
long CNotifyAgentPreTunnelTlv::SetDetermineProxy(bool value) { return setField(kDetermineProxy, value); }
long CNotifyAgentPreTunnelTlv::GetDetermineProxy(bool& value) const { return getField(kDetermineProxy, value); }
long CNotifyAgentPreTunnelTlv::SetProxyString(const std::string& value) { return setField(kProxyString, value); }
long CNotifyAgentPreTunnelTlv::GetProxyString(std::string& value) const { return getField(kProxyString, value); }
long CNotifyAgentPreTunnelTlv::SetHostRequiresProxyWithAlwaysOn(bool value)
{
    return setField(kHostRequiresProxyWithAlwaysOn, value);
}
long CNotifyAgentPreTunnelTlv::GetHostRequiresProxyWithAlwaysOn(bool& value) const
{
    return getField(kHostRequiresProxyWithAlwaysOn, value);
}
long CNotifyAgentPreTunnelTlv::SetHostMightRequireProxyWithAlwaysOn(bool value)
{
    return setField(kHostMightRequireProxyWithAlwaysOn, value);
}
long CNotifyAgentPreTunnelTlv::GetHostMightRequireProxyWithAlwaysOn(bool& value) const
{
    return getField(kHostMightRequireProxyWithAlwaysOn, value);
}
// Separate from the global unique id further down: this one is field 16, that one field 21, and
// setting one does not fill the other.
long CNotifyAgentPreTunnelTlv::SetDeviceUniqueID(const std::string& value) { return setField(kDeviceUniqueID, value); }
long CNotifyAgentPreTunnelTlv::GetDeviceUniqueID(std::string& value) const { return getField(kDeviceUniqueID, value); }
long CNotifyAgentPreTunnelTlv::SetPlatformVersion(const std::string& value)
{
    return setField(kPlatformVersion, value);
}
long CNotifyAgentPreTunnelTlv::GetPlatformVersion(std::string& value) const
{
    return getField(kPlatformVersion, value);
}
long CNotifyAgentPreTunnelTlv::SetDeviceType(const std::string& value) { return setField(kDeviceType, value); }
long CNotifyAgentPreTunnelTlv::GetDeviceType(std::string& value) const { return getField(kDeviceType, value); }
long CNotifyAgentPreTunnelTlv::SetDeviceName(const std::string& value) { return setField(kDeviceName, value); }
long CNotifyAgentPreTunnelTlv::GetDeviceName(std::string& value) const { return getField(kDeviceName, value); }
long CNotifyAgentPreTunnelTlv::SetDeviceGlobalUniqueID(const std::string& value)
{
    return setField(kDeviceGlobalUniqueID, value);
}
long CNotifyAgentPreTunnelTlv::GetDeviceGlobalUniqueID(std::string& value) const
{
    return getField(kDeviceGlobalUniqueID, value);
}
long CNotifyAgentPreTunnelTlv::SetVpnTunnelScope(VPN_TUNNEL_SCOPE value) { return setField(kVpnTunnelScope, value); }
long CNotifyAgentPreTunnelTlv::GetVpnTunnelScope(VPN_TUNNEL_SCOPE& value) const
{
    return getField(kVpnTunnelScope, value);
}
long CNotifyAgentPreTunnelTlv::SetStrapPublicKey(const std::string& value) { return setField(kStrapPublicKey, value); }
long CNotifyAgentPreTunnelTlv::GetStrapPublicKey(std::string& value) const { return getField(kStrapPublicKey, value); }
long CNotifyAgentPreTunnelTlv::SetStrapDHPublicKey(const std::string& value)
{
    return setField(kStrapDHPublicKey, value);
}
long CNotifyAgentPreTunnelTlv::GetStrapDHPublicKey(std::string& value) const
{
    return getField(kStrapDHPublicKey, value);
}
// The encoded and the decoded token have their own fields, 25 and 26, so a reader must ask for the
// form it wants; no conversion happens here.
long CNotifyAgentPreTunnelTlv::SetEncodedSSOToken(const std::string& value)
{
    return setField(kEncodedSSOToken, value);
}
long CNotifyAgentPreTunnelTlv::GetEncodedSSOToken(std::string& value) const
{
    return getField(kEncodedSSOToken, value);
}
long CNotifyAgentPreTunnelTlv::SetDecodedSSOToken(const std::string& value)
{
    return setField(kDecodedSSOToken, value);
}
long CNotifyAgentPreTunnelTlv::GetDecodedSSOToken(std::string& value) const
{
    return getField(kDecodedSSOToken, value);
}

// Flattens the map into a single text. Nothing is escaped, so an address must be neither empty nor
// contain "$", or the reader would pair the tokens differently.
long CNotifyAgentPreTunnelTlv::SetMacAddresses(const std::map<std::string, bool>& addresses)
{
    std::string text;
    // A std::map iterates in key order, so equal maps give equal text. For example {b: false, a:
    // true} becomes "a$true$b$false$".
    for (const auto& [address, flag] : addresses)
        text += address + (flag ? "$true$" : "$false$");
    return setField(kMacAddresses, text);
}

// Reverses SetMacAddresses by splitting the text into tokens and then pairing them up. Malformed
// pairs are skipped without an error, so a 0 means the attribute was read, not that each pair was
// kept.
long CNotifyAgentPreTunnelTlv::GetMacAddresses(std::map<std::string, bool>& addresses) const
{
    // Cleared before the read, so the caller gets an empty map rather than old entries when
    // getField fails.
    addresses.clear();
    std::string text;
    const long rc = getField(kMacAddresses, text);
    if (rc != 0)
        return rc;
    TTokenParser<char> parser(text);
    std::vector<std::string> tokens;
    std::string token;
    while (parser.NextToken(token, kMacDelimiter))
        tokens.push_back(token);
    // Picks up what follows the last delimiter, so a text without a closing "$" does not lose its
    // final value.
    if (parser.RestOfStr(token))
        tokens.push_back(token);
    // Key, then its value; an empty token is no key, and a key without a value is dropped.
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Skipping one token moves the pairing along by one. With the tokens a, true, (empty), b,
        // false, the empty one is passed over and b is still read as a key.
        if (tokens[i].empty())
            continue;
        const std::string& key = tokens[i];
        if (i + 1 >= tokens.size())
            break;
        // Consumes the value, so that the loop's own increment lands on the next key. The key
        // reference stays valid because the vector no longer changes.
        const std::string& value = tokens[++i];
        // An empty value drops its key, and both tokens are used up. Any value other than exactly
        // "true" counts as false, and for a repeated key emplace keeps the first entry.
        if (!value.empty())
            addresses.emplace(key, value == "true");
    }
    return 0;
}
