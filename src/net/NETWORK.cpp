/*
 * Checks family agreement and a zero address before measuring the mask.
 */
#include "net/NETWORK.h"

bool NETWORK::IsLocalLanSplitExclude() const
{
    if (address.isIPv6() != mask.isIPv6() || !address.isZero())
        return false;
    return mask.getPrefixLength() == (mask.isIPv6() ? 128u : 32u);
}
