#pragma once
// A light HTTP client bound to one server host: a request is opened, sent,
// queried and closed over a handle the session keeps; proxies are tried in
// turn, the host may be pinned to an address and the server certificate to
// the thumbprint of the first one accepted.
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/CertificateTypes.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"

HVX_DECLARE_COMMON_CODES(HTTP_SESSION);
constexpr long HTTP_SESSION_ERROR_OPEN = MakeResultCode(FACILITY_HTTP_SESSION, 10);
constexpr long HTTP_SESSION_ERROR_SET_CALLBACK = MakeResultCode(FACILITY_HTTP_SESSION, 11);
constexpr long HTTP_SESSION_ERROR_CONNECT = MakeResultCode(FACILITY_HTTP_SESSION, 12);
constexpr long HTTP_SESSION_ERROR_REQUEST_HDR = MakeResultCode(FACILITY_HTTP_SESSION, 13);
constexpr long HTTP_SESSION_ERROR_OPEN_REQUEST = MakeResultCode(FACILITY_HTTP_SESSION, 14);
constexpr long HTTP_SESSION_ERROR_QUERY_INFO = MakeResultCode(FACILITY_HTTP_SESSION, 15);
constexpr long HTTP_SESSION_ERROR_QUERY_OPTION = MakeResultCode(FACILITY_HTTP_SESSION, 16);
constexpr long HTTP_SESSION_ERROR_SET_OPTION = MakeResultCode(FACILITY_HTTP_SESSION, 17);
constexpr long HTTP_SESSION_ERROR_READ_FILE = MakeResultCode(FACILITY_HTTP_SESSION, 18);
constexpr long HTTP_SESSION_ERROR_WRITE_FILE = MakeResultCode(FACILITY_HTTP_SESSION, 19);
constexpr long HTTP_SESSION_ERROR_SEND_REQUEST = MakeResultCode(FACILITY_HTTP_SESSION, 20);
constexpr long HTTP_SESSION_ERROR_REQUEST_ALREADY_OPEN = MakeResultCode(FACILITY_HTTP_SESSION, 21);
constexpr long HTTP_SESSION_ERROR_BAD_STATUS = MakeResultCode(FACILITY_HTTP_SESSION, 22);
constexpr long HTTP_SESSION_ERROR_UNTRUSTED_CERTIFICATE = MakeResultCode(FACILITY_HTTP_SESSION, 23);
constexpr long HTTP_SESSION_ERROR_HEADER_NOT_FOUND = MakeResultCode(FACILITY_HTTP_SESSION, 24);
constexpr long HTTP_SESSION_ERROR_DNS_RESOLUTION = MakeResultCode(FACILITY_HTTP_SESSION, 25);
constexpr long HTTP_SESSION_ERROR_CLIENT_AUTH_CERT_NEEDED = MakeResultCode(FACILITY_HTTP_SESSION, 26);
constexpr long HTTP_SESSION_ERROR_TIMEOUT = MakeResultCode(FACILITY_HTTP_SESSION, 27);
constexpr long HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE = MakeResultCode(FACILITY_HTTP_SESSION, 28);
constexpr long HTTP_SESSION_ERROR_CANNOT_CONNECT = MakeResultCode(FACILITY_HTTP_SESSION, 29);
constexpr long HTTP_SESSION_ERROR_SET_RESPONSE_HEADER = MakeResultCode(FACILITY_HTTP_SESSION, 30);
constexpr long HTTP_SESSION_ERROR_INVALID_URL = MakeResultCode(FACILITY_HTTP_SESSION, 31);
constexpr long HTTP_SESSION_ERROR_OPERATION_CANCELLED = MakeResultCode(FACILITY_HTTP_SESSION, 32);
constexpr long HTTP_SESSION_ERROR_SSL_EMPTY_CACHE = MakeResultCode(FACILITY_HTTP_SESSION, 33);
constexpr long HTTP_SESSION_ERROR_USER_DECLINED = MakeResultCode(FACILITY_HTTP_SESSION, 34);
constexpr long HTTP_SESSION_ERROR_PROXY_AUTH_FAILED = MakeResultCode(FACILITY_HTTP_SESSION, 35);
constexpr long HTTP_SESSION_ERROR_VERIFY_CERT_PIN_CHECK_FAILED = MakeResultCode(FACILITY_HTTP_SESSION, 36);
constexpr long HTTP_SESSION_ERROR_UNKNOWN = MakeResultCode(FACILITY_HTTP_SESSION, 37);

// The session's options; each stands for one libcurl option, whose argument
// follows SetOption's option as a 32-bit number (L), a pointer (P), a function
// (F), or, for the cookie, two texts: name and value.
enum HTTP_SESSION_OPTIONS : uint32_t {
    HTTP_SESSION_OPTION_CONNECT_TIMEOUT = 4, // L
    HTTP_SESSION_OPTION_FOLLOW_LOCATION = 5, // L
    HTTP_SESSION_OPTION_FORBID_REUSE = 6,    // L
    HTTP_SESSION_OPTION_COOKIE_FILE = 7,     // P
    HTTP_SESSION_OPTION_COOKIE = 8,          // name, value
    HTTP_SESSION_OPTION_WRITE_FUNCTION = 9,  // F
    HTTP_SESSION_OPTION_WRITE_DATA = 10,     // P
    HTTP_SESSION_OPTION_HEADER_FUNCTION = 11,
    HTTP_SESSION_OPTION_HEADER_DATA = 12,
    HTTP_SESSION_OPTION_PROGRESS_FUNCTION = 13,
    HTTP_SESSION_OPTION_PROGRESS_DATA = 14,
    HTTP_SESSION_OPTION_NO_PROGRESS = 15,
    HTTP_SESSION_OPTION_SSL_CTX_FUNCTION = 16,
    HTTP_SESSION_OPTION_SSL_CTX_DATA = 17,
    HTTP_SESSION_OPTION_USER_AGENT = 18,
    HTTP_SESSION_OPTION_BUFFER_SIZE = 19,
    HTTP_SESSION_OPTION_PROXY = 20,
    HTTP_SESSION_OPTION_PROXY_PORT = 21,
    HTTP_SESSION_OPTION_PORT = 22,
    HTTP_SESSION_OPTION_SSL_VERIFY_PEER = 23,
    HTTP_SESSION_OPTION_SSL_VERIFY_HOST = 24,
    HTTP_SESSION_OPTION_URL = 25,
    HTTP_SESSION_OPTION_HTTP_HEADER = 26,
    HTTP_SESSION_OPTION_SSL_VERSION = 27,
    HTTP_SESSION_OPTION_ERROR_BUFFER = 28,
    HTTP_SESSION_OPTION_VERBOSE = 29,
    HTTP_SESSION_OPTION_STDERR = 30,
    HTTP_SESSION_OPTION_NO_SIGNAL = 31,
    HTTP_SESSION_OPTION_PROXY_USERNAME = 32,
    HTTP_SESSION_OPTION_PROXY_PASSWORD = 33,
    HTTP_SESSION_OPTION_HTTP_GET = 35,
    HTTP_SESSION_OPTION_POST = 36,
    HTTP_SESSION_OPTION_POST_FIELDS = 37,
    HTTP_SESSION_OPTION_POST_FIELD_SIZE = 38,
    HTTP_SESSION_OPTION_LOW_SPEED_LIMIT = 39,
    HTTP_SESSION_OPTION_LOW_SPEED_TIME = 40,
    HTTP_SESSION_OPTION_FAIL_ON_ERROR = 42,
    HTTP_SESSION_OPTION_DEBUG_FUNCTION = 43,
    HTTP_SESSION_OPTION_RESOLVE = 44,
    HTTP_SESSION_OPTION_SSL_CIPHER_LIST = 45,
    HTTP_SESSION_OPTION_TLS13_CIPHERS = 46,
    HTTP_SESSION_OPTION_TIMEOUT_MS = 47, // L: the whole transfer
};

// Bits of OpenRequest's flags.
enum HTTP_SESSION_REQUEST_FLAGS : uint32_t {
    HTTP_SESSION_REQUEST_REUSE_CONNECTION = 0x1, // else a new connection
    HTTP_SESSION_REQUEST_NO_REDIRECT = 0x10,     // else redirects are followed
};

enum HTTP_SESSION_VERB : uint32_t {
    HTTP_SESSION_VERB_GET = 0, // any value but POST
    HTTP_SESSION_VERB_POST = 1,
};

enum HTTP_SESSION_QUERY_TYPE : uint32_t {
    HTTP_SESSION_QUERY_RESPONSE_CODE = 0,
    HTTP_SESSION_QUERY_CONTENT_LENGTH = 1,
    HTTP_SESSION_QUERY_LOCATION = 2,
    HTTP_SESSION_QUERY_RAW_HEADERS = 3,
    HTTP_SESSION_QUERY_NOT_IMPLEMENTED = 4,
};

// Handed to the verification callback, which interprets it.
enum HTTP_CERT_TRUST_MODE : uint32_t {
    HTTP_CERT_TRUST_MODE_HEADEND_PROBE = 3,
};

// A proxy for a probe; the flag is carried but not read.
struct PROXY_DATA {
    bool bProxyFromConnection = false;
    std::string proxyServer;
    SecureString<std::string> proxyUser;
    SecureString<std::string> proxyPassword;
};

// Decides on a server certificate the session has not seen yet: 0 accepts;
// reasons receives the confirm reasons of a refusal.
using HttpSessionCertVerifyCB = long (*)(void* context, X509_STORE_CTX* store, eCertContextID certContext,
                                         const std::string& host, HTTP_CERT_TRUST_MODE mode,
                                         const std::string& knownThumbprint, unsigned int& reasons);
// libcurl's progress function: non-zero aborts the transfer.
using HttpSessionProgressCB = int (*)(void* context, double downloadTotal, double downloaded, double uploadTotal,
                                      double uploaded);

class IHttpSession {
public:
    virtual ~IHttpSession() = default;

    // The operations, in the order every session keeps.
    virtual long OpenRequest(const std::string& url, uint32_t flags, void* context, HTTP_SESSION_VERB verb) = 0;
    virtual void CloseRequest() = 0;
    virtual long SetRequestHeader(const std::string& name, const std::string& value) = 0;
    virtual void SetDownloadToBuffer(bool toBuffer) = 0;
    virtual long SendRequest(unsigned int& curlCode, bool retry, void* data, unsigned int length, void* context) = 0;
    virtual long QueryOption(unsigned int& curlCode, HTTP_SESSION_OPTIONS option, void* value) = 0;
    virtual long SetOption(void* handle, unsigned int& curlCode, HTTP_SESSION_OPTIONS option, ...) = 0;
    // Two-phase: a short length gives INSUFFICIENT_BUFFER and the needed size.
    virtual long HttpQueryHeaders(unsigned int& curlCode, HTTP_SESSION_QUERY_TYPE query, void* buffer,
                                  unsigned int* length, unsigned int* index) = 0;
    virtual long GetServerCert(std::vector<unsigned char>& der) = 0;
    virtual long GetServerCertThumbprint(std::string& thumbprint) = 0;
    virtual long GetProxyServer(char* buffer, unsigned long& length) = 0;
    virtual long GetProxyUser(char* buffer, unsigned long& length) = 0;
    virtual long GetProxyPassword(char* buffer, unsigned long& length) = 0;
    virtual long GetProxyAuthority(char* buffer, unsigned long& length) = 0;
    virtual long GetStatusCode(unsigned int& curlCode, unsigned int* status) = 0;
    virtual long GetContentLength(unsigned int& curlCode, unsigned int* length) = 0;
    virtual long GetResponseHeaders(unsigned int& curlCode, std::string& headers) = 0;
    // Whether the failure was handled (another proxy is in place); result
    // receives the session's code for it.
    virtual bool HandleError(unsigned int curlCode, long& result) = 0;
    virtual long ReadFile(void* buffer, unsigned int size, unsigned int& read) = 0;
    virtual long WriteFile(const void* buffer, unsigned int size) = 0;
    // A C stdio stream that receives the body.
    virtual long SetDestinationFileHandle(void* file) = 0;
    virtual long GetDownloadedFile(std::vector<unsigned char>& bytes) = 0;
};
