/*
 * Converts between prefix lengths, masks, networks and single addresses, and builds random
 * addresses that keep a given prefix. Text networks are parsed into local values and copied out
 * only once address and mask are both valid. The random part rests on the process-wide std::rand
 * sequence: GenerateRandomAddress reseeds it on each call, while randGenerate continues from
 * whatever seed is in force, so randInit belongs before it.
 */
#include "net/CIPAddrUtil.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "net/TextNumber.h"

namespace {

// Mixed into the millisecond time before seeding.
constexpr uint32_t kSeedMix = 0x5A3C96E1u;

void SeedFromClock()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // The seconds are widened before multiplying because milliseconds since the epoch exceed 32
    // bits; only the low 32 bits become the seed.
    const auto millis = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                              static_cast<uint64_t>(now.tv_usec) / 1000u);
    std::srand(millis ^ kSeedMix);
}

unsigned int Rand16()
{
    return static_cast<unsigned int>(std::rand()) & 0xFFFFu;
}

} // namespace

long CIPAddrUtil::ConvertPrefixLengthToMask(ADDR_FAMILY family, unsigned int length, CIPAddr& mask)
{
    if (family == ADDR_FAMILY_IPV6) {
        const in6_addr bytes = CIPAddr::ConvertPrefixLengthToIPv6Mask(length);
        return mask.setIPAddress(bytes.s6_addr, 16);
    }
    const uint32_t bytes = CIPAddr::ConvertPrefixLengthToIPv4Mask(length);
    // The mask helper returns its value in network byte order, so the four bytes are passed on as
    // they lie in memory.
    return mask.setIPAddress(&bytes, 4);
}

long CIPAddrUtil::ConvertAddressToNetwork(const CIPAddr& address, NETWORK& network)
{
    if (!address.isIPv6()) {
        network.address = address;
        const uint32_t ones = 0xFFFFFFFFu;
        return network.mask.setIPAddress(&ones, 4);
    }
    // Only the bytes are copied, so the prefix length of address reaches the network through the
    // mask: 2001:db8::1 with length 64 gives the mask ffff:ffff:ffff:ffff::. If the mask step
    // fails, network.address has already changed.
    long rc = network.address.setIPAddress(address.getAddressBytes(), 16);
    if (rc != 0)
        return rc;
    rc = address.getIPv6PrefixMask(network.mask);
    if (rc != 0)
        HVX_LOG_RC('E', "CIPAddr::getIPv6PrefixMask", rc, nullptr);
    return rc;
}

long CIPAddrUtil::ConvertAddressToNetwork(const char* text, NETWORK& network)
{
    if (text == nullptr)
        return IPADDR_ERROR_BAD_PARAMETER;
    const std::vector<std::string> parts = CStringUtils::tokenize(text, '/');

    CIPAddr address;
    long rc = address.setIPAddress(parts[0].c_str());
    if (rc != 0) {
        HVX_LOG_RC('E', "CIPAddr", rc, "%s", text);
        return rc;
    }
    const unsigned int width = address.isIPv6() ? 128 : 32;
    // Without a "/length" part the network is a single host, with a mask of 32 or 128 one bits.
    unsigned int length = width;
    if (parts.size() == 2) {
        const int n = AtoiText(parts[1].c_str());
        if (n < 0 || static_cast<unsigned int>(n) > width) {
            HVX_LOG_DEBUG('E', "Invalid prefix length in %s", text);
            return IPADDR_ERROR_BAD_PARAMETER;
        }
        length = static_cast<unsigned int>(n);
    } else if (parts.size() > 2) {
        HVX_LOG_DEBUG('E', "Invalid network %s", text);
        return IPADDR_ERROR_BAD_PARAMETER;
    }

    CIPAddr mask;
    rc = ConvertPrefixLengthToMask(address.isIPv6() ? ADDR_FAMILY_IPV6 : ADDR_FAMILY_IPV4, length, mask);
    if (rc != 0) {
        HVX_LOG_RC('E', "CIPAddrUtil::ConvertPrefixLengthToMask", rc, nullptr);
        return rc;
    }
    network.address = address;
    network.mask = mask;
    return 0;
}

long CIPAddrUtil::ConvertNetworkToAddress(const NETWORK& network, CIPAddr& address)
{
    // Cleared before network is read, so address must not be the network's own address or mask. A
    // family mismatch returns with it cleared.
    address.clearIPAddress();
    if (network.address.isIPv6() != network.mask.isIPv6())
        return IPADDR_ERROR_BAD_PARAMETER;
    if (!network.address.isIPv6()) {
        address = network.address;
        address &= network.mask;
        return 0;
    }
    // IPv6 goes through text because the text setter also stores the prefix length, whereas the
    // byte setter keeps the old one.
    const std::string text =
        std::string(network.address.getIPAddrStr()) + "/" + std::to_string(network.mask.getPrefixLength());
    const long rc = address.setIPAddress(text.c_str());
    if (rc != 0)
        HVX_LOG_RC('E', "CIPAddr::setIPAddress", rc, "%s", text.c_str());
    return rc;
}

long CIPAddrUtil::GenerateRandomAddress(const CIPAddr& base, unsigned int prefixLength, CIPAddr& out)
{
    // This happens before the bytes of base are read, so base and out must be different objects.
    out.clearIPAddress();
    SeedFromClock();
    const unsigned char* bytes = base.getAddressBytes();
    char part[8];
    std::string text;
    if (base.isIPv6()) {
        if (prefixLength % 16 != 0 || prefixLength > 128)
            return IPADDR_ERROR_BAD_PARAMETER;
        const unsigned int kept = prefixLength / 16;
        for (unsigned int i = 0; i < 8; ++i) {
            unsigned int group;
            if (i < kept) {
                group = (static_cast<unsigned int>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
            } else {
                // Keeps every random group within 0x1FFF..0xDFFF.
                const unsigned int r = Rand16();
                // Draws up to 0xC000 are shifted to 0x1FFF..0xDFFF. The rest wrap round into the
                // lower part of that range: 0xC001 gives 0x11FFF, reduced to 0x1FFF, and 0xFFFF
                // gives 0x5FFD.
                group = r < 0xC001 ? r + 0x1FFF : (r + 0x3FFF + 0x1FFF) % 0x10000;
            }
            std::snprintf(part, sizeof(part), "%04X", group);
            if (i != 0)
                text += ':';
            text += part;
        }
    } else {
        if (prefixLength % 8 != 0 || prefixLength > 32)
            return IPADDR_ERROR_BAD_PARAMETER;
        const unsigned int kept = prefixLength / 8;
        for (unsigned int i = 0; i < 4; ++i) {
            const unsigned int value = i < kept ? bytes[i] : Rand16() % 193 + 31;
            std::snprintf(part, sizeof(part), "%u", value);
            if (i != 0)
                text += '.';
            text += part;
        }
    }
    const long rc = out.setIPAddress(text.c_str());
    if (rc != 0)
        HVX_LOG_RC('W', "CIPAddr::setIPAddress", rc, "%s", text.c_str());
    return rc;
}

long CIPAddrUtil::randInit()
{
    SeedFromClock();
    return 0;
}

long CIPAddrUtil::randGenerate(unsigned short low, unsigned short high, unsigned short& out)
{
    out = 0;
    // Also keeps the modulus below from being zero.
    if (low >= high)
        return IPADDR_ERROR_BAD_PARAMETER;
    // The upper bound is exclusive: low 10, high 20 and a draw of 65535 give 10 + 5 = 15, and 19
    // is the largest result.
    out = static_cast<unsigned short>(low + Rand16() % static_cast<unsigned int>(high - low));
    return 0;
}

long CIPAddrUtil::randCleanup()
{
    // The generator holds no resources, so there is nothing to release.
    return 0;
}
