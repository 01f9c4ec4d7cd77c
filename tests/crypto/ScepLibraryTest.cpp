// The SCEP library's foundation, CA bundles, request texts and reply
// analysis: known vectors, the documented texts, and the classification of
// CA and RA certificates made here with OpenSSL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "ScepTestPki.h"
#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_bundle.h"
#include "crypto/scep/scep_logging.h"
#include "crypto/scep/scep_operations.h"
#include "crypto/scep/scep_transport.h"

using namespace sceptest;

namespace {

// Runs the registration twice and compares the identifier table by value: the first result is
// copied into a vector, because scep_oids is a shared array that a second registration could
// overwrite in place.
TEST(ScepBase, InitRegistersTheIdentifiersOnce)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_init());
    const std::vector<int> first(scep_oids, scep_oids + SCEP_OID_COUNT);
    ASSERT_EQ(SCEP_SUCCESS, scep_init());
    EXPECT_EQ(first, std::vector<int>(scep_oids, scep_oids + SCEP_OID_COUNT));
    // These short names follow the index order of scep_oids. The loop below runs to
    // SCEP_OID_COUNT, so a new identifier needs an entry at the same position here, or the loop
    // reads past the end of this array.
    const char* names[] = {"messageType", "pkiStatus",    "failInfo",  "senderNonce", "recipientNonce",
                           "transId",     "extensionReq", "authzBlob", "validity"};
    for (int i = 0; i < SCEP_OID_COUNT; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_NE(0, scep_oids[i]);
        EXPECT_STREQ(names[i], OBJ_nid2sn(scep_oids[i]));
    }
    char dotted[64];
    // The final argument 1 forces the dotted form. Without it OpenSSL would print the registered
    // name, and the number itself would go unchecked.
    OBJ_obj2txt(dotted, sizeof(dotted), OBJ_nid2obj(scep_oids[SCEP_OID_TRANS_ID]), 1);
    EXPECT_STREQ("2.16.840.1.113733.1.9.7", dotted);
    // The long name is registered apart from the short one, which the table above holds as
    // authzBlob.
    EXPECT_STREQ("authorization Blob", OBJ_nid2ln(scep_oids[SCEP_OID_AUTHZ_BLOB]));
}

TEST(ScepBase, TextsAndUtilities)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    // The input is the standard SHA-1 test vector "abc". The expected text also fixes the format:
    // upper-case hexadecimal without separators, in a buffer the caller releases with free.
    char* fingerprint = scep_fingerprint(abc, 3, SCEP_HASH_SHA1);
    ASSERT_NE(nullptr, fingerprint);
    EXPECT_STREQ("A9993E364706816ABA3E25717850C26C9CD0D89D", fingerprint);
    std::free(fingerprint);
    // An unsupported algorithm number gives a null pointer rather than a fallback algorithm, so
    // callers have to test the result before they use it.
    EXPECT_EQ(nullptr, scep_fingerprint(abc, 3, 6));
    EXPECT_EQ(nullptr, scep_hashalg(6));  // no SHA-384
    EXPECT_EQ(nullptr, scep_encalg(1));
    EXPECT_EQ(nullptr, scep_hashalg_str(SCEP_HASH_SHA1));
    // A copy of zero bytes is reported as null, so a caller cannot tell an empty input from a
    // failed allocation by the result alone.
    EXPECT_EQ(nullptr, memdup(abc, 0));

    // The accepted range is -1 to 4, where -1 stands for a reply that gave no reason. The first
    // number past the range, 5, must give null and not read beyond the texts.
    EXPECT_STREQ("No Failinfo provided", scep_failinfo_str(-1));
    EXPECT_STREQ("Unrecognized or unsupported algorithm ident", scep_failinfo_str(0));
    EXPECT_STREQ("No certificate could be identified matching", scep_failinfo_str(4));
    EXPECT_EQ(nullptr, scep_failinfo_str(5));
    EXPECT_STREQ("unknown", scep_reply_status_str(-1));
    EXPECT_STREQ("SUCCESS", scep_reply_status_str(0));
    // Status 1 lies between two valid values and has no text. A lookup that only checked the lower
    // and upper bound would miss this gap.
    EXPECT_EQ(nullptr, scep_reply_status_str(1));
    EXPECT_STREQ("PENDING", scep_reply_status_str(3));
}

TEST(ScepBase, Base64LinesAndRoundTrip)
{
    // 48 bytes are 16 groups of three and encode to 16 * 4 = 64 characters, exactly one full line.
    // This is the edge case where a line break could be missing or doubled.
    const std::vector<unsigned char> zeros(48, 0);
    unsigned char* encoded = nullptr;
    int length = 0;
    ASSERT_EQ(SCEP_SUCCESS, base64_encode(zeros.data(), 48, &encoded, &length));
    EXPECT_EQ(std::string(64, 'A') + "\n", std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length)));
    std::free(encoded);

    // 1000 is 333 * 3 + 1, so the last group carries one byte and two padding characters. The text
    // has 1336 characters in 21 lines, 1357 with the line feeds.
    std::vector<unsigned char> data(1000);
    // Multiplying by 7 and cutting to a byte runs through all 256 values before it repeats, so
    // 1000 bytes cover the whole range.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(SCEP_SUCCESS, base64_encode(data.data(), 1000, &encoded, &length));
    const std::string text(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
    // Each full line takes 65 positions, 64 characters and the line feed. The last line is
    // shorter: it starts at 1300, where 1300 + 64 would pass the end, so min picks the final
    // character at 1356, which must be a line feed as well.
    for (size_t at = 0; at < text.size(); at += 65)
        EXPECT_EQ('\n', text[std::min(at + 64, text.size() - 1)]);
    unsigned char* decoded = nullptr;
    int decodedLength = 0;
    // The decoder reports the size twice, as its return value and through the pointer. Both must
    // be 1000, so neither the padding nor the line feeds may count as data.
    EXPECT_EQ(1000, base64_decode(encoded, length, &decoded, &decodedLength));
    ASSERT_EQ(1000, decodedLength);
    EXPECT_EQ(data, std::vector<unsigned char>(decoded, decoded + decodedLength));
    std::free(encoded);
    std::free(decoded);
}

// Sends one message of each kind through scep_log and looks for its label in the captured log.
// Kind 3 matches none of the named kinds and must still be written, labelled Unknown, while debug
// messages leave no trace.
TEST(ScepLogging, KindsReachTheApplicationLog)
{
    ScopedLogCapture capture;
    TestLogFront front;
    struct Row {
        int kind;
        const char* expected;  // empty: nothing written
    } rows[] = {{SCEP_LOG_ERROR, "Error : kind 1"},
                {SCEP_LOG_WARNING, "Warn : kind 2"},
                {SCEP_LOG_INFO, "Info : kind 4"},
                {SCEP_LOG_DEBUG, ""},
                {3, "Unknown : kind 3"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        // Without this the text of an earlier row would still be in the sink, and the debug row
        // could not show that nothing was written.
        capture->Clear();
        scep_log(row.kind, "kind %d", row.kind);
        if (*row.expected == '\0') {
            EXPECT_EQ("", capture->All());
        } else {
            EXPECT_TRUE(capture->Contains(row.expected)) << capture->All();
        }
    }
    capture->Clear();
    // Long enough to pass the message limit by far, and made of one letter so that the surviving
    // length can be found by counting.
    const std::string longText(2000, 'x');
    scep_log(SCEP_LOG_ERROR, "%s", longText.c_str());
    // The record may reach the sink in pieces; the message is cut at 1023 characters.
    const std::string all = capture->All();
    // The position of the label marks where the message begins. It is asserted before use, since
    // npos would make the iterator below invalid.
    const size_t message = all.find("Error : ");
    ASSERT_NE(std::string::npos, message);
    // Counted after the header, whose source path may hold an x of its own.
    EXPECT_EQ(1023, std::count(all.begin() + static_cast<std::ptrdiff_t>(message), all.end(), 'x'));
}

// A CA with RA certificates of every kind, all made here.
struct Pki {
    // Members are initialised in the order they are declared, so each key has to stand before the
    // certificates that use it, and the CA before the certificates it issues.
    EvpPkeyPtr caKey = NewKey();
    X509Ptr ca = MakeCert("Bundle CA", caKey.get(), nullptr, nullptr, true, "critical,keyCertSign,cRLSign", 1);
    // The RA certificates and the end-entity certificate share this one key. The search by key in
    // PemFingerprintsAndSearches relies on it: several certificates match there and the order
    // decides.
    EvpPkeyPtr raKey = NewKey();
    X509Ptr general = MakeCert("RA general", raKey.get(), ca.get(), caKey.get(), false,
                               "digitalSignature,keyEncipherment", 2);
    X509Ptr enc = MakeCert("RA enc", raKey.get(), ca.get(), caKey.get(), false, "keyEncipherment", 3);
    X509Ptr sig = MakeCert("RA sig", raKey.get(), ca.get(), caKey.get(), false, "digitalSignature", 4);
    // The same issuer and key as the RA certificates, but an empty key usage text. It serves as
    // the certificate that is refused as a CA unless the caller allows a non-CA.
    X509Ptr endEntity = MakeCert("Someone", raKey.get(), ca.get(), caKey.get(), false, "", 5);
};

// Passes a CA and up to two RA certificates in the E and S positions and checks which role each
// one gets. Usage 0 means the CA does everything, 1 that one general RA certificate both signs and
// encrypts, and 2 that the two tasks are split.
TEST(ScepBundle, RaCertificatesAreClassifiedByKeyUsage)
{
    Pki pki;
    struct Row {
        const char* name;
        // These are borrowed pointers into pki, which is declared first and so outlives the table.
        X509* ca;
        X509* e;
        X509* s;
        // The last two rows pass the same end-entity certificate and differ only in this flag, so
        // it alone decides between no bundle and a bundle with usage 0.
        bool acceptNonCA;
        int usage;  // -1: no bundle
        int count;
        X509* encCert;
        X509* sigCert;
    } rows[] = {
        {"CA only", pki.ca.get(), nullptr, nullptr, false, 0, 1, pki.ca.get(), pki.ca.get()},
        {"general RA", pki.ca.get(), pki.general.get(), nullptr, false, 1, 2, pki.general.get(), pki.general.get()},
        {"general as S", pki.ca.get(), nullptr, pki.general.get(), false, 1, 2, pki.general.get(), pki.general.get()},
        {"enc and sig", pki.ca.get(), pki.enc.get(), pki.sig.get(), false, 2, 3, pki.enc.get(), pki.sig.get()},
        {"both general", pki.ca.get(), pki.general.get(), pki.general.get(), false, -1, 0, nullptr, nullptr},
        {"E signs only", pki.ca.get(), pki.sig.get(), nullptr, false, -1, 0, nullptr, nullptr},
        {"not a CA", pki.endEntity.get(), nullptr, nullptr, false, -1, 0, nullptr, nullptr},
        {"proxy", pki.endEntity.get(), nullptr, nullptr, true, 0, 1, pki.endEntity.get(), pki.endEntity.get()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scep_cert_bundle_t* bundle = scep_cert_bundle_new_with_check_policy(row.ca, row.e, row.s, row.acceptNonCA);
        // A general certificate in both positions is refused, and so is a certificate in position
        // E that may only sign. Both must yield null, not a partly filled bundle.
        if (row.usage < 0) {
            EXPECT_EQ(nullptr, bundle);
            continue;
        }
        ASSERT_NE(nullptr, bundle);
        EXPECT_EQ(row.usage, bundle->usage);
        EXPECT_EQ(row.count, scep_cert_bundle_count(bundle));
        // The bundle holds copies, in order CA, E, S.
        EXPECT_EQ(0, X509_cmp(row.ca, sk_X509_value(bundle->certs, 0)));
        // The comparison above showed equal content; this one compares addresses. Together they
        // prove that the bundle owns a copy, so destroying it leaves the certificates of pki
        // alone.
        EXPECT_NE(row.ca, scep_cacert_get(bundle));
        // With a CA only, both getters return the CA. With a general RA they return the same RA
        // certificate, and only with usage 2 do they differ.
        EXPECT_EQ(0, X509_cmp(row.encCert, scep_enccert_get(bundle)));
        EXPECT_EQ(0, X509_cmp(row.sigCert, scep_sigcert_get(bundle)));
        scep_cert_bundle_destroy(bundle);
    }
}

// Here the library gets an unordered list, as a CA reply holds one, and has to find the roles
// itself. The rows vary the order, add a second CA and leave out one half of an RA pair.
TEST(ScepBundle, ReplyListsChooseTheCa)
{
    Pki pki;
    EvpPkeyPtr otherKey = NewKey();
    // A second CA with its own name and key. In a list with an RA certificate, the RA's issuer
    // settles which CA is meant; in a list of CAs alone nothing does, and the list is refused.
    X509Ptr otherCa = MakeCert("Other CA", otherKey.get(), nullptr, nullptr, true, "keyCertSign", 9);
    struct Row {
        const char* name;
        // The position in the list must not matter: the CA comes first in some rows and last in
        // others. The same CA given twice counts as one, so that row succeeds with usage 0.
        std::vector<X509*> certs;
        int raMode;
        int usage;  // -1: no bundle
        // Null means that the row makes no demand on the log, not that the log has to be empty.
        const char* logged;
    } rows[] = {
        {"RA mode, general RA", {pki.general.get(), pki.ca.get(), otherCa.get()}, 1, 1, nullptr},
        {"RA mode, enc and sig", {pki.sig.get(), pki.enc.get(), pki.ca.get()}, 1, 2, nullptr},
        {"no RA mode, enc and sig", {pki.ca.get(), pki.sig.get(), pki.enc.get()}, 0, 2, nullptr},
        {"RA mode, enc only", {pki.ca.get(), pki.enc.get()}, 1, -1,
         "We have only have one of sig or enc, but need both."},
        {"two CAs", {pki.ca.get(), otherCa.get()}, 0, -1, "Multiple cacerts provided. How do I choose?"},
        {"same CA twice", {pki.ca.get(), pki.ca.get()}, 0, 0, nullptr},
        {"RA of another CA", {pki.general.get(), otherCa.get()}, 1, -1, "No issuing cert found to verify against."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh capture for each row keeps the message of one refusal from satisfying the check
        // of another.
        ScopedLogCapture capture;
        TestLogFront front;
        // The stack only borrows the certificates. sk_X509_free releases the stack alone, while
        // sk_X509_pop_free would also free certificates that pki still owns.
        STACK_OF(X509)* list = sk_X509_new_null();
        for (X509* cert : row.certs)
            sk_X509_push(list, cert);
        scep_cert_bundle_t* bundle = scep_stack_to_bundle(list, row.raMode);
        sk_X509_free(list);
        if (row.logged != nullptr) {
            EXPECT_TRUE(capture->Contains(row.logged)) << capture->All();
        }
        if (row.usage < 0) {
            EXPECT_EQ(nullptr, bundle);
            continue;
        }
        ASSERT_NE(nullptr, bundle);
        EXPECT_EQ(row.usage, bundle->usage);
        // In the first row the list also holds the other CA, so this shows that the issuer of the
        // RA certificate was chosen and not simply some CA of the list.
        EXPECT_EQ(0, X509_cmp(pki.ca.get(), scep_cacert_get(bundle)));
        scep_cert_bundle_destroy(bundle);
    }
}

// Two CA certificates whose names issue each other: the walk up the chain
// must end on its own.
TEST(ScepBundle, ChainWalkEndsOnACircleOfIssuers)
{
    EvpPkeyPtr keyA = NewKey();
    EvpPkeyPtr keyB = NewKey();
    // Needed only to start the circle: A must be issued by a certificate named B before the final
    // B exists. The final B has the same name and key but is issued by A, so each then verifies
    // the other. This first B stays out of the list.
    X509Ptr b0 = MakeCert("B", keyB.get(), nullptr, nullptr, true, "keyCertSign", 1);
    X509Ptr a = MakeCert("A", keyA.get(), b0.get(), keyB.get(), true, "keyCertSign", 2);
    X509Ptr b = MakeCert("B", keyB.get(), a.get(), keyA.get(), true, "keyCertSign", 3);
    // The RA certificate gives the walk its starting point: from RA to A, from A to B, and from B
    // back to A. A walk that only stopped at a self-issued certificate would never return.
    X509Ptr general = MakeCert("RA", keyA.get(), a.get(), keyA.get(), false, "digitalSignature,keyEncipherment", 4);
    STACK_OF(X509)* list = sk_X509_new_null();
    sk_X509_push(list, general.get());
    sk_X509_push(list, a.get());
    sk_X509_push(list, b.get());
    scep_cert_bundle_t* bundle = scep_stack_to_bundle(list, 1);
    sk_X509_free(list);
    ASSERT_NE(nullptr, bundle);
    // The direct issuer of the RA certificate is the CA of the bundle, even though the chain goes
    // on above it.
    EXPECT_EQ(0, X509_cmp(a.get(), scep_cacert_get(bundle)));
    EXPECT_EQ(3, sk_X509_num(bundle->certs));
    scep_cert_bundle_destroy(bundle);
}

TEST(ScepBundle, PemFingerprintsAndSearches)
{
    Pki pki;
    scep_cert_bundle_t* bundle = scep_cert_bundle_new(pki.ca.get(), pki.enc.get(), pki.sig.get());
    ASSERT_NE(nullptr, bundle);
    char* pem = scep_bundle_to_pem(bundle);
    ASSERT_NE(nullptr, pem);
    // The PEM text is the plain concatenation in bundle order, CA, E, S. The second bundle is read
    // back from it, and the searches further down work on that second bundle.
    EXPECT_EQ(Pem(pki.ca.get()) + Pem(pki.enc.get()) + Pem(pki.sig.get()), pem);
    scep_cert_bundle_t* again = scep_pem_to_bundle(pem, 1);
    std::free(pem);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(2, again->usage);
    EXPECT_EQ(nullptr, scep_pem_to_bundle("no certificates here", 1));

    char* fingerprint = scep_cert_fingerprint(pki.ca.get(), SCEP_HASH_SHA1);
    ASSERT_NE(nullptr, fingerprint);
    std::string lower = fingerprint;
    // The cast to unsigned char is required, because tolower has undefined behaviour for negative
    // char values.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(SCEP_SUCCESS, scep_cert_verify_fingerprint(pki.ca.get(), fingerprint, SCEP_HASH_SHA1));
    // A match needs the complete text in the same letter case. The first ten characters, the
    // lower-case form and the empty text must all fail, so no partial fingerprint can pass as a
    // confirmation.
    EXPECT_EQ(SCEP_FAILURE, scep_cert_verify_fingerprint(pki.ca.get(), std::string(fingerprint, 10).c_str(), 2));
    EXPECT_EQ(SCEP_FAILURE, scep_cert_verify_fingerprint(pki.ca.get(), lower.c_str(), SCEP_HASH_SHA1));
    EXPECT_EQ(SCEP_FAILURE, scep_cert_verify_fingerprint(pki.ca.get(), "", SCEP_HASH_SHA1));
    std::free(fingerprint);
    EXPECT_EQ(nullptr, scep_cert_fingerprint(pki.ca.get(), 0));

    // The test never frees this stack and uses it only while the bundle it came from is alive.
    STACK_OF(X509)* certs = scep_cert_bundle_sk(again);
    // Serial 4 is the number Pki gave the signing certificate; 77 was given to none of them.
    EXPECT_EQ(0, X509_cmp(pki.sig.get(), find_cert_by_serial(certs, 4)));
    EXPECT_EQ(nullptr, find_cert_by_serial(certs, 77));
    EXPECT_EQ(0, X509_cmp(pki.enc.get(), find_cert_by_subject(certs, X509_get_subject_name(pki.enc.get()))));
    // By key: the first non-self-issued certificate of that key.
    EXPECT_EQ(0, X509_cmp(pki.enc.get(), find_cert_by_key(certs, X509_get0_pubkey(pki.enc.get()))));
    // The CA certificate is the only one with this key, and it is self-issued, so the search skips
    // it and finds nothing.
    EXPECT_EQ(nullptr, find_cert_by_key(certs, X509_get0_pubkey(pki.ca.get())));
    // The issuer comes first and the certificate to check second. The swapped call below fails
    // because the RA key did not sign the CA certificate.
    EXPECT_EQ(SCEP_SUCCESS, scep_verify_cert(pki.ca.get(), pki.enc.get()));
    EXPECT_EQ(SCEP_FAILURE, scep_verify_cert(pki.enc.get(), pki.ca.get()));

    X509_STORE* store = bundle_to_store(again);
    EXPECT_NE(nullptr, store);
    X509_STORE_free(store);
    scep_cert_bundle_destroy(again);
    scep_cert_bundle_destroy(bundle);
}

// Splits URLs into the parts of a peer and checks each part. The scheme is matched without regard
// to case, a path of just "/" leaves the default program in place, and a URL with user
// information, another scheme or no host gives no peer.
TEST(ScepTransport, UrlsBecomePeers)
{
    struct Row {
        const char* url;
        bool made;
        const char* host;
        int port;
        int transport;
        const char* cgi;  // null: the default
    } rows[] = {
        {"HTTP://ca:8080/", true, "ca", 8080, 0, nullptr},
        {"https://ca", true, "ca", 80, 1, nullptr},
        {"http://ca/scep/pkiclient", true, "ca", 80, 0, "/scep/pkiclient"},
        {"http://ca:abc", true, "ca", 0, 0, nullptr},
        {"ftp://ca/x", false, nullptr, 0, 0, nullptr},
        {"http://user:pw@ca/", false, nullptr, 0, 0, nullptr},
        {"http://", false, nullptr, 0, 0, nullptr},
        {"", false, nullptr, 0, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        scep_peer_t* peer = scep_url_to_peer(row.url);
        // Compares the two truth values, so an unexpected peer fails the row just as a missing one
        // does.
        ASSERT_EQ(row.made, peer != nullptr);
        if (peer == nullptr)
            continue;
        // Starts at a value no row expects, so the check fails if the getter does not write the
        // port.
        int port = -1;
        EXPECT_STREQ(row.host, scep_peer_host_get(peer, &port));
        EXPECT_EQ(row.port, port);
        EXPECT_EQ(row.transport, scep_peer_transport_get(peer));
        if (row.cgi == nullptr) {
            EXPECT_EQ(nullptr, scep_peer_cgi_get(peer));
        } else {
            EXPECT_STREQ(row.cgi, scep_peer_cgi_get(peer));
        }
        scep_peer_destroy(peer);
    }
    // Port 0 becomes 80 when connecting over HTTP.
    scep_peer_t* peer = scep_url_to_peer("http://ca:abc");
    const char* host = nullptr;
    int port = 0;
    int timeout = -1;
    ASSERT_EQ(SCEP_SUCCESS, scep_get_dest_info(peer, &host, &port, &timeout));
    EXPECT_EQ(80, port);
    EXPECT_EQ(0, scep_peer_transport_set(peer, SCEP_TRANSPORT_HTTPS));
    scep_peer_destroy(peer);
}

// Takes ownership of a text made by the library, copies it and frees it. The explicit length keeps
// NUL bytes, which a raw POST body may hold, and null becomes an empty string so that the
// comparison fails instead of crashing.
std::string Text(char* text, size_t length)
{
    std::string copy(text != nullptr ? text : "", text != nullptr ? length : 0);
    std::free(text);
    return copy;
}

TEST(ScepTransport, RequestTexts)
{
    scep_peer_t* peer = scep_url_to_peer("http://ca.test/");
    ASSERT_NE(nullptr, peer);
    // Without a CA identifier the request names CAIdentifier, while a given identifier such as
    // myca below takes its place.
    char* text = scep_GetCaCert_create_msg(peer, nullptr);
    EXPECT_EQ("GET /cgi-bin/pkiclient.exe?operation=GetCACert&message=CAIdentifier HTTP/1.0\r\nContent-Length: "
              "0\r\n\r\n",
              Text(text, text != nullptr ? std::strlen(text) : 0));
    text = scep_GetCaps_create_msg(peer, "myca");
    EXPECT_EQ("GET /cgi-bin/pkiclient.exe?operation=GetCACaps&message=myca HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
              Text(text, text != nullptr ? std::strlen(text) : 0));
    // A CA identifier cannot end the request line early.
    EXPECT_EQ(nullptr, scep_GetCaCert_create_msg(peer, "x HTTP/1.0\r\nInjected: 1"));

    // Through a proxy the target is absolute; port 80 is left out, others are not.
    ASSERT_EQ(SCEP_SUCCESS, scep_peer_proxy_set(peer, "proxy.test", 3128, "user", "proxy-secret"));
    text = scep_GetCaCert_create_msg(peer, nullptr);
    // Finding the text at position 0 means the request starts with it.
    EXPECT_EQ(0u, Text(text, std::strlen(text)).find("GET http://ca.test/cgi-bin/pkiclient.exe?operation="));
    const char* host = nullptr;
    int port = 0;
    int timeout = 0;
    ASSERT_EQ(SCEP_SUCCESS, scep_get_dest_info(peer, &host, &port, &timeout));
    // The connection now goes to the proxy. The CA appears only in the request line, which is why
    // the target there has to be absolute.
    EXPECT_STREQ("proxy.test", host);
    EXPECT_EQ(3128, port);
    scep_peer_destroy(peer);
    peer = scep_url_to_peer("http://ca.test:8080/");
    scep_peer_proxy_set(peer, "proxy.test", 3128, nullptr, nullptr);
    text = scep_GetCaCert_create_msg(peer, nullptr);
    EXPECT_EQ(0u, Text(text, std::strlen(text)).find("GET http://ca.test:8080/cgi-bin/pkiclient.exe?"));
    scep_peer_destroy(peer);

    // PKIOperation: raw POST once the CA announced it, else base64 in an escaped GET.
    peer = scep_url_to_peer("http://ca.test/");
    std::vector<unsigned char> message(100);
    // The sum wraps after 0xFF, so the bytes run from F8 to FF and then on from 00. F8 F9 FA
    // encodes to "+Pn6" and FB FC FD to "+/z9"; the 100th byte stands alone in its group and
    // brings the padding.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<unsigned char>(0xF8 + i);  // base64 with '+', '/' and '='
    size_t length = 0;
    text = scep_pkcs_create_msg(peer, message.data(), 100, &length);
    std::string get = Text(text, length);
    EXPECT_EQ(0u, get.find("GET /cgi-bin/pkiclient.exe?operation=PKIOperation&message="));
    // A bare plus sign in a query may be read as a space, which would corrupt the base64 text. So
    // it must appear escaped, the equals sign as well, and the line feed that ends the base64 text
    // comes out as %0A just before the protocol version.
    EXPECT_NE(std::string::npos, get.find("%2B"));
    EXPECT_NE(std::string::npos, get.find("%3D"));
    EXPECT_NE(std::string::npos, get.find("%0A HTTP/1.0\r\n"));
    EXPECT_EQ(std::string::npos, get.find('+'));
    // This capability alone switches the same call from GET to POST.
    scep_peer_caps_add(peer, SCEP_CAPS_POST_PKI_OPERATION);
    text = scep_pkcs_create_msg(peer, message.data(), 100, &length);
    const std::string head = "POST /cgi-bin/pkiclient.exe?operation=PKIOperation HTTP/1.0\r\nContent-Length: 100\r\n\r\n";
    // Asserted, because substr throws if the text is shorter than the header. The length counts
    // the header and the 100 raw bytes, which include a zero byte, so strlen would stop too early.
    ASSERT_EQ(head.size() + 100, length);
    const std::string post = Text(text, length);
    EXPECT_EQ(head, post.substr(0, head.size()));
    EXPECT_EQ(std::string(message.begin(), message.end()), post.substr(head.size()));
    // The POST capability concerns PKIOperation only; fetching the CA certificate stays a GET.
    text = scep_GetCaCert_create_msg(peer, nullptr);
    EXPECT_EQ(0u, Text(text, std::strlen(text)).find("GET "));
    scep_peer_destroy(peer);

    const unsigned char plain[] = "a+b=c-d/e\n";
    // The minus sign is escaped too, although it may stand in a URL unescaped, whereas the slash
    // is kept. The size is reduced by one to leave out the terminating NUL.
    EXPECT_EQ("a%2Bb%3Dc%2Dd/e%0A", Text(url_encode(plain, sizeof(plain) - 1), std::strlen("a%2Bb%3Dc%2Dd/e%0A")));
}

// A reply record over a copy of text, as the transport hands it out.
struct Reply {
    // The buffer comes from malloc because the destructor hands it to http_reply_cleanup, as for a
    // received reply. memcpy is used since some bodies hold NUL bytes, and the added terminator is
    // not counted in length.
    explicit Reply(const std::string& text)
    {
        record.buffer = static_cast<unsigned char*>(std::malloc(text.size() + 1));
        std::memcpy(record.buffer, text.data(), text.size());
        record.buffer[text.size()] = 0;
        record.length = text.size();
    }
    ~Reply() { http_reply_cleanup(&record); }
    http_reply_t record{};
};

// Feeds complete replies to the analysis and checks its three results: the payload length or -1,
// the kind of content, and the HTTP status.
TEST(ScepTransport, ReplyAnalysis)
{
    const std::string ten(10, 'x');
    struct Row {
        const char* name;
        std::string text;
        // The number says what the caller is waiting for, and the same content type can be right
        // for one and wrong for another. A single CA certificate is accepted under 1 and refused
        // under 6, and under 5 neither a content type nor status 200 is needed.
        int expectation;
        int result;
        int kind;
        // Stays -1 when the status line gives no usable code. A refused content type still leaves
        // the 200 that was read.
        int status;
    } rows[] = {
        {"pki message", "HTTP/1.1 200 OK\r\nContent-Type: application/x-pki-message\r\n\r\n" + ten, 2, 10, 5, 200},
        {"short type", "HTTP/1.1 200 OK\r\nContent-Type: x-pki-message\r\n\r\n" + ten, 2, 10, 5, 200},
        {"html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + ten, 2, -1, 0, 200},
        {"no type", "HTTP/1.1 200 OK\r\n\r\n" + ten, 3, -1, 0, 200},
        {"no empty line", "HTTP/1.1 200 OK\r\nContent-Type: application/x-pki-message\r\n", 2, -1, 0, 200},
        {"no HTTP/", "ICY 200 OK\r\n\r\n" + ten, 5, -1, 0, -1},
        {"no code", "HTTP/1.0\r\n\r\n" + ten, 5, -1, 0, -1},
        {"negative code", "HTTP/1.0 -5 x\r\n\r\n" + ten, 5, -1, 0, -1},
        {"caps with 404", "HTTP/1.0 404 Not Found\r\n\r\nSHA-1\n", 5, 6, 0, 404},
        {"line feeds only", "HTTP/1.0 200 OK\nContent-Type: application/x-x509-ca-cert\n\n" + ten, 1, 10, 1, 200},
        {"RA certs", "HTTP/1.0 200 OK\r\ncontent-type: application/x-x509-ra-ca-certs\r\n\r\n" + ten, 1, 10, 3, 200},
        {"next CA single", "HTTP/1.0 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\n\r\n" + ten, 6, -1, 0,
         200},
        {"CRL", "HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\n\r\n" + ten, 4, 10, 6, 200},
        {"CRL other type", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + ten, 4, 10, 0, 200},
        {"length lies", "HTTP/1.0 200 OK\r\nContent-Type: x-pki-message\r\nContent-Length: 99\r\n\r\n" + ten, 2, 10,
         5, 200},
        {"empty body", "HTTP/1.0 200 OK\r\nContent-Type: x-pki-message\r\n\r\n", 2, 0, 5, 200},
        {"body holds NULs", "HTTP/1.0 200 OK\r\nContent-Type: x-pki-message\r\n\r\n" + std::string("a\0b\r\n\r\nc", 8),
         2, 8, 5, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reply reply(row.text);
        EXPECT_EQ(row.result, scep_analyze_http_response(&reply.record, row.expectation));
        EXPECT_EQ(row.kind, reply.record.replyKind);
        EXPECT_EQ(row.status, reply.record.httpStatus);
        if (row.result >= 0) {
            // The payload is everything after the first empty line up to the end of the buffer. A
            // Content-Length of 99 over ten bytes therefore still gives 10, and an empty line
            // inside the body does not move the start.
            EXPECT_EQ(reply.record.buffer + reply.record.length - row.result, reply.record.payload);
        }
    }
    http_reply_t empty{};
    EXPECT_EQ(-1, scep_analyze_http_response(&empty, 2));
}

// Turns the words of a capability reply into bits and back. The words may be separated by spaces
// or line ends, and a reply without a known word gives 1, as do an empty text and null.
TEST(ScepOperations, CapabilityWords)
{
    struct Row {
        const char* text;
        int bits;
    } rows[] = {
        {"GetNextCACert\nPOSTPKIOperation\nSHA-256\r\n", 2 + 4 + 32},
        {"Renewal SHA-1", 72},
        {"foo", 1},
        {"", 1},
        {"SHA-512\nDES3\nCertPolicy\nAES\n", 16 + 128 + 256},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.bits, scep_GetCaps_parse_caps_str(row.text));
    }
    EXPECT_EQ(1, scep_GetCaps_parse_caps_str(nullptr));
    // 38 is 2 + 4 + 32, the bits of the first row. The words come back in the same order, each
    // ended by a single line feed.
    char* words = scep_capsstr_new(38);
    ASSERT_NE(nullptr, words);
    EXPECT_STREQ("GetNextCACert\nPOSTPKIOperation\nSHA-256\n", words);
    std::free(words);
    EXPECT_EQ(nullptr, scep_capsstr_new(0));
}

// A one-shot loopback server: sends what it is given after the request came,
// then either closes, resets, or stalls.
class OneShotServer {
public:
    enum class End { Close, Reset, Stall };
    OneShotServer(std::string reply, End end) : m_reply(std::move(reply)), m_end(end)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port is left at zero, so the system picks a free one. getsockname reads it back,
        // which lets test runs in parallel without colliding.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_listener, 1);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Started last, when the listener and the port are set, because Serve uses the listener at
        // once.
        m_thread = std::thread([this] { Serve(); });
    }
    ~OneShotServer()
    {
        // Waits for Serve, which blocks in accept4 until a client comes, so each server has to
        // receive one connection. The listener is closed only after that, as the thread still uses
        // it.
        m_thread.join();
        close(m_listener);
    }
    int port = 0;

private:
    void Serve()
    {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char request[4096];
        // The request is read before anything is sent, because closing a socket with unread input
        // would reset the connection and spoil the row that expects a whole reply.
        recv(fd, request, sizeof(request), 0);
        size_t sent = 0;
        while (sent < m_reply.size()) {
            // One call may take only part of a large reply, hence the loop. The client may also
            // hang up early on the oversized one, and without MSG_NOSIGNAL the resulting SIGPIPE
            // would end the test process.
            const ssize_t step = send(fd, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
            if (step <= 0)
                break;
            sent += static_cast<size_t>(step);
        }
        if (m_end == End::Reset) {
            // Lingering switched on with a time of zero makes close send a reset instead of an
            // orderly end of stream.
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        } else if (m_end == End::Stall) {
            // Must stay longer than the one-second time-out the client sets in the test below.
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        close(fd);
    }
    std::string m_reply;
    End m_end;
    int m_listener = -1;
    std::thread m_thread;
};

// An orderly end of the stream is what makes a reply complete. Too much data, a reset and a stall
// are all failures, even though a valid header had already arrived.
TEST(ScepTransport, OversizedOrBrokenRepliesAreNoReplies)
{
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\n\r\n";
    struct Row {
        const char* name;
        std::string reply;
        OneShotServer::End end;
        int result;
    } rows[] = {
        {"whole", head + "0123456789", OneShotServer::End::Close, SCEP_SUCCESS},
        {"too large", head + std::string(SCEP_MAX_REPLY_BYTES, 'x'), OneShotServer::End::Close, SCEP_FAILURE},
        {"reset mid-reply", head + "01234", OneShotServer::End::Reset, SCEP_FAILURE},
        {"stalls past the time-out", head + "01234", OneShotServer::End::Stall, SCEP_FAILURE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OneShotServer server(row.reply, row.end);
        scep_peer_t* peer = scep_peer_new();
        scep_peer_host_set(peer, "127.0.0.1", server.port);
        scep_peer_timeout_set(peer, 1);
        http_reply_t reply{};
        EXPECT_EQ(row.result, send_msg(peer, &reply, "GET / HTTP/1.0\r\n\r\n", 0));
        if (row.result == SCEP_SUCCESS) {
            EXPECT_EQ(row.reply, std::string(reinterpret_cast<char*>(reply.buffer), reply.length));
        } else {
            // The bytes received before the failure must not be handed out, or a caller could take
            // a cut reply for a whole one.
            EXPECT_EQ(nullptr, reply.buffer);
        }
        http_reply_cleanup(&reply);
        scep_peer_destroy(peer);
    }
    // Nobody listening: no connection.
    scep_peer_t* peer = scep_peer_new();
    // Port 1 on the loopback address is expected to be closed. A refused connection has its own
    // result, distinct from the failure of a reply that broke off.
    scep_peer_host_set(peer, "127.0.0.1", 1);
    http_reply_t reply{};
    EXPECT_EQ(SCEP_NO_CONNECTION, send_msg(peer, &reply, "GET / HTTP/1.0\r\n\r\n", 0));
    scep_peer_destroy(peer);
}

} // namespace
