#pragma once
// Runs gateway-sim (tools/gateway-sim) as a child for one test: HTTPS on a
// free loopback port that the simulator picks itself, a test CA and server
// certificate made in the test's temporary folder (shared by every simulator
// started in that folder, one after another), its JSON-lines log and standard
// error beside them. A forgotten child ends by itself. HVX_GATEWAY_SIM_PATH
// names the script, HVX_PYTHON3 the interpreter. The certificates come from the build tree's store of made
// files when an earlier test made them for the same names (MadeFileCache), so
// most starts skip the simulator's two RSA key pairs.
//
// The log holds what crossed the wire, secrets included: tests look for
// leaked secrets in the library's captured log, never in this one.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "MadeFileCache.h"
#include "PeerProcess.h"
#include "ScopedTempDir.h"

class GatewaySimProcess : public PeerProcess {
public:
    static constexpr const char* READY_PREFIX = "gateway-sim ready ";

    // name keeps the files of several simulators in one folder apart.
    explicit GatewaySimProcess(const ScopedTempDir& folder, const std::string& name = "gateway-sim")
        : PeerProcess(folder / (name + ".jsonl"), folder / (name + ".err")),
          m_scenarioPath(folder / (name + "-scenario.json")), m_certDir(folder / "gateway-sim-certs")
    {
    }

    // Starts the simulator with args (besides --log and the certificates) and
    // waits for its ready line. Without a --listen of its own it listens on
    // 127.0.0.1 with a port it picks. Making the certificates takes a few
    // seconds on a busy machine, hence the generous bound.
    bool Start(const std::vector<std::string>& args = {}, int timeoutMs = 60000)
    {
        std::vector<std::string> words = {HVX_PYTHON3, HVX_GATEWAY_SIM_PATH, "--log", LogPath(),
                                          "--make-certs", m_certDir, "--lifetime-ms", "300000"};
        if (std::find(args.begin(), args.end(), "--listen") == args.end())
            words.insert(words.end(), {"--listen", "127.0.0.1:0"});
        words.insert(words.end(), args.begin(), args.end());
        // A folder that holds certificates already keeps them: the simulator reuses them.
        std::error_code error;
        const bool made = std::filesystem::exists(m_certDir + "/names.txt", error);
        const std::string entry = made ? std::string() : MadeFileCache::Entry("gateway-sim certificates\n" +
                                                                               OptionValue(args, "--names"));
        const std::vector<std::string> files = {"ca.pem", "ca.key", "server.pem", "server.key", "names.txt"};
        bool copied = false;
        if (!made) {
            std::filesystem::create_directories(m_certDir, error);
            std::filesystem::permissions(m_certDir, std::filesystem::perms::owner_all, error);
        }
        // Copied from the store, or made by the simulator as it starts and then kept.
        const auto launch = [&] { return Launch(words, READY_PREFIX, timeoutMs); };
        const bool started = made ? launch() : MadeFileCache::CopyOrMake(entry, m_certDir, files, launch, copied);
        if (!started || (copied && !launch()))
            return false;
        // "gateway-sim ready https=127.0.0.1:PORT ... proxy=127.0.0.1:PORT ..."
        std::istringstream items(OutputLine(READY_PREFIX));
        for (std::string item; items >> item;) {
            const size_t colon = item.rfind(':');
            const int port = colon == std::string::npos ? 0 : std::atoi(item.c_str() + colon + 1);
            if (item.rfind("https=", 0) == 0)
                m_httpsPorts.push_back(port);
            else if (item.rfind("proxy=", 0) == 0)
                m_proxyPorts.push_back(port);
        }
        return !m_httpsPorts.empty();
    }

    // The same with a scenario given as JSON text.
    bool StartWithScenario(const std::string& json, const std::vector<std::string>& args = {},
                           int timeoutMs = 60000)
    {
        WriteTextFile(m_scenarioPath, json);
        std::vector<std::string> all = {"--scenario", m_scenarioPath};
        all.insert(all.end(), args.begin(), args.end());
        return Start(all, timeoutMs);
    }

    // Ports of the HTTPS and proxy listeners, in the order of the options; 0 when absent.
    int Port(size_t index = 0) const { return index < m_httpsPorts.size() ? m_httpsPorts[index] : 0; }
    int ProxyPort(size_t index = 0) const { return index < m_proxyPorts.size() ? m_proxyPorts[index] : 0; }
    std::string CaPath() const { return m_certDir + "/ca.pem"; }
    std::string ServerCertPath() const { return m_certDir + "/server.pem"; }

    // The fragment that selects one kind of log line, such as Event("connection")
    // (one per TLS handshake) or Event("request"); the log is written without
    // blanks between keys and values.
    static std::string Event(const std::string& name) { return "\"event\":\"" + name + "\""; }

private:
    static std::string OptionValue(const std::vector<std::string>& args, const std::string& option)
    {
        const auto found = std::find(args.begin(), args.end(), option);
        return found != args.end() && found + 1 != args.end() ? *(found + 1) : std::string();
    }

    std::string m_scenarioPath;
    std::string m_certDir;
    std::vector<int> m_httpsPorts;
    std::vector<int> m_proxyPorts;
};
