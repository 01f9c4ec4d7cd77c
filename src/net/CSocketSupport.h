#pragma once
#include "net/CSocketSupportBase.h"

// Socket support with the IPv6 availability tests and the descriptor close
// that the socket transports use.
class CSocketSupport : public CSocketSupportBase {
public:
    explicit CSocketSupport(long& result) : CSocketSupportBase(result) {}

    using CSocketSupportBase::stringToAddress;
    static long stringToAddress(const char* text, in6_addr& out);

    static long ipv6Installed();
    static long ipv6Enabled();
    static long ipv6EnabledOnVA();

    static long CloseSocket(int descriptor);
};
