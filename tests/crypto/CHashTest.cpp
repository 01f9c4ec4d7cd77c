/*
 * Checks the CHash entry points and COpenSSLHash against digests produced by the openssl command
 * line tool, used as an independent reference. The parameterised test writes each generated input
 * to a file, has the tool digest it, then expects the buffer, file, string and streaming routes to
 * agree with that result. The remaining tests pin down the calling contract: how a caller asks for
 * the digest size, when a hash object stops accepting calls, and which error each refused request
 * returns.
 */
#include "crypto/CHash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "OpensslCli.h"
#include "crypto/COpenSSLHash.h"

namespace {
struct Algorithm {
    const char* name;
    CHash::CommonHashAlgorithm number;
    // Digest length in bytes. It is compared with the tool's output before CHash is called, so an
    // empty or truncated reference stops the test there.
    unsigned size;
};
const Algorithm kAlgorithms[] = {
    {"sha1", CHash::HASH_SHA1, 20},       {"md5", CHash::HASH_MD5, 16},
    {"sha256", CHash::HASH_SHA256, 32},   {"sha384", CHash::HASH_SHA384, 48},
    {"sha512", CHash::HASH_SHA512, 64},
};

// Inputs around the file reader's 1024-byte blocks.
std::vector<std::vector<unsigned char>> Inputs()
{
    std::vector<std::vector<unsigned char>> inputs;
    // Empty, short, exactly one block, one byte into a second block, and four full blocks plus 904
    // bytes.
    for (size_t size : {size_t(0), size_t(3), size_t(1024), size_t(1025), size_t(5000)}) {
        std::vector<unsigned char> bytes(size);
        // Mixing the size into the pattern makes inputs differ from their first byte: size 3 gives
        // 3, 134, 9.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>((i * 131 + size) & 0xFF);
        inputs.push_back(bytes);
    }
    return inputs;
}

class HashAgainstOpenssl : public ::testing::TestWithParam<Algorithm> {
protected:
    // openssl dgst's binary digest of bytes.
    std::vector<unsigned char> Reference(const std::vector<unsigned char>& bytes)
    {
        // The file is left in place because the HashFile check later reads the same data.bin; the
        // next input overwrites it.
        m_cli.Write("data.bin", bytes);
        // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions
        // returning void.
        EXPECT_TRUE(m_cli.Run(std::string("dgst -") + GetParam().name + " -binary -out digest.bin data.bin"));
        return m_cli.Read("digest.bin");
    }

    OpensslCli m_cli;
};

TEST_P(HashAgainstOpenssl, BuffersFilesAndStringsGiveTheSameDigest)
{
    ASSERT_TRUE(m_cli.Ready());
    const Algorithm& algorithm = GetParam();
    for (const auto& input : Inputs()) {
        SCOPED_TRACE(input.size());
        const std::vector<unsigned char> expected = Reference(input);
        ASSERT_EQ(algorithm.size, expected.size());
        const std::string expectedHex = OpensslCli::Hex(expected.data(), expected.size());
        std::vector<unsigned char> data = input;
        const unsigned int length = static_cast<unsigned>(data.size());

        unsigned char digest[CHash::MAX_DIGEST_SIZE];
        unsigned int digestLength = sizeof(digest);
        ASSERT_EQ(0, CHash::GetHash(CHash::HASH_PROVIDER_OPENSSL, algorithm.name, data.data(), length, digest,
                                    digestLength));
        EXPECT_EQ(expected, std::vector<unsigned char>(digest, digest + digestLength));

        // The length is both buffer capacity going in and digest size coming out, so the full
        // capacity is restored before reuse.
        digestLength = sizeof(digest);
        ASSERT_EQ(0, CHash::GetHash(CHash::HASH_PROVIDER_OPENSSL, algorithm.number, data.data(), length, digest,
                                    digestLength));
        EXPECT_EQ(expected, std::vector<unsigned char>(digest, digest + digestLength));

        std::string hex;
        ASSERT_EQ(0, CHash::GetHash(CHash::HASH_PROVIDER_OPENSSL, algorithm.name, data.data(), length, hex));
        EXPECT_EQ(expectedHex, hex);

        // Starts non-zero so that the constructor must itself store 0 to pass.
        long rc = -1;
        COpenSSLHash fromFile(rc, algorithm.name);
        ASSERT_EQ(0, rc);
        // Without clearing, the matching text from the previous call could hide a call that wrote
        // nothing.
        hex.clear();
        ASSERT_EQ(0, fromFile.HashFile(m_cli.Path("data.bin"), hex));
        EXPECT_EQ(expectedHex, hex);

        COpenSSLHash fromString(rc, algorithm.name);
        ASSERT_EQ(0, rc);
        hex.clear();
        ASSERT_EQ(0, fromString.HashString(std::string(input.begin(), input.end()), hex));
        EXPECT_EQ(expectedHex, hex);

        // Any split of the same bytes over several updates.
        COpenSSLHash streamed(rc, algorithm.name);
        ASSERT_EQ(0, rc);
        // Odd lengths split unevenly: 1025 becomes 512 and 513. For the empty input all three
        // updates have length zero and must still succeed.
        const unsigned int half = length / 2;
        const unsigned int rest = length - half;
        ASSERT_EQ(0, streamed.Update(data.data(), half));
        ASSERT_EQ(0, streamed.Update(data.data() + half, 0));
        ASSERT_EQ(0, streamed.Update(data.data() + half, rest));
        hex.clear();
        ASSERT_EQ(0, streamed.GetHash(hex));
        EXPECT_EQ(expectedHex, hex);
    }
}

// The algorithm name becomes the test's suffix, so names in the table must be unique and purely
// alphanumeric or underscore.
INSTANTIATE_TEST_SUITE_P(EveryListedAlgorithm, HashAgainstOpenssl, ::testing::ValuesIn(kAlgorithms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hash, DigestComesOutOnceAfterASizeQuery)
{
    long rc = -1;
    COpenSSLHash hash(rc, "sha512");
    ASSERT_EQ(0, rc);
    unsigned char data[] = "abc";
    ASSERT_EQ(0, hash.Update(data, 3));

    unsigned int length = 0;
    // Capacity is judged before the pointer: null with length 0 reports the size, while null with
    // the now sufficient 64 is a pointer error. Neither call uses up the digest, which is still
    // fetched below.
    EXPECT_EQ(HASH_ERROR_INSUFFICIENT_BUFFER, hash.GetHash(nullptr, length));
    EXPECT_EQ(64u, length);
    EXPECT_EQ(HASH_ERROR_NULL_POINTER, hash.GetHash(nullptr, length));

    std::vector<unsigned char> digest(length);
    ASSERT_EQ(0, hash.GetHash(digest.data(), length));
    // Fetching the digest ends the object's use: further reads and updates are refused, and the
    // output string is left untouched.
    EXPECT_EQ(HASH_ERROR_NOT_INITIALIZED, hash.GetHash(digest.data(), length));
    EXPECT_EQ(HASH_ERROR_NOT_INITIALIZED, hash.Update(data, 3));
    std::string hex = "unchanged";
    EXPECT_EQ(HASH_ERROR_NOT_INITIALIZED, hash.GetHash(hex));
    EXPECT_EQ("unchanged", hex);
}

TEST(Hash, OneShotSizeQueryReportsTheNeededLength)
{
    unsigned char data[] = "abc";
    unsigned int length = 0;
    EXPECT_EQ(HASH_ERROR_INSUFFICIENT_BUFFER,
              CHash::GetHash(CHash::HASH_PROVIDER_OPENSSL, "sha1", data, 3, nullptr, length));
    EXPECT_EQ(20u, length);
    unsigned char digest[20];
    EXPECT_EQ(0, CHash::GetHash(CHash::HASH_PROVIDER_OPENSSL, "sha1", data, 3, digest, length));
    // The standard SHA-1 result for "abc"; passing 3 keeps the terminating zero out of the hash.
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", OpensslCli::Hex(digest, length));
}

TEST(Hash, RefusedProvidersAlgorithmsAndFiles)
{
    // Must be in place before the failing calls, whose log messages are checked below.
    ScopedLogCapture capture;
    TestLogFront front;
    unsigned char data[] = "abc";
    unsigned char digest[64];
    unsigned int length = sizeof(digest);
    std::string hex;

    long rc = 0;
    COpenSSLHash unknown(rc, "no-such-digest");
    EXPECT_EQ(HASH_ERROR_GET_DIGEST, rc);
    EXPECT_EQ(HASH_ERROR_NOT_INITIALIZED, unknown.Update(data, 3));
    COpenSSLHash unnamed(rc, nullptr);
    EXPECT_EQ(HASH_ERROR_NULL_POINTER, rc);

    EXPECT_EQ(HASH_ERROR_GET_DIGEST,
              CHash::GetHash(CHash::HASH_PROVIDER_OPENSSL, "no-such-digest", data, 3, digest, length));
    EXPECT_TRUE(capture->Contains("provider = 0"));
    EXPECT_EQ(HASH_ERROR_NOT_IMPLEMENTED,
              CHash::GetHash(CHash::HASH_PROVIDER_NATIVE, "sha1", data, 3, digest, length));
    EXPECT_EQ(HASH_ERROR_BAD_PARAMETER,
              CHash::GetHash(static_cast<CHash::HashProvider>(2), "sha1", data, 3, hex));
    // The bad algorithm number takes precedence over the native provider, which alone would give
    // HASH_ERROR_NOT_IMPLEMENTED as above.
    EXPECT_EQ(HASH_ERROR_BAD_PARAMETER, CHash::GetHash(CHash::HASH_PROVIDER_NATIVE,
                                                       static_cast<CHash::CommonHashAlgorithm>(5), data, 3, digest,
                                                       length));

    COpenSSLHash missing(rc, "sha1");
    ASSERT_EQ(0, rc);
    EXPECT_EQ(HASH_ERROR_IO, missing.HashFile("/nonexistent/hvx-no-such-file", hex));
    EXPECT_TRUE(capture->Contains("std::ifstream::open"));
}
} // namespace
