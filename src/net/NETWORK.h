#pragma once
#include "net/CIPAddr.h"

// A network: its address and its mask (both of one family when well formed).
struct NETWORK {
    CIPAddr address;
    CIPAddr mask;

    // The local-LAN wildcard of split-exclude lists: a zero address with a
    // full-width mask (0.0.0.0/255.255.255.255 or :: with an all-ones mask).
    bool IsLocalLanSplitExclude() const;
};
