#pragma once
// Runs hvx-agent-sim as a child for one test: started with its frame log and
// standard error in the test's temporary folder, ready once it printed its
// ready line, stopped with SIGTERM (SIGKILL if it lingers). Every wait is
// bounded. The simulator takes 127.0.0.1:29754, so tests that use it run in
// the sandbox's network namespace. HVX_AGENT_SIM_PATH names the binary.
#include <string>
#include <vector>

#include "MadeFileCache.h"
#include "PeerProcess.h"
#include "ScopedTempDir.h"

class AgentSimProcess : public PeerProcess {
public:
    static constexpr const char* READY_LINE = "hvx-agent-sim ready 127.0.0.1:29754";

    explicit AgentSimProcess(const ScopedTempDir& folder)
        : PeerProcess(folder / "agent-sim.jsonl", folder / "agent-sim.err")
    {
    }

    // Starts the simulator with args (besides --log) and waits for its ready line.
    bool Start(const std::vector<std::string>& args = {}, int timeoutMs = 30000)
    {
        std::vector<std::string> words = {HVX_AGENT_SIM_PATH, "--log", LogPath()};
        // Its RSA key pairs are made once a day for the whole tree, not at every start.
        if (const std::string kept = MadeFileCache::DayFolder("agent-sim-keys"); !kept.empty())
            words.insert(words.end(), {"--kept-keys", kept});
        words.insert(words.end(), args.begin(), args.end());
        // A forgotten child ends by itself.
        words.insert(words.end(), {"--lifetime-ms", "300000"});
        return Launch(words, READY_LINE, timeoutMs);
    }
};
