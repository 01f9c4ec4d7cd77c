// The API certificate object: expiry and validity from the certificate's
// dates, signing in two steps, and certificates opened by thumbprint from the
// PEM folder of the home and from the login keychain that sign, describe
// themselves and fill the certificate information with their PKCS #7 chain.
#include "gateway/CertObj.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CapturingLogSink.h"
#include "FakeCertificate.h"
#include "SandboxGuard.h"
#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "crypto/CCertPKCS7.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
#include "ipc/CCertificateInfoTlv.h"
#include "platform/SecKeychain.h"

namespace fs = std::filesystem;

namespace {

// Unsigned like the certificate dates, so the table below casts it to int64_t before multiplying
// by a negative number; without the cast, -48 hours would wrap to a huge positive value.
constexpr uint64_t kHour = 3600;

// Reads the clock on each call, so two calls in one test may differ by a second; the offsets used
// with it leave room for that.
uint64_t Now() { return static_cast<uint64_t>(std::time(nullptr)); }

// Whole days are counted with the fraction dropped: 36 hours are 1.5 days and give 1, while 239
// hours are just under ten days and give 9. A certificate that ended 24 hours ago gives -1, and so
// does one whose dates cannot be read, so the day count alone does not tell these two apart; the
// error code does, with 402 against 400.
TEST(CertObjDates, ExpiryValidityAndErrorFollowTheCertificatesDates)
{
    struct Case {
        const char* name;
        bool readable;
        int64_t notBefore; // relative to now
        int64_t notAfter;
        long days;
        bool valid;
        unsigned int error;
    } cases[] = {
        {"36 hours left", true, -48 * int64_t(kHour), 36 * int64_t(kHour), 1, true, 0},
        {"expired yesterday", true, -48 * int64_t(kHour), -24 * int64_t(kHour), -1, false, 402},
        // Validity looks only at the end date.
        {"not yet valid", true, int64_t(kHour), 239 * int64_t(kHour), 9, true, 403},
        {"unreadable", false, 0, 0, -1, false, 400},
    };
    for (const Case& c : cases) {
        FakeCertificate certificate(CERT_STORE_MAC);
        certificate.datesReadable = c.readable;
        // Adding a negative offset to the unsigned time wraps around modulo 2^64 and lands on the
        // intended earlier second, so -86400 gives this time yesterday.
        certificate.notBefore = Now() + c.notBefore;
        certificate.notAfter = Now() + c.notAfter;
        // The certificate is a local declared before the object that points at it, so it outlives
        // that object and must not be deleted through the pointer.
        CertObj object(&certificate, CERT_OBJ_TYPE_CLIENT, false);
        EXPECT_EQ(object.getDaysUntilExpired(), c.days) << c.name;
        EXPECT_EQ(object.isCertificateValid(), c.valid) << c.name;
        EXPECT_EQ(object.getCertificateError(), c.error) << c.name;
        // The issuer is blank because the fake fills in only the subject and the dates. When the
        // properties cannot be read, the failure text replaces the whole description.
        EXPECT_EQ(object.toString(), c.readable ? "Subject Name: CN=fake\nIssuer Name : \nStore : " +
                                                      certificate.GetStoreTypeText()
                                                : "Failed getting properties")
            << c.name;
    }
}

// The PIN reaches the certificate as soon as it is set, and the validity check then overwrites it
// with an empty one. notBefore stays 0, which puts the start of validity far in the past.
TEST(CertObjDates, APinIsForgottenOnceTheCertificateIsFoundValid)
{
    FakeCertificate certificate(CERT_STORE_MAC);
    certificate.notAfter = Now() + 100 * kHour;
    CertObj object(&certificate, CERT_OBJ_TYPE_CLIENT, false);
    object.setCertPin("4711");
    EXPECT_EQ(certificate.lastPassword, "4711");
    EXPECT_TRUE(object.isCertificateValid());
    EXPECT_EQ(certificate.lastPassword, "");
}

// The first call passes no buffer and asks for the length, the second signs into a buffer of that
// size. For "signature" the query answers 9 with CERTIFICATE_ERROR_INSUFFICIENT_BUFFER, which
// counts as success at that point. A query that succeeds with length 0 turns into
// CERTIFICATE_ERROR_SIGN_FAILED, and any other error, such as a bad password, reaches the caller
// unchanged.
TEST(CertObjSigning, SignsInTwoStepsAndNeverReportsAnEmptySignatureAsMade)
{
    ScopedLogCapture log;
    TestLogFront front;
    struct Case {
        const char* name;
        std::string made;
        long sizeAnswer;
        long result;
    } cases[] = {
        {"signed", "signature", 0, 0},
        {"nothing signed", "", 0, CERTIFICATE_ERROR_SIGN_FAILED},
        {"bad password", "x", CERTIFICATE_ERROR_BAD_PASSWORD, CERTIFICATE_ERROR_BAD_PASSWORD},
    };
    for (const Case& c : cases) {
        FakeCertificate certificate(CERT_STORE_MAC);
        certificate.madeSignature = c.made;
        certificate.sizeAnswer = c.sizeAnswer;
        CertObj object(&certificate, CERT_OBJ_TYPE_CLIENT, false);
        // Starts with stale bytes to show that a new signature replaces the old content instead of
        // being appended, and that the vector is emptied when nothing was signed.
        std::vector<unsigned char> signature = {1, 2, 3};
        EXPECT_EQ(object.HashAndSignData({'d', 'a', 't', 'a'}, signature, HASH_ALG_SHA256), c.result) << c.name;
        // Neither branch covers the bad password, so the content of signature after that failure
        // is not part of what callers may rely on.
        if (c.result == 0) {
            EXPECT_EQ(std::string(signature.begin(), signature.end()), c.made) << c.name;
        } else if (c.made.empty()) {
            EXPECT_TRUE(signature.empty()) << c.name;
        }
    }
}

// Operations that need the certificate report an error, and the code differs:
// CERTIFICATE_ERROR_NULL_POINTER for signing, CERTIFICATE_ERROR_NOT_INITIALIZED for the
// certificate information. Plain queries give false, 0 or an empty string, so a caller cannot see
// from them that the certificate is absent.
TEST(CertObjSigning, WithoutACertificateEveryQuestionHasItsPlainAnswer)
{
    ScopedLogCapture log;
    TestLogFront front;
    FakeCertificate* none = nullptr;
    CertObj object(none, CERT_OBJ_TYPE_CLIENT, false);
    std::vector<unsigned char> signature;
    EXPECT_EQ(object.HashAndSignData({1}, signature, HASH_ALG_SHA256), CERTIFICATE_ERROR_NULL_POINTER);
    CCertificateInfoTlv info;
    EXPECT_EQ(object.GetCertificateInfo(info, true), CERTIFICATE_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(object.GetCertificateInfo(info, "store", "SHA256", "c2ln", true), CERTIFICATE_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(log->Contains("CCertificate is NULL"));
    EXPECT_FALSE(object.isCertificateValid());
    EXPECT_EQ(object.toString(), "");
    EXPECT_EQ(object.GetStoreType(), 0u);
    EXPECT_EQ(object.getCertThumbprint(), "");
    // Starts as true, so the call has to write false itself; it reports success even with no
    // certificate.
    bool smartcard = true;
    EXPECT_EQ(object.isSmartCardCert(smartcard), 0);
    EXPECT_FALSE(smartcard);
}

// Client certificates in the home's PEM folder and login keychain.
class CertObjStores : public ::testing::Test {
protected:
    // Puts one client certificate into each store, together with its key and the CA that issued
    // it, so that a chain can be built from either place. The sandbox check has to come first
    // because the steps after it write under the real HOME, and TearDown deletes a folder there.
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        m_home = home;
        ASSERT_TRUE(m_pki.Ready());
        // The CA is made first because both client certificates name it as their issuer.
        ASSERT_TRUE(m_pki.Make("ca", TestCertRecipe::Ca("/CN=Object Test Root")));
        ASSERT_TRUE(m_pki.Make("pem", TestCertRecipe::Leaf("/CN=pem client", "ca", TestCertificates::kClient,
                                                         "rsa:2048")));
        ASSERT_TRUE(m_pki.Make("keychain", TestCertRecipe::Leaf("/CN=keychain client", "ca", TestCertificates::kClient)));
        Put(m_home, ".veltrane/certificates/client/pem.pem", "pem.pem", 0644);
        Put(m_home, ".veltrane/certificates/client/private/pem.key", "pem.key", 0600);
        Put(m_home, ".veltrane/certificates/ca/ca.pem", "ca.pem", 0644);
        // Points the keychain at temporary folders, so the certificates placed below are found
        // there and the user's own keychain stays out of the test.
        HvxSecSetRootsForTesting(m_keychainHome.path(), m_keychainRoot.path());
        const std::string login = HvxSecLoginKeychainPath(m_keychainHome.path());
        // The next line cuts the home prefix off by length, which gives a usable relative path
        // only if the login path really begins with it; the extra 1 skips the slash.
        ASSERT_EQ(login.rfind(m_keychainHome.path(), 0), 0u) << login;
        const std::string inHome = login.substr(m_keychainHome.path().size() + 1);
        Put(m_keychainHome.path(), inHome + "/certs/keychain.pem", "keychain.pem", 0644);
        Put(m_keychainHome.path(), inHome + "/keys/keychain.key", "keychain.key", 0600);
        Put(m_keychainHome.path(), inHome + "/certs/ca.pem", "ca.pem", 0644);
        // Set last, so that TearDown removes the folder in HOME only when SetUp ran to its end.
        m_ready = true;
    }
    // GoogleTest calls this even when SetUp stopped early, hence the check of m_ready. The
    // keychain roots are reset here, while the temporary folders still exist; those go later, when
    // the members are destroyed.
    void TearDown() override
    {
        if (!m_ready)
            return;
        HvxSecSetRootsForTesting("", "");
        std::error_code ignored;
        fs::remove_all(m_home + "/.veltrane", ignored);
    }

    // Copies the openssl folder's file to base/relative; the folders made on
    // the way are private to the user, as the stores demand.
    void Put(const std::string& base, const std::string& relative, const std::string& file, mode_t mode)
    {
        const fs::path path = fs::path(base) / relative;
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
        // Walks upwards from the file's folder and stops at base, whose own mode is left alone.
        // For base "/h" and relative "a/b/c.pem" it changes "/h/a/b" and then "/h/a". Comparing
        // lengths is enough because each parent path is shorter than the one before.
        for (fs::path folder = path.parent_path(); folder.string().size() > base.size(); folder = folder.parent_path())
            ASSERT_EQ(chmod(folder.c_str(), 0700), 0) << folder;
        const std::vector<unsigned char> bytes = m_pki.Bytes(file);
        ASSERT_FALSE(bytes.empty()) << file;
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written out before the mode is set.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Set explicitly, because the mode of a newly created file depends on the process's umask.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string Thumbprint(const std::string& name) { return m_pki.Thumbprint(name); }
    // Whether signature is a valid signature of data by certificate name.
    bool Verifies(const std::string& name, const std::vector<unsigned char>& data,
                  std::vector<unsigned char> signature)
    {
        const std::vector<unsigned char> der = m_pki.Der(name);
        // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy.
        const unsigned char* cursor = der.data();
        X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        // The key is borrowed from the certificate: it must not be freed here and is valid only as
        // long as certificate lives.
        EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
        if (key == nullptr)
            return false;
        // An ECDSA signature may arrive raw, as r and s of 32 bytes each for a 256-bit curve,
        // while EVP_DigestVerify expects the DER form. The length tells them apart, since the DER
        // form is typically 70 to 72 bytes long. RSA signatures are passed on as they are.
        if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && signature.size() == 64) {
            std::vector<unsigned char> encoded;
            if (COpenSSLCertUtils::GetECDSASigFromRawSig(signature, encoded) != 0)
                return false;
            signature = encoded;
        }
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // Both calls are compared with 1 because OpenSSL may report errors with 0 or with negative
        // values, which would count as true. The context is freed on success and on failure alike.
        const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                        EVP_DigestVerify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
        EVP_MD_CTX_free(context);
        return ok;
    }

    TestCertificates m_pki;
    ScopedTempDir m_keychainHome;
    ScopedTempDir m_keychainRoot;
    std::string m_home;
    bool m_ready = false;
};

// Runs the same checks on both stores, so a caller can treat a certificate from the PEM folder and
// one from the keychain alike; only the store type and the key behind them differ.
TEST_F(CertObjStores, OpenedByThumbprintItSignsDescribesItselfAndGivesItsChain)
{
    ScopedLogCapture log;
    TestLogFront front;
    // The names are held as std::string so that the comparison with "pem" below looks at the text
    // and not at pointers.
    for (const std::string name : {"pem", "keychain"}) {
        CertObj object(Thumbprint(name), CERT_OBJ_TYPE_CLIENT, false);
        ASSERT_EQ(object.m_lastResult, 0) << name << "\n" << log->All();
        ASSERT_NE(object.getClientCertificate(), nullptr) << name;
        EXPECT_EQ(object.getCertThumbprint(), Thumbprint(name)) << name;
        EXPECT_EQ(object.GetStoreType(), name == "pem" ? CERT_STORE_FILE_USER : CERT_STORE_MAC) << name;

        const std::vector<unsigned char> data = {'h', 'e', 'l', 'l', 'o'};
        std::vector<unsigned char> signature;
        ASSERT_EQ(object.HashAndSignData(data, signature, HASH_ALG_SHA256), 0) << name << "\n" << log->All();
        EXPECT_TRUE(Verifies(name, data, signature)) << name;

        EXPECT_TRUE(object.isCertificateValid()) << name;
        // Made moments ago for 30 days: 30 within the second it was made, 29 after.
        const long days = object.getDaysUntilExpired();
        EXPECT_TRUE(days == 29 || days == 30) << name << ": " << days;
        EXPECT_EQ(object.getCertificateError(), 0u) << name;
        const std::string text = object.toString();
        EXPECT_NE(text.find("Subject Name: CN=" + name + " client"), std::string::npos) << text;
        EXPECT_NE(text.find("\nIssuer Name : CN=Object Test Root"), std::string::npos) << text;
        EXPECT_NE(text.find("\nStore : " + object.getStoreText()), std::string::npos) << text;

        // The information for the agent: the certificate's own facts, then
        // its chain as PKCS #7, and for multiple-certificate authentication
        // the same chain in Base64 lines of 64 characters.
        CCertificateInfoTlv info;
        // The three strings are stored as given and read back at the end of the loop; the
        // signature text in particular is not checked against the certificate, so any string will
        // do here.
        ASSERT_EQ(object.GetCertificateInfo(info, "store", "SHA256", "c2ln", true), 0) << name << "\n" << log->All();
        std::string thumbprint;
        ASSERT_EQ(info.GetThumbprint(thumbprint), 0);
        EXPECT_EQ(thumbprint, Thumbprint(name));
        std::vector<unsigned char> pkcs7;
        ASSERT_EQ(info.GetCertPKCS7(pkcs7), 0);
        long rc = -1;
        CCertPKCS7 bundle(rc, pkcs7);
        ASSERT_EQ(rc, 0) << name;
        STACK_OF(X509)* stack = nullptr;
        ASSERT_EQ(bundle.GetX509StackAlloc(stack), 0);
        // Takes ownership of the stack that GetX509StackAlloc allocated, so it is released even if
        // a later assertion leaves the test.
        X509StackPtr certificates(stack);
        // Two certificates are expected: the client's own and the CA that issued it.
        ASSERT_EQ(sk_X509_num(certificates.get()), 2) << name;
        std::string base64;
        ASSERT_EQ(info.GetCertBase64(base64), 0);
        std::istringstream lines(base64);
        std::string line;
        std::string joined;
        size_t count = 0;
        while (std::getline(lines, line)) {
            // Peeking tells whether another line follows; the last line may be shorter than 64
            // characters and is therefore exempt, with or without a line break at its end.
            if (lines.peek() != EOF) {
                EXPECT_EQ(line.size(), 64u) << name;
            }
            joined += line;
            ++count;
        }
        // More than one line proves that the text was wrapped; a single long line would have
        // passed the length check as the last one.
        EXPECT_GT(count, 1u);
        std::string format;
        ASSERT_EQ(info.GetCertFormat(format), 0);
        EXPECT_EQ(format, "pkcs7");
        std::string value;
        ASSERT_EQ(info.GetCertAuthSignatureHashAlg(value), 0);
        EXPECT_EQ(value, "SHA256");
        ASSERT_EQ(info.GetCertStoreMultiCertAuth(value), 0);
        EXPECT_EQ(value, "store");
        ASSERT_EQ(info.GetCertAuthSignatureBase64(value), 0);
        EXPECT_EQ(value, "c2ln");
    }
}

// The lookup compares letter case too, so a remembered thumbprint must be kept exactly as
// getCertThumbprint gave it. A failed lookup still constructs an object, with a nonzero
// m_lastResult and no certificate, so callers need to check before using it.
TEST_F(CertObjStores, AThumbprintIsMatchedExactly)
{
    ScopedLogCapture log;
    TestLogFront front;
    std::string lower = Thumbprint("pem");
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CertObj object(lower, CERT_OBJ_TYPE_CLIENT, false);
    EXPECT_NE(object.m_lastResult, 0);
    EXPECT_EQ(object.getClientCertificate(), nullptr);
    EXPECT_TRUE(log->Contains("Failed lookup of client certificate."));

    // Two objects on the same certificate hold two certificate objects.
    CertObj first(Thumbprint("pem"), CERT_OBJ_TYPE_CLIENT, false);
    CertObj second(Thumbprint("pem"), CERT_OBJ_TYPE_CLIENT, false);
    ASSERT_NE(first.getClientCertificate(), nullptr);
    // Equal thumbprints do not make two objects equal, so code that asks whether two objects stand
    // for the same certificate has to compare the thumbprints.
    EXPECT_FALSE(first == second);
}

} // namespace
