// Enrollments against a real SCEP server, the scep package's scepserver,
// run by the test on loopback (inside a private network namespace where the
// system allows one) with a CA it creates in the test's temporary folder.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "LoopbackServer.h"
#include "NetNamespace.h"
#include "ScepScriptedCa.h"
#include "ScopedTempDir.h"
#include "crypto/CCertSCEPEnroller.h"
#include "crypto/COpensslUtility.h"
#include "foundation/InstallRoot.h"
#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_operations.h"
#include "crypto/scep/scep_request.h"

using namespace sceptest;

namespace {

// The server is started with this value and the enrolling tests send it, so both sides must share
// the one constant. The driver test also searches the captured log for it, which works only with
// text that nothing else would log.
constexpr const char* kChallenge = "server-challenge-7";

// SetUp works in a fixed order: namespace, CA depot, server, then the OpenSSL configuration. A
// fatal assertion on the way makes gtest skip the test body, so the tests can rely on m_url and
// m_port.
class ScepServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string output;
        // The lookup goes through sh because command is a shell builtin.
        ASSERT_EQ(0, RunBounded("sh -c 'command -v scepserver'", output)) << "the scep package is not installed";
        std::string why;
        m_isolated = m_namespace.Enter(why);  // elsewhere the server still only sees loopback traffic
        ASSERT_FALSE(m_dir.path().empty());
        // The depot path is relative, so the cd is what places it in the temporary folder, where
        // the server and DepotCa look for it.
        ASSERT_EQ(0, RunBounded("sh -c \"cd '" + m_dir.path() +
                                    "' && scepserver ca -init -keySize 2048 -depot depot -organization 'Server Test'"
                                    " 2>&1\"",
                                output, 60))
            << output;
        // Picked after the namespace is entered, because ports belong to a network namespace. The
        // same number goes to the server, the URL and Enroll.
        m_port = LoopbackServer::FreePort();
        ASSERT_TRUE(m_server.Start("scepserver -depot '" + m_dir / "depot" + "' -port " + std::to_string(m_port) +
                                       " -challenge " + kChallenge,
                                   m_port, m_dir / "server.log", 90))
            << ReadTextFileOrEmpty(m_dir / "server.log");
        m_url = "http://127.0.0.1:" + std::to_string(m_port) + "/scep";
        InstallOpensslConfiguration();
    }

    // gtest calls TearDown before it destroys the fixture's members, so the install root is
    // switched away from the test's folder while m_dir still exists.
    void TearDown() override { HvxSetInstallRootForTesting(""); }

    // The server envelopes its replies with single DES, which OpenSSL keeps in
    // its legacy provider: the install's OpenSSL configuration switches it on
    // beside the default one, as it does here for this process.
    void InstallOpensslConfiguration()
    {
        std::string modules;
        ASSERT_EQ(0, RunBounded("openssl version -m", modules));
        const size_t open = modules.find('"');
        const size_t close = modules.rfind('"');
        // Equal positions mean that no quote, or only one, was found. For MODULESDIR: "/usr/lib/m"
        // the quotes sit at 12 and 23, and substr(13, 10) leaves /usr/lib/m.
        ASSERT_NE(open, close);
        modules = modules.substr(open + 1, close - open - 1);
        const std::string root = m_dir / "root";
        std::string output;
        ASSERT_EQ(0, RunBounded("mkdir -p '" + root + "/lib/ossl-modules'", output));
        ASSERT_EQ(0, RunBounded("ln -s '" + modules + "/legacy.so' '" + root + "/lib/ossl-modules/legacy.so'", output));
        // Both providers are activated by name: once a configuration activates one, OpenSSL no
        // longer loads the default provider by itself, and the ordinary algorithms would be
        // missing.
        WriteTextFile(root + "/lib/openssl.cnf", "openssl_conf = hvx_init\n"
                                                 "[hvx_init]\nproviders = provider_sect\n"
                                                 "[provider_sect]\ndefault = default_sect\nlegacy = legacy_sect\n"
                                                 "[default_sect]\nactivate = 1\n[legacy_sect]\nactivate = 1\n");
        HvxSetInstallRootForTesting(root);
    }

    // Reads the CA certificate from the server's depot rather than over SCEP, so the tests compare
    // against a copy the client code did not deliver. Null when the text holds no PEM certificate.
    X509Ptr DepotCa()
    {
        const std::string pem = ReadTextFileOrEmpty(m_dir / "depot/ca.pem");
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }

    // CarryEnrollment wants a request counter; these tests judge only the result code, so the
    // count is dropped.
    long Enroll(CCertSCEPEnroller& enroller)
    {
        int requests = 0;
        return CarryEnrollment(enroller, m_port, requests);
    }

    // Members are destroyed in reverse order: m_server goes before m_dir, which holds its depot
    // and log, and m_namespace goes last.
    PrivateNetNamespace m_namespace;
    bool m_isolated = false;
    ScopedTempDir m_dir;
    LoopbackServer m_server;
    int m_port = 0;
    std::string m_url;
};

TEST_F(ScepServerTest, DriverEnrollsFromTheCaCertificatesToPkcs12)
{
    ScopedLogCapture capture;
    TestLogFront front;
    CCertSCEPEnroller enroller;
    ASSERT_EQ(0, enroller.Initialize(m_url));
    ASSERT_EQ(0, enroller.AddDistNameAttributes("CN=server enrolled, O=Test Org, C=DE"));
    enroller.SetChallengePW(kChallenge);
    ASSERT_EQ(0, Enroll(enroller)) << capture->All() << ReadTextFileOrEmpty(m_dir / "server.log");

    std::vector<unsigned char> p12;
    ASSERT_EQ(0, enroller.GetPKCS12("export-pw-3", p12));
    Pkcs12Content content;
    ASSERT_TRUE(ParsePkcs12(p12, "export-pw-3", content));
    X509* cert = content.cert.get();
    X509Ptr ca = DepotCa();
    ASSERT_TRUE(ca);
    EXPECT_EQ(1, X509_check_private_key(cert, content.key.get()));
    // X509_check_issued compares names and extensions but not the signature, so X509_verify checks
    // that separately with the CA's key.
    EXPECT_EQ(X509_V_OK, X509_check_issued(ca.get(), cert));
    EXPECT_EQ(1, X509_verify(cert, X509_get0_pubkey(ca.get())));
    ASSERT_EQ(1u, content.ca.size());
    EXPECT_EQ(0, X509_cmp(ca.get(), content.ca[0].get()));
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    // The server writes the name in an order of its own.
    EXPECT_STREQ("/C=DE/O=Test Org/CN=server enrolled", subject);

    // The server's fingerprint check: the CA certificate the driver fetched.
    std::string fingerprint;
    ASSERT_EQ(0, enroller.GetCAFingerprint(fingerprint));
    char* expected = scep_cert_fingerprint(ca.get(), SCEP_HASH_SHA1);
    EXPECT_EQ(expected, fingerprint);
    std::free(expected);

    EXPECT_FALSE(capture->Contains(kChallenge));
    EXPECT_FALSE(capture->Contains("export-pw-3"));
}

TEST_F(ScepServerTest, WrongChallengeIsTheServersFailure)
{
    ScopedLogCapture capture;
    TestLogFront front;
    CCertSCEPEnroller enroller;
    ASSERT_EQ(0, enroller.Initialize(m_url));
    ASSERT_EQ(0, enroller.AddDistNameAttributes("CN=refused"));
    enroller.SetChallengePW("not-the-challenge");
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED, Enroll(enroller));
    // The log text ties the error code to an answer from the CA, not to a connection that failed.
    EXPECT_TRUE(capture->Contains("Failure code returned by CA")) << capture->All();
}

TEST_F(ScepServerTest, LibraryEnrollsOverItsOwnTransport)
{
    ScopedLogCapture capture;
    TestLogFront front;
    // No CCertSCEPEnroller exists in this test, so OpenSSL and the library are initialized by
    // hand, after SetUp has put the configuration in place.
    COpensslUtility::InitOpenSSL(true);
    ASSERT_EQ(SCEP_SUCCESS, scep_init());
    scep_peer_t* peer = scep_url_to_peer(m_url.c_str());
    ASSERT_NE(nullptr, peer);
    scep_peer_timeout_set(peer, 30);
    const int caps = scep_exchange_GetCaps(peer, nullptr);
    EXPECT_NE(0, caps & SCEP_CAPS_POST_PKI_OPERATION);
    EXPECT_NE(0, caps & SCEP_CAPS_SHA256);
    scep_cert_bundle_t* bundle = scep_exchange_GetCaCert(peer, nullptr);
    ASSERT_NE(nullptr, bundle);
    X509Ptr ca = DepotCa();
    EXPECT_EQ(0, X509_cmp(ca.get(), scep_cacert_get(bundle)));

    // PKIOperation goes as POST with the raw message, the server having announced it.
    scep_request_t* request =
        scep_enroll_quick("/CN=library enrolled/O=Test Org", 0, SCEP_HASH_SHA256, SCEP_ENC_DES3, bundle, kChallenge);
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(SCEP_SUCCESS, scep_request_send_and_poll(request, peer, 1, 2, 30)) << capture->All();
    X509* issued = scep_enrollment_analyze_response(request);
    ASSERT_NE(nullptr, issued);
    // The test hands scep_enroll_quick no key, so the certificate is matched against the pair kept
    // in the request record.
    EXPECT_EQ(1, X509_check_private_key(issued, request->keyPair));
    EXPECT_EQ(X509_V_OK, X509_check_issued(ca.get(), issued));
    EXPECT_TRUE(capture->Contains("Http response is <HTTP/1.0 200 OK>") ||
                capture->Contains("Http response is <HTTP/1.1 200 OK>"));

    // Released only after the checks above, which still read request->keyPair.
    FreeEnrollRecord(request);
    scep_cert_bundle_destroy(bundle);
    scep_peer_destroy(peer);
}

} // namespace
