#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CCEvent.h"
#include "foundation/CExecutionContext.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CTimer.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/ResultCodes.h"
#include "ipc/CAcceptedSocketInfo.h"
#include "net/CSocketSupport.h"
#include "ipc/ISocketTransportCB.h"

class CIPAddr;
class CPacketMetaData;

HVX_DECLARE_COMMON_CODES(SOCKETTRANSPORT);
constexpr long SOCKETTRANSPORT_ERROR_READ = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x0A);
constexpr long SOCKETTRANSPORT_ERROR_WRITE = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x0B);
constexpr long SOCKETTRANSPORT_ERROR_CONNECT = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x0C);
constexpr long SOCKETTRANSPORT_ERROR_SOCKET_ATTRIBUTES = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x0E);
constexpr long SOCKETTRANSPORT_ERROR_SHUTDOWN_TIMEOUT = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x0F);
constexpr long SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x10);
constexpr long SOCKETTRANSPORT_ERROR_GETSOCKNAME = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x11);
constexpr long SOCKETTRANSPORT_ERROR_MULTIPLE_READS = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x12);
constexpr long SOCKETTRANSPORT_ERROR_LISTEN = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x14);
constexpr long SOCKETTRANSPORT_ERROR_SOCKET_ALREADY_IN_USE = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x15);
constexpr long SOCKETTRANSPORT_ERROR_ACCEPT = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x16);
constexpr long SOCKETTRANSPORT_ERROR_SOCKET = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x17);
constexpr long SOCKETTRANSPORT_ERROR_TRANSPORT_TERMINATED = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x18);
constexpr long SOCKETTRANSPORT_ERROR_SNDBUF = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x1A);
constexpr long SOCKETTRANSPORT_ERROR_RCVBUF = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x1B);
constexpr long SOCKETTRANSPORT_ERROR_TCPNODELAY = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x1D);
constexpr long SOCKETTRANSPORT_ERROR_LINGER = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x1E);
constexpr long SOCKETTRANSPORT_ERROR_REUSEADDR = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x1F);
constexpr long SOCKETTRANSPORT_ERROR_BIND = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x20);
constexpr long SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x21);
constexpr long SOCKETTRANSPORT_ERROR_FD_CLOEXEC = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x23);
constexpr long SOCKETTRANSPORT_ERROR_CONNECT_TIMEOUT = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x24);
constexpr long SOCKETTRANSPORT_ERROR_DISABLE_SIGPIPE = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x25);
// A write that could not go out now; the depot keeps a client that reports it.
constexpr long SOCKETTRANSPORT_ERROR_WRITE_WOULD_BLOCK = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x26);
constexpr long SOCKETTRANSPORT_ERROR_TRANSPORT_CLOSED = MakeResultCode(FACILITY_SOCKETTRANSPORT, 0x29);

// One read or write request: the caller's buffer and context and how far the
// transfer has got. Idle while its buffer is null.
class CSockDataCtx {
public:
    virtual ~CSockDataCtx() = default;

    void Start(unsigned char* buffer, uint32_t length, void* context);
    struct Outcome {
        unsigned char* buffer;
        uint32_t done;
        void* context;
    };
    // Forgets the request; the partial flag is a property of the record and stays.
    void Clear();
    // What a finished request hands its callback; the record is cleared.
    Outcome Take();
    // Moves the cursor past bytes just transferred.
    void Advance(uint32_t bytes);
    // Back to the start of the buffer, nothing transferred.
    void Rewind();
    bool IsIdle() const { return m_pBuffer == nullptr; }

    unsigned char* m_pBuffer = nullptr;
    void* m_pContext = nullptr;
    uint32_t m_requested = 0;
    uint32_t m_done = 0;
    bool m_partial = false;
    uint64_t m_remaining = 0;
    unsigned char* m_pCursor = nullptr;
};

// One socket whose reads and writes complete through an ISocketTransportCB on
// the thread that steps an execution context. No lock: every operation and
// every callback happens on that thread.
class CSocketTransport : private ITimerCB {
public:
    CSocketTransport(long& result, CExecutionContext::INSTANCE_ID context, SOCKTYPE type,
                     ISocketTransportCB* callback);
    // Adopts an accepted, connected socket. On failure the descriptor is left
    // open for the listener to close.
    CSocketTransport(long& result, CAcceptedSocketInfo& info, ISocketTransportCB* callback);
    ~CSocketTransport() override;
    CSocketTransport(const CSocketTransport&) = delete;
    CSocketTransport& operator=(const CSocketTransport&) = delete;

    virtual long initiateTransport();
    virtual long terminateConnection();
    virtual long readSocket(unsigned char* buffer, unsigned length, void* context);
    virtual long writeSocket(unsigned char* buffer, unsigned length, void* context);
    // Writes everything on the caller's thread. A peer that takes no bytes for
    // the blocking-write bound fails the write with WRITE and shuts the socket
    // down, so the outstanding read reports the dead stream.
    virtual long writeSocketBlocking(unsigned char* buffer, unsigned length) = 0;

    long connectTransport(const CIPAddr& destination, unsigned short port, const CIPAddr* source,
                          unsigned short sourcePort, const std::string& reserved, const std::string& interfaceName);
    long closeConnection(bool shutdownFirst);
    long createSocket(int family);
    long bindSocketToInterface(const std::string& name, int family);

    void setPartialReadMode(bool partial);
    void SetInlineCompleteMode(bool inlineComplete);
    // Stream sockets: each read also takes up to bytes beyond its request into
    // a buffer of the transport's (wiped as it empties), which the reads that
    // follow take first; a read that found less than it had room for emptied
    // the socket, so the next one waits for data without trying. A message read
    // as header then body then costs one system call. 0 (the default after
    // every termination): a read takes only what it asks for. Refused with
    // bytes still held, which a smaller buffer could lose.
    long setReadAhead(unsigned bytes);
    long setLingerMode(bool on, unsigned seconds);
    long setBufferSize(unsigned sendSize, unsigned receiveSize);
    long setMaxBufferSize(int option, unsigned requested, const std::string& name);
    // Linux has no per-socket SIGPIPE switch: every send passes MSG_NOSIGNAL instead.
    long disableSigPipe();
    void setDSCPPreservationAllowed(bool allowed) { m_dscpPreservationAllowed = allowed; }
    long setDiffServ(CPacketMetaData* meta);
    // The path MTU towards the peer from the socket's local address, or from
    // fallback when only that one is a local interface's; 0 when unknown.
    unsigned getTransportMTU(const CIPAddr* fallback);

    long waitForSocketClose(unsigned timeoutMs);
    long ProtectTunnel();
    long ConfigureRemoteWakeup(bool enable);

    int GetSocket() const { return m_socket; }
    const sockaddr_storage& GetRemoteAddress() const { return m_remoteAddress; }
    const sockaddr_storage& GetLocalAddress() const { return m_localAddress; }
    const std::string& GetDescription() const { return m_description; }
    bool IsReadPending() const { return m_pReadCtx != nullptr && !m_pReadCtx->IsIdle(); }
    // The outstanding read: bytes it has taken so far (0 when none is
    // outstanding) and the context it was started with (null when none).
    uint32_t GetReadProgress() const { return IsReadPending() ? m_pReadCtx->m_done : 0; }
    const void* GetReadContext() const { return IsReadPending() ? m_pReadCtx->m_pContext : nullptr; }

    static constexpr unsigned DEFAULT_BLOCKING_WRITE_TIMEOUT_MS = 30000;
#ifdef HVX_TEST_HOOKS
    // Test build only: the longest a blocking write waits for the peer to take bytes.
    static void SetBlockingWriteTimeoutForTesting(unsigned ms);
#endif

protected:
    enum CALLBACK_VALUE : int { CALLBACK_READ = 1, CALLBACK_WRITE = 2, CALLBACK_CONNECT = 3 };
    static constexpr unsigned long CONNECT_TIMER_ID = 4;
    static constexpr int MAX_READ_COMPLETIONS_PER_PASS = 16;

    virtual long internalReadSocket(CSockDataCtx* request) = 0;
    virtual long internalWriteSocket(CSockDataCtx* request) = 0;
    virtual long preSocketConnectionProcessing();

    bool isStream() const { return m_socketType == SOCK_STREAM; }
    // The outcome of one read() or recvfrom(): progress, the peer's close,
    // a wait for readiness or a failure logged under call.
    long readResult(CSockDataCtx* request, ssize_t bytes, int error, const char* call);
    // One send() of what a write request has left.
    long sendRequest(CSockDataCtx* request);
    // The whole buffer with send(), waiting within the blocking-write bound.
    long blockingSend(unsigned char* buffer, unsigned length);
    long writeFailure(int error);
    // What a transfer that moved bytes does next: complete now, or on the next loop pass.
    long transferProgressed(CSockDataCtx* request, bool read);
    // The socket takes part in the event's wait until it is ready.
    long waitForReadiness(bool read);
    // NO_SOCKET_HANDLE or BAD_PARAMETER when a transfer cannot be attempted.
    long checkRequest(const CSockDataCtx* request) const;
    // Goes on with a request that has bytes left; false when it is finished
    // (result then holds a failure of the attempt to go on).
    bool continueRequest(long& result, CSockDataCtx* request, bool read);
    long completeReadRequest(long result, CSockDataCtx* request);
    // Moves what the read-ahead buffer holds, up to what the request still
    // wants, into the request; the bytes it took (0: the buffer was empty).
    uint32_t takeReadAhead(CSockDataCtx* request);
    // The readv() of a request with the read-ahead buffer behind it: what the
    // request got (bytes beyond it stay in the buffer) or -1 with errno.
    ssize_t readWithReadAhead(CSockDataCtx* request);
    // Forgets and wipes the bytes held ahead.
    void dropReadAhead();
    long completeWriteRequest(long result, CSockDataCtx* request);
    // Waits until the socket takes bytes, within the blocking-write bound.
    long waitWritable();
    static unsigned blockingWriteTimeoutMs();

    void setDefaultValues();
    long createConnectObjects();
    void destroyConnectObjects();
    long postConnectProcessing();
    void buildDescription();
    long getAvailWriteCtx(CSockDataCtx*& request);
    CSockDataCtx* currentWriteCtx() const;

    static void callbackHandler(void* transport, int value);
    void dispatchReadCompletions();
    long waitForPeerClose(std::chrono::steady_clock::time_point start, unsigned timeoutMs);
    void OnTimerExpired(void* context, unsigned long timerId) override;

    CInstanceSmartPtr<CExecutionContext> m_context;
    CCEvent* m_pReadEvent = nullptr;
    CCEvent* m_pWriteEvent = nullptr;
    bool m_readWaiting = false;
    bool m_inlineComplete = false;
    long m_socketSupportResult = 0;
    CSocketSupport m_socketSupport;
    int m_socket = -1;
    ISocketTransportCB* m_pCallback = nullptr;
    sockaddr_storage m_remoteAddress{};
    sockaddr_storage m_localAddress{};
    int m_socketType = 0;
    int m_protocol = 0;
    std::string m_description;
    uint8_t m_dscp = 0;
    bool m_dscpPreservationAllowed = false;
    bool m_dscpFailureReported = false;
    uint32_t m_writeIndex = 0;
    uint32_t m_writeCount = 0;
    std::vector<CSockDataCtx*> m_writeRing;
    bool m_partialReadMode = false;
    bool m_terminating = false;
    bool m_closing = false;
    CSockDataCtx* m_pReadCtx = nullptr;
    // Bytes read beyond a request: [m_aheadBegin, m_aheadEnd) of the buffer,
    // whose size is the read-ahead set (empty: off).
    CWipedBuffer m_readAhead;
    size_t m_aheadBegin = 0;
    size_t m_aheadEnd = 0;
    // The last read found the socket empty: the next waits for data first.
    bool m_readDrained = false;
    // The loop's read pass: completions that become ready wait for it to run them.
    bool m_inReadDispatch = false;
    bool m_readCompletionReady = false;
    bool* m_pDestroyed = nullptr;

private:
    long checkTypeAndCallback(SOCKTYPE type, ISocketTransportCB* callback);
};
