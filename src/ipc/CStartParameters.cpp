/*
 * Builds and reads one kind of IPC message, a set of numbered attributes holding the settings for
 * a start request. A sender constructs it with a requester and calls setters; a receiver
 * constructs it from a frame, which is accepted only if its id and type match, and calls getters.
 * Each attribute is described by one constant in the table below, and the accessors pass it to the
 * CIPCTLV helpers, which do the encoding. Proxy credentials take a separate path: their setters
 * encrypt the text and store the resulting block under a different attribute number from the one
 * the plain getters read.
 */
#include "ipc/CStartParameters.h"

#include <cstring>

#include "crypto/CDataCrypt.h"

namespace {
using Text = IpcField<std::string>;
using Blob = IpcField<std::vector<unsigned char>>;

// Applied to attributes 8 to 11 only. An empty value there counts as nothing to send, so a reader
// has to cope with the attribute being absent.
constexpr IpcRules kSkipEmpty{.skipEmpty = true};
// Text ends at its first NUL: with this rule "ab", NUL, "cd" counts as "ab".
constexpr IpcRules kCut{.cutAtNul = true};
// Gives an absent attribute the value 0, which reads as false for the three flags (14, 20, 33) and
// as the zero enumerator for 17 and 18. Fixed-size numbers without this rule, such as 3, 12 and
// 24, have no such default, so their callers depend on the return code.
constexpr IpcRules kZeroWhenMissing{.hasPreset = true, .preset = 0};

// The number is the attribute's identity in the message, so both ends must agree on it and
// renumbering breaks the exchange. Numbers 1 to 38 are all in use here, counting the two
// certificate attributes; a new field needs a number of its own.
constexpr Text kSGURL{1, IpcEncoding::Text};
constexpr Text kSGCookie{2, IpcEncoding::Text};
constexpr IpcField<int> kInitiatorPID{3, IpcEncoding::Fixed};
constexpr Text kGUIFilePath{4, IpcEncoding::Text};
constexpr Text kGUICmdLine{5, IpcEncoding::Text};
constexpr Text kGUIDesktop{6, IpcEncoding::Text};
constexpr Text kPrimarySGIPAddr{7, IpcEncoding::Text};
constexpr Text kCfgProtocol{8, IpcEncoding::Text, kSkipEmpty};
constexpr Text kCfgModules{9, IpcEncoding::Text, kSkipEmpty};
constexpr Text kCfgClientCertTp{10, IpcEncoding::Text, kSkipEmpty};
constexpr Text kCfgServerCertTp{11, IpcEncoding::Text, kSkipEmpty};
// Derived from attribute 15 and written along with it by SetInvokedByCode.
constexpr IpcField<uint32_t> kInvokedByNumber{12, IpcEncoding::Fixed};
constexpr Text kProfileName{13, IpcEncoding::Text};
constexpr IpcField<bool> kWaitForGUI{14, IpcEncoding::Basic16, kZeroWhenMissing};
constexpr Text kInvokedByCode{15, IpcEncoding::Text};
constexpr Text kGUIEnv{16, IpcEncoding::Text};
constexpr IpcField<ConnectProtocolType> kVpnType{17, IpcEncoding::Basic16, kZeroWhenMissing};
constexpr IpcField<USER_AUTH_METHOD> kAuthMethod{18, IpcEncoding::Basic16, kZeroWhenMissing};
constexpr Text kIkeIdentity{19, IpcEncoding::Text};
constexpr IpcField<bool> kDetermineProxy{20, IpcEncoding::Basic16, kZeroWhenMissing};
constexpr Text kProxyString{21, IpcEncoding::Text, kCut};
constexpr Text kProxyHost{22, IpcEncoding::Text, kCut};
constexpr Text kProxyPort{23, IpcEncoding::Text, kCut};
constexpr IpcField<unsigned short> kProxyType{24, IpcEncoding::Basic16};
constexpr Text kProxyRealm{25, IpcEncoding::Text, kCut};
constexpr Text kProxyMessage{26, IpcEncoding::Text, kCut};
// Attributes 27 to 29 are only read in this class. The setters of the same names write the
// encrypted attributes 30 to 32 instead, which keeps clear credentials out of a message built
// here.
constexpr Text kProxyUser{27, IpcEncoding::Text};
constexpr Text kProxyPswd{28, IpcEncoding::Text};
constexpr Text kProxyAuthority{29, IpcEncoding::Text};
// Attributes 30 to 32 hold opaque bytes, so they use the byte encoding: ciphertext may contain
// NULs and would not survive being handled as text.
constexpr Blob kProxyEnUser{30, IpcEncoding::Bytes};
constexpr Blob kProxyEnPswd{31, IpcEncoding::Bytes};
constexpr Blob kProxyEnAuthority{32, IpcEncoding::Bytes};
constexpr IpcField<bool> kUsingSmartcard{33, IpcEncoding::Basic16, kZeroWhenMissing};
constexpr Text kSecondarySGIPAddr{34, IpcEncoding::Text};
// Plain numbers rather than IpcField constants, because CCertificateInfoTlv does its own encoding
// and needs only to know which attribute to use.
constexpr unsigned short kCertificateInfo = 35;
constexpr unsigned short kAggAuthCertificateInfo = 36;
constexpr Text kSGFriendlyHostName{37, IpcEncoding::Text, kCut};
constexpr Text kExternalSSOLogoutUrl{38, IpcEncoding::Text, kCut};

// Worked out at compile time from the message id, so the type a sender writes and the type a
// receiver checks come from the same source.
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CStartParameters::MESSAGE_ID);

// One row of the mapping from a textual invoker code to the number sent beside it. Numbers start
// at 1, leaving 0 to mean that no row matched.
struct InvokedBy {
    const char* code;
    uint32_t number;
};
constexpr InvokedBy kInvokedBy[] = {{"ie", 1}, {"ff", 2}, {"sa", 3}, {"gc", 4}, {"tc", 5}, {"vg", 6}};

constexpr const char* kReadName = "CStartParameters::GetInfoByType";
} // namespace

// The sending side: starts a message of this id and type for setters to fill. Nothing is thrown on
// failure, so the caller must check result before using the object.
CStartParameters::CStartParameters(long& result, IIpcResponseCB* requester)
    : CIPCTLV(result, MESSAGE_ID, kType, requester)
{
    if (result != 0)
        HVX_LOG_ERROR("CIPCTLV", result);
}

// The receiving side: the base class takes in the frame first, and then the frame must prove to be
// this kind of message.
CStartParameters::CStartParameters(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // The id and type are checked only after the base succeeded; otherwise the check would
    // overwrite the first error with its own outcome.
    if (result != 0)
        HVX_LOG_ERROR("CIPCTLV", result);
    else
        result = checkIdAndType(MESSAGE_ID, kType);
}

// Reads a text attribute into a caller's fixed buffer. On entry length must be the buffer's size
// in bytes. A null buffer is accepted only with length 0; with any other length the call fails
// before anything is read, and length keeps its value.
long CStartParameters::getTextBuffer(const IpcField<std::string>& field, char* buffer, unsigned& length) const
{
    // Saved first because length is handed on by reference and may no longer be the buffer's size
    // afterwards. The final NUL goes by this copy: with a capacity of 8 it lands at index 7, so 7
    // characters fit and an eighth is overwritten. It is written after a failed read too, so the
    // return code decides whether the text means anything.
    const unsigned capacity = length;
    long rc;
    if (buffer == nullptr && capacity != 0)
        rc = TLV_ERROR_BAD_PARAMETER;
    else
        rc = finishGet(field, GetInfoByType(field.number, reinterpret_cast<unsigned char*>(buffer), length));
    // The caller's buffer always ends in a NUL, whatever was read.
    if (buffer != nullptr && capacity != 0)
        buffer[capacity - 1] = '\0';
    // Reports the outcome of the read alone; forcing the final NUL does not change it.
    return rc;
}

// Encrypts a credential and stores only the resulting block. "abc" is encrypted as 4 bytes, the
// NUL included, and an empty string as 1 byte, so even an empty credential produces a block.
// Anything after an embedded NUL is dropped.
long CStartParameters::setProtectedCredential(const IpcField<std::vector<unsigned char>>& field,
                                              const std::string& value)
{
    // The text up to its first NUL, with that NUL, protected in place.
    const char* text = value.c_str();
    // Stays null if creation fails, which is how the cleanup below knows whether there is an
    // object to release.
    IDataCrypt* crypt = nullptr;
    long rc = CDataCrypt::CreateDataCrypt(crypt);
    unsigned char* block = nullptr;
    unsigned blockLength = 0;
    if (rc == 0)
        rc = crypt->EncryptDataAlloc(reinterpret_cast<const unsigned char*>(text),
                                     static_cast<unsigned>(std::strlen(text) + 1), block, blockLength);
    // Reached when either creating the crypt object or encrypting fails. The attribute is then
    // left unwritten and the error returned, with no fallback to clear text; the log gives the
    // attribute number and never the value.
    if (rc != 0) {
        HVX_LOG_RC('E', "IDataCrypt::EncryptDataAlloc", rc,
                   "proxy credential (attribute %u) cannot be protected; it is not sent in clear",
                   static_cast<unsigned>(field.number));
    } else {
        // Must run before the cleanup, since the block is released there.
        rc = setBytes(field, block, blockLength);
    }
    // Runs on success and failure alike. The block is released through the crypt object that
    // allocated it, so it has to go before the object is destroyed.
    if (crypt != nullptr) {
        crypt->CryptMemFree(block, false);
        crypt->DestroyDataCrypt();
    }
    // Holds the first failure among creating, encrypting and storing, or the result of storing.
    return rc;
}

// From here on most accessors are one-line pairs. Setter and getter name the same field constant,
// which keeps number, encoding and rules identical in both directions; the credential setters
// further down are the exception.
long CStartParameters::SetSGURL(const char* value) { return setField(kSGURL, value); }
long CStartParameters::GetSGURL(std::string& value) const { return getField(kSGURL, value); }
long CStartParameters::SetSGCookie(const char* value) { return setField(kSGCookie, value); }
long CStartParameters::GetSGCookie(std::string& value) const { return getField(kSGCookie, value); }
long CStartParameters::SetInitiatorPID(const int& value) { return setField(kInitiatorPID, value); }
long CStartParameters::GetInitiatorPID(int& value) const { return getField(kInitiatorPID, value); }
long CStartParameters::SetGUIFilePath(const char* value) { return setField(kGUIFilePath, value); }
// The getters with a char buffer share getTextBuffer and its contract: length carries the capacity
// in, and the text is always terminated when there is room for at least one byte.
long CStartParameters::GetGUIFilePath(char* buffer, unsigned& length) const
{
    return getTextBuffer(kGUIFilePath, buffer, length);
}
long CStartParameters::SetGUICmdLine(const char* value) { return setField(kGUICmdLine, value); }
long CStartParameters::GetGUICmdLine(char* buffer, unsigned& length) const
{
    return getTextBuffer(kGUICmdLine, buffer, length);
}
long CStartParameters::SetGUIDesktop(const char* value) { return setField(kGUIDesktop, value); }
long CStartParameters::GetGUIDesktop(char* buffer, unsigned& length) const
{
    return getTextBuffer(kGUIDesktop, buffer, length);
}
long CStartParameters::SetPrimarySGIPAddr(const char* value) { return setField(kPrimarySGIPAddr, value); }
long CStartParameters::GetPrimarySGIPAddr(std::string& value) const { return getField(kPrimarySGIPAddr, value); }
long CStartParameters::SetSecondarySGIPAddr(const char* value) { return setField(kSecondarySGIPAddr, value); }
long CStartParameters::GetSecondarySGIPAddr(std::string& value) const { return getField(kSecondarySGIPAddr, value); }
long CStartParameters::SetGUIEnv(const char* value) { return setField(kGUIEnv, value); }
long CStartParameters::GetGUIEnv(char* buffer, unsigned& length) const
{
    return getTextBuffer(kGUIEnv, buffer, length);
}
// This setter and the next three use the skip-empty rule, so setting "" does not put an empty
// attribute into the message.
long CStartParameters::SetCfgProtocol(const char* value) { return setField(kCfgProtocol, value); }
long CStartParameters::GetCfgProtocol(char* buffer, unsigned& length) const
{
    return getTextBuffer(kCfgProtocol, buffer, length);
}
long CStartParameters::SetCfgModules(const char* value) { return setField(kCfgModules, value); }
long CStartParameters::GetCfgModules(char* buffer, unsigned& length) const
{
    return getTextBuffer(kCfgModules, buffer, length);
}
long CStartParameters::SetCfgClientCertTp(const char* value) { return setField(kCfgClientCertTp, value); }
long CStartParameters::GetCfgClientCertTp(char* buffer, unsigned& length) const
{
    return getTextBuffer(kCfgClientCertTp, buffer, length);
}
long CStartParameters::SetCfgServerCertTp(const char* value) { return setField(kCfgServerCertTp, value); }
long CStartParameters::GetCfgServerCertTp(char* buffer, unsigned& length) const
{
    return getTextBuffer(kCfgServerCertTp, buffer, length);
}

long CStartParameters::SetProfileName(const std::string& value) { return setField(kProfileName, value); }
long CStartParameters::GetProfileName(std::string& value) const { return getField(kProfileName, value); }
// Writes two attributes from one argument: the code itself as 15 and its number as 12. "gc" gives
// 4; a code not in the table is still sent as text, with number 0.
long CStartParameters::SetInvokedByCode(const std::string& code)
{
    // The text goes first, and if it cannot be stored the number is not written either, so a
    // number never appears without its code.
    const long rc = setField(kInvokedByCode, code);
    if (rc != 0)
        return rc;
    uint32_t number = 0;
    // The comparison is exact and case-sensitive, so "GC" matches no row. The codes in the table
    // are distinct, so running on after a match cannot change the number.
    for (const InvokedBy& row : kInvokedBy) {
        if (code == row.code)
            number = row.number;
    }
    // If this second write fails, the code is already in the message, so the caller should treat
    // the message as incomplete.
    return setField(kInvokedByNumber, number);
}
long CStartParameters::GetInvokedByCode(std::string& code) const { return getField(kInvokedByCode, code); }
long CStartParameters::SetIkeIdentity(const std::string& value) { return setField(kIkeIdentity, value); }
long CStartParameters::GetIkeIdentity(std::string& value) const { return getField(kIkeIdentity, value); }

// The flag and enum getters that follow report zero or false for an absent attribute, so an unset
// flag and one set to false look the same to the reader. GetProxyType is different: its field has
// no preset.
long CStartParameters::SetWaitForGUI(bool value) { return setField(kWaitForGUI, value); }
long CStartParameters::GetWaitForGUI(bool& value) const { return getField(kWaitForGUI, value); }
long CStartParameters::SetDetermineProxy(bool value) { return setField(kDetermineProxy, value); }
long CStartParameters::GetDetermineProxy(bool& value) const { return getField(kDetermineProxy, value); }
long CStartParameters::SetUsingSmartcard(bool value) { return setField(kUsingSmartcard, value); }
long CStartParameters::GetUsingSmartcard(bool& value) const { return getField(kUsingSmartcard, value); }
long CStartParameters::SetVpnType(ConnectProtocolType value) { return setField(kVpnType, value); }
long CStartParameters::GetVpnType(ConnectProtocolType& value) const { return getField(kVpnType, value); }
long CStartParameters::SetAuthMethod(USER_AUTH_METHOD value) { return setField(kAuthMethod, value); }
long CStartParameters::GetAuthMethod(USER_AUTH_METHOD& value) const { return getField(kAuthMethod, value); }
long CStartParameters::SetProxyType(const unsigned short& value) { return setField(kProxyType, value); }
long CStartParameters::GetProxyType(unsigned short& value) const { return getField(kProxyType, value); }

long CStartParameters::SetProxyString(const std::string& value) { return setField(kProxyString, value); }
long CStartParameters::GetProxyString(std::string& value) const { return getField(kProxyString, value); }
long CStartParameters::SetProxyHost(const std::string& value) { return setField(kProxyHost, value); }
long CStartParameters::GetProxyHost(std::string& value) const { return getField(kProxyHost, value); }
long CStartParameters::SetProxyPort(const std::string& value) { return setField(kProxyPort, value); }
long CStartParameters::GetProxyPort(std::string& value) const { return getField(kProxyPort, value); }
long CStartParameters::SetProxyRealm(const std::string& value) { return setField(kProxyRealm, value); }
long CStartParameters::GetProxyRealm(std::string& value) const { return getField(kProxyRealm, value); }
long CStartParameters::SetProxyMessage(const std::string& value) { return setField(kProxyMessage, value); }
long CStartParameters::GetProxyMessage(std::string& value) const { return getField(kProxyMessage, value); }
long CStartParameters::SetSGFriendlyHostName(const std::string& value) { return setField(kSGFriendlyHostName, value); }
long CStartParameters::GetSGFriendlyHostName(std::string& value) const { return getField(kSGFriendlyHostName, value); }
long CStartParameters::SetExternalSSOLogoutUrl(const std::string& value)
{
    return setField(kExternalSSOLogoutUrl, value);
}
long CStartParameters::GetExternalSSOLogoutUrl(std::string& value) const
{
    return getField(kExternalSSOLogoutUrl, value);
}

// Stores the encrypted form under 30, so the value set here comes back as a block through
// GetProxyEnUser and not as text through GetProxyUser. The password and authority setters work the
// same way with 31 and 32.
long CStartParameters::SetProxyUser(const std::string& value) { return setProtectedCredential(kProxyEnUser, value); }
long CStartParameters::GetProxyUser(std::string& value) const { return getField(kProxyUser, value); }
long CStartParameters::SetProxyPswd(const std::string& value) { return setProtectedCredential(kProxyEnPswd, value); }
long CStartParameters::GetProxyPswd(std::string& value) const { return getField(kProxyPswd, value); }
long CStartParameters::SetProxyAuthority(const std::string& value)
{
    return setProtectedCredential(kProxyEnAuthority, value);
}
long CStartParameters::GetProxyAuthority(std::string& value) const { return getField(kProxyAuthority, value); }
// Stores the bytes exactly as given, with no encryption step, so the caller must pass a block that
// is already encrypted. It fills the same attribute as SetProxyUser. The length type limits a
// block to 65535 bytes.
long CStartParameters::SetProxyEnUser(unsigned short length, const unsigned char* data)
{
    return setBytes(kProxyEnUser, data, length);
}
// Returns the stored block without decrypting it. Note the argument order: length comes first here
// but last in the getBytes call.
long CStartParameters::GetProxyEnUser(unsigned& length, unsigned char* buffer) const
{
    return getBytes(kProxyEnUser, buffer, length);
}
long CStartParameters::SetProxyEnPswd(unsigned short length, const unsigned char* data)
{
    return setBytes(kProxyEnPswd, data, length);
}
long CStartParameters::GetProxyEnPswd(unsigned& length, unsigned char* buffer) const
{
    return getBytes(kProxyEnPswd, buffer, length);
}
long CStartParameters::SetProxyEnAuthority(unsigned short length, const unsigned char* data)
{
    return setBytes(kProxyEnAuthority, data, length);
}
long CStartParameters::GetProxyEnAuthority(unsigned& length, unsigned char* buffer) const
{
    return getBytes(kProxyEnAuthority, buffer, length);
}

// An empty info is skipped instead of being added as an empty attribute. The same holds for
// attribute 36 below, and the two are independent of each other.
long CStartParameters::SetCertificateInfo(const CCertificateInfoTlv& info)
{
    return CCertificateInfoTlv::AppendToMessage(*this, kCertificateInfo, info, CCertificateInfoTlv::EmptyInfo::Skip,
                                                "CStartParameters::SetCertificateInfo");
}
// Both certificate getters pass the same kReadName, so that name alone does not tell whether
// attribute 35 or 36 was being read.
long CStartParameters::GetCertificateInfo(CCertificateInfoTlv& info) const
{
    return CCertificateInfoTlv::ReadFromMessage(*this, kCertificateInfo, info, kReadName, true);
}
long CStartParameters::SetAggAuthCertificateInfo(const CCertificateInfoTlv& info)
{
    return CCertificateInfoTlv::AppendToMessage(*this, kAggAuthCertificateInfo, info,
                                                CCertificateInfoTlv::EmptyInfo::Skip,
                                                "CStartParameters::SetAggAuthCertificateInfo");
}
long CStartParameters::GetAggAuthCertificateInfo(CCertificateInfoTlv& info) const
{
    return CCertificateInfoTlv::ReadFromMessage(*this, kAggAuthCertificateInfo, info, kReadName, true);
}
