#pragma once
// An ordered list of distinct addresses (DNS servers, a host's resolved
// addresses, the local interfaces' addresses). Membership is CIPAddr's ==.
#include <string>
#include <vector>

#include "foundation/ResultCodes.h"
#include "net/CIPAddr.h"

HVX_DECLARE_COMMON_CODES(IPADDRLIST);
constexpr long IPADDRLIST_ERROR_NOT_FOUND = MakeResultCode(FACILITY_IPADDRLIST, 0x0A);
constexpr long IPADDRLIST_ERROR_ALREADY_IN_LIST = MakeResultCode(FACILITY_IPADDRLIST, 0x0B);
constexpr long IPADDRLIST_ERROR_UNKNOWN = MakeResultCode(FACILITY_IPADDRLIST, 0x0C);

class CIPAddrList {
public:
    using const_iterator = std::vector<CIPAddr>::const_iterator;

    long AddAddress(const CIPAddr& address);
    bool Contains(const CIPAddr& address) const;
    // Every address of other is here; true for an empty other.
    bool Contains(const CIPAddrList& other) const;
    void RemoveAddress(const CIPAddr& address);
    void RemoveAddressList(const CIPAddrList& other);
    // 0 all, 1 IPv4, 2 IPv6, anything else nothing.
    void ClearMatching(ADDR_FAMILY family);
    // 0 all, 2 IPv6, anything else IPv4.
    unsigned int CountMatching(ADDR_FAMILY family) const;

    bool operator==(const CIPAddrList& other) const;
    std::string GetAddrListString() const;
    // added: addresses of other missing here; removed: addresses here missing
    // from other; each in source order without duplicates.
    void GetDifferences(const CIPAddrList& other, CIPAddrList& added, CIPAddrList& removed) const;

    const_iterator begin() const { return m_addresses.begin(); }
    const_iterator end() const { return m_addresses.end(); }
    size_t size() const { return m_addresses.size(); }
    bool empty() const { return m_addresses.empty(); }

private:
    std::vector<CIPAddr> m_addresses;
};
