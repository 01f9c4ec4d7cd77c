/*
 * Signs digests with private keys taken from imported PKCS #12 identities and lets openssl judge
 * the signatures, so the signing code is checked against an independent implementation.
 * IdentityKey creates the certificate, public key file and bundle under one name, and
 * OpensslAccepts later finds the public key by that same name. The second test covers refusals,
 * where an algorithm or a digest length does not fit the key or the algorithm.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SecurityFixture.h"

namespace {

// Adds key import and outside verification to the shared fixture, whose m_pki creates and holds
// the files used by both.
class SecKeyTest : public SecurityFixture {
protected:
    // The identity of a PKCS #12 file made by openssl for a certificate with
    // a key of the given kind, imported into the login keychain.
    CFHolder<SecKeyRef> IdentityKey(const std::string& name, const std::string& key)
    {
        // Returned empty when a step before the key lookup fails, so callers must check for null
        // before signing.
        CFHolder<SecKeyRef> privateKey;
        // The order matters: the public key and the bundle are both made from the certificate and
        // key that Make creates. The empty issuer argument leaves the leaf without a named CA.
        if (!Make(name, TestCertRecipe::Leaf("/CN=" + name, "", TestCertificates::kClient, key)) ||
            !m_pki.MakePublicKey(name) || !m_pki.MakePkcs12(name + ".p12", name, {}, "pw"))
            return privateKey;
        const std::vector<unsigned char> bytes = m_pki.Bytes(name + ".p12");
        CFHolder<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
        SecKeyImportExportParameters parameters = {};
        parameters.passphrase = CFSTR("pw");
        SecExternalFormat format = kSecFormatPKCS12;
        CFHolder<CFArrayRef> items;
        if (SecKeychainItemImport(data.get(), CFSTR("p12"), &format, nullptr, 0, &parameters, nullptr, items.out()) !=
                errSecSuccess ||
            CFArrayGetCount(items.get()) < 1)
            return privateKey;
        // The identity comes first in the imported items. The copied key has its own reference and
        // so outlives the items array, which is released on return.
        EXPECT_EQ(SecIdentityCopyPrivateKey(static_cast<SecIdentityRef>(CFArrayGetValueAtIndex(items.get(), 0)),
                                            privateKey.out()),
                  errSecSuccess);
        return privateKey;
    }

    // openssl's verdict on signature over the digest file, with the public
    // key of name and pkeyutl options.
    bool OpensslAccepts(const std::string& name, const std::string& digestFile, const std::vector<unsigned char>& signature,
                        const std::string& options) const
    {
        // Every call overwrites the same signature.bin, so verifications must run one after
        // another.
        m_pki.Cli().Write("signature.bin", signature);
        return m_pki.Run("pkeyutl -verify -pubin -inkey " + name + ".pub -in " + digestFile +
                         " -sigfile signature.bin " + options);
    }
};

TEST_F(SecKeyTest, IdentitiesSignDigestsOpensslAcceptsForEveryAlgorithm)
{
    struct Case {
        const char* key;
        SecKeyAlgorithm algorithm;
        const char* digest;
        const char* options;
    };
    // The salt is as long as the digest, and openssl must be told so to verify. The cases keep a
    // pointer into this string, so it has to outlive them.
    const std::string pss = " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest";
    // Rows with the same key stand together, because the loop makes a new key whenever the text
    // changes. These ten rows need four keys.
    const std::vector<Case> cases = {
        {"rsa:2048", kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, "sha1", ""},
        {"rsa:2048", kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, "sha256", ""},
        {"rsa:2048", kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, "sha384", ""},
        {"rsa:2048", kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, "sha512", ""},
        {"rsa:2048", kSecKeyAlgorithmRSASignatureDigestPSSSHA256, "sha256", pss.c_str()},
        {"rsa:2048", kSecKeyAlgorithmRSASignatureDigestPSSSHA384, "sha384", pss.c_str()},
        {"rsa:2048", kSecKeyAlgorithmRSASignatureDigestPSSSHA512, "sha512", pss.c_str()},
        {"ec:P-256", kSecKeyAlgorithmECDSASignatureDigestX962SHA256, "sha256", ""},
        {"ec:P-384", kSecKeyAlgorithmECDSASignatureDigestX962SHA384, "sha384", ""},
        {"ec:P-521", kSecKeyAlgorithmECDSASignatureDigestX962SHA512, "sha512", ""},
    };
    m_pki.WriteText("message.txt", "the handshake's transcript");
    std::string lastKey;
    CFHolder<SecKeyRef>* key = nullptr;
    // The holders are allocated one by one, so key stays valid when the vector grows.
    std::vector<std::unique_ptr<CFHolder<SecKeyRef>>> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + HvxCFStringText(c.algorithm));
        // Skipping the three characters of "ec:" turns "ec:P-256" into the name id-P-256, while
        // every RSA row shares id-rsa.
        const std::string name = std::string("id-") + (c.key[0] == 'r' ? "rsa" : c.key + 3);
        // lastKey is a std::string, so this compares the text and not the pointers.
        if (c.key != lastKey) {
            keys.push_back(std::make_unique<CFHolder<SecKeyRef>>(IdentityKey(name, c.key)));
            key = keys.back().get();
            lastKey = c.key;
        }
        ASSERT_NE(key->get(), nullptr);
        EXPECT_TRUE(SecKeyIsAlgorithmSupported(key->get(), kSecKeyOperationTypeSign, c.algorithm));
        const std::string digestFile = std::string(c.digest) + ".bin";
        // openssl hashes the message, since these algorithms sign a finished digest. -binary
        // matters: hex text would have the wrong length.
        ASSERT_TRUE(m_pki.Run(std::string("dgst -") + c.digest + " -binary -out " + digestFile + " message.txt"));
        const std::vector<unsigned char> digest = m_pki.Bytes(digestFile);
        CFHolder<CFDataRef> data(CFDataCreate(nullptr, digest.data(), static_cast<CFIndex>(digest.size())));
        CFHolder<CFErrorRef> error;
        CFHolder<CFDataRef> signature(SecKeyCreateSignature(key->get(), c.algorithm, data.get(), error.out()));
        ASSERT_NE(signature.get(), nullptr);
        EXPECT_EQ(error.get(), nullptr);
        std::vector<unsigned char> bytes(CFDataGetBytePtr(signature.get()),
                                         CFDataGetBytePtr(signature.get()) + CFDataGetLength(signature.get()));
        // For PSS with SHA-256 this gives "-pkeyopt digest:sha256" followed by the padding and
        // salt options.
        const std::string options = std::string(" -pkeyopt digest:") + c.digest + c.options;
        EXPECT_TRUE(OpensslAccepts(name, digestFile, bytes, options));
        // One flipped bit must turn acceptance into refusal, which shows that the check above does
        // not pass for just any signature.
        bytes[bytes.size() / 2] ^= 0x01;
        EXPECT_FALSE(OpensslAccepts(name, digestFile, bytes, options));
    }
}

TEST_F(SecKeyTest, KeysRefuseAlgorithmsAndDigestsNotTheirs)
{
    CFHolder<SecKeyRef> rsa = IdentityKey("rsa", "rsa:2048");
    CFHolder<SecKeyRef> ec = IdentityKey("ec", "ec:P-256");
    ASSERT_NE(rsa.get(), nullptr);
    ASSERT_NE(ec.get(), nullptr);
    // 32 bytes is the length of a SHA-256 digest. It fits the first two cases, so only the key can
    // be at fault there, but not SHA-384 with 48 bytes or SHA-1 with 20.
    const std::vector<unsigned char> digest(32, 0x5A);
    CFHolder<CFDataRef> data(CFDataCreate(nullptr, digest.data(), static_cast<CFIndex>(digest.size())));
    struct Case {
        const char* what;
        // Borrowed from the holders above, which must outlive the table.
        SecKeyRef key;
        SecKeyAlgorithm algorithm;
        OSStatus expected;
    };
    const Case cases[] = {
        {"ECDSA with an RSA key", rsa.get(), kSecKeyAlgorithmECDSASignatureDigestX962SHA256, errSecUnsupportedAlgorithm},
        {"RSA with an EC key", ec.get(), kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, errSecUnsupportedAlgorithm},
        {"unknown algorithm", rsa.get(), CFSTR("algid:sign:RSA:raw"), errSecUnsupportedAlgorithm},
        {"32 bytes for SHA-384", rsa.get(), kSecKeyAlgorithmRSASignatureDigestPSSSHA384, errSecParam},
        {"32 bytes for SHA-1", rsa.get(), kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, errSecParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFHolder<CFErrorRef> error;
        CFHolder<CFDataRef> signature(SecKeyCreateSignature(c.key, c.algorithm, data.get(), error.out()));
        EXPECT_EQ(signature.get(), nullptr);
        // A refusal has to give both a null signature and an error object, whose code tells a
        // wrong algorithm from a wrong digest length.
        ASSERT_NE(error.get(), nullptr);
        EXPECT_EQ(CFErrorGetCode(error.get()), c.expected);
    }
    EXPECT_FALSE(SecKeyIsAlgorithmSupported(rsa.get(), kSecKeyOperationTypeSign,
                                            kSecKeyAlgorithmECDSASignatureDigestX962SHA256));
    // The algorithm suits this key, so the refusal comes from the operation: a private key is
    // offered for signing, not for verifying.
    EXPECT_FALSE(SecKeyIsAlgorithmSupported(rsa.get(), kSecKeyOperationTypeVerify,
                                            kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256));
}

} // namespace
