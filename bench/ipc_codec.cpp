// Building, framing and parsing a state-sized agent message, measured beside
// one loopback TCP round trip of the same frame, interleaved in the same run:
// the codec must cost at most a tenth of the transport it feeds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ipc/CIPCTLV.h"

namespace {
// A state report as the agent sends it: two tunnels and the host names.
CIPCTLV* BuildStateMessage(long& rc)
{
    auto* body = new CIPCTLV(rc, IPC_MSG_STATE, IPC_MESSAGE_TYPE(4));
    auto u32 = [&](unsigned short type, uint32_t v) {
        body->AddAttribute(type, sizeof(v), reinterpret_cast<const unsigned char*>(&v));
    };
    u32(1, 2);
    u32(14, 0);
    u32(8, 2);
    u32(2, 2);
    u32(3, 0);
    for (uint32_t tunnel = 0; tunnel < 2; ++tunnel)
        for (unsigned short type = 4; type <= 7; ++type)
            u32(type, tunnel + type);
    for (unsigned short type = 9; type <= 12; ++type)
        u32(type, type);
    body->addStringValue(13, std::string("vpn-headend.example.invalid"));
    u32(15, 0);
    u32(16, 0);
    body->addStringValue(18, std::string("mgmt-headend.example.invalid"));
    const unsigned char no = 0;
    body->AddAttribute(17, 1, &no);
    body->AddAttribute(19, 1, &no);
    return body;
}

unsigned ReadState(const CIPCTLV& body)
{
    unsigned sum = 0;
    for (unsigned short type = 1; type <= 19; ++type) {
        uint32_t v = 0;
        unsigned length = sizeof(v);
        if (body.GetInfoByType(type, reinterpret_cast<unsigned char*>(&v), length) == 0)
            sum += v;
    }
    std::string host;
    body.getStringValue(13, host);
    body.getStringValue(18, host);
    return sum + static_cast<unsigned>(host.size());
}

// The state message built and framed as a sender does it; null on failure.
CIpcMessage* StateFrame()
{
    long rc = 0;
    CIPCTLV* body = BuildStateMessage(rc);
    CIpcMessage* frame = nullptr;
    if (rc == 0)
        body->getIpcMessage(frame);
    delete body;
    return frame;
}

// One build, frame and parse of the state message, as a sender and a
// receiver do it.
bool CodecOnce()
{
    CIpcMessage* frame = StateFrame();
    if (frame == nullptr)
        return false;
    long rc = 0;
    CIPCTLV parsed(rc, *frame);
    KeepResult(ReadState(parsed));
    frame->destroyIpcMessage();
    return rc == 0;
}

// A loopback TCP connection whose far end, a thread, echoes every frame of
// one size back.
class EchoPeer {
public:
    explicit EchoPeer(size_t size) : m_size(size)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listener, 1) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_echo = std::thread([this] {
            const int peer = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            std::vector<unsigned char> buffer(m_size);
            while (peer >= 0 && ReadExactly(peer, buffer.data(), m_size) && WriteAll(peer, buffer.data(), m_size)) {
            }
            if (peer >= 0)
                close(peer);
        });
        m_client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(m_client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(m_client);
            m_client = -1;
        }
    }
    ~EchoPeer()
    {
        if (m_client >= 0)
            close(m_client);
        else if (m_listener >= 0)
            shutdown(m_listener, SHUT_RDWR);
        if (m_echo.joinable())
            m_echo.join();
        if (m_listener >= 0)
            close(m_listener);
    }
    bool connected() const { return m_client >= 0; }
    bool RoundTrip(const unsigned char* out, unsigned char* in) const
    {
        return WriteAll(m_client, out, m_size) && ReadExactly(m_client, in, m_size);
    }

private:
    size_t m_size;
    int m_listener = -1;
    int m_client = -1;
    std::thread m_echo;
};
} // namespace

int main()
{
    const Comparison what{"ipc_codec", "state message codec", "loopback round trip",
                          Comparison::BaselineAtLeast, 10.0};
    CIpcMessage* frame = StateFrame();
    if (frame == nullptr)
        return Report(what, {}, false);
    const size_t size = frame->frameLength();
    const std::vector<unsigned char> out(reinterpret_cast<unsigned char*>(frame),
                                         reinterpret_cast<unsigned char*>(frame) + size);
    frame->destroyIpcMessage();

    EchoPeer peer(size);
    if (!peer.connected())
        return Report(what, {}, false);
    std::vector<unsigned char> in(size);
    Samples samples;
    // A codec sample is a small batch, so the clock's own cost stays out of it.
    const bool completed = Interleave(
        20000, 2000,
        [] {
            bool ok = true;
            const double ns = TimeBatch(4, [&ok] { ok = CodecOnce() && ok; });
            return ok ? ns : -1;
        },
        [&] {
            bool ok = true;
            const double ns = TimeBatch(1, [&] { ok = peer.RoundTrip(out.data(), in.data()); });
            return ok ? ns : -1;
        },
        samples);
    return Report(what, samples, completed);
}
