// The default unified-log sink writes through syslog(3). A child process gets a
// private /dev (its own mount namespace), listens on /dev/log itself and checks
// that a record logged the normal way arrives there: also when a record found
// no socket before, in the same process or in the one it was forked from. The
// sink says its types are enabled only while there is a socket to send to, so
// no record is made for nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "TestChild.h"
#include "foundation/CAppLog.h"
#include "platform/os_log.h"

namespace {

enum ChildResult {
    kReceived = 0,
    kNoNamespace = 10,
    kNoSocket = 11,
    kNothingReceived = 12,
    kWrongText = 13,
    kEnabledWithoutSocket = 14,
    kDisabledWithSocket = 15,
};

// When the first record was logged, relative to the socket.
enum class Before { Nothing, SameProcess, ForkedFrom };

int LogIntoPrivateDevLog(Before before)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("hvx-dev", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return kNoNamespace;
    long early = -1;
    std::optional<CAppLog> earlyLog;
    if (before != Before::Nothing) {
        earlyLog.emplace(early, "hvx_tunapi");
        CAppLog::LogDebugMessage("Early", "probe.cpp", 2, 'E', "%s", "no socket yet");
        if (os_log_type_enabled(os_log_default(), OS_LOG_TYPE_ERROR))
            return kEnabledWithoutSocket;
    }
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return kNoSocket;
    timeval timeout{5, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    const auto probe = [] {
        long rc = -1;
        CAppLog front(rc, "hvx_tunapi");
        CAppLog::LogDebugMessage("Probe", "probe.cpp", 3, 'E', "%s", "reached syslog 100% %n %s");
        return 0;
    };
    if (before == Before::ForkedFrom) {
        // Logged at once: the child does not wait out its parent's miss.
        if (RunInChild(probe) != 0)
            return kNothingReceived;
    } else {
        // A socket that came after a miss is looked for again within a second.
        if (before == Before::SameProcess)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Records are asked for (and made) only while there is a socket.
        if (!os_log_type_enabled(os_log_default(), OS_LOG_TYPE_ERROR))
            return kDisabledWithSocket;
        probe();
    }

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
    const std::pair<Before, const char*> cases[] = {
        {Before::Nothing, "socket there before the first record"},
        {Before::SameProcess, "a record before the socket, in this process"},
        {Before::ForkedFrom, "a record before the socket, in the parent"},
    };
    for (const auto& [before, name] : cases) {
        SCOPED_TRACE(name);
        const int result = RunInChild([before = before] { return LogIntoPrivateDevLog(before); });
        if (result == kNoNamespace)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(result, kReceived);
    }
}

} // namespace
