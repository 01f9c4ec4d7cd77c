// Stands in for the package downloader in tests. It records the arguments it
// was given, tells whoever waits that it runs, and exits with the code the
// test chose, all through its environment:
//   HVX_FAKE_DOWNLOADER_RECORD  file that receives one argument per line
//   HVX_FAKE_DOWNLOADER_SIGNAL  file created once it runs
//   HVX_FAKE_DOWNLOADER_SLEEP_MS  pause before it exits (at most 60000)
//   HVX_FAKE_DOWNLOADER_EXIT    exit code (default 0)
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {
const char* Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}
} // namespace

int main(int argc, char** argv)
{
    if (const char* record = Env("HVX_FAKE_DOWNLOADER_RECORD")) {
        std::ofstream out(record, std::ios::trunc);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << '\n';
    }
    if (const char* signal = Env("HVX_FAKE_DOWNLOADER_SIGNAL"))
        std::ofstream(signal, std::ios::trunc) << "running\n";
    if (const char* sleep = Env("HVX_FAKE_DOWNLOADER_SLEEP_MS")) {
        const long ms = std::strtol(sleep, nullptr, 10);
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms < 60000 ? ms : 60000));
    }
    const char* code = Env("HVX_FAKE_DOWNLOADER_EXIT");
    return code != nullptr ? static_cast<int>(std::strtol(code, nullptr, 10)) : 0;
}
