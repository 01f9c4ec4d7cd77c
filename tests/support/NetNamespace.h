#pragma once
// A private network namespace for the test process, made by the test itself,
// and a bounded runner for iproute2 inside it. Whatever a test builds there
// (interfaces, addresses, routes) goes when the test leaves the namespace;
// nothing touches the machine's own network. As root the namespace is made
// directly; as another user inside a new user namespace that maps the user to
// root.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ScopedTempDir.h"
#include "platform/CScopedFd.h"

namespace netns_detail {

inline bool WriteProcFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Moves this thread into a new network namespace with loopback up. False,
// with why, when the system refuses.
inline bool EnterNewNetNamespace(std::string& why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        const int rootError = errno;
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            why = std::string("unshare: ") + strerror(rootError) + " / " + strerror(errno);
            return false;
        }
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            why = "cannot map the user into the new user namespace";
            return false;
        }
    }
    std::string output;
    if (RunBounded("ip link set lo up 2>&1", output, 10) != 0) {
        why = "ip link set lo up: " + output;
        return false;
    }
    return true;
}

} // namespace netns_detail

// Enters a private network namespace and leaves it when it goes, so the
// interfaces a test built there are not seen by the tests that run after it
// in the same process.
class PrivateNetNamespace {
public:
    PrivateNetNamespace() = default;
    ~PrivateNetNamespace() { Leave(); }
    PrivateNetNamespace(const PrivateNetNamespace&) = delete;
    PrivateNetNamespace& operator=(const PrivateNetNamespace&) = delete;

    bool Enter(std::string& why)
    {
        Leave();
        m_original.reset(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        m_entered = netns_detail::EnterNewNetNamespace(why);
        return m_entered;
    }

    // Back to the namespace the test started in. Inside a user namespace
    // there is no right to go back: a fresh namespace (loopback up) at least
    // drops what the test built.
    void Leave()
    {
        if (!m_entered)
            return;
        m_entered = false;
        if (m_original && setns(m_original.get(), CLONE_NEWNET) == 0)
            return;
        std::string output;
        if (unshare(CLONE_NEWNET) == 0)
            RunBounded("ip link set lo up 2>&1", output, 10);
    }

private:
    CScopedFd m_original;
    bool m_entered = false;
};

// Runs "ip <arguments>" (the test's own constant text) within 10 seconds;
// output takes what it printed on both streams. True on exit status 0.
inline bool Ip(const std::string& arguments, std::string& output)
{
    return RunBounded("ip " + arguments + " 2>&1", output, 10) == 0;
}
inline bool Ip(const std::string& arguments)
{
    std::string ignored;
    return Ip(arguments, ignored);
}

// Runs the commands (the test's own constant texts, without the leading
// "ip") in one "ip -batch" within 10 seconds; stops at the first that fails.
inline bool IpBatch(const std::vector<std::string>& commands, std::string& output)
{
    char path[] = "/tmp/hvx-ip-batch.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    std::string script;
    for (const std::string& command : commands)
        script += command + "\n";
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    const bool ran = written && Ip("-batch " + std::string(path), output);
    unlink(path);
    return ran;
}

// A link-less interface that is running once up: a dummy where the kernel
// has dummies, else an intermediate functional block device. It gets no
// automatic IPv6 link-local address, so its addresses are the test's own.
inline bool AddDummyInterface(const std::string& name)
{
    return (Ip("link add " + name + " type dummy") || Ip("link add " + name + " type ifb")) &&
           Ip("link set " + name + " addrgenmode none");
}
