// Request/response round trip through the IPC connection (blocking frame
// write, reply read through the execution context's loop and routed by
// request id) beside a raw loopback TCP ping-pong of the same bytes, measured
// in the same run with the samples interleaved. The echoing peer listens on a
// port of the system's choosing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "foundation/CExecutionContext.h"
#include "ipc/CIPCTLV.h"
#include "ipc/CIpcTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kHeader = 26;
constexpr size_t kPayload = 64;

// Reads one whole message of fd into buffer, as many bytes as have arrived
// per read, until size says it is complete: how many bytes the message holds
// once the bytes so far tell it (0 while they do not). Both sides' messages
// are read this way, so the peer's reads cost the same on either side.
template <class Size>
bool ReadMessage(int fd, std::vector<unsigned char>& buffer, Size&& size)
{
    size_t got = 0;
    for (size_t want = 0; want == 0 || got < want; want = size(got)) {
        const ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The far end of both connections, served by one thread so that both round
// trips meet the same scheduling: frames on the IPC connection are answered
// with a response of the same size (type bit 7 set, cookie and request id
// kept); messages on the raw connection are echoed.
void Peer(int listener, size_t rawSize)
{
    const int ipc = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int raw = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<unsigned char> buffer(65536 + kHeader);
    const auto frameSize = [&](size_t got) { return got < kHeader ? 0 : kHeader + (buffer[6] | (buffer[7] << 8)); };
    const auto rawMessageSize = [&](size_t) { return rawSize; };
    pollfd fds[2] = {{ipc, POLLIN, 0}, {raw, POLLIN, 0}};
    for (bool open = ipc >= 0 && raw >= 0; open;) {
        if (poll(fds, 2, -1) <= 0)
            continue;
        if (fds[0].revents != 0) {
            open = ReadMessage(ipc, buffer, frameSize);
            buffer[24] |= 0x80;
            open = open && WriteAll(ipc, buffer.data(), frameSize(kHeader));
        }
        if (open && fds[1].revents != 0)
            open = ReadMessage(raw, buffer, rawMessageSize) && WriteAll(raw, buffer.data(), rawSize);
    }
    close(ipc);
    close(raw);
}

class Owner : public IIpcTransportCB {
public:
    void OnIpcMessageReceived(long result, CIpcMessage*, void*) override
    {
        answered = true;
        failure = result;
    }
    void OnNegotiateMessageTypesComplete(long, unsigned, std::string&, unsigned, unsigned, void*) override {}
    void OnOtherApplicationNegotiation(unsigned, std::string&, void*) override {}

    bool answered = false;
    long failure = 0;
};

double NsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

} // namespace

int main()
{
    const Comparison what{"ipc_roundtrip", "IPC request/response", "raw TCP ping-pong", Comparison::MeasuredAtMost,
                          1.3};
    CExecutionContext* context = nullptr;
    if (CExecutionContext::CreateMultitonInstance(context, CExecutionContext::INSTANCE_ID_API) != 0)
        return Report(what, {}, false);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 2) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            close(listener);
        context->releaseInstance();
        return Report(what, {}, false);
    }

    long rc = 0;
    CIPCTLV request(rc, IPC_MSG_STATE, static_cast<IPC_MESSAGE_TYPE>(4), IPC_RESPONSE_AS_MESSAGE);
    const std::vector<unsigned char> payload(kPayload, 0x42);
    request.AddAttribute(1, static_cast<unsigned short>(payload.size()), payload.data());
    CIpcMessage* frame = nullptr;
    request.getIpcMessage(frame);
    const size_t frameSize = frame->frameLength();

    Owner owner;
    CIpcTransport ipc(rc, &owner, nullptr);
    std::thread peer(Peer, listener, frameSize);
    rc = ipc.connectIpc(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT, ntohs(address.sin_port));
    const int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without Nagle, as the IPC connection runs.
    const int one = 1;
    setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const bool connected = rc == 0 && connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;

    const std::vector<unsigned char> rawMessage(reinterpret_cast<unsigned char*>(frame),
                                                reinterpret_cast<unsigned char*>(frame) + frameSize);
    std::vector<unsigned char> rawReply(frameSize);
    Samples samples;
    // One round trip per sample on each side: each crosses the kernel twice,
    // far above the clock's own cost.
    const bool completed = connected && Interleave(
        20000, 1000,
        [&] {
            owner.answered = false;
            const Clock::time_point start = Clock::now();
            if (ipc.writeIpc(*frame, nullptr) != 0)
                return -1.0;
            while (!owner.answered)
                context->WaitOnTimersAndEvents(1000UL, false);
            const double ns = NsSince(start);
            return owner.failure == 0 ? ns : -1.0;
        },
        [&] {
            const Clock::time_point start = Clock::now();
            if (!WriteAll(raw, rawMessage.data(), frameSize) || !ReadExactly(raw, rawReply.data(), frameSize))
                return -1.0;
            return NsSince(start);
        },
        samples);

    ipc.terminateIpcConnection(false, 0);
    close(raw);
    peer.join();
    close(listener);
    frame->destroyIpcMessage();
    context->releaseInstance();
    return Report(what, samples, completed);
}
