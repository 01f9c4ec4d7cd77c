// The signing provider's own rules: which certificate keys it mirrors and
// how, what its keys claim to hold, which digests and paddings a signature
// takes, the size query and too small buffers, and keys made on several
// threads at once. Real handshakes through it are in the transport's tests.
#include "http/CryptoProvider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <thread>
#include <vector>

#include "CapturingLogSink.h"

namespace {

// The provider keys only keep the transport that will sign; these tests never sign.
CTransportCurlStatic* const kTransport = reinterpret_cast<CTransportCurlStatic*>(alignof(std::max_align_t));

// Makes a fresh key pair of the named type. Types that take no parameter, such as ED25519, leave
// it null; RSA reads it as a bit count and the rest as a name, such as the curve P-384. A failed
// generation gives an empty pointer, which callers have to test for.
EvpPkeyPtr Generate(const char* type, const char* parameter = nullptr)
{
    if (parameter == nullptr)
        return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    // EVP_PKEY_Q_keygen is variadic, so nothing converts the argument: RSA reads a size_t there
    // and EC a string pointer. Passing "2048" as text would be read as a number.
    if (std::string(type) == "RSA")
        return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(std::stoul(parameter))));
    return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter));
}

// Returns the RSA modulus as hex text so that two keys can be compared as strings; an empty string
// means it could not be read.
std::string Modulus(EVP_PKEY* key)
{
    // Has to start as null: OpenSSL then allocates the number itself and leaves it to the caller
    // to free.
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1)
        return std::string();
    char* hex = BN_bn2hex(n);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(n);
    return text;
}

class CryptoProviderTest : public ::testing::Test {
protected:
    // Runs before each test, so Load is called many times in one process and has to answer 0 every
    // time.
    void SetUp() override { ASSERT_EQ(CryptoProvider::Load(), 0); }

    ScopedLogCapture m_log;
    TestLogFront m_front;
};

TEST_F(CryptoProviderTest, KeysMirrorTheCertificatesRsaOrEcPublicKeyAndNothingElse)
{
    EXPECT_EQ(CryptoProvider::Load(), 0); // loaded once, later calls return at once

    EvpPkeyPtr rsa = Generate("RSA", "2048");
    EvpPkeyPtr mirror(CryptoProvider::CreateProviderKey(kTransport, rsa.get()));
    ASSERT_TRUE(mirror) << m_log->All();
    EXPECT_TRUE(EVP_PKEY_is_a(mirror.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(mirror.get()), 2048);
    // The size is the signature length in bytes: 2048 bits / 8 = 256.
    EXPECT_EQ(EVP_PKEY_get_size(mirror.get()), 256);
    EXPECT_EQ(Modulus(mirror.get()), Modulus(rsa.get()));
    // It passes for the certificate's key, so TLS accepts it beside the certificate.
    EXPECT_EQ(EVP_PKEY_eq(mirror.get(), rsa.get()), 1);

    EvpPkeyPtr ec = Generate("EC", "P-384");
    mirror.reset(CryptoProvider::CreateProviderKey(kTransport, ec.get()));
    ASSERT_TRUE(mirror) << m_log->All();
    EXPECT_TRUE(EVP_PKEY_is_a(mirror.get(), "EC"));
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(mirror.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), nullptr),
              1);
    // The curve was asked for as P-384, but OpenSSL reports it under its other name, secp384r1.
    EXPECT_STREQ(group, "secp384r1");
    // An EC signature is DER encoded and varies in length, so the size is an upper bound; it is
    // compared with the source key's rather than with a fixed number.
    EXPECT_EQ(EVP_PKEY_get_size(mirror.get()), EVP_PKEY_get_size(ec.get()));
    unsigned char point[256];
    unsigned char expected[256];
    size_t pointLength = 0;
    size_t expectedLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(mirror.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                              &pointLength),
              1);
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY, expected, sizeof(expected),
                                              &expectedLength),
              1);
    // Only the bytes reported as written are compared, since the rest of both buffers is
    // uninitialised.
    EXPECT_EQ(std::vector<unsigned char>(point, point + pointLength),
              std::vector<unsigned char>(expected, expected + expectedLength));

    for (const char* type : {"ED25519", "X25519"}) {
        // Without this, messages left from the previous type would still be in the log when this
        // one is checked.
        m_log->Clear();
        EvpPkeyPtr other = Generate(type);
        ASSERT_TRUE(other);
        EXPECT_EQ(CryptoProvider::CreateProviderKey(kTransport, other.get()), nullptr) << type;
        EXPECT_TRUE(m_log->Contains("Unsupported certificate public key type: " +
                                    std::to_string(EVP_PKEY_get_base_id(other.get()))))
            << type;
    }
    EXPECT_EQ(CryptoProvider::CreateProviderKey(nullptr, rsa.get()), nullptr);
    EXPECT_EQ(CryptoProvider::CreateProviderKey(kTransport, nullptr), nullptr);
}

TEST_F(CryptoProviderTest, KeysClaimBothHalvesOnlyWhenAskedForAKeyHalf)
{
    CryptoProvider::CryptoProviderKey key;
    const struct {
        int selection;
        int has;
    } cases[] = {{0x80, 0}, {0x87, 7}, {0x04, 4}, {0x01, 3}, {0x02, 3}};
    // Bit 0x80 is never claimed, 0x04 is claimed when asked for, and either of 0x01 and 0x02
    // brings back both. So 0x87 gives 4 + 3 = 7, while 0x02 alone gives 3.
    for (const auto& c : cases)
        EXPECT_EQ(CryptoProvider::KeymgmtHas(&key, c.selection), c.has) << c.selection;
    EXPECT_EQ(CryptoProvider::KeymgmtHas(nullptr, 0x87), 0);
    EXPECT_EQ(CryptoProvider::KeymgmtImport(&key, 0x04, nullptr), 0);
    EXPECT_EQ(CryptoProvider::KeymgmtImport(&key, 0x02, nullptr), 1);
}

TEST_F(CryptoProviderTest, DigestsAndPaddingsReachTheSignerAsTheCertificateLayerNamesThem)
{
    CryptoProvider::CryptoProviderKey key;
    // DigestSignInit refuses a key whose size is 0, so the size must be set before any digest can
    // be accepted.
    key.size = 256;
    const struct {
        const char* digest;
        int accepted;
        eHashAlg expected;
    } digests[] = {
        {"SHA256", 1, HASH_ALG_SHA256}, {"SHA384", 1, HASH_ALG_SHA384},     {"SHA512", 1, HASH_ALG_SHA512},
        {"SHA1", 1, HASH_ALG_SHA1},     {"MD5-SHA1", 1, HASH_ALG_MD5_SHA1}, {"SHA3-256", 0, HASH_ALG_NONE},
        {"NOT-A-DIGEST", 0, HASH_ALG_NONE},
    };
    for (const auto& d : digests) {
        CryptoProvider::SignCtx context;
        EXPECT_EQ(CryptoProvider::DigestSignInit(&context, d.digest, &key, nullptr), d.accepted) << d.digest;
        // A refused row checks only the return value; its expected digest is a filler.
        if (d.accepted) {
            EXPECT_EQ(context.digest, d.expected) << d.digest;
        }
    }
    EXPECT_TRUE(m_log->Contains("Unsupported digest"));
    EXPECT_TRUE(m_log->Contains("Unknown MD name: NOT-A-DIGEST."));
    CryptoProvider::CryptoProviderKey sizeless;
    CryptoProvider::SignCtx context;
    EXPECT_EQ(CryptoProvider::DigestSignInit(&context, "SHA256", &sizeless, nullptr), 0);
    EXPECT_TRUE(m_log->Contains("Signature size is 0"));

    const struct {
        int padMode; // 0: none given
        int accepted;
        eRSAPaddingType padding;
    } paddings[] = {{0, 1, RSA_PADDING_PKCS1}, {RSA_PKCS1_PSS_PADDING, 1, RSA_PADDING_PSS},
                    {RSA_PKCS1_PADDING, 1, RSA_PADDING_PKCS1}, {3, 0, RSA_PADDING_PKCS1}};
    for (const auto& p : paddings) {
        CryptoProvider::SignCtx signing;
        // OSSL_PARAM stores the address, not the value, and takes no const pointer, so the row's
        // mode is copied into a local that outlives the call.
        int mode = p.padMode;
        char digest[] = "SHA256";
        int salt = RSA_PSS_SALTLEN_DIGEST;
        OSSL_PARAM given[] = {OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PAD_MODE, &mode),
                              OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, digest, 0),
                              OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, &salt), OSSL_PARAM_END};
        // Starting at given + 1 skips the padding mode but keeps the other two parameters, which
        // must be accepted without it.
        EXPECT_EQ(CryptoProvider::SetCtxParams(&signing, p.padMode == 0 ? given + 1 : given), p.accepted) << mode;
        // Checked for refused rows too: mode 3 must leave the context at its initial PKCS1
        // padding.
        EXPECT_EQ(signing.padding, p.padding) << mode;
    }
    EXPECT_TRUE(m_log->Contains("Unexpected RSA padding type: 3"));
}

TEST_F(CryptoProviderTest, TheSizeQueryAnswersTheKeySizeAndSmallBuffersAreRefused)
{
    CryptoProvider::CryptoProviderKey key; // no transport: nothing can be signed
    key.size = 256;
    CryptoProvider::SignCtx context;
    context.key = &key;
    const unsigned char data[] = {1, 2, 3};
    size_t length = 0;
    // A null signature buffer asks only for the length, so this succeeds with a buffer size of 0
    // and no transport.
    EXPECT_EQ(CryptoProvider::DigestSign(&context, nullptr, &length, 0, data, sizeof(data)), 1);
    EXPECT_EQ(length, 256u);
    std::vector<unsigned char> signature(256);
    EXPECT_EQ(CryptoProvider::DigestSign(&context, signature.data(), &length, 255, data, sizeof(data)), 0);
    EXPECT_TRUE(m_log->Contains("Buffer too small: provided 255, need 256"));
    // With 256 bytes the size check passes and the call gets as far as the missing transport.
    EXPECT_EQ(CryptoProvider::DigestSign(&context, signature.data(), &length, 256, data, sizeof(data)), 0);
    EXPECT_TRUE(m_log->Contains("No transport handle available for signature processing"));
    // Every call without a transport returns 0, so the log message is what shows that the empty
    // data was noticed.
    EXPECT_EQ(CryptoProvider::DigestSign(&context, signature.data(), &length, 256, data, 0), 0);
    EXPECT_TRUE(m_log->Contains("Data to be signed has zero length"));
}

TEST_F(CryptoProviderTest, KeysMadeOnSeveralThreadsAtOnceEachMirrorTheirOwnCertificate)
{
    constexpr int kThreads = 4;
    std::vector<EvpPkeyPtr> keys;
    for (int i = 0; i < kThreads; ++i)
        keys.push_back(Generate("RSA", "1024"));
    // Each thread writes only its own element, so no lock is needed. That holds for int but would
    // not for vector<bool>, whose elements share bytes.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while the threads run;
        // everything else is shared by reference and stays alive until the joins.
        threads.emplace_back([&, i] {
            const std::string expected = Modulus(keys[i].get());
            for (int round = 0; round < 25; ++round) {
                EvpPkeyPtr mirror(CryptoProvider::CreateProviderKey(kTransport, keys[i].get()));
                // Failures are counted rather than asserted inside the thread, over 4 x 25 = 100
                // mirrors in total.
                if (!mirror || Modulus(mirror.get()) != expected)
                    ++mismatches[i];
            }
        });
    }
    // The counts may be read only after every join, and destroying a thread that is still joinable
    // would end the process.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

} // namespace
