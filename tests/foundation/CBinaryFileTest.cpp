/*
 * Exercises reading a whole file into a new array and replacing a file's content, along with the
 * failures of both. After a successful Read the array belongs to the caller, who frees it with
 * delete[]. The tests also check what a failed Read leaves in its two output arguments, which
 * differs with the kind of failure. For Write the main rule is that a failure leaves the earlier
 * file as it was.
 */
#include "foundation/CBinaryFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "LoggedFolderTest.h"

namespace {

class CBinaryFileTest : public LoggedFolderTest {};

TEST_F(CBinaryFileTest, ReadsUpToTheLimitAndRefusesOneByteMore)
{
    const std::string atLimit = folder / "limit";
    const std::string overLimit = folder / "over";
    // Sparse files: the size is what counts.
    WriteTextFile(atLimit, "");
    WriteTextFile(overLimit, "");
    // The limit is 100 x 1024 x 1024 = 104857600 bytes, and a file of exactly that size is still
    // accepted.
    ASSERT_EQ(truncate(atLimit.c_str(), CBinaryFile::MAX_FILE_SIZE), 0);
    ASSERT_EQ(truncate(overLimit.c_str(), CBinaryFile::MAX_FILE_SIZE + 1), 0);

    unsigned char* data = nullptr;
    unsigned size = 0;
    ASSERT_EQ(CBinaryFile::Read(atLimit, data, size), GLOBAL_SUCCESS);
    EXPECT_EQ(size, 104857600u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[size - 1], 0);
    delete[] data;

    // Any non-null address serves as a marker here; it is neither read nor freed. It shows that a
    // file over the limit leaves the pointer alone, although the size is still reported.
    unsigned char* untouched = reinterpret_cast<unsigned char*>(this);
    data = untouched;
    EXPECT_EQ(CBinaryFile::Read(overLimit, data, size), GLOBAL_ERROR_BAD_HANDLE);
    EXPECT_EQ(size, 104857601u);
    EXPECT_EQ(data, untouched);
    EXPECT_TRUE(capture->Contains("File size exceeds the limit allowed."));
}

TEST_F(CBinaryFileTest, EmptyMissingAndNamelessFiles)
{
    WriteTextFile(folder / "empty", "");
    unsigned char* data = nullptr;
    // Starts at 99 so that the 0 below must have been set by Read.
    unsigned size = 99;
    ASSERT_EQ(CBinaryFile::Read(folder / "empty", data, size), GLOBAL_SUCCESS);
    EXPECT_EQ(size, 0u);
    delete[] data;

    EXPECT_EQ(CBinaryFile::Read(folder / "missing", data, size), GLOBAL_ERROR_BAD_HANDLE);
    EXPECT_TRUE(capture->Contains("file.is_open"));
    EXPECT_EQ(CBinaryFile::Read("", data, size), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Contains("tstrFile empty"));
    // A folder opens but cannot be read.
    data = reinterpret_cast<unsigned char*>(this);
    // Here the failure comes later, in the read itself, and unlike the oversized file it resets
    // the pointer to null and the size to 0.
    EXPECT_EQ(CBinaryFile::Read(folder.path(), data, size), GLOBAL_ERROR_BAD_HANDLE);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(capture->Contains("file.read"));
}

TEST_F(CBinaryFileTest, WriteRoundTripsAndReplaces)
{
    const std::string path = folder / "blob";
    const unsigned char first[] = {1, 2, 3, 0, 4};
    ASSERT_EQ(CBinaryFile::Write(path, first, sizeof(first)), GLOBAL_SUCCESS);
    // Shorter than the first content, so a size of 1 shows that nothing of the old five bytes is
    // left.
    const unsigned char second[] = {9};
    ASSERT_EQ(CBinaryFile::Write(path, second, sizeof(second)), GLOBAL_SUCCESS);
    unsigned char* data = nullptr;
    unsigned size = 0;
    ASSERT_EQ(CBinaryFile::Read(path, data, size), GLOBAL_SUCCESS);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(data[0], 9);
    delete[] data;
    EXPECT_EQ(CBinaryFile::Write("", second, 1), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_EQ(CBinaryFile::Write(folder / "no/such/folder", second, 1), GLOBAL_ERROR_BAD_HANDLE);
}

TEST_F(CBinaryFileTest, FailedWriteIsReportedAndKeepsTheOldFile)
{
    const unsigned char byte = 7;
    // On Linux this device can be opened, but writing to it fails as if the disk were full.
    EXPECT_EQ(CBinaryFile::Write("/dev/full", &byte, 1), GLOBAL_ERROR_BAD_HANDLE);

    // The old 4000 bytes fit into 64 KiB, the new 128 KiB do not, so the second write runs out of
    // space.
    ScopedTinyTmpfs tiny(folder.path(), 64 * 1024);
    if (!tiny.Mounted())
        GTEST_SKIP() << "needs the test sandbox";
    const std::string path = folder / "signed.xml";
    const std::string old(4000, 'o');
    ASSERT_EQ(CBinaryFile::Write(path, reinterpret_cast<const unsigned char*>(old.data()), 4000), GLOBAL_SUCCESS);
    const std::string big(128 * 1024, 'n');
    EXPECT_EQ(CBinaryFile::Write(path, reinterpret_cast<const unsigned char*>(big.data()),
                                 static_cast<unsigned>(big.size())),
              GLOBAL_ERROR_BAD_HANDLE);
    EXPECT_EQ(ReadTextFileOrEmpty(path), old);
    // One entry in the folder means that the failed write left no partial file beside the old one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

} // namespace
