#pragma once
// The real client internals with the application-facing operations that are
// built later (notices, states, exit notices, hints, service status) recorded
// instead, so tests see what the agent interface hands to the client.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "api/AgentIfc.h"
#include "api/ApiIpc.h"
#include "api/CUserNoticeData.h"
#include "config/PreferenceMgr.h"

namespace agenttest {

using Clock = std::chrono::steady_clock;

// What the client heard, in order, shared with the test thread.
class Heard {
public:
    void Add(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_items.push_back(what);
    }
    std::vector<std::string> Items()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_items;
    }
    size_t Count(const std::string& what)
    {
        size_t count = 0;
        for (const auto& item : Items())
            count += item == what ? 1 : 0;
        return count;
    }
    // Waits (bounded) until what was heard count times.
    bool WaitFor(const std::string& what, size_t count = 1, int timeoutMs = 15000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Count(what) < count) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_items.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_items;
};

class RecordingInternals : public ClientIfcInternal {
public:
    RecordingInternals(ClientIfcBase* owner, Heard& heard) : ClientIfcInternal(owner), m_heard(heard) {}

    // What the client hears while it is being built is kept apart.
    void Init() override
    {
        m_bInInit = true;
        ClientIfcInternal::Init();
        m_bInInit = false;
    }
    Heard heardAtInit;

    void notice(CUserNoticeData& data) override
    {
        Target().Add("notice " + std::to_string(data.m_type) + " " + data.m_text);
    }
    void setState(VPNState state, VPNState, VPNSubState subState, bool, bool, bool initial) override
    {
        m_state = state;
        Target().Add(std::string(initial ? "initial " : "state ") + std::to_string(state) + " " +
                    std::to_string(subState));
    }
    VPNState getCurrentVPNState() override { return m_state.load(); }
    void ExitNotice(const std::string& text, int code) override
    {
        Target().Add("exit " + std::to_string(code) + " " + text);
    }
    void setWMHint(WMHint hint, WMHintReason reason) override
    {
        Target().Add("hint " + std::to_string(hint) + " " + std::to_string(reason));
    }
    void setServiceStatus(const VpnApprovalStatus& status) override
    {
        std::string text = "status";
        for (const auto& [key, value] : status)
            text += " " + std::to_string(key) + "=" + std::to_string(value);
        Target().Add(text);
    }
    void activateConnectMgrTunnelInitiationCompletionEvent() override {}
    NETENV_STATE getCurrentNetEnvState() override { return static_cast<NETENV_STATE>(32); }
    bool isConnectRequestActive() override { return false; }

private:
    Heard& Target() { return m_bInInit ? heardAtInit : m_heard; }

    Heard& m_heard;
    std::atomic<bool> m_bInInit{false};
    std::atomic<VPNState> m_state{VPNSTATE_UNKNOWN};
};

// The sandbox's install root and its local policy file.
inline const std::string kSandboxRoot = "/opt/veltrane/halvex";
inline void WriteSandboxPolicy(const std::string& body)
{
    std::filesystem::create_directories(kSandboxRoot);
    WriteTextFile(kSandboxRoot + "/PellionLocalPolicy.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                  "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n" +
                      body + "\n</PellionLocalPolicy>\n");
}
// Test programs carry no code signature, so tests whose client attaches
// through ClientIfc let untrusted applications attach.
inline const char* const kTrustAnyApplication = "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>";

// Every client made in the scope gets recording internals.
class InternalsScope {
public:
    InternalsScope()
    {
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto internals = std::make_unique<RecordingInternals>(owner, heard);
            latest = internals.get();
            return internals;
        });
    }
    ~InternalsScope() { SetClientIfcInternalFactoryForTesting(nullptr); }
    AgentIfc* Agent() { return latest.load()->getAgentIfc(true); }

    Heard heard;
    std::atomic<RecordingInternals*> latest{nullptr};
};

// Delays of the re-attach timer shortened for the scope.
class FastReattach {
public:
    explicit FastReattach(unsigned divisor = 100) { ApiIpc::SetReattachDelayDivisorForTesting(divisor); }
    ~FastReattach() { ApiIpc::SetReattachDelayDivisorForTesting(1); }
};

// Entries of a /proc folder of this process (threads, descriptors).
inline size_t CountEntries(const char* folder)
{
    size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return count;
}

// Waits (bounded) until condition holds.
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs = 15000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace agenttest
