// Whether a certificate names the server: the rules on name lists, then the
// same table on certificates made by the openssl command.
#include "crypto/CVerifyServerName.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <list>
#include <string>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/CertResultCodes.h"

namespace {
using Names = std::list<std::string>;

// The IP and e-mail lists may be left out, so a call names only the kinds of entry that matter to
// it; AltNames({}) stands for a certificate without alternative names.
CSubjectAltName AltNames(const Names& dns, const Names& ip = {}, const Names& email = {})
{
    CSubjectAltName names;
    names.m_dnsNames = dns;
    names.m_ipAddrs = ip;
    names.m_emailAddrs = email;
    return names;
}

// One row of the table below, filled by position, so a new field must go where the rows expect it.
// The server name is a std::string because one row carries a NUL inside it, which a C string would
// cut off.
struct NameCase {
    const char* what;
    std::string server;
    Names dns;
    Names ip;
    Names commonNames;
    long expected;
};

// The rows fix the order of the decision. An IP literal is compared with the IP list alone, and as
// text. A host name is compared with the DNS names, and with the common names only when there is
// no DNS name at all.
TEST(VerifyServerName, NameListsDecideAsTheRulesSay)
{
    using namespace std::string_literals;
    const NameCase cases[] = {
        {"case-insensitive", "VPN.Example.com", {"vpn.example.COM"}, {}, {}, 0},
        {"IP literal in the IP list", "192.0.2.10", {}, {"192.0.2.10"}, {}, 0},
        {"IP literal in the DNS list", "192.0.2.10", {"192.0.2.10"}, {}, {}, CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"wildcard DNS name for an IP literal", "127.0.0.1", {"*.0.0.1"}, {}, {},
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"wildcard beside the address entry", "127.0.0.1", {"*.0.0.1"}, {"127.0.0.1"}, {}, 0},
        {"common name for an IP literal", "192.0.2.10", {}, {}, {"192.0.2.10"}, CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"wildcard common name for an IP literal", "127.0.0.1", {}, {}, {"*.0.0.1"},
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"IPv6 literal, wildcard DNS name", "2001:db8::1", {"*.db8::1"}, {}, {}, CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"IP literal, other address", "192.0.2.11", {}, {"192.0.2.10"}, {}, CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"IPv6 compared as text", "2001:db8:0:0:0:0:0:1", {}, {"2001:DB8:0:0:0:0:0:1"}, {}, 0},
        {"IPv6 in another spelling", "2001:db8::1", {}, {"2001:DB8:0:0:0:0:0:1"}, {},
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"IP entries are no candidates for a host", "vpn.example.com", {}, {"192.0.2.10"}, {"vpn.example.com"}, 0},
        {"no common name passed", "vpn.example.com", {}, {"192.0.2.10"}, {}, CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"a DNS name hides the common name", "vpn.example.com", {"other.example.com"}, {}, {"vpn.example.com"},
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"empty server name", "", {"vpn.example.com"}, {}, {}, CERTIFICATE_ERROR_BAD_PARAMETER},
        {"nothing to compare", "vpn.example.com", {}, {}, {}, CERTIFICATE_ERROR_BAD_PARAMETER},
        {"wildcard", "vpn.example.com", {"*.example.com"}, {}, {}, 0},
        {"wildcard in a common name", "vpn.example.com", {}, {}, {"*.EXAMPLE.com"}, 0},
        {"wildcard over two labels", "a.b.example.com", {"*.example.com"}, {}, {},
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"wildcard needs a label", "example.com", {"*.example.com"}, {}, {}, CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"exact name before a pattern", "vpn.example.com", {"*.example.com", "vpn.example.com"}, {}, {}, 0},
        {"a bad pattern is passed over", "vpn.example.com", {"*.com", "vpn.example.com"}, {}, {}, 0},
        {"server name with a NUL", "vpn.example.com\0.evil.test"s, {"vpn.example.com"}, {}, {},
         CERTIFICATE_ERROR_BAD_PARAMETER},
        {"certificate name with a NUL", "vpn.example.com", {"vpn.example.com\0.evil.test"s}, {}, {},
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the printed text tells which row it
    // was.
    for (const NameCase& c : cases)
        EXPECT_EQ(c.expected, CVerifyServerName::VerifyCertName(c.server, AltNames(c.dns, c.ip), c.commonNames))
            << c.what;

    // E-mail names count for nothing.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER,
              CVerifyServerName::VerifyCertName("vpn.example.com", AltNames({}, {}, {"vpn@example.com"}), {}));
}

// Calls the pattern comparison directly, so the rows show what it refuses without the exact
// comparison around it. A pattern with no asterisk is a bad parameter even when it equals the
// server name; VerifyCertName accepts such an equal name by another path.
TEST(VerifyServerName, WildcardRule)
{
    // The asterisk has to end the first label and stays inside it. "web*.example.com" takes web01
    // and also plain web, where the asterisk stands for nothing, but "*.example.com" refuses
    // ".example.com", whose first label is empty. "a*b.example.com" and "a.*.example.com" fail
    // because of where the asterisk stands, and "*.com" because too little follows it.
    const struct {
        const char* server;
        const char* pattern;
        long expected;
    } cases[] = {
        {"vpn.example.com", "*.example.com", 0},
        {"VPN.EXAMPLE.COM", "*.Example.Com", 0},
        {"web.example.com", "web*.example.com", 0},
        {"web01.example.com", "web*.example.com", 0},
        {"mail.example.com", "web*.example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"a.b.example.com", "*.example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"web.a.example.com", "web*.example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"example.com", "*.example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {".example.com", "*.example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"vpn.com", "*.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"abc", "*a.b.c*", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"axb.example.com", "a*b.example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"vpnexample.com", "*example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"a.vpn.example.com", "a.*.example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"vpn.example.com", "vpn.example.com", CERTIFICATE_ERROR_BAD_PARAMETER},
        {"vpn.example.com", "", CERTIFICATE_ERROR_BAD_PARAMETER},
    };
    // Server and pattern are printed together, since rows share the same server name or the same
    // pattern.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, CVerifyServerName::compareWildcardCertName(c.server, c.pattern))
            << c.server << " ~ " << c.pattern;
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL. With a plain literal the string would end at the
    // NUL, the call would see vpn.example.com against *.example.com, and the result would be 0 as
    // in the first row of the table.
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_NAME_FAILED,
              CVerifyServerName::compareWildcardCertName("vpn.example.com\0.evil.test"s, "*.example.com"));
    // The same on the pattern side: cut at the NUL, this pattern would be *.example.com and would
    // match.
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_NAME_FAILED,
              CVerifyServerName::compareWildcardCertName("vpn.example.com", "*.example.com\0.evil.test"s));
}

// A refused name has to be explainable from the log alone, so the message must hold the server
// name and the candidates that were tried.
TEST(VerifyServerName, AMismatchIsLoggedWithTheNamesTried)
{
    ScopedLogCapture capture;
    TestLogFront front;
    // Two names show the separator, and the capital B shows that the log keeps the certificate's
    // spelling although the comparison ignores case.
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_NAME_FAILED,
              CVerifyServerName::VerifyCertName("vpn.example.com", AltNames({"a.example.com", "B.example.com"}), {}));
    EXPECT_TRUE(capture->Contains("Certificate name verification has failed."));
    EXPECT_TRUE(capture->Contains("Server Name: vpn.example.com Subject Alternate Name(s): a.example.com, B.example.com"))
        << capture->All();

    // Emptied so that only lines of the second call can satisfy the next check, and only they are
    // printed if it fails.
    capture->Clear();
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_NAME_FAILED,
              CVerifyServerName::VerifyCertName("vpn.example.com", AltNames({}), {"other.example.com"}));
    // Without alternative names the common names were the candidates, so the message lists those
    // instead.
    EXPECT_TRUE(capture->Contains("Common Name(s): other.example.com")) << capture->All();
}

// The same decisions on real certificates: the utilities read the names.
class ServerNameOnCertificates : public CertificateFixture {
protected:
    // Gives -1 when the certificate could not be made. Passing the null pointer on would give
    // CERTIFICATE_ERROR_BAD_PARAMETER, which is the expected answer of the row with the empty
    // server name, and that row would then pass without a certificate.
    long Verify(const std::string& subject, const std::string& extensions, const std::string& server)
    {
        TestX509Ptr certificate = MakeWith(subject, extensions);
        return certificate ? COpenSSLCertUtils::VerifyCertName(certificate.get(), server) : -1;
    }
};

// Some answers differ from those for bare lists, because here the utilities choose what to pass
// on. An IP entry keeps the common name from being used, so vpn.example.com fails although the
// subject holds it, while an e-mail entry does not. A certificate without a usable name is a
// failed verification here and not a bad parameter.
TEST_F(ServerNameOnCertificates, TableOfNames)
{
    // Rows that leave the extensions empty get a certificate without alternative names. The row
    // with a NUL gives the extension as raw DER, since the text form cannot carry that byte.
    const std::string san = "subjectAltName = ";
    // The IPv6 row shows what comparing text means for callers: the certificate stores the address
    // in binary and it is read back in the long upper-case spelling, so the server name is written
    // in that spelling too.
    const struct {
        const char* what;
        std::string subject;
        std::string extensions;
        std::string server;
        long expected;
    } cases[] = {
        {"exact DNS name", "/CN=ignored", san + "DNS:vpn.example.com", "vpn.example.com", 0},
        {"DNS name, any case", "/CN=ignored", san + "DNS:VPN.example.com", "vpn.EXAMPLE.com", 0},
        {"DNS name hides the common name", "/CN=vpn.example.com", san + "DNS:other.example.com", "vpn.example.com",
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"wildcard", "/CN=x", san + "DNS:*.example.com", "vpn.example.com", 0},
        {"wildcard is one label", "/CN=x", san + "DNS:*.example.com", "a.b.example.com",
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"wildcard over a top-level domain", "/CN=x", san + "DNS:*.com", "example.com",
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"IPv4 address", "/CN=x", san + "IP:192.0.2.10", "192.0.2.10", 0},
        {"IPv4 address, other", "/CN=x", san + "IP:192.0.2.10", "192.0.2.11", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"IPv6 address", "/CN=x", san + "IP:2001:db8::1", "2001:DB8:0:0:0:0:0:1", 0},
        {"wildcard DNS name is no address", "/CN=x", san + "DNS:*.0.0.1", "127.0.0.1",
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"common name is no address", "/CN=127.0.0.1", "", "127.0.0.1", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"IP entry is no host name", "/CN=vpn.example.com", san + "IP:192.0.2.10", "vpn.example.com",
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"common name without alternative names", "/CN=vpn.example.com", "", "vpn.example.com", 0},
        {"second common name", "/CN=first.example.com/CN=vpn.example.com", "", "vpn.example.com", 0},
        {"e-mail names fall back to the common name", "/CN=vpn.example.com", san + "email:ops@example.com",
         "vpn.example.com", 0},
        {"no name at all", "/O=Example", "", "vpn.example.com", CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"DNS name with a NUL", "/CN=x",
         "subjectAltName = DER:301c821a76706e2e6578616d706c652e636f6d002e6576696c2e74657374", "vpn.example.com",
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"empty server name", "/CN=vpn.example.com", "", "", CERTIFICATE_ERROR_BAD_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, Verify(c.subject, c.extensions, c.server)) << c.what;
    // A null certificate has to be answered with an error code and not be dereferenced.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::VerifyCertName(nullptr, "vpn.example.com"));
}

TEST_F(ServerNameOnCertificates, CommonNameWithANulIsRefused)
{
    // The openssl command writes no NUL into a subject; the name is changed
    // afterwards, as a forger would.
    TestX509Ptr certificate = MakeWith("/CN=placeholder", "");
    // ASSERT, because the OpenSSL calls below write into the certificate.
    ASSERT_TRUE(certificate);
    // The array holds 15 characters, the NUL, 10 more characters and the literal's own closing
    // NUL, 27 bytes in all; sizeof(forged) - 1 gives the 26 that belong to the name.
    const unsigned char forged[] = "vpn.example.com\0.evil.test";
    X509_NAME* subject = X509_NAME_new();
    // The length is passed explicitly because -1 would make OpenSSL measure the text with strlen
    // and store only vpn.example.com, a name that rightly matches. The last two arguments append
    // the entry as a component of its own.
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, forged, sizeof(forged) - 1, -1,
                                            0));
    // X509_set_subject_name stores a copy, so the local name is still owned here and is freed
    // next.
    ASSERT_EQ(1, X509_set_subject_name(certificate.get(), subject));
    X509_NAME_free(subject);
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_NAME_FAILED,
              COpenSSLCertUtils::VerifyCertName(certificate.get(), "vpn.example.com"));
}
} // namespace
