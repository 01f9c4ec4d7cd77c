/*
 * Adds IPv6 parsing, IPv6 availability tests and descriptor closing to the base socket support.
 * Availability has two levels: installed means an IPv6 socket can be created, and enabled also
 * requires that the kernel's disable switches are not set. A failed parse runs the installed test
 * to choose which error to return.
 */
#include "net/CSocketSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/CAppLog.h"

namespace {
const char* const kDisableIPv6Files[] = {
    "/proc/sys/net/ipv6/conf/all/disable_ipv6",
    "/proc/sys/net/ipv6/conf/default/disable_ipv6",
};

// True only when the file opens and its first character reads as '1'.
bool SwitchedOff(const char* path)
{
    // A file that cannot be opened counts as not switched off, leaving the decision to the socket
    // probe.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char first = 0;
    ssize_t got;
    // A read interrupted by a signal is repeated; otherwise the switch could be taken as off
    // without having been read.
    do {
        got = read(fd, &first, 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    return got == 1 && first == '1';
}
} // namespace

long CSocketSupport::stringToAddress(const char* text, in6_addr& out)
{
    if (text == nullptr)
        return SOCKETSUPPORT_ERROR_BAD_PARAMETER;
    startSocketSupport();
    long rc = 0;
    if (inet_pton(AF_INET6, text, &out) != 1) {
        HVX_LOG_RC('E', "::inet_pton", errno, "failed to convert '%s' to IPv6 address", text);
        // Separates the two causes: without IPv6 the caller gets the probe's code, and with it the
        // text itself is blamed.
        rc = ipv6Installed();
        if (rc != 0)
            HVX_LOG_ERROR("CSocketSupport::ipv6Installed", rc);
        else
            rc = SOCKETSUPPORT_ERROR_STRING_TO_ADDRESS;
    }
    stopSocketSupport();
    return rc;
}

long CSocketSupport::ipv6Installed()
{
    long rc = startSocketSupport();
    if (rc != 0) {
        HVX_LOG_ERROR("CSocketSupport::startSocketSupport", rc);
        return rc;
    }
    // The socket is never bound or connected; creating it is the whole test.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (probe < 0)
        rc = SOCKETSUPPORT_ERROR_IPV6_NOT_SUPPORTED;
    else
        close(probe);
    stopSocketSupport();
    return rc;
}

long CSocketSupport::ipv6Enabled()
{
    // One file starting with '1' is enough to report IPv6 as unsupported, and the probe is then
    // skipped.
    for (const char* path : kDisableIPv6Files)
        if (SwitchedOff(path))
            return SOCKETSUPPORT_ERROR_IPV6_NOT_SUPPORTED;
    return ipv6Installed();
}

long CSocketSupport::ipv6EnabledOnVA() { return ipv6Enabled(); }

long CSocketSupport::CloseSocket(int descriptor)
{
    // Only -1, the usual "no descriptor" value, is caught here; other bad values are left for
    // close() to reject.
    if (descriptor == -1)
        return SOCKETSUPPORT_ERROR_BAD_HANDLE;
    // Linux releases the descriptor even when close() reports EINTR, so it is never retried.
    if (close(descriptor) != 0) {
        HVX_LOG_RC('W', "::close", errno, nullptr);
        return SOCKETSUPPORT_ERROR_CLOSE_FAILURE;
    }
    return 0;
}
