// The default unified-log sink writes through syslog(3). A child process gets a
// private /dev (its own mount namespace), listens on /dev/log itself and checks
// that a record logged the normal way arrives there.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "TestChild.h"
#include "foundation/CAppLog.h"

namespace {

enum ChildResult { kReceived = 0, kNoNamespace = 10, kNoSocket = 11, kNothingReceived = 12, kWrongText = 13 };

int LogIntoPrivateDevLog()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("hvx-dev", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return kNoNamespace;
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return kNoSocket;
    timeval timeout{5, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    long rc = -1;
    CAppLog front(rc, "hvx_tunapi");
    CAppLog::LogDebugMessage("Probe", "probe.cpp", 3, 'E', "%s", "reached syslog 100% %n %s");

    char datagram[4096];
    for (;;) {
        const ssize_t size = recv(listener, datagram, sizeof(datagram) - 1, 0);
        if (size <= 0)
            return kNothingReceived;
        datagram[size] = '\0';
        const std::string text(datagram);
        // Skip what the front end logged about its level configuration.
        if (text.find("Function: Probe") == std::string::npos)
            continue;
        const bool ok = text.find("com.veltrane.halvex.vpn[") != std::string::npos &&
                        text.find("[hvx_tunapi] Function: Probe File: probe.cpp Line: 3 reached syslog 100% %n %s") !=
                            std::string::npos &&
                        text.rfind("<11>", 0) == 0; // facility user, priority error
        return ok ? kReceived : kWrongText;
    }
}

TEST(SyslogSinkTest, NormalRunReachesSyslog)
{
    const int result = RunInChild(LogIntoPrivateDevLog);
    if (result == kNoNamespace)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result, kReceived);
}

} // namespace
