/*
 * Carries out the SCEP operations of a client: it builds a request text, sends it, checks the HTTP
 * reply and turns the payload into a capability set, a CA bundle, a CRL or a certificate. The
 * plain operations go through one GET in Exchange and then an analyze function. GetCRL and GetCert
 * need a signed and encrypted message, so they fill a request record, wrap it and hand it to
 * scep_request_send_and_poll, which also serves pending enrollments. Capabilities are kept in
 * peer->caps, where they decide between GET and POST and whether the next CA certificate may be
 * asked for.
 */
#include "crypto/scep/scep_operations.h"

#include <openssl/pkcs7.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_logging.h"
#include "crypto/scep/scep_request.h"

namespace {

// Ties a capability bit to the word used in a GetCaps reply and to the name written to the debug
// log. Parsing and listing share the one table, so an entry added there works in both directions.
struct Capability {
    int bit;
    const char* word;
    const char* loggedName;
};
// In the order pieces are matched and words are listed.
constexpr Capability kCapabilities[] = {
    {SCEP_CAPS_GET_NEXT_CA_CERT, "GetNextCACert", "SCEP_CAPS_GetNextCACert"},
    {SCEP_CAPS_POST_PKI_OPERATION, "POSTPKIOperation", "SCEP_CAPS_POSTPKIOperation"},
    {SCEP_CAPS_CERT_POLICY, "CertPolicy", "SCEP_CAPS_CertPolicy"},
    {SCEP_CAPS_RENEWAL, "Renewal", "SCEP_CAPS_Renewal"},
    {SCEP_CAPS_SHA512, "SHA-512", "SCEP_CAPS_SHA512"},
    {SCEP_CAPS_SHA256, "SHA-256", "SCEP_CAPS_SHA256"},
    {SCEP_CAPS_SHA1, "SHA-1", "SCEP_CAPS_SHA1"},
    {SCEP_CAPS_DES3, "DES3", "SCEP_CAPS_DES3"},
};

// Builds the GET text whose message is the CA identifier, or scep_default_ca_identifier when the
// caller passes null. The result is heap text that the caller releases with std::free; a null
// result means it could not be built.
char* GetText(const scep_peer_t* peer, const char* operation, const char* caIdentifier)
{
    const char* message = caIdentifier != nullptr ? caIdentifier : scep_default_ca_identifier;
    return make_http_get_string(peer, operation, reinterpret_cast<const unsigned char*>(message),
                                std::strlen(message), nullptr);
}

// One GET exchange; 3 with the reply in reply, 0 for an empty reply, 7 without a connection.
int Exchange(const scep_peer_t* peer, const char* operation, const char* caIdentifier, http_reply_t& reply)
{
    char* text = GetText(peer, operation, caIdentifier);
    if (text == nullptr)
        return SCEP_FAILURE;
    // The text is needed only for the send, so it is released before the result is looked at. The
    // reply stays with the caller, who runs http_reply_cleanup whatever the code is.
    const int rc = send_msg(peer, &reply, text, 0);
    std::free(text);
    return rc;
}

// Reduces the signature check to yes or no. A certificates-only PKCS#7 without signers and without
// content also gives true, see pkcs7_check_signature.
bool Signed(PKCS7* p7, const scep_cert_bundle_t* bundle)
{
    return pkcs7_check_signature(p7, bundle) == SCEP_SUCCESS;
}

} // namespace

char* scep_GetCaps_create_msg(const scep_peer_t* peer, const char* caIdentifier)
{
    return GetText(peer, getcacaps_str, caIdentifier);
}

char* scep_GetCaCert_create_msg(const scep_peer_t* peer, const char* caIdentifier)
{
    return GetText(peer, getcacert_str, caIdentifier);
}

char* scep_GetNextCaCert_create_msg(const scep_peer_t* peer, const char* caIdentifier)
{
    return GetText(peer, getnextcacert_str, caIdentifier);
}

char* scep_GetCRL_light_create_msg(const scep_peer_t* peer, const char* caIdentifier)
{
    return GetText(peer, "GetCRL", caIdentifier);
}

// Builds the PKIOperation text in one of two forms, chosen by the peer's capabilities. With the
// POST bit the binary message is passed on as it is; without it the message must fit into a URL.
// textLength is needed by callers because a binary message may hold zero bytes, where strlen would
// stop early.
char* scep_pkcs_create_msg(const scep_peer_t* peer, const unsigned char* message, uint32_t length,
                           size_t* textLength)
{
    if (peer == nullptr || message == nullptr || length == 0)
        return nullptr;
    if ((peer->caps & SCEP_CAPS_POST_PKI_OPERATION) != 0)
        return make_http_get_string(peer, pkioperation_str, message, length, textLength);
    // The GET form is encoded twice: Base64 makes text of the binary message, and url_encode then
    // escapes characters such as '+', '/' and '=' that have a meaning of their own in a query.
    unsigned char* encoded = nullptr;
    int encodedLength = 0;
    if (base64_encode(message, static_cast<int>(length), &encoded, &encodedLength) != SCEP_SUCCESS)
        return nullptr;
    char* escaped = url_encode(encoded, static_cast<size_t>(encodedLength));
    std::free(encoded);
    if (escaped == nullptr)
        return nullptr;
    char* text = make_http_get_string(peer, pkioperation_str, reinterpret_cast<const unsigned char*>(escaped),
                                      std::strlen(escaped), textLength);
    std::free(escaped);
    return text;
}

// Sends the already wrapped message of the record and returns the open descriptor, on which the
// caller waits for the reply and which the caller must close. Bad arguments, a text that cannot be
// built and a failed send all come back as -1.
int scep_send_p7_nonblock(const scep_request_t* request, const scep_peer_t* peer)
{
    if (request == nullptr || peer == nullptr)
        return -1;
    size_t textLength = 0;
    char* text = scep_pkcs_create_msg(peer, request->message, request->messageLength, &textLength);
    if (text == nullptr)
        return -1;
    const int fd = scep_send_msg(peer, reinterpret_cast<const unsigned char*>(text), textLength);
    std::free(text);
    return fd < 0 ? -1 : fd;
}

// Yields SCEP_CAPS_NONE_KNOWN rather than 0 for an unusable reply, so that a peer that did answer
// is not taken for one that was never asked.
int scep_GetCaps_analyze_response(http_reply_t* reply)
{
    if (scep_analyze_http_response(reply, SCEP_EXPECT_GETCACAPS) <= 0)
        return SCEP_CAPS_NONE_KNOWN;
    // The payload is a counted buffer, so it is copied into a string to get a terminator. The
    // parser takes a C string and therefore reads up to the first zero byte, if there is one.
    const std::string payload(reinterpret_cast<const char*>(reply->payload), reply->payloadLength);
    return scep_GetCaps_parse_caps_str(payload.c_str());
}

// Chooses the decoding by the reply kind: a PKCS#7 with several certificates or a single DER
// certificate. acceptNonCA is passed on only for the single certificate; the PKCS#7 branch does
// not use it. The caller owns the returned bundle, and null stands for every failure.
scep_cert_bundle_t* scep_GetCaCert_analyze_response_with_check_policy(http_reply_t* reply, bool acceptNonCA)
{
    if (scep_analyze_http_response(reply, SCEP_EXPECT_GETCACERT) < 1)
        return nullptr;
    const unsigned char* cursor = reply->payload;
    if (reply->replyKind == SCEP_REPLY_CA_RA_CERTS) {
        PKCS7* p7 = d2i_PKCS7(nullptr, &cursor, reply->payloadLength);
        if (p7 == nullptr) {
            scep_log(SCEP_LOG_ERROR, "error reading getcacert data");
            return nullptr;
        }
        STACK_OF(X509)* certs = find_certs_p7(p7);
        STACK_OF(X509)* reversed = certs != nullptr ? sk_X509_new_null() : nullptr;
        // Popping from the end and pushing turns the order A, B, C into C, B, A. Each certificate
        // changes owner on the way, so it is released once, with reversed. One whose push fails is
        // in neither stack and must be freed on the spot.
        while (reversed != nullptr && sk_X509_num(certs) > 0) {
            X509* cert = sk_X509_pop(certs);
            if (sk_X509_push(reversed, cert) == 0) {
                X509_free(cert);
                break;
            }
        }
        scep_cert_bundle_t* bundle = scep_stack_to_bundle(reversed, 1);
        sk_X509_pop_free(reversed, X509_free);
        // The signature is checked against the certificates just taken from the same message,
        // which is why the bundle has to be built first and is destroyed again when the check
        // fails.
        if (!Signed(p7, bundle)) {
            scep_log(SCEP_LOG_ERROR, "signature on getcacert failed.");
            scep_cert_bundle_destroy(bundle);
            bundle = nullptr;
        }
        PKCS7_free(p7);
        return bundle;
    }
    if (reply->replyKind == SCEP_REPLY_CA_CERT) {
        X509* cert = d2i_X509(nullptr, &cursor, reply->payloadLength);
        if (cert == nullptr) {
            scep_log(SCEP_LOG_ERROR, "error reading getcacert data");
            return nullptr;
        }
        // The bundle is built before the local certificate reference is dropped; the two null
        // arguments leave the other certificate places empty.
        scep_cert_bundle_t* bundle = scep_cert_bundle_new_with_check_policy(cert, nullptr, nullptr, acceptNonCA);
        X509_free(cert);
        return bundle;
    }
    scep_log(SCEP_LOG_ERROR, "Unknown mime type in getca-analyze.");
    return nullptr;
}

scep_cert_bundle_t* scep_GetCaCert_analyze_response(http_reply_t* reply)
{
    return scep_GetCaCert_analyze_response_with_check_policy(reply, false);
}

// Reads the CA's rollover reply, which is nested: the outer PKCS#7 must verify against the current
// bundle, and its content is a second PKCS#7 holding the coming certificates. The current CA
// certificate is needed for the later filtering, so a bundle without one is refused before the
// reply is looked at.
scep_cert_bundle_t* scep_GetNextCaCert_analyze_response(const scep_cert_bundle_t* currentBundle, http_reply_t* reply)
{
    X509* currentCa = scep_cacert_get(currentBundle);
    if (currentCa == nullptr) {
        scep_log(SCEP_LOG_ERROR, "No ca cert in bundle");
        return nullptr;
    }
    if (scep_analyze_http_response(reply, SCEP_EXPECT_GETNEXTCACERT) <= 0)
        return nullptr;
    // The single-certificate type is tolerated here: it is only logged, and the payload is still
    // parsed as PKCS#7. Any other unexpected kind ends the call.
    if (reply->replyKind == SCEP_REPLY_CA_CERT) {
        scep_log(SCEP_LOG_DEBUG, "reply has wrong mime-type: %s", scep_mime_getca_str);
    } else if (reply->replyKind != SCEP_REPLY_CA_RA_CERTS) {
        scep_log(SCEP_LOG_ERROR, "Unknown mime type in getca-analyze.");
        return nullptr;
    }
    const unsigned char* cursor = reply->payload;
    PKCS7* outer = d2i_PKCS7(nullptr, &cursor, reply->payloadLength);
    if (outer == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Could not read next-ca-cert p7-data");
        scep_log_openssl_err();
        return nullptr;
    }
    scep_cert_bundle_t* bundle = nullptr;
    PKCS7* inner = nullptr;
    unsigned char* content = nullptr;
    // The loop body runs once; break leads each failure to the shared release of content, inner
    // and outer below, with bundle still null.
    do {
        if (!Signed(outer, currentBundle)) {
            scep_log(SCEP_LOG_ERROR, "Could not verify next-ca-cert p7-data");
            scep_log_openssl_err();
            break;
        }
        // An outer message without signers passes Signed only if it has no content, and such a
        // message ends here, so whatever is parsed as inner was covered by a verified signature.
        const int length = pkcs7_get_content(outer, &content);
        if (length <= 0) {
            scep_log(SCEP_LOG_ERROR, "No payload");
            break;
        }
        // d2i_PKCS7 moves the pointer it is given, so a second one is used and content keeps the
        // start address that std::free needs.
        const unsigned char* innerCursor = content;
        inner = d2i_PKCS7(nullptr, &innerCursor, length);
        if (inner == nullptr) {
            scep_log(SCEP_LOG_ERROR, "Inner data is not a p7");
            scep_log_openssl_err();
            break;
        }
        STACK_OF(X509)* certs = find_certs_p7(inner);
        if (certs == nullptr) {
            scep_log(SCEP_LOG_ERROR, "P7 has no certificates");
            break;
        }
        STACK_OF(X509)* next = sk_X509_new_null();
        bool copied = next != nullptr;
        // Leaves out the current CA certificate and repeats. With the reply holding current, N, N,
        // the new bundle is made from N alone. A failed push clears copied, which stops the loop
        // and prevents a bundle from a partial list.
        for (int i = 0; copied && i < sk_X509_num(certs); ++i) {
            X509* cert = sk_X509_value(certs, i);
            if (X509_cmp(cert, currentCa) == 0 || find_cert_by_cert(next, cert) != nullptr)
                continue;
            copied = sk_X509_dup_push(next, cert) != nullptr;
        }
        bundle = copied ? scep_stack_to_bundle(next, 1) : nullptr;
        if (bundle == nullptr)
            scep_log(SCEP_LOG_ERROR, "Could not verify certs and create bundle");
        sk_X509_pop_free(next, X509_free);
    } while (false);
    std::free(content);
    PKCS7_free(inner);
    PKCS7_free(outer);
    return bundle;
}

// Accepts a bare DER CRL only under the CRL reply kind. The caller owns the result and frees it
// with X509_CRL_free.
X509_CRL* scep_GetCRL_light_analyze_response(http_reply_t* reply)
{
    if (scep_analyze_http_response(reply, SCEP_EXPECT_GETCRL) <= 0) {
        scep_log(SCEP_LOG_ERROR, "No reply found.");
        return nullptr;
    }
    if (reply->replyKind != SCEP_REPLY_CRL) {
        scep_log(SCEP_LOG_ERROR, "Wrong mime type returned.");
        return nullptr;
    }
    const unsigned char* cursor = reply->payload;
    X509_CRL* crl = d2i_X509_CRL(nullptr, &cursor, reply->payloadLength);
    if (crl == nullptr)
        scep_log(SCEP_LOG_ERROR, "CRL could not be parsed.");
    return crl;
}

// Looks the certificate up by the serial that was asked for. The result lives as long as
// replyContent, so scep_exchange_GetCert duplicates it before freeing that.
X509* scep_GetCert_analyze_response(const scep_request_t* request)
{
    if (request == nullptr || request->messageType != SCEP_MSG_GETCERT) {
        scep_log(SCEP_LOG_ERROR, "Bad request-type in scep_GetCert_analyze_response.\n");
        return nullptr;
    }
    return request->replyContent != nullptr ? find_p7_cert_by_serial(request->replyContent, request->serial)
                                            : nullptr;
}

// Returns a record that is wrapped and ready to send, or null with everything undone. The signer
// certificate and key are borrowed: scep_request_destroy does not free them, so they must outlive
// the record.
scep_request_t* scep_GetCRL_create_request(int hashAlg, int encAlg, scep_cert_bundle_t* bundle, X509* signerCert,
                                           EVP_PKEY* signerKey)
{
    scep_request_t* request = scep_request_new(hashAlg, encAlg, bundle);
    if (request == nullptr)
        return nullptr;
    request->signerCert = signerCert;
    request->signerKey = signerKey;
    request->messageType = SCEP_MSG_GETCRL;
    request->requestKind = SCEP_REQUEST_GETCRL;
    // No PKCS#10 belongs to this request, so the transaction id comes from random bytes. It must
    // be set before pkcs7_wrap, which refuses a record without one.
    request->transactionId = scep_transaction_id_create(nullptr);
    if (request->transactionId == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Creating transaction id failed.");
        scep_request_destroy(request);
        return nullptr;
    }
    if (pkcs7_wrap(request) != SCEP_SUCCESS) {
        scep_log(SCEP_LOG_ERROR, "PKCS7 Wrapping failed.");
        scep_request_destroy(request);
        return nullptr;
    }
    return request;
}

// Splits the text at blanks and newlines and collects the bits of the known words. For example
// "POSTPKIOperation\r\nSHA-256" gives 4 | 32 = 36. Unknown words are logged and change nothing;
// null or empty text gives SCEP_CAPS_NONE_KNOWN.
int scep_GetCaps_parse_caps_str(const char* text)
{
    int bits = 0;
    const std::string all = text != nullptr ? text : "";
    size_t position = 0;
    while (position < all.size()) {
        const size_t end = all.find_first_of(" \n", position);
        const std::string piece = all.substr(position, end == std::string::npos ? std::string::npos : end - position);
        position = end == std::string::npos ? all.size() : end + 1;
        if (piece.empty())
            continue;
        bool known = false;
        for (const Capability& capability : kCapabilities) {
            // Only the start of the piece is compared, so a trailing carriage return or other
            // suffix does no harm. No word in the table begins with another one, so the first
            // match is the sole match.
            if (piece.compare(0, std::strlen(capability.word), capability.word) == 0) {
                bits |= capability.bit;
                scep_log(SCEP_LOG_DEBUG, "Found capability: %s", capability.loggedName);
                known = true;
                break;
            }
        }
        if (!known)
            scep_log(SCEP_LOG_ERROR, "Unknown capability <%s>", piece.c_str());
    }
    if (bits == 0) {
        scep_log(SCEP_LOG_DEBUG, "No capabilities found");
        return SCEP_CAPS_NONE_KNOWN;
    }
    return bits;
}

// The reverse of the parser: 36 gives "POSTPKIOperation\nSHA-256\n", in table order. 0 gives null,
// while SCEP_CAPS_NONE_KNOWN alone has no word and gives an empty text.
char* scep_capsstr_new(int bits)
{
    if (bits == 0)
        return nullptr;
    std::string text;
    for (const Capability& capability : kCapabilities) {
        if ((bits & capability.bit) != 0)
            text += std::string(capability.word) + "\n";
    }
    return static_cast<char*>(memdup(text.c_str(), static_cast<int>(text.size() + 1)));
}

// Sends the record's message and reads replies until there is a final answer or the attempts are
// used up. The record must be wrapped already and have a requestKind. With maxAttempts 3 and a CA
// that keeps answering pending, there are three sends and two sleeps, then SCEP_PENDING. With 0 or
// 1 the first pending answer is returned without a sleep.
int scep_request_send_and_poll(scep_request_t* request, scep_peer_t* peer, int pollSeconds, int maxAttempts,
                               int waitSeconds)
{
    if (request == nullptr || peer == nullptr || request->requestKind == 0)
        return SCEP_FAILURE;
    int attempt = 1;
    // The result for a round that ends without an answer: no connection at first, pending once the
    // CA has said so. A connection lost during polling thus still tells the caller that the
    // enrollment is open.
    int last = SCEP_NO_CONNECTION;
    int fd = -1;
    http_reply_t reply{};
    // Every exit goes through here so that the descriptor and the last reply are released. Some
    // paths have closed fd already, so scep_close_connection must accept a descriptor it was given
    // before.
    auto finish = [&](int rc) {
        scep_close_connection(&fd);
        http_reply_cleanup(&reply);
        return rc;
    };
    for (;;) {
        fd = scep_send_p7_nonblock(request, peer);
        if (fd < 0) {
            scep_log(SCEP_LOG_ERROR, "Could not open connection or send data.");
            return finish(last);
        }
        const int waited = scep_wait_for_data(fd, waitSeconds);
        if (waited < 0) {
            scep_log(SCEP_LOG_ERROR, "Could not open connection or send data.");
            return finish(last);
        }
        // Silence ends the call unless an earlier reply said pending. In that case the message is
        // sent again at once, without the sleep, and the round counts as an attempt.
        if (waited == 0) {
            scep_close_connection(&fd);
            if (attempt > maxAttempts || last != SCEP_PENDING)
                return finish(last);
            ++attempt;
            continue;
        }
        // Drops the reply of the previous round before its buffer pointer is overwritten; from
        // here on the new buffer belongs to reply.
        http_reply_cleanup(&reply);
        unsigned char* buffer = nullptr;
        const size_t length = scep_read_response(fd, &buffer);
        scep_close_connection(&fd);
        if (length == 0) {
            std::free(buffer);
            scep_log(SCEP_LOG_ERROR, "No response read.");
            // The URL is examined only to add a hint to the log; the result of the call does not
            // depend on it.
            char url[500];
            scep_peer_url_get(peer, url, sizeof(url));
            if (std::strstr(url, "mscep.dll") != nullptr)
                scep_log(SCEP_LOG_WARNING, "The MS SCEP server has a problem with large requests.");
            return finish(last);
        }
        reply.buffer = buffer;
        reply.length = length;
        if (scep_analyze_http_response(&reply, request->requestKind) <= 0) {
            scep_log(SCEP_LOG_ERROR, "Analyzing http reply failed.");
            return finish(SCEP_FAILURE);
        }
        if (reply.httpStatus != 200) {
            scep_log(SCEP_LOG_ERROR, "Server returned %d", reply.httpStatus);
            return finish(SCEP_FAILURE);
        }
        scep_log(SCEP_LOG_INFO, "valid response from server");
        // Fills pkiStatus, failInfo and, for a success, replyContent in the record. SCEP_SUCCESS
        // here means that the message was understood, not that the CA agreed, hence the switch
        // that follows.
        const int unwrapped = pkcs7_unwrap_and_verify(reply.payload, reply.payloadLength, &reply, request);
        if (unwrapped != SCEP_SUCCESS)
            return finish(unwrapped);
        switch (request->pkiStatus) {
        case SCEP_PKISTATUS_SUCCESS:
            return finish(SCEP_SUCCESS);
        case SCEP_PKISTATUS_FAILURE:
            // A failure status reaches this point only with a failInfo from 0 to 4, because
            // unwrapping rejects others. SCEP_CA_FAILURE tells callers that scep_failinfo_get has
            // a reason for them.
            return finish(request->failInfo >= 0 && request->failInfo <= 4 ? SCEP_CA_FAILURE : SCEP_FAILURE);
        case SCEP_PKISTATUS_PENDING:
            if (attempt >= maxAttempts)
                return finish(SCEP_PENDING);
            last = SCEP_PENDING;
            // The next round must ask about the pending enrollment instead of enrolling again, so
            // the message is wrapped anew as GetCertInitial. Other message types are repeated
            // unchanged.
            if (request->messageType == SCEP_MSG_PKCSREQ &&
                scep_request_p7_wrap(request, SCEP_MSG_GETCERTINITIAL) != SCEP_SUCCESS) {
                scep_log(SCEP_LOG_ERROR, "Recreating pkcs7 inside send_and_poll failed.");
                last = SCEP_FAILURE;
            }
            scep_log(SCEP_LOG_ERROR, "waiting for %d secs", pollSeconds);
            scep_sleep(pollSeconds);
            scep_log(SCEP_LOG_ERROR, "requesting certificate attempt #%d", attempt);
            ++attempt;
            if (last != SCEP_PENDING)
                return finish(last);
            break;
        default:
            scep_log(SCEP_LOG_ERROR, "unknown pkiStatus");
            return finish(SCEP_FAILURE);
        }
    }
}

// Asks the peer once and remembers the answer in peer->caps. An empty reply or a text that could
// not be built is stored as SCEP_CAPS_NONE_KNOWN; without a connection caps stays 0, so the next
// call asks again.
int scep_exchange_GetCaps(scep_peer_t* peer, const char* caIdentifier)
{
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCAPS (start) =====");
    if (peer == nullptr)
        return 0;
    if (peer->caps == 0) {
        http_reply_t reply{};
        const int rc = Exchange(peer, getcacaps_str, caIdentifier, reply);
        if (rc == SCEP_SUCCESS)
            peer->caps = scep_GetCaps_analyze_response(&reply);
        else if (rc == SCEP_FAILURE)
            peer->caps = SCEP_CAPS_NONE_KNOWN;
        http_reply_cleanup(&reply);
    }
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCAPS (end) =====");
    return peer->caps;
}

scep_cert_bundle_t* scep_exchange_GetCaCert(scep_peer_t* peer, const char* caIdentifier)
{
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCA(start) =====");
    scep_cert_bundle_t* bundle = nullptr;
    http_reply_t reply{};
    if (Exchange(peer, getcacert_str, caIdentifier, reply) == SCEP_SUCCESS)
        bundle = scep_GetCaCert_analyze_response(&reply);
    http_reply_cleanup(&reply);
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCA(end) =====");
    return bundle;
}

// Asks for the capabilities first, which may cost an exchange of its own on the first call.
scep_cert_bundle_t* scep_exchange_GetNextCaCert(const scep_cert_bundle_t* currentBundle, scep_peer_t* peer,
                                                const char* caIdentifier)
{
    scep_log(SCEP_LOG_ERROR, "===== SCEP_OPERATION_GETNEXTCA(start) =====");
    const int caps = scep_exchange_GetCaps(peer, caIdentifier);
    // Unknown capabilities (0) do not stop the request, but an answer without the bit does:
    // SCEP_CAPS_NONE_KNOWN is 1, and 1 & 2 is 0, so such a CA is not asked.
    if (caps != 0 && (caps & SCEP_CAPS_GET_NEXT_CA_CERT) == 0) {
        scep_log(SCEP_LOG_INFO, "CA does not support GetNextCaCert");
        return nullptr;
    }
    scep_cert_bundle_t* bundle = nullptr;
    http_reply_t reply{};
    if (Exchange(peer, getnextcacert_str, caIdentifier, reply) == SCEP_SUCCESS)
        bundle = scep_GetNextCaCert_analyze_response(currentBundle, &reply);
    http_reply_cleanup(&reply);
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETNEXTCA(end) =====");
    return bundle;
}

X509_CRL* scep_exchange_GetCRL_light(scep_peer_t* peer, const char* caIdentifier)
{
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCRL-light (start) =====");
    X509_CRL* crl = nullptr;
    http_reply_t reply{};
    if (Exchange(peer, "GetCRL", caIdentifier, reply) == SCEP_SUCCESS)
        crl = scep_GetCRL_light_analyze_response(&reply);
    http_reply_cleanup(&reply);
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCRL-light (end) =====");
    return crl;
}

// Fetches the CRL through a signed and encrypted message, unlike the light variant with its plain
// GET. The chain of conditions creates the record in its last test, so the final branch alone owns
// one and has to destroy it.
X509_CRL* scep_exchange_GetCRL(scep_peer_t* peer, int hashAlg, int encAlg, scep_cert_bundle_t* bundle,
                               X509* signerCert, EVP_PKEY* signerKey)
{
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCRL (start) =====");
    X509_CRL* crl = nullptr;
    scep_request_t* request = nullptr;
    if (hashAlg == 0 || encAlg == 0) {
        scep_log(SCEP_LOG_ERROR, "Encryption or signature algorithm not provided.");
    } else if (signerCert == nullptr || signerKey == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Missing certs or key.");
    } else if ((request = scep_GetCRL_create_request(hashAlg, encAlg, bundle, signerCert, signerKey)) == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Couldn't make getcrl request.");
    } else {
        // No polling is wanted: with maxAttempts 0 a pending answer comes back at once and ends in
        // the general error branch.
        const int rc = scep_request_send_and_poll(request, peer, 0, 0, 0);
        if (rc == SCEP_SUCCESS) {
            // The CRL found belongs to replyContent, which is freed below, so the caller gets a
            // duplicate.
            X509_CRL* found = find_crl_p7(request->replyContent);
            if (found == nullptr)
                scep_log(SCEP_LOG_ERROR, "No crl found in reply!");
            else
                crl = X509_CRL_dup(found);
        } else if (rc == SCEP_CA_FAILURE) {
            scep_log(SCEP_LOG_ERROR, "Getcrl failed: %s", scep_failinfo_get(request));
        } else {
            scep_log(SCEP_LOG_ERROR, "Sending and polling getcrl failed!");
        }
        // scep_request_destroy leaves replyContent alone, so it is freed separately, and before
        // the record that holds the pointer is gone.
        PKCS7_free(request->replyContent);
        scep_request_destroy(request);
    }
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCRL (end) =====");
    return crl;
}

// Fetches one certificate by issuer and serial. Signer certificate and key are not tested here;
// wrapping fails when either is missing. A serial of 0 counts as not set and makes wrapping fail
// too.
X509* scep_exchange_GetCert(scep_peer_t* peer, int hashAlg, int encAlg, scep_cert_bundle_t* bundle, X509* signerCert,
                            EVP_PKEY* signerKey, int64_t serial)
{
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCERT (start) =====");
    X509* cert = nullptr;
    // The record is on the stack and zeroed, so the cleanup at the end works on the early error
    // branches as well. It must be released with scep_request_cleanup, because
    // scep_request_destroy would free the record itself.
    scep_request_t request{};
    if (hashAlg == 0 || encAlg == 0) {
        scep_log(SCEP_LOG_ERROR, "Encryption or signature algorithm not provided.");
    } else if (bundle == nullptr || scep_enccert_get(bundle) == nullptr) {
        scep_log(SCEP_LOG_ERROR, "No encrytion cert available.");
    } else {
        request.bundle = bundle;
        request.hashAlg = hashAlg;
        request.encAlg = encAlg;
        request.signerCert = signerCert;
        request.signerKey = signerKey;
        request.serial = serial;
        request.messageType = SCEP_MSG_GETCERT;
        request.requestKind = SCEP_REQUEST_GETCERT;
        // The same start values scep_request_new sets: -1 stands for no status received yet.
        request.pkiStatus = -1;
        request.failInfo = -1;
        // The result is not tested because pkcs7_wrap rejects a null transaction id.
        request.transactionId = scep_transaction_id_create(nullptr);
        if (pkcs7_wrap(&request) != SCEP_SUCCESS) {
            scep_log(SCEP_LOG_ERROR, "PKCS7 Wrapping failed.");
        } else {
            const int rc = scep_request_send_and_poll(&request, peer, 0, 0, 0);
            if (rc == SCEP_SUCCESS) {
                X509* found = scep_GetCert_analyze_response(&request);
                cert = found != nullptr ? X509_dup(found) : nullptr;
            } else if (rc == SCEP_CA_FAILURE) {
                scep_log(SCEP_LOG_ERROR, "Getcert failed: %s", scep_failinfo_get(&request));
            } else {
                scep_log(SCEP_LOG_ERROR, "Sending and polling getcert failed!");
            }
        }
    }
    PKCS7_free(request.replyContent);
    scep_request_cleanup(&request);
    scep_log(SCEP_LOG_INFO, "===== SCEP_OPERATION_GETCERT (end) =====");
    return cert;
}
