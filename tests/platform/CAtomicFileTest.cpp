/*
 * Exercises CAtomicFile on a real file system, through the one-call WriteWhole and through an
 * Open, Write and destroy sequence. WriteWhole returns 0 or an errno value, so results are
 * compared directly with ENOSPC, EEXIST and the like. After a write the tests read the target back
 * and, where a leftover would matter, count the entries in its folder.
 */
#include "platform/CAtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ScopedTempDir.h"

namespace {

// Counts direct children, dot files included, so a leftover temporary shows up whatever its name
// is.
size_t EntriesIn(const std::string& folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

TEST(CAtomicFile, FailedWriteLeavesTheOldFileWholeAndNoTemporary)
{
    ScopedTempDir folder;
    // The 64 KiB mount takes the 1000-byte file but cannot hold the 262144-byte one, so the second
    // write has to run out of space.
    ScopedTinyTmpfs tiny(folder.path(), 64 * 1024);
    if (!tiny.Mounted())
        GTEST_SKIP() << "needs the test sandbox";
    const std::string target = folder / "settings";
    const std::string old(1000, 'o');
    ASSERT_EQ(CAtomicFile::WriteWhole(target, old.data(), old.size()), 0);

    const std::string big(256 * 1024, 'n');
    EXPECT_EQ(CAtomicFile::WriteWhole(target, big.data(), big.size()), ENOSPC);
    EXPECT_EQ(ReadTextFileOrEmpty(target), old);
    EXPECT_EQ(EntriesIn(folder.path()), 1u);
}

TEST(CAtomicFile, DevicesAreWrittenInPlaceAndTheirErrorsReported)
{
    const char data[] = "x";
    // Writes to /dev/full fail with ENOSPC, so a 0 here would mean the error was lost or the node
    // was replaced by a regular file.
    EXPECT_EQ(CAtomicFile::WriteWhole("/dev/full", data, 1), ENOSPC);
    EXPECT_EQ(CAtomicFile::WriteWhole("/dev/null", data, 1), 0);
}

TEST(CAtomicFile, ReplacesKeepingModeWhenAskedAndRefusesWhenTold)
{
    ScopedTempDir folder;
    const std::string target = folder / "file";
    WriteTextFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);

    EXPECT_EQ(CAtomicFile::WriteWhole(target, "new", 3, CAtomicFile::NO_REPLACE), EEXIST);
    EXPECT_EQ(ReadTextFileOrEmpty(target), "old");

    ASSERT_EQ(CAtomicFile::WriteWhole(target, "new", 3, CAtomicFile::PRESERVE_EXISTING), 0);
    EXPECT_EQ(ReadTextFileOrEmpty(target), "new");
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions to compare with the 0640 set
    // above.
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    EXPECT_EQ(CAtomicFile::WriteWhole(folder.path(), "x", 1), EISDIR);
    EXPECT_EQ(CAtomicFile::WriteWhole(folder / "missing/file", "x", 1), ENOENT);
    EXPECT_EQ(EntriesIn(folder.path()), 1u);
}

TEST(CAtomicFile, LinksAreFollowedUnlessReplaced)
{
    ScopedTempDir folder;
    const std::string real = folder / "real";
    const std::string link = folder / "link";
    WriteTextFile(real, "old");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

    ASSERT_EQ(CAtomicFile::WriteWhole(link, "followed", 8), 0);
    EXPECT_EQ(ReadTextFileOrEmpty(real), "followed");
    ASSERT_EQ(CAtomicFile::WriteWhole(link, "replaced", 8, CAtomicFile::REPLACE_LINK), 0);
    EXPECT_EQ(ReadTextFileOrEmpty(real), "followed");
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were still there.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(ReadTextFileOrEmpty(link), "replaced");
}

TEST(CAtomicFile, AbortLeavesNothingBehind)
{
    ScopedTempDir folder;
    {
        CAtomicFile file;
        ASSERT_EQ(file.Open(folder / "never"), 0);
        ASSERT_EQ(file.Write("data", 4), 0);
    } // destroyed without Commit
    EXPECT_EQ(EntriesIn(folder.path()), 0u);
}

} // namespace
