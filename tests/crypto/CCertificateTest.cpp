// What every certificate does through the base class: forwarding to its
// OpenSSL view, detail texts, store names, the certificate-information blob
// and the shared helpers.
#include "crypto/CCertificate.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"
#include "crypto/CCertDistName.h"
#include "crypto/CFipsVerifier.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/CSubjectAltName.h"
#include "crypto/CertResultCodes.h"
#include "ipc/CCertificateInfoTlv.h"

namespace {
// A certificate of some store: everything but the store's own work comes
// from the base class.
class StoreCertificate : public CCertificate {
public:
    // The store type is only stored and handed back by GetStoreType, so this one class can stand
    // in for any store, and also for values that name none, as the text table further down needs.
    explicit StoreCertificate(unsigned int storeType) : m_storeType(storeType) {}
    // This call is what gives the object its OpenSSL view. Until it has succeeded, the base class
    // readers have nothing to read from.
    long Open(unsigned int length, const unsigned char* der) override { return OpenOpenSSLCert(length, der); }
    long DeleteFromStore() override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    long SetPassword(const char*) override { return 0; }
    long Verify(eCertContextID, bool, const char*, unsigned int&) override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    long AddVerificationCert(unsigned int, const unsigned char*) override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    unsigned int GetStoreType() const override { return m_storeType; }
    long HashAndSign(const unsigned char*, unsigned int, unsigned char*, unsigned int&, eHashAlg,
                     eRSAPaddingType) override
    {
        return CERTIFICATE_ERROR_NOT_IMPLEMENTED;
    }
    long GetSubjectAltName(CSubjectAltName&) override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    long GetCNList(std::list<std::string>&) override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    // The answer comes from a public flag, so a test can change it on an opened certificate and
    // see it arrive in the information blob.
    long FromSmartcard(bool& fromSmartcard) override
    {
        fromSmartcard = m_smartcard;
        return 0;
    }

    bool m_smartcard = false;

private:
    unsigned int m_storeType;
};

// A blob whose setters fail from a given one on, recording what it was given.
class RecordingBlob {
public:
    // This class has no base, so GetCertificateInfo accepts it by shape: it relies on these three
    // setter names and on a return of 0 for success. The call is recorded before the result is
    // chosen, so a refused call appears in the list too.
    long SetThumbprint(const std::string& thumbprint)
    {
        calls.push_back("thumbprint " + thumbprint);
        return failAt == 1 ? 0xFE11000A : 0;
    }
    long SetCertStore(unsigned int storeType)
    {
        calls.push_back("store " + std::to_string(storeType));
        return failAt == 2 ? 0xFE11000A : 0;
    }
    long SetFromSmartcard(bool fromSmartcard)
    {
        calls.push_back(std::string("smartcard ") + (fromSmartcard ? "yes" : "no"));
        // This setter cannot be made to fail; failAt has an effect for 1 (thumbprint) and 2
        // (store) only.
        return 0;
    }
    // Zero lets every setter succeed.
    int failAt = 0;
    std::vector<std::string> calls;
};

class Certificate : public CertificateFixture {
protected:
    // Makes a certificate from the recipe, reads its DER back and opens it under the given store
    // type.
    std::unique_ptr<StoreCertificate> Open(const std::string& name, const CertRecipe& recipe,
                                           unsigned int storeType = CERT_STORE_FILE_USER)
    {
        auto certificate = std::make_unique<StoreCertificate>(storeType);
        // The caller still gets an object when making fails, so it can dereference the result
        // without a null check; the reads then fail with the null pointer code.
        if (!Make(name, recipe))
            return certificate;
        const std::vector<unsigned char> der = m_maker.Der(name);
        // An EXPECT is used because the ASSERT macros return without a value and do not compile in
        // a function that returns one.
        EXPECT_EQ(0, certificate->Open(static_cast<unsigned>(der.size()), der.data()));
        return certificate;
    }
};

TEST_F(Certificate, WithoutItsViewEveryReaderAnswersNullPointer)
{
    // The capture has to be in place before the first call, since the test searches it later for
    // the text logged about the absent view.
    ScopedLogCapture capture;
    TestLogFront front;
    StoreCertificate certificate(CERT_STORE_FILE_USER);
    unsigned int length = 0;
    unsigned char* bytes = nullptr;
    CERT_PROPERTIES* properties = nullptr;
    CERT_ENTRY* entry = nullptr;
    CERT_HASH hash{};
    uint64_t usage = 0;
    std::list<std::string> usages;
    unsigned int reasons = 0;
    // Braced initializers run from left to right, so the index printed on failure is the position
    // in this list, counted from 0: "operation 4" is GetProperties.
    const long answers[] = {
        certificate.GetCertDER(length, nullptr),
        certificate.GetCertDERAlloc(length, bytes),
        certificate.GetSubjDistNameDER(length, nullptr),
        certificate.GetIssuerDistNameDERAlloc(length, bytes),
        certificate.GetProperties(properties),
        certificate.FreeProperties(properties),
        certificate.GetEntry(entry),
        certificate.GetFingerprint(hash, HASH_ALG_SHA1),
        certificate.VerifyKeyUsage("8"),
        certificate.VerifyExtKeyUsage(nullptr),
        certificate.VerifyDistName("CN=x"),
        certificate.VerifyTemplateIdentifier(nullptr),
        certificate.VerifySignDate(0),
        certificate.IsFIPSCompliant(reasons),
        certificate.GetEKUFromCert(usages),
        certificate.GetKUFromCert(usage),
    };
    for (size_t i = 0; i < std::size(answers); ++i)
        EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, answers[i]) << "operation " << i;
    // The failed calls must leave these pointers null, so there is nothing to free here.
    EXPECT_EQ(nullptr, properties);
    EXPECT_EQ(nullptr, entry);

    // Starting from a real type shows that the failing call itself writes CERT_TYPE_UNKNOWN.
    eCertType type = CERT_TYPE_CA;
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, certificate.GetCertType(type));
    EXPECT_EQ(CERT_TYPE_UNKNOWN, type);
    // Both the view and the data are absent here. The bad parameter code shows that the arguments
    // are judged first.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, certificate.VerifySignature(nullptr, 0, nullptr, 0));
    // Both outputs start with values that a failing call has to overwrite, so a caller cannot
    // mistake old content for an answer.
    std::string algorithms = "stale";
    bool supported = true;
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, certificate.GetClientSignCapabilities(algorithms, supported));
    EXPECT_TRUE(algorithms.empty());
    EXPECT_FALSE(supported);
    EXPECT_TRUE(capture->Contains("Unexpected NULL m_pOSSLCert"));

    // The store item needs no properties; nothing else can be listed.
    EXPECT_EQ((std::list<std::string>{"Store: PEM File User"}), certificate.GetDetailStrings(0x800));
    EXPECT_EQ("Store: PEM File User", certificate.ToString(0xFFF));
    // The mask 0x7FF is 0xFFF without the store bit 0x800, so no item is left and the text is
    // empty.
    EXPECT_EQ("", certificate.ToString(0x7FF));

    EXPECT_FALSE(certificate.IsX509Same(nullptr));
    EXPECT_TRUE(capture->Contains("Invalid parameter"));

    // A failed opening leaves the view absent.
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
    // The bytes announce a sequence with three bytes of content, but only two follow, so decoding
    // has to fail.
    EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR, certificate.Open(sizeof(garbage), garbage));
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, certificate.GetCertDER(length, nullptr));
}

TEST_F(Certificate, ReadsComeFromTheViewAndNameThisStore)
{
    CertRecipe recipe;
    recipe.subject = "/O=Example/CN=vpn.example.com";
    auto certificate = Open("leaf", recipe, CERT_STORE_FILE_MACHINE);

    // The view is a free-standing certificate; the entry names this store.
    CERT_ENTRY* entry = nullptr;
    // GetEntry allocates the entry and the caller deletes it.
    ASSERT_EQ(0, certificate->GetEntry(entry));
    EXPECT_EQ(CERT_STORE_FILE_MACHINE, entry->storeType);
    EXPECT_STREQ("vpn.example.com", entry->commonName);
    delete entry;

    std::string sha1;
    ASSERT_EQ(0, certificate->GetFingerprint(sha1, HASH_ALG_SHA1));
    std::string md5;
    ASSERT_EQ(0, certificate->GetFingerprint(md5, HASH_ALG_MD5));
    // A SHA-1 digest has 20 bytes, written as two upper-case digits each, which makes 40
    // characters.
    EXPECT_EQ(40u, sha1.size());
    EXPECT_EQ(sha1.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // SHA-1 comes before MD5 although its flag is the higher one.
    EXPECT_EQ((std::list<std::string>{"SHA1 Fingerprint: " + sha1, "MD5 Fingerprint: " + md5}),
              certificate->GetDetailStrings(0x60));
    // No alternative names, so nothing to list for them.
    EXPECT_EQ("", certificate->ToString(0x380));
    // The openssl command supplies the expected subject independently of the class; "-space_eq"
    // removes the blanks around the equals signs.
    const std::string subject = Query("x509 -in leaf.pem -noout -subject -nameopt oneline,-space_eq");
    // Mask 0x803 sets three bits and yields four items, joined by a comma and a blank. The store
    // comes first although its bit is the highest.
    EXPECT_EQ("Store: PEM File Machine, Subject: " + subject + ", Common Name: vpn.example.com, Company: Example",
              certificate->ToString(0x803));
    {
        // Strict mode drops the MD5 line from the same mask 0x60. The setting is static, so it
        // must be switched back before other tests run.
        CFipsVerifier::SetStrict(true);
        EXPECT_EQ((std::list<std::string>{"SHA1 Fingerprint: " + sha1}), certificate->GetDetailStrings(0x60));
        CFipsVerifier::SetStrict(false);
    }

    eCertType type = CERT_TYPE_UNKNOWN;
    EXPECT_EQ(0, certificate->GetCertType(type));
    EXPECT_EQ(CERT_TYPE_SELF_SIGNED, type);

    CCertDistName* issuer = nullptr;
    ASSERT_EQ(0, certificate->GetIssuerDistName(issuer));
    TestX509Ptr x509 = m_maker.Load("leaf");
    // Starting at -1 proves that the constructor reports its success by writing 0.
    long rc = -1;
    // X509_get_issuer_name returns a pointer into x509, which therefore has to stay alive while
    // the name is read.
    CCertDistName expected(rc, X509_get_issuer_name(x509.get()));
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(*issuer == expected);
    delete issuer;

    // Despite its name, this is a different certificate, made from the default recipe. The object
    // called copy holds the bytes of leaf under another store type, so the comparison looks at the
    // certificate and not at the store.
    auto same = Open("leaf-again", CertRecipe(), CERT_STORE_MAC);
    StoreCertificate copy(CERT_STORE_MAC);
    const std::vector<unsigned char> der = m_maker.Der("leaf");
    ASSERT_EQ(0, copy.Open(static_cast<unsigned>(der.size()), der.data()));
    EXPECT_TRUE(certificate->IsX509Same(&copy));
    EXPECT_FALSE(certificate->IsX509Same(same.get()));
}

TEST_F(Certificate, StoreTypeTexts)
{
    // The value is matched as a whole, not bit by bit: 0x404 combines two known bits, 0x400 and
    // 0x4, and still gives "Unknown", as do 0 and the unassigned 0x8000.
    const std::pair<unsigned int, const char*> rows[] = {
        {0x1, "Microsoft User"},      {0x2, "Microsoft Machine"},
        {0x4, "Mac Keychain User"},   {0x8, "Firefox"},
        {0x10, "OpenSSL"},            {0x20, "OpenSSL P12"},
        {0x40, "Microsoft Smartcard User"}, {0x80, "Microsoft Smartcard Machine"},
        {0x100, "Mac Keychain Smartcard"},  {0x200, "Mac Keychain Non-Standard"},
        {0x400, "PEM File User"},     {0x800, "PEM File Machine"},
        {0x1000, "3rd Party"},        {0x2000, "Mac Keychain System"},
        {0x4000, "Windows Phone"},    {0x8000, "Unknown"},
        {0x0, "Unknown"},             {0x404, "Unknown"},
    };
    for (const auto& [bit, text] : rows)
        EXPECT_EQ(text, StoreCertificate(bit).GetStoreTypeText()) << bit;
}

TEST_F(Certificate, HashDataAndSignatureAlgorithmLists)
{
    const std::string data = "abc";
    // The file holds exactly the three bytes without a line end, so the command and hashData
    // digest the same input.
    m_cli.Write("abc.txt", std::vector<unsigned char>(data.begin(), data.end()));
    struct Row {
        eHashAlg algorithm;
        const char* option;
        unsigned length;
    };
    for (const Row& row : {Row{HASH_ALG_MD5, "md5", 16}, Row{HASH_ALG_SHA1, "sha1", 20},
                           Row{HASH_ALG_SHA256, "sha256", 32}, Row{HASH_ALG_SHA384, "sha384", 48},
                           Row{HASH_ALG_SHA512, "sha512", 64}}) {
        unsigned char digest[64];
        // The length goes in as the size of the buffer and comes back as the size of the digest,
        // so it is set anew for each row; 64 bytes fit the longest one, SHA-512.
        unsigned int length = sizeof(digest);
        ASSERT_EQ(0, CCertificate::hashData(reinterpret_cast<const unsigned char*>(data.data()), 3, row.algorithm,
                                            digest, length));
        EXPECT_EQ(row.length, length);
        std::string expected = Query(std::string("dgst -") + row.option + " abc.txt");
        // The command prints lower-case digits while Hex writes upper-case ones. The cast matters
        // because toupper is undefined for negative char values.
        for (char& c : expected)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(expected, OpensslCli::Hex(digest, length)) << row.option;
    }
    unsigned char digest[64];
    unsigned int length = sizeof(digest);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // Each of these four calls spoils one argument: an algorithm hashData does not offer, no
    // algorithm, no data, or no output buffer.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, CCertificate::hashData(bytes, 3, HASH_ALG_MD5_SHA1, digest, length));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, CCertificate::hashData(bytes, 3, HASH_ALG_NONE, digest, length));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, CCertificate::hashData(nullptr, 3, HASH_ALG_SHA1, digest, length));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, CCertificate::hashData(bytes, 3, HASH_ALG_SHA1, nullptr, length));

    std::string list;
    // The separator is written only when the list already has an entry, so the first name gets no
    // leading colon. The colon is what OpenSSL expects between signature algorithms.
    CCertificate::AddSigalgToList("RSA+SHA256", list);
    EXPECT_EQ("RSA+SHA256", list);
    CCertificate::AddSigalgToList("RSA+SHA384", list);
    EXPECT_EQ("RSA+SHA256:RSA+SHA384", list);
}

TEST_F(Certificate, CertificateInformationForTheAgent)
{
    auto certificate = Open("client", CertRecipe());
    std::string thumbprint;
    ASSERT_EQ(0, certificate->GetFingerprint(thumbprint, HASH_ALG_SHA1));

    // The IPC layer's blob, as the agent receives it.
    for (const bool smartcard : {false, true}) {
        certificate->m_smartcard = smartcard;
        // A new blob for each round keeps the first round's values from satisfying the second.
        CCertificateInfoTlv blob;
        ASSERT_EQ(0, certificate->GetCertificateInfo(blob));
        std::string stored;
        ASSERT_EQ(0, blob.GetThumbprint(stored));
        EXPECT_EQ(thumbprint, stored);
        unsigned int store = 0;
        ASSERT_EQ(0, blob.GetCertStore(store));
        EXPECT_EQ(CERT_STORE_FILE_USER, store);
        // Starting from the opposite value makes the check fail if the getter writes nothing.
        bool fromSmartcard = !smartcard;
        ASSERT_EQ(0, blob.GetFromSmartcard(fromSmartcard));
        EXPECT_EQ(smartcard, fromSmartcard);
    }

    // A failing step ends the description there.
    RecordingBlob failing;
    failing.failAt = 2;
    // The thumbprint is accepted and the store refused, so the smartcard setter is not reached and
    // the blob's code is returned unchanged. The recorded 1024 is the file store's bit 0x400 in
    // decimal.
    EXPECT_EQ(0xFE11000A, certificate->GetCertificateInfo(failing));
    EXPECT_EQ((std::vector<std::string>{"thumbprint " + thumbprint, "store 1024"}), failing.calls);

    StoreCertificate unopened(CERT_STORE_FILE_USER);
    RecordingBlob untouched;
    // The thumbprint is the first thing needed and it comes from the view, so without one no
    // setter is called.
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, unopened.GetCertificateInfo(untouched));
    EXPECT_TRUE(untouched.calls.empty());
}
} // namespace
