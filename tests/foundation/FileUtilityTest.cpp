/*
 * Tests extension parsing, whole-file reads, copying, moving and the creation of folder chains.
 * The copy and move tests look beyond the return value to contents, modes and the number of
 * entries in a folder, so a failed operation must leave source and target as they were and no
 * partial file behind. Tests that need root or a size-limited filesystem skip themselves when they
 * cannot have it.
 */
#include "foundation/FileUtility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "LoggedFolderTest.h"

namespace {

class FileUtilityTest : public LoggedFolderTest {
protected:
    // Counts names without "." and "..", which reveals stray files left by a copy.
    size_t EntriesIn(const std::string& path)
    {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
    }
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits. Links are followed.
    mode_t ModeOf(const std::string& path)
    {
        struct stat info = {};
        stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
};

TEST_F(FileUtilityTest, FileExtension)
{
    // The extension is the lower-cased text after the last dot, and a slash does not end the
    // search, hence "b/c". Names with an embedded NUL give no extension; their lengths are passed
    // explicitly because construction from a plain pointer would stop at the NUL.
    const std::pair<std::string, const char*> cases[] = {
        {"Archive.TAR.GZ", "gz"}, {"README", ""}, {"name.", ""}, {"/a.b/c", "b/c"}, {".PEM", "pem"}, {"", ""},
        {std::string("a.XML\0.exe", 10), ""}, {std::string("a.X\0ML", 7), ""}};
    for (const auto& [name, extension] : cases)
        EXPECT_EQ(FileUtility::getFileExtension(name), extension) << name;
}

TEST_F(FileUtilityTest, ReadsWholeFiles)
{
    // The 12 bytes are "line\n" (5), the NUL (1) and "binary" (6), so a reader that stops at a NUL
    // or at a line end fails.
    WriteTextFile(folder / "text", std::string("line\n\0binary", 12));
    long result = -1;
    EXPECT_EQ(FileUtility(folder / "text").readString(result), std::string("line\n\0binary", 12));
    EXPECT_EQ(result, GLOBAL_SUCCESS);
    EXPECT_EQ(FileUtility(folder / "text").readBytes(result).size(), 12u);
    EXPECT_EQ(result, GLOBAL_SUCCESS);

    EXPECT_EQ(FileUtility(folder / "missing").readString(result), "");
    EXPECT_EQ(result, GLOBAL_ERROR_UNKNOWN);
    // The two readers differ on a missing file: readString reports an error, readBytes an empty
    // result with success. The reset shows that readBytes stores that success itself.
    result = -1;
    EXPECT_TRUE(FileUtility(folder / "missing").readBytes(result).empty());
    EXPECT_EQ(result, GLOBAL_SUCCESS);
}

TEST_F(FileUtilityTest, CopyHonoursFailIfExists)
{
    WriteTextFile(folder / "source", "new contents");
    WriteTextFile(folder / "target", "old");
    EXPECT_FALSE(FileCopy(folder / "source", folder / "target", true));
    EXPECT_EQ(ReadTextFileOrEmpty(folder / "target"), "old");
    EXPECT_TRUE(capture->Contains("File already exists: " + (folder / "target")));

    EXPECT_TRUE(FileCopy(folder / "source", folder / "target", false));
    EXPECT_EQ(ReadTextFileOrEmpty(folder / "target"), "new contents");
    EXPECT_TRUE(FileCopy(folder / "source", folder / "fresh", true));
    EXPECT_EQ(ReadTextFileOrEmpty(folder / "fresh"), "new contents");
    // The source, the target and the fresh copy, with no temporary file left over.
    EXPECT_EQ(EntriesIn(folder.path()), 3u);

    EXPECT_FALSE(FileCopy(folder / "missing", folder / "other", false));
    EXPECT_TRUE(capture->Contains("fstream::open"));
    // FileCopy does not create missing folders, whereas FileMove does so in a later test.
    EXPECT_FALSE(FileCopy(folder / "source", folder / "no/such/folder", false));
}

TEST_F(FileUtilityTest, CopyReplacesALinkRatherThanWritingThroughIt)
{
    WriteTextFile(folder / "source", "copied");
    WriteTextFile(folder / "elsewhere", "must stay");
    ASSERT_EQ(symlink((folder / "elsewhere").c_str(), (folder / "target").c_str()), 0);
    EXPECT_TRUE(FileCopy(folder / "source", folder / "target", false));
    // Both reads would follow the link if it were still there, so differing contents prove that
    // the link itself was replaced.
    EXPECT_EQ(ReadTextFileOrEmpty(folder / "elsewhere"), "must stay");
    EXPECT_EQ(ReadTextFileOrEmpty(folder / "target"), "copied");
}

TEST_F(FileUtilityTest, CopyThatRunsOutOfSpaceFailsAndKeepsTheTarget)
{
    const std::string small = folder / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    // The filesystem holds 64 KiB and the file to copy has 256 KiB, so writing fails part of the
    // way through.
    ScopedTinyTmpfs tiny(small, 64 * 1024);
    if (!tiny.Mounted())
        GTEST_SKIP() << "needs the test sandbox";
    WriteTextFile(folder / "big", std::string(256 * 1024, 'b'));
    WriteTextFile(small + "/target", "old");

    EXPECT_FALSE(FileCopy(folder / "big", small + "/target", false));
    // The old contents can survive only if the target is left alone until the new data has been
    // written in full.
    EXPECT_EQ(ReadTextFileOrEmpty(small + "/target"), "old");
    EXPECT_EQ(EntriesIn(small), 1u);

    // A move that cannot copy keeps its source.
    EXPECT_FALSE(FileMove(folder / "big", small + "/moved", -1, true));
    EXPECT_EQ(ReadTextFileOrEmpty(folder / "big").size(), 256u * 1024);
    EXPECT_EQ(EntriesIn(small), 1u);
    EXPECT_TRUE(capture->Contains("FileCopy"));
}

TEST_F(FileUtilityTest, MoveCreatesTheFolderSetsModeAndOwnerAndRemovesTheSource)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the file to root needs root";
    WriteTextFile(folder / "source", "payload");
    const std::string target = folder / "a/b/target";
    // Neither "a" nor "a/b" exists yet. The last argument asks for the source to be removed.
    ASSERT_TRUE(FileMove(folder / "source", target, 0600, true));
    EXPECT_EQ(ReadTextFileOrEmpty(target), "payload");
    EXPECT_EQ(ModeOf(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(folder / "source"));
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);

    // Mode -1 keeps the mode of the file being replaced; the source stays when asked.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    WriteTextFile(folder / "second", "second");
    ASSERT_TRUE(FileMove(folder / "second", target, -1, false));
    EXPECT_EQ(ReadTextFileOrEmpty(target), "second");
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_TRUE(std::filesystem::exists(folder / "second"));
}

TEST_F(FileUtilityTest, MoveReadsTheTargetsStatusOnlyToKeepItsMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the file to root needs root";
    WriteTextFile(folder / "source", "payload");
    const std::string loop = folder / "loop";
    // A link to itself makes stat fail with ELOOP.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    // Keeping the mode of a target that cannot be inspected is impossible.
    EXPECT_FALSE(FileMove(folder / "source", loop, -1, false));
    EXPECT_TRUE(capture->Contains("stat"));
    // With a mode given the target is simply replaced.
    EXPECT_TRUE(FileMove(folder / "source", loop, 0600, false));
    // Reading through the path works again, so a regular file now stands where the link was.
    EXPECT_EQ(ReadTextFileOrEmpty(loop), "payload");
    EXPECT_EQ(ModeOf(loop), 0600u);
}

TEST_F(FileUtilityTest, MoveRefusesTargetsItCannotPlaceAndNeverLosesTheSource)
{
    WriteTextFile(folder / "source", "keep me");
    // A relative name and a file directly under the root are both refused, and the checks below
    // make sure that neither was created on the way.
    EXPECT_FALSE(FileMove(folder / "source", "relative-name", -1, true));
    EXPECT_FALSE(FileMove(folder / "source", "/at-root", -1, true));
    EXPECT_FALSE(std::filesystem::exists("relative-name"));
    EXPECT_FALSE(std::filesystem::exists("/at-root"));
    // Onto itself: copying would succeed and removing would then lose it.
    EXPECT_FALSE(FileMove(folder / "source", folder / "source", -1, true));
    EXPECT_EQ(ReadTextFileOrEmpty(folder / "source"), "keep me");
    EXPECT_EQ(EntriesIn(folder.path()), 1u);
}

TEST_F(FileUtilityTest, MakeSureDirectoryPathExists)
{
    EXPECT_FALSE(MakeSureDirectoryPathExists(nullptr));
    EXPECT_FALSE(MakeSureDirectoryPathExists(""));
    EXPECT_FALSE(MakeSureDirectoryPathExists("relative/path"));
    EXPECT_TRUE(MakeSureDirectoryPathExists("/"));

    // A permissive umask must not make the folders world-writable.
    const mode_t previous = umask(0);
    // The doubled and the trailing slash must not count as folders with empty names.
    const std::string deep = folder / "x//y/";
    EXPECT_TRUE(MakeSureDirectoryPathExists(deep.c_str()));
    // The umask belongs to the whole process, so it is put back before any check. With it at 0,
    // the modes seen below are exactly those the function asked for.
    umask(previous);
    EXPECT_EQ(ModeOf(folder / "x"), 0755u);
    EXPECT_EQ(ModeOf(folder / "x/y"), 0755u);
    // An existing chain counts as success, so callers may repeat the call.
    EXPECT_TRUE(MakeSureDirectoryPathExists(deep.c_str()));

    WriteTextFile(folder / "file", "");
    EXPECT_FALSE(MakeSureDirectoryPathExists((folder / "file/below").c_str()));
}

} // namespace
