// The SCEP operations over the library's own transport against the
// scripted loopback CA: capabilities, CA certificates (alone and with RA
// certificates), and the polling of a pending enrollment.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ScepScriptedCa.h"
#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_operations.h"
#include "crypto/scep/scep_request.h"

using namespace sceptest;

namespace {

// Each test calls Start itself instead of relying on SetUp, because it chooses the CA's mode and
// one test starts a new CA for every row.
class ScepExchangeTest : public ::testing::Test {
protected:
    // The port is known only once the CA has started, so the peer is made last.
    void Start(bool raMode = false)
    {
        ASSERT_EQ(SCEP_SUCCESS, scep_init());
        ca = std::make_unique<ScriptedCa>(raMode);
        port = ca->Start();
        ASSERT_NE(0, port);
        peer = scep_url_to_peer(("http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/pkiclient.exe").c_str());
        ASSERT_NE(nullptr, peer);
        scep_peer_timeout_set(peer, 10);
    }
    // Also called by hand between the rows of the polling test. Where a test made no request or
    // bundle, the pointers are still null here.
    void TearDown() override
    {
        FreeEnrollRecord(request);
        scep_cert_bundle_destroy(bundle);
        scep_peer_destroy(peer);
    }

    // The CA's capabilities, its bundle and a PKCSReq record for it.
    void Wrap()
    {
        // Asked first, so that the peer knows the CA's capabilities when the message is sent; they
        // decide between POST and GET. The bundle must come before the request, which is built for
        // its certificates.
        scep_exchange_GetCaps(peer, nullptr);
        bundle = scep_exchange_GetCaCert(peer, nullptr);
        ASSERT_NE(nullptr, bundle);
        request = scep_enroll_quick("/CN=polled/O=Test Org", 0, SCEP_HASH_SHA256, SCEP_ENC_DES3, bundle, "pw");
        ASSERT_NE(nullptr, request);
    }

    // Leaves out the capability and certificate requests that Wrap causes, so index 0 is the first
    // enrollment message.
    std::vector<ScriptedCa::Seen> PkiRequests()
    {
        std::vector<ScriptedCa::Seen> found;
        for (const auto& seen : ca->SeenRequests())
            if (seen.operation == "PKIOperation")
                found.push_back(seen);
        return found;
    }

    std::unique_ptr<ScriptedCa> ca;
    int port = 0;
    scep_peer_t* peer = nullptr;
    scep_cert_bundle_t* bundle = nullptr;
    scep_request_t* request = nullptr;
};

// The first message asks for enrollment, and the following ones only ask whether the certificate
// is ready. All of them must carry one transaction id, or the CA could not tell that they belong
// together.
TEST_F(ScepExchangeTest, PendingIsPolledWithGetCertInitial)
{
    // The limit of 3 passed below counts the first message too, so three pending answers end as
    // SCEP_PENDING after three requests. Once a request is pending, a missing reply leaves the
    // result at pending, while a status of 500 turns it into a failure.
    struct Row {
        const char* name;
        std::vector<Action> script;
        int result;
        size_t requests;
    } rows[] = {
        {"pending twice", {Action::Pending, Action::Pending, Action::Success}, SCEP_SUCCESS, 3},
        {"pending three times", {Action::Pending, Action::Pending, Action::Pending}, SCEP_PENDING, 3},
        {"failure", {Action::Failure}, SCEP_CA_FAILURE, 1},
        {"pending, then status 500", {Action::Pending, Action::Status500}, SCEP_FAILURE, 2},
        {"pending, then no reply", {Action::Pending, Action::Empty}, SCEP_PENDING, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        // TearDown frees these but does not clear them. It runs again for the next row and after
        // the test, so pointers left over from a Start that fails early would be freed twice.
        request = nullptr;
        bundle = nullptr;
        peer = nullptr;
        // A new capture for each row keeps the log lines of earlier rows from satisfying the
        // checks below.
        ScopedLogCapture capture;
        TestLogFront front;
        Start();
        for (Action action : row.script)
            ca->Script({action});
        Wrap();
        EXPECT_EQ(row.result, scep_request_send_and_poll(request, peer, 0, 3, 10)) << capture->All();
        const auto seen = PkiRequests();
        // ASSERT, because the loop and the comparisons with seen[0] rely on this count.
        ASSERT_EQ(row.requests, seen.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            ASSERT_TRUE(seen[i].decoded);
            EXPECT_EQ(i == 0 ? "19" : "20", seen[i].message.messageType);
            EXPECT_EQ(seen[0].message.transId, seen[i].message.transId);
            EXPECT_EQ("POST", seen[i].method);  // the CA announced POSTPKIOperation
        }
        if (row.result == SCEP_SUCCESS) {
            X509* issued = scep_enrollment_analyze_response(request);
            ASSERT_NE(nullptr, issued);
            // The certificate must belong to the key pair made for the request, which shows that
            // the reply of the last poll was applied to the original request.
            EXPECT_EQ(1, X509_check_private_key(issued, request->keyPair));
        }
        if (row.script.size() > 1 && row.script[0] == Action::Pending) {
            EXPECT_TRUE(capture->Contains("waiting for 0 secs"));
        }
        if (row.script.back() == Action::Status500) {
            EXPECT_TRUE(capture->Contains("Server returned 500"));
        }
    }
}

TEST_F(ScepExchangeTest, NoReplyInTimeIsNoConnection)
{
    Start();
    // Both the script and the capabilities have to be set before Wrap, which already asks the CA
    // for them.
    ca->Script({Action::Silent});
    ca->caps = "";  // no POST: the message travels in the query
    Wrap();
    // A timeout of one second keeps the test short. Three tries are allowed, yet only one request
    // is seen: without any earlier answer there is nothing to poll for.
    EXPECT_EQ(SCEP_NO_CONNECTION, scep_request_send_and_poll(request, peer, 0, 3, 1));
    const auto seen = PkiRequests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("GET", seen[0].method);
    EXPECT_TRUE(seen[0].decoded);
}

TEST_F(ScepExchangeTest, CapabilitiesAreAskedOnce)
{
    Start();
    ca->caps = "GetNextCACert\r\nPOSTPKIOperation\r\nSHA-256\r\nAES\r\n";
    // The peer keeps the answer: the second call returns the same value, and the CA has still seen
    // a single request.
    EXPECT_EQ(2 + 4 + 32, scep_exchange_GetCaps(peer, nullptr));
    EXPECT_EQ(2 + 4 + 32, scep_exchange_GetCaps(peer, nullptr));
    EXPECT_EQ(1u, ca->SeenRequests().size());

    // Without GetNextCACert the request is not even sent.
    scep_peer_t* other = scep_url_to_peer(("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    // A second peer is needed because the first one already remembers the longer list and would
    // not notice the change.
    ca->caps = "SHA-1\n";
    bundle = scep_exchange_GetCaCert(other, nullptr);
    ASSERT_NE(nullptr, bundle);
    EXPECT_EQ(nullptr, scep_exchange_GetNextCaCert(bundle, other, nullptr));
    // The null result alone could also come from a refused request, so the CA's own record is
    // searched to show that none was sent.
    for (const auto& seen : ca->SeenRequests())
        EXPECT_NE("GetNextCACert", seen.operation);
    // Not the fixture's peer, so it is freed here; the bundle is a member and is left to TearDown.
    scep_peer_destroy(other);

    // No server: still not asked. An empty answer: asked, nothing known.
    scep_peer_t* nobody = scep_url_to_peer("http://127.0.0.1:1/");
    EXPECT_EQ(0, scep_exchange_GetCaps(nobody, nullptr));
    EXPECT_EQ(0, scep_peer_caps_get(nobody));
    scep_peer_destroy(nobody);
}

TEST_F(ScepExchangeTest, RaModeEnrollsThroughTheRaCertificates)
{
    Start(true);
    Wrap();
    // In RA mode the bundle holds three different certificates, and each must land in its own
    // role: swapping the last two would encrypt the request for the signing key.
    EXPECT_EQ(SCEP_BUNDLE_ENC_SIG, bundle->usage);
    EXPECT_EQ(0, X509_cmp(ca->caCert.get(), scep_cacert_get(bundle)));
    EXPECT_EQ(0, X509_cmp(ca->raEncCert.get(), scep_enccert_get(bundle)));
    EXPECT_EQ(0, X509_cmp(ca->raSigCert.get(), scep_sigcert_get(bundle)));
    EXPECT_EQ(SCEP_SUCCESS, scep_request_send_and_poll(request, peer, 0, 0, 10));
    EXPECT_NE(nullptr, scep_enrollment_analyze_response(request));
}

// Feeds replies straight to the parser, so no CA is started and the fixture is not needed.
TEST(ScepOperations, GetCaCertRepliesOfOneCertificate)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_init());
    EvpPkeyPtr key = NewKey();
    X509Ptr ca = MakeCert("One CA", key.get(), nullptr, nullptr, true, "keyCertSign", 1);
    X509Ptr endEntity = MakeCert("Proxy", key.get(), ca.get(), key.get(), false, "digitalSignature", 2);
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\n\r\n";
    // The CA certificate is accepted under the strict policy. The end-entity certificate is
    // refused there and accepted only when acceptNonCA is set, so the flag and not the content
    // decides the last two rows.
    struct Row {
        X509* cert;
        bool acceptNonCA;
        bool bundle;
    } rows[] = {{ca.get(), false, true}, {endEntity.get(), false, false}, {endEntity.get(), true, true}};
    for (const Row& row : rows) {
        const Bytes der = Der(row.cert);
        http_reply_t reply{};
        // DER may contain zero bytes, so the length is counted and not measured. The buffer is one
        // byte longer for a closing NUL that the length leaves out.
        reply.length = head.size() + der.size();
        reply.buffer = static_cast<unsigned char*>(std::malloc(reply.length + 1));
        std::memcpy(reply.buffer, head.data(), head.size());
        std::memcpy(reply.buffer + head.size(), der.data(), der.size());
        reply.buffer[reply.length] = 0;
        scep_cert_bundle_t* bundle = scep_GetCaCert_analyze_response_with_check_policy(&reply, row.acceptNonCA);
        EXPECT_EQ(row.bundle, bundle != nullptr);
        if (bundle != nullptr) {
            // An accepted end-entity certificate is also returned in the place of the CA
            // certificate.
            EXPECT_EQ(0, X509_cmp(row.cert, scep_cacert_get(bundle)));
        }
        scep_cert_bundle_destroy(bundle);
        http_reply_cleanup(&reply);
    }
}

} // namespace
