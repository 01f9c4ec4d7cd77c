/*
 * Picks the headend to connect to by round-trip time. The constructor loads the settings and the
 * candidates; run then takes measurements from the cache or starts one ping thread per candidate
 * under a timer, with the results gathered in m_pingResults under its lock. Both run and the timer
 * callback end in finishAHS, where the first to arrive ranks the results and starts the thread
 * that reports to the client. At its end run deletes the object, and the destructor waits for the
 * results thread and for a timer callback still at work.
 */
#include "connect/CHeadendSelection.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/PreferenceInfo.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "config/UserPreferences.h"
#include "connect/CResultsThread.h"
#include "connect/CSelectionCache.h"
#include "connect/CSelectionThread.h"
#include "foundation/CAppLog.h"
#include "foundation/CAppLogCustomConfig.h"
#include "foundation/CExecutionContext.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CStringUtils.h"
#include "foundation/CTimer.h"
#include "net/CHttpHeader.h"
#include "http/HttpProbe.h"
#include "http/IHttpSession.h"
#include "proxy/ProxyIfc.h"

namespace {
// The joins take this instead of a bound because deletion follows them, and a thread still running
// would be using freed objects.
constexpr unsigned int kNoTimeLimit = 0xFFFFFFFF;
} // namespace

CHeadendSelection::CHeadendSelection(std::unique_ptr<IConnectClientCB> client, const std::string& defaultHostName,
                                     unsigned int attemptMode, long& result)
    : m_attemptMode(attemptMode)
{
    result = CSelectionCache::createSingletonInstance(m_pSelectionCache);
    if (result != 0) {
        HVX_AHS_LOG_RC('E', "CSelectionCache::createSingletonInstance", result, nullptr);
        releaseCache();
        return;
    }
    CAHSSettings().GetSettings(m_settings);
    result = getHeadendListFromProfile(defaultHostName);
    if (result != 0) {
        HVX_AHS_LOG_RC('E', "CSelectionCache::getHeadendListFromProfile", result, nullptr);
        return;
    }
    // Taken over only once everything above has succeeded; after an early return the client is
    // destroyed with the parameter and m_pClient stays empty.
    m_pClient = std::move(client);
}

CHeadendSelection::~CHeadendSelection()
{
    // The results thread works with a bare pointer to the client that m_pClient owns, so it has to
    // end before this object does. The invalid-state code, which a thread that never started
    // gives, is no error here.
    if (m_pResultsThread != nullptr) {
        unsigned int exitCode = 0;
        const long rc = m_pResultsThread->WaitForCompletion(exitCode, kNoTimeLimit);
        if (rc != 0 && rc != THREAD_ERROR_INVALID_STATE)
            HVX_AHS_LOG_RC('E', "CThread::WaitForCompletion", rc, nullptr);
    }
    stopTimer();
    // A callback already taken off the timer list still runs: let it end first.
    if (m_bTimerFired) {
        while (!m_bTimerCallbackDone.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    delete m_pTimer;
    m_pTimer = nullptr;
    // The timer was built on this context's timer list, so the context is released after it.
    if (m_pTimerContext != nullptr)
        m_pTimerContext->releaseInstance();
    delete m_pConnectionProxy;
    delete m_pResultsThread;
    releaseCache();
    for (CSelectionThread* thread : m_selectionThreads)
        delete thread;
}

void CHeadendSelection::SetProxy(ProxyIfc* proxy)
{
    // Takes ownership: the previous proxy is deleted here and the last one by the destructor.
    // sendTestProbe reads the pointer without a lock, so it has to be set before run starts.
    delete m_pConnectionProxy;
    m_pConnectionProxy = proxy;
}

std::string CHeadendSelection::getReasonText() const
{
    static const char* const kReasons[] = {"connection",         "reconnection", "preferences change",
                                           "proxy authentication", "process launch", "disconnect"};
    // The mode is the index into the table: 1 gives "reconnection", and 6 or more gives "unknown".
    return m_attemptMode < std::size(kReasons) ? kReasons[m_attemptMode] : "unknown";
}

std::string CHeadendSelection::headendText(const URL& url)
{
    // The one spelling used for the cache key, the reported fallback host and the comparison with
    // the last headend, which is an exact text match.
    return url.getHostAndPort(false);
}

bool CHeadendSelection::isProbeAnswer(long rc)
{
    // An untrusted certificate, a request for a client certificate or an invalid response still
    // shows that something answered, which is all the test probe has to find out.
    return rc == 0 || rc == HTTP_SESSION_ERROR_UNTRUSTED_CERTIFICATE ||
           rc == HTTP_SESSION_ERROR_CLIENT_AUTH_CERT_NEEDED || rc == HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE;
}

unsigned short CHeadendSelection::probePort(const URL& url)
{
    // A missing port, or one that isValidPort refuses, becomes 443, so the conversion below sees
    // accepted text only.
    if (url.m_port.empty() || !URL::isValidPort(url.m_port))
        return 443;
    return static_cast<unsigned short>(std::strtoul(url.m_port.c_str(), nullptr, 10));
}

void CHeadendSelection::run()
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "CHeadendSelection thread ID '%d'",
                    static_cast<int>(CThread::GetCurrentThreadID()));
    std::vector<std::string> hosts;
    std::string proxyRealm;
    const long rc = selectHeadend(hosts, proxyRealm);
    if (rc != 0)
        HVX_AHS_LOG_RC('W', "CHeadendSelection::selectHeadend", rc, nullptr);
    // Called on success and failure alike, since this is the step that reports to the client.
    finishAHS(true, rc, proxyRealm);
    // The object must therefore come from new, and nobody may touch it once run has got this far.
    delete this;
}

long CHeadendSelection::selectHeadend(std::vector<std::string>&, std::string& proxyRealm)
{
    HVX_AHS_LOG('I', "Starting OGS processing during %s attempt. Last headend: %s", getReasonText().c_str(),
                m_lastHeadend.m_host.c_str());
    if (m_pSelectionCache == nullptr) {
        HVX_AHS_LOG('E', "OGS cache could not be created.");
        return HEADENDSELECTION_ERROR_CACHE_FAILURE;
    }
    if (m_headendList.empty()) {
        HVX_AHS_LOG('E', "OGS has no hosts to process.");
        return HEADENDSELECTION_ERROR_NO_HEADENDS;
    }
    std::string known = getKnownHeadends();
    CCacheEntry cached;
    // Looked up with the same text that getBestHeadendsList stores, so both sides have to build it
    // with getKnownHeadends.
    m_bResultsFromCache = m_pSelectionCache->IsInCache(known, cached);
    if (m_bResultsFromCache) {
        CManualLockGuard guard(m_pingResultsLock);
        m_pingResults = cached;
        // With m_pingResults filled, finishAHS ranks cached values just like fresh ones; no timer
        // or ping thread exists on this path.
        return 0;
    }
    return startPingThreads(proxyRealm);
}

long CHeadendSelection::startPingThreads(std::string& proxyRealm)
{
    // Mode 1 is a reconnection. With the default settings it gets 2000 ms instead of 7000, and it
    // skips the test probe below.
    const unsigned int budget =
        m_attemptMode == 1 ? m_settings.reconnectSelectionTimeoutMs : m_settings.selectionTimeoutMs;
    CExecutionContext* context = CExecutionContext::acquireInstance(CExecutionContext::INSTANCE_ID_API);
    if (context == nullptr) {
        HVX_AHS_LOG_RC('E', "CInstanceSmartPtr<CExecutionContext>", EXECUTIONCONTEXT_ERROR_NO_INSTANCE, nullptr);
        return EXECUTIONCONTEXT_ERROR_NO_INSTANCE;
    }
    m_pTimerContext = context;
    // Settled before the timer runs: its callback reports the last headend.
    if (m_attemptMode != 1 && m_lastHeadend.m_host.empty())
        m_lastHeadend = m_headendList.front();
    long rc = 0;
    m_pTimer = new CTimer(rc, context->GetTimerList(), &CHeadendSelection::OnTimerExpired, this, 0);
    if (rc != 0) {
        HVX_AHS_LOG_RC('E', "CTimer", rc, nullptr);
        delete m_pTimer;
        m_pTimer = nullptr;
        return rc;
    }
    {
        // Start and flag change together under the timer list lock, which stopTimer takes as well,
        // so it cannot meet a running timer whose flag is still clear.
        CManualLockGuard guard(context->GetTimerList()->GetLock());
        rc = m_pTimer->StartTimer(budget);
        m_bTimerArmed = rc == 0;
    }
    if (rc != 0) {
        HVX_AHS_LOG_RC('E', "CTimer::StartTimer", rc, nullptr);
        return rc;
    }

    // The timer is running from here on. The returns below leave it to finishAHS, except that
    // sendTestProbe stops it itself when a proxy wants a login.
    unsigned int remaining = budget;
    if (m_attemptMode != 1) {
        uint32_t elapsed = 0;
        // With a budget of 7000 ms, a probe of 1200 ms leaves 5800 ms for the pings; one of 7300
        // ms leaves 0, and the loop gives up before its first thread.
        rc = sendTestProbe(proxyRealm, budget, elapsed);
        if (rc != 0)
            return rc;
        // An overrunning test probe leaves nothing of the budget, not a wrapped-around one.
        remaining = elapsed < budget ? budget - elapsed : 0;
    }
    for (size_t i = 0; i < m_headendList.size(); ++i) {
        if (isThreadTerminated() || remaining == 0) {
            HVX_AHS_LOG('W', "OGS timer expired before starting thread %d", static_cast<int>(i));
            // Threads already started are waited for, and the timeout code still lets finishAHS
            // rank what they measured.
            joinPingThreads();
            return HEADENDSELECTION_ERROR_TIMEOUT;
        }
        auto* thread = new CSelectionThread(*this, m_headendList[i], m_settings.probeCount, remaining,
                                            m_settings.probeConnectTimeoutMs);
        // Listed before Start, so the destructor frees the thread even if it never runs;
        // joinPingThreads passes over such a thread.
        m_selectionThreads.push_back(thread);
        rc = thread->Start();
        if (rc != 0)
            HVX_AHS_LOG_RC('E', "CThread::Start", rc, nullptr);
    }
    joinPingThreads();
    return 0;
}

long CHeadendSelection::sendTestProbe(std::string& proxyRealm, uint32_t budget, uint32_t& elapsed)
{
    // Probes the last headend once ahead of the pings, mainly to learn whether a proxy demands a
    // login. The time spent is handed back in elapsed, which is set only when the return is 0.
    unsigned short port = probePort(m_lastHeadend);
    PROXY_DATA proxy;
    bool secure = false;
    if (m_pConnectionProxy != nullptr) {
        ProxyIfc::UnprotectedCredential password = m_pConnectionProxy->getProxyPswd();
        ProxyIfc::UnprotectedCredential user = m_pConnectionProxy->getProxyUser();
        if (!user.empty()) {
            // With a proxy user given, the probe is a secure one on port 443, whatever port the
            // headend names.
            proxy.proxyUser = SecureString<std::string>(user.c_str());
            proxy.proxyPassword = SecureString<std::string>(password.c_str());
            port = 443;
            secure = true;
        }
    }
    // The connection's own proxy goes first; the configured one is consulted only when that has no
    // host. A user and password found above are kept in both cases.
    if (m_pConnectionProxy != nullptr && !m_pConnectionProxy->m_host.empty()) {
        proxy.bProxyFromConnection = true;
        proxy.proxyServer = "http://" + m_pConnectionProxy->m_host +
                            (m_pConnectionProxy->m_port.empty() ? "" : ":" + m_pConnectionProxy->m_port);
    } else {
        proxy.proxyServer = getProxyServer();
    }
    HVX_AHS_LOG('I', "OGS Sending test ping to %s:%d", m_lastHeadend.m_host.c_str(), static_cast<int>(port));
    HttpProbe::HTTP_PROBE_RESULTS results;
    // The probe timeout is divided down to whole seconds: 4000 ms becomes 4, and a setting below
    // 1000 would become 0.
    const long rc = HttpProbe::SendHttpProbe(
        m_lastHeadend.m_host, secure, false, port, "", m_settings.testProbeTimeoutMs / 1000, proxy,
        HttpProbe::PROBE_RETURN_HEADERS | HttpProbe::PROBE_RETURN_STATUS | HttpProbe::PROBE_RETURN_CURL_CODE |
            HttpProbe::PROBE_MEASURE_TIME,
        results, budget, &m_bThreadTerminated);
    // A probe without an answer is logged but does not end the selection; the pings may still
    // reach other headends.
    if (!isProbeAnswer(rc))
        HVX_AHS_LOG_RC('E', "HttpProbe::SendHttpProbe OGS test ping failed", results.curlCode, nullptr);
    if (results.status == 407) {
        // Status 407 is HTTP's demand for proxy authentication. Stopping the timer first keeps a
        // later expiry from ending the selection as a timeout before the realm is reported.
        stopTimer();
        HVX_AHS_LOG('I', "OGS: Encountered an auth proxy");
        CHttpHeaderResponse response;
        response.set(results.headers);
        proxyRealm = response.getProxyAuthRealm("Basic");
        return HEADENDSELECTION_ERROR_AUTH_PROXY_DETECTED;
    }
    HVX_AHS_LOG('I', "OGS test ping took %d", static_cast<int>(results.elapsedMillis));
    if (isThreadTerminated()) {
        HVX_AHS_LOG('W', "OGS timer expired before any servers could be pinged.");
        return HEADENDSELECTION_ERROR_TIMEOUT;
    }
    elapsed = results.elapsedMillis;
    return 0;
}

void CHeadendSelection::joinPingThreads()
{
    // Exit codes are logged and not passed on, so one headend that fails does not spoil the
    // results of the others.
    for (CSelectionThread* thread : m_selectionThreads) {
        unsigned int exitCode = 0;
        const long rc = thread->WaitForCompletion(exitCode, kNoTimeLimit);
        if (rc == THREAD_ERROR_INVALID_STATE)
            continue; // never started, or joined already
        if (rc != 0)
            HVX_AHS_LOG_RC('W', "CSelectionThread::WaitForCompletion", rc, nullptr);
        else if (exitCode != 0)
            HVX_AHS_LOG_RC('W', "CSelectionThread::Run", exitCode, nullptr);
    }
}

void CHeadendSelection::addHeadendToList(const std::string& headend, unsigned int rtt)
{
    if (headend.empty()) {
        HVX_AHS_LOG('W', "Empty headend.");
        return;
    }
    // After a timeout the timer callback may copy this list while pings are still under way, so an
    // addition needs the lock.
    CManualLockGuard guard(m_pingResultsLock);
    m_pingResults.AddHeadend(CHeadendRTT(headend, rtt));
}

long CHeadendSelection::getBestHeadendsList(std::vector<std::string>& hosts)
{
    std::vector<CHeadendRTT> results;
    {
        // Sorting and logging then work on a copy that late pings cannot change, and the lock is
        // held only briefly.
        CManualLockGuard guard(m_pingResultsLock);
        m_pingResults.GetHeadendList(results);
    }
    const std::string last = headendText(m_lastHeadend);
    // Without a measurement the return is nonzero, and finishAHS then builds the fallback list
    // anew.
    if (results.empty()) {
        hosts.assign(1, last);
        HVX_AHS_LOG('I', "didn't get any OGS results from CCacheEntry::GetHeadendList()");
        logPingResults(results, true);
        return HEADENDSELECTION_ERROR_SELECTION_FAILURE;
    }
    std::vector<CHeadendRTT> sorted = results;
    std::sort(sorted.begin(), sorted.end());
    bool selectedBest = true;
    // A reconnection prefers the last headend unless another is clearly faster. At 20 percent the
    // limit is 1.2: with a best of 100 ms, a last headend at 115 ms gives 1.15 and is kept, while
    // one at 125 ms gives 1.25 and stays in its sorted place.
    if (m_attemptMode == 1) {
        const float best = static_cast<float>(sorted.front().GetRTT());
        const float allowed = 1.0f + static_cast<float>(m_settings.improvementPercent) / 100.0f;
        for (const CHeadendRTT& entry : sorted) {
            // A best of 0 makes the quotient infinite or NaN: never kept.
            if (entry.GetHeadend() == last && allowed > static_cast<float>(entry.GetRTT()) / best) {
                // Moved ahead of faster entries already listed, which keep their order behind it.
                // A last headend that is itself the fastest gives 1 and also counts as retained.
                hosts.insert(hosts.begin(), entry.GetHeadend());
                selectedBest = false;
            } else {
                hosts.push_back(entry.GetHeadend());
            }
        }
    } else {
        for (const CHeadendRTT& entry : sorted)
            hosts.push_back(entry.GetHeadend());
    }
    // Only fresh measurements are stored. They go in as measured, without this attempt's
    // preference for the last headend, so a later attempt can rank them by its own mode.
    if (!m_bResultsFromCache && m_pSelectionCache != nullptr) {
        CCacheEntry entry(results);
        entry.SetTimestamp(0);
        entry.SetKnownHeadends(getKnownHeadends());
        m_pSelectionCache->AddEntry(entry);
    }
    logPingResults(sorted, selectedBest);
    return 0;
}

void CHeadendSelection::finishAHS(bool fromRun, long code, const std::string& proxyRealm)
{
    CManualLockGuard guard(m_finishLock);
    if (m_bFinished) {
        // The timer callback got here first. run must still settle the timer, because that sets
        // m_bTimerFired and makes the destructor wait for the callback to end.
        if (fromRun)
            stopTimer();
        HVX_AHS_LOG('I', "OGS in finishAHS() a second time");
        return;
    }
    m_bFinished = true;
    HVX_AHS_LOG('I', "OGS in finishAHS() for first time");
    if (fromRun)
        stopTimer();
    // Set before the ranking, so that startPingThreads starts no more pings for a selection
    // already being decided.
    setThreadTerminated();

    std::vector<std::string> hosts;
    // A timeout is not yet a failure: whatever was measured in time is ranked, and a single result
    // is enough to turn the code into 0.
    if (code == 0 || code == HEADENDSELECTION_ERROR_TIMEOUT)
        code = getBestHeadendsList(hosts);
    // A proxy's login demand goes to the client unchanged, with the realm and no hosts. Other
    // failures fall back to the last headend alone, or to an empty list when none is known.
    if (code != HEADENDSELECTION_ERROR_AUTH_PROXY_DETECTED) {
        if (code != 0) {
            hosts.clear();
            if (!m_lastHeadend.m_host.empty())
                hosts.push_back(headendText(m_lastHeadend));
        }
        if (hosts.empty())
            HVX_AHS_LOG('I', "Finished OGS thread, unable to select a host");
        else
            HVX_AHS_LOG('I', "Finished OGS thread, selected %s", hosts.front().c_str());
        // Success has two codes: 0 for results from the cache and the added-to-cache code for
        // fresh ones, so a nonzero code does not by itself mean failure.
        if (code == 0)
            code = m_bResultsFromCache ? 0 : HEADENDSELECTION_ERROR_ADDED_TO_CACHE;
    }
    // The client counts the selection as over once it has the result and may
    // start the next one at once; that one could not get a cache still held here.
    releaseCache();
    m_pResultsThread = new CResultsThread(m_pClient.get(), m_attemptMode, hosts, code, proxyRealm);
    const long rc = m_pResultsThread->Start();
    if (rc != 0)
        HVX_AHS_LOG_RC('E', "CThread::Start", rc, nullptr);
}

void CHeadendSelection::OnTimerExpired(void* context, unsigned long)
{
    HVX_AHS_LOG('W', "OGS timer expired");
    if (context == nullptr) {
        HVX_AHS_LOG('E', "Invalid parameter sent to OGS OnTimerExpired");
        return;
    }
    auto* self = static_cast<CHeadendSelection*>(context);
    // run may still be waiting for pings at this point. The result goes out now, and run cleans up
    // when they are done.
    self->finishAHS(false, HEADENDSELECTION_ERROR_TIMEOUT, std::string());
    // The last touch of the selection: its destructor may go ahead now.
    self->m_bTimerCallbackDone.store(true, std::memory_order_release);
}

void CHeadendSelection::releaseCache()
{
    if (m_pSelectionCache != nullptr)
        m_pSelectionCache->releaseInstance();
    // Cleared because the constructor, finishAHS and the destructor may each call this for the
    // same instance; the later calls then do nothing.
    m_pSelectionCache = nullptr;
}

void CHeadendSelection::stopTimer()
{
    if (m_pTimer == nullptr || m_pTimerContext == nullptr)
        return;
    // The lock is held from the check to the stop, so the timer's state cannot change in between.
    CManualLockGuard guard(m_pTimerContext->GetTimerList()->GetLock());
    // The flag lets just one call after a successful start act, which makes repeated calls
    // harmless.
    if (!m_bTimerArmed)
        return;
    m_bTimerArmed = false;
    // Armed but no longer running means that the timer has expired and its callback has been taken
    // up; there is nothing to stop, only something to wait for.
    if (m_pTimer->IsRunning()) {
        const long rc = m_pTimer->StopTimer();
        if (rc != 0)
            HVX_AHS_LOG_RC('E', "CTimer::StopTimer", rc, nullptr);
    } else {
        m_bTimerFired = true;
    }
}

long CHeadendSelection::getHeadendListFromProfile(const std::string& defaultHostName)
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (!preferences) {
        HVX_AHS_LOG_RC('E', "CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE, nullptr);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    ProfileMgrLease profiles;
    const long rc = preferences->getProfileMgr(profiles);
    if (rc != 0 || !profiles) {
        // An empty lease counts as a failure even with a return code of 0, so the constructor does
        // not report success without profiles.
        const long failure = rc != 0 ? rc : PREFERENCEMGR_ERROR_NULL_POINTER;
        HVX_AHS_LOG_RC('E', "PreferenceMgr::getProfileMgr", failure, nullptr);
        return failure;
    }
    // Whether each profile file takes part, decided once per file.
    std::map<std::string, bool> takesPart;
    auto profileTakesPart = [&](const std::string& path) {
        const auto found = takesPart.find(path);
        if (found != takesPart.end())
            return found->second;
        const HostInitSettings* settings = profiles->getHostInitSettings(path, true);
        Preference* preference = nullptr;
        bool part = false;
        // A file takes part when the preference exists and is either switched on or left to the
        // user's control.
        if (settings == nullptr ||
            !settings->getPreferenceInfo()->getPreference(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, preference))
            HVX_AHS_LOG('E', "OGS unable to get preference EnableAutomaticServerSelection");
        else
            part = settings->isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION) ||
                   settings->isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, PREF_ATTR_USER_CONTROLLABLE);
        // Refusals are remembered too, so a file that lacks the preference logs its error once and
        // not for each of its hosts.
        takesPart.emplace(path, part);
        return part;
    };

    // The set drops repeated names and fixes their order, so the same profiles give the same
    // candidate order and with it the same cache key.
    std::set<std::string> names;
    for (const std::string_view name : profiles->getHostNames())
        names.emplace(name);
    const std::string lastName = CStringUtils::toLower(defaultHostName);
    for (const std::string& name : names) {
        const std::string path = profiles->getProfileNameFromHost(name);
        if (path.empty() || !profileTakesPart(path))
            continue;
        const HostProfile* host = profiles->getHostProfile(name);
        std::string address = host != nullptr ? host->getHostAddress() : std::string();
        // A host entry without an address is reached by its name.
        if (address.empty())
            address = name;
        long parsed = 0;
        const URL url(parsed, address);
        // An address that cannot be parsed costs only this host; the others stay candidates.
        if (parsed != 0) {
            HVX_AHS_LOG_RC('W', "URL::URL", parsed, "%s", address.c_str());
            continue;
        }
        // The last headend is set only if the default host is among the participating ones.
        // Otherwise it stays empty, and startPingThreads puts the first candidate in its place,
        // except on a reconnection.
        if (CStringUtils::toLower(name) == lastName)
            m_lastHeadend = url;
        m_headendList.push_back(url);
    }
    return 0;
}

std::string CHeadendSelection::getKnownHeadends() const
{
    std::string known;
    // Headend texts "Gw1" and "gw2:8443" give "gw1;gw2:8443;", in list order.
    for (const URL& url : m_headendList)
        known += CStringUtils::toLower(headendText(url)) + ";";
    return known;
}

std::string CHeadendSelection::getProxyServer()
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (!preferences) {
        HVX_AHS_LOG_RC('E', "CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE, nullptr);
        return {};
    }
    std::string setting;
    long rc = preferences->getPreferenceValue(PREF_PROXY_SETTINGS, setting);
    if (rc != 0) {
        HVX_AHS_LOG_RC('E', "PreferenceMgr::getPreferenceValue", rc, "ProxySettings");
        return {};
    }
    // Any other setting gives an empty text, as do a failed read and a missing host, and the probe
    // then gets no configured proxy server.
    if (setting != "Override")
        return {};
    std::shared_ptr<UserPreferences> global;
    rc = preferences->getParsedPreferenceFile(PREF_SCOPE_GLOBAL, global);
    if (rc != 0 || !global) {
        HVX_AHS_LOG_RC('E', "PreferenceMgr::getParsedPreferenceFile", rc != 0 ? rc : PREFERENCEMGR_ERROR_NULL_POINTER,
                       nullptr);
        return {};
    }
    const std::string host = global->getProxyHost();
    if (host.empty())
        return {};
    const std::string port = global->getProxyPort();
    return "http=http://" + host + (port.empty() ? "" : ":" + port);
}

void CHeadendSelection::logPingResults(const std::vector<CHeadendRTT>& results, bool selectedBest)
{
    std::string text = "*** OGS Selection Results ***\n";
    text += "OGS performed for " + getReasonText() + " attempt. Last server: '" + headendText(m_lastHeadend) + "'\n";
    text += "\n";
    if (results.empty()) {
        text += "Unable to generate search results. Retaining the last server.\n";
    } else {
        if (m_bResultsFromCache)
            text += "Results obtained from OGS cache. No ping tests were performed.\n\n";
        text += "Server Address     RTT (ms)\n";
        for (const CHeadendRTT& result : results)
            text += result.GetHeadend() + "     " + std::to_string(result.GetRTT()) + "\n";
        text += "\n";
        // The front entry is the fastest because getBestHeadendsList passes its sorted list; an
        // empty list has no front and was dealt with above.
        if (selectedBest)
            text += "Selected '" + results.front().GetHeadend() + "' as the optimal server.\n";
        else
            text += "Retained the last server to maximize the user experience.\n";
    }
    HVX_AHS_LOG('I', "%s", text.c_str());
}
