#include "net/PXUserAgent.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/CProtocolTranslator.h"

namespace {

class PXUserAgentTest : public ::testing::Test {
protected:
    void TearDown() override { PXUserAgent::SetLibraryVersionForTesting(""); }
};

TEST_F(PXUserAgentTest, FormatsCarryTheLibraryVersion)
{
    PXUserAgent::SetLibraryVersionForTesting("1.2.3.4");
    struct Case {
        uint32_t format;
        const char* text;
    } cases[] = {
        {0, "Veltrane Pellion VPN Agent for Mac OS X"},
        {1, "Pellion Darwin_i386 1.2.3.4"},
        {2, "Pellion Downloader Darwin_i386 1.2.3.4"},
        {3, "Pellion/1.2.3.4 (mac-intel)"},
        {4, "Pulsar/1.2.3.4"},
        {5, "Unknown Pellion UserAgent"},
        {0xFFFFFFFF, "Unknown Pellion UserAgent"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PXUserAgent::GenerateUserAgent(static_cast<PX_USERAGENT_FORMAT>(c.format)), c.text) << c.format;
}

TEST_F(PXUserAgentTest, CompiledInVersionHasFourNumbers)
{
    const std::string version = PXUserAgent::GetLibraryVersion();
    int numbers = 0;
    bool digits = false;
    for (char c : version + ".") {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else {
            ASSERT_TRUE(c == '.' && digits) << version;
            ++numbers;
            digits = false;
        }
    }
    EXPECT_EQ(numbers, 4) << version;
    EXPECT_EQ(PXUserAgent::GenerateUserAgent(PX_USERAGENT_CLIENT_LIBRARY), "Pellion Darwin_i386 " + version);
}

TEST(CProtocolTranslatorTest, ProtocolVersionAndCompressionNames)
{
    const char* versions[] = {"Unknown", "TLSv1.0", "SSL", "DTLSv1.0", "IKEv2/IPsec", "IKEv2/IPsec NAT-T",
                              "TLSv1.1", "TLSv1.2", "DTLSv1.2", "TLSv1.3", "Unknown"};
    for (uint32_t v = 0; v < std::size(versions); ++v)
        EXPECT_EQ(CProtocolTranslator::ProtocolVersionToString(static_cast<ProtocolVersion>(v)), versions[v]) << v;

    EXPECT_EQ(CProtocolTranslator::ProtocolVersionToString(PROTOCOL_TYPE_SSL), "SSL");
    EXPECT_EQ(CProtocolTranslator::ProtocolVersionToString(PROTOCOL_TYPE_IPSEC), "IPsec");
    EXPECT_EQ(CProtocolTranslator::ProtocolVersionToString(static_cast<ConnectProtocolType>(3)), "Unknown");
    EXPECT_EQ(CProtocolTranslator::ProtocolVersionToString(PROTOCOL_TYPE_UNKNOWN), "Unknown");

    EXPECT_EQ(CProtocolTranslator::CompressionToString(COMPR_DEFLATE), "Deflate");
    EXPECT_EQ(CProtocolTranslator::CompressionToString(COMPR_LZS), "LZS");
    EXPECT_EQ(CProtocolTranslator::CompressionToString(COMPR_NONE), "None");
    EXPECT_EQ(CProtocolTranslator::CompressionToString(static_cast<COMPR_ALGORITHM>(3)), "None");
}

TEST(CProtocolTranslatorTest, CipherNames)
{
    struct Case {
        uint32_t cipher;
        const char* name;
    } cases[] = {
        {0, "Unknown"},
        {1, "RSA_RC4_128_MD5"},
        {7, "ENC_NULL_MD5"},
        {18, "3DES_168"},
        {23, "3DES_168_SHA512"},
        {24, "AES_128"},
        {36, "AES_256"},
        {42, "AEAD_AES_128_GCM"},
        {44, "AEAD_AES_256_GCM"},
        {45, "RSA_AES_128_SHA256"},
        {49, "ECDHE_ECDSA_AES256_GCM_SHA384"},
        {52, "AES256_GCM_SHA384"},
        {58, "AES128_GCM_SHA256"},
        {61, "DHE_RSA_AES256_SHA"},
        {63, "AES_128_GCM_SHA256"},
        {65, "CHACHA20_POLY1305_SHA256"},
        {66, "AES_128_CCM_SHA256"},
        {67, "Unknown"},
        {0xFFFFFFFF, "Unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CProtocolTranslator::ProtocolCipherToString(static_cast<ProtocolCipher>(c.cipher)), c.name) << c.cipher;

    std::set<std::string> names;
    for (uint32_t c = 1; c <= 66; ++c)
        names.insert(CProtocolTranslator::ProtocolCipherToString(static_cast<ProtocolCipher>(c)));
    EXPECT_EQ(names.size(), 66u);
    EXPECT_EQ(names.count("Unknown"), 0u);
}

} // namespace
