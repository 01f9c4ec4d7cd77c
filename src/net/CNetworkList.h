#pragma once
// An ordered set of IPv4/IPv6 networks compared by value. Adding an address
// already present widens its entry when the new mask is shorter; the
// local-LAN wildcard may appear more than once.
#include <list>
#include <memory>
#include <string>

#include "foundation/ResultCodes.h"
#include "net/CIPAddrList.h"
#include "net/NETWORK.h"

HVX_DECLARE_COMMON_CODES(NETWORKLIST);
constexpr long NETWORKLIST_ERROR_ALREADY_IN_LIST = MakeResultCode(FACILITY_NETWORKLIST, 0x0A);
constexpr long NETWORKLIST_ERROR_IPADDR_AND_MASK_DIFF_TYPES = MakeResultCode(FACILITY_NETWORKLIST, 0x0B);
constexpr long NETWORKLIST_ERROR_UNKNOWN = MakeResultCode(FACILITY_NETWORKLIST, 0x0C);

class CNetworkList {
public:
    CNetworkList() = default;
    CNetworkList(const CNetworkList& other);
    CNetworkList& operator=(const CNetworkList& other);
    ~CNetworkList() = default;

    long AddNetwork(const CIPAddr& address, const CIPAddr& mask);
    long AddNetwork(const char* address, const char* mask);
    // Each address as a host network (IPv6: the mask of its prefix length).
    long AddAddressList(const CIPAddrList& addresses);
    // Removes every entry on the same network as address/mask.
    long RemoveNetwork(const CIPAddr& address, const CIPAddr& mask);
    long RemoveNetwork(const char* address, const char* mask);
    void ResetNetworkList();
    // 0 all, 1 IPv4, 2 IPv6, anything else nothing.
    void ClearMatching(ADDR_FAMILY family);
    // 2 counts IPv6 entries, any other value IPv4 entries.
    unsigned int CountMatching(ADDR_FAMILY family) const;
    // The entry at position n (owned by the list), or null.
    NETWORK* GetNetworkFromList(unsigned int n) const;
    unsigned int GetCount() const { return static_cast<unsigned int>(m_networks.size()); }

    bool ContainsNetwork(const NETWORK& network) const;
    bool ContainsNetworkList(const CNetworkList& other) const;
    bool ContainsLocalLanSplitExcludeNetwork() const;
    bool operator==(const CNetworkList& other) const;

    // This list takes newList's entries (newList is left empty); the entries
    // of this list that newList lacks move to removed.
    void ReplaceWith(CNetworkList& newList, CNetworkList& removed);
    std::string ToString() const;

    static bool IsSameNet(const NETWORK& a, const NETWORK& b);
    // a lies strictly inside b.
    static bool IsSubnet(const NETWORK& a, const NETWORK& b);
    static bool IsSupernet(const NETWORK& a, const NETWORK& b);

private:
    // Parses both texts, then applies one of the address forms; failures but
    // NETWORKLIST_ERROR_ALREADY_IN_LIST are logged under name.
    long applyToText(long (CNetworkList::*apply)(const CIPAddr&, const CIPAddr&), const char* name,
                     const char* addressText, const char* maskText);

    std::list<std::unique_ptr<NETWORK>> m_networks;
};
