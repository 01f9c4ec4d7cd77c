// Stands in for the package downloader in tests. It records the arguments it
// was given, tells whoever waits that it runs, and exits with the code the
// test chose, all through its environment:
//   HVX_FAKE_DOWNLOADER_RECORD  file that receives one argument per line
//   HVX_FAKE_DOWNLOADER_PID     file that receives its process id (before
//                               the signal file is made)
//   HVX_FAKE_DOWNLOADER_SIGNAL  file created once it runs
//   HVX_FAKE_DOWNLOADER_AWAIT   file it then waits for (at most 60 s, or
//                               until its folder goes) and removes:
//                               hvx-agent-sim makes "<signal>.up" once the
//                               tunnel is up, as the real downloader ends
//                               once it has brought the tunnel up
//   HVX_FAKE_DOWNLOADER_SLEEP_MS  pause before it exits (at most 60000, or
//                               until the signal file's folder goes)
//   HVX_FAKE_DOWNLOADER_EXIT    exit code (default 0)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {
const char* Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Also ends when the file's folder goes: whoever would make it has finished.
void AwaitFile(const std::filesystem::path& path)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code ignored;
    while (!std::filesystem::exists(path, ignored) && std::filesystem::exists(path.parent_path(), ignored) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::filesystem::remove(path, ignored);
}

// Ends early when folder (if any) goes: the test that wanted the pause is over.
void Pause(long ms, const std::filesystem::path& folder)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::error_code ignored;
    while (std::chrono::steady_clock::now() < deadline && (folder.empty() || std::filesystem::exists(folder, ignored)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
} // namespace

int main(int argc, char** argv)
{
    if (const char* record = Env("HVX_FAKE_DOWNLOADER_RECORD")) {
        std::ofstream out(record, std::ios::trunc);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << '\n';
    }
    if (const char* pidFile = Env("HVX_FAKE_DOWNLOADER_PID")) {
        // Whole or not at all for a reader: written aside, then renamed.
        const std::string aside = std::string(pidFile) + ".new";
        std::ofstream(aside, std::ios::trunc) << getpid() << '\n';
        std::error_code ignored;
        std::filesystem::rename(aside, pidFile, ignored);
    }
    if (const char* signal = Env("HVX_FAKE_DOWNLOADER_SIGNAL"))
        std::ofstream(signal, std::ios::trunc) << "running\n";
    if (const char* await = Env("HVX_FAKE_DOWNLOADER_AWAIT"))
        AwaitFile(await);
    if (const char* sleep = Env("HVX_FAKE_DOWNLOADER_SLEEP_MS")) {
        const long ms = std::strtol(sleep, nullptr, 10);
        const char* signal = Env("HVX_FAKE_DOWNLOADER_SIGNAL");
        if (ms > 0)
            Pause(ms < 60000 ? ms : 60000,
                  signal != nullptr ? std::filesystem::path(signal).parent_path() : std::filesystem::path());
    }
    const char* code = Env("HVX_FAKE_DOWNLOADER_EXIT");
    return code != nullptr ? static_cast<int>(std::strtol(code, nullptr, 10)) : 0;
}
