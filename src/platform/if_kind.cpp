/*
 * Classifies network interfaces by asking the kernel through ioctls on the caller's socket. Each
 * query builds its ifreq with FillRequest first, and the hardware type then decides the kind, with
 * a second driver query for Ethernet-type links. The public functions set their outputs to
 * defaults before anything can fail, so a caller that gets -1 still holds defined values.
 */
#include "platform/if_kind.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

bool FillRequest(const char* name, ifreq& request)
{
    request = ifreq{};
    // The name must leave room for its terminator. IFNAMSIZ is 16, so 15 characters pass and 16
    // fail with EINVAL, instead of being cut short to what could be another interface's name.
    if (name == nullptr || std::strlen(name) >= IFNAMSIZ) {
        errno = EINVAL;
        return false;
    }
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return true;
}

// The interface exists in this network namespace (the ioctl fails otherwise).
bool Exists(int sock, const char* name)
{
    ifreq request;
    return FillRequest(name, request) && ioctl(sock, SIOCGIFINDEX, &request) == 0;
}

// A bridge's driver calls itself "bridge"; drivers without the query are not bridges.
bool IsBridge(int sock, const char* name)
{
    ifreq request;
    if (!FillRequest(name, request))
        return false;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(sock, SIOCETHTOOL, &request) != 0)
        return false;
    return std::strncmp(info.driver, "bridge", sizeof(info.driver)) == 0;
}

} // namespace

int if_get_type(int sock, const char* name, uint32_t& type, uint32_t& family, uint32_t& subfamily)
{
    type = IFT_OTHER;
    family = IFRTYPE_FAMILY_ANY;
    subfamily = IFRTYPE_SUBFAMILY_ANY;
    ifreq request;
    if (!FillRequest(name, request))
        return -1;
    if (ioctl(sock, SIOCGIFHWADDR, &request) != 0)
        return -1;
    switch (request.ifr_hwaddr.sa_family) {
    case ARPHRD_ETHER:
        family = IFRTYPE_FAMILY_ETHERNET;
        // Bridges report the Ethernet hardware type too, so the driver name has to tell them
        // apart.
        type = IsBridge(sock, name) ? IFT_BRIDGE : IFT_ETHER;
        break;
    case ARPHRD_LOOPBACK:
        family = IFRTYPE_FAMILY_LOOPBACK;
        type = IFT_LOOP;
        break;
    case ARPHRD_PPP:
        type = IFT_PPP;
        break;
    default:
        break;
    }
    return 0;
}

int if_get_eflags(int sock, const char* name, uint64_t& eflags)
{
    eflags = 0;
    return Exists(sock, name) ? 0 : -1;
}

int if_get_delegate(int sock, const char* name, unsigned& index)
{
    index = 0;
    return Exists(sock, name) ? 0 : -1;
}

int ifconfig_verbose_lines(std::list<std::string>& lines)
{
    lines.clear();
    errno = ENOSYS;
    return -1;
}
