/*
 * Carries one question or one answer per message, as a list of numbered attributes. A sender
 * constructs an object and calls one whole-message builder. A receiver constructs it from the
 * frame, asks for the kind with an IsType method and calls the matching reader. Below those sit
 * accessors for single attributes, and certificate descriptions travel as a nested
 * CCertificateInfoTlv inside one attribute. Errors come back as a long, or through the result
 * reference of a constructor, so check that before using the object.
 */
#pragma once
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CIPCTLV.h"

// The dialogue in which the agent, running an IKEv2 exchange, asks the
// library for what only the user's side can give: an answer to an
// aggregate-authentication document, EAP credentials, a client certificate
// and signatures with its key, the session once authentication is complete,
// a verdict on the gateway's certificate. Attribute 0 names the kind. The
// message never exists unprotected: every value travels encrypted.
class UserAuthenticationTlv : public CIPCTLV {
public:
    // Static, so a dispatcher can compare it with a frame's id while no object exists yet.
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_USER_AUTHENTICATION;

    // There is one kind per exchange, not one per direction: a request, its answer and its failure
    // answer share a value, so the reader must know from its own role which of them to expect. The
    // fixed underlying type lets a received number outside 1 to 7 be held and compared without
    // undefined behaviour.
    enum USERAUTHTYPE : unsigned short {
        USER_AUTH_TYPE_AGG_AUTH = 1,
        USER_AUTH_TYPE_EAP_CREDENTIALS = 2,
        USER_AUTH_TYPE_CERT_THUMBPRINT = 3,
        USER_AUTH_TYPE_CERT_SIGNING = 4,
        USER_AUTH_TYPE_AUTH_COMPLETE = 5,
        USER_AUTH_TYPE_SERVER_CERT = 6,
        USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT = 7,
    };

    // Both ends find a value by its number, so the numbers are written out and adding a name must
    // not shift the others. 6 and 16 have no name here.
    enum TLVTYPE : unsigned short {
        TLV_TYPE_USER_AUTH_TYPE = 0,
        TLV_TYPE_AGG_AUTH_MESSAGE = 1,
        TLV_TYPE_CREDENTIALS_MESSAGE = 2,
        TLV_TYPE_CREDENTIALS_IDENTITY = 3,
        TLV_TYPE_CREDENTIALS_PASSWORD = 4,
        TLV_TYPE_CREDENTIALS_VERIFY_PASSWORD = 5,
        TLV_TYPE_CERT_STORE_TYPE = 7,
        TLV_TYPE_HASH_ALG = 8,
        TLV_TYPE_HASH_DATA = 9,
        TLV_TYPE_AUTH_TOKEN = 10,
        TLV_TYPE_AUTH_ID = 11,
        TLV_TYPE_AUTH_DATA = 12,
        TLV_TYPE_PROFILE_URI = 13,
        TLV_TYPE_PROFILE_HASH = 14,
        TLV_TYPE_CERT_DER = 15,
        // The one status attribute for every kind. What the number reports depends on the kind in
        // attribute 0, so read that first.
        TLV_TYPE_STATUS_CODE = 17,
        TLV_TYPE_USER_ACCEPTED_BANNER = 18,
        TLV_TYPE_PRIMARY_SG_IP_ADDRESS = 19,
        TLV_TYPE_SECONDARY_SG_IP_ADDRESS = 20,
        TLV_TYPE_CERT_SERVER_ADDRESS = 21,
        TLV_TYPE_CERTIFICATE_INFO = 22,
        TLV_TYPE_BANNER = 23,
        TLV_TYPE_CERT_TYPE = 24,
        TLV_TYPE_AGG_AUTH_CERTIFICATE_INFO = 25,
    };

    // Each needs a data-protection factory; without one: TLV_ERROR_BAD_PARAMETER.
    UserAuthenticationTlv(long& result, IIpcResponseCB* requester, PFDataCryptCreate factory);
    // For an answer: the response info of the received request takes the place of the callback
    // used when asking.
    UserAuthenticationTlv(long& result, const CIpcResponseInfo& request, PFDataCryptCreate factory);
    // The receiver dispatches on the id before it builds one: id and type are not checked.
    UserAuthenticationTlv(long& result, CIpcMessage& frame, PFDataCryptCreate factory);

    // A bool leaves no room for an error code, so false does not say whether the message is of
    // another kind or its kind could not be read. getUserAuthType returns a code as well.
    bool IsTypeAggAuth() const;
    bool IsTypeEapCredentials() const;
    bool IsTypeCertThumbprint() const;
    bool IsTypeCertSigning() const;
    bool IsTypeAuthComplete() const;
    bool IsTypeServerCert() const;
    bool IsTypeAggAuthCertThumbprint() const;
    long SetTypeAsAggAuth();
    long SetTypeAsEapCredentials();
    long SetTypeAsCertThumbprint();
    long SetTypeAsCertSigning();
    long SetTypeAsAuthComplete();
    long SetTypeAsServerCert();
    long SetTypeAsAggAuthCertThumbprint();

    // Whole messages: each builder starts from an empty list; each reader
    // checks the kind first (TLV_ERROR_UNKNOWN on another kind).
    long SetAggAuthRequest(const std::string& document);
    long GetAggAuthRequest(std::string& document) const;
    // The three flags are adjacent bools, so the compiler accepts them in the wrong order. Builder
    // and reader both use certMarker, bannerAccepted, signingMarker.
    long SetAggAuthResponse(const std::string& document, bool certMarker, bool bannerAccepted, bool signingMarker);
    long GetAggAuthResponse(std::string& document, bool& certMarker, bool& bannerAccepted, bool& signingMarker) const;
    // An aggregate-authentication answer has two forms, a document or a status. Both have the same
    // kind, so the kind check alone does not tell the receiver which one arrived.
    long SetAggAuthFailureResponse(long status);
    long GetAggAuthFailureResponse(long& status) const;
    // The request takes four strings, the answer only identity and password: the verify copy has
    // no way back to the asker. All four have one type, so a swapped pair still compiles.
    long SetEapCredentialsRequest(const std::string& message, const std::string& identity, const std::string& password,
                                  const std::string& verifyPassword);
    long GetEapCredentialsRequest(std::string& message, std::string& identity, std::string& password,
                                  std::string& verifyPassword) const;
    long SetEapCredentialsResponse(const std::string& identity, const std::string& password);
    long GetEapCredentialsResponse(std::string& identity, std::string& password) const;
    // The method is of the type that setCertType stores in attribute 24.
    long SetCertThumbprintRequest(USER_AUTH_METHOD method);
    // TLV_ERROR_UNEXPECTED on another kind.
    long GetCertThumbprintRequest(USER_AUTH_METHOD& method) const;
    // Since an empty description cannot be sent, the lack of a usable certificate has to be
    // reported through SetCertThumbprintFailureResponse.
    long SetCertThumbprintResponse(const CCertificateInfoTlv& info);
    long GetCertThumbprintResponse(CCertificateInfoTlv& info) const;
    long SetCertThumbprintFailureResponse(long status);
    long GetCertThumbprintFailureResponse(long& status) const;
    // Thumbprint and store type identify the certificate; the data arrives already hashed, with
    // hashAlg naming the algorithm. No parameter carries the private key: a hash goes out and a
    // signature comes back.
    long SetCertSigningRequest(const std::string& thumbprint, unsigned storeType,
                               const std::vector<unsigned char>& hashData, unsigned hashAlg);
    long GetCertSigningRequest(std::string& thumbprint, unsigned& storeType, std::vector<unsigned char>& hashData,
                               unsigned& hashAlg) const;
    // Both parts are needed: an empty info makes this answer unsendable, even with a valid
    // signature.
    long SetCertSigningResponse(const std::vector<unsigned char>& signature, const CCertificateInfoTlv& info);
    long GetCertSigningResponse(std::vector<unsigned char>& signature, CCertificateInfoTlv& info) const;
    long SetCertSigningFailureResponse(long status);
    long GetCertSigningFailureResponse(long& status) const;
    // Seven of the eight parameters are strings, so check their order at each call; only data, a
    // byte vector, is told apart by its type.
    long SetAuthCompleteRequest(const std::string& token, const std::string& id, const std::vector<unsigned char>& data,
                                const std::string& profileURI, const std::string& profileHash,
                                const std::string& primaryAddress, const std::string& secondaryAddress,
                                const std::string& banner);
    long GetAuthCompleteRequest(std::string& token, std::string& id, std::vector<unsigned char>& data,
                                std::string& profileURI, std::string& profileHash, std::string& primaryAddress,
                                std::string& secondaryAddress, std::string& banner) const;
    // The short form, chosen by argument count. It has the same kind as the long one and, like
    // every builder, starts from an empty list: calling it after the long form drops token,
    // profile and banner instead of updating the two addresses.
    long SetAuthCompleteRequest(const std::string& primaryAddress, const std::string& secondaryAddress);
    long GetAuthCompleteRequest(std::string& primaryAddress, std::string& secondaryAddress) const;
    // This exchange has no separate failure builder, so the status reports success and failure
    // alike. The server certificate answer works the same way.
    long SetAuthCompleteResponse(long status);
    long GetAuthCompleteResponse(long& status) const;
    // The address has an attribute of its own (21), while setCertPKCS7 places such a blob inside a
    // certificate description.
    long SetServerCertRequest(const std::string& serverAddress, const std::vector<unsigned char>& pkcs7);
    long GetServerCertRequest(std::string& serverAddress, std::vector<unsigned char>& pkcs7) const;
    long SetServerCertResponse(long status);
    long GetServerCertResponse(long& status) const;
    // The kind is the whole question. That is why there is no matching reader:
    // IsTypeAggAuthCertThumbprint tells the receiver all there is to know.
    long SetAggAuthCertThumbprintRequest();
    long SetAggAuthCertThumbprintResponse(const CCertificateInfoTlv& info);
    long GetAggAuthCertThumbprintResponse(CCertificateInfoTlv& info) const;
    long SetAggAuthCertThumbprintFailureResponse(long status);
    long GetAggAuthCertThumbprintFailureResponse(long& status) const;

    // Single attributes.
    long setUserAuthType(USERAUTHTYPE type);
    long getUserAuthType(USERAUTHTYPE& type) const;
    long setAggAuthMessage(const std::string& value);
    long getAggAuthMessage(std::string& value) const;
    long setCredentialsMessage(const std::string& value);
    long getCredentialsMessage(std::string& value) const;
    long setCredentialsIdentity(const std::string& value);
    long getCredentialsIdentity(std::string& value) const;
    long setCredentialsPassword(const std::string& value);
    long getCredentialsPassword(std::string& value) const;
    long setCredentialsVerifyPassword(const std::string& value);
    long getCredentialsVerifyPassword(std::string& value) const;
    long setCertStoreType(unsigned value);
    long getCertStoreType(unsigned& value) const;
    long setHashAlg(unsigned value);
    long getHashAlg(unsigned& value) const;
    long setHashData(const std::vector<unsigned char>& value);
    long getHashData(std::vector<unsigned char>& value) const;
    long setAuthToken(const std::string& value);
    long getAuthToken(std::string& value) const;
    long setAuthID(const std::string& value);
    long getAuthID(std::string& value) const;
    long setAuthData(const std::vector<unsigned char>& value);
    long getAuthData(std::vector<unsigned char>& value) const;
    long setProfileURI(const std::string& value);
    long getProfileURI(std::string& value) const;
    long setProfileHash(const std::string& value);
    long getProfileHash(std::string& value) const;
    long setCertDER(const std::vector<unsigned char>& value);
    long getCertDER(std::vector<unsigned char>& value) const;
    long setStatusCode(long value);
    long getStatusCode(long& value) const;
    long setUserAcceptedBannerResult(bool value);
    long getUserAcceptedBannerResult(bool& value) const;
    long setPrimarySGIPAddress(const std::string& value);
    long getPrimarySGIPAddress(std::string& value) const;
    long setSecondarySGIPAddress(const std::string& value);
    long getSecondarySGIPAddress(std::string& value) const;
    long setCertServerAddress(const std::string& value);
    long getCertServerAddress(std::string& value) const;
    long setBanner(const std::string& value);
    long getBanner(std::string& value) const;
    long setCertType(USER_AUTH_METHOD value);
    long getCertType(USER_AUTH_METHOD& value) const;
    // Here the caller names the attribute, where the getters above each fix it. It suits those
    // holding raw bytes, such as 9, 12 and 15.
    long getVectorAttribute(std::vector<unsigned char>& value, TLVTYPE type) const;

    // Embedded certificate descriptions (22 and 25). An empty description
    // cannot be sent.
    long setCertificateInfo(const CCertificateInfoTlv& info);
    long getCertificateInfo(CCertificateInfoTlv& info) const;
    long setAggAuthCertificateInfo(const CCertificateInfoTlv& info);
    long getAggAuthCertificateInfo(CCertificateInfoTlv& info) const;
    // These change one value of the description held in 22 (or 25) and
    // replace that element, so a second call is never lost behind the first.
    long setCertThumbprint(const std::string& thumbprint);
    long getCertThumbprint(std::string& thumbprint) const;
    long setAggAuthCertThumbprint(const std::string& thumbprint);
    long getAggAuthCertThumbprint(std::string& thumbprint) const;
    // Works on the description that setCertThumbprint also changes: calling both leaves one
    // element 22 holding thumbprint and blob. The description in 25 has no such setter for a blob.
    long setCertPKCS7(const std::vector<unsigned char>& pkcs7);
    long getCertPKCS7(std::vector<unsigned char>& pkcs7) const;

private:
    bool isType(USERAUTHTYPE type) const;
    long begin(USERAUTHTYPE type);
    // Type selects the description, 22 or 25. The values are pointers, so a caller can supply one
    // without the other.
    long setDescriptionValue(TLVTYPE type, const std::string* thumbprint, const std::vector<unsigned char>* pkcs7);
};
