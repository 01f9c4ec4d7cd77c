#pragma once
#include "ipc/CTcpTransport.h"

// A TCP transport that listens and hands every accepted socket to its owner,
// on the thread that steps its execution context.
class CTcpListenTransport : private CTcpTransport {
public:
    CTcpListenTransport(long& result, CExecutionContext::INSTANCE_ID context, IListenSocketTransportCB* callback);
    ~CTcpListenTransport() override;

    // Binds (retrying for a while when the address is taken) and listens.
    virtual long initiateListening(const CIPAddr& address, unsigned short port, int backlog);
    virtual long terminateListening();

    // The bound address (with the port the system chose for port 0).
    using CSocketTransport::GetLocalAddress;
    using CSocketTransport::GetSocket;

    static constexpr int BIND_ATTEMPTS = 10;
#ifdef HVX_TEST_HOOKS
    // Test build only: the pause between bind attempts (0 restores one second).
    static void SetBindRetryDelayForTesting(unsigned ms);
#endif

private:
    static void acceptCallbackHandler(void* listener, int value);

    CCEvent* m_pAcceptEvent = nullptr;
    IListenSocketTransportCB* m_pListenCallback = nullptr;
};
