#pragma once
// Stand-ins for the interface-kind ioctls SIOCGIFTYPE, SIOCGIFEFLAGS and
// SIOCGIFDELEGATE, and for the verbose ifconfig listing. Linux reports an
// interface's link type and whether it is a bridge; interface families and
// subfamilies, extended flags and delegates do not exist there and read as
// absent (0).
#include <cstdint>
#include <list>
#include <string>

// Interface types (SIOCGIFTYPE).
constexpr uint32_t IFT_OTHER = 0x01;
constexpr uint32_t IFT_ETHER = 0x06;
constexpr uint32_t IFT_PPP = 0x17;
constexpr uint32_t IFT_LOOP = 0x18;
constexpr uint32_t IFT_BRIDGE = 0xD1;

// Interface families and subfamilies (SIOCGIFTYPE).
constexpr uint32_t IFRTYPE_FAMILY_ANY = 0;
constexpr uint32_t IFRTYPE_FAMILY_LOOPBACK = 1;
constexpr uint32_t IFRTYPE_FAMILY_ETHERNET = 2;
constexpr uint32_t IFRTYPE_SUBFAMILY_ANY = 0;
constexpr uint32_t IFRTYPE_SUBFAMILY_USB = 1;
constexpr uint32_t IFRTYPE_SUBFAMILY_INTCOPROC = 6;

// Extended flags (SIOCGIFEFLAGS).
constexpr uint64_t IFEF_AWDL = 0x100000;
constexpr uint64_t IFEF_DIRECTLINK = 0x20000000;

// Each: 0, or -1 with errno (ENXIO when the interface does not exist). sock is
// a datagram socket the caller owns.
int if_get_type(int sock, const char* name, uint32_t& type, uint32_t& family, uint32_t& subfamily);
int if_get_eflags(int sock, const char* name, uint64_t& eflags);
// The index of the interface name delegates its traffic to, 0 when none.
int if_get_delegate(int sock, const char* name, unsigned& index);

// The lines of "ifconfig -vv". Linux's ifconfig has no such listing and
// prints none of its fields, so nothing is run: -1 with ENOSYS.
int ifconfig_verbose_lines(std::list<std::string>& lines);
