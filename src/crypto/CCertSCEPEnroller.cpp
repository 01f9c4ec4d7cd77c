/*
 * Runs a SCEP enrollment as a state machine whose HTTP traffic the caller carries. After
 * Initialize, the caller alternates GetRequestData, which gives the request target to fetch, and
 * ProcessResponse, which takes the reply: first for the CA certificates, then for the certificate
 * request, and again for each poll while the CA answers pending. m_state links the two, and the CA
 * bundle, key pair, PKCS #10 and request object live in members between calls. Subject, key usage
 * and other settings must be in place before the certificate request is built. GetPKCS12 finally
 * packs key, issued certificate and CA certificates.
 */
#include "crypto/CCertSCEPEnroller.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "crypto/CCertDistName.h"
#include "crypto/CFipsVerifier.h"
#include "crypto/COpensslUtility.h"
#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_bundle.h"
#include "crypto/scep/scep_logging.h"
#include "crypto/scep/scep_operations.h"
#include "crypto/scep/scep_pkcs7.h"
#include "crypto/scep/scep_request.h"
#include "crypto/scep/scep_transport.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/OsVersion.h"
#include "foundation/TTokenParser.h"

namespace {
// One row of the table that turns a subject attribute's short name into OpenSSL's NID. Two names
// may share a NID, as ST and SP do.
struct AttrToNID {
    const char* name;
    int nid;
};
// Short names a profile may use; the first row that matches wins.
constexpr AttrToNID sm_AttrToNIDTable[] = {
    {"CN", NID_commonName},
    {"O", NID_organizationName},
    {"OU", NID_organizationalUnitName},
    {"C", NID_countryName},
    {"L", NID_localityName},
    {"DNQ", NID_dnQualifier},
    {"DC", NID_domainComponent},
    {"ST", NID_stateOrProvinceName},
    {"SP", NID_stateOrProvinceName},
    {"EA", NID_pkcs9_emailAddress},
    {"N", NID_pkcs9_unstructuredName},
    {"SN", NID_surname},
    {"GN", NID_givenName},
    {"I", NID_initials},
    {"GENQ", NID_generationQualifier},
    {"T", NID_title},
};

// Compared with case and only as a whole word before a colon, so "DNS:host" passes while
// "dns:host" does not.
constexpr const char* sm_ValidSubjectAltNameSchemes[] = {"email", "URI", "DNS", "RID", "IP", "dirName", "otherName"};

// The library's log level: errors, warnings and information, no debug descriptions.
constexpr int kLibraryLogLevel = 1;
// Sent when the caller gave no challenge password.
constexpr const char* kNoChallengePassword = "none";
// Encryption of the PKCS#12's key and certificates: pbeWithSHA1And3-KeyTripleDES-CBC.
constexpr int kPkcs12Encryption = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;

// Asks a new verifier on each call. The answer picks the hash in the constructor and decides
// whether an MD5 fingerprint is computed at all.
bool FipsMode()
{
    CFipsVerifier verifier;
    return verifier.IsFipsEnabled();
}

// The fingerprint text, or empty.
std::string Fingerprint(X509* cert, int hashId)
{
    // The library hands over a malloc'ed string, so it is copied and released with free. A null
    // result becomes an empty string, which callers treat as no fingerprint.
    char* text = scep_cert_fingerprint(cert, hashId);
    std::string fingerprint = text != nullptr ? text : "";
    std::free(text);
    return fingerprint;
}
} // namespace

// FIPS mode changes only the hash, from SHA-1 to SHA-256; triple-DES is used in both modes. The
// choice is made once, when the object is constructed.
CCertSCEPEnroller::CCertSCEPEnroller()
    : m_hashAlg(FipsMode() ? SCEP_HASH_SHA256 : SCEP_HASH_SHA1), m_encAlg(SCEP_ENC_DES3)
{
}

// The enrollment goes before the CA bundle because its request object was created from that
// bundle.
CCertSCEPEnroller::~CCertSCEPEnroller()
{
    m_pSubjectName.reset();
    releaseEnrollment();
    scep_peer_destroy(m_pPeer);
    scep_cert_bundle_destroy(m_pCACerts);
}

// Drops everything that belongs to one enrollment attempt and leaves the CA bundle, subject and
// settings alone. m_pIssuedCert is only cleared, not freed, as it was obtained through the
// request. The pointers are reset so that a second call, for instance from the destructor, finds
// nothing left to release.
void CCertSCEPEnroller::releaseEnrollment()
{
    keypair_destroy(m_pKeyPair);
    m_pKeyPair = nullptr;
    p10_enrollment_request_destroy(m_pPKCS10);
    m_pPKCS10 = nullptr;
    m_pIssuedCert = nullptr;
    if (m_pRequest != nullptr) {
        // The signer certificate the wrap made and the decoded reply are the owner's.
        X509_free(m_pRequest->signerCert);
        PKCS7_free(m_pRequest->replyContent);
        scep_request_destroy(m_pRequest);
        m_pRequest = nullptr;
    }
}

// Must come before SetProxy, getCACerts and GetRequestData, which all need m_pPeer. A repeated
// call makes a new peer, so proxy settings have to be given again afterwards. It also returns the
// state to STATE_START, so the next request asks for the CA certificates once more.
long CCertSCEPEnroller::Initialize(const std::string& url)
{
    m_state = STATE_START;
    COpensslUtility::InitOpenSSL(true);
    const int initialized = scep_init();
    if (initialized != SCEP_SUCCESS) {
        HVX_LOG_DEBUG('E', "scep_init failed: %d", initialized);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    m_url = url;
    scep_peer_destroy(m_pPeer);
    m_pPeer = scep_url_to_peer(url.c_str());
    if (m_pPeer == nullptr) {
        HVX_LOG_DEBUG('E', "scep_url_to_peer failed: %d", SCEP_FAILURE);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    const int logging = scep_logging_set(kLibraryLogLevel, nullptr);
    if (logging != SCEP_SUCCESS) {
        HVX_LOG_RC('E', "scep_logging_set", CERTSCEPENROLLER_ERROR_UNEXPECTED, "result %d", logging);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    return 0;
}

void CCertSCEPEnroller::SetChallengePW(const std::string& password) { m_challengePW = password; }

void CCertSCEPEnroller::SetCADomain(const std::string& domain) { m_caDomain = domain; }

void CCertSCEPEnroller::SetCAFingerprint(const std::string& fingerprint) { m_caFingerprint = fingerprint; }

void CCertSCEPEnroller::SetAccessControl(bool on) { m_accessControl = std::string(1, on ? '\1' : '\0'); }

// A rejected text is logged and the earlier value stays in use. An empty text is valid and removes
// the name from the request.
void CCertSCEPEnroller::SetSubjectAltName(const std::string& text)
{
    const long rc = validateSubjectAltName(text);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertSCEPEnroller::validateSubjectAltName", rc);
        return;
    }
    m_subjectAltName = text;
}

long CCertSCEPEnroller::validateSubjectAltName(const std::string& text)
{
    if (text.empty())
        return 0;
    // Cut at every comma, a trailing one included; no trimming.
    size_t start = 0;
    // Each piece needs a known scheme and a colon. In "DNS:a,email:b" the pieces are "DNS:a" and
    // "email:b", and both pass. In "DNS:a," the comma is at 5, so start becomes 6, the end of the
    // text, and the empty last piece is refused. What follows the colon is not examined, so "DNS:"
    // alone passes.
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (piece.empty()) {
            HVX_LOG_DEBUG('E', "Malformed Subject Alt Name: \"%s\"", text.c_str());
            return CERTSCEPENROLLER_ERROR_BAD_PARAMETER;
        }
        bool known = false;
        for (const char* scheme : sm_ValidSubjectAltNameSchemes) {
            const size_t length = std::strlen(scheme);
            if (piece.compare(0, length, scheme) == 0 && piece.size() > length && piece[length] == ':') {
                known = true;
                break;
            }
        }
        if (!known) {
            HVX_LOG_DEBUG('E', "Invalid Subject Alt Name: \"%s\"", text.c_str());
            return CERTSCEPENROLLER_ERROR_BAD_PARAMETER;
        }
        if (comma == std::string::npos)
            return 0;
        start = comma + 1;
    }
}

// The class never waits by itself; ProcessResponse passes this number back when the CA answers
// pending, and the caller does the waiting.
void CCertSCEPEnroller::SetPendingRetryDelay(unsigned int milliseconds) { m_pendingRetryDelay = milliseconds; }

// Takes effect at the next generatePrivateKey; a key already made is kept until then.
void CCertSCEPEnroller::SetKeySize(int bits) { m_keySize = bits; }

// Applies to CA replies handled in ProcessResponse; getCACerts does not consult it.
void CCertSCEPEnroller::SetGetCACertCheckExemption(bool exempt) { m_getCACertCheckExemption = exempt; }

// The setting is stored on the peer and not in this object, which is why Initialize has to have
// made the peer first.
long CCertSCEPEnroller::SetProxy(const std::string& host, unsigned short port, const std::string& user,
                                 const std::string& password)
{
    if (m_pPeer == nullptr)
        return CERTSCEPENROLLER_ERROR_NOT_INITIALIZED;
    const int rc = scep_peer_proxy_set(m_pPeer, host.c_str(), port, user.c_str(), password.c_str());
    if (rc != SCEP_SUCCESS) {
        HVX_LOG_DEBUG('E', "scep_peer_proxy_set failed: %d", rc);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    return 0;
}

// Builds the extension text in table order, whatever the bits' positions: digital signature plus
// key encipherment gives "digitalSignature,keyEncipherment". Keeping "critical" as the first row
// matters, since OpenSSL's extension syntax expects it in front. No matching flag leaves the text
// empty, and generatePKCS10 then passes null for it.
void CCertSCEPEnroller::SetKeyUsage(int flags)
{
    static constexpr struct {
        int flag;
        const char* word;
    } words[] = {
        {KEY_USAGE_CRITICAL, "critical"},
        {KEY_USAGE_DIGITAL_SIGNATURE, "digitalSignature"},
        {KEY_USAGE_NON_REPUDIATION, "nonRepudiation"},
        {KEY_USAGE_KEY_ENCIPHERMENT, "keyEncipherment"},
        {KEY_USAGE_DATA_ENCIPHERMENT, "dataEncipherment"},
    };
    m_keyUsage.clear();
    for (const auto& word : words) {
        if ((flags & word.flag) == 0)
            continue;
        if (!m_keyUsage.empty())
            m_keyUsage += ",";
        m_keyUsage += word.word;
    }
}

// Fetches the CA certificates directly through the peer instead of through the caller's transport.
// It leaves m_state untouched, so it does not move the GetRequestData and ProcessResponse sequence
// forward.
long CCertSCEPEnroller::getCACerts()
{
    if (m_pPeer == nullptr)
        return CERTSCEPENROLLER_ERROR_NOT_INITIALIZED;
    scep_cert_bundle_destroy(m_pCACerts);
    m_pCACerts = scep_exchange_GetCaCert(m_pPeer, m_caDomain.empty() ? nullptr : m_caDomain.c_str());
    // The test is for a CA certificate within the bundle and not for the bundle pointer, so a
    // bundle without one also counts as a failure.
    if (scep_cacert_get(m_pCACerts) == nullptr) {
        HVX_LOG_DEBUG('E', "scep_exchange_GetCaCert failed: %d", SCEP_FAILURE);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    const long rc = validateCAThumbPrint();
    if (rc != 0)
        HVX_LOG_ERROR("CCertSCEPEnroller::validateCAThumbPrint", rc);
    return rc;
}

// Without a configured fingerprint there is nothing to compare and the check passes. Otherwise a
// match with either the SHA-1 or the MD5 text is enough. In FIPS mode MD5 is left empty, and an
// empty text can't match.
long CCertSCEPEnroller::validateCAThumbPrint()
{
    if (m_caFingerprint.empty())
        return 0;
    X509* ca = scep_cacert_get(m_pCACerts);
    const std::string sha1 = ca != nullptr ? Fingerprint(ca, SCEP_HASH_SHA1) : "";
    const std::string md5 = ca != nullptr && !FipsMode() ? Fingerprint(ca, SCEP_HASH_MD5) : "";
    // Exact comparison, case included.
    if ((!sha1.empty() && m_caFingerprint == sha1) || (!md5.empty() && m_caFingerprint == md5))
        return 0;
    HVX_LOG_DEBUG('E', "CA certificate thumbprint mismatch: expected %s, SHA1 %s, MD5 %s", m_caFingerprint.c_str(),
                  sha1.empty() ? "N/A" : sha1.c_str(), md5.empty() ? "N/A" : md5.c_str());
    return CERTSCEPENROLLER_ERROR_CA_THUMBPRINT_MISMATCH;
}

// Gives the SHA-1 text from the same helper that validateCAThumbPrint uses, so passing it to
// SetCAFingerprint matches the same certificate again.
long CCertSCEPEnroller::GetCAFingerprint(std::string& out)
{
    X509* ca = scep_cacert_get(m_pCACerts);
    if (ca == nullptr)
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    out = Fingerprint(ca, SCEP_HASH_SHA1);
    if (out.empty()) {
        HVX_LOG_RC('E', "scep_cert_fingerprint", CERTSCEPENROLLER_ERROR_UNEXPECTED, "failed getting fingerprint");
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    return 0;
}

// Produces the next request and advances the state: STATE_START to STATE_CACERT_SENT,
// STATE_CACERT_KNOWN or STATE_PENDING to STATE_REQUEST_SENT. If building the message fails, the
// state stays where it was. The result is only the path and query, not the whole HTTP text.
long CCertSCEPEnroller::GetRequestData(std::string& out)
{
    out.clear();
    if (m_pPeer == nullptr)
        return CERTSCEPENROLLER_ERROR_NOT_INITIALIZED;
    char* text = nullptr;
    switch (m_state) {
    case STATE_START:
        text = scep_GetCaCert_create_msg(m_pPeer, m_caDomain.empty() ? nullptr : m_caDomain.c_str());
        if (text == nullptr) {
            HVX_LOG_DEBUG('E', "scep_GetCaCert_create_msg failed");
            return CERTSCEPENROLLER_ERROR_CACERT_REQUEST_FAILED;
        }
        m_state = STATE_CACERT_SENT;
        break;
    case STATE_CACERT_KNOWN: {
        // A fresh certificate request begins with no remains of an earlier one. The order below is
        // fixed: the key comes first, the PKCS #10 is made with that key, and the wrap needs both
        // in the request object.
        releaseEnrollment();
        m_pRequest = scep_request_new(m_hashAlg, m_encAlg, m_pCACerts);
        if (m_pRequest == nullptr) {
            HVX_LOG_DEBUG('E', "scep_request_new failed: %d", SCEP_FAILURE);
            return CERTSCEPENROLLER_ERROR_UNEXPECTED;
        }
        long rc = generatePrivateKey(m_pRequest);
        if (rc != 0) {
            HVX_LOG_ERROR("CCertSCEPEnroller::generatePrivateKey", rc);
            return rc;
        }
        rc = generatePKCS10(m_pRequest);
        if (rc != 0) {
            HVX_LOG_ERROR("CCertSCEPEnroller::generatePKCS10", rc);
            return rc;
        }
        const int wrapped = scep_request_p7_wrap(m_pRequest, SCEP_MSG_PKCSREQ);
        if (wrapped != SCEP_SUCCESS) {
            HVX_LOG_DEBUG('E', "scep_request_p7_wrap failed: %d", wrapped);
            return CERTSCEPENROLLER_ERROR_UNEXPECTED;
        }
        break;
    }
    case STATE_PENDING:
        // Polling wraps the same request object again, so the key and PKCS #10 from the first
        // attempt stay in use and the certificate issued later fits the key.
        if (scep_request_p7_wrap(m_pRequest, SCEP_MSG_GETCERTINITIAL) != SCEP_SUCCESS) {
            HVX_LOG_DEBUG('E', "scep_request_p7_wrap failed.");
            return CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED;
        }
        break;
    // While a reply is awaited, or after enrollment, there is nothing to send. text stays null,
    // becomes an empty string below, and the caller gets CERTSCEPENROLLER_ERROR_BAD_PARAMETER.
    default:
        break;
    }
    // STATE_START has already become STATE_CACERT_SENT by now, so its message is not overwritten
    // here.
    if (m_state == STATE_CACERT_KNOWN || m_state == STATE_PENDING) {
        // The wrapped PKCSReq or GetCertInitial, as a PKIOperation.
        text = scep_pkcs_create_msg(m_pPeer, m_pRequest->message, m_pRequest->messageLength, nullptr);
        if (text == nullptr) {
            HVX_LOG_DEBUG('E', "scep_pkcs_create_msg failed");
            return CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED;
        }
        m_state = STATE_REQUEST_SENT;
    }
    const long rc = convertHTTPtoRequest(text != nullptr ? text : "", out);
    std::free(text);
    if (rc != 0)
        HVX_LOG_ERROR("CCertSCEPEnroller::convertHTTPtoRequest", rc);
    return rc;
}

long CCertSCEPEnroller::generatePrivateKey(scep_request_t* request)
{
    if (request == nullptr)
        return CERTSCEPENROLLER_ERROR_BAD_PARAMETER;
    // The key pair is kept in the member because GetPKCS12 needs it long after the request is
    // sent.
    keypair_destroy(m_pKeyPair);
    m_pKeyPair = rsa_keypair_new(m_keySize);
    if (m_pKeyPair == nullptr) {
        HVX_LOG_RC('E', "rsa_keypair_new", CERTSCEPENROLLER_ERROR_UNEXPECTED, "SCEP error: %d", SCEP_FAILURE);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    // No signer certificate is given, so the wrap makes one; releaseEnrollment frees it.
    const int rc = scep_request_p7_siginfo_set(request, m_pKeyPair, nullptr);
    if (rc != SCEP_SUCCESS) {
        HVX_LOG_RC('E', "scep_request_p7_siginfo_set", CERTSCEPENROLLER_ERROR_UNEXPECTED, "SCEP error: %d", rc);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    return 0;
}

long CCertSCEPEnroller::generatePKCS10(scep_request_t* request)
{
    if (request == nullptr)
        return CERTSCEPENROLLER_ERROR_BAD_PARAMETER;
    // Needs the key pair from generatePrivateKey. Optional parts that are empty go in as null, so
    // that the request is made without them instead of with empty values.
    p10_enrollment_request_destroy(m_pPKCS10);
    const std::string& password = m_challengePW;
    m_pPKCS10 = p10_enrollment_request_new(m_pKeyPair, m_hashAlg, m_pSubjectName.get(),
                                           password.empty() ? kNoChallengePassword : password.c_str(), nullptr,
                                           m_keyUsage.empty() ? nullptr : m_keyUsage.c_str(), nullptr, nullptr, 0,
                                           false, m_subjectAltName.empty() ? nullptr : m_subjectAltName.c_str());
    if (m_pPKCS10 == nullptr) {
        HVX_LOG_RC('E', "p10_enrollment_request_new", CERTSCEPENROLLER_ERROR_UNEXPECTED, "SCEP error: %d",
                   SCEP_FAILURE);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    const int rc = scep_request_p10_request_set(request, m_pPKCS10);
    if (rc != SCEP_SUCCESS) {
        HVX_LOG_RC('E', "scep_request_p10_request_set", CERTSCEPENROLLER_ERROR_UNEXPECTED, "SCEP error: %d", rc);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    return 0;
}

// Takes the first space-separated token that starts with a slash. From "GET
// /scep?operation=GetCACert HTTP/1.0" the token "GET" is passed over and
// "/scep?operation=GetCACert" is returned.
long CCertSCEPEnroller::convertHTTPtoRequest(const std::string& http, std::string& target)
{
    target.clear();
    if (http.empty())
        return CERTSCEPENROLLER_ERROR_BAD_PARAMETER;
    TTokenParser<char> parser(http);
    std::string token;
    while (parser.NextToken(token, " ")) {
        if (!token.empty() && token[0] == '/') {
            target = token;
            return 0;
        }
    }
    // What remains after the last token is tested by the same rule, for a text that ends with the
    // path.
    if (parser.RestOfStr(token) && !token.empty() && token[0] == '/') {
        target = token;
        return 0;
    }
    return CERTSCEPENROLLER_ERROR_MALFORMED_REQUEST;
}

// Puts the header text directly in front of the body. Nothing is inserted between them, so headers
// must already end with the blank line that HTTP requires.
long CCertSCEPEnroller::convertResponsetoHTTP(const unsigned char* body, unsigned int length,
                                              const std::string& headers, std::vector<unsigned char>& out)
{
    out.clear();
    if (body == nullptr || length == 0 || headers.empty())
        return CERTSCEPENROLLER_ERROR_BAD_PARAMETER;
    // The extra byte is for the zero that ProcessResponse appends. With 120 header bytes and 800
    // body bytes, 921 are reserved and 920 used, so the append needs no reallocation.
    out.reserve(headers.size() + length + 1);
    out.assign(headers.begin(), headers.end());
    out.insert(out.end(), body, body + length);
    return 0;
}

// Handles the reply to the last request, with m_state deciding how it is read. On success
// retryDelay tells the caller what to do next: -1 means enrolled, 0 means call GetRequestData at
// once, and the configured delay means wait and then poll. If the input is refused at the start,
// retryDelay is not written.
long CCertSCEPEnroller::ProcessResponse(const unsigned char* body, unsigned int length, const std::string& headers,
                                        int& retryDelay)
{
    std::vector<unsigned char> joined;
    long rc = convertResponsetoHTTP(body, length, headers, joined);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertSCEPEnroller::convertResponsetoHTTP", rc);
        return rc;
    }
    retryDelay = -1;
    // The analysis gets the joined bytes followed by a zero it does not count.
    joined.push_back(0);
    // reply points into joined, so nothing taken directly from its buffer may be kept after this
    // call returns.
    http_reply_t reply{};
    reply.buffer = joined.data();
    reply.length = joined.size() - 1;

    switch (m_state) {
    case STATE_REQUEST_SENT: {
        if (m_pRequest == nullptr) {
            HVX_LOG_DEBUG('E', "SCEP request is NULL");
            return CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED;
        }
        if (scep_analyze_http_response(&reply, m_pRequest->requestKind) <= 0) {
            HVX_LOG_DEBUG('E', "scep_analyze_http_response failed");
            return CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED;
        }
        // Fills in the request's pkiStatus as well as its decoded content, so the status below is
        // read only after this has succeeded.
        const int unwrapped = pkcs7_unwrap_and_verify(reply.payload, reply.payloadLength, &reply, m_pRequest);
        if (unwrapped != SCEP_SUCCESS) {
            HVX_LOG_RC('E', "pkcs7_unwrap_and_verify", static_cast<unsigned>(unwrapped), "Failed to decode pkcs7");
            return CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED;
        }
        switch (m_pRequest->pkiStatus) {
        case SCEP_PKISTATUS_SUCCESS:
            m_pIssuedCert = scep_enrollment_analyze_response(m_pRequest);
            if (m_pIssuedCert == nullptr) {
                HVX_LOG_DEBUG('E', "scep_enrollment_analyze_response: cert is NULL");
                return CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED;
            }
            m_state = STATE_ENROLLED;
            return 0;
        case SCEP_PKISTATUS_PENDING:
            // Polling is offered only on mobile systems. Elsewhere a pending answer ends as an
            // error and the state stays STATE_REQUEST_SENT.
            if (!IsOsType_Mobile()) {
                HVX_LOG_DEBUG('E', "pkcs7_unwrap_and_verify: Unsupported SCEP polling mode detected");
                return CERTSCEPENROLLER_ERROR_POLLING_NOT_SUPPORTED;
            }
            retryDelay = static_cast<int>(m_pendingRetryDelay);
            m_state = STATE_PENDING;
            return 0;
        default:
            HVX_LOG_RC('E', "pkcs7_unwrap_and_verify", static_cast<unsigned>(m_pRequest->pkiStatus),
                       "Failure code returned by CA");
            return CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED;
        }
    }
    case STATE_CACERT_SENT: {
        scep_cert_bundle_t* bundle = scep_GetCaCert_analyze_response_with_check_policy(&reply,
                                                                                       m_getCACertCheckExemption);
        // The new bundle is held locally until it proves to contain a CA certificate, so a bad
        // reply leaves the previous bundle and enrollment in place.
        if (scep_cacert_get(bundle) == nullptr) {
            scep_cert_bundle_destroy(bundle);
            HVX_LOG_DEBUG('E', "scep_exchange_GetCaCert failed: %d", SCEP_FAILURE);
            return CERTSCEPENROLLER_ERROR_CACERT_REQUEST_FAILED;
        }
        // A new CA set ends whatever enrollment went before it.
        releaseEnrollment();
        scep_cert_bundle_destroy(m_pCACerts);
        m_pCACerts = bundle;
        // The check reads m_pCACerts, which is why the bundle is stored first. On a mismatch the
        // state stays STATE_CACERT_SENT, and GetRequestData then builds no certificate request.
        rc = validateCAThumbPrint();
        if (rc != 0) {
            HVX_LOG_ERROR("CCertSCEPEnroller::validateCAThumbPrint", rc);
            return rc;
        }
        m_state = STATE_CACERT_KNOWN;
        retryDelay = 0;
        return 0;
    }
    default:
        HVX_LOG_DEBUG('E', "Invalid SCEP enrollment state: %d", m_state);
        return CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED;
    }
}

// Belongs after ProcessResponse has reached STATE_ENROLLED, since the key pair and issued
// certificate come from that enrollment. The result carries the key, the issued certificate and
// those bundle members that are CA certificates.
long CCertSCEPEnroller::GetPKCS12(const std::string& password, std::vector<unsigned char>& out)
{
    out.clear();
    if (m_pCACerts == nullptr)
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    STACK_OF(X509)* caCerts = sk_X509_new_null();
    if (caCerts == nullptr) {
        scep_log_openssl_err();
        HVX_LOG_ERROR("sk_X509_new_null", CERTSCEPENROLLER_ERROR_MEMALLOC_FAILED);
        return CERTSCEPENROLLER_ERROR_MEMALLOC_FAILED;
    }
    // The new stack borrows the bundle's certificates without taking references. It must therefore
    // be released with sk_X509_free, which frees the stack alone, and not with a call that frees
    // its members. Certificates that X509_check_ca does not regard as a CA are left out.
    STACK_OF(X509)* bundleCerts = scep_cert_bundle_sk(m_pCACerts);
    for (int i = 0; i < sk_X509_num(bundleCerts); ++i) {
        X509* cert = sk_X509_value(bundleCerts, i);
        if (X509_check_ca(cert) != 0 && sk_X509_push(caCerts, cert) == 0) {
            sk_X509_free(caCerts);
            HVX_LOG_ERROR("sk_X509_push", CERTSCEPENROLLER_ERROR_MEMALLOC_FAILED);
            return CERTSCEPENROLLER_ERROR_MEMALLOC_FAILED;
        }
    }
    // No MAC at creation (-1); the MAC follows with one iteration.
    PKCS12* p12 = PKCS12_create(password.c_str(), nullptr, m_pKeyPair, m_pIssuedCert, caCerts, kPkcs12Encryption,
                                kPkcs12Encryption, 0, -1, 0);
    sk_X509_free(caCerts);
    if (p12 == nullptr) {
        HVX_LOG_DEBUG('E', "PKCS12_create: p12 is NULL: %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    long rc = 0;
    // A length of -1 makes OpenSSL measure the password itself, and the null salt makes it
    // generate a random one.
    if (PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, 1, EVP_sha1()) != 1) {
        HVX_LOG_DEBUG('E', "PKCS12_set_mac failed");
        rc = CERTSCEPENROLLER_ERROR_UNEXPECTED;
    } else {
        const int length = i2d_PKCS12(p12, nullptr);
        if (length > 0) {
            out.resize(static_cast<size_t>(length));
            unsigned char* cursor = out.data();
            // Either failure ends with an empty out, so the single test below covers both a bad
            // length and a bad write.
            if (i2d_PKCS12(p12, &cursor) != length)
                out.clear();
        }
        if (out.empty()) {
            HVX_LOG_DEBUG('E', "i2d_PKCS12 failed");
            rc = CERTSCEPENROLLER_ERROR_UNEXPECTED;
        }
    }
    PKCS12_free(p12);
    return rc;
}

void CCertSCEPEnroller::ClearDistName() { m_pSubjectName.reset(); }

// Splits at each comma and trims the pieces, so "CN=dev1, O=Example" adds CN and then O. A value
// can't contain a comma, and a trailing one gives an empty pair, which fails. Work stops at the
// first failure, with the attributes before it already in the subject; ClearDistName starts over.
long CCertSCEPEnroller::AddDistNameAttributes(const std::string& list)
{
    // A single pair is passed on as it is, without trimming.
    if (list.find(',') == std::string::npos)
        return AddDistNameAttribute(list);
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string pair = CStringUtils::removeLeadingAndTrailingWhitespaces(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const long rc = AddDistNameAttribute(pair);
        if (rc != 0) {
            HVX_LOG_ERROR("AddDistNameAttribute", rc);
            return rc;
        }
        if (comma == std::string::npos)
            return 0;
        start = comma + 1;
    }
}

long CCertSCEPEnroller::AddDistNameAttribute(const std::string& pair)
{
    // Cuts at the first equals sign, so "CN=a=b" gives the name "CN" and the value "a=b".
    const size_t equals = pair.find('=');
    if (equals == std::string::npos)
        return CERTSCEPENROLLER_ERROR_UNKNOWN;
    return AddDistNameAttribute(pair.substr(0, equals), pair.substr(equals + 1));
}

long CCertSCEPEnroller::AddDistNameAttribute(const std::string& name, const std::string& value)
{
    // The subject is created on first use, so attributes can be added right after ClearDistName or
    // on a new object.
    if (!m_pSubjectName) {
        m_pSubjectName.reset(X509_NAME_new());
        if (!m_pSubjectName) {
            HVX_LOG_DEBUG('E', "X509_NAME_new failed");
            return CERTSCEPENROLLER_ERROR_MEMALLOC_FAILED;
        }
    }
    int nid = NID_undef;
    for (const AttrToNID& row : sm_AttrToNIDTable) {
        if (strcasecmp(row.name, name.c_str()) == 0) {
            nid = row.nid;
            break;
        }
    }
    if (nid == NID_undef)
        return CERTSCEPENROLLER_ERROR_UNKNOWN;
    // The position -1 with set 0 appends the value as a separate component at the end, so the
    // subject keeps the order of the calls and a repeated name adds another entry instead of
    // replacing one.
    const int added = X509_NAME_add_entry_by_NID(m_pSubjectName.get(), nid, MBSTRING_ASC,
                                                 reinterpret_cast<const unsigned char*>(value.data()),
                                                 static_cast<int>(value.size()), -1, 0);
    if (added != 1) {
        HVX_LOG_DEBUG('E', "X509_NAME_add_entry_by_NID failed: %d", added);
        return CERTSCEPENROLLER_ERROR_UNKNOWN;
    }
    return 0;
}

long CCertSCEPEnroller::SetDistNameDER(const std::vector<unsigned char>& der)
{
    if (der.empty())
        return CERTSCEPENROLLER_ERROR_BAD_PARAMETER;
    // The old subject goes before the new one is decoded, so after a decoding failure there is
    // none. Empty input is refused earlier and leaves the old subject alone.
    m_pSubjectName.reset();
    long rc = 0;
    const CCertDistName name(rc, der);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertDistName", rc);
        return rc;
    }
    X509_NAME* copy = nullptr;
    rc = name.GetName(copy);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertDistName::GetName", rc);
        return rc;
    }
    // The member takes over the name that GetName returned and frees it when it is replaced or
    // reset.
    m_pSubjectName.reset(copy);
    return 0;
}

// Encodes the subject as it stands, whether it came from single attributes or from SetDistNameDER.
// With no subject, der is left empty and the null-pointer code is returned.
long CCertSCEPEnroller::GetDistNameDER(std::vector<unsigned char>& der) const
{
    der.clear();
    if (!m_pSubjectName)
        return CERTSCEPENROLLER_ERROR_NULL_POINTER;
    long rc = 0;
    const CCertDistName name(rc, m_pSubjectName.get());
    if (rc != 0) {
        HVX_LOG_ERROR("CCertDistName", rc);
        return rc;
    }
    rc = name.GetDER(der);
    if (rc != 0)
        HVX_LOG_ERROR("CCertDistName::GetDER", rc);
    return rc;
}
