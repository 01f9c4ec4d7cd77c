// The X.509 utilities on certificates, keys, signatures and containers made
// by the openssl command.
#include "crypto/COpenSSLCertUtils.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"
#include "crypto/CertResultCodes.h"

namespace c_openssl_cert_utils_test {

namespace {
// Built from the iterator range, so a zero byte inside a tool's output stays in the string instead
// of ending it.
std::string Text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::vector<unsigned char> Bytes(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Adds a shorthand Make to the fixture. The using-declaration is needed because the overload
// declared here would otherwise hide the base class's Make(name, recipe), which it calls itself.
class CertUtils : public CertificateFixture {
protected:
    using CertificateFixture::Make;
    // Fills in subject, extensions and issuer and leaves the rest of the recipe, such as key,
    // digest and dates, at its defaults. An empty issuer gives a self-signed certificate. A
    // non-empty one names a certificate made earlier in the same test, so issuers have to be made
    // before what they sign.
    TestX509Ptr Make(const std::string& name, const std::string& subject, const std::string& extensions = "",
                     const std::string& issuer = "")
    {
        CertRecipe recipe;
        recipe.subject = subject;
        recipe.extensions = extensions;
        recipe.issuer = issuer;
        return Make(name, recipe);
    }
};

// Extensions for a certificate that signs others: CA:true and keyCertSign permit it to issue. The
// two key identifiers tie a certificate to its issuer's key as well as to its issuer's name.
const std::string kCa = "basicConstraints = critical, CA:true\nkeyUsage = keyCertSign, cRLSign\n"
                        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";

TEST_F(CertUtils, NameValuesAndOneLineTexts)
{
    // The subject packs the awkward cases into one name: a comma inside a value, two OU and two CN
    // entries, a two-byte UTF-8 letter and quotation marks. The hex escape \xBC ends by itself
    // because the following l is no hex digit; a letter from a to f there would be swallowed by
    // the escape.
    TestX509Ptr certificate =
        Make("names", "/C=DE/O=Example, Inc./OU=Sales/OU=Support/CN=M\xC3\xBCller \"gw\"/CN=vpn.example.com");
    ASSERT_TRUE(certificate);

    std::list<std::string> values;
    // Repeated attributes come back in the order of the subject, one list element for each entry.
    ASSERT_EQ(0, COpenSSLCertUtils::GetDistNameListByNID(certificate.get(), NID_organizationalUnitName, values));
    EXPECT_EQ((std::list<std::string>{"Sales", "Support"}), values);
    // The list still holds the two OU values here, so the check after this call shows that a
    // failed lookup empties it instead of leaving old results behind.
    EXPECT_EQ(CERTIFICATE_ERROR_NO_SUCH_ENTRY,
              COpenSSLCertUtils::GetDistNameListByNID(certificate.get(), NID_title, values));
    EXPECT_TRUE(values.empty());
    ASSERT_EQ(0, COpenSSLCertUtils::GetCNList(certificate.get(), values));
    EXPECT_EQ((std::list<std::string>{"M\xC3\xBCller \"gw\"", "vpn.example.com"}), values);

    std::string text;
    // Starts at -1, which is no valid index, so the 4 below must come from the call. Counting the
    // entries from zero gives C 0, O 1, OU 2 and 3, CN 4 and 5; the first CN is the one reported.
    int position = -1;
    ASSERT_EQ(0, COpenSSLCertUtils::GetDistNameStringByNID(X509_get_subject_name(certificate.get()),
                                                            NID_commonName, text, position));
    EXPECT_EQ(4, position);
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER,
              COpenSSLCertUtils::GetDistNameStringByNID(nullptr, NID_commonName, text, position));

    // The one-line text is what openssl prints with the same options.
    ASSERT_TRUE(m_cli.Run("x509 -in names.pem -noout -subject -nameopt oneline,-space_eq -out subject.txt"));
    std::string expected = Text(m_cli.Read("subject.txt"));
    // The first equals sign belongs to the label that openssl prints, the later ones to the
    // attributes: "subject=C=DE, ..." becomes "C=DE, ...".
    expected = expected.substr(expected.find('=') + 1);
    // Removes the line end. For a text of nothing but line ends find_last_not_of gives npos, npos
    // + 1 wraps to 0, and the whole text goes.
    expected.erase(expected.find_last_not_of("\n") + 1);
    ASSERT_EQ(0, COpenSSLCertUtils::GetX509NameString(X509_get_subject_name(certificate.get()),
                                                       COpenSSLCertUtils::ONE_LINE_NAME_FLAGS, text));
    EXPECT_EQ(expected, text);

    // With a null pointer passed in, i2d_X509_NAME allocates the buffer itself and leaves der at
    // its start, so the same pointer can be read below and must be released with OPENSSL_free, not
    // delete[].
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(certificate.get()), &der);
    ASSERT_GT(length, 0);
    std::string fromDer;
    EXPECT_EQ(0, COpenSSLCertUtils::GetX509NameString(static_cast<unsigned>(length), der, fromDer));
    EXPECT_EQ(expected, fromDer);
    // Starting one byte late puts the length octet where the SEQUENCE tag belongs, so no name can
    // be decoded. This overload reports that as a null pointer error, while a missing buffer is a
    // bad parameter. The text from the successful call must be gone afterwards.
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, COpenSSLCertUtils::GetX509NameString(3, der + 1, fromDer));
    EXPECT_TRUE(fromDer.empty());
    OPENSSL_free(der);
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::GetX509NameString(0, nullptr, fromDer));
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, COpenSSLCertUtils::GetCNList(nullptr, values));
}

TEST_F(CertUtils, AFailedDecodeLeavesTheCallersCertificateWhole)
{
    TestX509Ptr made = Make("leaf", "/CN=leaf.example.com");
    ASSERT_TRUE(made);
    const std::vector<unsigned char> der = m_maker.Der("leaf");

    unsigned int length = 0;
    unsigned char* bytes = nullptr;
    // GetDERFromX509 allocates the bytes with new[] and hands them to the caller, hence the
    // delete[] below; OPENSSL_free would be the wrong partner here.
    ASSERT_EQ(0, COpenSSLCertUtils::GetDERFromX509(made.get(), length, bytes));
    EXPECT_EQ(der, std::vector<unsigned char>(bytes, bytes + length));
    delete[] bytes;

    // GetX509FromDER fills an object that the caller already has. It does not create one, as the
    // call with a null pointer further down shows.
    X509* object = X509_new();
    ASSERT_EQ(0, COpenSSLCertUtils::GetX509FromDER(static_cast<unsigned>(der.size()), der.data(), object));
    EXPECT_EQ(0, X509_cmp(object, made.get()));
    // The first 40 bytes still start with a proper outer header, but that header announces more
    // content than follows, so decoding fails midway and not at the first byte.
    std::vector<unsigned char> broken(der.begin(), der.begin() + 40);
    EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR,
              COpenSSLCertUtils::GetX509FromDER(static_cast<unsigned>(broken.size()), broken.data(), object));
    // Still the certificate it was, and still the caller's to free.
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(0, X509_cmp(object, made.get()));
    X509_free(object);

    X509* none = nullptr;
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER,
              COpenSSLCertUtils::GetX509FromDER(static_cast<unsigned>(der.size()), der.data(), none));

    STACK_OF(X509)* stack = nullptr;
    ASSERT_EQ(0, COpenSSLCertUtils::CreateX509Stack(stack));
    // The empty and the cut-off element are skipped without turning the result into an error, and
    // the duplicate is kept: four elements in, two certificates on the stack. A caller who needs
    // to know about skipped input has to compare the counts.
    ASSERT_EQ(0, COpenSSLCertUtils::AddToX509Stack({der, {}, broken, der}, stack));
    EXPECT_EQ(2, sk_X509_num(stack));
    // Takes the pointer by reference and sets it to null, so the caller is not left with a
    // dangling stack.
    EXPECT_EQ(0, COpenSSLCertUtils::FreeX509Stack(stack));
    EXPECT_EQ(nullptr, stack);
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::AddToX509Stack({der}, nullptr));
}

TEST_F(CertUtils, ChainsFollowIssuersInThePool)
{
    // Three levels, each signed by the one before: root signs intermediate, intermediate signs
    // leaf. The smart pointers keep ownership of all three for the whole test.
    TestX509Ptr root = Make("root", "/CN=Root CA", kCa);
    TestX509Ptr intermediate = Make("intermediate", "/CN=Intermediate CA", kCa, "root");
    TestX509Ptr leaf = Make("leaf", "/CN=vpn.example.com", "", "intermediate");
    ASSERT_TRUE(root && intermediate && leaf);

    bool selfSigned = false;
    ASSERT_EQ(0, COpenSSLCertUtils::IsSelfSigned(root.get(), selfSigned));
    EXPECT_TRUE(selfSigned);
    // The flag is still true from the root, so false here has to be written by the call.
    ASSERT_EQ(0, COpenSSLCertUtils::IsSelfSigned(leaf.get(), selfSigned));
    EXPECT_FALSE(selfSigned);
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, COpenSSLCertUtils::IsSelfSigned(nullptr, selfSigned));

    // sk_X509_push takes no reference of its own, so the pool merely borrows the certificates.
    // That is why it is released with sk_X509_free, which frees the container and leaves its
    // elements alone.
    STACK_OF(X509)* pool = sk_X509_new_null();
    sk_X509_push(pool, root.get());
    sk_X509_push(pool, intermediate.get());
    // The pointers themselves are compared: the result is the pool's own element, which the caller
    // must not free.
    EXPECT_EQ(intermediate.get(), COpenSSLCertUtils::FindIssuer(pool, leaf.get()));
    EXPECT_EQ(nullptr, COpenSSLCertUtils::FindIssuer(pool, nullptr));

    STACK_OF(X509)* chain = sk_X509_new_null();
    // The chain starts with the certificate asked about and climbs to the self-signed root. The
    // pool holds root before intermediate, so the order of the result comes from the issuer links
    // and not from the pool.
    ASSERT_EQ(0, COpenSSLCertUtils::GetCertChain(leaf.get(), pool, chain));
    ASSERT_EQ(3, sk_X509_num(chain));
    EXPECT_EQ(0, X509_cmp(sk_X509_value(chain, 0), leaf.get()));
    EXPECT_EQ(0, X509_cmp(sk_X509_value(chain, 1), intermediate.get()));
    EXPECT_EQ(0, X509_cmp(sk_X509_value(chain, 2), root.get()));
    // Unlike the pool, the chain owns what it holds: its elements are freed along with it, while
    // the smart pointers still free their own certificates later. If GetCertChain pushed borrowed
    // pointers, this would free them twice.
    sk_X509_pop_free(chain, X509_free);

    // Without its issuer the leaf stands alone.
    sk_X509_delete_ptr(pool, intermediate.get());
    chain = sk_X509_new_null();
    ASSERT_EQ(0, COpenSSLCertUtils::GetCertChain(leaf.get(), pool, chain));
    EXPECT_EQ(1, sk_X509_num(chain));
    sk_X509_pop_free(chain, X509_free);
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, COpenSSLCertUtils::GetCertChain(leaf.get(), pool, nullptr));
    sk_X509_free(pool);
}

TEST_F(CertUtils, ACycleOfIssuersEndsTheWalk)
{
    // A and B each issued by the other: first each alone, then each signed
    // with the other's key under the other's name.
    const std::string ca = "basicConstraints = critical, CA:true\n";
    // These two self-signed certificates supply the keys and names. The certificates that form the
    // cycle are made from them below.
    ASSERT_TRUE(Make("a0", "/CN=Cycle A", ca));
    ASSERT_TRUE(Make("b0", "/CN=Cycle B", ca));
    // The doubled backslash reaches the command line as one, which keeps the space inside the
    // subject argument.
    ASSERT_TRUE(m_cli.Run("req -new -key a0.key -subj /CN=Cycle\\ A -config a0.cnf -out a.csr"));
    ASSERT_TRUE(m_cli.Run("req -new -key b0.key -subj /CN=Cycle\\ B -config b0.cnf -out b.csr"));
    // The result a.pem has the name and key of Cycle A but is issued by Cycle B. The request does
    // not pass its extensions on by itself, so the configuration file is named again to supply
    // them.
    ASSERT_TRUE(m_cli.Run("x509 -req -in a.csr -CA b0.pem -CAkey b0.key -set_serial 7 -days 30 -out a.pem "
                          "-extfile a0.cnf -extensions ext"));
    ASSERT_TRUE(m_cli.Run("x509 -req -in b.csr -CA a0.pem -CAkey a0.key -set_serial 8 -days 30 -out b.pem "
                          "-extfile b0.cnf -extensions ext"));
    // Signed with a0, whose name and key a.pem shares. So a.pem is a fitting issuer for the leaf
    // although it did not exist in that role when the recipe names a0.
    TestX509Ptr leaf = Make("leaf", "/CN=vpn.example.com", "", "a0");
    TestX509Ptr a = m_maker.Load("a");
    TestX509Ptr b = m_maker.Load("b");
    ASSERT_TRUE(leaf && a && b);

    STACK_OF(X509)* pool = sk_X509_new_null();
    sk_X509_push(pool, a.get());
    sk_X509_push(pool, b.get());
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The walk goes leaf, a, b, and the issuer of b is a again. Neither of the two is self-signed,
    // so a walk that stopped at a self-signed certificate alone would not end here. It has to
    // notice that a is already in the chain, which leaves three certificates.
    ASSERT_EQ(0, COpenSSLCertUtils::GetCertChain(leaf.get(), pool, chain));
    ASSERT_EQ(3, sk_X509_num(chain));
    EXPECT_EQ(0, X509_cmp(sk_X509_value(chain, 1), a.get()));
    EXPECT_EQ(0, X509_cmp(sk_X509_value(chain, 2), b.get()));
    sk_X509_pop_free(chain, X509_free);
    sk_X509_free(pool);
}

TEST_F(CertUtils, ValidityDatesAndTimes)
{
    // One recipe is reused and only its dates change. The verdicts on expired, future and current
    // compare with the clock of the machine, so they hold while that clock reads between 2020 and
    // 2080.
    CertRecipe recipe;
    recipe.subject = "/CN=dated";
    recipe.startDate = "20010101000000Z";
    recipe.endDate = "20020101000000Z";
    TestX509Ptr expired = Make("expired", recipe);
    recipe.startDate = "20900101000000Z";
    recipe.endDate = "20910101000000Z";
    TestX509Ptr future = Make("future", recipe);
    recipe.startDate = "20200101000000Z";
    recipe.endDate = "20800101000000Z";
    TestX509Ptr current = Make("current", recipe);
    ASSERT_TRUE(expired && future && current);

    EXPECT_EQ(CERTIFICATE_ERROR_EXPIRED, COpenSSLCertUtils::VerifyCertDate(expired.get()));
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_VALID_YET, COpenSSLCertUtils::VerifyCertDate(future.get()));
    EXPECT_EQ(0, COpenSSLCertUtils::VerifyCertDate(current.get()));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::VerifyCertDate(nullptr));
    // 1 January 2001, 00:00:00 UTC, in seconds since 1970.
    EXPECT_EQ(978307200, COpenSSLCertUtils::ASN1_UTCTIME_get(X509_get0_notBefore(expired.get())));
    // 1 January 2080. X.509 writes dates from 2050 on as GeneralizedTime, so the function has to
    // read that form too, whatever its name says.
    EXPECT_EQ(3471292800, COpenSSLCertUtils::ASN1_UTCTIME_get(X509_get0_notAfter(current.get())));
    // A null second time acts as the current time: 2020 lies before it and gives -1, 2090 lies
    // after it and gives 1. A null first time gives 0, which a caller cannot tell from equal
    // times.
    EXPECT_EQ(-1, COpenSSLCertUtils::CompareTime(X509_get0_notBefore(current.get()), nullptr));
    EXPECT_EQ(1, COpenSSLCertUtils::CompareTime(X509_get0_notBefore(future.get()), nullptr));
    EXPECT_EQ(0, COpenSSLCertUtils::CompareTime(nullptr, nullptr));
}

TEST(CertTimes, UtcAndGeneralizedTimesInSeconds)
{
    // A two-digit year below 50 means 20xx and from 50 on 19xx, so 49 is 2049 and 50 is 1950.
    // Times before 1970 become 0, as do texts without seconds and strings of another ASN.1 type,
    // so 0 can mean the epoch or a failure. An offset is subtracted: midnight at +0100 is 23:00
    // UTC of the day before, 3600 seconds less. 2147483648 is the first second beyond a signed
    // 32-bit time, and March 2100 follows a February of 28 days.
    const struct {
        int type;
        const char* text;
        time_t seconds;
    } cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
        {V_ASN1_UTCTIME, "500101000000Z", 0},
        {V_ASN1_UTCTIME, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "250101000000Z", 1735689600},
        {V_ASN1_UTCTIME, "250101000000+0100", 1735689600 - 3600},
        {V_ASN1_UTCTIME, "250101000000-0130", 1735689600 + 5400},
        {V_ASN1_UTCTIME, "2501010000Z", 0},
        {V_ASN1_GENERALIZEDTIME, "19691231235959Z", 0},
        {V_ASN1_GENERALIZEDTIME, "20380119031408Z", 2147483648},
        {V_ASN1_GENERALIZEDTIME, "21000301000000Z", 4107542400},
        {V_ASN1_GENERALIZEDTIME, "2025010100Z", 0},
        {V_ASN1_OCTET_STRING, "20250101000000Z", 0},
    };
    for (const auto& c : cases) {
        ASN1_STRING* time = ASN1_STRING_type_new(c.type);
        // The length -1 lets OpenSSL measure the text. The content is stored unchecked, so
        // malformed times can be built this way.
        ASSERT_EQ(1, ASN1_STRING_set(time, c.text, -1));
        EXPECT_EQ(c.seconds, COpenSSLCertUtils::ASN1_UTCTIME_get(time)) << c.text;
        ASN1_STRING_free(time);
    }
    EXPECT_EQ(0, COpenSSLCertUtils::ASN1_UTCTIME_get(nullptr));

    // The round trip covers the epoch, the leap day 29 February 2000, the last second of 2049 and
    // 1 March 2100.
    for (time_t seconds : {time_t(0), time_t(951782400), time_t(2524607999), time_t(4107542400)}) {
        const struct tm* broken = COpenSSLCertUtils::GMTime(seconds);
        EXPECT_EQ(seconds, COpenSSLCertUtils::TimeGM(broken)) << seconds;
        // Weekday and day of the year stay 0 whatever the date: 29 February 2000 was a Tuesday and
        // day 59 counted from zero. Code that needs these two fields must work them out elsewhere.
        EXPECT_EQ(0, broken->tm_wday);
        EXPECT_EQ(0, broken->tm_yday);
    }
    // A negative time is raised to the epoch, 1 January 1970, instead of counting back into 1969.
    const struct tm* epoch = COpenSSLCertUtils::GMTime(-5);
    EXPECT_EQ(70, epoch->tm_year);
    EXPECT_EQ(1, epoch->tm_mday);
    EXPECT_EQ(-1, COpenSSLCertUtils::TimeGM(nullptr));
    // The year 60 means 1960. Like the ASN.1 reader, TimeGM answers 0 for times before 1970; -1 is
    // what a null pointer gets.
    struct tm early = {};
    early.tm_year = 60;
    EXPECT_EQ(0, COpenSSLCertUtils::TimeGM(&early));
}

TEST(CertTimes, EachThreadKeepsItsOwnBrokenDownTime)
{
    // GMTime returns a pointer to storage that the next call on the same thread may overwrite.
    // This one is kept across a call on another thread to show that the two do not share it.
    const struct tm* mine = COpenSSLCertUtils::GMTime(0);
    const struct tm* theirs = nullptr;
    std::thread other([&] { theirs = COpenSSLCertUtils::GMTime(2524607999); });
    // Joining first makes the other call complete before mine is read. The pointer theirs is
    // compared but not followed, because the thread it came from has ended.
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(70, mine->tm_year);
    EXPECT_EQ(0, mine->tm_mon);
    EXPECT_EQ(1, mine->tm_mday);
}

TEST_F(CertUtils, KeySizesAndPublicKeyInfo)
{
    CertRecipe recipe;
    // A modulus of 2047 bits still takes 256 bytes: 2047 / 8 is 255.9, rounded up. The key size
    // check accepts it for a minimum of 2048, so it goes by whole bytes.
    recipe.key = "rsa:2047";
    TestX509Ptr rsa2047 = Make("rsa2047", recipe);
    recipe.key = "rsa:2048";
    TestX509Ptr rsa = Make("rsa", recipe);
    recipe.key = "ec:P-384";
    TestX509Ptr ec = Make("ec", recipe);
    recipe.key = "ed25519";
    // Ed25519 has its hash built in and signs without a separately named digest, so none may be
    // passed to openssl.
    recipe.digest.clear();
    TestX509Ptr edwards = Make("ed", recipe);
    ASSERT_TRUE(rsa2047 && rsa && ec && edwards);

    unsigned int size = 0;
    ASSERT_EQ(0, COpenSSLCertUtils::GetModulusSize(rsa2047.get(), size));
    EXPECT_EQ(256u, size);
    EXPECT_EQ(0, COpenSSLCertUtils::VerifyKeySize(rsa2047.get(), 2048));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_KEYSIZE_FAILED, COpenSSLCertUtils::VerifyKeySize(rsa.get(), 3072));
    // The minimum is meant for RSA moduli. An EC key passes whatever the number, here 384 bits
    // against 4096.
    EXPECT_EQ(0, COpenSSLCertUtils::VerifyKeySize(ec.get(), 4096));
    // On failure the size is set to 0, not left at the 256 of the call above.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::GetModulusSize(nullptr, size));
    EXPECT_EQ(0u, size);

    for (const char* name : {"rsa", "ec"}) {
        ASSERT_TRUE(m_cli.Run(std::string("x509 -in ") + name + ".pem -noout -pubkey -out pub.pem"));
        ASSERT_TRUE(m_cli.Run("pkey -pubin -in pub.pem -outform DER -out pub.der"));
        std::vector<unsigned char> info;
        // The temporary certificate from Load lives until the call is over, which is long enough
        // because info receives a copy of the bytes.
        ASSERT_EQ(0, COpenSSLCertUtils::GetSubjectPublicKeyInfo(m_maker.Load(name).get(), info));
        EXPECT_EQ(m_cli.Read("pub.der"), info) << name;
    }
    // Filled beforehand, so the empty vector after the unsupported key type proves that the
    // function clears its output.
    std::vector<unsigned char> info = {1};
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_KEYTYPE, COpenSSLCertUtils::GetSubjectPublicKeyInfo(edwards.get(), info));
    EXPECT_TRUE(info.empty());
}

TEST_F(CertUtils, SignatureDigestsAndDigestInfo)
{
    CertRecipe recipe;
    recipe.key = "rsa:2048";
    TestX509Ptr rsa = Make("rsa", recipe);
    recipe.key = "ec:P-384";
    recipe.digest = "sha384";
    TestX509Ptr ec = Make("ec", recipe);
    recipe.digest = "sha224";
    TestX509Ptr sha224 = Make("sha224", recipe);
    ASSERT_TRUE(rsa && ec && sha224);

    // Each successful call overwrites the pointer. For SHA-224, which the function does not
    // support, it must be reset to null, or the caller would go on with the SHA-384 of the
    // certificate before.
    const EVP_MD* digest = nullptr;
    ASSERT_EQ(0, COpenSSLCertUtils::GetDigest(rsa.get(), digest));
    EXPECT_EQ(NID_sha256, EVP_MD_get_type(digest));
    ASSERT_EQ(0, COpenSSLCertUtils::GetDigest(ec.get(), digest));
    EXPECT_EQ(NID_sha384, EVP_MD_get_type(digest));
    EXPECT_EQ(CERTIFICATE_ERROR_UNEXPECTED, COpenSSLCertUtils::GetDigest(sha224.get(), digest));
    EXPECT_EQ(nullptr, digest);
    // The list holds the digests that are allowed, and one match is enough.
    EXPECT_EQ(0, COpenSSLCertUtils::VerifyDigest(ec.get(), {NID_sha256, NID_sha384}));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_SIGNATURE_ALGORITHM_FAILED,
              COpenSSLCertUtils::VerifyDigest(rsa.get(), {NID_sha384}));

    // Our DigestInfo is the one openssl signs: recovered from its signature.
    const std::vector<unsigned char> data = Bytes("signed text");
    m_cli.Write("data.bin", data);
    ASSERT_TRUE(m_cli.Run("dgst -sha256 -sign rsa.key -out sig.bin data.bin"));
    // Verifyrecover undoes the RSA operation and the padding and yields the signed block itself:
    // the DER structure that names SHA-256 and holds the hash.
    ASSERT_TRUE(m_cli.Run("pkeyutl -verifyrecover -inkey rsa.key -in sig.bin -out info.der"));
    ASSERT_TRUE(m_cli.Run("dgst -sha256 -binary -out digest.bin data.bin"));
    const std::vector<unsigned char> hash = m_cli.Read("digest.bin");
    std::vector<unsigned char> info;
    ASSERT_EQ(0, COpenSSLCertUtils::GetX509SIGFromHashInfo(static_cast<unsigned>(hash.size()), hash.data(),
                                                            HASH_ALG_SHA256, info));
    EXPECT_EQ(m_cli.Read("info.der"), info);
    // For the joined MD5 and SHA-1 hash no structure is wrapped round the bytes. The 32-byte hash
    // passed here comes back unchanged, so its length is not checked against the 36 bytes of that
    // pair.
    ASSERT_EQ(0, COpenSSLCertUtils::GetX509SIGFromHashInfo(static_cast<unsigned>(hash.size()), hash.data(),
                                                            HASH_ALG_MD5_SHA1, info));
    EXPECT_EQ(hash, info);
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER,
              COpenSSLCertUtils::GetX509SIGFromHashInfo(static_cast<unsigned>(hash.size()), hash.data(),
                                                        HASH_ALG_NONE, info));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::GetX509SIGFromHashInfo(0, hash.data(),
                                                                                          HASH_ALG_SHA256, info));
}

TEST(CertDigests, HashNumbersToOpensslDigests)
{
    // The capture has to be in place before the loop, because the messages searched for at the end
    // are logged by the refused rows.
    ScopedLogCapture capture;
    TestLogFront front;
    // A NID of -1 marks a pair that must be refused: MD5, alone or joined with SHA-1, is accepted
    // for RSA but not for ECDSA, and an unknown hash or key type is refused as well.
    const struct {
        eHashAlg algorithm;
        eCertKeyType key;
        int nid;
    } cases[] = {
        {HASH_ALG_MD5_SHA1, CERT_KEY_TYPE_RSA, NID_md5_sha1}, {HASH_ALG_MD5, CERT_KEY_TYPE_RSA, NID_md5},
        {HASH_ALG_SHA1, CERT_KEY_TYPE_RSA, NID_sha1},         {HASH_ALG_SHA256, CERT_KEY_TYPE_ECDSA, NID_sha256},
        {HASH_ALG_SHA384, CERT_KEY_TYPE_ECDSA, NID_sha384},   {HASH_ALG_SHA512, CERT_KEY_TYPE_RSA, NID_sha512},
        {HASH_ALG_MD5_SHA1, CERT_KEY_TYPE_ECDSA, -1},         {HASH_ALG_MD5, CERT_KEY_TYPE_ECDSA, -1},
        {HASH_ALG_NONE, CERT_KEY_TYPE_RSA, -1},               {HASH_ALG_SHA256, CERT_KEY_TYPE_UNKNOWN, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.nid, COpenSSLCertUtils::HashEnumToOpenSSLNid(c.algorithm, c.key)) << c.algorithm << c.key;
        const EVP_MD* digest = COpenSSLCertUtils::HashEnumToOpenSSLMD(c.algorithm, c.key);
        // The two lookups must agree: a null digest goes exactly with the NID -1.
        EXPECT_EQ(c.nid == -1, digest == nullptr);
        if (digest != nullptr) {
            EXPECT_EQ(c.nid, EVP_MD_get_type(digest));
        }
    }
    EXPECT_TRUE(capture->Contains("Unknown SSL hash algorithm: 2"));
    EXPECT_TRUE(capture->Contains("Unknown key type: 2"));

    int digestNid = -1;
    EXPECT_EQ(0, COpenSSLCertUtils::GetDigestNidFromSigAlgNid(NID_ecdsa_with_SHA512, digestNid));
    EXPECT_EQ(NID_sha512, digestNid);
    // On failure the output becomes 0, which is NID_undef, and not the -1 that
    // HashEnumToOpenSSLNid uses for its refusals.
    EXPECT_EQ(CERTIFICATE_ERROR_UNEXPECTED, COpenSSLCertUtils::GetDigestNidFromSigAlgNid(NID_md5WithRSAEncryption,
                                                                                         digestNid));
    EXPECT_EQ(0, digestNid);
}

TEST(CertDigests, EcdsaDigestsFitTheKey)
{
    // Short digests get zeros in front, long ones lose their tail: 20 bytes for a 256-bit key
    // become 12 zeros and the 20 bytes, while 64 bytes for 384 bits are cut to 48. For 521 bits
    // the target is 64 bytes, the longest digest here, and not the 66 bytes of the field.
    const struct {
        size_t length;
        unsigned bits;
        size_t result;
        size_t zeros;
    } cases[] = {{20, 256, 32, 12}, {32, 256, 32, 0}, {64, 384, 48, 0}, {64, 521, 64, 0}, {48, 521, 64, 16}};
    for (const auto& c : cases) {
        std::vector<unsigned char> digest(c.length);
        // Numbering the bytes from 1 makes the first original byte recognizable. Finding 1 right
        // after the zeros shows that padding went in front and that a cut took bytes from the end.
        for (size_t i = 0; i < c.length; ++i)
            digest[i] = static_cast<unsigned char>(i + 1);
        ASSERT_EQ(0, COpenSSLCertUtils::AdjustECDSADigest(digest, c.bits, HASH_ALG_SHA256));
        ASSERT_EQ(c.result, digest.size());
        for (size_t i = 0; i < c.zeros; ++i)
            EXPECT_EQ(0, digest[i]);
        EXPECT_EQ(1, digest[c.zeros]);
    }
    std::vector<unsigned char> digest(32, 1);
    // A key size outside the known curves is refused and the digest keeps its 32 bytes.
    EXPECT_EQ(CERTIFICATE_ERROR_UNEXPECTED, COpenSSLCertUtils::AdjustECDSADigest(digest, 255, HASH_ALG_SHA256));
    EXPECT_EQ(32u, digest.size());
}

TEST_F(CertUtils, EcdsaSignaturesConvertBothWays)
{
    m_cli.Write("data.bin", Bytes("signed text"));
    for (const auto& [curve, bits] : {std::pair<const char*, unsigned>{"P-256", 256}, {"P-384", 384}, {"P-521", 521}}) {
        SCOPED_TRACE(curve);
        ASSERT_TRUE(m_cli.Run(std::string("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + curve +
                              " -out ec.key"));
        ASSERT_TRUE(m_cli.Run("pkey -in ec.key -pubout -out ec.pub"));
        ASSERT_TRUE(m_cli.Run("dgst -sha256 -sign ec.key -out sig.der data.bin"));
        const std::vector<unsigned char> der = m_cli.Read("sig.der");

        std::vector<unsigned char> raw;
        ASSERT_EQ(0, COpenSSLCertUtils::GetRawSigFromECDSASig(bits, der, raw));
        // 521 bits need 66 bytes, but the integer division 521 / 8 gives 65, hence the special
        // case. The raw signature is r and s side by side: 64, 96 and 132 bytes.
        const size_t field = bits == 521 ? 66 : bits / 8;
        ASSERT_EQ(2 * field, raw.size());
        // r and s right-aligned in their fields.
        const unsigned char* cursor = der.data();
        // Decoding moves the pointer it is given past the bytes it has read, so it gets a copy of
        // the start address.
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, parsed);
        std::vector<unsigned char> r(field);
        // A number with leading zero bytes is shorter than its field. The padding form writes it
        // right-aligned at full width, as the raw signature must have it. The r read here still
        // belongs to the parsed signature and is freed with it.
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed), r.data(), static_cast<int>(field));
        EXPECT_EQ(r, std::vector<unsigned char>(raw.begin(), raw.begin() + static_cast<long>(field)));
        ECDSA_SIG_free(parsed);

        std::vector<unsigned char> back;
        // The half that holds s is covered by this way back: openssl accepts the rebuilt signature
        // only if both numbers survived the two conversions.
        ASSERT_EQ(0, COpenSSLCertUtils::GetECDSASigFromRawSig(raw, back));
        m_cli.Write("back.der", back);
        EXPECT_TRUE(m_cli.Run("dgst -sha256 -verify ec.pub -signature back.der data.bin"));
    }

    // Ten bytes beforehand, so that the empty result after the junk input shows the output being
    // cleared.
    std::vector<unsigned char> raw(10, 1);
    EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR, COpenSSLCertUtils::GetRawSigFromECDSASig(256, Bytes("junk"), raw));
    EXPECT_TRUE(raw.empty());
    // The file sig.der is still the P-521 signature of the last round. Here the signature is sound
    // and it is the 255 bits that fit no curve.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER,
              COpenSSLCertUtils::GetRawSigFromECDSASig(255, m_cli.Read("sig.der"), raw));
    // A signature of a larger key does not fit the fields of a smaller one.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER,
              COpenSSLCertUtils::GetRawSigFromECDSASig(256, m_cli.Read("sig.der"), raw));
    std::vector<unsigned char> der;
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::GetECDSASigFromRawSig({}, der));
}

TEST_F(CertUtils, OcspResponders)
{
    TestX509Ptr with = Make("ocsp", "/CN=x",
                            "authorityInfoAccess = OCSP;URI:http://ocsp.example.com/, "
                            "caIssuers;URI:http://ca.example.com/ca.crt, OCSP;URI:http://ocsp2.example.com/");
    TestX509Ptr without = Make("plain", "/CN=x");
    ASSERT_TRUE(with && without);
    // The responders are appended to what the list already holds, unlike the name lists above,
    // which are replaced. The caIssuers address between the two responders is left out.
    std::list<std::string> uris = {"kept"};
    ASSERT_EQ(0, COpenSSLCertUtils::GetOCSPExtensions(with.get(), uris));
    EXPECT_EQ((std::list<std::string>{"kept", "http://ocsp.example.com/", "http://ocsp2.example.com/"}), uris);
    EXPECT_EQ(CERTIFICATE_ERROR_OCSP_RESPONDER_NOT_FOUND, COpenSSLCertUtils::GetOCSPExtensions(without.get(), uris));
}

TEST_F(CertUtils, Pkcs12IsRepackedWithTheProviderName)
{
    ASSERT_TRUE(Make("root", "/CN=Root CA", kCa));
    ASSERT_TRUE(Make("leaf", "/CN=user", "", "root"));
    // The container holds the key, the user certificate and its issuer, so the repacking below has
    // three things to carry over.
    ASSERT_TRUE(m_cli.Run("pkcs12 -export -in leaf.pem -inkey leaf.key -certfile root.pem -passout pass:s3cret "
                          "-out in.p12"));
    const std::vector<unsigned char> input = m_cli.Read("in.p12");

    std::vector<unsigned char> output;
    // The one password opens the input and protects the output, which is why openssl can read the
    // result with the same password.
    ASSERT_EQ(0, COpenSSLCertUtils::ChangeCSPName(static_cast<unsigned>(input.size()), input.data(), "s3cret",
                                                   "Example Key Provider", output));
    m_cli.Write("out.p12", output);
    // With -nodes the key is written unencrypted, so its heading can be found in the dump. With
    // -info openssl also names the encryption used, but on the error stream, which is why that
    // check reads stderr.txt.
    ASSERT_TRUE(m_cli.Run("pkcs12 -in out.p12 -passin pass:s3cret -nodes -info -out dump.pem"));
    const std::string dump = Text(m_cli.Read("dump.pem"));
    EXPECT_NE(std::string::npos, dump.find("Microsoft CSP Name: Example Key Provider")) << dump;
    // These texts have the command's default form with spaces round the equals sign, unlike the
    // names printed with -space_eq in the first test.
    EXPECT_NE(std::string::npos, dump.find("subject=CN = user"));
    EXPECT_NE(std::string::npos, dump.find("subject=CN = Root CA"));
    EXPECT_NE(std::string::npos, dump.find("PRIVATE KEY"));
    EXPECT_NE(std::string::npos, Text(m_cli.Read("stderr.txt")).find("pbeWithSHA1And3-KeyTripleDES-CBC"));

    // A wrong password and a container cut to 4 bytes give the same provider error, so the code
    // alone does not tell a caller which it was. Empty input is refused as a bad parameter.
    EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR,
              COpenSSLCertUtils::ChangeCSPName(static_cast<unsigned>(input.size()), input.data(), "wrong", "x",
                                               output));
    EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR, COpenSSLCertUtils::ChangeCSPName(4, input.data(), "s3cret", "x",
                                                                                  output));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, COpenSSLCertUtils::ChangeCSPName(0, nullptr, "s3cret", "x", output));
}
} // namespace

}  // namespace c_openssl_cert_utils_test
