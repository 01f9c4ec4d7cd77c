/*
 * Drives CDataCrypt through its encrypt and decrypt calls and checks exact record sizes, length
 * outputs and error codes. A DataCryptTest case starts with one manager, one symmetric key in it
 * and one crypt object; a record names its key by reference, so that key must still be in the
 * manager when the record is decrypted. The sizes follow one pattern: a record is 44 bytes longer
 * than its plaintext, and a string's terminating NUL counts as plaintext. Blocks from the Alloc
 * calls go back through CryptMemFree, with true for decrypted ones and false for records.
 */
#include "crypto/CDataCrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {
// The process-wide manager with one session key, as after a key exchange.
class DataCryptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_mgr));
        ASSERT_EQ(0, m_mgr->GenerateSymmetricKey(m_keyRef));
        // Has to come after the manager exists; without one this call fails, as NoManagerNoObject
        // shows.
        ASSERT_EQ(0, CDataCrypt::CreateDataCrypt(m_crypt));
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when either pointer may still be null. The
        // crypt object goes first because it holds an acquisition of the manager.
        if (m_crypt != nullptr)
            m_crypt->DestroyDataCrypt();
        if (m_mgr != nullptr)
            m_mgr->releaseInstance();
    }

    CSingletonObfuscationMgr* m_mgr = nullptr;
    IDataCrypt* m_crypt = nullptr;
    unsigned m_keyRef = 0;
};

TEST(DataCryptFactory, NoManagerNoObject)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    // Starts as a non-null junk value, so the check below proves that the failed call resets the
    // output.
    IDataCrypt* crypt = reinterpret_cast<IDataCrypt*>(1);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_NULL_POINTER, CDataCrypt::CreateDataCrypt(crypt));
    EXPECT_EQ(nullptr, crypt);
    EXPECT_TRUE(capture->Contains("CSingletonObfuscationMgr::acquireInstance returned NULL"));
}

TEST_F(DataCryptTest, EmptyTextEncryptsItsNul)
{
    unsigned char* block = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, m_crypt->EncryptStringAlloc("", block, length));
    // 45 is the 12-byte head plus the 17 and 16 that its second and third fields give; the 17 is
    // the one plaintext byte plus 16.
    EXPECT_EQ(45u, length);
    uint32_t head[3];
    std::memcpy(head, block, sizeof(head));
    EXPECT_EQ(m_keyRef, head[0]);
    EXPECT_EQ(17u, head[1]);
    EXPECT_EQ(16u, head[2]);

    char* text = nullptr;
    unsigned textLength = 0;
    ASSERT_EQ(0, m_crypt->DecryptStringAlloc(block, length, text, textLength));
    EXPECT_EQ(1u, textLength);
    EXPECT_EQ('\0', text[0]);
    EXPECT_EQ(0, m_crypt->CryptMemFree(text, true));
    EXPECT_EQ(0, m_crypt->CryptMemFree(block, false));
}

TEST_F(DataCryptTest, WideTextCountsFourByteUnits)
{
    unsigned length = 0;
    EXPECT_EQ(DATACRYPT_ERROR_INSUFFICIENT_BUFFER, m_crypt->EncryptString(L"abc", nullptr, length));
    // Three letters and the NUL at 4 bytes each are 16 bytes of plaintext, and 16 + 44 = 60.
    EXPECT_EQ(60u, length);
    std::vector<unsigned char> record(length);
    ASSERT_EQ(0, m_crypt->EncryptString(L"abc", record.data(), length));

    unsigned needed = 0;
    EXPECT_EQ(DATACRYPT_ERROR_INSUFFICIENT_BUFFER, m_crypt->DecryptData(record.data(), length, nullptr, needed));
    // Before decryption the size asked for is an upper bound, 60 - 12 = 48. The successful call
    // then lowers it to the real 16.
    EXPECT_EQ(48u, needed);
    std::vector<wchar_t> wide(needed / sizeof(wchar_t));
    ASSERT_EQ(0, m_crypt->DecryptString(record.data(), length, wide.data(), needed));
    EXPECT_EQ(16u, needed);
    EXPECT_EQ(0, std::wcscmp(L"abc", wide.data()));
}

TEST_F(DataCryptTest, TwoPhaseEncryptReportsTheRecordSize)
{
    const unsigned char plain[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    unsigned length = 999;
    EXPECT_EQ(DATACRYPT_ERROR_INSUFFICIENT_BUFFER, m_crypt->EncryptData(plain, 10, nullptr, length));
    EXPECT_EQ(54u, length);
    std::vector<unsigned char> out(53);
    length = 53;
    EXPECT_EQ(DATACRYPT_ERROR_INSUFFICIENT_BUFFER, m_crypt->EncryptData(plain, 10, out.data(), length));
    EXPECT_EQ(54u, length);
    EXPECT_EQ(DATACRYPT_ERROR_BAD_PARAMETER, m_crypt->EncryptData(plain, 0, out.data(), length));
    EXPECT_EQ(DATACRYPT_ERROR_BAD_PARAMETER, m_crypt->EncryptString(static_cast<const char*>(nullptr), out.data(), length));

    unsigned char* block = nullptr;
    ASSERT_EQ(0, m_crypt->EncryptDataAlloc(plain, 10, block, length));
    unsigned char* copy = nullptr;
    unsigned copyLength = 0;
    ASSERT_EQ(0, m_crypt->DecryptDataAlloc(block, length, copy, copyLength));
    EXPECT_EQ(10u, copyLength);
    uint32_t prefix = 0;
    // The plaintext length sits in the 4 bytes just before the returned pointer, so the pointer is
    // not the start of what was allocated.
    std::memcpy(&prefix, copy - sizeof(prefix), sizeof(prefix));
    EXPECT_EQ(10u, prefix);
    EXPECT_EQ(0, std::memcmp(plain, copy, 10));
    EXPECT_EQ(0, m_crypt->CryptMemFree(copy, true));
    EXPECT_EQ(0, m_crypt->CryptMemFree(block, false));
    EXPECT_EQ(0, m_crypt->CryptMemFree(nullptr, true));
}

TEST_F(DataCryptTest, DamagedOrOrphanedRecordsAreErrors)
{
    unsigned char* block = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, m_crypt->EncryptStringAlloc("secret", block, length));
    unsigned char out[64];
    unsigned outLength = sizeof(out);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_BAD_PARAMETER, m_crypt->DecryptData(block, length - 1, out, outLength));
    outLength = sizeof(out);
    // The record has 7 + 44 = 51 bytes; 20 keep the head but cut off the body it announces.
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_BAD_PARAMETER, m_crypt->DecryptData(block, 20, out, outLength));
    EXPECT_EQ(DATACRYPT_ERROR_BAD_PARAMETER, m_crypt->DecryptData(nullptr, length, out, outLength));

    ASSERT_EQ(0, m_mgr->RemoveSymmetricKey(m_keyRef));
    unsigned char* copy = nullptr;
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND, m_crypt->DecryptDataAlloc(block, length, copy, outLength));
    EXPECT_EQ(nullptr, copy);
    m_crypt->CryptMemFree(block, false);
}

TEST_F(DataCryptTest, EveryDataCryptSharesTheManagersKeys)
{
    IDataCrypt* other = nullptr;
    ASSERT_EQ(0, CDataCrypt::CreateDataCrypt(other));
    // One acquisition from the fixture's createSingletonInstance and one for each of the two crypt
    // objects.
    EXPECT_EQ(3u, CSingletonObfuscationMgr::GetAcquisitionCount());
    unsigned char* block = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, m_crypt->EncryptStringAlloc("shared", block, length));
    char* text = nullptr;
    unsigned textLength = 0;
    ASSERT_EQ(0, other->DecryptStringAlloc(block, length, text, textLength));
    EXPECT_STREQ("shared", text);
    other->CryptMemFree(text, true);
    other->CryptMemFree(block, false);
    other->DestroyDataCrypt();
    EXPECT_EQ(2u, CSingletonObfuscationMgr::GetAcquisitionCount());
}
} // namespace
