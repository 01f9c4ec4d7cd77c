// The certificate facade of the TLS callbacks: server chains from a
// verification context checked against the machine's CA certificates (a
// private folder of the sandbox here), and a client certificate's chain as a
// PKCS #7 bundle.
#include "crypto/CCertHelper.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "crypto/CCertNameList.h"
#include "crypto/CCertPKCS7.h"
#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
#include "net/CHostLocator.h"

namespace {

// Checks the certificate helper against real OpenSSL objects: a fixture mounts a temporary file
// system over the machine's CA folder, issues a small certificate family and installs just its
// root there. The tests then feed the helper verification contexts built by hand, a DER client
// certificate, or the client side of an in-memory handshake, and compare result codes and outputs.
// Certificates travel as DER and are parsed here on demand; the result is owned by the caller and
// is empty if the bytes do not decode. Setup must finish before a helper is made, since the
// trusted root comes from that folder.
X509Ptr Parse(const std::vector<unsigned char>& der)
{
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local cursor,
    // not the vector's own pointer.
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

using SslCtxPtr = OpensslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpensslPtr<SSL, SSL_free>;

// A TLS handshake in memory between a server that asks for a client
// certificate naming the given authorities and a client that has none; the
// client's connection then holds the names it heard.
class MemoryHandshake {
public:
    // Returns true once both ends report a finished handshake, and false if a setup step fails or
    // the rounds run out. The server name selects a .pem and .key pair in the certificate folder,
    // so that certificate must have been made before.
    bool Run(const TestCertificates& pki, const std::string& serverName, const std::vector<std::string>& authorities)
    {
        m_serverCtx.reset(SSL_CTX_new(TLS_server_method()));
        m_clientCtx.reset(SSL_CTX_new(TLS_client_method()));
        if (!m_serverCtx || !m_clientCtx ||
            SSL_CTX_use_certificate_file(m_serverCtx.get(), pki.Path(serverName + ".pem").c_str(),
                                         SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_serverCtx.get(), pki.Path(serverName + ".key").c_str(),
                                        SSL_FILETYPE_PEM) != 1)
            return false;
        for (const std::string& authority : authorities)
            if (SSL_CTX_add_client_CA(m_serverCtx.get(), Parse(pki.Der(authority)).get()) != 1)
                return false;
        // SSL_VERIFY_PEER is what makes the server send a certificate request, and with it the
        // authority names. Without the fail-if-no-certificate flag a client that sends none still
        // completes the handshake.
        SSL_CTX_set_verify(m_serverCtx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        // The client has no trusted roots loaded, so checking the server here would end the
        // handshake before the names could be examined.
        SSL_CTX_set_verify(m_clientCtx.get(), SSL_VERIFY_NONE, nullptr);
        m_server.reset(SSL_new(m_serverCtx.get()));
        m_client.reset(SSL_new(m_clientCtx.get()));
        BIO* serverEnd = nullptr;
        BIO* clientEnd = nullptr;
        // A size of 0 selects OpenSSL's default buffer for each direction. What one end writes the
        // other can read, so no socket is needed.
        if (!m_server || !m_client || BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0) != 1)
            return false;
        // Passing the same BIO for reading and writing hands over a single reference. From here
        // the SSL object frees it, so the raw pointers must not be freed separately.
        SSL_set_bio(m_server.get(), serverEnd, serverEnd);
        SSL_set_bio(m_client.get(), clientEnd, clientEnd);
        SSL_set_accept_state(m_server.get());
        SSL_set_connect_state(m_client.get());
        // Each round moves at least one flight; a handful completes it.
        for (int round = 0; round < 20; ++round) {
            // An end that is waiting for its peer's data returns -1 rather than blocking, so a
            // result other than 1 just means another round. Calling it again on a finished end
            // returns 1, which lets the two ends finish in different rounds.
            const int client = SSL_do_handshake(m_client.get());
            const int server = SSL_do_handshake(m_server.get());
            if (client == 1 && server == 1)
                return true;
        }
        return false;
    }
    // The pointer is borrowed: it stays valid only while this object lives and until another Run
    // replaces the connection.
    const SSL* Client() const { return m_client.get(); }

private:
    SslCtxPtr m_serverCtx;
    SslCtxPtr m_clientCtx;
    SslPtr m_server;
    SslPtr m_client;
};

// Each test gets its own certificate family and its own mounted CA folder, so certificates a test
// adds do not reach the next one.
class CCertHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char resolved[PATH_MAX];
        // The default folder may be a symbolic link, so the mount and the later copy both use the
        // resolved path. If it cannot be resolved the path is empty.
        m_machineFolder = realpath(X509_get_default_cert_dir(), resolved) != nullptr ? resolved : "";
        m_machine = std::make_unique<ScopedTinyTmpfs>(m_machineFolder, 1024 * 1024);
        if (!m_machine->Mounted())
            GTEST_SKIP() << "needs the test sandbox";
        const std::string server = TestCertificates::Server("gw.test");
        ASSERT_TRUE(m_pki.Make("root", TestCertRecipe::Ca("/CN=Helper Root")));
        ASSERT_TRUE(m_pki.Make("inter", TestCertRecipe::Ca("/CN=Helper Intermediate", "root")));
        ASSERT_TRUE(m_pki.Make("server", TestCertRecipe::Leaf("/CN=gw.test", "inter", server)));
        ASSERT_TRUE(m_pki.Make("direct", TestCertRecipe::Leaf("/CN=gw.test", "root", server)));
        // Same subject, issuer and extensions as "server", so the verdict for this leaf can differ
        // only by its validity period.
        ASSERT_TRUE(m_pki.Make("expired", TestCertRecipe::Leaf("/CN=gw.test", "inter", server, "ec:P-256", -1)));
        ASSERT_TRUE(m_pki.Make("stranger", TestCertRecipe::Ca("/CN=Stranger")));
        ASSERT_TRUE(m_pki.Make("foreign", TestCertRecipe::Leaf("/CN=gw.test", "stranger", server)));
        // Must follow the mount, so that the file lands in the temporary file system and not in
        // the real CA folder. The intermediate is deliberately not installed: a chain that leaves
        // it out cannot be completed.
        std::filesystem::copy_file(m_pki.Path("root.pem"), m_machineFolder + "/helper-root.pem");
        std::string output;
        // OpenSSL looks certificates up in a folder by names derived from the subject hash. The
        // rehash creates those links; without them the copied root would not be found that way.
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
        // These own the certificates. They are declared before the stack and context that point to
        // them, so they are destroyed last.
        std::vector<X509Ptr> certificates;
        for (const std::string& name : chain)
            certificates.push_back(Parse(m_pki.Der(name)));
        // The shallow stack frees only itself, not its elements, which stay owned by the vector
        // above.
        X509ShallowStackPtr untrusted(sk_X509_new_null());
        // Starts at 1 because element 0 is the leaf, passed separately to the context. The chain
        // must therefore never be empty.
        for (size_t i = 1; i < certificates.size(); ++i)
            sk_X509_push(untrusted.get(), certificates[i].get());
        // The context's own store stays empty, so a chain that is accepted owes its trust to the
        // helper's store.
        X509StorePtr store(X509_STORE_new());
        X509StoreCtxPtr context(X509_STORE_CTX_new());
        EXPECT_EQ(X509_STORE_CTX_init(context.get(), store.get(), certificates[0].get(), untrusted.get()), 1);
        long rc = -1;
        // The constructor reports its outcome through rc. With a mask of 0 the helper is still
        // used below, so that the verification call itself shows its error.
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
    // The first name in a chain is the leaf. The "unknown authority" row even includes the leaf's
    // own root, which shows that a root presented by the peer does not become trusted.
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
        // Compared for equality, so an extra reason fails the row as well: an expired leaf must
        // not also be reported as untrusted or misnamed.
        EXPECT_EQ(verdict.reasons, c.reasons);
        // The thumbprint is expected for rejected chains too, with 40 characters, the hex form of
        // 20 bytes.
        EXPECT_EQ(verdict.thumbprint.size(), 40u);
    }
    // Without the store nothing is trusted, and pins must match.
    EXPECT_EQ(Verify({"server", "inter"}, "gw.test", 0).result, CERTSTORE_ERROR_NOT_INITIALIZED);
    // The same chain and host pass in the first row, so the unmatched pin alone causes this
    // failure. It has its own error code and is not turned into an ask-user verdict.
    const Verdict pinned = Verify({"server", "inter"}, "gw.test", CERT_STORE_MAC, {"00"});
    EXPECT_EQ(pinned.result, CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED);
    EXPECT_EQ(pinned.reasons, CERT_CONFIRM_PIN_MISMATCH);
}

TEST_F(CCertHelperTest, ClientChainComesWithItsIssuersFromTheStore)
{
    long rc = -1;
    CCertHelper helper(rc, 0xFFFFFFFF, "user");
    ASSERT_EQ(rc, 0);
    // This leaf is issued directly by the installed root, so its full chain is two certificates.
    const std::vector<unsigned char> der = m_pki.Der("direct");
    CCertificate* opened = nullptr;
    ASSERT_EQ(helper.OpenCertificate(static_cast<unsigned int>(der.size()), der.data(), opened), 0);
    // The helper hands back a raw pointer that the test must delete.
    std::unique_ptr<CCertificate> certificate(opened);

    CCertPKCS7 bundle(rc);
    ASSERT_EQ(rc, 0);
    STACK_OF(X509)* empty = nullptr;
    // A bundle that has not been filled yet has no stack to give out.
    EXPECT_EQ(bundle.GetX509StackAlloc(empty), CERTPKCS7_ERROR_NULL_POINTER);
    ASSERT_EQ(helper.GetCertPKCS7(certificate.get(), bundle), 0);
    STACK_OF(X509)* stack = nullptr;
    ASSERT_EQ(bundle.GetX509StackAlloc(stack), 0);
    // The stack from GetX509StackAlloc belongs to the caller, so this pointer frees it together
    // with its certificates.
    X509StackPtr chain(stack);
    ASSERT_EQ(sk_X509_num(chain.get()), 2);
    // The order matters: the leaf comes first, then its issuer. X509_cmp returns 0 for equal
    // certificates.
    EXPECT_EQ(X509_cmp(sk_X509_value(chain.get(), 0), Parse(der).get()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain.get(), 1), Parse(m_pki.Der("root")).get()), 0);
    // Holds the existing stack without owning it. GetX509Stack is expected to refuse an output
    // pointer that is not null on entry.
    STACK_OF(X509)* borrowed = sk_X509_value(chain.get(), 0) != nullptr ? chain.get() : nullptr;
    EXPECT_EQ(bundle.GetX509Stack(borrowed), CERTPKCS7_ERROR_BAD_PARAMETER);

    // A DER that is no certificate opens nothing.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    CCertificate* none = nullptr;
    EXPECT_NE(helper.OpenCertificate(sizeof(junk), junk, none), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_F(CCertHelperTest, AcceptableIssuersAreTheNamesTheServerSent)
{
    long rc = -1;
    CCertHelper helper(rc, CERT_STORE_MAC, "user");
    ASSERT_EQ(rc, 0);
    const auto nameOf = [&](const std::string& certificate) {
        long made = -1;
        // X509_get_subject_name returns a pointer into the certificate, and the parsed temporary
        // lives until the end of this statement, long enough for the constructor to read the name.
        auto name = std::make_unique<CCertDistName>(made, X509_get_subject_name(Parse(m_pki.Der(certificate)).get()));
        EXPECT_EQ(made, 0);
        return name;
    };

    MemoryHandshake asking;
    ASSERT_TRUE(asking.Run(m_pki, "direct", {"root", "inter"}));
    CCertNameList* issuers = nullptr;
    ASSERT_EQ(helper.GetAcceptableIssuerList(asking.Client(), issuers), 0);
    std::unique_ptr<CCertNameList> held(issuers);
    ASSERT_NE(held, nullptr);
    // FindName returns 0 for a name that is in the list, so the stranger, never sent by the
    // server, must give something else.
    EXPECT_EQ(held->FindName(nameOf("root").get()), 0);
    EXPECT_EQ(held->FindName(nameOf("inter").get()), 0);
    EXPECT_NE(held->FindName(nameOf("stranger").get()), 0);

    // A server that names no authority gives no list.
    MemoryHandshake silent;
    ASSERT_TRUE(silent.Run(m_pki, "direct", {}));
    CCertNameList* none = nullptr;
    EXPECT_EQ(helper.GetAcceptableIssuerList(silent.Client(), none), CERTSTORE_ERROR_NULL_POINTER);
    EXPECT_EQ(none, nullptr);
    // A null connection is told apart from a connection that heard no names: the two give
    // different codes.
    EXPECT_EQ(helper.GetAcceptableIssuerList(nullptr, none), CERTSTORE_ERROR_BAD_PARAMETER);
}

TEST_F(CCertHelperTest, DistributionPointsOfTheChainBecomeOneLocatorPerPlace)
{
    // The leaf names one place twice (once with the default port written
    // out), the intermediate another on its own port.
    const std::string server = TestCertificates::Server("gw.test");
    // The leaf recipe is used with the CA extensions added, so this certificate can carry a
    // distribution point and still issue the next one.
    ASSERT_TRUE(m_pki.Make("cdp-inter", TestCertRecipe::Leaf("/CN=Points Intermediate", "root",
                                                             std::string(TestCertificates::kCa) +
                                                                 "crlDistributionPoints=URI:http://crl2.test:8080/"
                                                                 "inter.crl\n")));
    ASSERT_TRUE(m_pki.Make("cdp-leaf", TestCertRecipe::Leaf("/CN=gw.test", "cdp-inter",
                                                            server + "crlDistributionPoints=URI:http://crl.test/"
                                                                     "ca.crl,URI:http://crl.test:80/ca.crl\n")));
    long rc = -1;
    CCertHelper helper(rc, CERT_STORE_MAC, "user");
    ASSERT_EQ(rc, 0);
    X509Ptr leaf = Parse(m_pki.Der("cdp-leaf"));
    X509Ptr inter = Parse(m_pki.Der("cdp-inter"));
    X509Ptr root = Parse(m_pki.Der("root"));
    ASSERT_TRUE(leaf && inter && root);

    const auto places = [](const std::list<CHostLocator>& locators) {
        std::vector<std::string> texts;
        for (const CHostLocator& locator : locators)
            texts.push_back(locator.getURL().m_host + ":" + locator.getURL().m_port + locator.getURL().m_location);
        return texts;
    };
    // The leaf's places come before the intermediate's. Port 80 is filled in for the URL that
    // omits it, so both leaf URLs become crl.test:80/ca.crl and count once.
    const std::vector<std::string> expected = {"crl.test:80/ca.crl", "crl2.test:8080/inter.crl"};

    // As a handshake presents it: the leaf again among the untrusted ones.
    X509ShallowStackPtr untrusted(sk_X509_new_null());
    sk_X509_push(untrusted.get(), leaf.get());
    sk_X509_push(untrusted.get(), inter.get());
    sk_X509_push(untrusted.get(), root.get());
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    // The context is only initialised and no verification is run, so the points must be gathered
    // from the leaf and the untrusted stack.
    ASSERT_EQ(X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()), 1);
    // Starts with a default locator in the list, so the comparison below also proves that old
    // contents are replaced and not appended to.
    std::list<CHostLocator> locators = {CHostLocator()};
    ASSERT_EQ(helper.GetCertCDPsFromChain(context.get(), locators), 0);
    EXPECT_EQ(places(locators), expected);
    for (const CHostLocator& locator : locators) {
        EXPECT_EQ(locator.getTimeout(), 5000u);
        EXPECT_TRUE(locator.getIPv4Addr().isZero());
    }

    // The list form gives the same; a chain without points gives none.
    ASSERT_EQ(helper.GetCertCDPsFromChain(std::list<const X509*>{leaf.get(), inter.get()}, locators), 0);
    EXPECT_EQ(places(locators), expected);
    // The list still holds two places from the call before; a successful call that finds no points
    // must empty it.
    ASSERT_EQ(helper.GetCertCDPsFromChain(std::list<const X509*>{root.get()}, locators), 0);
    EXPECT_TRUE(locators.empty());
    EXPECT_EQ(helper.GetCertCDPsFromChain(std::list<const X509*>{}, locators), CERTSTORE_ERROR_BAD_PARAMETER);
    // The cast picks the context overload, since a bare nullptr does not name which form is meant.
    EXPECT_EQ(helper.GetCertCDPsFromChain(static_cast<const X509_STORE_CTX*>(nullptr), locators),
              CERTSTORE_ERROR_BAD_PARAMETER);
    CCertHelper storeless(rc, 0, "user");
    // The context is the one that succeeded above, so the refusal comes from the helper having no
    // store.
    EXPECT_EQ(storeless.GetCertCDPsFromChain(context.get(), locators), CERTSTORE_ERROR_NOT_INITIALIZED);
}

} // namespace
