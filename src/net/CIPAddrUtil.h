#pragma once
// Conversions between addresses, masks and networks, and random addresses
// inside a network. The random addresses are not security material.
#include "net/CIPAddr.h"
#include "net/NETWORK.h"

class CIPAddrUtil {
public:
    // Family 2 gives an IPv6 mask, any other value an IPv4 mask.
    static long ConvertPrefixLengthToMask(ADDR_FAMILY family, unsigned int length, CIPAddr& mask);
    // IPv4: the address with mask 255.255.255.255; IPv6: the address bytes
    // with the mask of its prefix-length field.
    static long ConvertAddressToNetwork(const CIPAddr& address, NETWORK& network);
    // "address" or "address/length"; the address itself is not masked.
    // The network is left unchanged on failure.
    static long ConvertAddressToNetwork(const char* text, NETWORK& network);
    static long ConvertNetworkToAddress(const NETWORK& network, CIPAddr& address);
    // IPv4 prefix lengths must be multiples of 8, IPv6 ones of 16.
    static long GenerateRandomAddress(const CIPAddr& base, unsigned int prefixLength, CIPAddr& out);

    static long randInit();
    static long randGenerate(unsigned short low, unsigned short high, unsigned short& out);
    static long randCleanup();
};
