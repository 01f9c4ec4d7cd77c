// Key-usage and extended-key-usage rules: the rule texts on bit sets and
// identifier lists, then read from certificates made by the openssl command.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/CVerifyExtKeyUsage.h"
#include "crypto/CVerifyKeyUsage.h"
#include "crypto/CertResultCodes.h"

namespace {
// Dotted form of the two usages. A name such as serverAuth in a rule is turned into this form
// before it is looked up in a certificate's list.
const std::string kServerAuth = "1.3.6.1.5.5.7.3.1";
const std::string kClientAuth = "1.3.6.1.5.5.7.3.2";

TEST(KeyUsageRule, DigitsNameBitsThatMustAllBeSet)
{
    // A rule is a comma-separated list of single digits. The rows fit digit n from 1 to 8 standing
    // for 1 << (n - 1), and 0 standing for 0x8000. So "8,6" needs 0x80 | 0x20 = 0xA0 and fails on
    // 0x80 alone, while extra bits do no harm. Spaces, empty items, a trailing comma and two-digit
    // items are refused even when the bits are there. With no bits set the answer is NOT_FOUND,
    // even for "not a rule"; an empty rule against real bits is BAD_PARAMETER.
    const struct {
        const char* rule;
        unsigned long bits;
        long expected;
    } cases[] = {
        {"8", 0x00A0, 0},
        {"8,6", 0x00A0, 0},
        {"8,6", 0x0080, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
        {"0", 0x8000, 0},
        {"0", 0x0080, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
        {"1,2,3,4,5,6,7,8,0", 0x80FF, 0},
        {"3,2", 0x0006, 0},
        {"9", 0x00FF, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
        {"8, 6", 0x00A0, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
        {"8,,6", 0x00A0, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
        {"8,6,", 0x00A0, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
        {"88", 0x00A0, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
        {"x", 0x00A0, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
        {"8", 0, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_NOT_FOUND},
        {"not a rule", 0, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_NOT_FOUND},
        {"", 0x00A0, CERTIFICATE_ERROR_BAD_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, CVerifyKeyUsage::Verify(c.rule, c.bits)) << c.rule << " / " << c.bits;

    // The parser is also checked alone, so that the exact mask is pinned: Verify would still pass
    // on 0x00A0 if the mask held too few bits.
    unsigned long required = 0;
    ASSERT_EQ(0, CVerifyKeyUsage::parseKU("8,6", required));
    EXPECT_EQ(0xA0u, required);
}

TEST(ExtKeyUsageRule, NamesAndIdentifiersAllOrOne)
{
    const std::list<std::string> server = {kServerAuth};
    const std::list<std::string> client = {kClientAuth};
    const std::list<std::string> both = {kClientAuth, kServerAuth};
    // Both verdicts are kept side by side for the same input: "all" is what Verify returns and
    // "one" what VerifyMatchOne returns. With "serverAuth,clientAuth" on a list holding only
    // serverAuth, the first fails and the second passes. Identifiers are compared whole, so
    // 1.3.6.1.5.5.7.3.1.5 does not match the shorter 1.3.6.1.5.5.7.3.1 it begins with.
    const struct {
        const char* rule;
        const std::list<std::string>* usages;
        long all;
        long one;
    } cases[] = {
        {"serverAuth", &server, 0, 0},
        {"serverAuth", &client, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED},
        {"serverAuth,clientAuth", &both, 0, 0},
        {"serverAuth,clientAuth", &server, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED, 0},
        {"ServerAuth", &client, 0, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED},
        {"serverAuth, clientAuth", &server, 0, 0},
        {"1.3.6.1.5.5.7.3.2,,serverAuth", &server, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED, 0},
        {"1.3.6.1.5.5.7.3.2,,serverAuth", &client, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED, 0},
        {"serverAuth,ikeIntermediate", &server, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED, 0},
        {",", &server, 0, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED},
        {"1.3.6.1.5.5.7.3.1.5", &server, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED,
         CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED},
        {"", &server, CERTIFICATE_ERROR_BAD_PARAMETER, CERTIFICATE_ERROR_BAD_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.all, CVerifyExtKeyUsage::Verify(c.rule, *c.usages)) << "all of " << c.rule;
        EXPECT_EQ(c.one, CVerifyExtKeyUsage::VerifyMatchOne(c.rule, *c.usages)) << "one of " << c.rule;
    }
    // An empty usage list has its own code, distinct from a mismatch, and gives it even for a rule
    // name such as "x".
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_NOT_FOUND, CVerifyExtKeyUsage::Verify("serverAuth", {}));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_NOT_FOUND, CVerifyExtKeyUsage::VerifyMatchOne("x", {}));

    // Parsing keeps the order of the rule, turns a known name into its dotted identifier and
    // passes dotted text through. The empty item between two commas stays as an empty string,
    // whereas the name bogus adds no entry.
    std::list<std::string> parsed;
    ASSERT_EQ(0, CVerifyExtKeyUsage::parseEKUs("ikeIntermediate,bogus,,1.2.3", parsed));
    EXPECT_EQ((std::list<std::string>{"1.3.6.1.5.5.8.2.2", "", "1.2.3"}), parsed);
}

TEST(ExtKeyUsageRule, AMissingUsageIsNamedInTheLog)
{
    // The capture is not cleared between the two checks. That works because the messages differ:
    // the all-of check names the missing identifier in dotted form, the one-of check quotes the
    // rule text as it was given.
    ScopedLogCapture capture;
    TestLogFront front;
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED, CVerifyExtKeyUsage::Verify("serverAuth", {kClientAuth}));
    EXPECT_TRUE(capture->Contains("EKU not found in certificate: 1.3.6.1.5.5.7.3.1"));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED,
              CVerifyExtKeyUsage::VerifyMatchOne("serverAuth,dvcs", {kClientAuth}));
    EXPECT_TRUE(capture->Contains(
        "Unable to find any of the following extended key usages in the certificate: serverAuth,dvcs"));
}

class UsagesOnCertificates : public CertificateFixture {
protected:
    // Keeps the subject fixed so that certificates differ only in their extensions, given as
    // openssl configuration lines separated by newlines.
    TestX509Ptr Make(const std::string& extensions) { return MakeWith("/CN=test", extensions); }
};

TEST_F(UsagesOnCertificates, BitsAndIdentifiersAreReadAsOpensslWritesThem)
{
    // The first byte of the X.509 bit string lands in the low byte and decipherOnly, the ninth
    // bit, in 0x8000. The last row adds up as 0x40 + 0x10 + 0x08 + 0x01 = 0x59.
    const struct {
        const char* keyUsage;
        unsigned long bits;
    } cases[] = {
        {"digitalSignature, decipherOnly", 0x8080},
        {"keyCertSign, cRLSign", 0x06},
        {"digitalSignature, keyEncipherment", 0xA0},
        {"nonRepudiation, dataEncipherment, keyAgreement, encipherOnly", 0x59},
    };
    for (const auto& c : cases) {
        TestX509Ptr certificate = Make(std::string("keyUsage = ") + c.keyUsage);
        ASSERT_TRUE(certificate);
        unsigned long bits = 0;
        ASSERT_EQ(0, COpenSSLCertUtils::GetKUFromCert(certificate.get(), bits)) << c.keyUsage;
        EXPECT_EQ(c.bits, bits) << c.keyUsage;
    }

    // The two named usages and the one given as a number come back alike in dotted form, in the
    // order of the extension.
    TestX509Ptr certificate = Make("extendedKeyUsage = serverAuth, clientAuth, 1.3.6.1.5.5.8.2.2");
    std::list<std::string> usages;
    ASSERT_EQ(0, COpenSSLCertUtils::GetEKUFromCert(certificate.get(), usages));
    EXPECT_EQ((std::list<std::string>{kServerAuth, kClientAuth, "1.3.6.1.5.5.8.2.2"}), usages);

    TestX509Ptr bare = Make("");
    unsigned long bits = 0;
    EXPECT_EQ(CERTIFICATE_ERROR_NO_SUCH_ENTRY, COpenSSLCertUtils::GetKUFromCert(bare.get(), bits));
    // usages still holds the three entries of the previous call, so the check for an empty list
    // proves that a failed read clears it.
    EXPECT_EQ(CERTIFICATE_ERROR_NO_SUCH_ENTRY, COpenSSLCertUtils::GetEKUFromCert(bare.get(), usages));
    EXPECT_TRUE(usages.empty());
}

TEST_F(UsagesOnCertificates, RulesCheckedOnCertificates)
{
    // The server certificate has bits 0x80 | 0x20 and so satisfies "8,6"; the ike one has only
    // 0x80 and does not.
    TestX509Ptr server = Make("keyUsage = digitalSignature, keyEncipherment\nextendedKeyUsage = serverAuth");
    TestX509Ptr ike = Make("keyUsage = digitalSignature\nextendedKeyUsage = 1.3.6.1.5.5.8.2.2");
    TestX509Ptr bare = Make("");
    ASSERT_TRUE(server && ike && bare);

    EXPECT_EQ(0, COpenSSLCertUtils::VerifyKeyUsage(server.get(), "8,6"));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED, COpenSSLCertUtils::VerifyKeyUsage(ike.get(), "8,6"));
    // A missing extension is NO_SUCH_ENTRY from the getter, but the rule check reports it as
    // KEYUSAGE_NOT_FOUND. Callers of the two must test for different codes.
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_KEYUSAGE_NOT_FOUND, COpenSSLCertUtils::VerifyKeyUsage(bare.get(), "8"));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::VerifyKeyUsage(server.get(), ""));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::VerifyKeyUsage(nullptr, "8"));

    EXPECT_EQ(0, COpenSSLCertUtils::VerifyExtKeyUsage(server.get(), "serverAuth", true));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED,
              COpenSSLCertUtils::VerifyExtKeyUsage(ike.get(), "serverAuth", true));
    // The last argument chooses between needing all of the listed usages (true) and any one of
    // them (false). The ike certificate lacks serverAuth, so this rule passes only because
    // ikeIntermediate is enough.
    EXPECT_EQ(0, COpenSSLCertUtils::VerifyExtKeyUsage(ike.get(), "serverAuth,ikeIntermediate", false));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_NOT_FOUND,
              COpenSSLCertUtils::VerifyExtKeyUsage(bare.get(), "serverAuth", true));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::VerifyExtKeyUsage(server.get(), "", false));
}
} // namespace
