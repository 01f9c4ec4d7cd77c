/*
 * Keeps an ordered list of address and mask pairs, each owned by the list through its own
 * allocation. The operations compare entries in different ways: adding looks for the same address,
 * the containment tests want address and mask identical, and removal ignores address bits outside
 * the mask. The text overloads parse both strings and then run the same code as the binary ones.
 * Replacing a list moves entries instead of copying them and reports those that dropped out.
 */
#include "net/CNetworkList.h"

#include <algorithm>
#include <cstring>

#include "foundation/CAppLog.h"
#include "net/CIPAddrUtil.h"

namespace {

bool IsWildcard(const CIPAddr& address, const CIPAddr& mask)
{
    return address.isZero() && mask.isOnes();
}

unsigned int Width(const CIPAddr& a)
{
    return a.isIPv6() ? 16u : 4u;
}

// Has to hold before any bytewise comparison, which takes its width from one mask and reads that
// many bytes of every operand.
bool OneFamily(const NETWORK& a, const NETWORK& b)
{
    const bool v6 = a.address.isIPv6();
    return a.mask.isIPv6() == v6 && b.address.isIPv6() == v6 && b.mask.isIPv6() == v6;
}

// x and y agree on every bit set in mask.
bool EqualUnderMask(const CIPAddr& x, const CIPAddr& y, const CIPAddr& mask)
{
    const unsigned char* px = x.getAddressBytes();
    const unsigned char* py = y.getAddressBytes();
    const unsigned char* pm = mask.getAddressBytes();
    for (unsigned int i = 0; i < Width(mask); ++i)
        if (((px[i] ^ py[i]) & pm[i]) != 0)
            return false;
    return true;
}

} // namespace

CNetworkList::CNetworkList(const CNetworkList& other)
{
    *this = other;
}

CNetworkList& CNetworkList::operator=(const CNetworkList& other)
{
    // Without this check the reset below would empty the source before it is copied.
    if (this == &other)
        return *this;
    ResetNetworkList();
    // Each NETWORK is duplicated, so later changes to one list do not show in the other.
    for (const auto& n : other.m_networks)
        m_networks.push_back(std::make_unique<NETWORK>(*n));
    return *this;
}

long CNetworkList::AddNetwork(const CIPAddr& address, const CIPAddr& mask)
{
    if (address.isIPv6() != mask.isIPv6())
        return NETWORKLIST_ERROR_IPADDR_AND_MASK_DIFF_TYPES;
    // A wildcard skips the search and is appended on every call, so it can occur more than once.
    if (!IsWildcard(address, mask)) {
        NETWORK given{address, mask};
        for (auto& entry : m_networks) {
            if (IsWildcard(entry->address, entry->mask) || !(entry->address == address))
                continue;
            if (IsSubnet(*entry, given))
                entry->mask = mask;
            return NETWORKLIST_ERROR_ALREADY_IN_LIST;
        }
    }
    m_networks.push_back(std::make_unique<NETWORK>(NETWORK{address, mask}));
    return 0;
}

long CNetworkList::AddNetwork(const char* addressText, const char* maskText)
{
    // The parameter type of applyToText selects the CIPAddr overload, so this does not call
    // itself.
    return applyToText(&CNetworkList::AddNetwork, "CNetworkList::AddNetwork", addressText, maskText);
}

long CNetworkList::applyToText(long (CNetworkList::*apply)(const CIPAddr&, const CIPAddr&), const char* name,
                               const char* addressText, const char* maskText)
{
    CIPAddr address;
    CIPAddr mask;
    long rc = address.setIPAddress(addressText);
    if (rc == 0)
        rc = mask.setIPAddress(maskText);
    if (rc != 0) {
        HVX_LOG_RC('E', "CIPAddr::setIPAddress", rc, nullptr);
        return rc;
    }
    rc = (this->*apply)(address, mask);
    // Already in the list is an ordinary outcome: it is returned but not logged as an error.
    if (rc != 0 && rc != NETWORKLIST_ERROR_ALREADY_IN_LIST)
        HVX_LOG_RC('E', name, rc, nullptr);
    return rc;
}

long CNetworkList::AddAddressList(const CIPAddrList& addresses)
{
    for (const CIPAddr& address : addresses) {
        NETWORK network;
        long rc = CIPAddrUtil::ConvertAddressToNetwork(address, network);
        if (rc != 0) {
            HVX_LOG_RC('W', "CIPAddrUtil::ConvertAddressToNetwork", rc, "failed to convert address %s",
                       address.getIPAddrStr());
            // An address that cannot be converted is skipped, so a result of 0 does not mean that
            // every address was added. A failing add below stops the loop and keeps the earlier
            // additions.
            continue;
        }
        rc = AddNetwork(network.address, network.mask);
        if (rc != 0 && rc != NETWORKLIST_ERROR_ALREADY_IN_LIST) {
            HVX_LOG_RC('E', "CNetworkList::AddNetwork", rc, nullptr);
            return rc;
        }
    }
    return 0;
}

long CNetworkList::RemoveNetwork(const CIPAddr& address, const CIPAddr& mask)
{
    if (address.isIPv6() != mask.isIPv6())
        return NETWORKLIST_ERROR_IPADDR_AND_MASK_DIFF_TYPES;
    const NETWORK given{address, mask};
    std::erase_if(m_networks, [&given](const std::unique_ptr<NETWORK>& n) { return IsSameNet(*n, given); });
    return 0;
}

long CNetworkList::RemoveNetwork(const char* addressText, const char* maskText)
{
    return applyToText(&CNetworkList::RemoveNetwork, "CNetworkList::RemoveNetwork", addressText, maskText);
}

void CNetworkList::ResetNetworkList()
{
    m_networks.clear();
}

void CNetworkList::ClearMatching(ADDR_FAMILY family)
{
    switch (family) {
    case ADDR_FAMILY_ANY:
        ResetNetworkList();
        break;
    case ADDR_FAMILY_IPV4:
    case ADDR_FAMILY_IPV6: {
        const bool v6 = family == ADDR_FAMILY_IPV6;
        std::erase_if(m_networks, [v6](const std::unique_ptr<NETWORK>& n) { return n->address.isIPv6() == v6; });
        break;
    }
    default:
        break;
    }
}

unsigned int CNetworkList::CountMatching(ADDR_FAMILY family) const
{
    const bool v6 = family == ADDR_FAMILY_IPV6;
    return static_cast<unsigned int>(std::count_if(
        m_networks.begin(), m_networks.end(), [v6](const std::unique_ptr<NETWORK>& n) { return n->address.isIPv6() == v6; }));
}

// The list keeps ownership; the pointer is good until its entry is removed or the list is reset or
// reassigned.
NETWORK* CNetworkList::GetNetworkFromList(unsigned int n) const
{
    if (n >= m_networks.size())
        return nullptr;
    auto it = m_networks.begin();
    std::advance(it, n);
    return it->get();
}

bool CNetworkList::ContainsNetwork(const NETWORK& network) const
{
    return std::any_of(m_networks.begin(), m_networks.end(), [&network](const std::unique_ptr<NETWORK>& n) {
        return n->address == network.address && n->mask == network.mask;
    });
}

bool CNetworkList::ContainsNetworkList(const CNetworkList& other) const
{
    return std::all_of(other.m_networks.begin(), other.m_networks.end(),
                       [this](const std::unique_ptr<NETWORK>& n) { return ContainsNetwork(*n); });
}

bool CNetworkList::ContainsLocalLanSplitExcludeNetwork() const
{
    return std::any_of(m_networks.begin(), m_networks.end(),
                       [](const std::unique_ptr<NETWORK>& n) { return n->IsLocalLanSplitExclude(); });
}

bool CNetworkList::operator==(const CNetworkList& other) const
{
    // Order is ignored. Repeated entries make both directions necessary: {W, A, B} contains all of
    // {W, W, A} at equal size, but not the reverse.
    return m_networks.size() == other.m_networks.size() && ContainsNetworkList(other) &&
           other.ContainsNetworkList(*this);
}

// Takes over newList's entries and leaves it empty. removed must be a separate list from the other
// two, as it is emptied first.
void CNetworkList::ReplaceWith(CNetworkList& newList, CNetworkList& removed)
{
    removed.ResetNetworkList();
    // Going on with the list itself would clear the entries it is meant to keep.
    if (&newList == this)
        return;
    for (auto& entry : m_networks)
        if (!newList.ContainsNetwork(*entry))
            removed.m_networks.push_back(std::move(entry));
    m_networks.clear();
    // Splicing relinks the nodes without copying, so pointers to newList's networks stay valid.
    m_networks.splice(m_networks.end(), newList.m_networks);
}

std::string CNetworkList::ToString() const
{
    std::string text;
    for (const auto& n : m_networks) {
        if (!text.empty())
            text += ", ";
        text += n->address.getIPAddrStr();
        const unsigned int length = n->mask.getPrefixLength();
        if (length < (n->mask.isIPv6() ? 128u : 32u)) {
            // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic push
            #pragma GCC diagnostic ignored "-Wrestrict"
            #endif
            text += "/" + std::to_string(length);
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic pop
            #endif
        }
    }
    return text;
}

bool CNetworkList::IsSameNet(const NETWORK& a, const NETWORK& b)
{
    if (!OneFamily(a, b) || !(a.mask == b.mask))
        return false;
    return EqualUnderMask(a.address, b.address, a.mask);
}

bool CNetworkList::IsSubnet(const NETWORK& a, const NETWORK& b)
{
    if (!OneFamily(a, b))
        return false;
    // A zero mask would make any two addresses agree, so it counts as covering everything only
    // with a zero address.
    if (b.mask.isZero() && !b.address.isZero())
        return false;
    const unsigned int width = Width(a.mask);
    const unsigned char* am = a.mask.getAddressBytes();
    const unsigned char* bm = b.mask.getAddressBytes();
    // Equal masks cannot nest, so a network is not its own subnet.
    if (std::memcmp(am, bm, width) == 0)
        return false;
    for (unsigned int i = 0; i < width; ++i)
        if ((bm[i] & ~am[i]) != 0)
            return false;
    return EqualUnderMask(a.address, b.address, b.mask);
}

bool CNetworkList::IsSupernet(const NETWORK& a, const NETWORK& b)
{
    return IsSubnet(b, a);
}
