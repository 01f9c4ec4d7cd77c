/*
 * Fills and reads the connection record through a table of field constants, where one constant
 * ties an attribute number to a C++ type, an encoding and optional rules. A setter and its getter
 * name the same constant, so the two directions cannot disagree on number or format. Values go
 * straight to the base class's field and byte helpers, and their status comes back unchanged, 0
 * meaning success. Two constructors start a new message; the third reads a received frame and
 * checks what it is. One call, the one for the key pair, writes two attributes.
 */
#include "ipc/CConnectIfcDataTLV.h"

namespace {
using Text = IpcField<std::string>;
using Blob = IpcField<std::vector<unsigned char>>;

// Gives a field a preset of 0 for when its attribute is absent. The four fields that use it are
// enums, so 0 must stay a meaningful value in each of those types. Fields without it have no
// default in their description, and their readers must go by the return code.
constexpr IpcRules kZeroWhenMissing{.hasPreset = true, .preset = 0};

// The attribute numbers are the wire format: a peer finds a value by its number, so existing ones
// must not be renumbered or reused. There is no preset here for a reason a caller can feel: 0 is
// AgentConnectRequestConnect, so a default of 0 would make an absent request type look like a
// connect request.
constexpr IpcField<AgentConnectRequestType> kConnectMessageType{1, IpcEncoding::Basic16};
// Uses the Fixed encoding, as the other long, int and unsigned int fields of this table do, while
// the unsigned short fields use Basic16. Changing the encoding on one side only would leave the
// peer reading the attribute in a different format.
constexpr IpcField<long> kConnectMessageResult{2, IpcEncoding::Fixed};
constexpr IpcField<int> kPID{3, IpcEncoding::Fixed};
constexpr Text kLastConnectError{4, IpcEncoding::Text};
constexpr Text kConfigCookie{5, IpcEncoding::Text};
constexpr Text kAuthCookie{6, IpcEncoding::Text};
constexpr Text kResponseString{7, IpcEncoding::Text};
constexpr Text kCertMatchPattern{8, IpcEncoding::Text};
constexpr Text kEnrollmentCAHref{9, IpcEncoding::Text};
constexpr IpcField<unsigned short> kResponseType{10, IpcEncoding::Basic16};
constexpr IpcField<unsigned short> kOpCode{11, IpcEncoding::Basic16};
constexpr Text kServerCertThumbprint{12, IpcEncoding::Text};
// The numbering jumps from 12 to 15. Attributes 13 and 14 have no field in this table, so the gap
// must not be closed by moving the later numbers down.
constexpr Text kClientCertThumbprint{15, IpcEncoding::Text};
constexpr Text kProxyHost{16, IpcEncoding::Text};
// The port travels as text, not as a number, so any conversion or range check belongs to the
// caller.
constexpr Text kProxyPort{17, IpcEncoding::Text};
constexpr Text kProxyRealm{18, IpcEncoding::Text};
constexpr Text kProxyMessage{19, IpcEncoding::Text};
constexpr IpcField<unsigned short> kProxyType{20, IpcEncoding::Basic16};
// Attributes 21 to 23 are byte fields rather than text, so they go through setBytes and getBytes
// with an explicit length and may contain zero bytes.
constexpr Blob kProxyEnPrincipal{21, IpcEncoding::Bytes};
constexpr Blob kProxyEnPassword{22, IpcEncoding::Bytes};
constexpr Blob kProxyEnAuthority{23, IpcEncoding::Bytes};
constexpr Text kPeerUrl{24, IpcEncoding::Text};
constexpr Text kOrigPeerUrl{25, IpcEncoding::Text};
// Attributes 26 and 27 can occur several times in one record, yet nothing in their description
// says so. The repetition shows only in the accessors: the Add methods are called once per pair
// and the getters take an index.
constexpr Text kCredentialsName{26, IpcEncoding::Text};
constexpr Text kCredentialsValue{27, IpcEncoding::Text};
// Stored on its own and not derived from the names and values added, so whoever fills the record
// must keep it in step with them.
constexpr IpcField<unsigned short> kCredentialsCount{28, IpcEncoding::Basic16};
constexpr IpcField<unsigned short> kContentType{29, IpcEncoding::Basic16};
constexpr Blob kDataBlobBuffer{30, IpcEncoding::Bytes};
constexpr Text kDestFilePath{31, IpcEncoding::Text};
constexpr Text kQDKToken{32, IpcEncoding::Text};
constexpr Text kQDKTicket{33, IpcEncoding::Text};
constexpr Text kQDKStubUrl{34, IpcEncoding::Text};
constexpr Text kQDKStartUrl{35, IpcEncoding::Text};
// The four QDK flags from 36 to 39 are ints with the Fixed encoding, not bools, so they do not
// share a format with the Bool8 fields further down.
constexpr IpcField<int> kQDKTokenVerified{36, IpcEncoding::Fixed};
constexpr IpcField<int> kProcessedQDKData{37, IpcEncoding::Fixed};
constexpr IpcField<int> kQDKEventFired{38, IpcEncoding::Fixed};
constexpr IpcField<int> kVerifyQDKTokenOnly{39, IpcEncoding::Fixed};
// Numbers 40 and 41 are likewise without a field here; the table goes on at 42.
constexpr Text kGroupURLCookie{42, IpcEncoding::Text};
// With the preset, a record that lacks attribute 43 can still yield a protocol type, the one with
// value 0. The same C++ type is sent with the Fixed encoding in CDnldrArgsTlv, so this description
// cannot be copied from one message to the other.
constexpr IpcField<ConnectProtocolType> kProtocolType{43, IpcEncoding::Basic16, kZeroWhenMissing};
constexpr IpcField<USER_AUTH_METHOD> kIKEAuthMethod{44, IpcEncoding::Basic16, kZeroWhenMissing};
constexpr Text kIKEIdentity{45, IpcEncoding::Text};
constexpr Text kAggAuthRequest{46, IpcEncoding::Text};
constexpr Text kAggAuthFlag{47, IpcEncoding::Text};
constexpr Text kProxyString{48, IpcEncoding::Text};
// This record sends its three bools as Bool8. CDnldrArgsTlv sends its bools as Basic16, so the
// format belongs to the message and not to the C++ type.
constexpr IpcField<bool> kIsSBL{49, IpcEncoding::Bool8};
constexpr Text kPeerPrimaryIPAddress{50, IpcEncoding::Text};
constexpr Text kPeerSecondaryIPAddress{51, IpcEncoding::Text};
constexpr IpcField<bool> kClientAuthCertNeeded{52, IpcEncoding::Bool8};
constexpr IpcField<bool> kUsePeerPrimaryIPAddress{53, IpcEncoding::Bool8};
constexpr IpcField<ProtocolVersion> kProtocolVersion{54, IpcEncoding::Basic16, kZeroWhenMissing};
constexpr IpcField<VPN_TUNNEL_SCOPE> kVpnTunnelScope{55, IpcEncoding::Basic16, kZeroWhenMissing};
// An unsigned int with the Fixed encoding and no preset, unlike the two enum fields just before
// it, so 0 is not supplied for an absent store type.
constexpr IpcField<unsigned int> kClientCertStoreType{56, IpcEncoding::Fixed};
constexpr Text kStrapPubKey{57, IpcEncoding::Text};
constexpr Text kStrapDHPubKey{58, IpcEncoding::Text};
// The one text field in this table with cutAtNul: the text counts up to its first NUL, so the
// bytes 'g', 'w', NUL, 'x' stand for "gw". The other text fields do not ask for that.
constexpr Text kSGFriendlyHostName{59, IpcEncoding::Text, {.cutAtNul = true}};

// Looked up from the message id at compile time, so the type used to build a message and the type
// used to check a received one are the same value and follow the catalogue if it changes.
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CConnectIfcDataTLV::MESSAGE_ID);
} // namespace

// Starts a new request. The requester is handed to the base class together with the id and type;
// since a constructor returns nothing, success or failure comes back in result, which the caller
// must look at before adding values.
CConnectIfcDataTLV::CConnectIfcDataTLV(long& result, IIpcResponseCB* requester, PFDataCryptCreate factory)
    : CIPCTLV(result, MESSAGE_ID, kType, requester, factory)
{
}

// Starts a new message that answers an earlier one: the request's response info takes the place of
// the requester, while id and type stay the same as for a request. The receiving side can
// therefore use the same frame constructor for both directions.
CConnectIfcDataTLV::CConnectIfcDataTLV(long& result, const CIpcResponseInfo& request, PFDataCryptCreate factory)
    : CIPCTLV(result, MESSAGE_ID, kType, request, factory)
{
}

// Builds the record from a received frame. The id and type are not passed to the base class here,
// because they come with the frame and have to be compared afterwards.
CConnectIfcDataTLV::CConnectIfcDataTLV(long& result, CIpcMessage& frame, PFDataCryptCreate factory)
    : CIPCTLV(result, frame, factory)
{
    // The check runs only after the base class has succeeded. Without this condition its result
    // would overwrite an earlier error, and a frame that failed to load could end up reported as
    // good. A frame of another id or type leaves a nonzero result.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

// Writes the public key as attribute 57 and the DH public key as attribute 58, in that order. The
// two additions are not one atomic step: if the second fails, the first has already been made and
// is not taken back here, so after an error the caller should not send the record.
long CConnectIfcDataTLV::SetStrapPubKey(const std::string& publicKey, const std::string& dhPublicKey)
{
    // Its status is checked before going on, so a failure here means that attribute 58 is not
    // attempted and the first error is the one returned.
    long rc = setField(kStrapPubKey, publicKey);
    if (rc != 0) {
        HVX_LOG_ERROR("addStringValue", rc);
        return rc;
    }
    rc = setField(kStrapDHPubKey, dhPublicKey);
    // Falls through to the common return, so the caller gets this error too. The extra "DH_KEY" in
    // the log tells it from a failure of the first key, which is logged under the same
    // "addStringValue" name.
    if (rc != 0)
        HVX_LOG_RC('E', "addStringValue", rc, "DH_KEY");
    return rc;
}
// The keys are written by one call but read by two. A caller that needs the pair must check both
// return codes, since one attribute can be present without the other.
long CConnectIfcDataTLV::GetStrapPubKey(std::string& value) const { return getField(kStrapPubKey, value); }
long CConnectIfcDataTLV::GetStrapDHPubKey(std::string& value) const { return getField(kStrapDHPubKey, value); }

// Call this and AddCredentialsValue once per pair and in the same order; nothing here links a name
// to its value except their positions. Adding user, then password as names, and their values in
// the reverse order, would swap the two.
long CConnectIfcDataTLV::AddCredentialsName(const std::string& value) { return setField(kCredentialsName, value); }
// The index chooses which occurrence of attribute 26 is read. Use the same index with
// GetCredentialsValue to get the matching half of the pair, and check both results.
long CConnectIfcDataTLV::GetCredentialsName(std::string& value, unsigned index) const
{
    return getField(kCredentialsName, value, index);
}
// Goes through the same setField call as the single-valued setters; the value is neither compared
// with the names added so far nor counted.
long CConnectIfcDataTLV::AddCredentialsValue(const std::string& value) { return setField(kCredentialsValue, value); }
long CConnectIfcDataTLV::GetCredentialsValue(std::string& value, unsigned index) const
{
    return getField(kCredentialsValue, value, index);
}
// The enum is declared on uint32_t but sent as Basic16. Its three values, 0 to 2, fit easily, and
// new request types should stay within 16 bits as well.
long CConnectIfcDataTLV::SetConnectMessageType(AgentConnectRequestType value)
{
    return setField(kConnectMessageType, value);
}
long CConnectIfcDataTLV::GetConnectMessageType(AgentConnectRequestType& value) const
{
    return getField(kConnectMessageType, value);
}
// This is a value inside the record, the result of the connection step, and is separate from the
// status this method returns. A getter can return 0, meaning the read worked, while the value it
// delivers is itself an error.
long CConnectIfcDataTLV::SetConnectMessageResult(long value) { return setField(kConnectMessageResult, value); }
long CConnectIfcDataTLV::GetConnectMessageResult(long& value) const { return getField(kConnectMessageResult, value); }
long CConnectIfcDataTLV::SetPID(int value) { return setField(kPID, value); }
long CConnectIfcDataTLV::GetPID(int& value) const { return getField(kPID, value); }
long CConnectIfcDataTLV::SetLastConnectError(const std::string& value) { return setField(kLastConnectError, value); }
long CConnectIfcDataTLV::GetLastConnectError(std::string& value) const { return getField(kLastConnectError, value); }
long CConnectIfcDataTLV::SetConfigCookie(const std::string& value) { return setField(kConfigCookie, value); }
long CConnectIfcDataTLV::GetConfigCookie(std::string& value) const { return getField(kConfigCookie, value); }
long CConnectIfcDataTLV::SetAuthCookie(const std::string& value) { return setField(kAuthCookie, value); }
long CConnectIfcDataTLV::GetAuthCookie(std::string& value) const { return getField(kAuthCookie, value); }
long CConnectIfcDataTLV::SetResponseString(const std::string& value) { return setField(kResponseString, value); }
long CConnectIfcDataTLV::GetResponseString(std::string& value) const { return getField(kResponseString, value); }
long CConnectIfcDataTLV::SetCertMatchPattern(const std::string& value) { return setField(kCertMatchPattern, value); }
long CConnectIfcDataTLV::GetCertMatchPattern(std::string& value) const { return getField(kCertMatchPattern, value); }
long CConnectIfcDataTLV::SetEnrollmentCAHref(const std::string& value) { return setField(kEnrollmentCAHref, value); }
long CConnectIfcDataTLV::GetEnrollmentCAHref(std::string& value) const { return getField(kEnrollmentCAHref, value); }
long CConnectIfcDataTLV::SetResponseType(unsigned short value) { return setField(kResponseType, value); }
long CConnectIfcDataTLV::GetResponseType(unsigned short& value) const { return getField(kResponseType, value); }
long CConnectIfcDataTLV::SetOpCode(unsigned short value) { return setField(kOpCode, value); }
long CConnectIfcDataTLV::GetOpCode(unsigned short& value) const { return getField(kOpCode, value); }
long CConnectIfcDataTLV::SetServerCertThumbprint(const std::string& value)
{
    return setField(kServerCertThumbprint, value);
}
long CConnectIfcDataTLV::GetServerCertThumbprint(std::string& value) const
{
    return getField(kServerCertThumbprint, value);
}
long CConnectIfcDataTLV::SetClientCertThumbprint(const std::string& value)
{
    return setField(kClientCertThumbprint, value);
}
long CConnectIfcDataTLV::GetClientCertThumbprint(std::string& value) const
{
    return getField(kClientCertThumbprint, value);
}
long CConnectIfcDataTLV::SetProxyHost(const std::string& value) { return setField(kProxyHost, value); }
long CConnectIfcDataTLV::GetProxyHost(std::string& value) const { return getField(kProxyHost, value); }
long CConnectIfcDataTLV::SetProxyPort(const std::string& value) { return setField(kProxyPort, value); }
long CConnectIfcDataTLV::GetProxyPort(std::string& value) const { return getField(kProxyPort, value); }
long CConnectIfcDataTLV::SetProxyRealm(const std::string& value) { return setField(kProxyRealm, value); }
long CConnectIfcDataTLV::GetProxyRealm(std::string& value) const { return getField(kProxyRealm, value); }
long CConnectIfcDataTLV::SetProxyMessage(const std::string& value) { return setField(kProxyMessage, value); }
long CConnectIfcDataTLV::GetProxyMessage(std::string& value) const { return getField(kProxyMessage, value); }
long CConnectIfcDataTLV::SetProxyType(unsigned short value) { return setField(kProxyType, value); }
long CConnectIfcDataTLV::GetProxyType(unsigned short& value) const { return getField(kProxyType, value); }
// The parameters come as length, then data, while setBytes takes data, then length; the swap
// happens here. The unsigned short limits a value to 65535 bytes, so callers must check a larger
// size before it is converted to this parameter.
long CConnectIfcDataTLV::SetProxyEnPrincipal(unsigned short length, const unsigned char* data)
{
    return setBytes(kProxyEnPrincipal, data, length);
}
// The length is an unsigned passed by reference, wider than the setter's unsigned short, and
// getBytes can change it. Callers must set it before the call and read it again afterwards.
long CConnectIfcDataTLV::GetProxyEnPrincipal(unsigned& length, unsigned char* buffer) const
{
    return getBytes(kProxyEnPrincipal, buffer, length);
}
long CConnectIfcDataTLV::SetProxyEnPassword(unsigned short length, const unsigned char* data)
{
    return setBytes(kProxyEnPassword, data, length);
}
long CConnectIfcDataTLV::GetProxyEnPassword(unsigned& length, unsigned char* buffer) const
{
    return getBytes(kProxyEnPassword, buffer, length);
}
long CConnectIfcDataTLV::SetProxyEnAuthority(unsigned short length, const unsigned char* data)
{
    return setBytes(kProxyEnAuthority, data, length);
}
long CConnectIfcDataTLV::GetProxyEnAuthority(unsigned& length, unsigned char* buffer) const
{
    return getBytes(kProxyEnAuthority, buffer, length);
}
long CConnectIfcDataTLV::SetPeerUrl(const std::string& value) { return setField(kPeerUrl, value); }
long CConnectIfcDataTLV::GetPeerUrl(std::string& value) const { return getField(kPeerUrl, value); }
long CConnectIfcDataTLV::SetOrigPeerUrl(const std::string& value) { return setField(kOrigPeerUrl, value); }
long CConnectIfcDataTLV::GetOrigPeerUrl(std::string& value) const { return getField(kOrigPeerUrl, value); }
// Records the number of pairs the sender says it added; no comparison with the actual attributes
// takes place here. A reader that loops up to this count still has to check the result of each
// indexed read.
long CConnectIfcDataTLV::SetCredentialsCount(unsigned short value) { return setField(kCredentialsCount, value); }
long CConnectIfcDataTLV::GetCredentialsCount(unsigned short& value) const { return getField(kCredentialsCount, value); }
long CConnectIfcDataTLV::SetContentType(unsigned short value) { return setField(kContentType, value); }
long CConnectIfcDataTLV::GetContentType(unsigned short& value) const { return getField(kContentType, value); }
// Subject to the same 65535-byte limit as the proxy byte fields, and no splitting is done here, so
// larger content has to be divided or passed in another way, by the caller.
long CConnectIfcDataTLV::SetDataBlobBuffer(unsigned short length, const unsigned char* data)
{
    return setBytes(kDataBlobBuffer, data, length);
}
long CConnectIfcDataTLV::GetDataBlobBuffer(unsigned& length, unsigned char* buffer) const
{
    return getBytes(kDataBlobBuffer, buffer, length);
}
long CConnectIfcDataTLV::SetDestFilePath(const std::string& value) { return setField(kDestFilePath, value); }
long CConnectIfcDataTLV::GetDestFilePath(std::string& value) const { return getField(kDestFilePath, value); }
long CConnectIfcDataTLV::SetQDKToken(const std::string& value) { return setField(kQDKToken, value); }
long CConnectIfcDataTLV::GetQDKToken(std::string& value) const { return getField(kQDKToken, value); }
long CConnectIfcDataTLV::SetQDKTicket(const std::string& value) { return setField(kQDKTicket, value); }
long CConnectIfcDataTLV::GetQDKTicket(std::string& value) const { return getField(kQDKTicket, value); }
long CConnectIfcDataTLV::SetQDKStubUrl(const std::string& value) { return setField(kQDKStubUrl, value); }
long CConnectIfcDataTLV::GetQDKStubUrl(std::string& value) const { return getField(kQDKStubUrl, value); }
long CConnectIfcDataTLV::SetQDKStartUrl(const std::string& value) { return setField(kQDKStartUrl, value); }
long CConnectIfcDataTLV::GetQDKStartUrl(std::string& value) const { return getField(kQDKStartUrl, value); }
// Any int can be stored, because the value is passed on without being reduced to 0 or 1. Readers
// should therefore test for zero or nonzero rather than compare with 1.
long CConnectIfcDataTLV::SetQDKTokenVerified(int value) { return setField(kQDKTokenVerified, value); }
long CConnectIfcDataTLV::GetQDKTokenVerified(int& value) const { return getField(kQDKTokenVerified, value); }
long CConnectIfcDataTLV::SetProcessedQDKData(int value) { return setField(kProcessedQDKData, value); }
long CConnectIfcDataTLV::GetProcessedQDKData(int& value) const { return getField(kProcessedQDKData, value); }
long CConnectIfcDataTLV::SetQDKEventFired(int value) { return setField(kQDKEventFired, value); }
long CConnectIfcDataTLV::GetQDKEventFired(int& value) const { return getField(kQDKEventFired, value); }
long CConnectIfcDataTLV::SetVerifyQDKTokenOnly(int value) { return setField(kVerifyQDKTokenOnly, value); }
long CConnectIfcDataTLV::GetVerifyQDKTokenOnly(int& value) const { return getField(kVerifyQDKTokenOnly, value); }
long CConnectIfcDataTLV::SetGroupURLCookie(const std::string& value) { return setField(kGroupURLCookie, value); }
long CConnectIfcDataTLV::GetGroupURLCookie(std::string& value) const { return getField(kGroupURLCookie, value); }
long CConnectIfcDataTLV::SetProtocolType(ConnectProtocolType value) { return setField(kProtocolType, value); }
// Since the field has a preset of 0, a caller cannot rely on this value alone to learn whether the
// sender set a protocol type. The same goes for the IKE authentication method, the protocol
// version and the tunnel scope.
long CConnectIfcDataTLV::GetProtocolType(ConnectProtocolType& value) const { return getField(kProtocolType, value); }
long CConnectIfcDataTLV::SetIKEAuthMethod(USER_AUTH_METHOD value) { return setField(kIKEAuthMethod, value); }
long CConnectIfcDataTLV::GetIKEAuthMethod(USER_AUTH_METHOD& value) const { return getField(kIKEAuthMethod, value); }
long CConnectIfcDataTLV::SetIKEIdentity(const std::string& value) { return setField(kIKEIdentity, value); }
long CConnectIfcDataTLV::GetIKEIdentity(std::string& value) const { return getField(kIKEIdentity, value); }
long CConnectIfcDataTLV::SetAggAuthRequest(const std::string& value) { return setField(kAggAuthRequest, value); }
long CConnectIfcDataTLV::GetAggAuthRequest(std::string& value) const { return getField(kAggAuthRequest, value); }
long CConnectIfcDataTLV::SetAggAuthFlag(const std::string& value) { return setField(kAggAuthFlag, value); }
long CConnectIfcDataTLV::GetAggAuthFlag(std::string& value) const { return getField(kAggAuthFlag, value); }
long CConnectIfcDataTLV::SetProxyString(const std::string& value) { return setField(kProxyString, value); }
long CConnectIfcDataTLV::GetProxyString(std::string& value) const { return getField(kProxyString, value); }
long CConnectIfcDataTLV::SetIsSBL(bool value) { return setField(kIsSBL, value); }
long CConnectIfcDataTLV::GetIsSBL(bool& value) const { return getField(kIsSBL, value); }
long CConnectIfcDataTLV::SetPeerPrimaryIPAddress(const std::string& value)
{
    return setField(kPeerPrimaryIPAddress, value);
}
long CConnectIfcDataTLV::GetPeerPrimaryIPAddress(std::string& value) const
{
    return getField(kPeerPrimaryIPAddress, value);
}
long CConnectIfcDataTLV::SetPeerSecondaryIPAddress(const std::string& value)
{
    return setField(kPeerSecondaryIPAddress, value);
}
long CConnectIfcDataTLV::GetPeerSecondaryIPAddress(std::string& value) const
{
    return getField(kPeerSecondaryIPAddress, value);
}
long CConnectIfcDataTLV::SetClientAuthCertNeeded(bool value) { return setField(kClientAuthCertNeeded, value); }
long CConnectIfcDataTLV::GetClientAuthCertNeeded(bool& value) const { return getField(kClientAuthCertNeeded, value); }
// Stored independently of the address in attribute 50: setting the flag neither requires nor
// checks that a primary address has been added.
long CConnectIfcDataTLV::SetUsePeerPrimaryIPAddress(bool value) { return setField(kUsePeerPrimaryIPAddress, value); }
long CConnectIfcDataTLV::GetUsePeerPrimaryIPAddress(bool& value) const
{
    return getField(kUsePeerPrimaryIPAddress, value);
}
long CConnectIfcDataTLV::SetProtocolVersion(ProtocolVersion value) { return setField(kProtocolVersion, value); }
long CConnectIfcDataTLV::GetProtocolVersion(ProtocolVersion& value) const { return getField(kProtocolVersion, value); }
long CConnectIfcDataTLV::SetVpnTunnelScope(VPN_TUNNEL_SCOPE value) { return setField(kVpnTunnelScope, value); }
long CConnectIfcDataTLV::GetVpnTunnelScope(VPN_TUNNEL_SCOPE& value) const { return getField(kVpnTunnelScope, value); }
long CConnectIfcDataTLV::SetClientCertStoreType(unsigned int value) { return setField(kClientCertStoreType, value); }
long CConnectIfcDataTLV::GetClientCertStoreType(unsigned int& value) const
{
    return getField(kClientCertStoreType, value);
}
// The cut at the first NUL comes from the field's rules, not from code in this method, so a change
// to that behaviour belongs in the table above.
long CConnectIfcDataTLV::SetSGFriendlyHostName(const std::string& value)
{
    return setField(kSGFriendlyHostName, value);
}
long CConnectIfcDataTLV::GetSGFriendlyHostName(std::string& value) const
{
    return getField(kSGFriendlyHostName, value);
}
