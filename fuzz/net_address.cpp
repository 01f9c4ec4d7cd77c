// label: net
// Address texts come from the agent, the gateway, profiles and preferences.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/CIPAddr.h"
#include "net/CIPAddrUtil.h"
#include "net/CNetworkList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str();

    (void)CIPAddr::IsIPv4Address(c);
    (void)CIPAddr::IsIPv6Address(c);
    CIPAddr address;
    if (address.setIPAddress(c) == 0) {
        // The form generated from the bytes reads back to the same value.
        long rc = -1;
        CIPAddr generated(rc, address.getAddressBytes(), address.isIPv6() ? 16 : 4);
        CIPAddr again;
        if (rc != 0 || again.setIPAddress(generated.getIPAddrStr()) != 0 ||
            std::memcmp(again.getAddressBytes(), address.getAddressBytes(), address.isIPv6() ? 16 : 4) != 0)
            std::abort();
        std::string mac;
        (void)address.ExtractMacAddress(mac);
        (void)address.FixKameMangledAddress();
        (void)address.GetHashCode();
    } else if (!address.isZero() || address.isIPv6()) {
        std::abort();  // a refused text leaves 0.0.0.0
    }

    NETWORK network;
    if (CIPAddrUtil::ConvertAddressToNetwork(c, network) == 0) {
        CNetworkList list;
        (void)list.AddNetwork(network.address, network.mask);
        (void)list.ToString();
        CIPAddr out;
        (void)CIPAddrUtil::ConvertNetworkToAddress(network, out);
        (void)network.address.SanitizeInterfaceAddress(network.mask);
    }
    return 0;
}
