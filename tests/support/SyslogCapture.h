#pragma once
// Captures what child processes write to syslog(3), for tests in the sandbox:
// a tmpfs laid over /dev that carries every entry of the real /dev (bound in)
// plus a datagram socket "log" read by a thread of the test. Only the test's
// private mount namespace sees the overlay; outside the sandbox nothing is
// mounted and Ready() stays false. The overlay's folder is only ever removed
// with rmdir, never recursively: it holds bound device folders.
//
// A benchmark that measures the processor time of the programs that log
// asks for a reader of another process instead, as the system's journal is:
// it only counts what it receives (Counted()), and keeps no records.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class SyslogCapture {
public:
    enum class Reader { Thread, Process };

    explicit SyslogCapture(Reader reader = Reader::Thread)
    {
        char pattern[] = "/tmp/hvx-dev.XXXXXX";
        if (getenv("HVX_IN_SANDBOX") == nullptr || mkdtemp(pattern) == nullptr)
            return;
        m_overlay = pattern;
        if (mount("hvx-dev", m_overlay.c_str(), "tmpfs", 0, "mode=0755,size=1048576") != 0)
            return;
        m_overlayMounted = true;
        if (!MirrorDev() || !OpenSocket() || mount(m_overlay.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return;
        m_devMounted = true;
        if (reader == Reader::Process)
            StartCounter();
        else
            m_reader = std::thread([this] { Read(); });
    }
    ~SyslogCapture()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        StopCounter();
        if (m_devMounted)
            umount2("/dev", MNT_DETACH);
        if (m_socket >= 0)
            close(m_socket);
        if (m_overlayMounted)
            umount2(m_overlay.c_str(), MNT_DETACH);
        if (!m_overlay.empty())
            rmdir(m_overlay.c_str());
    }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    bool Ready() const { return m_devMounted; }
    // Every record received so far, one per line.
    std::string All()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_records;
    }

    // A record as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
    struct Record {
        int facility = -1;
        int severity = -1;
        std::string ident;
        std::string text;
    };
    // Every record received so far; a line of another form has facility -1
    // and the whole line as its text.
    std::vector<Record> Records()
    {
        std::vector<Record> records;
        std::istringstream in(All());
        for (std::string line; std::getline(in, line);) {
            Record record;
            record.text = line;
            const size_t close = line.find('>');
            // The 15-character time stamp and a space follow the priority.
            const size_t identAt = close + 17;
            const size_t colon = line.find(": ", identAt);
            if (line.rfind('<', 0) == 0 && close != std::string::npos && colon != std::string::npos) {
                const int priority = std::atoi(line.substr(1, close - 1).c_str());
                record.facility = priority >> 3;
                record.severity = priority & 7;
                record.ident = line.substr(identAt, colon - identAt);
                record.ident = record.ident.substr(0, record.ident.find('['));
                record.text = line.substr(colon + 2);
            }
            records.push_back(record);
        }
        return records;
    }

    // With a reader of another process: the records and bytes it received so
    // far (each -1 when it cannot tell).
    std::pair<long, long> Counted()
    {
        long counts[2] = {-1, -1};
        const char ask = '?';
        if (m_ask < 0 || write(m_ask, &ask, 1) != 1)
            return {-1, -1};
        size_t got = 0;
        while (got < sizeof(counts)) {
            pollfd ready{m_answer, POLLIN, 0};
            const ssize_t n = poll(&ready, 1, 5000) == 1
                                  ? read(m_answer, reinterpret_cast<char*>(counts) + got, sizeof(counts) - got)
                                  : -1;
            if (n <= 0)
                return {-1, -1};
            got += static_cast<size_t>(n);
        }
        return {counts[0], counts[1]};
    }

private:
    // The reader process: counts datagrams until the test closes its end of
    // the question pipe, and answers each question with its counts.
    void StartCounter()
    {
        int question[2];
        int answer[2];
        if (pipe2(question, O_CLOEXEC) != 0)
            return;
        if (pipe2(answer, O_CLOEXEC) != 0) {
            close(question[0]);
            close(question[1]);
            return;
        }
        m_counter = fork();
        if (m_counter == 0) {
            close(question[1]);
            close(answer[0]);
            long counts[2] = {0, 0};
            char buffer[65536];
            for (;;) {
                pollfd ready[2] = {{m_socket, POLLIN, 0}, {question[0], POLLIN, 0}};
                if (poll(ready, 2, -1) < 0)
                    continue;
                if ((ready[0].revents & POLLIN) != 0) {
                    const ssize_t got = recv(m_socket, buffer, sizeof(buffer), 0);
                    if (got > 0) {
                        ++counts[0];
                        counts[1] += got;
                    }
                }
                if (ready[1].revents != 0) {
                    char asked = 0;
                    if (read(question[0], &asked, 1) != 1)
                        _exit(0);
                    if (write(answer[1], counts, sizeof(counts)) != static_cast<ssize_t>(sizeof(counts)))
                        _exit(1);
                }
            }
        }
        close(question[0]);
        close(answer[1]);
        m_ask = question[1];
        m_answer = answer[0];
        if (m_counter < 0)
            StopCounter();
    }
    void StopCounter()
    {
        if (m_ask >= 0)
            close(m_ask);
        if (m_answer >= 0)
            close(m_answer);
        m_ask = m_answer = -1;
        if (m_counter > 0)
            waitpid(m_counter, nullptr, 0);
        m_counter = -1;
    }

    bool MirrorDev()
    {
        DIR* dev = opendir("/dev");
        if (dev == nullptr)
            return false;
        bool ok = true;
        while (const dirent* entry = readdir(dev)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "log")
                continue;
            const std::string from = "/dev/" + name;
            const std::string to = m_overlay + "/" + name;
            struct stat info {};
            if (lstat(from.c_str(), &info) != 0)
                continue;
            if (S_ISLNK(info.st_mode)) {
                char target[4096];
                const ssize_t length = readlink(from.c_str(), target, sizeof(target) - 1);
                ok = ok && length > 0 && symlink(std::string(target, static_cast<size_t>(length)).c_str(), to.c_str()) == 0;
                continue;
            }
            if (S_ISDIR(info.st_mode))
                ok = ok && mkdir(to.c_str(), 0755) == 0;
            else {
                const int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                ok = ok && fd >= 0;
                if (fd >= 0)
                    close(fd);
            }
            ok = ok && mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        }
        closedir(dev);
        return ok;
    }
    bool OpenSocket()
    {
        m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = m_overlay + "/log";
        if (m_socket < 0 || path.size() >= sizeof(address.sun_path))
            return false;
        path.copy(address.sun_path, path.size());
        return bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
               chmod(path.c_str(), 0666) == 0;
    }
    void Read()
    {
        char buffer[65536];
        while (!m_stop) {
            pollfd ready{m_socket, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = recv(m_socket, buffer, sizeof(buffer), 0);
            if (got <= 0)
                continue;
            std::lock_guard<std::mutex> guard(m_mutex);
            m_records.append(buffer, static_cast<size_t>(got));
            m_records.push_back('\n');
        }
    }

    std::string m_overlay;
    bool m_overlayMounted = false;
    bool m_devMounted = false;
    int m_socket = -1;
    pid_t m_counter = -1;
    int m_ask = -1;
    int m_answer = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_records;
    std::thread m_reader;
};
