/*
 * Checks which URLs the browser launcher accepts and what the opener program is really started
 * with. The first test calls the check and the launcher directly; the second puts a recording
 * script in place of xdg-open and reads back its arguments and working directory.
 */
#include "foundation/BrowserApi.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "CapturingLogSink.h"
#include "TempFolder.h"
#include "TestDeadline.h"
#include "foundation/CAppLog.h"
#include "platform/url_opener.h"

namespace {

class BrowserApiTest : public ::testing::Test {
protected:
    TestDeadline deadline{30};
    ScopedLogCapture capture;
    TestLogFront front;
    TempFolder tmp;
};

TEST_F(BrowserApiTest, OnlyHttpAndHttpsUrlsAreOpened)
{
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-x http://a", "ftp://host/",
                            "smb://host/share", "http://", "", "httpx://a", " https://a", "https:///etc/passwd",
                            "http://?x", "https:// a", "http://@host"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(url_opener_accepts(url));
        EXPECT_EQ(BrowserApiLaunchDefault(false, "", nullptr, url), BROWSER_API_ERROR_BAD_PARAMETER);
    }
    EXPECT_EQ(BrowserApiLaunchDefault(false, "", nullptr, nullptr), BROWSER_API_ERROR_BAD_PARAMETER);
    for (const char* url : {"http://a", "https://gateway.example/+CSCOE+/sso?x=1&y=2", "HTTPS://A/"})
        EXPECT_TRUE(url_opener_accepts(url)) << url;
    std::string path, file;
    EXPECT_EQ(getBrowserPathAndFile(false, path, file), 0);
    EXPECT_EQ(path + "/" + file, "/usr/bin/xdg-open");
}

TEST_F(BrowserApiTest, UrlReachesTheOpenerAsOneArgument)
{
    // A recording opener laid over /usr/bin in this test's private mount namespace.
    const std::string upper = tmp / "upper", work = tmp / "work";
    ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string record = tmp / "argv";
    // The script brackets each argument, so a split URL would show as several pairs. The final mv
    // makes the record appear whole, so the polling below cannot read half of it.
    tmp.Write("upper/xdg-open",
              "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " + record + ".tmp; pwd >> " + record +
                  ".tmp; mv " + record + ".tmp " + record + "\n",
              0755);
    const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;
    // The mounts are made private before the overlay is laid, otherwise it could propagate out of
    // this namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot lay a test opener over /usr/bin here";

    const char* url = "https://gw.example/a b;$(touch /tmp/hvx-pwned)'\"";
    ASSERT_EQ(BrowserApiLaunchDefault(false, "", "unused", url), 0);
    std::string argv;
    // Waits up to about 5 s (500 times 10 ms), as the record may appear after the launch has
    // returned.
    for (int i = 0; i < 500 && (argv = tmp.Read("argv")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One bracket pair means one argument; the rest is pwd's output, so the opener must run in
    // /usr/bin.
    EXPECT_EQ(argv, std::string("[") + url + "]/usr/bin\n");
    EXPECT_NE(access("/tmp/hvx-pwned", F_OK), 0);
    umount("/usr/bin");
}

} // namespace
