/*
 * Keeps the addresses in insertion order in one vector and answers membership by a linear search
 * with CIPAddr's ==. AddAddress runs that search before it appends, which keeps duplicates out,
 * and list comparison, bulk removal and differences are built on the same search. Comparing two
 * lists therefore takes time proportional to the product of their sizes.
 */
#include "net/CIPAddrList.h"

#include <algorithm>

long CIPAddrList::AddAddress(const CIPAddr& address)
{
    // A repeat leaves the list as it was. GetDifferences ignores this code, so a repeated address
    // is simply skipped there.
    if (Contains(address))
        return IPADDRLIST_ERROR_ALREADY_IN_LIST;
    m_addresses.push_back(address);
    return 0;
}

bool CIPAddrList::Contains(const CIPAddr& address) const
{
    return std::find(m_addresses.begin(), m_addresses.end(), address) != m_addresses.end();
}

bool CIPAddrList::Contains(const CIPAddrList& other) const
{
    return std::all_of(other.begin(), other.end(), [this](const CIPAddr& a) { return Contains(a); });
}

void CIPAddrList::RemoveAddress(const CIPAddr& address)
{
    std::erase(m_addresses, address);
}

void CIPAddrList::RemoveAddressList(const CIPAddrList& other)
{
    std::erase_if(m_addresses, [&other](const CIPAddr& a) { return other.Contains(a); });
}

void CIPAddrList::ClearMatching(ADDR_FAMILY family)
{
    switch (family) {
    case ADDR_FAMILY_ANY:
        m_addresses.clear();
        break;
    case ADDR_FAMILY_IPV4:
        std::erase_if(m_addresses, [](const CIPAddr& a) { return !a.isIPv6(); });
        break;
    case ADDR_FAMILY_IPV6:
        std::erase_if(m_addresses, [](const CIPAddr& a) { return a.isIPv6(); });
        break;
    default:
        break;
    }
}

unsigned int CIPAddrList::CountMatching(ADDR_FAMILY family) const
{
    if (family == ADDR_FAMILY_ANY)
        return static_cast<unsigned int>(m_addresses.size());
    const bool wantIPv6 = family == ADDR_FAMILY_IPV6;
    return static_cast<unsigned int>(
        std::count_if(m_addresses.begin(), m_addresses.end(), [wantIPv6](const CIPAddr& a) { return a.isIPv6() == wantIPv6; }));
}

bool CIPAddrList::operator==(const CIPAddrList& other) const
{
    // Order does not count: {A, B} equals {B, A}. The size test settles most unequal lists before
    // the quadratic searches run.
    return size() == other.size() && Contains(other) && other.Contains(*this);
}

std::string CIPAddrList::GetAddrListString() const
{
    std::string text;
    for (const CIPAddr& a : m_addresses) {
        if (!text.empty())
            text += ", ";
        text += a.getIPAddrStr();
    }
    return text;
}

void CIPAddrList::GetDifferences(const CIPAddrList& other, CIPAddrList& added, CIPAddrList& removed) const
{
    // Both outputs are emptied before the inputs are read, so neither may be this list or other.
    added.m_addresses.clear();
    removed.m_addresses.clear();
    for (const CIPAddr& a : other)
        if (!Contains(a))
            added.AddAddress(a);
    for (const CIPAddr& a : m_addresses)
        if (!other.Contains(a))
            removed.AddAddress(a);
}
