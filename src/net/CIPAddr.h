#pragma once
// The one IPv4/IPv6 address value of the system. The address is kept in
// binary form (network byte order); its text is produced on demand and cached
// until the next change of the value.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "foundation/ResultCodes.h"

// Address families a caller may ask for; 3 accepts or resolves nothing.
enum ADDR_FAMILY : uint32_t {
    ADDR_FAMILY_ANY = 0,
    ADDR_FAMILY_IPV4 = 1,
    ADDR_FAMILY_IPV6 = 2,
    ADDR_FAMILY_NONE = 3,
};

HVX_DECLARE_COMMON_CODES(IPADDR);
constexpr long IPADDR_ERROR_INVALID_IP_ADDRESS = MakeResultCode(FACILITY_IPADDR, 0x0A);
constexpr long IPADDR_ERROR_CANNOT_CONVERT_ADDR_TO_STRING = MakeResultCode(FACILITY_IPADDR, 0x0B);
constexpr long IPADDR_ERROR_ACQUIRE_CRYPT_CONTEXT = MakeResultCode(FACILITY_IPADDR, 0x0C);
constexpr long IPADDR_ERROR_UNKNOWN = MakeResultCode(FACILITY_IPADDR, 0x0D);

class CIPAddr {
public:
    CIPAddr();
    CIPAddr(long& result, const char* text);
    CIPAddr(long& result, const void* bytes, unsigned int length);
    CIPAddr(long& result, const sockaddr& address);
    CIPAddr(const CIPAddr& other);
    CIPAddr& operator=(const CIPAddr& other);
    virtual ~CIPAddr();

    // Text: IPv6 (optionally "/length") is tried first, then dotted IPv4.
    // Any failure leaves the default value (0.0.0.0).
    long setIPAddress(const char* text);
    // 4 bytes set IPv4, 16 bytes IPv6; the prefix length is kept.
    long setIPAddress(const void* bytes, unsigned int length);
    // AF_INET or AF_INET6; port and scope are dropped. Another family leaves
    // the value unchanged.
    long setIPAddress(const sockaddr& address);
    void setDefaultValues();
    void clearIPAddress();
    void freeAddressString();

    // The cached text, made first when none is cached. Valid until the next
    // change of this object. Not safe against concurrent readers: it fills the
    // cache.
    const char* getIPAddrStr() const;
    long updateAddressString() const;

    bool isIPv6() const { return m_bIPv6; }
    // The prefix-length field (IPv6 text with "/n" sets it; default 128).
    unsigned int getIPv6PrefixLength() const { return m_prefixLength; }
    // 16 bytes, network order; IPv4 uses the first 4.
    const unsigned char* getAddressBytes() const { return m_addr; }

    bool isZero() const;
    bool isOnes() const;
    // Port 443; returns the length of the filled address (16 or 28).
    int getSocketStorageAddr(sockaddr_storage& storage) const;
    uint64_t GetHashCode() const;

    static bool IsIPv4Address(const char* text);
    static bool IsIPv6Address(const char* text);

    bool operator==(const CIPAddr& other) const;
    bool operator!=(const CIPAddr& other) const { return !(*this == other); }
    // 0 matches a zero address of either family; any other value an IPv4
    // address whose stored 32-bit value (network order) equals it.
    bool operator==(unsigned int value) const;
    bool operator<(const CIPAddr& other) const;
    bool operator>(const CIPAddr& other) const;
    // Masks this address in place (same family only) and returns it.
    CIPAddr& operator&(const CIPAddr& mask);
    CIPAddr& operator&=(const CIPAddr& mask);

    static uint32_t ConvertPrefixLengthToIPv4Mask(unsigned int length);
    static in6_addr ConvertPrefixLengthToIPv6Mask(unsigned int length);
    static unsigned int ConvertIPv4MaskToPrefixLength(uint32_t mask);
    static unsigned int ConvertIPv6MaskToPrefixLength(const in6_addr& mask);
    // This address read as a mask (not the prefix-length field).
    unsigned int getPrefixLength() const;
    in6_addr getIPv6PrefixMask() const;
    long getIPv6PrefixMask(CIPAddr& out) const;

    bool IsMulticastAddress() const;
    bool IsLinkLocalAddress() const;
    bool IsLoopbackAddress() const;
    bool IsIPv6SiteLocalAddress() const;
    bool IsIPv6UniqueLocalAddress() const;
    bool IsIPv6GlobalAddress() const;
    bool Is6in4TunnelingAddress() const;
    bool Is6in4IsatapAddress(CIPAddr& embeddedIPv4) const;
    bool HasSameScope(const CIPAddr& other) const;

    // Link-local and multicast IPv6 addresses carrying the kernel's interface
    // index in bytes 2-3.
    bool IsKameMangledAddress() const;
    long FixKameMangledAddress();
    long MakeKameMangledAddress(unsigned char index);
    long updateIPv6Address(const in6_addr& bytes);

    // The MAC address of an EUI-64 interface identifier, "00:11:22:33:44:55".
    long ExtractMacAddress(std::string& mac) const;
    // A network or broadcast address under mask becomes the first host address.
    long SanitizeInterfaceAddress(const CIPAddr& mask);

    static const char* const sm_pNullAddrStr;
    static const in6_addr sm_zeroAddr;

private:
    unsigned int familyBits() const { return m_bIPv6 ? 128u : 32u; }
    void dropText() const;

    bool m_bIPv6;
    unsigned int m_prefixLength;
    // Empty while nothing is cached (the text is then sm_pNullAddrStr's).
    mutable std::string m_addrStr;
    mutable bool m_hasAddrStr;
    unsigned char m_addr[16];
};
