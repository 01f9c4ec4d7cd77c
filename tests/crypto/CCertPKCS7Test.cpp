// PKCS #7 certificate bundles: bundles made here read by the openssl command
// and bundles made by the openssl command read here, the order and
// independence of the certificates handed out, and the refusals.
#include "crypto/CCertPKCS7.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "TestCertificates.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"

namespace {

using Der = std::vector<unsigned char>;

// One small hierarchy is built for the whole suite, and the tests only read it. The files they
// write next to it, such as bundle.p7b, are overwritten as needed.
class Pkcs7Bundle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sm_pki = new TestCertificates();
        const std::string client = TestCertificates::kClient;
        // Issuers come before what they issue. The recipient asks for an RSA key for the
        // enveloping test, where the other certificates keep the recipe's default.
        sm_ready = sm_pki->Ready() && sm_pki->Make("root", TestCertRecipe::Ca("/CN=Bundle Root")) &&
                   sm_pki->Make("inter", TestCertRecipe::Ca("/CN=Bundle Intermediate", "root")) &&
                   sm_pki->Make("leaf", TestCertRecipe::Leaf("/CN=Bundle Leaf", "inter", client)) &&
                   sm_pki->Make("recipient", TestCertRecipe::Leaf("/CN=Bundle Recipient", "root", client, "rsa:2048"));
    }
    static void TearDownTestSuite()
    {
        delete sm_pki;
        sm_pki = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(sm_ready) << sm_pki->ReadText("stderr.txt"); }

    static Der DerOf(const std::string& name) { return sm_pki->Der(name); }
    // A free-standing certificate over NAME.
    static std::unique_ptr<CCertificate> Certificate(const std::string& name)
    {
        const Der der = DerOf(name);
        long rc = -1;
        // EXPECT is used here because ASSERT returns without a value and cannot stand in a
        // function that returns one. The caller therefore gets an object even when opening failed,
        // with the failure already recorded.
        auto certificate = std::make_unique<COpenSSLCertificate>(rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, certificate->Open(static_cast<unsigned int>(der.size()), der.data()));
        return certificate;
    }
    // What `openssl pkcs7 -print_certs` says of DER bundle bytes: the
    // subject lines in order, or "<failed>".
    static std::vector<std::string> PrintedSubjects(const Der& bytes)
    {
        sm_pki->Cli().Write("bundle.p7b", bytes);
        // The marker keeps a refused file apart from a readable bundle without certificates, which
        // gives an empty vector. The empty-bundle test relies on that difference.
        if (!sm_pki->Run("pkcs7 -inform DER -in bundle.p7b -print_certs -out printed.txt"))
            return {"<failed>"};
        std::vector<std::string> subjects;
        const std::string text = sm_pki->ReadText("printed.txt");
        // Each subject runs to the end of its line, and the hits are kept in file order because
        // the tests compare order as well as content.
        for (size_t at = text.find("subject="); at != std::string::npos; at = text.find("subject=", at + 1))
            subjects.push_back(text.substr(at, text.find('\n', at) - at));
        return subjects;
    }

    static inline TestCertificates* sm_pki = nullptr;
    static inline bool sm_ready = false;
};

TEST_F(Pkcs7Bundle, AListBecomesABundleTheOpensslCommandReadsInListOrder)
{
    auto leaf = Certificate("leaf");
    auto inter = Certificate("inter");
    auto root = Certificate("root");
    long rc = -1;
    // The list carries plain pointers, so the unique_ptr objects above go on owning the
    // certificates and delete them at the end of the test.
    CCertPKCS7 bundle(rc, std::list<CCertificate*>{leaf.get(), inter.get(), root.get()});
    ASSERT_EQ(0, rc);

    Der bytes;
    ASSERT_EQ(0, bundle.GetPKCS7(bytes));
    EXPECT_EQ((std::vector<std::string>{"subject=CN = Bundle Leaf", "subject=CN = Bundle Intermediate",
                                        "subject=CN = Bundle Root"}),
              PrintedSubjects(bytes));

    // Reading the bytes back in complements the command's view: the subjects show the order, and
    // this shows that each certificate survives byte for byte.
    CCertPKCS7 reread(rc, bytes);
    ASSERT_EQ(0, rc);
    std::list<Der> ders;
    ASSERT_EQ(0, reread.GetDERCertList(ders));
    EXPECT_EQ((std::list<Der>{DerOf("leaf"), DerOf("inter"), DerOf("root")}), ders);
}

TEST_F(Pkcs7Bundle, AnAllocatedStackHoldsCopiesThatOutliveTheBundle)
{
    auto leaf = Certificate("leaf");
    auto inter = Certificate("inter");
    auto root = Certificate("root");
    // Declared outside the block so that the copies are still there after the bundle has been
    // destroyed.
    X509StackPtr copies;
    STACK_OF(X509)* own = nullptr;
    {
        long rc = -1;
        CCertPKCS7 bundle(rc, std::list<CCertificate*>{leaf.get(), inter.get(), root.get()});
        ASSERT_EQ(0, rc);
        // This form lends the bundle's own stack, which the test must not free or use after the
        // block. The pointer has to be null on entry.
        ASSERT_EQ(0, bundle.GetX509Stack(own));
        STACK_OF(X509)* allocated = nullptr;
        ASSERT_EQ(0, bundle.GetX509StackAlloc(allocated));
        // The allocated stack belongs to the caller, so it goes straight to an owner that frees it
        // even if a later assertion ends the test.
        copies.reset(allocated);
        // Fatal on purpose, since the loops below index three entries.
        ASSERT_EQ(3, sk_X509_num(copies.get()));
        // Different pointers at each position show that the certificates are separate objects and
        // not one object in two stacks.
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(sk_X509_value(own, i), sk_X509_value(copies.get(), i)) << i;
    }
    const char* expected[] = {"leaf", "inter", "root"};
    for (int i = 0; i < 3; ++i) {
        unsigned char* bytes = nullptr;
        // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
        // at the end of the loop.
        const int length = i2d_X509(sk_X509_value(copies.get(), i), &bytes);
        ASSERT_GT(length, 0);
        EXPECT_EQ(DerOf(expected[i]), Der(bytes, bytes + length)) << expected[i];
        OPENSSL_free(bytes);
    }
}

TEST_F(Pkcs7Bundle, BundlesOfTheOpensslCommandReadBackInTheirOrder)
{
    // The intermediate is put before the leaf, so a reader that moved the leaf to the front would
    // be caught.
    ASSERT_TRUE(sm_pki->Run("crl2pkcs7 -nocrl -certfile inter.pem -certfile leaf.pem -outform DER -out chain.p7b"));
    long rc = -1;
    CCertPKCS7 bundle(rc, sm_pki->Bytes("chain.p7b"));
    ASSERT_EQ(0, rc);
    std::list<Der> ders;
    ASSERT_EQ(0, bundle.GetDERCertList(ders));
    EXPECT_EQ((std::list<Der>{DerOf("inter"), DerOf("leaf")}), ders);

    // Bytes after the structure are ignored.
    Der padded = sm_pki->Bytes("chain.p7b");
    // Three extra bytes do not count as an error, and the number of certificates stays at 2.
    padded.insert(padded.end(), {0x00, 0x01, 0x02});
    CCertPKCS7 trailing(rc, padded);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, trailing.GetDERCertList(ders));
    EXPECT_EQ(2u, ders.size());
}

TEST_F(Pkcs7Bundle, AnEmptyBundleEncodesAndReadsBackWithoutCertificates)
{
    ScopedLogCapture capture;
    TestLogFront front;
    long rc = -1;
    CCertPKCS7 empty(rc);
    ASSERT_EQ(0, rc);
    Der bytes;
    ASSERT_EQ(0, empty.GetPKCS7(bytes));
    // Empty here means that the command accepted the file and printed no subject; a refusal would
    // give the marker.
    EXPECT_TRUE(PrintedSubjects(bytes).empty());

    CCertPKCS7 reread(rc, bytes);
    ASSERT_EQ(0, rc);
    // One dummy entry beforehand shows that the list is cleared even when the call fails.
    std::list<Der> ders{Der{1}};
    // Reading an empty bundle succeeds, but asking it for certificates is an error. Callers have
    // to expect that code and cannot rely on getting 0 with an empty list.
    EXPECT_EQ(CERTPKCS7_ERROR_NULL_POINTER, reread.GetDERCertList(ders));
    EXPECT_TRUE(ders.empty());
    EXPECT_TRUE(capture->Contains("PKCS7 certificate chain is empty"));
    STACK_OF(X509)* stack = nullptr;
    EXPECT_EQ(CERTPKCS7_ERROR_NULL_POINTER, reread.GetX509StackAlloc(stack));
    EXPECT_EQ(nullptr, stack);
}

TEST_F(Pkcs7Bundle, ANullInTheListIsSkippedWithAWarning)
{
    ScopedLogCapture capture;
    TestLogFront front;
    auto leaf = Certificate("leaf");
    auto inter = Certificate("inter");
    long rc = -1;
    // The null stands in the middle, so the test shows both that it is left out and that the
    // entries after it are still added.
    CCertPKCS7 bundle(rc, std::list<CCertificate*>{leaf.get(), nullptr, inter.get()});
    ASSERT_EQ(0, rc);
    std::list<Der> ders;
    ASSERT_EQ(0, bundle.GetDERCertList(ders));
    EXPECT_EQ((std::list<Der>{DerOf("leaf"), DerOf("inter")}), ders);
    EXPECT_TRUE(capture->Contains("Unexpected NULL element in certificate list"));

    // Reset empties the bundle; the X509 form adds the caller's object.
    ASSERT_EQ(0, bundle.Reset());
    const Der rootDer = DerOf("root");
    const unsigned char* cursor = rootDer.data();
    X509Ptr root(d2i_X509(nullptr, &cursor, static_cast<long>(rootDer.size())));
    // Both earlier certificates are gone after the reset, and the getter replaces the two entries
    // still in the list, so only the root remains.
    ASSERT_EQ(0, bundle.AddCertToPKCS7(root.get()));
    ASSERT_EQ(0, bundle.GetDERCertList(ders));
    EXPECT_EQ((std::list<Der>{rootDer}), ders);
}

TEST_F(Pkcs7Bundle, EnvelopedDataParsesButGivesNoCertificates)
{
    // Enveloping needs a key that can encrypt: RSA.
    sm_pki->WriteText("message.txt", "hello\n");
    // The command line names the recipient's certificate last; the message is encrypted to the key
    // in it.
    ASSERT_TRUE(sm_pki->Run("smime -encrypt -aes256 -in message.txt -outform DER -out enveloped.p7 recipient.pem"))
        << sm_pki->ReadText("stderr.txt");
    long rc = -1;
    CCertPKCS7 bundle(rc, sm_pki->Bytes("enveloped.p7"));
    // The constructor accepts a well-formed PKCS #7 structure of this type too. The type matters
    // only when certificates are requested, and both getters then refuse it with the same code.
    ASSERT_EQ(0, rc);
    STACK_OF(X509)* stack = nullptr;
    EXPECT_EQ(CERTPKCS7_ERROR_UNSUPPORTED_PKCS7_TYPE, bundle.GetX509Stack(stack));
    std::list<Der> ders;
    EXPECT_EQ(CERTPKCS7_ERROR_UNSUPPORTED_PKCS7_TYPE, bundle.GetDERCertList(ders));
}

TEST_F(Pkcs7Bundle, BadInputIsRefused)
{
    long rc = 0;
    CCertPKCS7 fromNothing(rc, Der{});
    EXPECT_EQ(CERTPKCS7_ERROR_BAD_PARAMETER, rc);
    Der bytes;
    // A failed constructor leaves an object without a structure, and using it gives the null
    // pointer code, not a second parameter error.
    EXPECT_EQ(CERTPKCS7_ERROR_NULL_POINTER, fromNothing.GetPKCS7(bytes));

    CCertPKCS7 fromGarbage(rc, Der{0x30, 0x03, 0x02, 0x01, 0x05});
    EXPECT_EQ(CERTPKCS7_ERROR_OPENSSL_LIB, rc);

    // An explicit empty list is refused, although the constructor without a list makes an empty
    // bundle on purpose just below.
    CCertPKCS7 fromNoList(rc, std::list<CCertificate*>{});
    EXPECT_EQ(CERTPKCS7_ERROR_BAD_PARAMETER, rc);

    CCertPKCS7 bundle(rc);
    ASSERT_EQ(0, rc);
    const Der leaf = DerOf("leaf");
    EXPECT_EQ(CERTPKCS7_ERROR_BAD_PARAMETER, bundle.AddCertToPKCS7(0, leaf.data()));
    EXPECT_EQ(CERTPKCS7_ERROR_BAD_PARAMETER, bundle.AddCertToPKCS7(static_cast<unsigned int>(leaf.size()), nullptr));
    // The cast is needed to pick the CCertificate overload, because a bare null pointer would fit
    // the X509 one as well.
    EXPECT_EQ(CERTPKCS7_ERROR_BAD_PARAMETER, bundle.AddCertToPKCS7(static_cast<CCertificate*>(nullptr)));
    EXPECT_EQ(CERTPKCS7_ERROR_BAD_PARAMETER, bundle.AddCertListToPKCS7({}));
    // Three bytes cut the certificate off after its beginning. The test asks only for some failure
    // and does not fix the code.
    EXPECT_NE(0, bundle.AddCertToPKCS7(3, leaf.data()));

    // A stack handed in non-null is left as it was.
    STACK_OF(X509)* stack = reinterpret_cast<STACK_OF(X509)*>(&rc);
    EXPECT_EQ(CERTPKCS7_ERROR_BAD_PARAMETER, bundle.GetX509Stack(stack));
    EXPECT_EQ(reinterpret_cast<STACK_OF(X509)*>(&rc), stack);
}

TEST(Pkcs7ResultCodes, CodesCarryTheirNames)
{
    struct Row {
        long code;
        unsigned int value;
        const char* name;
    };
    const Row rows[] = {
        {CERTPKCS7_ERROR_BAD_PARAMETER, 0xFE910002u, "CERTPKCS7_ERROR_BAD_PARAMETER"},
        {CERTPKCS7_ERROR_NULL_POINTER, 0xFE910005u, "CERTPKCS7_ERROR_NULL_POINTER"},
        {CERTPKCS7_ERROR_OPENSSL_LIB, 0xFE91000Au, "CERTPKCS7_ERROR_OPENSSL_LIB"},
        {CERTPKCS7_ERROR_UNSUPPORTED_PKCS7_TYPE, 0xFE91000Bu, "CERTPKCS7_ERROR_UNSUPPORTED_PKCS7_TYPE"},
        {CERTPKCS7_ERROR_UNKNOWN, 0xFE91000Cu, "CERTPKCS7_ERROR_UNKNOWN"},
    };
    // The numeric value and the registered name are checked together, so renumbering a code or
    // dropping its log name fails on the row concerned.
    for (const Row& row : rows) {
        EXPECT_EQ(row.value, static_cast<unsigned int>(row.code)) << row.name;
        const char* name = CAppLog::GetErrorName(row.value);
        ASSERT_NE(nullptr, name) << row.name;
        EXPECT_EQ(0u, std::string(name).rfind(row.name, 0)) << name;
    }
}

} // namespace
