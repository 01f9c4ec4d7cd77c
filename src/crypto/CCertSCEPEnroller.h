#pragma once
// The SCEP enrollment driver: a step machine over the SCEP library that
// hands its caller the target of each request, takes the CA's answers and
// returns the new key with the issued certificate as a PKCS#12. It also
// builds subject distinguished names from NAME=value attributes.
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/OpensslPtr.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"

struct scep_peer_t;
struct scep_cert_bundle_t;
struct scep_request_t;

HVX_DECLARE_COMMON_CODES(CERTSCEPENROLLER);
constexpr long CERTSCEPENROLLER_ERROR_POLLING_NOT_SUPPORTED = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0A);
constexpr long CERTSCEPENROLLER_ERROR_CACERT_REQUEST_FAILED = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0B);
constexpr long CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0C);
constexpr long CERTSCEPENROLLER_ERROR_REQUEST_COMPLETE = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0D);
constexpr long CERTSCEPENROLLER_ERROR_MALFORMED_REQUEST = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0E);
constexpr long CERTSCEPENROLLER_ERROR_CA_THUMBPRINT_MISMATCH = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0F);
constexpr long CERTSCEPENROLLER_ERROR_UNKNOWN = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x10);

class CCertSCEPEnroller {
public:
    // Key-usage flags of SetKeyUsage.
    static constexpr int KEY_USAGE_DIGITAL_SIGNATURE = 1;
    static constexpr int KEY_USAGE_CRITICAL = 2;
    static constexpr int KEY_USAGE_KEY_ENCIPHERMENT = 4;
    static constexpr int KEY_USAGE_NON_REPUDIATION = 8;
    static constexpr int KEY_USAGE_DATA_ENCIPHERMENT = 16;

    CCertSCEPEnroller();
    ~CCertSCEPEnroller();
    CCertSCEPEnroller(const CCertSCEPEnroller&) = delete;
    CCertSCEPEnroller& operator=(const CCertSCEPEnroller&) = delete;

    // Back to the start step, with the CA URL parsed into a peer.
    long Initialize(const std::string& url);
    // Empty means the text "none" is sent.
    void SetChallengePW(const std::string& password);
    // The GetCACert message; empty means the library default.
    void SetCADomain(const std::string& domain);
    // Upper-case hexadecimal SHA-1 (or MD5 outside FIPS mode); empty means no check.
    void SetCAFingerprint(const std::string& fingerprint);
    void SetAccessControl(bool on);
    // Comma-separated scheme:value pieces; an invalid text leaves the previous one.
    void SetSubjectAltName(const std::string& text);
    long validateSubjectAltName(const std::string& text);
    void SetPendingRetryDelay(unsigned int milliseconds);
    void SetKeySize(int bits);
    // Accept a CA certificate that is not a CA as an SCEP proxy.
    void SetGetCACertCheckExemption(bool exempt);
    long SetProxy(const std::string& host, unsigned short port, const std::string& user,
                  const std::string& password);
    void SetKeyUsage(int flags);

    // Fetches the CA certificates over the library's own transport.
    long getCACerts();
    long validateCAThumbPrint();
    long GetCAFingerprint(std::string& out);

    // The request target of the next SCEP request.
    long GetRequestData(std::string& out);
    // headers: the status line and header lines ending with the empty line.
    // retryDelay: 0 send the next request now, > 0 wait that long first, -1 nothing more to send.
    long ProcessResponse(const unsigned char* body, unsigned int length, const std::string& headers,
                         int& retryDelay);
    static long convertHTTPtoRequest(const std::string& http, std::string& target);
    static long convertResponsetoHTTP(const unsigned char* body, unsigned int length, const std::string& headers,
                                      std::vector<unsigned char>& out);
    long GetPKCS12(const std::string& password, std::vector<unsigned char>& out);
    long generatePrivateKey(scep_request_t* request);
    long generatePKCS10(scep_request_t* request);

    // Forgets the collected subject name.
    void ClearDistName();
    // Comma-separated NAME=value pairs; stops at the first that fails.
    long AddDistNameAttributes(const std::string& list);
    // "NAME=value", split at the first '='; the value may hold more '='.
    long AddDistNameAttribute(const std::string& pair);
    // Appends one relative name; NAME is one of the known short names, in any case.
    long AddDistNameAttribute(const std::string& name, const std::string& value);
    long SetDistNameDER(const std::vector<unsigned char>& der);
    // The collected name as DER; CERTSCEPENROLLER_ERROR_NULL_POINTER when none was collected.
    long GetDistNameDER(std::vector<unsigned char>& der) const;

private:
    enum State {
        STATE_CACERT_SENT = 1,
        STATE_CACERT_KNOWN = 2,
        STATE_REQUEST_SENT = 3,
        STATE_PENDING = 4,
        STATE_ENROLLED = 5,
        STATE_START = 6,
    };

    // Releases the key, the PKCS#10 and the request record with what was made for it.
    void releaseEnrollment();

    std::string m_url;
    std::string m_caDomain;
    std::string m_caFingerprint;
    SecureString<std::string> m_challengePW;
    std::string m_subjectAltName;
    std::string m_keyUsage;
    std::string m_accessControl;
    int m_keySize = 2048;
    unsigned int m_pendingRetryDelay = 10000;
    int m_state = STATE_START;
    scep_peer_t* m_pPeer = nullptr;
    scep_cert_bundle_t* m_pCACerts = nullptr;
    OpensslPtr<X509_NAME, X509_NAME_free> m_pSubjectName;
    EVP_PKEY* m_pKeyPair = nullptr;
    X509_REQ* m_pPKCS10 = nullptr;
    X509* m_pIssuedCert = nullptr;  // belongs to the request's decoded reply
    scep_request_t* m_pRequest = nullptr;
    int m_hashAlg;
    int m_encAlg;
    bool m_getCACertCheckExemption = false;
};
