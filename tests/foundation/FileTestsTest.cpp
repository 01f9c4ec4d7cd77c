/*
 * Runs fileExists, directoryExists, fileIsReadable and unlink_file on a temporary folder with a
 * full, an empty and a write-only file and a subfolder. The tests compare both the result and the
 * captured log records, because a missing file must be reported quietly while other failures leave
 * a record.
 */
#include "foundation/FileTests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {

class FileTestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/hvx-filetests.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::ofstream(dir + "/full") << "content";
        std::ofstream(dir + "/empty");
        std::ofstream(dir + "/private") << "content";
        // Leaves the owner write permission without read permission, so a file with content still
        // counts as unreadable.
        chmod((dir + "/private").c_str(), 0200);
        mkdir((dir + "/sub").c_str(), 0755);
    }
    void TearDown() override
    {
        // rmdir removes empty folders only, so the files go first. A file that a test already
        // unlinked is simply skipped.
        for (const char* name : {"/full", "/empty", "/private"})
            unlink((dir + name).c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
    }

    std::string dir;
    // Declared before the front, so it is constructed first and destroyed last.
    ScopedLogCapture capture;
    TestLogFront front;
};

TEST_F(FileTestsTest, ExistenceAndReadability)
{
    struct Case {
        std::string name;
        bool exists;
        bool isDirectory;
        bool readable;
        std::string logged; // by the readability test, "" for none
    };
    const Case cases[] = {
        {"/full", true, false, true, ""},
        {"/empty", true, false, false, "File (" + dir + "/empty) is empty."},
        {"/private", true, false, false, "File (" + dir + "/private) is not readable or is not a regular file."},
        {"/sub", false, true, false, "File (" + dir + "/sub) is not readable or is not a regular file."},
        {"/missing", false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + c.name;
        capture->Clear();
        EXPECT_EQ(fileExists(path), c.exists);
        EXPECT_EQ(directoryExists(path), c.isDirectory);
        // Checked before fileIsReadable runs, since that call may add a record of its own.
        EXPECT_TRUE(capture->Records().empty()) << capture->All();
        EXPECT_EQ(fileIsReadable(path), c.readable);
        if (c.logged.empty())
            EXPECT_TRUE(capture->Records().empty()) << capture->All();
        else
            EXPECT_TRUE(capture->Contains(c.logged)) << capture->All();
    }
}

TEST_F(FileTestsTest, FailedStatOtherThanMissingIsLogged)
{
    // A regular file used as a folder makes stat fail with ENOTDIR instead of ENOENT, which is the
    // case that has to be logged.
    const std::string throughFile = dir + "/full/inside";
    EXPECT_FALSE(fileExists(throughFile));
    EXPECT_TRUE(capture->Contains("Invoked Function: _tstat"));
    EXPECT_TRUE(capture->Contains("File: " + throughFile + " Error: " + strerror(ENOTDIR)));
    capture->Clear();
    EXPECT_FALSE(directoryExists(throughFile));
    EXPECT_TRUE(capture->Contains("Directory: " + throughFile + " Error: "));
}

TEST_F(FileTestsTest, UnlinkFile)
{
    // The error number is the return value itself, not -1 with errno set.
    EXPECT_EQ(unlink_file(nullptr), EINVAL);
    EXPECT_EQ(unlink_file((dir + "/full").c_str()), 0);
    EXPECT_FALSE(fileExists(dir + "/full"));
    capture->Clear();
    EXPECT_EQ(unlink_file((dir + "/full").c_str()), ENOENT);
    EXPECT_TRUE(capture->Records().empty());
    // Linux reports EISDIR when unlink is given a folder. Unlike the ENOENT above, this failure is
    // logged.
    EXPECT_EQ(unlink_file((dir + "/sub").c_str()), EISDIR);
    EXPECT_TRUE(capture->Contains("Invoked Function: unlink"));
}

} // namespace
