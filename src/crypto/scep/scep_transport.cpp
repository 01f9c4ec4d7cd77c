/*
 * Carries SCEP exchanges as HTTP/1.0 over plain IPv4 TCP sockets. A peer holds the destination,
 * optional proxy, path, timeout and capability bits; make_http_get_string turns it and a message
 * into request text. send_msg then opens a connection, sends the text, reads until the server
 * closes, and stores the raw bytes in an http_reply_t. scep_analyze_http_response must run after
 * that: it checks status line and content type and points the payload into the same buffer. The
 * buffer therefore has to outlive every use of the payload, until http_reply_cleanup or the next
 * successful send_msg frees it.
 */
#include "crypto/scep/scep_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_logging.h"

// The MIME strings are looked for as case-sensitive substrings of the Content-Type value, so
// parameters after the type do no harm. This one is not contained in the ca-ra type below, so the
// two cannot be confused whatever the order of the tests.
const char* const scep_mime_getca_str = "application/x-x509-ca-cert";
const char* const scep_mime_getca_ra_str = "application/x-x509-ca-ra-cert";
const char* const scep_mime_getra_ca_other_str = "application/x-x509-ra-ca-certs";
const char* const scep_mime_pki_str = "application/x-pki-message";
// Covers replies whose type lacks the "application/" prefix. It is itself a substring of
// scep_mime_pki_str.
const char* const scep_mime_pki_other_str = "x-pki-message";
const char* const scep_mime_pkix_crl_str = "application/pkix-crl";
const char* const operation_str = "operation";
const char* const message_str = "message";
const char* const pkioperation_str = "PKIOperation";
const char* const getcacaps_str = "GetCACaps";
const char* const getcacert_str = "GetCACert";
const char* const getnextcacert_str = "GetNextCACert";
const char* const getcacertchain_str = "GetCACertChain";
// Stands in wherever a peer has no cgiPath, both in request targets and in scep_peer_url_get.
const char* const pkiclient_str = "/cgi-bin/pkiclient.exe";
const char* const scep_default_ca_identifier = "CAIdentifier";

namespace {

constexpr int kDefaultPort = 80;
// A bit mask tested against peer->caps, not a count; scep_peer_caps_add is what sets it.
constexpr int kCapPostPkiOperation = 4;

// Counts the terminator in, so "abc" copies 4 bytes. Null comes back both for null input and for a
// failed copy; callers that must tell these apart test their input again, as scep_peer_proxy_set
// does.
char* CopyString(const char* text)
{
    return text != nullptr ? static_cast<char*>(memdup(text, static_cast<int>(std::strlen(text) + 1))) : nullptr;
}

// Wipes before freeing, since freed heap memory keeps its contents. OPENSSL_cleanse is used
// because a compiler may drop a plain memset on memory about to be freed. The reference lets the
// caller's pointer become null, so a second call does nothing.
void FreeSecret(char*& text)
{
    if (text != nullptr)
        OPENSSL_cleanse(text, std::strlen(text));
    std::free(text);
    text = nullptr;
}

bool HoldsLineBreak(std::string_view text) { return text.find_first_of("\r\n", 0) != std::string_view::npos; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    // The size test comes first: a string_view has no terminator, and strncasecmp could otherwise
    // read past its end.
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The text after the first space of a header line, or empty.
std::string_view AfterFirstSpace(std::string_view line)
{
    const size_t space = line.find(' ');
    return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

// Leading decimal digits; false when there are none or the number is too big.
bool LeadingNumber(std::string_view text, long& value)
{
    size_t i = 0;
    bool negative = false;
    // One sign is accepted, and reading stops at the first non-digit, so "-5x" gives -5. On
    // failure value is left untouched, which lets callers keep a default in it.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    long number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Tested before the multiplication, because signed overflow is undefined. Any number
        // passing it satisfies number * 10 + 9 <= LONG_MAX; the price is that a few values just
        // below LONG_MAX are refused too.
        if (number > (LONG_MAX - 9) / 10)
            return false;
        number = number * 10 + (text[i] - '0');
    }
    value = negative ? -number : number;
    return true;
}

// The HTTP target of a request: absolute through a proxy, the path otherwise.
std::string Target(const scep_peer_t* peer)
{
    std::string target;
    if (peer->proxyHost != nullptr) {
        // A proxy needs the real server named in the target, since the TCP connection goes to the
        // proxy itself. peer->host has to be set by now, as a null pointer cannot be appended to a
        // string.
        target = std::string("http://") + peer->host;
        // Port 8080 adds ":8080", while port 80 adds nothing because it is implied by the scheme.
        if (peer->port != kDefaultPort) {
            // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic push
            #pragma GCC diagnostic ignored "-Wrestrict"
            #endif
            target += ":" + std::to_string(peer->port);
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic pop
            #endif
        }
    }
    target += peer->cgiPath != nullptr ? peer->cgiPath : pkiclient_str;
    return target;
}

} // namespace

// The zero fill is relied on: the setters free the previous pointer before storing a new one,
// which is harmless for null. Port stays 0 until set, and scep_get_dest_info reads that as "use
// the default".
scep_peer_t* scep_peer_new() { return static_cast<scep_peer_t*>(std::calloc(1, sizeof(scep_peer_t))); }

void scep_peer_destroy(scep_peer_t* peer)
{
    if (peer == nullptr)
        return;
    std::free(peer->host);
    std::free(peer->proxyHost);
    std::free(peer->proxyUser);
    // The only field freed through FreeSecret, so the password bytes are wiped first.
    FreeSecret(peer->proxyPassword);
    std::free(peer->cgiPath);
    std::memset(peer, 0, sizeof(*peer));
    std::free(peer);
}

int scep_peer_host_set(scep_peer_t* peer, const char* host, int port)
{
    if (peer == nullptr || host == nullptr || *host == '\0')
        return SCEP_FAILURE;
    // Copied before the old host is freed, so a failed allocation leaves the peer as it was, and
    // host may even be the pointer that scep_peer_host_get returned.
    char* copy = CopyString(host);
    if (copy == nullptr)
        return SCEP_FAILURE;
    std::free(peer->host);
    peer->host = copy;
    peer->port = port != 0 ? port : kDefaultPort;
    return SCEP_SUCCESS;
}

// The returned text belongs to the peer and dies with the next scep_peer_host_set or
// scep_peer_destroy. The port is written even when no host is set, but not for a null peer.
const char* scep_peer_host_get(const scep_peer_t* peer, int* port)
{
    if (peer == nullptr)
        return nullptr;
    if (port != nullptr)
        *port = peer->port;
    return peer->host;
}

// Replaces all proxy fields or none: the three copies are made first, and the peer is touched only
// once they have all succeeded. An empty user or password is stored as null, dropping an earlier
// one.
int scep_peer_proxy_set(scep_peer_t* peer, const char* host, int port, const char* user, const char* password)
{
    if (peer == nullptr || host == nullptr || *host == '\0')
        return SCEP_FAILURE;
    char* hostCopy = CopyString(host);
    char* userCopy = user != nullptr && *user != '\0' ? CopyString(user) : nullptr;
    char* passwordCopy = password != nullptr && *password != '\0' ? CopyString(password) : nullptr;
    // A null copy counts as a failure only if there was text to copy; otherwise it just means the
    // caller gave none.
    if (hostCopy == nullptr || (user != nullptr && *user != '\0' && userCopy == nullptr) ||
        (password != nullptr && *password != '\0' && passwordCopy == nullptr)) {
        std::free(hostCopy);
        std::free(userCopy);
        FreeSecret(passwordCopy);
        return SCEP_FAILURE;
    }
    std::free(peer->proxyHost);
    std::free(peer->proxyUser);
    FreeSecret(peer->proxyPassword);
    peer->proxyHost = hostCopy;
    peer->proxyUser = userCopy;
    peer->proxyPassword = passwordCopy;
    // Port 0 is kept as it is and becomes the default later, in scep_get_dest_info.
    peer->proxyPort = static_cast<uint16_t>(port);
    return SCEP_SUCCESS;
}

int scep_peer_transport_set(scep_peer_t* peer, int transport)
{
    // Plain HTTP is the one transport that can be set here; a peer marked HTTPS can come only from
    // scep_url_to_peer.
    if (peer == nullptr || transport != SCEP_TRANSPORT_HTTP)
        return SCEP_FAILURE;
    peer->transport = transport;
    return SCEP_SUCCESS;
}

int scep_peer_transport_get(const scep_peer_t* peer) { return peer != nullptr ? peer->transport : 0; }

int scep_peer_timeout_set(scep_peer_t* peer, int seconds)
{
    if (peer == nullptr)
        return SCEP_FAILURE;
    // Stored unchecked; scep_open_connection applies it only when it is above 0, so 0 or less
    // means no limit.
    peer->timeout = seconds;
    return SCEP_SUCCESS;
}

int scep_peer_cgi_set(scep_peer_t* peer, const char* path)
{
    if (peer == nullptr)
        return SCEP_FAILURE;
    if (path != nullptr && *path != '\0') {
        char* copy = CopyString(path);
        if (copy != nullptr) {
            std::free(peer->cgiPath);
            peer->cgiPath = copy;
        }
    }
    // The result tells whether the peer has a path now, not whether this call stored one. An empty
    // path thus succeeds when a path was set earlier. On a new peer the result does show a failed
    // copy, which scep_url_to_peer depends on.
    return peer->cgiPath != nullptr ? SCEP_SUCCESS : SCEP_FAILURE;
}

const char* scep_peer_cgi_get(const scep_peer_t* peer) { return peer != nullptr ? peer->cgiPath : nullptr; }

int scep_peer_caps_add(scep_peer_t* peer, int bits)
{
    if (peer == nullptr)
        return SCEP_FAILURE;
    // Bits are only added, so capabilities pile up over the life of the peer. Bit 4 switches
    // PKIOperation from GET to POST in make_http_get_string.
    peer->caps |= bits;
    return SCEP_SUCCESS;
}

int scep_peer_caps_get(const scep_peer_t* peer) { return peer != nullptr ? peer->caps : 0; }

// Works like snprintf: it returns the size needed, terminator included, whatever the buffer holds,
// so a null buffer can be used to ask for the size. Host "ca", port 8080 and path "/x" make 7 + 2
// + 5 + 2 = 16 characters, so 17 is returned. A result above size means the text was cut. The
// proxy plays no part.
int scep_peer_url_get(const scep_peer_t* peer, char* buffer, size_t size)
{
    if (peer == nullptr)
        return 0;
    std::string url = std::string("http://") + (peer->host != nullptr ? peer->host : "");
    if (peer->port != kDefaultPort) {
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        url += ":" + std::to_string(peer->port);
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
    url += peer->cgiPath != nullptr ? peer->cgiPath : pkiclient_str;
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, size, "%s", url.c_str());
    return static_cast<int>(url.size() + 1);
}

// Splits the text at slashes into scheme, authority and path and returns a new peer, to be
// released with scep_peer_destroy, or null if a piece is missing or unusable.
scep_peer_t* scep_url_to_peer(const char* url)
{
    if (url == nullptr)
        return nullptr;
    const std::string_view text(url);
    size_t slash = text.find('/');
    // Without a slash this is the whole text; the npos test after the scheme check then refuses
    // it.
    const std::string_view scheme = text.substr(0, slash);
    if (scheme.empty())
        return nullptr;
    int transport;
    // The colon is part of the prefix, so "https:" does not match here and the order of the two
    // tests is free.
    if (StartsWithNoCase(scheme, "http:")) {
        transport = SCEP_TRANSPORT_HTTP;
    } else if (StartsWithNoCase(scheme, "https:")) {
        transport = SCEP_TRANSPORT_HTTPS;
    } else {
        scep_log(SCEP_LOG_ERROR, "Unknown transport %s", std::string(scheme).c_str());
        return nullptr;
    }
    if (slash == std::string_view::npos)
        return nullptr;
    // The authority: the next piece, or the one after an empty one ("//").
    size_t start = slash + 1;
    slash = text.find('/', start);
    std::string_view authority = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // For "http:" followed by "//h/p", the search from index 6 finds a slash at once and gives an
    // empty piece; this second step starts at 7 and takes "h". A single slash after the scheme
    // works as well, since the first piece is then not empty.
    if (authority.empty() && slash != std::string_view::npos) {
        start = slash + 1;
        slash = text.find('/', start);
        authority = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    }
    if (authority.empty())
        return nullptr;
    // Refused rather than parsed: the colon search below would otherwise take a user name for the
    // host. The message leaves out the URL, keeping the password out of the log.
    if (authority.find('@') != std::string_view::npos) {
        scep_log(SCEP_LOG_ERROR, "username and password encoding in the url is not yet supported.");
        return nullptr;
    }
    std::string host(authority);
    int port = kDefaultPort;
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        host = std::string(authority.substr(0, colon));
        long number = 0;
        // "ca:8080" gives host "ca" and port 8080. Text without leading digits, or a number
        // outside int, gives 0, which scep_get_dest_info replaces by the default for plain HTTP.
        port = LeadingNumber(authority.substr(colon + 1), number) && number >= INT_MIN && number <= INT_MAX
                   ? static_cast<int>(number)
                   : 0;
    }
    // Everything after the slash that ended the authority, later slashes included; that slash
    // itself is put back when path is built. An empty rest stores no path, so the default one
    // applies.
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);

    scep_peer_t* peer = scep_peer_new();
    if (peer == nullptr)
        return nullptr;
    peer->transport = transport;
    peer->port = port;
    peer->host = host.empty() ? nullptr : CopyString(host.c_str());
    // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wrestrict"
    #endif
    const std::string path = "/" + std::string(rest);
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic pop
    #endif
    // An authority such as ":80" has an empty host and ends here. scep_peer_destroy copes with the
    // half-filled peer because its unset pointers are null.
    if (peer->host == nullptr || (!rest.empty() && scep_peer_cgi_set(peer, path.c_str()) != SCEP_SUCCESS)) {
        scep_peer_destroy(peer);
        return nullptr;
    }
    return peer;
}

// Chooses where the TCP connection goes, which is the proxy whenever one is set. *host points into
// the peer and is not a copy. Use the outputs only on success: host and port may already be
// written when the transport test fails.
int scep_get_dest_info(const scep_peer_t* peer, const char** host, int* port, int* timeout)
{
    if (peer == nullptr || host == nullptr || port == nullptr || timeout == nullptr ||
        (peer->host == nullptr && peer->proxyHost == nullptr))
        return SCEP_FAILURE;
    if (peer->proxyHost != nullptr) {
        *host = peer->proxyHost;
        *port = peer->proxyPort;
    } else {
        *host = peer->host;
        *port = peer->port;
    }
    // Covers a proxy port of 0 as well as a server port that was never set or could not be parsed.
    if (*port == 0) {
        if (peer->transport != SCEP_TRANSPORT_HTTP) {
            scep_log(SCEP_LOG_ERROR, "transport is not HTTP");
            return SCEP_FAILURE;
        }
        *port = kDefaultPort;
    }
    *timeout = peer->timeout;
    return SCEP_SUCCESS;
}

// Not a general URL encoder: just these four bytes are escaped, and others such as '%', '&' and
// '/' pass through, which suits base64 text. "ab+/=" becomes "ab%2B/%3D". The input must hold no
// zero byte, since the final copy stops at the first one. The result is the caller's to free.
char* url_encode(const unsigned char* data, size_t length)
{
    std::string encoded;
    try {
        // Leaves room for some escapes, each of which adds two characters; the string grows by
        // itself if there are more.
        encoded.reserve(length + length / 8);
        for (size_t i = 0; i < length; ++i) {
            switch (data[i]) {
            case '\n':
                encoded += "%0A";
                break;
            case '+':
                encoded += "%2B";
                break;
            case '-':
                encoded += "%2D";
                break;
            case '=':
                encoded += "%3D";
                break;
            default:
                encoded += static_cast<char>(data[i]);
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return CopyString(encoded.c_str());
}

// Builds a POST when the operation is PKIOperation and the peer has the POST capability, and a GET
// otherwise. A GET carries the message inside the request line exactly as given, so it has to be
// encoded beforehand, for instance with url_encode. The result is allocated with malloc and owned
// by the caller.
char* make_http_get_string(const scep_peer_t* peer, const char* operation, const unsigned char* message,
                           size_t messageLength, size_t* textLength)
{
    // Zeroed first, so every failure leaves a length of 0.
    if (textLength != nullptr)
        *textLength = 0;
    if (peer == nullptr || operation == nullptr || (message == nullptr && messageLength != 0))
        return nullptr;
    const bool post = std::strcmp(operation, pkioperation_str) == 0 && (peer->caps & kCapPostPkiOperation) != 0;
    const std::string_view messageText(reinterpret_cast<const char*>(message), messageLength);
    // A line break in what goes into the request line would end it early and start lines of its own.
    if (HoldsLineBreak(Target(peer)) || HoldsLineBreak(operation) || (!post && HoldsLineBreak(messageText))) {
        scep_log(SCEP_LOG_ERROR, "Request text holds a line break.");
        return nullptr;
    }
    std::string text;
    try {
        char header[64];
        std::snprintf(header, sizeof(header), "%s: %d", "Content-Length", post ? static_cast<int>(messageLength) : 0);
        if (post) {
            // HTTP/1.0 without keep-alive matters here: the server closes the connection after its
            // reply, and scep_read_response takes that close as the end of the message.
            text = "POST " + Target(peer) + "?" + operation_str + "=" + operation + " HTTP/1.0\r\n" + header +
                   "\r\n\r\n";
            text.append(messageText);
        } else {
            text = "GET " + Target(peer) + "?" + operation_str + "=" + operation + "&" + message_str + "=" +
                   std::string(messageText) + " HTTP/1.0\r\n" + header + "\r\n\r\n";
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // A POST body may hold zero bytes, so the text is copied by size and callers should pass
    // textLength on. The terminator added here is not counted in it.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    if (textLength != nullptr)
        *textLength = text.size();
    return copy;
}

// POSIX sockets need no process-wide setup, so this and the cleanup have nothing to do.
int scep_socketlib_init() { return SCEP_SUCCESS; }

int scep_socketlib_cleanup() { return SCEP_SUCCESS; }

// Returns a connected descriptor that the caller must close, or -1. Only the first IPv4 address
// found for the host is tried.
int scep_open_connection(const char* host, int port, int timeoutSeconds)
{
    if (host == nullptr)
        return -1;
    // Checked before the cast to uint16_t below, which would silently wrap: 65616 would turn into
    // 80.
    if (port <= 0 || port > 65535) {
        scep_log(SCEP_LOG_ERROR, "cannot connect socket: %s", "invalid port");
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service name is passed, so the address comes back without a port; it is filled in below,
    // in network byte order.
    const int resolved = getaddrinfo(host, nullptr, &hints, &found);
    if (resolved != 0 || found == nullptr) {
        scep_log(SCEP_LOG_ERROR, "unknown host '%s' getaddrinfo %s", host, gai_strerror(resolved));
        if (found != nullptr)
            freeaddrinfo(found);
        return -1;
    }
    sockaddr_in address{};
    // Copied out because freeaddrinfo releases the memory that ai_addr points to.
    std::memcpy(&address, found->ai_addr, sizeof(address));
    freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));

    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started by this process.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        scep_log(SCEP_LOG_ERROR, "cannot open socket: %s", std::strerror(errno));
        return -1;
    }
    // Set before connect because on Linux the send timeout bounds the connect as well. Each limit
    // applies to a single blocking call, so a slow but steady reply may take longer in total.
    if (timeoutSeconds > 0) {
        timeval limit{};
        limit.tv_sec = timeoutSeconds;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
            scep_log(SCEP_LOG_ERROR, "Error setting Snd Timeout for Blocking: %s", std::strerror(errno));
            close(fd);
            return -1;
        }
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
            scep_log(SCEP_LOG_ERROR, "Error setting Timeout for Blocking: %s", std::strerror(errno));
            close(fd);
            return -1;
        }
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        scep_log(SCEP_LOG_ERROR, "cannot connect socket: %s", std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void scep_close_connection(int* fd)
{
    if (fd == nullptr || *fd == -1)
        return;
    // The descriptor is given up even if close reports an error, since Linux has released it by
    // then and a retry could hit a number already in use elsewhere. The -1 makes a repeated call
    // harmless.
    if (close(*fd) != 0)
        scep_log(SCEP_LOG_ERROR, "%s", std::strerror(errno));
    *fd = -1;
}

// Repeats send until all bytes are accepted: if 3000 of 5000 go out first, the next call sends
// 2000 from offset 3000. The return value is the count really sent, so anything below length means
// failure.
size_t scep_send_message(int fd, const unsigned char* data, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
        // SIGPIPE would end the process.
        const ssize_t step = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            break;
        sent += static_cast<size_t>(step);
    }
    if (sent == 0 && length > 0)
        scep_log(SCEP_LOG_ERROR, "cannot send: %s", std::strerror(errno));
    return sent;
}

// Collects bytes until the server closes the connection. The caller frees *out, and must do so
// even for a result of 0, because a connection closed without data still yields a one-byte buffer.
size_t scep_read_response(int fd, unsigned char** out)
{
    if (out == nullptr)
        return 0;
    *out = nullptr;
    std::vector<unsigned char> reply;
    unsigned char chunk[16384];
    int emptyTries = 0;
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A receive timeout lands here too, so a server that sends its reply but keeps the
        // connection open ends in failure.
        if (got < 0) {
            // Part of a reply is no reply: the caller never sees a cut message.
            scep_log(SCEP_LOG_ERROR, "Reading the reply failed: %s", std::strerror(errno));
            return 0;
        }
        if (got == 0) {
            // Once data has arrived, a zero read is the normal end. Before that, three are
            // tolerated and the fourth ends the loop.
            if (!reply.empty() || ++emptyTries > 3)
                break;
            continue;
        }
        // Checked before the chunk is appended, so the collected reply never grows past the limit.
        if (reply.size() + static_cast<size_t>(got) > SCEP_MAX_REPLY_BYTES) {
            scep_log(SCEP_LOG_ERROR, "Reply larger than %d bytes refused.", static_cast<int>(SCEP_MAX_REPLY_BYTES));
            return 0;
        }
        try {
            reply.insert(reply.end(), chunk, chunk + got);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    // The extra byte holds a terminator, so a text reply can be read as a C string; it is not part
    // of the returned length.
    auto* buffer = static_cast<unsigned char*>(std::malloc(reply.size() + 1));
    if (buffer == nullptr)
        return 0;
    if (!reply.empty())
        std::memcpy(buffer, reply.data(), reply.size());
    buffer[reply.size()] = '\0';
    *out = buffer;
    return reply.size();
}

// Returns a positive value when the descriptor is ready, 0 on timeout and -1 on error. With
// seconds at 0 or below it waits without limit.
int scep_wait_for_data(int fd, int seconds)
{
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps signals from stretching the wait: interrupted after 2 of 5 seconds,
    // the next poll gets about 3000 ms. The steady clock is unaffected by changes to the system
    // time.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    for (;;) {
        int timeout = -1;
        if (seconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Must not go below 0, because poll takes a negative timeout as "wait forever".
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd watched{fd, POLLIN, 0};
        const int ready = poll(&watched, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            scep_log(SCEP_LOG_ERROR, "select failed: %s", std::strerror(errno));
            return -1;
        }
        if (ready == 0) {
            scep_log(SCEP_LOG_ERROR, "select timed out");
            return 0;
        }
        // Hang-up and error count as ready, since the next read reports them. What remains, such
        // as POLLNVAL for a bad descriptor, is an error.
        if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            scep_log(SCEP_LOG_ERROR, "select said we have data, but we don't?");
            return -1;
        }
        return ready;
    }
}

void scep_sleep(int seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// On success the connection stays open and the descriptor passes to the caller, who reads the
// reply from it and closes it; every failure gives a negative value with nothing left open.
int scep_send_msg(const scep_peer_t* peer, const unsigned char* data, size_t length)
{
    const char* host = nullptr;
    int port = 0;
    int timeout = 0;
    if (peer == nullptr || data == nullptr || length == 0 ||
        scep_get_dest_info(peer, &host, &port, &timeout) != SCEP_SUCCESS)
        return -1;
    int fd = scep_open_connection(host, port, timeout);
    if (fd < 0)
        return fd;
    const size_t sent = scep_send_message(fd, data, length);
    if (sent != length) {
        scep_log(SCEP_LOG_ERROR, "Bytes sent wasn't what we asked to be sent.");
        scep_close_connection(&fd);
        return -1;
    }
    scep_log(SCEP_LOG_INFO, "Sent %d bytes", static_cast<int>(sent));
    return fd;
}

// Runs one exchange on a connection of its own. The reply must be zeroed or hold an earlier
// result, because its old buffer is freed on success; on failure it is left unchanged.
int send_msg(const scep_peer_t* peer, http_reply_t* reply, const char* text, size_t textLength)
{
    if (reply == nullptr || text == nullptr)
        return SCEP_FAILURE;
    // A length of 0 means C text. A request with a binary body needs its real length, as strlen
    // would stop at the first zero byte.
    if (textLength == 0)
        textLength = std::strlen(text);
    int fd = scep_send_msg(peer, reinterpret_cast<const unsigned char*>(text), textLength);
    // Also the result when the peer has no usable destination or the request could not be sent in
    // full.
    if (fd < 0)
        return SCEP_NO_CONNECTION;
    unsigned char* buffer = nullptr;
    const size_t length = scep_read_response(fd, &buffer);
    scep_close_connection(&fd);
    if (length == 0) {
        std::free(buffer);
        scep_log(SCEP_LOG_ERROR, "No reply received.");
        return SCEP_FAILURE;
    }
    std::free(reply->buffer);
    reply->buffer = buffer;
    reply->length = length;
    // The old payload pointed into the buffer just freed. httpStatus and replyKind keep their
    // earlier values until scep_analyze_http_response runs.
    reply->payload = nullptr;
    reply->payloadLength = 0;
    return SCEP_SUCCESS;
}

void http_reply_cleanup(http_reply_t* reply)
{
    if (reply == nullptr)
        return;
    std::free(reply->buffer);
    // Payload is not freed by itself, as it lies inside buffer. Clearing the fields lets the
    // struct be used again or cleaned up twice; the struct itself stays with the caller.
    std::memset(reply, 0, sizeof(*reply));
}

// Returns the payload length, where 0 is a valid result, or -1 if the reply is malformed or of the
// wrong type. The status code is recorded but not judged, so callers have to check httpStatus
// themselves.
int scep_analyze_http_response(http_reply_t* reply, int expectation)
{
    if (reply == nullptr || reply->buffer == nullptr || reply->length == 0)
        return -1;
    if (reply->length > SCEP_MAX_REPLY_BYTES) {
        scep_log(SCEP_LOG_ERROR, "Reply larger than %d bytes refused.", static_cast<int>(SCEP_MAX_REPLY_BYTES));
        return -1;
    }
    // Reset first, so a reply refused early does not show the status of a previous one.
    reply->httpStatus = -1;
    const std::string_view all(reinterpret_cast<const char*>(reply->buffer), static_cast<size_t>(reply->length));
    const size_t statusEnd = all.find_first_of("\r\n");
    const std::string_view status = all.substr(0, statusEnd);
    // The view is not terminated, hence the explicit length in the format.
    if (!status.empty())
        scep_log(SCEP_LOG_INFO, "Http response is <%.*s>", static_cast<int>(status.size()), status.data());

    const size_t firstSpace = status.find(' ');
    const std::string_view protocol = status.substr(0, firstSpace);
    // "HTTP/1.1 200 OK" splits at the first space into "HTTP/1.1", tested here, and a rest that
    // yields the code 200.
    if (protocol.find("HTTP/") == std::string_view::npos) {
        scep_log(SCEP_LOG_ERROR, "Bad http response (no HTTP/ string).");
        return -1;
    }
    long code = -1;
    if (firstSpace != std::string_view::npos) {
        std::string_view rest = status.substr(firstSpace + 1);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        // The code stays -1 when no number is found; a number with a minus sign is caught by the
        // test for negative codes below.
        if (!LeadingNumber(rest.substr(0, rest.find(' ')), code) || code > INT_MAX)
            code = -1;
    }
    if (code < 0) {
        scep_log(SCEP_LOG_ERROR, "Bad http response (no return code).");
        return -1;
    }
    reply->httpStatus = static_cast<int32_t>(code);

    size_t bodyStart;
    // The blank line may be written in several ways, and its length sets the body offset: headers
    // of 100 bytes followed by CR LF CR LF put the body at 104. separator keeps the position that
    // matched, which later marks the end of the headers.
    size_t separator = all.find("\r\n\r\n");
    if (separator != std::string_view::npos) {
        bodyStart = separator + 4;
    } else if ((separator = all.find("\n\n")) != std::string_view::npos) {
        bodyStart = separator + 2;
    } else if ((separator = all.find("\n\r\n\r")) != std::string_view::npos) {
        bodyStart = separator + 4;
    } else {
        scep_log(SCEP_LOG_ERROR, "Bad http response (no data).");
        return -1;
    }
    scep_log(SCEP_LOG_INFO, "server returned status code %d", reply->httpStatus);

    std::string_view contentType;
    bool haveContentType = false;
    long announcedLength = -1;
    std::string_view headers = all.substr(0, separator);
    // Drops the status line. statusEnd cannot lie beyond the headers, since each separator begins
    // with a line break.
    headers.remove_prefix(statusEnd == std::string_view::npos ? headers.size() : std::min(statusEnd, headers.size()));
    // CR LF counts as one break and takes two bytes, a lone CR or LF takes one; the loop below
    // steps the same way.
    if (!headers.empty() && (headers.front() == '\r' || headers.front() == '\n'))
        headers.remove_prefix(headers.size() > 1 && headers[0] == '\r' && headers[1] == '\n' ? 2 : 1);
    while (!headers.empty()) {
        const size_t end = headers.find_first_of("\r\n");
        const std::string_view line = headers.substr(0, end);
        if (line.empty())
            break;
        scep_log(SCEP_LOG_INFO, "header info: <%.*s>", static_cast<int>(line.size()), line.data());
        // Header names are compared without regard to case, as HTTP requires. If a header is
        // repeated, the last one counts.
        if (StartsWithNoCase(line, "Content-Type")) {
            contentType = AfterFirstSpace(line);
            haveContentType = true;
        } else if (StartsWithNoCase(line, "Content-Length")) {
            long value = 0;
            // An unreadable number leaves -1, which means "not announced" in the comparison at the
            // end.
            if (LeadingNumber(AfterFirstSpace(line), value))
                announcedLength = value;
        }
        // The last header has no line break after it, because the headers were cut at the
        // separator.
        if (end == std::string_view::npos)
            break;
        headers.remove_prefix(end);
        headers.remove_prefix(headers.size() > 1 && headers[0] == '\r' && headers[1] == '\n' ? 2 : 1);
    }

    const std::string typeText(contentType);
    auto contains = [&typeText](const char* wanted) { return typeText.find(wanted) != std::string::npos; };
    auto noType = [] {
        scep_log(SCEP_LOG_ERROR, "No mime-type found in reply!");
        scep_log(SCEP_LOG_ERROR, "wrong MIME content type");
        return -1;
    };
    // The expected operation decides which types are accepted and which replyKind is recorded; the
    // default case handles PKI messages and any expectation not listed.
    switch (expectation) {
    case SCEP_EXPECT_GETCACERT:
        if (!haveContentType)
            return noType();
        if (contains(scep_mime_getca_str)) {
            reply->replyKind = SCEP_REPLY_CA_CERT;
        } else if (contains(scep_mime_getca_ra_str) || contains(scep_mime_getra_ca_other_str)) {
            reply->replyKind = SCEP_REPLY_CA_RA_CERTS;
        } else {
            scep_log(SCEP_LOG_ERROR, "wrong MIME content type");
            return -1;
        }
        scep_log(SCEP_LOG_INFO, "MIME header: %s", typeText.c_str());
        break;
    case SCEP_EXPECT_GETNEXTCACERT:
        // A missing type and a wrong one share the same error here, and a single CA certificate
        // type is not accepted.
        if (haveContentType && (contains(scep_mime_getca_ra_str) || contains(scep_mime_getra_ca_other_str))) {
            reply->replyKind = SCEP_REPLY_CA_RA_CERTS;
            scep_log(SCEP_LOG_INFO, "MIME header: %s", typeText.c_str());
        } else {
            scep_log(SCEP_LOG_ERROR, "wrong MIME content type");
            return -1;
        }
        break;
    case SCEP_EXPECT_GETCRL:
        if (!haveContentType)
            return noType();
        if (contains(scep_mime_pkix_crl_str)) {
            reply->replyKind = SCEP_REPLY_CRL;
            scep_log(SCEP_LOG_INFO, "MIME header: %s", typeText.c_str());
        }
        break;
    // Capability replies are taken whatever their type, and replyKind is left as it was.
    case SCEP_EXPECT_GETCACAPS:
        break;
    default:
        if (!haveContentType)
            return noType();
        if (contains(scep_mime_pki_str) || contains(scep_mime_pki_other_str)) {
            reply->replyKind = SCEP_REPLY_PKI_MESSAGE;
            scep_log(SCEP_LOG_INFO, "MIME header: %s\n", typeText.c_str());
        } else {
            scep_log(SCEP_LOG_ERROR, "wrong MIME content type");
            return -1;
        }
        break;
    }

    // Measured from the bytes received, not from Content-Length; a mismatch is logged but does not
    // fail the reply.
    const size_t payloadLength = all.size() - bodyStart;
    if (announcedLength >= 0 && static_cast<size_t>(announcedLength) != payloadLength)
        scep_log(SCEP_LOG_ERROR, "Header Content-Length lied! (payload is %d)", static_cast<int>(payloadLength));
    if (payloadLength == 0)
        scep_log(SCEP_LOG_ERROR, "WARNING: payload len says it is 0 (this may be OK for some exchanges)");
    // Points into the reply buffer without copying, so it must not be freed separately. For a
    // buffer from scep_read_response, the terminator also ends the payload.
    reply->payload = reply->buffer + bodyStart;
    reply->payloadLength = static_cast<uint32_t>(payloadLength);
    return static_cast<int>(payloadLength);
}
