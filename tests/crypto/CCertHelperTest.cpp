// The certificate facade of the TLS callbacks: server chains from a
// verification context checked against the machine's CA certificates (a
// private folder of the sandbox here), and a client certificate's chain as a
// PKCS #7 bundle.
#include "crypto/CCertHelper.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "crypto/CCertPKCS7.h"
#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"

namespace {

X509Ptr Parse(const std::vector<unsigned char>& der)
{
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

class CCertHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char resolved[PATH_MAX];
        m_machineFolder = realpath(X509_get_default_cert_dir(), resolved) != nullptr ? resolved : "";
        m_machine = std::make_unique<ScopedTinyTmpfs>(m_machineFolder, 1024 * 1024);
        if (!m_machine->Mounted())
            GTEST_SKIP() << "needs the test sandbox";
        const std::string server = TestCertificates::Server("gw.test");
        ASSERT_TRUE(m_pki.Make("root", TestCertRecipe::Ca("/CN=Helper Root")));
        ASSERT_TRUE(m_pki.Make("inter", TestCertRecipe::Ca("/CN=Helper Intermediate", "root")));
        ASSERT_TRUE(m_pki.Make("server", TestCertRecipe::Leaf("/CN=gw.test", "inter", server)));
        ASSERT_TRUE(m_pki.Make("direct", TestCertRecipe::Leaf("/CN=gw.test", "root", server)));
        ASSERT_TRUE(m_pki.Make("expired", TestCertRecipe::Leaf("/CN=gw.test", "inter", server, "ec:P-256", -1)));
        ASSERT_TRUE(m_pki.Make("stranger", TestCertRecipe::Ca("/CN=Stranger")));
        ASSERT_TRUE(m_pki.Make("foreign", TestCertRecipe::Leaf("/CN=gw.test", "stranger", server)));
        std::filesystem::copy_file(m_pki.Path("root.pem"), m_machineFolder + "/helper-root.pem");
        std::string output;
        ASSERT_EQ(RunBounded("openssl rehash '" + m_machineFolder + "' 2>&1", output), 0) << output;
    }

    struct Verdict {
        long result;
        unsigned int reasons;
        std::string thumbprint;
    };
    // The chain as a TLS handshake presents it: the leaf, then the others untrusted.
    Verdict Verify(const std::vector<std::string>& chain, const char* host, unsigned int mask = CERT_STORE_MAC,
                   const std::list<std::string>& pins = {})
    {
        std::vector<X509Ptr> certificates;
        for (const std::string& name : chain)
            certificates.push_back(Parse(m_pki.Der(name)));
        X509ShallowStackPtr untrusted(sk_X509_new_null());
        for (size_t i = 1; i < certificates.size(); ++i)
            sk_X509_push(untrusted.get(), certificates[i].get());
        X509StorePtr store(X509_STORE_new());
        X509StoreCtxPtr context(X509_STORE_CTX_new());
        EXPECT_EQ(X509_STORE_CTX_init(context.get(), store.get(), certificates[0].get(), untrusted.get()), 1);
        long rc = -1;
        CCertHelper helper(rc, mask, "user");
        // A mask naming no store leaves the facade without one.
        EXPECT_EQ(rc, mask == 0 ? CERTSTORE_ERROR_NO_STORE : 0);
        helper.SetCertificatePinList(pins);
        Verdict verdict{0, 0, ""};
        verdict.result = helper.VerifyServerCertificate(context.get(), CERT_CONTEXT_GATEWAY_SERVER, host,
                                                        verdict.thumbprint, verdict.reasons,
                                                        CERT_VERIFY_REVOCATION_DEFAULT, true, CERT_STORE_MAC);
        return verdict;
    }

    ScopedLogCapture m_log;
    TestLogFront m_front;
    TestCertificates m_pki;
    std::string m_machineFolder;
    std::unique_ptr<ScopedTinyTmpfs> m_machine;
};

TEST_F(CCertHelperTest, ServerChainsAreCheckedAgainstTheMachinesCaCertificates)
{
    struct Case {
        const char* what;
        std::vector<std::string> chain;
        const char* host;
        long result;
        unsigned int reasons;
    } cases[] = {
        {"trusted", {"server", "inter"}, "gw.test", 0, 0},
        {"issued by the root itself", {"direct"}, "gw.test", 0, 0},
        // Gathered reasons the user may accept come back as one ask-user verdict.
        {"other name", {"server", "inter"}, "vpn.test", CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER,
         CERT_CONFIRM_NAME_MISMATCH},
        {"intermediate missing", {"server"}, "gw.test", CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER,
         CERT_CONFIRM_UNTRUSTED_SOURCE},
        {"unknown authority", {"foreign", "stranger"}, "gw.test", CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER,
         CERT_CONFIRM_UNTRUSTED_SOURCE},
        {"expired", {"expired", "inter"}, "gw.test", CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER,
         CERT_CONFIRM_EXPIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Verdict verdict = Verify(c.chain, c.host);
        EXPECT_EQ(verdict.result, c.result);
        EXPECT_EQ(verdict.reasons, c.reasons);
        EXPECT_EQ(verdict.thumbprint.size(), 40u);
    }
    // Without the store nothing is trusted, and pins must match.
    EXPECT_EQ(Verify({"server", "inter"}, "gw.test", 0).result, CERTSTORE_ERROR_NOT_INITIALIZED);
    const Verdict pinned = Verify({"server", "inter"}, "gw.test", CERT_STORE_MAC, {"00"});
    EXPECT_EQ(pinned.result, CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED);
    EXPECT_EQ(pinned.reasons, CERT_CONFIRM_PIN_MISMATCH);
}

TEST_F(CCertHelperTest, ClientChainComesWithItsIssuersFromTheStore)
{
    long rc = -1;
    CCertHelper helper(rc, 0xFFFFFFFF, "user");
    ASSERT_EQ(rc, 0);
    const std::vector<unsigned char> der = m_pki.Der("direct");
    CCertificate* opened = nullptr;
    ASSERT_EQ(helper.OpenCertificate(static_cast<unsigned int>(der.size()), der.data(), opened), 0);
    std::unique_ptr<CCertificate> certificate(opened);

    CCertPKCS7 bundle(rc);
    ASSERT_EQ(rc, 0);
    STACK_OF(X509)* empty = nullptr;
    EXPECT_EQ(bundle.GetX509StackAlloc(empty), CERTPKCS7_ERROR_NULL_POINTER);
    ASSERT_EQ(helper.GetCertPKCS7(certificate.get(), bundle), 0);
    STACK_OF(X509)* stack = nullptr;
    ASSERT_EQ(bundle.GetX509StackAlloc(stack), 0);
    X509StackPtr chain(stack);
    ASSERT_EQ(sk_X509_num(chain.get()), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain.get(), 0), Parse(der).get()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain.get(), 1), Parse(m_pki.Der("root")).get()), 0);
    STACK_OF(X509)* borrowed = sk_X509_value(chain.get(), 0) != nullptr ? chain.get() : nullptr;
    EXPECT_EQ(bundle.GetX509Stack(borrowed), CERTPKCS7_ERROR_BAD_PARAMETER);

    // A DER that is no certificate opens nothing.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    CCertificate* none = nullptr;
    EXPECT_NE(helper.OpenCertificate(sizeof(junk), junk, none), 0);
    EXPECT_EQ(none, nullptr);
}

} // namespace
