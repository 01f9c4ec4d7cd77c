// The OpenSSL certificate on certificates made by the openssl command: what it
// reads (properties, fingerprints, entries, dates), the signatures it checks,
// the usage policy of a server certificate, FIPS compliance, pins and names
// with embedded NUL characters.
#include "crypto/COpenSSLCertificate.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"
#include "crypto/CFipsVerifier.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/CSubjectAltName.h"
#include "crypto/CertResultCodes.h"

namespace {
const std::string kCa = "basicConstraints = critical, CA:true\nkeyUsage = keyCertSign, cRLSign\n";

// Strict certificate trust for the length of a scope: fingerprints and
// verifications then behave as in FIPS mode.
class ScopedStrictMode {
public:
    // Strictness is one switch for the whole process. The destructor turns it off instead of
    // restoring what was there before, so these scopes must not be nested. It also runs when an
    // ASSERT leaves the test early, which keeps later tests out of strict mode.
    ScopedStrictMode() { CFipsVerifier::SetStrict(true); }
    ~ScopedStrictMode() { CFipsVerifier::SetStrict(false); }
};

std::string Upper(std::string text)
{
    // The parameter is an unsigned char because toupper is undefined for negative values, which a
    // plain char can have. Needed since openssl dgst prints lower-case digits while the
    // certificate class writes upper-case ones.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// openssl separates the bytes of a fingerprint with colons; the certificate class writes the
// digits without a break.
std::string WithoutColons(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    return text;
}

// Helpers that take a test from a recipe to an opened certificate. openssl makes the files, the
// DER bytes are read back, and the class under test sees nothing but those bytes. The expected
// values can then be asked of openssl about the same file.
class OpenSSLCertificate : public CertificateFixture {
protected:
    // NAME made from recipe and opened from its DER.
    std::unique_ptr<COpenSSLCertificate> Open(const std::string& name, const CertRecipe& recipe)
    {
        // A null result means that making the certificate failed, so tests assert the pointer
        // before they use it.
        if (!Make(name, recipe))
            return nullptr;
        return OpenDer(m_maker.Der(name));
    }
    // Shorthand with a P-256 key by default. An empty issuer makes the certificate self-signed;
    // otherwise the issuer must have been made earlier in the same test.
    std::unique_ptr<COpenSSLCertificate> Open(const std::string& name, const std::string& subject,
                                              const std::string& extensions, const std::string& key = "ec:P-256",
                                              const std::string& issuer = "")
    {
        return Open(name, Recipe(subject, extensions, key, issuer));
    }
    static std::unique_ptr<COpenSSLCertificate> OpenDer(const std::vector<unsigned char>& der)
    {
        // The constructor reports through rc, and -1 beforehand shows that it was written. EXPECT
        // is used because ASSERT needs a function returning void; after a failure the caller still
        // gets the object, just unopened.
        long rc = -1;
        auto certificate = std::make_unique<COpenSSLCertificate>(rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, certificate->Open(static_cast<unsigned>(der.size()), der.data()));
        return certificate;
    }

    // The properties record, kept until the test ends (it outlives its
    // certificate, which FreeProperties does not need).
    CERT_PROPERTIES& Properties(COpenSSLCertificate& certificate)
    {
        // Must be null: GetProperties allocates the record itself and refuses a pointer that is
        // already set.
        CERT_PROPERTIES* properties = nullptr;
        EXPECT_EQ(0, certificate.GetProperties(properties));
        m_properties.emplace_back(properties);
        // Stands in when there is no record, so that a reference can be returned even then. The
        // failed EXPECT above has already marked the test as failed.
        static CERT_PROPERTIES empty;
        return properties != nullptr ? *properties : empty;
    }

    // A signature of data.bin by NAME.key as openssl dgst writes it (DER for EC keys).
    std::vector<unsigned char> Sign(const std::string& name, const std::string& digest, const std::string& data,
                                    const std::string& options = "")
    {
        // Both files have fixed names and each call overwrites them. The signature is returned as
        // a copy, so earlier ones stay usable after the next call.
        m_cli.Write("data.bin", std::vector<unsigned char>(data.begin(), data.end()));
        EXPECT_TRUE(m_cli.Run("dgst -" + digest + " -sign " + name + ".key " + options + " -out sig.bin data.bin"))
            << FileText("stderr.txt");
        return m_cli.Read("sig.bin");
    }

    // Owns the records. The references handed out point to the records on the heap, so adding more
    // does not move them.
    std::list<std::unique_ptr<CERT_PROPERTIES>> m_properties;
};

// A self-signed EC certificate whose subject common name holds exactly these
// bytes (a NUL included), which the openssl command cannot write.
TestX509Ptr WithRawCommonName(const std::string& commonName)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // The fields are filled in one by one and the signature comes last, because it covers all the
    // others; a change after signing would invalidate it.
    TestX509Ptr certificate(X509_new());
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Offsets in seconds from now: valid from this moment for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    // This name belongs to the certificate, so adding an entry changes the subject in place and
    // nothing has to be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The explicit size carries the NUL along; a size of -1 would measure the text and stop there.
    // The last two arguments append the entry as a new component at the end.
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(commonName.data()),
                               static_cast<int>(commonName.size()), -1, 0);
    // Copies the name, so the subject has to be complete by now. The same name on both sides makes
    // the certificate self-signed.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key);
    X509_sign(certificate.get(), key, EVP_sha256());
    // The certificate holds its own reference to the public key and signing is over, so the local
    // key can go.
    EVP_PKEY_free(key);
    return certificate;
}

// If encoding fails the length is negative; raised to 0, it gives an empty vector instead of a
// range that runs backwards.
std::vector<unsigned char> DerOf(const X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::vector<unsigned char> bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

TEST_F(OpenSSLCertificate, PropertiesAgreeWithTheOpensslCommand)
{
    // The subject and the alternative names carry different e-mail and IP addresses, so a value
    // read from the wrong place shows up. The four CRL addresses cover two that are kept and two
    // that are dropped.
    auto certificate = Open("rich",
                            "/C=DE/ST=Bavaria/O=Example/OU=Sales/CN=10.1.2.3/emailAddress=a@example.com/DC=example",
                            "subjectAltName = DNS:vpn.example.com, IP:10.0.0.1, IP:2001:db8::1, email:b@example.com\n"
                            "keyUsage = digitalSignature, keyEncipherment\n"
                            "crlDistributionPoints = URI:HTTP://CRL.Example.com/a.crl, "
                            "URI:ldap://ldap.example.com/cn=x, URI:ldap:///cn=nohost, URI:file:///tmp/x.crl\n",
                            "rsa:2048");
    ASSERT_TRUE(certificate);
    // A reference into the record that the fixture owns, valid until the test ends.
    const CERT_PROPERTIES& p = Properties(*certificate);

    EXPECT_EQ(Query("x509 -in rich.pem -noout -subject -nameopt oneline,-space_eq"), p.subject);
    EXPECT_EQ(Query("x509 -in rich.pem -noout -issuer -nameopt oneline,-space_eq"), p.issuer);
    EXPECT_EQ(Query("x509 -in rich.pem -noout -serial"), p.serialNumber);
    EXPECT_EQ(WithoutColons(Query("x509 -in rich.pem -noout -fingerprint -sha1")), p.sha1Fingerprint);
    EXPECT_EQ(WithoutColons(Query("x509 -in rich.pem -noout -fingerprint -md5")), p.md5Fingerprint);
    EXPECT_EQ(Query("x509 -in rich.pem -noout -startdate"), p.notBeforeText);
    EXPECT_EQ(Query("x509 -in rich.pem -noout -enddate"), p.notAfterText);

    EXPECT_EQ("10.1.2.3", p.commonName);
    EXPECT_EQ("10.1.2.3", p.ipAddress); // the common name is an IPv4 address
    EXPECT_EQ("a@example.com", p.email);
    EXPECT_EQ("example", p.domain);
    EXPECT_EQ("Sales", p.department);
    EXPECT_EQ("Example", p.company);
    EXPECT_EQ("Bavaria", p.stateOrProvince);
    EXPECT_EQ("DE", p.country);
    EXPECT_EQ((std::list<std::string>{"vpn.example.com"}), p.dnsNames);
    // IPv6 addresses are written out in full, in upper case and without the double colon, so ::1
    // at the end becomes 0:0:0:0:0:1. Anything compared with this list needs the same form.
    EXPECT_EQ((std::list<std::string>{"10.0.0.1", "2001:DB8:0:0:0:0:0:1"}), p.ipAddresses);
    EXPECT_EQ((std::list<std::string>{"b@example.com"}), p.emailAddresses);
    // HTTP in any case and LDAP with a host are kept as written; a hostless
    // LDAP URL and a file URL are not.
    EXPECT_EQ((std::list<std::string>{"HTTP://CRL.Example.com/a.crl", "ldap://ldap.example.com/cn=x"}),
              p.crlDistributionPoints);
    EXPECT_EQ(CERT_KEY_TYPE_RSA, p.keyType);
    EXPECT_EQ(2048u, p.keyLength);
    // digitalSignature is 0x80 and keyEncipherment 0x20, together 0xA0.
    EXPECT_EQ(0xA0u, p.keyUsage);
    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(256u, p.signature.size());

    // A record already present is refused and left alone.
    CERT_PROPERTIES* present = const_cast<CERT_PROPERTIES*>(&p);
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, certificate->GetProperties(present));
    EXPECT_EQ(&p, present);

    // A host name is no address; strict mode leaves out the MD5 fingerprint.
    auto named = Open("named", "/CN=vpn.example.com", "");
    ASSERT_TRUE(named);
    // Stays in force to the end of the test, so the properties read on the next line are already
    // those of strict mode.
    ScopedStrictMode strict;
    const CERT_PROPERTIES& q = Properties(*named);
    EXPECT_EQ("", q.ipAddress);
    EXPECT_EQ("", q.md5Fingerprint);
    // SHA-1 stays available in strict mode: 20 bytes as 40 digits.
    EXPECT_EQ(40u, q.sha1Fingerprint.size());
    EXPECT_EQ(CERT_KEY_TYPE_ECDSA, q.keyType);
    // Without a key usage extension the value is 0, which does not tell a missing extension from
    // one with no bits set. GetKUFromCert reports the missing one as an error.
    EXPECT_EQ(0u, q.keyUsage);
    EXPECT_TRUE(q.crlDistributionPoints.empty());
}

TEST_F(OpenSSLCertificate, DatesFromOpensslCaAndTheSigningDateCheck)
{
    // The seconds are the UTC values of the dates beside them; 1577836800 is 1 January 2020.
    struct Row {
        const char* name;
        const char* start;
        const char* end;
        uint64_t notBefore;
        uint64_t notAfter;
    };
    const Row rows[] = {
        {"current", "20200101000000Z", "20300101000000Z", 1577836800, 1893456000},
        {"expired", "20000101000000Z", "20010101000000Z", 946684800, 978307200},
        {"future", "20900101000000Z", "20910101000000Z", 3786912000, 3818448000},
    };
    for (const Row& row : rows) {
        CertRecipe recipe;
        recipe.subject = std::string("/CN=") + row.name;
        recipe.startDate = row.start;
        recipe.endDate = row.end;
        auto certificate = Open(row.name, recipe);
        ASSERT_TRUE(certificate) << row.name;
        const CERT_PROPERTIES& p = Properties(*certificate);
        EXPECT_EQ(row.notBefore, p.notBefore) << row.name;
        EXPECT_EQ(row.notAfter, p.notAfter) << row.name;
        EXPECT_EQ(Query(std::string("x509 -noout -startdate -in ") + row.name + ".pem"), p.notBeforeText);
        // Both ends belong to the validity period, one second beyond does not.
        EXPECT_EQ(0, certificate->VerifySignDate(row.notBefore));
        EXPECT_EQ(0, certificate->VerifySignDate(row.notAfter));
        EXPECT_EQ(CERTIFICATE_ERROR_INVALID_TIMESTAMP, certificate->VerifySignDate(row.notBefore - 1));
        EXPECT_EQ(CERTIFICATE_ERROR_INVALID_TIMESTAMP, certificate->VerifySignDate(row.notAfter + 1));
    }
}

TEST_F(OpenSSLCertificate, FingerprintsEntriesAndTypes)
{
    // Each certificate needs the key of the one before it, so the order of these lines matters.
    auto root = Open("root", "/CN=Root CA", kCa);
    auto intermediate = Open("intermediate", "/CN=Intermediate CA", kCa, "ec:P-256", "root");
    auto leaf = Open("leaf", "/O=Example/CN=vpn.example.com", "", "ec:P-256", "intermediate");
    ASSERT_TRUE(root && intermediate && leaf);

    struct Digest {
        eHashAlg algorithm;
        const char* option; // openssl's name, or null
        unsigned length;
    };
    // The first row is MD5 followed by SHA-1, 16 + 20 = 36 bytes. openssl prints no such joined
    // fingerprint, so its option is null and only the lengths are checked.
    const Digest digests[] = {{HASH_ALG_MD5_SHA1, nullptr, 36}, {HASH_ALG_MD5, "md5", 16},
                              {HASH_ALG_SHA1, "sha1", 20},      {HASH_ALG_SHA256, "sha256", 32},
                              {HASH_ALG_SHA384, "sha384", 48},  {HASH_ALG_SHA512, "sha512", 64}};
    for (const Digest& digest : digests) {
        CERT_HASH hash{};
        ASSERT_EQ(0, leaf->GetFingerprint(hash, digest.algorithm)) << digest.algorithm;
        EXPECT_EQ(digest.algorithm, hash.hashAlg);
        EXPECT_EQ(digest.length, hash.length);
        std::string text;
        ASSERT_EQ(0, leaf->GetFingerprint(text, digest.algorithm));
        // Two digits for each byte, so the 32 bytes of SHA-256 become 64 characters.
        EXPECT_EQ(2 * digest.length, text.size());
        if (digest.option != nullptr) {
            EXPECT_EQ(WithoutColons(Query(std::string("x509 -in leaf.pem -noout -fingerprint -") + digest.option)),
                      text);
        }
    }
    CERT_HASH hash{};
    // A number that the digest lookup does not resolve ends in a null pointer error, and the hash
    // reports no length.
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, leaf->GetFingerprint(hash, static_cast<eHashAlg>(7)));
    EXPECT_EQ(0u, hash.length);

    eCertType type = CERT_TYPE_UNKNOWN;
    ASSERT_EQ(0, root->GetCertType(type));
    // The root has CA:true as well, but being self-signed is what decides its type.
    EXPECT_EQ(CERT_TYPE_SELF_SIGNED, type);
    ASSERT_EQ(0, intermediate->GetCertType(type));
    EXPECT_EQ(CERT_TYPE_CA, type);
    ASSERT_EQ(0, leaf->GetCertType(type));
    // The leaf was given no extensions, so this type needs no client purpose in the certificate;
    // it is what is left when a certificate is neither self-signed nor a CA.
    EXPECT_EQ(CERT_TYPE_CLIENT, type);

    // The entry's hash is the SHA-1 of the serial number's content octets,
    // so two issuers' certificates with one serial number share it.
    ASSERT_TRUE(m_cli.Run("x509 -req -in leaf.csr -CA root.pem -CAkey root.key -set_serial 4660 -days 3 -out a.pem"));
    ASSERT_TRUE(m_cli.Run("x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key -set_serial 4660 "
                          "-days 3 -out b.pem"));
    m_cli.Write("serial.bin", {0x12, 0x34});
    const std::string serialDigest = Upper(Query("dgst -sha1 serial.bin"));
    // GetEntry allocates the records and the caller deletes them. They outlive the certificates of
    // the loop, so they hold copies and no pointers into them.
    CERT_ENTRY* entries[2] = {nullptr, nullptr};
    const char* files[2] = {"a", "b"};
    for (int i = 0; i < 2; ++i) {
        auto certificate = OpenDer(m_maker.Der(files[i]));
        ASSERT_EQ(0, certificate->GetEntry(entries[i]));
        ASSERT_NE(nullptr, entries[i]);
        EXPECT_EQ(CERT_STORE_OSSL, entries[i]->storeType);
        EXPECT_EQ(HASH_ALG_SHA1, entries[i]->hash.hashAlg);
        EXPECT_EQ(serialDigest, OpensslCli::Hex(entries[i]->hash.bytes, entries[i]->hash.length));
        EXPECT_STREQ("vpn.example.com", entries[i]->commonName);
        EXPECT_EQ(Query(std::string("x509 -noout -subject -nameopt oneline,-space_eq -in ") + files[i] + ".pem"),
                  entries[i]->subject);
        EXPECT_EQ('\0', entries[i]->keyUsageRule[0]);
    }
    // Compares the whole structure and not just the 20 bytes of the digest, so the unused rest of
    // the byte array has to be filled alike in both entries.
    EXPECT_EQ(0, std::memcmp(&entries[0]->hash, &entries[1]->hash, sizeof(CERT_HASH)));
    delete entries[0];
    delete entries[1];
}

TEST_F(OpenSSLCertificate, EncodingsAndOpening)
{
    auto leaf = Open("leaf", "/CN=vpn.example.com", "");
    ASSERT_TRUE(leaf);
    const std::vector<unsigned char> der = m_maker.Der("leaf");

    // Two-phase: the size first, then the bytes.
    unsigned int length = 0;
    // Asking with a null buffer is the way to learn the size. The insufficient-buffer code is the
    // expected answer here, and a caller must not treat it as a failure.
    EXPECT_EQ(CERTIFICATE_ERROR_INSUFFICIENT_BUFFER, leaf->GetCertDER(length, nullptr));
    ASSERT_EQ(der.size(), length);
    std::vector<unsigned char> buffer(length);
    // One byte too few must be refused. The call puts the needed size back into length, which is
    // why the next one succeeds without setting it again.
    length -= 1;
    EXPECT_EQ(CERTIFICATE_ERROR_INSUFFICIENT_BUFFER, leaf->GetCertDER(length, buffer.data()));
    ASSERT_EQ(0, leaf->GetCertDER(length, buffer.data()));
    EXPECT_EQ(der, buffer);

    TestX509Ptr x509 = m_maker.Load("leaf");
    unsigned char* name = nullptr;
    const int nameLength = i2d_X509_NAME(X509_get_subject_name(x509.get()), &name);
    unsigned char* subject = nullptr;
    // The allocating form returns memory from new[], to be released with delete[]. The name
    // encoded by OpenSSL just above needs OPENSSL_free, so the two buffers must not be mixed up.
    ASSERT_EQ(0, leaf->GetSubjDistNameDERAlloc(length, subject));
    EXPECT_EQ(std::vector<unsigned char>(name, name + nameLength), std::vector<unsigned char>(subject, subject + length));
    delete[] subject;
    OPENSSL_free(name);
    length = 0;
    EXPECT_EQ(CERTIFICATE_ERROR_INSUFFICIENT_BUFFER, leaf->GetIssuerDistNameDER(length, nullptr));
    EXPECT_EQ(static_cast<unsigned>(nameLength), length); // self-signed: the same name

    // Broken bytes leave the certificate unopened, even one opened before.
    const std::vector<unsigned char> broken(der.begin(), der.begin() + 30);
    // Here a failed open drops the certificate held before. COpenSSLCertUtils::GetX509FromDER does
    // the opposite and leaves the caller's object as it was, so callers cannot carry the habit
    // from one to the other.
    EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR, leaf->Open(static_cast<unsigned>(broken.size()), broken.data()));
    EXPECT_EQ(nullptr, leaf->GetX509Cert());
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, leaf->GetCertDER(length, buffer.data()));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, leaf->Open(3, nullptr));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, leaf->Open(nullptr));
    // The object can be opened again after a failure.
    ASSERT_EQ(0, leaf->Open(x509.get()));
    EXPECT_NE(x509.get(), leaf->GetX509Cert()); // its own duplicate
    EXPECT_EQ(0, X509_cmp(x509.get(), leaf->GetX509Cert()));

    long rc = -1;
    // This constructor opens straight from an X509, and rc tells whether it worked.
    COpenSSLCertificate copy(x509.get(), rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(CERT_STORE_OSSL, copy.GetStoreType());
    EXPECT_EQ(0, COpenSSLCertUtils::CompareX509(&copy, leaf.get()));
    // A certificate opened from bytes has no store to be deleted from and no private key to sign
    // with; these operations answer with a code of their own instead of seeming to succeed.
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_IMPLEMENTED, copy.DeleteFromStore());
    unsigned int reasons = 0;
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_IMPLEMENTED, copy.Verify(CERT_CONTEXT_GATEWAY_SERVER, false, "x", reasons));
    unsigned int size = 0;
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_IMPLEMENTED,
              copy.HashAndSign(der.data(), 4, nullptr, size, HASH_ALG_SHA256, RSA_PADDING_PKCS1));
}

TEST_F(OpenSSLCertificate, RsaAndEcdsaSignaturesOverData)
{
    const std::string data = "challenge from the gateway";
    auto rsa = Open("rsa", "/CN=rsa", "", "rsa:2048");
    ASSERT_TRUE(rsa);
    // The digest comes from the signature itself.
    for (const char* digest : {"sha1", "sha256", "sha384", "sha512"}) {
        // VerifySignature is not told which digest was used. With PKCS#1 padding the signed block
        // names it, so one call works for all four.
        std::vector<unsigned char> signature = Sign("rsa", digest, data);
        ASSERT_EQ(256u, signature.size());
        EXPECT_EQ(0, rsa->VerifySignature(reinterpret_cast<const unsigned char*>(data.data()),
                                          static_cast<unsigned>(data.size()), signature.data(),
                                          static_cast<unsigned>(signature.size())))
            << digest;
        // One flipped bit changes the whole block that the RSA operation yields, so neither the
        // padding nor the digest can be found in it.
        signature[100] ^= 1;
        EXPECT_EQ(CERTIFICATE_ERROR_SIGN_VERIFY_FAILED,
                  rsa->VerifySignature(reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<unsigned>(data.size()), signature.data(),
                                       static_cast<unsigned>(signature.size())));
    }
    std::vector<unsigned char> signature = Sign("rsa", "sha256", data);
    // 255 bytes cannot be a signature of a 2048-bit key. The length is judged first and has its
    // own code, apart from a signature that fails to verify.
    EXPECT_EQ(CERTIFICATE_ERROR_INVALID_SIGNATURE,
              rsa->VerifySignature(reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<unsigned>(data.size()), signature.data(), 255));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, rsa->VerifySignature(nullptr, 3, signature.data(), 256));
    // The same signature checked as a buffer signature, and over other data.
    EXPECT_EQ(0, rsa->VerifyBufferSignature(reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<unsigned>(data.size()), signature.data(), 256));
    // The same sound signature with other data, so it is the hash comparison that has to fail.
    EXPECT_EQ(CERTIFICATE_ERROR_SIGN_VERIFY_FAILED,
              rsa->VerifyBufferSignature(reinterpret_cast<const unsigned char*>("other"), 5, signature.data(), 256));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, rsa->VerifyBufferSignature(signature.data(), 0, signature.data(), 256));

    // ECDSA signatures arrive raw (r then s); the digest follows the curve.
    struct Curve {
        const char* curve;
        const char* digest;
        unsigned bits;
        size_t rawLength;
    };
    // The raw length is twice the field size: 2 * 32, 2 * 48 and 2 * 66 bytes, the last because
    // 521 bits need 66 bytes.
    for (const Curve& c : {Curve{"P-256", "sha256", 256, 64}, Curve{"P-384", "sha384", 384, 96},
                           Curve{"P-521", "sha512", 521, 132}}) {
        const std::string name = std::string("ec") + std::to_string(c.bits);
        auto ec = Open(name, "/CN=" + name, "", std::string("ec:") + c.curve);
        ASSERT_TRUE(ec);
        // Buffer signatures are always over SHA-256, in DER.
        const std::vector<unsigned char> buffer = Sign(name, "sha256", data);
        EXPECT_EQ(0, ec->VerifyBufferSignature(reinterpret_cast<const unsigned char*>(data.data()),
                                               static_cast<unsigned>(data.size()), buffer.data(),
                                               static_cast<unsigned>(buffer.size())))
            << c.curve;
        // Signed a second time with the digest that belongs to the curve. For P-384 and P-521 this
        // differs from the SHA-256 of the buffer signature, so the two kinds are not
        // interchangeable.
        const std::vector<unsigned char> der = Sign(name, c.digest, data);
        std::vector<unsigned char> raw;
        // openssl writes DER and VerifySignature expects the raw form, so the signature is
        // converted in between.
        ASSERT_EQ(0, COpenSSLCertUtils::GetRawSigFromECDSASig(c.bits, der, raw));
        ASSERT_EQ(c.rawLength, raw.size());
        EXPECT_EQ(0, ec->VerifySignature(reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<unsigned>(data.size()), raw.data(),
                                         static_cast<unsigned>(raw.size())))
            << c.curve;
        // A third of the way in lies within r: byte 21 of 32, 32 of 48 and 44 of 66. The length
        // stays right, so the refusal has to come from the check itself.
        raw[raw.size() / 3] ^= 0x40;
        EXPECT_EQ(CERTIFICATE_ERROR_SIGN_VERIFY_FAILED,
                  ec->VerifySignature(reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<unsigned>(data.size()), raw.data(),
                                      static_cast<unsigned>(raw.size())))
            << c.curve;
    }
    // A curve whose digest is not settled.
    auto odd = Open("ec224", "/CN=ec224", "", "ec:P-224");
    ASSERT_TRUE(odd);
    // 56 bytes are the right raw length for P-224, 2 * 28, so the curve is refused for having no
    // digest and not for the size of the signature. The content does not matter.
    const std::vector<unsigned char> raw(56, 1);
    EXPECT_EQ(CERTIFICATE_ERROR_INVALID_KEY_LENGTH,
              odd->VerifySignature(reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<unsigned>(data.size()), raw.data(), 56));

    long rc = -1;
    // Constructed without an error but not opened. The arguments passed to it are acceptable, so
    // the code returned is about the missing certificate.
    COpenSSLCertificate unopened(rc);
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_INITIALIZED, unopened.VerifySignature(raw.data(), 1, raw.data(), 1));
}

TEST_F(OpenSSLCertificate, ServerCertificateUsagePolicy)
{
    // Ends in a line break because it is appended to other extension lines.
    const std::string serverAuth = "extendedKeyUsage = serverAuth\n";
    struct Row {
        const char* name;
        const char* key;
        std::string extensions;
        eCertContextID context;
        long expected;
    };
    // An RSA key needs digitalSignature together with keyEncipherment or keyAgreement, and one of
    // them alone fails. For an EC key digitalSignature is enough and keyAgreement alone is not. A
    // missing extension sets no limit, so the bare certificate passes. A present extended key
    // usage must fit the purpose: the IKE identifier serves an IPsec server but not a gateway
    // server.
    const Row rows[] = {
        {"rsa-ds", "rsa:2048", "keyUsage = digitalSignature\n" + serverAuth, CERT_CONTEXT_GATEWAY_SERVER,
         CERTIFICATE_ERROR_VERIFY_POLICY_FAILED},
        {"rsa-ds-ka", "rsa:2048", "keyUsage = digitalSignature, keyAgreement\n" + serverAuth,
         CERT_CONTEXT_GATEWAY_SERVER, 0},
        {"rsa-ds-ke", "rsa:2048", "keyUsage = digitalSignature, keyEncipherment\n", CERT_CONTEXT_GATEWAY_SERVER, 0},
        {"rsa-ke", "rsa:2048", "keyUsage = keyEncipherment\n", CERT_CONTEXT_IPSEC_SERVER,
         CERTIFICATE_ERROR_VERIFY_POLICY_FAILED},
        {"ec-ka", "ec:P-256", "keyUsage = keyAgreement\n", CERT_CONTEXT_GATEWAY_SERVER,
         CERTIFICATE_ERROR_VERIFY_POLICY_FAILED},
        {"ec-ds", "ec:P-256", "keyUsage = digitalSignature\n" + serverAuth, CERT_CONTEXT_GATEWAY_SERVER, 0},
        // Without key usage only the extended key usage counts.
        {"no-ku-client", "ec:P-256", "extendedKeyUsage = clientAuth\n", CERT_CONTEXT_GATEWAY_SERVER,
         CERTIFICATE_ERROR_VERIFY_POLICY_FAILED},
        {"bare", "ec:P-256", "", CERT_CONTEXT_GATEWAY_SERVER, 0},
        {"ike", "ec:P-256", "extendedKeyUsage = 1.3.6.1.5.5.8.2.2\n", CERT_CONTEXT_IPSEC_SERVER, 0},
        {"ike-gw", "ec:P-256", "extendedKeyUsage = 1.3.6.1.5.5.8.2.2\n", CERT_CONTEXT_GATEWAY_SERVER,
         CERTIFICATE_ERROR_VERIFY_POLICY_FAILED},
        // Other purposes do not look at the certificate.
        {"any", "ec:P-256", "keyUsage = keyAgreement\n", CERT_CONTEXT_ANY, 0},
        {"code", "ec:P-256", "keyUsage = keyAgreement\n", CERT_CONTEXT_CODE_SIGNING, 0},
    };
    for (const Row& row : rows) {
        auto certificate = Open(row.name, std::string("/CN=") + row.name, row.extensions, row.key);
        ASSERT_TRUE(certificate) << row.name;
        EXPECT_EQ(row.expected, certificate->VerifyUsagePolicy(row.context)) << row.name;
    }
    long rc = -1;
    COpenSSLCertificate unopened(rc);
    // The purpose is looked at before the certificate. A server purpose needs an opened one, while
    // code signing passes even without.
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_INITIALIZED, unopened.VerifyUsagePolicy(CERT_CONTEXT_GATEWAY_SERVER));
    EXPECT_EQ(0, unopened.VerifyUsagePolicy(CERT_CONTEXT_CODE_SIGNING));
}

TEST_F(OpenSSLCertificate, FipsComplianceBits)
{
    // MD5 signatures: Debian's OpenSSL 3 signs with -md5 without any legacy setting.
    struct Row {
        const char* name;
        const char* key;
        const char* digest;
        unsigned int reasons;
    };
    // The reasons are bits. 0x1000 stands for the digest, 0x2000 for the short RSA key, and 0x100
    // appears in every row that fails: 0x1100 for the digest, 0x2100 for the key, and both
    // together give 0x3100.
    const Row rows[] = {
        {"rsa4096", "rsa:4096", "sha256", 0},
        {"md5", "rsa:2048", "md5", 0x1100},
        {"rsa1024", "rsa:1024", "sha256", 0x2100},
        {"md5-rsa1024", "rsa:1024", "md5", 0x3100},
        {"p256", "ec:P-256", "sha256", 0},
        // A digest the signature-algorithm table does not know.
        {"sha224", "rsa:2048", "sha224", 0x1100},
    };
    for (const Row& row : rows) {
        CertRecipe recipe;
        recipe.subject = std::string("/CN=") + row.name;
        recipe.key = row.key;
        recipe.digest = row.digest;
        auto certificate = Open(row.name, recipe);
        ASSERT_TRUE(certificate) << row.name;
        unsigned int reasons = 0;
        // The result is 0 for compliant and non-compliant certificates alike, since it says just
        // that the check ran. The verdict is in reasons, and a caller who looks at the return
        // value alone misses it.
        EXPECT_EQ(0, certificate->IsFIPSCompliant(reasons)) << row.name;
        EXPECT_EQ(row.reasons, reasons) << row.name;
    }
    // RSA-PSS signatures name no digest of their own.
    ASSERT_TRUE(m_cli.Run("req -x509 -newkey rsa:2048 -nodes -keyout pss.key -subj /CN=pss -sha256 -days 3 "
                          "-sigopt rsa_padding_mode:pss -out pss.pem"));
    // Made directly by the command and not through a recipe, so the DER is opened without the Open
    // helper.
    auto pss = OpenDer(m_maker.Der("pss"));
    unsigned int reasons = 0;
    EXPECT_EQ(0, pss->IsFIPSCompliant(reasons));
    EXPECT_EQ(0x1100u, reasons);

    // The bits are added to what the variable held: 0x4 stays and 0x100 joins it, giving 0x104.
    // Callers have to start from 0 if they want the result of one check.
    reasons = 0x4;
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, COpenSSLCertificate::IsFIPSCompliant(nullptr, reasons));
    EXPECT_EQ(0x104u, reasons);
}

TEST_F(OpenSSLCertificate, PinIsTheSha512OfThePublicKey)
{
    auto certificate = Open("pinned", "/CN=vpn.example.com/CN=gw.example.com", "", "rsa:2048");
    ASSERT_TRUE(certificate);
    // The pin covers the whole public key structure in DER, algorithm included, which is what
    // openssl writes here. A renewed certificate with the same key therefore keeps its pin.
    ASSERT_TRUE(m_cli.Run("x509 -in pinned.pem -noout -pubkey -out pub.pem"));
    ASSERT_TRUE(m_cli.Run("pkey -pubin -in pub.pem -outform DER -out pub.der"));
    const std::string expected = Upper(Query("dgst -sha512 pub.der"));
    // SHA-512 has 64 bytes, so 128 digits; this also catches an empty answer from the command
    // before it is used as a pin.
    ASSERT_EQ(128u, expected.size());

    std::string pin;
    std::string names;
    // One matching pin anywhere in the list is enough, so the first entry, which cannot match,
    // does no harm.
    EXPECT_EQ(0, certificate->VerifyCertificatePinPolicy({"AB", expected}, pin, names));
    EXPECT_EQ(expected, pin);
    // All common names in the order of the subject, joined by a comma and a space.
    EXPECT_EQ("vpn.example.com, gw.example.com", names);
    // Compared exactly, case included.
    std::string lower = expected;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED,
              certificate->VerifyCertificatePinPolicy({lower}, pin, names));
    // The computed pin is handed out after a mismatch too, so it being filled is no sign of
    // success; the return value decides.
    EXPECT_EQ(expected, pin);
    // An empty list is refused and does not count as "no restriction". The pin from the call
    // before is cleared.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, certificate->VerifyCertificatePinPolicy({}, pin, names));
    EXPECT_EQ("", pin);

    long rc = -1;
    COpenSSLCertificate unopened(rc);
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, unopened.VerifyCertificatePinPolicy({expected}, pin, names));
}

TEST_F(OpenSSLCertificate, NamesWithEmbeddedNulAreAThreat)
{
    ScopedLogCapture capture;
    TestLogFront front;
    struct Row {
        const char* name;
        // Two sources fill this field: openssl for the alternative names and WithRawCommonName for
        // the common names.
        TestX509Ptr certificate;
        long expected;
    };
    CertRecipe recipe;
    std::vector<Row> rows;
    // dNSName "vpn.example.com\0.evil.test"
    recipe.extensions = "subjectAltName = DER:301c821a76706e2e6578616d706c652e636f6d002e6576696c2e74657374\n";
    rows.push_back({"dns-nul", Make("dns", recipe), CERTIFICATE_ERROR_SECURITY_THREAT_DETECTED});
    // dNSName "vpn.example.com\0": the NUL is its last byte.
    recipe.extensions = "subjectAltName = DER:3012821076706e2e6578616d706c652e636f6d00\n";
    // A NUL at the very end is let through; it takes characters after the NUL to make a name that
    // reads differently when cut short there.
    rows.push_back({"dns-trailing-nul", Make("trailing", recipe), 0});
    // rfc822Name "a@b.test\0x"
    recipe.extensions = "subjectAltName = DER:300c810a6140622e746573740078\n";
    rows.push_back({"email-nul", Make("email", recipe), CERTIFICATE_ERROR_SECURITY_THREAT_DETECTED});
    // The length 26 is needed because a string built from the bare literal would end at the NUL:
    // 15 characters, the NUL and the 10 of .evil.test.
    rows.push_back({"cn-nul", WithRawCommonName(std::string("vpn.example.com\0.evil.test", 26)),
                    CERTIFICATE_ERROR_SECURITY_THREAT_DETECTED});
    // Other control characters count as a threat too, not just the NUL. The hex escape ends at the
    // dot, which is no hex digit.
    rows.push_back({"cn-control", WithRawCommonName("vpn\x01.example.com"), CERTIFICATE_ERROR_SECURITY_THREAT_DETECTED});
    // A backslash and a zero written as such are no escaped NUL.
    rows.push_back({"cn-backslash-zero", WithRawCommonName("dir\\0ne"), 0});
    rows.push_back({"plain", WithRawCommonName("vpn.example.com"), 0});
    for (const Row& row : rows) {
        ASSERT_TRUE(row.certificate) << row.name;
        // Encoded and decoded again, so the class sees these certificates as bytes, like one that
        // comes from a peer.
        auto certificate = OpenDer(DerOf(row.certificate.get()));
        EXPECT_EQ(row.expected, certificate->AnalyzeForSecurityThreat()) << row.name;
    }
    EXPECT_TRUE(capture->Contains("Null character prefix attack detected"));

    // BMP strings count in pairs of bytes.
    struct Bmp {
        std::string bytes;
        bool expected;
    };
    // Every plain letter has a zero as its first byte, so single zero bytes prove nothing. The
    // first text is a, NUL, b and counts; the second ends with its NUL and does not; the third has
    // an odd length that leaves half a character; the last is just the letter a.
    for (const Bmp& b : {Bmp{std::string("\0a\0\0\0b", 6), true}, Bmp{std::string("\0a\0\0", 4), false},
                         Bmp{std::string("\0a\0", 3), false}, Bmp{std::string("\0a", 2), false}}) {
        ASN1_STRING* text = ASN1_STRING_type_new(V_ASN1_BMPSTRING);
        // The size is given because these texts start with a zero byte and would measure as empty.
        ASN1_STRING_set(text, b.bytes.data(), static_cast<int>(b.bytes.size()));
        EXPECT_EQ(b.expected, COpenSSLCertificate::nullPrefixExists(text)) << b.bytes.size();
        ASN1_STRING_free(text);
    }
    EXPECT_FALSE(COpenSSLCertificate::nullPrefixExists(nullptr));

    long rc = -1;
    COpenSSLCertificate unopened(rc);
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, unopened.AnalyzeForSecurityThreat());
}

TEST_F(OpenSSLCertificate, RulesSignCapabilitiesAndNames)
{
    // This certificate carries an extension for each rule checked below. The second one has none,
    // which separates "does not match" from "is not there".
    auto rsa = Open("rsa", "/O=Example/CN=alice", "keyUsage = digitalSignature\nextendedKeyUsage = clientAuth\n"
                                                  "1.3.6.1.4.1.311.20.2 = ASN1:BMPSTRING:User\n"
                                                  "subjectAltName = DNS:a.example.com, IP:10.9.8.7\n",
                    "rsa:2048");
    auto ec = Open("ec", "/CN=bob", "");
    ASSERT_TRUE(rsa && ec);
    EXPECT_EQ(0, rsa->VerifyKeyUsage("8"));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED, rsa->VerifyKeyUsage("6"));
    // A missing key usage has its own code, apart from a usage that does not satisfy the rule.
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_KEYUSAGE_NOT_FOUND, ec->VerifyKeyUsage("8"));
    EXPECT_EQ(0, rsa->VerifyExtKeyUsage("clientAuth"));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED, rsa->VerifyExtKeyUsage("serverAuth"));
    // The rule lists the name's parts in another order than the subject, which has O before CN, so
    // order does not matter to the match.
    EXPECT_EQ(0, rsa->VerifyDistName("CN=alice,O=Example"));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED, rsa->VerifyDistName("CN=bob"));
    // The template name is the BMPString in the Microsoft extension written by number above.
    EXPECT_EQ(0, rsa->VerifyTemplateIdentifier("User="));
    // The template rules' own mismatch code becomes the certificate's.
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_TEMPLATE_IDENTIFIER_FAILED, rsa->VerifyTemplateIdentifier("Machine="));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, rsa->VerifyKeyUsage(nullptr));

    // Set to 1 so that the results show it being overwritten, with 0x80 for digitalSignature here
    // and with 0 when the extension is missing.
    uint64_t usage = 1;
    ASSERT_EQ(0, rsa->GetKUFromCert(usage));
    EXPECT_EQ(0x80u, usage);
    EXPECT_EQ(CERTIFICATE_ERROR_NO_SUCH_ENTRY, ec->GetKUFromCert(usage));
    EXPECT_EQ(0u, usage);
    std::list<std::string> usages{"stale"};
    ASSERT_EQ(0, rsa->GetEKUFromCert(usages));
    // The old element is gone and purposes are given as numbers, not names: this one is
    // clientAuth. A caller has to compare with the dotted form.
    EXPECT_EQ((std::list<std::string>{"1.3.6.1.5.5.7.3.2"}), usages);

    std::string algorithms = "stale";
    bool supported = false;
    ASSERT_EQ(0, rsa->GetClientSignCapabilities(algorithms, supported));
    // The list is in OpenSSL's own notation, with PSS before the older padding and no SHA-1.
    EXPECT_EQ("RSA-PSS+SHA256:RSA-PSS+SHA384:RSA-PSS+SHA512:RSA+SHA256:RSA+SHA384:RSA+SHA512", algorithms);
    EXPECT_TRUE(supported);
    ASSERT_EQ(0, ec->GetClientSignCapabilities(algorithms, supported));
    EXPECT_EQ("ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512", algorithms);
    ASSERT_TRUE(m_cli.Run("req -x509 -newkey ed25519 -nodes -keyout ed.key -subj /CN=ed -days 3 -out ed.pem"));
    auto ed = OpenDer(m_maker.Der("ed"));
    // Ed25519 fits neither the RSA nor the ECDSA list. Both outputs are reset, so the EC answer
    // from the call before cannot be mistaken for this key's.
    EXPECT_EQ(CERTIFICATE_ERROR_UNEXPECTED, ed->GetClientSignCapabilities(algorithms, supported));
    EXPECT_EQ("", algorithms);
    EXPECT_FALSE(supported);
    // All three start with wrong values. After the unsupported key the type must read unknown and
    // no longer RSA.
    eCertKeyType type = CERT_KEY_TYPE_RSA;
    unsigned bits = 1;
    unsigned size = 1;
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_KEYTYPE, ed->GetKeyInfo(type, bits, size));
    EXPECT_EQ(CERT_KEY_TYPE_UNKNOWN, type);
    ASSERT_EQ(0, rsa->GetKeyInfo(type, bits, size));
    EXPECT_EQ(CERT_KEY_TYPE_RSA, type);
    EXPECT_EQ(2048u, bits);
    // The size is in bytes: 2048 bits / 8.
    EXPECT_EQ(256u, size);

    CSubjectAltName names;
    ASSERT_EQ(0, rsa->GetSubjectAltName(names));
    EXPECT_EQ((std::list<std::string>{"a.example.com"}), names.m_dnsNames);
    EXPECT_EQ((std::list<std::string>{"10.9.8.7"}), names.m_ipAddrs);
    std::list<std::string> commonNames;
    ASSERT_EQ(0, rsa->GetCNList(commonNames));
    EXPECT_EQ((std::list<std::string>{"alice"}), commonNames);

    // The methods do not agree on one code for a certificate that was not opened: bad parameter,
    // not initialized, null pointer and unexpected all occur, and one comes from the alternative
    // name codes. Callers should test for non-zero and not for a particular value.
    long rc = -1;
    COpenSSLCertificate unopened(rc);
    EXPECT_EQ(SUBJECTALTNAME_ERROR_BAD_PARAMETER, unopened.GetSubjectAltName(names));
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_INITIALIZED, unopened.GetAltNameExtensions(names));
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER, unopened.GetCNList(commonNames));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, unopened.VerifyDistName("CN=x"));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, unopened.GetEKUFromCert(usages));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, unopened.VerifyKeySize(2048));
    EXPECT_EQ(CERTIFICATE_ERROR_UNEXPECTED, unopened.GetClientSignCapabilities(algorithms, supported));
    // A key of exactly the minimum size passes.
    EXPECT_EQ(0, rsa->VerifyKeySize(2048));
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_KEYSIZE_FAILED, rsa->VerifyKeySize(3072));
}
} // namespace
