/*
 * Checks that a string wrapper for secrets wipes text before its memory is released or reused. An
 * allocator records each block as it is given back, and the tests search those records for the
 * secret. Where no block is released, as with short text or a buffer that is kept, they read the
 * bytes directly instead. The record is shared by the whole program, so the fixture empties it
 * before each test.
 */
#include "foundation/FreeCallback.h"
#include "foundation/SecureString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Keeps a copy of every block a string gives back, so a test can tell whether a
// secret was still in memory when it was released.
std::vector<std::string>& FreedBlocks()
{
    static std::vector<std::string> blocks;
    return blocks;
}

// Carries no state and compares equal to every other instance, so a block obtained through one
// copy may be released through another. The converting constructor lets a container rebind it to a
// different element type.
template <class C>
struct RecordingAllocator {
    using value_type = C;
    RecordingAllocator() = default;
    template <class U>
    RecordingAllocator(const RecordingAllocator<U>&)
    {
    }
    C* allocate(size_t n) { return std::allocator<C>().allocate(n); }
    void deallocate(C* p, size_t n)
    {
        // The copy must come before the release, as reading the block afterwards is undefined. It
        // spans the whole allocation, so remains beyond the string's current length are seen too.
        FreedBlocks().emplace_back(reinterpret_cast<const char*>(p), n * sizeof(C));
        std::allocator<C>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const RecordingAllocator<U>&) const
    {
        return true;
    }
};

using RecString = std::basic_string<char, std::char_traits<char>, RecordingAllocator<char>>;
using SecureRec = SecureString<RecString>;

// At 32 characters this is too long for the in-object buffer of the common standard libraries, so
// it lands in a heap block the allocator can record.
constexpr const char* kSecret = "Sup3r-S3cret-passw0rd-0123456789";

bool SecretWasFreed()
{
    // Searching for the first 12 characters as well catches a block in which only the tail was
    // wiped.
    for (const auto& block : FreedBlocks())
        if (block.find(kSecret) != std::string::npos || block.find("Sup3r-S3cret") != std::string::npos)
            return true;
    return false;
}

class SecureStringTest : public ::testing::Test {
protected:
    void SetUp() override { FreedBlocks().clear(); }
};

// The wrapper may add no data member and no virtual function, or these sizes would differ.
static_assert(sizeof(SecureString<std::string>) == sizeof(std::string));
static_assert(sizeof(SecureString<std::wstring>) == sizeof(std::wstring));

TEST_F(SecureStringTest, PlainStringLeavesSecretInFreedBlock)
{
    // Shows the recording allocator sees what an ordinary string leaves behind.
    { RecString plain(kSecret); }
    EXPECT_TRUE(SecretWasFreed());
}

TEST_F(SecureStringTest, DestructionWipesHeapBuffer)
{
    { SecureRec secret(kSecret); }
    // Without a recorded block the next check would pass without proving anything.
    ASSERT_FALSE(FreedBlocks().empty());
    EXPECT_FALSE(SecretWasFreed());
}

TEST_F(SecureStringTest, DestructionWipesShortInObjectBuffer)
{
    // Raw storage outlives the object placed in it, so its bytes can still be examined after the
    // explicit destructor call.
    alignas(SecureString<std::string>) unsigned char storage[sizeof(SecureString<std::string>)];
    auto* secret = new (storage) SecureString<std::string>("abc");
    ASSERT_EQ(secret->length(), 3u);
    secret->~SecureString<std::string>();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), sizeof(storage)).find("abc"), std::string::npos);
}

TEST_F(SecureStringTest, ResetZeroesCharactersAndKeepsBuffer)
{
    RecString plain(kSecret);
    const size_t length = plain.length();
    const size_t capacity = plain.capacity();
    const char* buffer = plain.data();
    SecureRec::Reset(plain);
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(plain.capacity(), capacity);
    // Has to hold before the next line, which reads through the old pointer.
    ASSERT_EQ(plain.data(), buffer);
    EXPECT_EQ(std::string(buffer, length), std::string(length, '\0'));
    EXPECT_FALSE(SecretWasFreed());

    // The wipe must count characters, not bytes: with a four-byte wchar_t, clearing 30 bytes would
    // blank only 7 whole characters.
    std::wstring wide(30, L'w');
    const wchar_t* wbuf = wide.data();
    SecureString<std::wstring>::Reset(wide);
    EXPECT_TRUE(wide.empty());
    for (size_t i = 0; i < 30; ++i)
        EXPECT_EQ(wbuf[i], L'\0');

    std::string empty;
    SecureString<std::string>::Reset(empty);
    EXPECT_TRUE(empty.empty());
}

TEST_F(SecureStringTest, GrowthByAppendWipesTheBufferItGivesUp)
{
    SecureRec secret(kSecret);
    const RecString more(40, 'm');
    const size_t combined = std::strlen(kSecret) + more.length();
    // The combined 72 characters must not fit the present capacity, or the append would stay in
    // place and give up no buffer.
    ASSERT_GE(combined, static_cast<RecString&>(secret).capacity());

    secret += more;

    EXPECT_EQ(std::string(secret.c_str()), std::string(kSecret) + std::string(40, 'm'));
    // Growth leaves at least 256 characters to spare, here a capacity of 328 or more.
    EXPECT_GE(static_cast<RecString&>(secret).capacity(), combined + 256);
    ASSERT_FALSE(FreedBlocks().empty());
    EXPECT_FALSE(SecretWasFreed());
}

TEST_F(SecureStringTest, AppendThatFitsStaysInPlace)
{
    SecureRec secret(kSecret);
    // Brings the length to 332; the four characters of "tail" then fit the spare room and make it
    // 336.
    secret += RecString(300, 'x'); // grows once, with spare room
    const char* buffer = secret.c_str();
    const size_t capacity = static_cast<RecString&>(secret).capacity();
    secret += RecString("tail");
    EXPECT_EQ(secret.c_str(), buffer);
    EXPECT_EQ(static_cast<RecString&>(secret).capacity(), capacity);
    EXPECT_EQ(secret.length(), std::strlen(kSecret) + 304);
}

TEST_F(SecureStringTest, CopyAssignmentWipesOldText)
{
    SecureRec target(kSecret);
    const size_t length = target.length();
    const char* buffer = target.c_str();
    const SecureRec source("x");
    target = source;
    EXPECT_EQ(std::string(target.c_str()), "x");
    ASSERT_EQ(target.c_str(), buffer); // same buffer: the old text must be zero past the new one
    // After the one-character copy, the other 31 positions of the old text must be zero.
    EXPECT_EQ(std::string(buffer + 1, length - 1), std::string(length - 1, '\0'));

    const SecureRec& alias = target;
    // Wiping the target before copying would destroy the text here, as source and target are the
    // same object.
    target = alias;
    EXPECT_EQ(std::string(target.c_str()), "x");
}

TEST_F(SecureStringTest, CopiesStopAtFirstNul)
{
    const std::string embedded("ab\0cd", 5);
    // Built with an explicit count, since the other constructors read up to the first NUL and
    // would yield "ab".
    const SecureString<std::string> counted(embedded.c_str(), 5);
    ASSERT_EQ(counted.length(), 5u); // the counted form keeps every character
    struct Case {
        SecureString<std::string> value;
        std::string expected;
    } cases[] = {
        {SecureString<std::string>(embedded), "ab"},
        {SecureString<std::string>(counted), "ab"},
        {SecureString<std::string>("plain"), "plain"},
        {SecureString<std::string>(static_cast<const char*>(nullptr)), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<const std::string&>(c.value), c.expected);

    SecureString<std::string> appended("x");
    appended += embedded;
    EXPECT_EQ(static_cast<const std::string&>(appended), "xab");
}

TEST_F(SecureStringTest, GetAndClearMovesTextAndZeroesSource)
{
    char buffer[] = "abcdefg";
    SecureString<std::string> taken = SecureString<std::string>::GetAndClear(buffer);
    EXPECT_EQ(std::string(taken.c_str()), "abcdefg");
    // Covers all eight bytes with an explicit length, because a C-string comparison would be
    // satisfied by a zero in the first one.
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));

    EXPECT_EQ(SecureString<std::string>::GetAndClear(nullptr).length(), 0u);
}

TEST_F(SecureStringTest, FreeCallbackAcceptsNullAndHeapBlocks)
{
    free_callback(nullptr);
    void* block = std::malloc(64);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, kSecret, std::strlen(kSecret));
    // The test does not touch the block after handing it over, so the contents are not checked.
    free_callback(block);
}

} // namespace
