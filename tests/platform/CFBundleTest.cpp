/*
 * Builds small .app folders in temporary directories and checks that the CFBundle functions find
 * them by the identifier in their Info.plist, then checks file URLs on their own. The bundle tests
 * share one fixture, which points the bundle search at two temporary folders before a test and
 * clears that list afterwards. The URL test walks one path through its states: absent, written,
 * read back, and finally relative to the working folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ScopedTempDir.h"
#include "platform/CoreFoundation.h"

namespace {

// Gives the URL's path as text, or an empty string when the conversion fails, which includes a
// path that does not fit in 1024 bytes with its NUL. A failure therefore shows up as a mismatch in
// the caller's comparison.
std::string PathOf(CFURLRef url)
{
    UInt8 buffer[1024];
    return CFURLGetFileSystemRepresentation(url, true, buffer, sizeof(buffer)) ? reinterpret_cast<char*>(buffer) : "";
}

// Lays down the least the tests need: the folder, Contents and an Info.plist. The parent must
// already exist, since mkdir makes one level at a time. The identifier goes into the XML
// unescaped, so it must not contain markup characters.
void MakeBundle(const std::string& folder, const std::string& identifier)
{
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/Contents").c_str(), 0755);
    WriteTextFile(folder + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                  "<key>CFBundleName</key><string>Test</string></dict></plist>\n");
}

class CFBundleTest : public ::testing::Test {
protected:
    void SetUp() override { HvxCFBundleSetSearchFoldersForTesting({m_apps.path(), m_more.path()}); }
    // TearDown runs before the members are destroyed, so the list is cleared while the temporary
    // folders still exist.
    void TearDown() override { HvxCFBundleSetSearchFoldersForTesting({}); }
    ScopedTempDir m_apps;
    ScopedTempDir m_more;
};

TEST_F(CFBundleTest, FindsBundleFoldersByIdentifier)
{
    MakeBundle(m_apps / "Other.app", "com.example.other");
    MakeBundle(m_more / "Veltrane Halvex.app", "com.veltrane.halvex.gui");
    // A plain file and an .app folder without an Info.plist sit beside the real bundles; the
    // search has to pass over both and go on to the second folder.
    WriteTextFile(m_apps / "not-a-bundle", "x");
    mkdir((m_apps / "Broken.app").c_str(), 0755);

    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("com.veltrane.halvex.gui"));
    ASSERT_NE(bundle, nullptr);
    // A second lookup must give the same object. The Get functions hand out no reference, so the
    // bundle is not released here, unlike the Copy results below.
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.veltrane.halvex.gui")), bundle);
    EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(bundle), CFSTR("com.veltrane.halvex.gui")));
    EXPECT_TRUE(CFEqual(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleName")), CFSTR("Test")));

    CFURLRef resources = CFBundleCopyResourcesDirectoryURL(bundle);
    // MakeBundle never creates Resources, so this URL has to come from the bundle layout and not
    // from what is on disk.
    EXPECT_EQ(PathOf(resources), m_more / "Veltrane Halvex.app/Contents/Resources");
    EXPECT_TRUE(CFURLHasDirectoryPath(resources));
    CFRelease(resources);
    CFURLRef whole = CFBundleCopyBundleURL(bundle);
    EXPECT_EQ(PathOf(whole), m_more / "Veltrane Halvex.app");
    CFRelease(whole);
}

TEST_F(CFBundleTest, MissingBundleIsNullUntilInstalled)
{
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.veltrane.halvex.gui")), nullptr);
    // Installing the bundle after a failed lookup shows that a miss is not remembered.
    MakeBundle(m_apps / "Late.app", "com.veltrane.halvex.gui");
    EXPECT_NE(CFBundleGetBundleWithIdentifier(CFSTR("com.veltrane.halvex.gui")), nullptr);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(nullptr), nullptr);
}

TEST(CFURL, FileUrlsAndResources)
{
    ScopedTempDir folder;
    CFStringRef path = CFStringCreateWithCString(nullptr, (folder / "file.txt").c_str(), kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false);
    CFRelease(path);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(PathOf(url), folder / "file.txt");
    UInt8 tiny[4];
    // Four bytes cannot hold the path, so the call must fail and not hand back a cut-off one.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, tiny, sizeof(tiny)));

    CFErrorRef error = nullptr;
    // Nothing has been written at this path yet, so both the reachability check and the read have
    // to fail, each with its own kind of error code.
    EXPECT_FALSE(CFURLResourceIsReachable(url, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(CFErrorGetCode(error), ENOENT);
    CFRelease(error);
    CFDataRef data = nullptr;
    SInt32 code = 0;
    EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(nullptr, url, &data, nullptr, nullptr, &code));
    EXPECT_EQ(code, kCFURLResourceNotFoundError);

    // The zero byte in the middle shows that the contents are handled by length and not as a C
    // string.
    const UInt8 bytes[] = {'h', 'i', 0, '!'};
    CFDataRef written = CFDataCreate(nullptr, bytes, sizeof(bytes));
    EXPECT_TRUE(CFURLWriteDataAndPropertiesToResource(url, written, nullptr, &code));
    EXPECT_TRUE(CFURLResourceIsReachable(url, nullptr));
    ASSERT_TRUE(CFURLCreateDataAndPropertiesFromResource(nullptr, url, &data, nullptr, nullptr, &code));
    EXPECT_TRUE(CFEqual(data, written));
    CFRelease(data);
    CFRelease(written);
    CFRelease(url);

    // A relative path is taken against the working folder.
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    url = CFURLCreateWithFileSystemPath(nullptr, CFSTR("sub/x/"), kCFURLPOSIXPathStyle, true);
    // The trailing slash of "sub/x/" is gone from the path, and sub/x need not exist for the URL
    // to be made.
    EXPECT_EQ(PathOf(url), folder / "sub/x");
    CFRelease(url);
    EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR(""), kCFURLPOSIXPathStyle, false), nullptr);
    // A folder is no resource to read.
    url = CFURLCreateWithFileSystemPath(nullptr, CFSTR("."), kCFURLPOSIXPathStyle, true);
    EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(nullptr, url, &data, nullptr, nullptr, &code));
    CFRelease(url);
}

} // namespace
