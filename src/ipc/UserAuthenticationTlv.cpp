/*
 * Carries the steps of a user authentication in one message class, where a kind attribute says
 * which step a message belongs to. Each whole-message builder goes through begin, which empties
 * the object and writes the kind, and then adds its attributes one by one. Each reader tests the
 * kind before it reads anything else and stops at the first attribute that fails. Requests,
 * responses and failure responses of a step share the same kind, so the receiver must know from
 * the exchange which reader to call. Certificates travel as embedded descriptions under two
 * separate attributes, changed by reading, editing and writing back.
 */
#include "ipc/UserAuthenticationTlv.h"

namespace {
using Text = IpcField<std::string>;
using Blob = IpcField<std::vector<unsigned char>>;
using UA = UserAuthenticationTlv;

constexpr const char* kGetInfoByType = "UserAuthenticationTlv::GetInfoByType";
constexpr IpcRules kLogged{.logAs = kGetInfoByType};

constexpr IpcField<UA::USERAUTHTYPE> kUserAuthType{UA::TLV_TYPE_USER_AUTH_TYPE, IpcEncoding::Basic16, kLogged};
constexpr Text kAggAuthMessage{UA::TLV_TYPE_AGG_AUTH_MESSAGE, IpcEncoding::Text};
constexpr Text kCredentialsMessage{UA::TLV_TYPE_CREDENTIALS_MESSAGE, IpcEncoding::Text};
constexpr Text kCredentialsIdentity{UA::TLV_TYPE_CREDENTIALS_IDENTITY, IpcEncoding::Text};
constexpr Text kCredentialsPassword{UA::TLV_TYPE_CREDENTIALS_PASSWORD, IpcEncoding::Text};
constexpr Text kCredentialsVerifyPassword{UA::TLV_TYPE_CREDENTIALS_VERIFY_PASSWORD, IpcEncoding::Text};
constexpr IpcField<unsigned> kCertStoreType{UA::TLV_TYPE_CERT_STORE_TYPE, IpcEncoding::Fixed, kLogged};
constexpr IpcField<unsigned> kHashAlg{UA::TLV_TYPE_HASH_ALG, IpcEncoding::Fixed, kLogged};
// Used for writing only. Reading goes through getVectorAttribute, which makes its own field
// description with the same number, so the encoding has to stay Bytes in both places.
constexpr Blob kHashData{UA::TLV_TYPE_HASH_DATA, IpcEncoding::Bytes};
constexpr Text kAuthToken{UA::TLV_TYPE_AUTH_TOKEN, IpcEncoding::Text};
constexpr Text kAuthID{UA::TLV_TYPE_AUTH_ID, IpcEncoding::Text};
constexpr Blob kAuthData{UA::TLV_TYPE_AUTH_DATA, IpcEncoding::Bytes};
constexpr Text kProfileURI{UA::TLV_TYPE_PROFILE_URI, IpcEncoding::Text};
constexpr Text kProfileHash{UA::TLV_TYPE_PROFILE_HASH, IpcEncoding::Text};
// Like the hash data, written through this description but read through getVectorAttribute.
constexpr Blob kCertDER{UA::TLV_TYPE_CERT_DER, IpcEncoding::Bytes};
constexpr IpcField<long> kStatusCode{UA::TLV_TYPE_STATUS_CODE, IpcEncoding::Fixed};
constexpr IpcField<bool> kUserAcceptedBanner{UA::TLV_TYPE_USER_ACCEPTED_BANNER, IpcEncoding::Bool8};
constexpr Text kPrimarySGIPAddress{UA::TLV_TYPE_PRIMARY_SG_IP_ADDRESS, IpcEncoding::Text};
constexpr Text kSecondarySGIPAddress{UA::TLV_TYPE_SECONDARY_SG_IP_ADDRESS, IpcEncoding::Text};
constexpr Text kCertServerAddress{UA::TLV_TYPE_CERT_SERVER_ADDRESS, IpcEncoding::Text};
constexpr Text kBanner{UA::TLV_TYPE_BANNER, IpcEncoding::Text};
// The preset 0 has the value of USER_AUTH_METHOD_UNKNOWN, the same value GetCertThumbprintRequest
// puts in its output before it reads.
constexpr IpcField<USER_AUTH_METHOD> kCertType{
    UA::TLV_TYPE_CERT_TYPE, IpcEncoding::Basic16, {.hasPreset = true, .preset = 0}};

// The size of long depends on the platform: 8 bytes on 64-bit Linux and macOS, 4 on Windows. Both
// ends must agree on the width of this attribute, so a build with a 4-byte long stops here.
static_assert(sizeof(long) == 8, "the status code travels as 8 bytes");
// Worked out at compile time, so an id beyond the last catalogue row breaks the build instead of
// reading past the table.
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(UA::MESSAGE_ID);

// Texts logged when a reader meets a message of another kind.
constexpr const char* kNotAggAuth = "Trying to process GetAggAuthResponse with a non-AggAuth Tlv";
constexpr const char* kNotCertThumbprint = "GetCertThumbprintResponse not valid for non Cert Thumbprint Tlv";
constexpr const char* kNotCertSigning = "GetCertSigningResponse not valid for non Cert Signing Tlv";
constexpr const char* kNotAuthComplete = "GetAuthCompleteRequest not valid for non Auth Complete Tlv";
constexpr const char* kNotAggAuthCertThumbprint =
    "GetAggAuthCertThumbprintFailureResponse not valid for non agg auth cert thumbprint Tlv";
} // namespace

// One step of a builder or reader: a failure is logged with the step's name and ends the caller.
#define UA_STEP(name, call)                                                                                            \
    do {                                                                                                               \
        const long stepRc_ = (call);                                                                                   \
        if (stepRc_ != 0) {                                                                                            \
            HVX_LOG_ERROR(name, stepRc_);                                                                              \
            return stepRc_;                                                                                            \
        }                                                                                                              \
    } while (0)

// A reader on a message of another kind.
#define UA_REQUIRE_KIND(test, text, code)                                                                              \
    do {                                                                                                               \
        if (!(test)) {                                                                                                 \
            HVX_LOG_DEBUG('E', "%s", text);                                                                            \
            return code;                                                                                               \
        }                                                                                                              \
    } while (0)

// Starts a message that expects an answer through requester. The base class is built before this
// body runs, so it sees factory first and its error wins; a null factory becomes an error only if
// the base class accepted it. The catalogue marks user authentication as a message whose values
// are all encrypted, hence the need for a factory.
UserAuthenticationTlv::UserAuthenticationTlv(long& result, IIpcResponseCB* requester, PFDataCryptCreate factory)
    : CIPCTLV(result, MESSAGE_ID, kType, requester, factory)
{
    if (result != 0)
        HVX_LOG_ERROR("CIPCTLV", result);
    else if (factory == nullptr)
        result = TLV_ERROR_BAD_PARAMETER;
}

// Starts the answer to a received request. The factory is required here as well, because answers
// carry passwords and signatures too.
UserAuthenticationTlv::UserAuthenticationTlv(long& result, const CIpcResponseInfo& request, PFDataCryptCreate factory)
    : CIPCTLV(result, MESSAGE_ID, kType, request, factory)
{
    if (result != 0)
        HVX_LOG_ERROR("CIPCTLV", result);
    else if (factory == nullptr)
        result = TLV_ERROR_BAD_PARAMETER;
}

// Takes over a received frame. The kind of the message is not looked at here; that is left to the
// IsType methods and the readers.
UserAuthenticationTlv::UserAuthenticationTlv(long& result, CIpcMessage& frame, PFDataCryptCreate factory)
    : CIPCTLV(result, frame, factory)
{
    if (result != 0)
        HVX_LOG_ERROR("CIPCTLV", result);
    else if (factory == nullptr)
        result = TLV_ERROR_BAD_PARAMETER;
}

// Kinds.

bool UserAuthenticationTlv::isType(USERAUTHTYPE type) const
{
    USERAUTHTYPE stored{};
    const long rc = getUserAuthType(stored);
    // A kind that cannot be read counts as no match. A reader then returns its own wrong-kind
    // code, and the real cause, such as a missing attribute, is found only in the log.
    if (rc != 0) {
        HVX_LOG_ERROR("UserAuthenticationTlv::getUserAuthType", rc);
        return false;
    }
    return stored == type;
}

// Each of these reads the kind attribute again, so testing several in a row on a message without a
// kind logs an error for each test.
bool UserAuthenticationTlv::IsTypeAggAuth() const { return isType(USER_AUTH_TYPE_AGG_AUTH); }
bool UserAuthenticationTlv::IsTypeEapCredentials() const { return isType(USER_AUTH_TYPE_EAP_CREDENTIALS); }
bool UserAuthenticationTlv::IsTypeCertThumbprint() const { return isType(USER_AUTH_TYPE_CERT_THUMBPRINT); }
bool UserAuthenticationTlv::IsTypeCertSigning() const { return isType(USER_AUTH_TYPE_CERT_SIGNING); }
bool UserAuthenticationTlv::IsTypeAuthComplete() const { return isType(USER_AUTH_TYPE_AUTH_COMPLETE); }
bool UserAuthenticationTlv::IsTypeServerCert() const { return isType(USER_AUTH_TYPE_SERVER_CERT); }
bool UserAuthenticationTlv::IsTypeAggAuthCertThumbprint() const
{
    return isType(USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT);
}
// These write the kind and leave the other attributes alone, whereas begin empties the message
// first. The whole-message builders use begin, although they log the step under the names used
// here.
long UserAuthenticationTlv::SetTypeAsAggAuth() { return setUserAuthType(USER_AUTH_TYPE_AGG_AUTH); }
long UserAuthenticationTlv::SetTypeAsEapCredentials() { return setUserAuthType(USER_AUTH_TYPE_EAP_CREDENTIALS); }
long UserAuthenticationTlv::SetTypeAsCertThumbprint() { return setUserAuthType(USER_AUTH_TYPE_CERT_THUMBPRINT); }
long UserAuthenticationTlv::SetTypeAsCertSigning() { return setUserAuthType(USER_AUTH_TYPE_CERT_SIGNING); }
long UserAuthenticationTlv::SetTypeAsAuthComplete() { return setUserAuthType(USER_AUTH_TYPE_AUTH_COMPLETE); }
long UserAuthenticationTlv::SetTypeAsServerCert() { return setUserAuthType(USER_AUTH_TYPE_SERVER_CERT); }
long UserAuthenticationTlv::SetTypeAsAggAuthCertThumbprint()
{
    return setUserAuthType(USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT);
}

// First step of every whole-message builder. Emptying the object makes it reusable: after
// SetAggAuthResponse, a call of SetAggAuthFailureResponse leaves just the kind and the status,
// with no document from before.
long UserAuthenticationTlv::begin(USERAUTHTYPE type)
{
    CTLV::Clear();
    const long rc = setUserAuthType(type);
    // The builder logs the same failure again under its own step name, so one error here gives two
    // log lines.
    if (rc != 0)
        HVX_LOG_ERROR("UserAuthenticationTlv::setUserAuthType", rc);
    return rc;
}

// Whole messages.

long UserAuthenticationTlv::SetAggAuthRequest(const std::string& document)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAggAuth", begin(USER_AUTH_TYPE_AGG_AUTH));
    UA_STEP("UserAuthenticationTlv::setAggAuthMessage", setAggAuthMessage(document));
    return 0;
}

// Requests and responses of this kind both hold the document in the same attribute, so this also
// succeeds on a successful response and then simply ignores the markers and the banner result.
long UserAuthenticationTlv::GetAggAuthRequest(std::string& document) const
{
    UA_REQUIRE_KIND(IsTypeAggAuth(), kNotAggAuth, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getAggAuthMessage", getAggAuthMessage(document));
    return 0;
}

// Writes the document and then only what differs from the ordinary case: a marker when its flag is
// true, and the banner result when it is false. With certMarker true, bannerAccepted true and
// signingMarker false, the message holds the kind, the document and one certificate description,
// and nothing about the banner.
long UserAuthenticationTlv::SetAggAuthResponse(const std::string& document, bool certMarker, bool bannerAccepted,
                                               bool signingMarker)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAggAuth", begin(USER_AUTH_TYPE_AGG_AUTH));
    UA_STEP("UserAuthenticationTlv::setAggAuthMessage", setAggAuthMessage(document));
    // A marker is a description whose thumbprint is empty.
    CCertificateInfoTlv marker;
    // One description serves both markers; the attribute it is stored under tells the reader which
    // of the two was meant.
    UA_STEP("CCertificateInfoTlv::SetThumbprint", marker.SetThumbprint(std::string()));
    if (certMarker)
        UA_STEP("UserAuthenticationTlv::setCertificateInfo", setCertificateInfo(marker));
    if (signingMarker)
        UA_STEP("UserAuthenticationTlv::setAggAuthCertificateInfo", setAggAuthCertificateInfo(marker));
    // Acceptance is expressed by leaving the attribute out. GetAggAuthResponse relies on this and
    // takes a missing attribute as true, so the two must be changed together.
    if (!bannerAccepted)
        UA_STEP("UserAuthenticationTlv::setUserAcceptedBannerResult", setUserAcceptedBannerResult(false));
    return 0;
}

// Counterpart of SetAggAuthResponse, where a missing attribute has a meaning. A message with only
// the kind and the document gives certMarker false, signingMarker false and bannerAccepted true.
// Any other read error ends the call with that error.
long UserAuthenticationTlv::GetAggAuthResponse(std::string& document, bool& certMarker, bool& bannerAccepted,
                                               bool& signingMarker) const
{
    // Set before the kind test, so a caller that gets an error from that test finds all three
    // flags false and no banner taken as accepted.
    certMarker = false;
    bannerAccepted = false;
    signingMarker = false;
    UA_REQUIRE_KIND(IsTypeAggAuth(), kNotAggAuth, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getAggAuthMessage", getAggAuthMessage(document));

    CCertificateInfoTlv info;
    long rc = getCertificateInfo(info);
    // It is the presence of a thumbprint that counts, not its text, because the builder writes an
    // empty one.
    if (rc == 0)
        certMarker = info.HasThumbprint();
    else if (rc != TLV_ERROR_NO_ATTRIBUTE)
        UA_STEP("UserAuthenticationTlv::getCertificateInfo", rc);

    CCertificateInfoTlv signing;
    // Read into a second object so that nothing from the first description can decide
    // signingMarker.
    rc = getAggAuthCertificateInfo(signing);
    if (rc == 0)
        signingMarker = signing.HasThumbprint();
    else if (rc != TLV_ERROR_NO_ATTRIBUTE)
        UA_STEP("UserAuthenticationTlv::getAggAuthCertificateInfo", rc);

    // Absence is the normal case here, which is why getUserAcceptedBannerResult passes that code
    // on without logging it.
    rc = getUserAcceptedBannerResult(bannerAccepted);
    if (rc == TLV_ERROR_NO_ATTRIBUTE) {
        bannerAccepted = true;
        return 0;
    }
    UA_STEP("UserAuthenticationTlv::getUserAcceptedBannerResult", rc);
    return 0;
}

// Replaces the document by a status code. As the kind is the same as for a successful response,
// only the attributes tell the two apart.
long UserAuthenticationTlv::SetAggAuthFailureResponse(long status)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAggAuth", begin(USER_AUTH_TYPE_AGG_AUTH));
    UA_STEP("UserAuthenticationTlv::setStatusCode", setStatusCode(status));
    return 0;
}

// On a successful response this ends with TLV_ERROR_NO_ATTRIBUTE, as no status was written. In the
// same way GetAggAuthResponse fails on a failure response because the document is missing.
long UserAuthenticationTlv::GetAggAuthFailureResponse(long& status) const
{
    UA_REQUIRE_KIND(IsTypeAggAuth(), kNotAggAuth, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getStatusCode", getStatusCode(status));
    return 0;
}

// All four texts are set, even when one is empty, because the reader asks for each of them and
// fails on the first that is absent.
long UserAuthenticationTlv::SetEapCredentialsRequest(const std::string& message, const std::string& identity,
                                                     const std::string& password, const std::string& verifyPassword)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsEapCredentials", begin(USER_AUTH_TYPE_EAP_CREDENTIALS));
    UA_STEP("UserAuthenticationTlv::setCredentialsMessage", setCredentialsMessage(message));
    UA_STEP("UserAuthenticationTlv::setCredentialsIdentity", setCredentialsIdentity(identity));
    UA_STEP("UserAuthenticationTlv::setCredentialsPassword", setCredentialsPassword(password));
    UA_STEP("UserAuthenticationTlv::setCredentialsVerifyPassword", setCredentialsVerifyPassword(verifyPassword));
    return 0;
}

// Strict counterpart of the request builder. A response of the same kind does not pass, since it
// carries no message text and the first read already fails.
long UserAuthenticationTlv::GetEapCredentialsRequest(std::string& message, std::string& identity, std::string& password,
                                                     std::string& verifyPassword) const
{
    UA_REQUIRE_KIND(IsTypeEapCredentials(), "Trying to process GetEapCredentialsRequest with a non-AggAuth Tlv",
                    TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getCredentialsMessage", getCredentialsMessage(message));
    UA_STEP("UserAuthenticationTlv::getCredentialsIdentity", getCredentialsIdentity(identity));
    UA_STEP("UserAuthenticationTlv::getCredentialsPassword", getCredentialsPassword(password));
    UA_STEP("UserAuthenticationTlv::getCredentialsVerifyPassword", getCredentialsVerifyPassword(verifyPassword));
    return 0;
}

// Returns just the identity and the password; the message text and the second password belong to
// the request only.
long UserAuthenticationTlv::SetEapCredentialsResponse(const std::string& identity, const std::string& password)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsEapCredentials", begin(USER_AUTH_TYPE_EAP_CREDENTIALS));
    UA_STEP("UserAuthenticationTlv::setCredentialsIdentity", setCredentialsIdentity(identity));
    UA_STEP("UserAuthenticationTlv::setCredentialsPassword", setCredentialsPassword(password));
    return 0;
}

// Reads a subset of what a request holds, so it would also succeed on a request and return the
// values sent with it. The kind test cannot tell the two directions apart.
long UserAuthenticationTlv::GetEapCredentialsResponse(std::string& identity, std::string& password) const
{
    UA_REQUIRE_KIND(IsTypeEapCredentials(), "Trying to process GetEapCredentialsResponse with a non-AggAuth Tlv",
                    TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getCredentialsIdentity", getCredentialsIdentity(identity));
    UA_STEP("UserAuthenticationTlv::getCredentialsPassword", getCredentialsPassword(password));
    return 0;
}

// Asks for a certificate that fits the given method. The method is the only content, and the
// answer comes back under the same kind as a description or a status.
long UserAuthenticationTlv::SetCertThumbprintRequest(USER_AUTH_METHOD method)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsCertThumbprint", begin(USER_AUTH_TYPE_CERT_THUMBPRINT));
    UA_STEP("UserAuthenticationTlv::setCertType", setCertType(method));
    return 0;
}

long UserAuthenticationTlv::GetCertThumbprintRequest(USER_AUTH_METHOD& method) const
{
    // Set before the kind test so that the output has a defined value on that error path too. This
    // reader reports a wrong kind as TLV_ERROR_UNEXPECTED, while the others use TLV_ERROR_UNKNOWN.
    method = USER_AUTH_METHOD_UNKNOWN;
    UA_REQUIRE_KIND(IsTypeCertThumbprint(), "Trying to process GetCertThumbprintRequest with a non-CertThumbprint Tlv",
                    TLV_ERROR_UNEXPECTED);
    UA_STEP("UserAuthenticationTlv::getCertType", getCertType(method));
    return 0;
}

// Stores the description under TLV_TYPE_CERTIFICATE_INFO. The aggregate authentication variant
// further down uses the other attribute, so the readers of the two are not interchangeable.
long UserAuthenticationTlv::SetCertThumbprintResponse(const CCertificateInfoTlv& info)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsCertThumbprint", begin(USER_AUTH_TYPE_CERT_THUMBPRINT));
    UA_STEP("UserAuthenticationTlv::setCertificateInfo", setCertificateInfo(info));
    return 0;
}

long UserAuthenticationTlv::GetCertThumbprintResponse(CCertificateInfoTlv& info) const
{
    UA_REQUIRE_KIND(IsTypeCertThumbprint(), kNotCertThumbprint, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getCertificateInfo", getCertificateInfo(info));
    return 0;
}

// The status takes the place of the certificate description, so GetCertThumbprintResponse fails on
// this message and the failure reader has to be used.
long UserAuthenticationTlv::SetCertThumbprintFailureResponse(long status)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsCertThumbprint", begin(USER_AUTH_TYPE_CERT_THUMBPRINT));
    UA_STEP("UserAuthenticationTlv::setStatusCode", setStatusCode(status));
    return 0;
}

long UserAuthenticationTlv::GetCertThumbprintFailureResponse(long& status) const
{
    UA_REQUIRE_KIND(IsTypeCertThumbprint(), kNotCertThumbprint, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getStatusCode", getStatusCode(status));
    return 0;
}

// Names the certificate by thumbprint and store, and carries the hash to sign with its algorithm.
// The thumbprint does not get an attribute of its own: setCertThumbprint puts it into an embedded
// certificate description, from which the reader takes it out again.
long UserAuthenticationTlv::SetCertSigningRequest(const std::string& thumbprint, unsigned storeType,
                                                  const std::vector<unsigned char>& hashData, unsigned hashAlg)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsCertSigning", begin(USER_AUTH_TYPE_CERT_SIGNING));
    UA_STEP("UserAuthenticationTlv::setCertThumbprint", setCertThumbprint(thumbprint));
    UA_STEP("UserAuthenticationTlv::setCertStoreType", setCertStoreType(storeType));
    UA_STEP("UserAuthenticationTlv::setHashData", setHashData(hashData));
    UA_STEP("UserAuthenticationTlv::setHashAlg", setHashAlg(hashAlg));
    return 0;
}

long UserAuthenticationTlv::GetCertSigningRequest(std::string& thumbprint, unsigned& storeType,
                                                  std::vector<unsigned char>& hashData, unsigned& hashAlg) const
{
    UA_REQUIRE_KIND(IsTypeCertSigning(), "GetCertSigningRequest not valid for non Cert Signing Tlv", TLV_ERROR_UNKNOWN);
    // When the description is missing, the failure is logged at each level: by getCertThumbprint
    // for its inner read and here for the step, so several lines can stand for one cause.
    UA_STEP("UserAuthenticationTlv::getCertThumbprint", getCertThumbprint(thumbprint));
    UA_STEP("UserAuthenticationTlv::getCertStoreType", getCertStoreType(storeType));
    UA_STEP("UserAuthenticationTlv::getHashData", getHashData(hashData));
    UA_STEP("UserAuthenticationTlv::getHashAlg", getHashAlg(hashAlg));
    return 0;
}

// The signature travels in the attribute that held the hash in the request. What those bytes mean
// therefore depends on the direction, and only the caller knows it.
long UserAuthenticationTlv::SetCertSigningResponse(const std::vector<unsigned char>& signature,
                                                   const CCertificateInfoTlv& info)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsCertSigning", begin(USER_AUTH_TYPE_CERT_SIGNING));
    UA_STEP("UserAuthenticationTlv::setHashData", setHashData(signature));
    UA_STEP("UserAuthenticationTlv::setCertificateInfo", setCertificateInfo(info));
    return 0;
}

// Returns the signature first and then the description; if the second read fails, signature has
// already been filled although the call returns an error.
long UserAuthenticationTlv::GetCertSigningResponse(std::vector<unsigned char>& signature,
                                                   CCertificateInfoTlv& info) const
{
    UA_REQUIRE_KIND(IsTypeCertSigning(), kNotCertSigning, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getHashData", getHashData(signature));
    UA_STEP("UserAuthenticationTlv::getCertificateInfo", getCertificateInfo(info));
    return 0;
}

long UserAuthenticationTlv::SetCertSigningFailureResponse(long status)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsCertSigning", begin(USER_AUTH_TYPE_CERT_SIGNING));
    UA_STEP("UserAuthenticationTlv::setStatusCode", setStatusCode(status));
    return 0;
}

// Tells a refused signing from a successful one by the status attribute: a successful response has
// none, so reading it here gives TLV_ERROR_NO_ATTRIBUTE.
long UserAuthenticationTlv::GetCertSigningFailureResponse(long& status) const
{
    UA_REQUIRE_KIND(IsTypeCertSigning(), kNotCertSigning, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getStatusCode", getStatusCode(status));
    return 0;
}

// The full form of the request. All texts are written whatever they contain, while the binary data
// is left out when empty; the reader is strict about the former and lenient about the latter.
long UserAuthenticationTlv::SetAuthCompleteRequest(const std::string& token, const std::string& id,
                                                   const std::vector<unsigned char>& data,
                                                   const std::string& profileURI, const std::string& profileHash,
                                                   const std::string& primaryAddress,
                                                   const std::string& secondaryAddress, const std::string& banner)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAuthComplete", begin(USER_AUTH_TYPE_AUTH_COMPLETE));
    UA_STEP("UserAuthenticationTlv::setAuthToken", setAuthToken(token));
    UA_STEP("UserAuthenticationTlv::setAuthID", setAuthID(id));
    if (!data.empty())
        UA_STEP("UserAuthenticationTlv::setAuthData", setAuthData(data));
    UA_STEP("UserAuthenticationTlv::setProfileURI", setProfileURI(profileURI));
    UA_STEP("UserAuthenticationTlv::setProfileHash", setProfileHash(profileHash));
    UA_STEP("UserAuthenticationTlv::setPrimarySGIPAddress", setPrimarySGIPAddress(primaryAddress));
    UA_STEP("UserAuthenticationTlv::setSecondarySGIPAddress", setSecondarySGIPAddress(secondaryAddress));
    UA_STEP("UserAuthenticationTlv::setBanner", setBanner(banner));
    return 0;
}

// Reads the full form only. On a message made by the builder that takes two addresses, it already
// fails at the token.
long UserAuthenticationTlv::GetAuthCompleteRequest(std::string& token, std::string& id,
                                                   std::vector<unsigned char>& data, std::string& profileURI,
                                                   std::string& profileHash, std::string& primaryAddress,
                                                   std::string& secondaryAddress, std::string& banner) const
{
    UA_REQUIRE_KIND(IsTypeAuthComplete(), kNotAuthComplete, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getAuthToken", getAuthToken(token));
    UA_STEP("UserAuthenticationTlv::getAuthID", getAuthID(id));
    const long rc = getAuthData(data);
    // The builder omits empty data, so a missing attribute is no error; any other code still ends
    // the call.
    if (rc != TLV_ERROR_NO_ATTRIBUTE)
        UA_STEP("UserAuthenticationTlv::getAuthData", rc);
    UA_STEP("UserAuthenticationTlv::getProfileURI", getProfileURI(profileURI));
    UA_STEP("UserAuthenticationTlv::getProfileHash", getProfileHash(profileHash));
    UA_STEP("UserAuthenticationTlv::getPrimarySGIPAddress", getPrimarySGIPAddress(primaryAddress));
    UA_STEP("UserAuthenticationTlv::getSecondarySGIPAddress", getSecondarySGIPAddress(secondaryAddress));
    UA_STEP("UserAuthenticationTlv::getBanner", getBanner(banner));
    return 0;
}

// The short form, with the same kind but only the two gateway addresses. It must be read by the
// overload that takes two addresses.
long UserAuthenticationTlv::SetAuthCompleteRequest(const std::string& primaryAddress,
                                                   const std::string& secondaryAddress)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAuthComplete", begin(USER_AUTH_TYPE_AUTH_COMPLETE));
    UA_STEP("UserAuthenticationTlv::setPrimarySGIPAddress", setPrimarySGIPAddress(primaryAddress));
    UA_STEP("UserAuthenticationTlv::setSecondarySGIPAddress", setSecondarySGIPAddress(secondaryAddress));
    return 0;
}

// Needs only the two addresses, so it works on both forms: on the full one it leaves the token,
// profile and banner unread.
long UserAuthenticationTlv::GetAuthCompleteRequest(std::string& primaryAddress, std::string& secondaryAddress) const
{
    UA_REQUIRE_KIND(IsTypeAuthComplete(), kNotAuthComplete, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getPrimarySGIPAddress", getPrimarySGIPAddress(primaryAddress));
    UA_STEP("UserAuthenticationTlv::getSecondarySGIPAddress", getSecondarySGIPAddress(secondaryAddress));
    return 0;
}

// A single builder covers both outcomes of this step, as the answer is only a status; there is no
// separate failure response.
long UserAuthenticationTlv::SetAuthCompleteResponse(long status)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAuthComplete", begin(USER_AUTH_TYPE_AUTH_COMPLETE));
    UA_STEP("UserAuthenticationTlv::setStatusCode", setStatusCode(status));
    return 0;
}

long UserAuthenticationTlv::GetAuthCompleteResponse(long& status) const
{
    UA_REQUIRE_KIND(IsTypeAuthComplete(), "GetAuthCompleteResponse not valid for non Auth  Complete Tlv",
                    TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getStatusCode", getStatusCode(status));
    return 0;
}

// Sends the server's address and its certificates. The PKCS #7 bytes are placed inside a
// certificate description by setCertPKCS7, not in an attribute directly on this message.
long UserAuthenticationTlv::SetServerCertRequest(const std::string& serverAddress,
                                                 const std::vector<unsigned char>& pkcs7)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsServerCert", begin(USER_AUTH_TYPE_SERVER_CERT));
    UA_STEP("UserAuthenticationTlv::setCertServerAddress", setCertServerAddress(serverAddress));
    UA_STEP("UserAuthenticationTlv::setCertPKCS7", setCertPKCS7(pkcs7));
    return 0;
}

long UserAuthenticationTlv::GetServerCertRequest(std::string& serverAddress, std::vector<unsigned char>& pkcs7) const
{
    UA_REQUIRE_KIND(IsTypeServerCert(), "Trying to process GetServerCertRequest with a non-Server Cert Tlv",
                    TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getCertServerAddress", getCertServerAddress(serverAddress));
    UA_STEP("UserAuthenticationTlv::getCertPKCS7", getCertPKCS7(pkcs7));
    return 0;
}

// The verdict on the server certificate is a plain status, so acceptance and refusal use the same
// builder and the same reader.
long UserAuthenticationTlv::SetServerCertResponse(long status)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsServerCert", begin(USER_AUTH_TYPE_SERVER_CERT));
    UA_STEP("UserAuthenticationTlv::setStatusCode", setStatusCode(status));
    return 0;
}

long UserAuthenticationTlv::GetServerCertResponse(long& status) const
{
    UA_REQUIRE_KIND(IsTypeServerCert(), "Trying to process GetServerCertResponse with a non-Server Cert Tlv",
                    TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getStatusCode", getStatusCode(status));
    return 0;
}

// The kind is the whole content, so the receiver needs no reader and only has to test
// IsTypeAggAuthCertThumbprint.
long UserAuthenticationTlv::SetAggAuthCertThumbprintRequest()
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAggAuthCertThumbprint", begin(USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT));
    return 0;
}

// Differs from SetCertThumbprintResponse in the kind and in the attribute used, which is the one
// SetAggAuthResponse also uses for its signing marker.
long UserAuthenticationTlv::SetAggAuthCertThumbprintResponse(const CCertificateInfoTlv& info)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAggAuthCertThumbprint", begin(USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT));
    UA_STEP("UserAuthenticationTlv::setAggAuthCertificateInfo", setAggAuthCertificateInfo(info));
    return 0;
}

long UserAuthenticationTlv::GetAggAuthCertThumbprintResponse(CCertificateInfoTlv& info) const
{
    UA_REQUIRE_KIND(IsTypeAggAuthCertThumbprint(),
                    "GetAggAuthCertThumbprintResponse not valid for non agg auth cert thumbprint Tlv",
                    TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getAggAuthCertificateInfo", getAggAuthCertificateInfo(info));
    return 0;
}

// Leaves the description out, so the reader of the successful answer fails on this message.
long UserAuthenticationTlv::SetAggAuthCertThumbprintFailureResponse(long status)
{
    UA_STEP("UserAuthenticationTlv::SetTypeAsAggAuthCertThumbprint", begin(USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT));
    UA_STEP("UserAuthenticationTlv::setStatusCode", setStatusCode(status));
    return 0;
}

long UserAuthenticationTlv::GetAggAuthCertThumbprintFailureResponse(long& status) const
{
    // Gives status an error value before anything is tested, so a caller that looks only at status
    // does not mistake a message of the wrong kind for success.
    status = TLV_ERROR_UNKNOWN;
    UA_REQUIRE_KIND(IsTypeAggAuthCertThumbprint(), kNotAggAuthCertThumbprint, TLV_ERROR_UNKNOWN);
    UA_STEP("UserAuthenticationTlv::getStatusCode", getStatusCode(status));
    return 0;
}

// Single attributes.

long UserAuthenticationTlv::setUserAuthType(USERAUTHTYPE type) { return setField(kUserAuthType, type); }
// On failure the code goes back to isType, which logs it and answers false.
long UserAuthenticationTlv::getUserAuthType(USERAUTHTYPE& type) const { return getField(kUserAuthType, type); }
long UserAuthenticationTlv::setAggAuthMessage(const std::string& value) { return setField(kAggAuthMessage, value); }
long UserAuthenticationTlv::getAggAuthMessage(std::string& value) const { return getField(kAggAuthMessage, value); }
long UserAuthenticationTlv::setCredentialsMessage(const std::string& value)
{
    return setField(kCredentialsMessage, value);
}
long UserAuthenticationTlv::getCredentialsMessage(std::string& value) const
{
    return getField(kCredentialsMessage, value);
}
long UserAuthenticationTlv::setCredentialsIdentity(const std::string& value)
{
    return setField(kCredentialsIdentity, value);
}
long UserAuthenticationTlv::getCredentialsIdentity(std::string& value) const
{
    return getField(kCredentialsIdentity, value);
}
long UserAuthenticationTlv::setCredentialsPassword(const std::string& value)
{
    return setField(kCredentialsPassword, value);
}
long UserAuthenticationTlv::getCredentialsPassword(std::string& value) const
{
    return getField(kCredentialsPassword, value);
}
long UserAuthenticationTlv::setCredentialsVerifyPassword(const std::string& value)
{
    return setField(kCredentialsVerifyPassword, value);
}
long UserAuthenticationTlv::getCredentialsVerifyPassword(std::string& value) const
{
    return getField(kCredentialsVerifyPassword, value);
}
long UserAuthenticationTlv::setCertStoreType(unsigned value) { return setField(kCertStoreType, value); }
long UserAuthenticationTlv::getCertStoreType(unsigned& value) const { return getField(kCertStoreType, value); }
long UserAuthenticationTlv::setHashAlg(unsigned value) { return setField(kHashAlg, value); }
long UserAuthenticationTlv::getHashAlg(unsigned& value) const { return getField(kHashAlg, value); }
long UserAuthenticationTlv::setHashData(const std::vector<unsigned char>& value) { return setField(kHashData, value); }
// Reads with the logging rules of getVectorAttribute, which the description used by setHashData
// does not have.
long UserAuthenticationTlv::getHashData(std::vector<unsigned char>& value) const
{
    return getVectorAttribute(value, TLV_TYPE_HASH_DATA);
}
long UserAuthenticationTlv::setAuthToken(const std::string& value) { return setField(kAuthToken, value); }
long UserAuthenticationTlv::getAuthToken(std::string& value) const { return getField(kAuthToken, value); }
long UserAuthenticationTlv::setAuthID(const std::string& value) { return setField(kAuthID, value); }
long UserAuthenticationTlv::getAuthID(std::string& value) const { return getField(kAuthID, value); }
long UserAuthenticationTlv::setAuthData(const std::vector<unsigned char>& value) { return setField(kAuthData, value); }
long UserAuthenticationTlv::getAuthData(std::vector<unsigned char>& value) const { return getField(kAuthData, value); }
long UserAuthenticationTlv::setProfileURI(const std::string& value) { return setField(kProfileURI, value); }
long UserAuthenticationTlv::getProfileURI(std::string& value) const { return getField(kProfileURI, value); }
long UserAuthenticationTlv::setProfileHash(const std::string& value) { return setField(kProfileHash, value); }
long UserAuthenticationTlv::getProfileHash(std::string& value) const { return getField(kProfileHash, value); }
long UserAuthenticationTlv::setCertDER(const std::vector<unsigned char>& value) { return setField(kCertDER, value); }
long UserAuthenticationTlv::getCertDER(std::vector<unsigned char>& value) const
{
    const long rc = getVectorAttribute(value, TLV_TYPE_CERT_DER);
    // Logs every failure, a missing attribute included, whereas getStatusCode and
    // getUserAcceptedBannerResult let that code pass in silence.
    if (rc != 0)
        HVX_LOG_ERROR("UserAuthenticationTlv::getVectorAttribute", rc);
    return rc;
}
// Reads a byte attribute chosen at run time by building the field description on the spot. It adds
// the class's log name, so callers need no logged constant for each attribute; the type passed
// must be one written as Bytes.
long UserAuthenticationTlv::getVectorAttribute(std::vector<unsigned char>& value, TLVTYPE type) const
{
    return getField(Blob{type, IpcEncoding::Bytes, kLogged}, value);
}
long UserAuthenticationTlv::setStatusCode(long value) { return setField(kStatusCode, value); }
// A missing status is an ordinary answer, meaning that the message is no failure response, so it
// is returned without a log line here. The whole-message readers do log it, because there the
// status is required.
long UserAuthenticationTlv::getStatusCode(long& value) const
{
    const long rc = getField(kStatusCode, value);
    if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE)
        HVX_LOG_ERROR(kGetInfoByType, rc);
    return rc;
}
long UserAuthenticationTlv::setUserAcceptedBannerResult(bool value) { return setField(kUserAcceptedBanner, value); }
long UserAuthenticationTlv::getUserAcceptedBannerResult(bool& value) const
{
    const long rc = getField(kUserAcceptedBanner, value);
    // The builder leaves this attribute out when the banner was accepted, so only other errors are
    // worth a log line.
    if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE)
        HVX_LOG_ERROR(kGetInfoByType, rc);
    return rc;
}
long UserAuthenticationTlv::setPrimarySGIPAddress(const std::string& value)
{
    return setField(kPrimarySGIPAddress, value);
}
long UserAuthenticationTlv::getPrimarySGIPAddress(std::string& value) const
{
    return getField(kPrimarySGIPAddress, value);
}
long UserAuthenticationTlv::setSecondarySGIPAddress(const std::string& value)
{
    return setField(kSecondarySGIPAddress, value);
}
long UserAuthenticationTlv::getSecondarySGIPAddress(std::string& value) const
{
    return getField(kSecondarySGIPAddress, value);
}
long UserAuthenticationTlv::setCertServerAddress(const std::string& value)
{
    return setField(kCertServerAddress, value);
}
long UserAuthenticationTlv::getCertServerAddress(std::string& value) const
{
    return getField(kCertServerAddress, value);
}
long UserAuthenticationTlv::setBanner(const std::string& value) { return setField(kBanner, value); }
long UserAuthenticationTlv::getBanner(std::string& value) const { return getField(kBanner, value); }
long UserAuthenticationTlv::setCertType(USER_AUTH_METHOD value) { return setField(kCertType, value); }
long UserAuthenticationTlv::getCertType(USER_AUTH_METHOD& value) const { return getField(kCertType, value); }

// Embedded certificate descriptions.

long UserAuthenticationTlv::setCertificateInfo(const CCertificateInfoTlv& info)
{
    // Embeds the description as one attribute of this message. This only adds; replacing a
    // description that is already held goes through setDescriptionValue, which removes the old one
    // first.
    return CCertificateInfoTlv::AppendToMessage(*this, TLV_TYPE_CERTIFICATE_INFO, info,
                                                CCertificateInfoTlv::EmptyInfo::Fail,
                                                "UserAuthenticationTlv::AddAttribute");
}
long UserAuthenticationTlv::getCertificateInfo(CCertificateInfoTlv& info) const
{
    // Works on any message of this class, as the kind is not tested here; the whole-message
    // readers do that beforehand.
    return CCertificateInfoTlv::ReadFromMessage(*this, TLV_TYPE_CERTIFICATE_INFO, info, kGetInfoByType, false);
}
long UserAuthenticationTlv::setAggAuthCertificateInfo(const CCertificateInfoTlv& info)
{
    return CCertificateInfoTlv::AppendToMessage(*this, TLV_TYPE_AGG_AUTH_CERTIFICATE_INFO, info,
                                                CCertificateInfoTlv::EmptyInfo::Fail,
                                                "UserAuthenticationTlv::AddAttribute");
}
long UserAuthenticationTlv::getAggAuthCertificateInfo(CCertificateInfoTlv& info) const
{
    // Drops what info held before the read, so that an error does not leave the caller with the
    // values of an earlier certificate.
    info.Clear();
    return CCertificateInfoTlv::ReadFromMessage(*this, TLV_TYPE_AGG_AUTH_CERTIFICATE_INFO, info, kGetInfoByType, false);
}

// Changes one value inside an embedded description and keeps the others. For example,
// setCertThumbprint followed by setCertPKCS7 ends with one description holding both, because the
// second call reads back what the first one stored. Exactly one of the two pointers is meant to be
// given: a thumbprint takes precedence, and without it pkcs7 is dereferenced and must not be null.
long UserAuthenticationTlv::setDescriptionValue(TLVTYPE type, const std::string* thumbprint,
                                                const std::vector<unsigned char>* pkcs7)
{
    // A description not yet held counts as empty.
    CCertificateInfoTlv info;
    long rc = 0;
    // Tested first so that the very first value can be set without running into a missing
    // attribute; a description that is there but cannot be read is still an error.
    if (HasAttribute(type)) {
        rc = CCertificateInfoTlv::ReadFromMessage(*this, type, info, kGetInfoByType, false);
        if (rc != 0)
            return rc;
    }
    rc = thumbprint != nullptr ? info.SetThumbprint(*thumbprint) : info.SetCertPKCS7(*pkcs7);
    // Up to this point only the local copy has been changed, so an error in reading or setting
    // leaves the message as it was.
    if (rc != 0) {
        HVX_LOG_ERROR(
            thumbprint != nullptr ? "CCertificateInfoTlv::SetThumbprint" : "CCertificateInfoTlv::SetCertPKCS7", rc);
        return rc;
    }
    // The changed description takes the place of the one it was read from.
    RemoveAttribute(type);
    return CCertificateInfoTlv::AppendToMessage(*this, type, info, CCertificateInfoTlv::EmptyInfo::Fail,
                                                "UserAuthenticationTlv::AddAttribute");
}

// Goes into the same description as setCertPKCS7, so the order of the two calls does not matter
// and neither wipes out the other's value.
long UserAuthenticationTlv::setCertThumbprint(const std::string& thumbprint)
{
    return setDescriptionValue(TLV_TYPE_CERTIFICATE_INFO, &thumbprint, nullptr);
}
// Edits the second description, the one for aggregate authentication; a thumbprint set here is not
// seen by getCertThumbprint.
long UserAuthenticationTlv::setAggAuthCertThumbprint(const std::string& thumbprint)
{
    return setDescriptionValue(TLV_TYPE_AGG_AUTH_CERTIFICATE_INFO, &thumbprint, nullptr);
}
// Passes no thumbprint, which makes setDescriptionValue take the branch that sets the certificate
// bytes.
long UserAuthenticationTlv::setCertPKCS7(const std::vector<unsigned char>& pkcs7)
{
    return setDescriptionValue(TLV_TYPE_CERTIFICATE_INFO, nullptr, &pkcs7);
}

// Takes two steps, the description and then the thumbprint in it. Either can fail, and the name in
// the log shows which one was missing or unreadable.
long UserAuthenticationTlv::getCertThumbprint(std::string& thumbprint) const
{
    CCertificateInfoTlv info;
    UA_STEP("UserAuthenticationTlv::getCertificateInfo", getCertificateInfo(info));
    UA_STEP("CCertificateInfoTlv::GetThumbprint", info.GetThumbprint(thumbprint));
    return 0;
}
long UserAuthenticationTlv::getAggAuthCertThumbprint(std::string& thumbprint) const
{
    // Emptied before the description is read, so the caller does not keep an old thumbprint when
    // that read fails.
    thumbprint.clear();
    CCertificateInfoTlv info;
    UA_STEP("UserAuthenticationTlv::getAggAuthCertificateInfo", getAggAuthCertificateInfo(info));
    UA_STEP("CCertificateInfoTlv::GetThumbprint", info.GetThumbprint(thumbprint));
    return 0;
}
// Reads the same description as getCertThumbprint. If that description holds only a thumbprint, as
// in a signing request, the second step is the one that decides the result.
long UserAuthenticationTlv::getCertPKCS7(std::vector<unsigned char>& pkcs7) const
{
    CCertificateInfoTlv info;
    UA_STEP("UserAuthenticationTlv::getCertificateInfo", getCertificateInfo(info));
    UA_STEP("CCertificateInfoTlv::GetCertPKCS7", info.GetCertPKCS7(pkcs7));
    return 0;
}
