#pragma once
// Loopback peers for headend selection: a plain HTTP responder, and a TCP
// relay on its own loopback address that passes each request on to it only
// after a fixed delay, so every candidate answers with a known round-trip
// time. A silent relay takes the request and answers nothing for a while.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaytest {

// A listening socket on address, any port; -1 on failure.
inline int Listen(const std::string& address, int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t length = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Accepts on one socket until stopped; each connection is served on a thread
// of its own. Everything waits in short polls, so Stop ends it at once.
// A derived class stops it in its own destructor: the serving threads call
// its Serve, which must not outlive it.
class Acceptor {
public:
    virtual ~Acceptor() { Stop(); }
    bool Start(const std::string& address)
    {
        m_fd = Listen(address, m_port);
        if (m_fd < 0)
            return false;
        m_thread = std::thread([this] { Loop(); });
        return true;
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        std::vector<std::thread> served;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            served.swap(m_served);
        }
        for (std::thread& thread : served)
            thread.join();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    int Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }

protected:
    virtual void Serve(int fd) = 0;
    bool Stopped() const { return m_stop.load(); }
    // Waits up to ms for fd to become readable.
    bool Readable(int fd, int ms) const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    static void SendAll(int fd, const char* data, size_t length)
    {
        while (length > 0) {
            const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            data += sent;
            length -= static_cast<size_t>(sent);
        }
    }

private:
    void Loop()
    {
        while (!m_stop) {
            if (!Readable(m_fd, 20))
                continue;
            const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++m_connections;
            std::lock_guard<std::mutex> guard(m_mutex);
            m_served.emplace_back([this, client] {
                Serve(client);
                close(client);
            });
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::thread> m_served;
};

// Answers every HTTP request with an empty 200; closes on a TLS handshake.
class HttpResponder : public Acceptor {
public:
    ~HttpResponder() override { Stop(); }

protected:
    void Serve(int fd) override
    {
        char buffer[4096];
        std::string request;
        while (!Stopped() && request.find("\r\n\r\n") == std::string::npos) {
            if (!Readable(fd, 20))
                continue;
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                return;
            request.append(buffer, static_cast<size_t>(got));
            // A TLS handshake (an https probe) is refused by closing, as a plain server would fail it.
            if (static_cast<unsigned char>(request[0]) == 0x16)
                return;
        }
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(fd, kAnswer, sizeof(kAnswer) - 1);
    }
};

// Passes what the client sends to the backend after delayMs, and the
// backend's answers straight back. silentMs > 0 makes it a relay that reads
// and never answers, closing after that long.
class DelayRelay : public Acceptor {
public:
    ~DelayRelay() override { Stop(); }
    DelayRelay(int backendPort, int delayMs, int silentMs = 0)
        : m_backendPort(backendPort), m_delayMs(delayMs), m_silentMs(silentMs)
    {
    }

protected:
    void Serve(int fd) override
    {
        if (m_silentMs > 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_silentMs);
            char buffer[4096];
            while (!Stopped() && std::chrono::steady_clock::now() < end)
                if (Readable(fd, 20) && recv(fd, buffer, sizeof(buffer), 0) <= 0)
                    return;
            return;
        }
        const int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_backendPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (backend < 0 || connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            if (backend >= 0)
                close(backend);
            return;
        }
        char buffer[4096];
        while (!Stopped()) {
            pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0)
                continue;
            if (p[0].revents != 0) {
                const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
                SendAll(backend, buffer, static_cast<size_t>(got));
            }
            if (p[1].revents != 0) {
                const ssize_t got = recv(backend, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                SendAll(fd, buffer, static_cast<size_t>(got));
            }
        }
        close(backend);
    }

private:
    int m_backendPort;
    int m_delayMs;
    int m_silentMs;
};

} // namespace relaytest
