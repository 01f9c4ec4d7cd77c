#pragma once
// The SCEP library's way to the CA: the peer (CA address, proxy, CGI path,
// time-out, capabilities), the HTTP/1.0 request text of an operation, a
// blocking plain-HTTP socket transport and the analysis of a reply.
#include <cstddef>
#include <cstdint>

// Transports a URL may name; only HTTP is spoken.
constexpr int SCEP_TRANSPORT_HTTP = 0;
constexpr int SCEP_TRANSPORT_HTTPS = 1;

// Reply kinds, from the content type.
constexpr int SCEP_REPLY_CA_CERT = 1;
constexpr int SCEP_REPLY_CA_RA_CERTS = 3;
constexpr int SCEP_REPLY_PKI_MESSAGE = 5;
constexpr int SCEP_REPLY_CRL = 6;

// Reply expectations; the request kinds 2 (enrollment) and 3 (GetCert) expect a PKI message.
constexpr int SCEP_EXPECT_GETCACERT = 1;
constexpr int SCEP_EXPECT_GETCRL = 4;
constexpr int SCEP_EXPECT_GETCACAPS = 5;
constexpr int SCEP_EXPECT_GETNEXTCACERT = 6;

// A reply longer than this is refused rather than read on.
constexpr size_t SCEP_MAX_REPLY_BYTES = 4 * 1024 * 1024;

struct scep_peer_t {
    char* host;
    int32_t port;
    int32_t transport;
    char* proxyHost;
    int32_t proxyPort;
    char* proxyUser;
    char* proxyPassword;  // stored only; never logged or sent
    char* cgiPath;
    int32_t timeout;
    int32_t caps;
};

// Zeroed by the caller before first use; http_reply_cleanup releases it.
struct http_reply_t {
    int32_t replyKind;
    int32_t httpStatus;
    unsigned char* buffer;  // the whole reply, followed by an uncounted zero byte
    uint64_t length;
    unsigned char* payload; // into buffer
    uint32_t payloadLength;
};

extern const char* const scep_mime_getca_str;
extern const char* const scep_mime_getca_ra_str;
extern const char* const scep_mime_getra_ca_other_str;
extern const char* const scep_mime_pki_str;
extern const char* const scep_mime_pki_other_str;
extern const char* const scep_mime_pkix_crl_str;
extern const char* const operation_str;
extern const char* const message_str;
extern const char* const pkioperation_str;
extern const char* const getcacaps_str;
extern const char* const getcacert_str;
extern const char* const getnextcacert_str;
extern const char* const getcacertchain_str;
extern const char* const pkiclient_str;
extern const char* const scep_default_ca_identifier;

scep_peer_t* scep_peer_new();
void scep_peer_destroy(scep_peer_t* peer);
int scep_peer_host_set(scep_peer_t* peer, const char* host, int port);
const char* scep_peer_host_get(const scep_peer_t* peer, int* port);
int scep_peer_proxy_set(scep_peer_t* peer, const char* host, int port, const char* user, const char* password);
int scep_peer_transport_set(scep_peer_t* peer, int transport);
int scep_peer_transport_get(const scep_peer_t* peer);
int scep_peer_timeout_set(scep_peer_t* peer, int seconds);
int scep_peer_cgi_set(scep_peer_t* peer, const char* path);
const char* scep_peer_cgi_get(const scep_peer_t* peer);
int scep_peer_caps_add(scep_peer_t* peer, int bits);
int scep_peer_caps_get(const scep_peer_t* peer);
int scep_peer_url_get(const scep_peer_t* peer, char* buffer, size_t size);
scep_peer_t* scep_url_to_peer(const char* url);
int scep_get_dest_info(const scep_peer_t* peer, const char** host, int* port, int* timeout);

char* url_encode(const unsigned char* data, size_t length);
char* make_http_get_string(const scep_peer_t* peer, const char* operation, const unsigned char* message,
                           size_t messageLength, size_t* textLength);

int scep_socketlib_init();
int scep_socketlib_cleanup();
int scep_open_connection(const char* host, int port, int timeoutSeconds);
void scep_close_connection(int* fd);
size_t scep_send_message(int fd, const unsigned char* data, size_t length);
size_t scep_read_response(int fd, unsigned char** out);
int scep_wait_for_data(int fd, int seconds);
void scep_sleep(int seconds);
int scep_send_msg(const scep_peer_t* peer, const unsigned char* data, size_t length);
int send_msg(const scep_peer_t* peer, http_reply_t* reply, const char* text, size_t textLength);
void http_reply_cleanup(http_reply_t* reply);

int scep_analyze_http_response(http_reply_t* reply, int expectation);
