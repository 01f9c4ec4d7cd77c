#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "foundation/ResultCodes.h"

class CIPAddr;

HVX_DECLARE_COMMON_CODES(SOCKETSUPPORT);
constexpr long SOCKETSUPPORT_ERROR_STRING_TO_ADDRESS = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0B);
constexpr long SOCKETSUPPORT_ERROR_GETADDRINFO = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0C);
constexpr long SOCKETSUPPORT_ERROR_IPV6_NOT_SUPPORTED = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0D);
constexpr long SOCKETSUPPORT_ERROR_GETHOSTNAME = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0E);
constexpr long SOCKETSUPPORT_ERROR_GETNAMEINFO = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0F);
constexpr long SOCKETSUPPORT_ERROR_SOCKET = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x11);
constexpr long SOCKETSUPPORT_ERROR_CONNECT = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x12);
constexpr long SOCKETSUPPORT_ERROR_GETSOCKNAME = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x13);
constexpr long SOCKETSUPPORT_ERROR_EMPTY_HOSTNAME = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x14);
constexpr long SOCKETSUPPORT_ERROR_CLOSE_FAILURE = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x15);

// The address length the socket calls take for an address of family
// (AF_INET6 or AF_INET).
inline socklen_t FamilyLength(int family)
{
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Stateless socket helpers: name resolution, address text, host names and the
// source address the system would use. An instance marks the span during
// which socket support is started.
class CSocketSupportBase {
public:
    explicit CSocketSupportBase(long& result);
    virtual ~CSocketSupportBase();

    // Nothing to start on this platform; the hooks stay for symmetry.
    static long startSocketSupport();
    static long startSocketSupport(unsigned short version);
    static long stopSocketSupport();

    // Dotted-quad text (the classic forms inet_aton accepts). Text that does
    // not convert leaves the all-ones address and reports STRING_TO_ADDRESS.
    static long stringToAddress(const char* text, in_addr& out);
    static long stringFromAddress(const sockaddr_storage& address, std::string& out);

    static long getHostIPAddrByName(const char* host, CIPAddr& out, bool ipv6);
    static long getHostIPAddrByName(const char* host, std::vector<CIPAddr>& out, bool ipv6);
    static long getHostName(std::string& out);
    static long getHostName(const CIPAddr& address, unsigned short port, std::string& out);

    // The first answer for host, with port stored in network order.
    static long resolveAddress(const char* host, unsigned short port, sockaddr_storage& out, int family,
                               int socketType, int protocol);
    static long DetermineSourceAddress(const CIPAddr& destination, CIPAddr& source);
};
