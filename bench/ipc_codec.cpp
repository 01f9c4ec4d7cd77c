// Building, framing and parsing a state-sized agent message, measured beside
// one loopback TCP round trip of the same frame in the same run: the codec
// must stay well below the cost of the transport it feeds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

void BM_StateMessageCodec(benchmark::State& state)
{
    for (auto _ : state) {
        long rc = 0;
        CIPCTLV* body = BuildStateMessage(rc);
        CIpcMessage* frame = nullptr;
        body->getIpcMessage(frame);
        delete body;
        CIPCTLV parsed(rc, *frame);
        benchmark::DoNotOptimize(ReadState(parsed));
        frame->destroyIpcMessage();
    }
}
BENCHMARK(BM_StateMessageCodec)->Repetitions(5);

bool ReadExactly(int fd, unsigned char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, buffer + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd, buffer + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One frame of the same size out and back over 127.0.0.1, echoed by a thread.
void BM_LoopbackRoundTrip(benchmark::State& state)
{
    long rc = 0;
    CIPCTLV* body = BuildStateMessage(rc);
    CIpcMessage* frame = nullptr;
    body->getIpcMessage(frame);
    delete body;
    const size_t size = frame->frameLength();
    std::vector<unsigned char> out(reinterpret_cast<unsigned char*>(frame), reinterpret_cast<unsigned char*>(frame) + size);
    frame->destroyIpcMessage();

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    std::thread echo([listener, size] {
        const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<unsigned char> buffer(size);
        while (peer >= 0 && ReadExactly(peer, buffer.data(), size) && WriteAll(peer, buffer.data(), size)) {
        }
        if (peer >= 0)
            close(peer);
    });
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        state.SkipWithError("no loopback connection");
    std::vector<unsigned char> in(size);
    for (auto _ : state) {
        if (!WriteAll(client, out.data(), size) || !ReadExactly(client, in.data(), size)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    close(client);
    echo.join();
    close(listener);
}
BENCHMARK(BM_LoopbackRoundTrip)->Repetitions(5);

// Keeps each benchmark's fastest repetition for the ratio: the least
// disturbed by whatever else the machine runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const std::string name = run.run_name.function_name;
            const double ns = run.GetAdjustedRealTime();
            auto found = m_nanoseconds.find(name);
            if (found == m_nanoseconds.end() || ns < found->second)
                m_nanoseconds[name] = ns;
        }
    }
    std::map<std::string, double> m_nanoseconds;
};
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto codec = reporter.m_nanoseconds.find("BM_StateMessageCodec");
    const auto trip = reporter.m_nanoseconds.find("BM_LoopbackRoundTrip");
    if (codec == reporter.m_nanoseconds.end() || trip == reporter.m_nanoseconds.end() || codec->second <= 0)
        return 0;
    const double ratio = trip->second / codec->second;
    std::printf("fastest of 5: state message build+frame+parse: %.0f ns; loopback round trip: %.0f ns; round trip / codec = %.1f (%s)\n",
                codec->second, trip->second, ratio, ratio >= 10.0 ? "meets the 10x target" : "BELOW the 10x target");
    return 0;
}
