// Distinguished names, issuer lists and subject alternative names on
// certificates made by the openssl command.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <list>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"
#include "crypto/CCertDistName.h"
#include "crypto/CCertNameList.h"
#include "crypto/CSubjectAltNameParser.h"
#include "crypto/CertResultCodes.h"

namespace {
using CertNames = CertificateFixture;

// The first two certificates share one recipe and the third differs only in its string type, so
// the test separates equal encodings from names that merely read alike.
TEST_F(CertNames, NamesAreEqualOnlyByteForByte)
{
    CertRecipe utf8;
    utf8.subject = "/O=Example/CN=vpn.example.com";
    TestX509Ptr first = Make("utf8", utf8);
    TestX509Ptr second = Make("utf8-again", utf8);
    // A copy of the first recipe with one flag changed, so that nothing but the string type can
    // explain the inequality below.
    CertRecipe printable = utf8;
    printable.utf8Strings = false;
    TestX509Ptr other = Make("printable", printable);
    ASSERT_TRUE(first && second && other);

    // Starting at -1 makes the first check prove that the constructor writes its result even on
    // success.
    long rc = -1;
    CCertDistName a(rc, X509_get_subject_name(first.get()));
    ASSERT_EQ(0, rc);
    CCertDistName b(rc, X509_get_subject_name(second.get()));
    ASSERT_EQ(0, rc);
    CCertDistName c(rc, X509_get_subject_name(other.get()));
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(a == b);
    // The same characters as PrintableString are another name.
    EXPECT_FALSE(a == c);

    // The DER decodes back to the same name.
    X509_NAME* decoded = nullptr;
    // GetName hands back a name that the caller must free. X509_NAME_cmp compares OpenSSL's
    // canonical form, which evens out string types and letter case, so it is a looser test than
    // operator== above.
    ASSERT_EQ(0, a.GetName(decoded));
    EXPECT_EQ(0, X509_NAME_cmp(decoded, X509_get_subject_name(first.get())));
    X509_NAME_free(decoded);

    std::vector<unsigned char> der;
    ASSERT_EQ(0, a.GetDER(der));
    CCertDistName fromVector(rc, der);
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(fromVector == a);
    // A refused replacement keeps the name it had.
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, fromVector.setName(nullptr, 4));
    // A null pointer and a zero length are each refused before the held name is touched, as the
    // comparison that follows shows.
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, fromVector.setName(der.data(), 0));
    EXPECT_TRUE(fromVector == a);
}

// Constructors report failure through rc and still leave an object, so the calls on a nameless
// object need defined results too.
TEST_F(CertNames, EmptyAndRefusedNames)
{
    long rc = 0;
    CCertDistName empty(rc, std::vector<unsigned char>());
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, rc);
    CCertDistName nullBytes(rc, nullptr, 3);
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, rc);
    // The cast selects the X509_NAME constructor; the call before it covers the one taking bytes
    // and a length.
    CCertDistName nullName(rc, static_cast<const X509_NAME*>(nullptr));
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, rc);

    std::vector<unsigned char> der;
    EXPECT_EQ(CERTSTORE_ERROR_NULL_POINTER, empty.GetDER(der));
    X509_NAME* name = nullptr;
    EXPECT_EQ(CERTSTORE_ERROR_NULL_POINTER, empty.GetName(name));
    // Without a name there is nothing to compare, so equality is false even for an object against
    // itself.
    EXPECT_FALSE(empty == empty);

    const unsigned char notDer[] = {0x04, 0x01, 0x00};
    // Construction stores the bytes without decoding them, so rc is 0. They fail only in GetName,
    // under the memory allocation code, and the caller's pointer stays null.
    CCertDistName garbage(rc, notDer, sizeof(notDer));
    ASSERT_EQ(0, rc);
    EXPECT_EQ(CERTSTORE_ERROR_MEMALLOC_FAILED, garbage.GetName(name));
    EXPECT_EQ(nullptr, name);
}

TEST_F(CertNames, IssuerListFindsTheServersAuthorities)
{
    CertRecipe root;
    root.subject = "/CN=Root CA";
    CertRecipe other;
    other.subject = "/CN=Other CA";
    CertRecipe stranger;
    stranger.subject = "/CN=Stranger CA";
    TestX509Ptr rootCert = Make("root", root);
    TestX509Ptr otherCert = Make("other", other);
    TestX509Ptr strangerCert = Make("stranger", stranger);
    ASSERT_TRUE(rootCert && otherCert && strangerCert);

    long rc = -1;
    CCertNameList list(rc);
    ASSERT_EQ(0, rc);
    CCertDistName rootName(rc, X509_get_subject_name(rootCert.get()));
    // A search in a list with no entries gives the ordinary "not found" code, not an error of its
    // own.
    EXPECT_EQ(CERTSTORE_ERROR_CERT_NOT_FOUND, list.FindName(&rootName));

    // What a TLS server sends: a stack of names; a null entry is passed over.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The stack owns duplicates, because the pop_free below releases its entries while the
    // certificates keep the names they own.
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(rootCert.get())));
    sk_X509_NAME_push(names, nullptr);
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(otherCert.get())));
    EXPECT_EQ(0, list.AddStack(names));
    // The stack is gone before the searches, so the list has to hold names of its own for FindName
    // to succeed.
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, list.AddStack(nullptr));

    CCertDistName otherName(rc, X509_get_subject_name(otherCert.get()));
    CCertDistName strangerName(rc, X509_get_subject_name(strangerCert.get()));
    EXPECT_EQ(0, list.FindName(&rootName));
    EXPECT_EQ(0, list.FindName(&otherName));
    EXPECT_EQ(CERTSTORE_ERROR_CERT_NOT_FOUND, list.FindName(&strangerName));

    EXPECT_EQ(CERTSTORE_ERROR_NULL_POINTER, list.AddName(nullptr));
    // The heap object is handed over: the test keeps no pointer with which to delete it. FindName,
    // by contrast, gets addresses of local objects and must not keep or free them.
    EXPECT_EQ(0, list.AddName(new CCertDistName(rc, X509_get_subject_name(strangerCert.get()))));
    EXPECT_EQ(0, list.FindName(&strangerName));
}

TEST_F(CertNames, AlternativeNamesAreReadInExtensionOrder)
{
    CertRecipe recipe;
    // The kinds are interleaved on purpose. Each result list keeps the order within its own kind,
    // so DNS.1 comes before DNS.2 although an email and an address stand between them.
    recipe.extensions = "subjectAltName = @alt\n[alt]\nDNS.1 = vpn.example.com\nemail.1 = ops@example.com\n"
                      "IP.1 = 192.0.2.10\nDNS.2 = *.example.net\nIP.2 = 2001:db8::1\nURI.1 = https://example.com/\n";
    TestX509Ptr certificate = Make("san", recipe);
    ASSERT_TRUE(certificate);

    CSubjectAltName names;
    // This entry must disappear, because a successful parse replaces the lists and does not append
    // to them.
    names.m_dnsNames.push_back("stale");
    ASSERT_EQ(0, CSubjectAltNameParser<X509>::ParseContext(names, certificate.get()));
    EXPECT_EQ((std::list<std::string>{"vpn.example.com", "*.example.net"}), names.m_dnsNames);
    EXPECT_EQ((std::list<std::string>{"ops@example.com"}), names.m_emailAddrs);
    // IPv6 addresses come out in upper case with each group written out: 2001:db8::1 becomes
    // 2001:DB8:0:0:0:0:0:1. Code that compares against this list needs the same form. The URI
    // lands in none of the three lists.
    EXPECT_EQ((std::list<std::string>{"192.0.2.10", "2001:DB8:0:0:0:0:0:1"}), names.m_ipAddrs);

    // A null certificate keeps what the lists hold.
    EXPECT_EQ(SUBJECTALTNAME_ERROR_BAD_PARAMETER, CSubjectAltNameParser<X509>::ParseContext(names, nullptr));
    EXPECT_EQ(2u, names.m_dnsNames.size());

    TestX509Ptr plain = Make("plain", CertRecipe());
    // A certificate without the extension is a success with no names, so the lists are cleared,
    // unlike after the null certificate above.
    ASSERT_EQ(0, CSubjectAltNameParser<X509>::ParseContext(names, plain.get()));
    EXPECT_TRUE(names.m_dnsNames.empty() && names.m_emailAddrs.empty() && names.m_ipAddrs.empty());
}

TEST_F(CertNames, NamesEndAtANulAndOddAddressesAreSkipped)
{
    // The capture has to be in place before the parse, since the skipped address shows only as a
    // log line.
    ScopedLogCapture capture;
    TestLogFront front;
    // GeneralNames: dNSName "vpn.example.com\0.evil.test", iPAddress of 5
    // bytes, iPAddress 10.0.0.1.
    CertRecipe recipe;
    // The DER form is used because the textual form refuses an address of the wrong size. Entries
    // carry their own lengths and the sequence carries the total, so both need adjusting when an
    // entry changes.
    recipe.extensions = "subjectAltName = DER:3029821a76706e2e6578616d706c652e636f6d002e6576696c2e74657374"
                      "87050a00000102" "87040a000001";
    TestX509Ptr certificate = Make("nul", recipe);
    ASSERT_TRUE(certificate);

    CSubjectAltName names;
    // One odd address does not fail the parse: it is logged and left out, and the address after it
    // is still read.
    ASSERT_EQ(0, CSubjectAltNameParser<X509>::ParseContext(names, certificate.get()));
    EXPECT_EQ((std::list<std::string>{"vpn.example.com"}), names.m_dnsNames);
    EXPECT_EQ((std::list<std::string>{"10.0.0.1"}), names.m_ipAddrs);
    EXPECT_TRUE(capture->Contains("Unexpected size for IP address"));
}
} // namespace
