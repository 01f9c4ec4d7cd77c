#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ApiThread.h"
#include "connect/CAHSSettings.h"
#include "connect/CCacheEntry.h"
#include "connect/IConnectClientCB.h"
#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"
#include "net/URL.h"

class CExecutionContext;
class CSelectionCache;
class CTimer;
class ClientIfcBase;
class ProxyIfc;

HVX_DECLARE_COMMON_CODES(HEADENDSELECTION);
constexpr long HEADENDSELECTION_ERROR_AUTH_PROXY_DETECTED = MakeResultCode(FACILITY_HEADENDSELECTION, 0x0A);
constexpr long HEADENDSELECTION_ERROR_TIMEOUT = MakeResultCode(FACILITY_HEADENDSELECTION, 0x0B);
constexpr long HEADENDSELECTION_ERROR_CACHE_FAILURE = MakeResultCode(FACILITY_HEADENDSELECTION, 0x0C);
constexpr long HEADENDSELECTION_ERROR_NO_HEADENDS = MakeResultCode(FACILITY_HEADENDSELECTION, 0x0D);
constexpr long HEADENDSELECTION_ERROR_SELECTION_FAILURE = MakeResultCode(FACILITY_HEADENDSELECTION, 0x0F);
constexpr long HEADENDSELECTION_ERROR_ADDED_TO_CACHE = MakeResultCode(FACILITY_HEADENDSELECTION, 0x10);

// Automatic headend selection: measures how fast each gateway of the profiles
// answers from this network and hands the client its host list, best first.
// One object runs one selection on its own ApiThread and deletes itself at
// the end of run(); the caller constructs it, checks result, calls SetProxy
// and only then starts the thread. A budget timer on execution context 0
// delivers whatever was measured when the probes take too long.
class CHeadendSelection : public ApiRunnable {
public:
    class CSelectionThread; // one per candidate, in connect/CSelectionThread.h
    class CResultsThread;   // hands the result to the client, in connect/CResultsThread.h

    // Defined with the client, which supplies the interface the result goes to.
    CHeadendSelection(ClientIfcBase* client, const std::string& defaultHostName, unsigned int attemptMode,
                      long& result);
    ~CHeadendSelection() override;
    CHeadendSelection(const CHeadendSelection&) = delete;
    CHeadendSelection& operator=(const CHeadendSelection&) = delete;

    // Takes ownership of a copy of the connection's proxy.
    void SetProxy(ProxyIfc* proxy);
    void run() override;
    static void OnTimerExpired(void* context, unsigned long timerId);

    std::string getReasonText() const;
    bool isThreadTerminated() const { return m_bThreadTerminated.load(); }
    void setThreadTerminated() { m_bThreadTerminated = true; }
    // Set once the selection has reported: the probes still running stop.
    const std::atomic<bool>& terminatedFlag() const { return m_bThreadTerminated; }
    // Appends one measurement; refuses an empty headend.
    void addHeadendToList(const std::string& headend, unsigned int rtt);
    const ProxyIfc* getConnectionProxy() const { return m_pConnectionProxy; }

    // The text a headend is known by: host, and ":port" only when explicit.
    static std::string headendText(const URL& url);
    // Probe results that show the gateway answered (a refused certificate does).
    static bool isProbeAnswer(long rc);
    // The URL's explicit port, else 443.
    static unsigned short probePort(const URL& url);

private:
    CHeadendSelection(std::unique_ptr<IConnectClientCB> client, const std::string& defaultHostName,
                      unsigned int attemptMode, long& result);
    long selectHeadend(std::vector<std::string>& hosts, std::string& proxyRealm);
    long startPingThreads(std::string& proxyRealm);
    // The probe lasts no longer than budget (milliseconds).
    long sendTestProbe(std::string& proxyRealm, uint32_t budget, uint32_t& elapsed);
    void joinPingThreads();
    long getBestHeadendsList(std::vector<std::string>& hosts);
    void finishAHS(bool fromRun, long code, const std::string& proxyRealm);
    long getHeadendListFromProfile(const std::string& defaultHostName);
    std::string getKnownHeadends() const;
    std::string getProxyServer();
    void logPingResults(const std::vector<CHeadendRTT>& results, bool selectedBest);
    // Stops the budget timer so that it cannot fire any more. A timer that
    // already fired is kept until destruction, which waits for its callback.
    void stopTimer();
    // Gives the cache back; the result is stored in it by then.
    void releaseCache();

    // Null when construction failed: no result is then delivered.
    std::unique_ptr<IConnectClientCB> m_pClient;
    URL m_lastHeadend;
    unsigned int m_attemptMode;
    std::atomic<bool> m_bThreadTerminated{false};
    bool m_bFinished = false; // finish lock
    bool m_bResultsFromCache = false;
    CCacheEntry m_pingResults; // ping-results lock
    std::vector<URL> m_headendList;
    std::vector<CSelectionThread*> m_selectionThreads;
    CManualLock m_pingResultsLock;
    CManualLock m_finishLock;
    HS_SETTINGS m_settings;
    CTimer* m_pTimer = nullptr;
    // Held while the timer is on its list, so the list outlives the timer.
    CExecutionContext* m_pTimerContext = nullptr;
    bool m_bTimerArmed = false; // timer list lock
    bool m_bTimerFired = false; // timer list lock
    std::atomic<bool> m_bTimerCallbackDone{false};
    CSelectionCache* m_pSelectionCache = nullptr; // given back when the result is handed over
    ProxyIfc* m_pConnectionProxy = nullptr;
    CResultsThread* m_pResultsThread = nullptr;

};

// Records of this feature name one source file, whichever file writes them.
inline constexpr const char* kHeadendSelectionLogFile = "vpn/Api/AHS/HeadendSelection";
#define HVX_AHS_LOG(importance, ...) \
    CAppLog::LogDebugMessage(__FUNCTION__, kHeadendSelectionLogFile, __LINE__, importance, __VA_ARGS__)
#define HVX_AHS_LOG_RC(importance, invoked, code, ...)                                                       \
    CAppLog::LogReturnCode(__FUNCTION__, kHeadendSelectionLogFile, __LINE__, importance, invoked,             \
                           static_cast<unsigned>(code), nullptr, __VA_ARGS__)
