/*
 * Carries the downloader's arguments in one message: session and gateway details, profile
 * locations, proxy settings, tunnel state and two sets of certificate information. Plain values go
 * through a table of field constants shared by setter and getter, so both sides use the same
 * number and encoding. The certificate sets are structured values of their own and are handed to
 * CCertificateInfoTlv, which appends them to this message and reads them back. A sender starts an
 * empty message and fills it; a receiver builds the object from a frame, checks the result and
 * then reads.
 */
#include "ipc/CDnldrArgsTlv.h"

namespace {
using Text = IpcField<std::string>;

// Text with this rule counts up to its first NUL, so the bytes 'a', 'b', NUL, 'c' stand for "ab".
// The proxy texts, gateway addresses, friendly host name and logout address use it; attributes 1
// to 12 and 34 do not.
constexpr IpcRules kCut{.cutAtNul = true};
// The preset is stored as 0, which is false for the two bool fields that use it. An absent
// attribute therefore need not be treated as an error by their readers.
constexpr IpcRules kFalseWhenMissing{.hasPreset = true, .preset = 0};

// These numbers belong to this message alone. The proxy host, for example, is 19 here and 16 in
// CConnectIfcDataTLV, so field constants must not be shared between the two.
constexpr Text kConfigXml{1, IpcEncoding::Text};
constexpr Text kSessionToken{2, IpcEncoding::Text};
constexpr Text kSessionID{3, IpcEncoding::Text};
constexpr Text kGatewayURL{4, IpcEncoding::Text};
constexpr Text kBaseURI{5, IpcEncoding::Text};
constexpr Text kServerCertHash{6, IpcEncoding::Text};
constexpr Text kClientCertHash{7, IpcEncoding::Text};
constexpr Text kOptionalModules{8, IpcEncoding::Text};
constexpr Text kProfileURI{9, IpcEncoding::Text};
constexpr Text kProfileHash{10, IpcEncoding::Text};
constexpr Text kL10nURI{11, IpcEncoding::Text};
constexpr Text kCfgCookie{12, IpcEncoding::Text};
// Sent as Fixed here, while CConnectIfcDataTLV sends the same enum type as Basic16 and with a
// preset. This field has none, so check the return code before using the value.
constexpr IpcField<ConnectProtocolType> kConnectionType{13, IpcEncoding::Fixed};
constexpr IpcField<STATE> kTunnelState{14, IpcEncoding::Fixed};
constexpr IpcField<DnldrOperatingMode> kOperatingMode{15, IpcEncoding::Fixed};
// Number 16 has no field in this table; keep the gap, since renumbering would break the match with
// the peer. The bool is sent as Basic16, not as the Bool8 used by the connection record.
constexpr IpcField<bool> kDetermineProxy{17, IpcEncoding::Basic16, kFalseWhenMissing};
constexpr Text kProxyString{18, IpcEncoding::Text, kCut};
constexpr Text kProxyHost{19, IpcEncoding::Text, kCut};
constexpr Text kProxyPort{20, IpcEncoding::Text, kCut};
constexpr Text kProxyRealm{21, IpcEncoding::Text, kCut};
constexpr IpcField<unsigned short> kProxyType{22, IpcEncoding::Basic16};
constexpr Text kProxyMessage{23, IpcEncoding::Text, kCut};
constexpr Text kProxyUser{24, IpcEncoding::Text, kCut};
constexpr Text kProxyPassword{25, IpcEncoding::Text, kCut};
constexpr Text kProxyAuthority{26, IpcEncoding::Text, kCut};
constexpr IpcField<bool> kUsingSmartcard{27, IpcEncoding::Basic16, kFalseWhenMissing};
constexpr Text kGatewayPrimaryIPAddress{28, IpcEncoding::Text, kCut};
constexpr Text kGatewaySecondaryIPAddress{29, IpcEncoding::Text, kCut};
// Plain numbers rather than field constants, because attributes 30 and 31 hold whole certificate
// descriptions that setField and getField do not handle here. The same numbers serve the Has
// methods.
constexpr unsigned short kCertificateInfo = 30;
constexpr unsigned short kAggAuthCertificateInfo = 31;
constexpr Text kSGFriendlyHostName{32, IpcEncoding::Text, kCut};
constexpr Text kExternalSSOLogoutUrl{33, IpcEncoding::Text, kCut};
constexpr Text kAlternativeProfileName{34, IpcEncoding::Text};

// Derived from the message id at compile time and used both to build and to check, so the two
// cannot drift apart.
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CDnldrArgsTlv::MESSAGE_ID);
// Both certificate readers pass this same name, so it does not show whether attribute 30 or 31 was
// being read; the return value at the call site does.
constexpr const char* kReadName = "CDnldrArgsTlv::GetInfoByType";
} // namespace

CDnldrArgsTlv::CDnldrArgsTlv(long& result) : CIPCTLV(result, MESSAGE_ID, kType) {}

// Loads a received frame, whose id and type are not yet known to be right.
CDnldrArgsTlv::CDnldrArgsTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // Keeps an earlier load error from being overwritten by the outcome of the id and type check.
    // Callers may read arguments only once result is 0.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CDnldrArgsTlv::SetConfigXml(const std::string& value) { return setField(kConfigXml, value); }
long CDnldrArgsTlv::GetConfigXml(std::string& value) const { return getField(kConfigXml, value); }
long CDnldrArgsTlv::SetSessionToken(const std::string& value) { return setField(kSessionToken, value); }
long CDnldrArgsTlv::GetSessionToken(std::string& value) const { return getField(kSessionToken, value); }
long CDnldrArgsTlv::SetSessionID(const std::string& value) { return setField(kSessionID, value); }
long CDnldrArgsTlv::GetSessionID(std::string& value) const { return getField(kSessionID, value); }
long CDnldrArgsTlv::SetGatewayURL(const std::string& value) { return setField(kGatewayURL, value); }
long CDnldrArgsTlv::GetGatewayURL(std::string& value) const { return getField(kGatewayURL, value); }
long CDnldrArgsTlv::SetBaseURI(const std::string& value) { return setField(kBaseURI, value); }
long CDnldrArgsTlv::GetBaseURI(std::string& value) const { return getField(kBaseURI, value); }
long CDnldrArgsTlv::SetServerCertHash(const std::string& value) { return setField(kServerCertHash, value); }
long CDnldrArgsTlv::GetServerCertHash(std::string& value) const { return getField(kServerCertHash, value); }
long CDnldrArgsTlv::SetClientCertHash(const std::string& value) { return setField(kClientCertHash, value); }
long CDnldrArgsTlv::GetClientCertHash(std::string& value) const { return getField(kClientCertHash, value); }
long CDnldrArgsTlv::SetOptionalModules(const std::string& value) { return setField(kOptionalModules, value); }
long CDnldrArgsTlv::GetOptionalModules(std::string& value) const { return getField(kOptionalModules, value); }
long CDnldrArgsTlv::SetProfileURI(const std::string& value) { return setField(kProfileURI, value); }
long CDnldrArgsTlv::GetProfileURI(std::string& value) const { return getField(kProfileURI, value); }
long CDnldrArgsTlv::SetProfileHash(const std::string& value) { return setField(kProfileHash, value); }
long CDnldrArgsTlv::GetProfileHash(std::string& value) const { return getField(kProfileHash, value); }
long CDnldrArgsTlv::SetL10nURI(const std::string& value) { return setField(kL10nURI, value); }
long CDnldrArgsTlv::GetL10nURI(std::string& value) const { return getField(kL10nURI, value); }
long CDnldrArgsTlv::SetCfgCookie(const std::string& value) { return setField(kCfgCookie, value); }
long CDnldrArgsTlv::GetCfgCookie(std::string& value) const { return getField(kCfgCookie, value); }
// Stored under number 34, the highest in the table, and without the cut at NUL that the
// neighbouring late additions have.
long CDnldrArgsTlv::SetAlternativeProfileName(const std::string& value)
{
    return setField(kAlternativeProfileName, value);
}
long CDnldrArgsTlv::GetAlternativeProfileName(std::string& value) const
{
    return getField(kAlternativeProfileName, value);
}

long CDnldrArgsTlv::SetConnectionType(ConnectProtocolType value) { return setField(kConnectionType, value); }
long CDnldrArgsTlv::GetConnectionType(ConnectProtocolType& value) const { return getField(kConnectionType, value); }
long CDnldrArgsTlv::SetTunnelState(STATE value) { return setField(kTunnelState, value); }
long CDnldrArgsTlv::GetTunnelState(STATE& value) const { return getField(kTunnelState, value); }
long CDnldrArgsTlv::SetOperatingMode(DnldrOperatingMode value) { return setField(kOperatingMode, value); }
long CDnldrArgsTlv::GetOperatingMode(DnldrOperatingMode& value) const { return getField(kOperatingMode, value); }
long CDnldrArgsTlv::SetDetermineProxy(const bool& value) { return setField(kDetermineProxy, value); }
// Because of the preset, false can mean either that the sender said so or that it sent nothing.
// GetUsingSmartcard behaves alike; a caller that must tell the two apart needs another sign.
long CDnldrArgsTlv::GetDetermineProxy(bool& value) const { return getField(kDetermineProxy, value); }
long CDnldrArgsTlv::SetUsingSmartcard(bool value) { return setField(kUsingSmartcard, value); }
long CDnldrArgsTlv::GetUsingSmartcard(bool& value) const { return getField(kUsingSmartcard, value); }
long CDnldrArgsTlv::SetProxyType(const unsigned short& value) { return setField(kProxyType, value); }
long CDnldrArgsTlv::GetProxyType(unsigned short& value) const { return getField(kProxyType, value); }

// The proxy settings are independent attributes: the full string, host, port and the rest are
// neither derived from one another nor compared here, so the sender must keep them consistent.
long CDnldrArgsTlv::SetProxyString(const std::string& value) { return setField(kProxyString, value); }
long CDnldrArgsTlv::GetProxyString(std::string& value) const { return getField(kProxyString, value); }
long CDnldrArgsTlv::SetProxyHost(const std::string& value) { return setField(kProxyHost, value); }
long CDnldrArgsTlv::GetProxyHost(std::string& value) const { return getField(kProxyHost, value); }
long CDnldrArgsTlv::SetProxyPort(const std::string& value) { return setField(kProxyPort, value); }
long CDnldrArgsTlv::GetProxyPort(std::string& value) const { return getField(kProxyPort, value); }
long CDnldrArgsTlv::SetProxyRealm(const std::string& value) { return setField(kProxyRealm, value); }
long CDnldrArgsTlv::GetProxyRealm(std::string& value) const { return getField(kProxyRealm, value); }
long CDnldrArgsTlv::SetProxyMessage(const std::string& value) { return setField(kProxyMessage, value); }
long CDnldrArgsTlv::GetProxyMessage(std::string& value) const { return getField(kProxyMessage, value); }
long CDnldrArgsTlv::SetProxyUser(const std::string& value) { return setField(kProxyUser, value); }
long CDnldrArgsTlv::GetProxyUser(std::string& value) const { return getField(kProxyUser, value); }
long CDnldrArgsTlv::SetProxyPassword(const std::string& value) { return setField(kProxyPassword, value); }
long CDnldrArgsTlv::GetProxyPassword(std::string& value) const { return getField(kProxyPassword, value); }
long CDnldrArgsTlv::SetProxyAuthority(const std::string& value) { return setField(kProxyAuthority, value); }
long CDnldrArgsTlv::GetProxyAuthority(std::string& value) const { return getField(kProxyAuthority, value); }
long CDnldrArgsTlv::SetGatewayPrimaryIPAddress(const std::string& value)
{
    return setField(kGatewayPrimaryIPAddress, value);
}
long CDnldrArgsTlv::GetGatewayPrimaryIPAddress(std::string& value) const
{
    return getField(kGatewayPrimaryIPAddress, value);
}
long CDnldrArgsTlv::SetGatewaySecondaryIPAddress(const std::string& value)
{
    return setField(kGatewaySecondaryIPAddress, value);
}
long CDnldrArgsTlv::GetGatewaySecondaryIPAddress(std::string& value) const
{
    return getField(kGatewaySecondaryIPAddress, value);
}
long CDnldrArgsTlv::SetSGFriendlyHostName(const std::string& value) { return setField(kSGFriendlyHostName, value); }
long CDnldrArgsTlv::GetSGFriendlyHostName(std::string& value) const { return getField(kSGFriendlyHostName, value); }
long CDnldrArgsTlv::SetExternalSSOLogoutUrl(const std::string& value) { return setField(kExternalSSOLogoutUrl, value); }
long CDnldrArgsTlv::GetExternalSSOLogoutUrl(std::string& value) const { return getField(kExternalSSOLogoutUrl, value); }

// Appends the description to this message as attribute 30 and returns the status. Both certificate
// setters choose EmptyInfo::Report, so an empty description is handled alike for the two
// attributes.
long CDnldrArgsTlv::SetCertificateInfo(const CCertificateInfoTlv& info)
{
    return CCertificateInfoTlv::AppendToMessage(*this, kCertificateInfo, info, CCertificateInfoTlv::EmptyInfo::Report,
                                                "CDnldrArgsTlv::SetCertificateInfo");
}
// Reads attribute 30 into the caller's object. Call HasCertificateInfo first where the attribute
// is optional, and rely on info only when the returned status is 0.
long CDnldrArgsTlv::GetCertificateInfo(CCertificateInfoTlv& info) const
{
    return CCertificateInfoTlv::ReadFromMessage(*this, kCertificateInfo, info, kReadName, false);
}
bool CDnldrArgsTlv::HasCertificateInfo() const { return HasAttribute(kCertificateInfo); }
// Differs from SetCertificateInfo only in the attribute number and the name passed along. The two
// descriptions are stored side by side, so setting one does not stand in for the other.
long CDnldrArgsTlv::SetAggAuthCertificateInfo(const CCertificateInfoTlv& info)
{
    return CCertificateInfoTlv::AppendToMessage(*this, kAggAuthCertificateInfo, info,
                                                CCertificateInfoTlv::EmptyInfo::Report,
                                                "CDnldrArgsTlv::SetAggAuthCertificateInfo");
}
// Reads attribute 31 only and does not fall back to attribute 30 when it is absent.
long CDnldrArgsTlv::GetAggAuthCertificateInfo(CCertificateInfoTlv& info) const
{
    return CCertificateInfoTlv::ReadFromMessage(*this, kAggAuthCertificateInfo, info, kReadName, false);
}
// Asks about presence by number, so a true result does not promise that the content can be read;
// the getter's status still has to be checked.
bool CDnldrArgsTlv::HasAggAuthCertificateInfo() const { return HasAttribute(kAggAuthCertificateInfo); }
