/*
 * Measures one candidate headend: Run sends its probes one after another, collects the elapsed
 * times and hands the best to the owning CHeadendSelection. The terminated flag, guarded by
 * m_lock, is set from outside by TerminateThread, or by Run itself once the owner has terminated
 * or the host proves unreachable. A set flag ends the loop before its next probe and keeps the
 * samples from being reported. Run uses the owner throughout, so the owner must outlive the
 * thread.
 */
#include "connect/CSelectionThread.h"

#include "foundation/CAppLog.h"
#include "foundation/SysUtils.h"
#include "http/HttpProbe.h"
#include "http/IHttpSession.h"
#include "proxy/ProxyIfc.h"

namespace {
constexpr unsigned int kNoRttMetric = 9999;
} // namespace


CHeadendSelection::CSelectionThread::CSelectionThread(CHeadendSelection& owner, URL headend, unsigned int pingCount,
                                                      unsigned int timeoutMs, unsigned int connectTimeoutMs)
    : m_rHeadendSelection(owner), m_headend(std::move(headend)), m_pingCount(pingCount), m_timeoutMs(timeoutMs),
      m_connectTimeoutMs(connectTimeoutMs)
{
    SetName("hvx-ahs-probe");
}

CHeadendSelection::CSelectionThread::~CSelectionThread()
{
    // Run uses this object's members, so it must have ended before they are destroyed.
    JoinBeforeDestruction();
}

bool CHeadendSelection::CSelectionThread::isThreadTerminated()
{
    CManualLockGuard guard(m_lock);
    return m_bThreadTerminated;
}

void CHeadendSelection::CSelectionThread::setThreadTerminated(bool terminated)
{
    CManualLockGuard guard(m_lock);
    m_bThreadTerminated = terminated;
}

void CHeadendSelection::CSelectionThread::TerminateThread()
{
    HVX_AHS_LOG('I', "OGS forcibly terminating thread for %s", headendText(m_headend).c_str());
    setThreadTerminated(true);
}

long CHeadendSelection::CSelectionThread::Run()
{
    const unsigned short port = CHeadendSelection::probePort(m_headend);
    const std::string& host = m_headend.m_host;
    HVX_AHS_LOG('I', "OGS starting thread named %s", host.c_str());
    const ProxyIfc* proxy = m_rHeadendSelection.getConnectionProxy();
    const bool secure = proxy != nullptr && proxy->getProxyType() != PROXY_TYPE_NONE;

    const uint32_t start = GetCurrentTimeMillis();
    std::vector<unsigned int> samples;
    unsigned int connectFailures = 0;
    long rc = 0;
    bool dropped = false;
    for (unsigned int i = 0; i < m_pingCount; ++i) {
        // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0
        // to 0x10 gives 32 ms.
        if (isThreadTerminated() || static_cast<uint32_t>(GetCurrentTimeMillis() - start) > m_timeoutMs) {
            rc = HEADENDSELECTION_ERROR_TIMEOUT;
            break;
        }
        HttpProbe::HTTP_PROBE_RESULTS results;
        const PROXY_DATA noProxy;
        // No probe outlasts the thread's share of the budget, and each ends
        // once the selection has reported.
        const uint32_t spent = GetCurrentTimeMillis() - start;
        // With a budget of 5000 ms and 1200 spent, 3800 are left. The clock may have passed the
        // budget since the check above; 1 then stands in for a difference that would wrap to a
        // huge value.
        const unsigned int left = spent < m_timeoutMs ? m_timeoutMs - spent : 1;
        // The connect timeout is passed in whole seconds, so 2500 ms becomes 2. The owner's flag
        // is passed by address, which lets a running probe see the selection end.
        rc = HttpProbe::SendHttpProbe(host, secure, false, port, "", m_connectTimeoutMs / 1000, noProxy,
                                      HttpProbe::PROBE_RETURN_STATUS | HttpProbe::PROBE_RETURN_CURL_CODE |
                                          HttpProbe::PROBE_MEASURE_TIME,
                                      results, left, &m_rHeadendSelection.terminatedFlag());
        // Copying the owner's end into this thread's flag stops the next pass, and after the last
        // probe it still keeps the samples from being reported.
        if (m_rHeadendSelection.isThreadTerminated())
            setThreadTerminated(true);
        if (isProbeAnswer(rc)) {
            samples.push_back(results.elapsedMillis);
        } else if (rc == HTTP_SESSION_ERROR_CONNECT || rc == HTTP_SESSION_ERROR_TIMEOUT ||
                   rc == HTTP_SESSION_ERROR_CANNOT_CONNECT) {
            HVX_AHS_LOG('W', "OGS ping timeout or couldn't connect: %s", host.c_str());
            // Counts failures over the whole run, not in a row: one is forgiven and adds no
            // sample, the second drops the candidate even if other probes succeeded.
            if (++connectFailures >= 2) {
                setThreadTerminated(true);
                dropped = true;
                break;
            }
        } else if (rc == HTTP_SESSION_ERROR_DNS_RESOLUTION) {
            // A name that does not resolve drops the candidate at the first failure.
            setThreadTerminated(true);
            HVX_AHS_LOG('W', "OGS: DNS error for %s, time: %d", host.c_str(), static_cast<int>(results.elapsedMillis));
            dropped = true;
            break;
        } else {
            // Other errors still count as a measurement; only connect, timeout and name failures
            // leave no sample.
            samples.push_back(results.elapsedMillis);
            HVX_AHS_LOG('W', "OGS ping error for %s: %d", host.c_str(), static_cast<int>(results.curlCode));
        }
    }
    // Running out of budget does not set dropped, so the samples gathered until then are still
    // reported although Run returns the timeout code.
    if (!dropped)
        addHeadendToList(samples);
    HVX_AHS_LOG('I', "OGS terminating thread for %s", headendText(m_headend).c_str());
    return rc;
}

void CHeadendSelection::CSelectionThread::addHeadendToList(const std::vector<unsigned int>& samples)
{
    if (isThreadTerminated() || samples.empty())
        return;
    const std::string headend = headendText(m_headend);
    logThreadPingResults(headend, samples);
    m_rHeadendSelection.addHeadendToList(headend, calculateRTTMetric(samples));
}

void CHeadendSelection::CSelectionThread::logThreadPingResults(const std::string& headend,
                                                               const std::vector<unsigned int>& samples) const
{
    std::string text;
    if (samples.empty()) {
        text = "no pings recorded";
    } else {
        text = "(";
        for (const unsigned int sample : samples)
            text += std::to_string(sample) + " ";
        text += ")";
    }
    HVX_AHS_LOG('I', "OGS ping results for %s: %s", headend.c_str(), text.c_str());
}

// Samples 40, 0 and 25 give 25. Three zeros from three probes give 0, but two zeros from three
// probes give 9999, because the set is incomplete and holds no usable time. Samples of 9999 or
// more also end as 9999.
unsigned int CHeadendSelection::CSelectionThread::calculateRTTMetric(const std::vector<unsigned int>& samples) const
{
    if (samples.empty())
        return m_pingCount == 0 ? 0 : kNoRttMetric;
    unsigned long long sum = 0;
    unsigned int best = kNoRttMetric;
    for (const unsigned int sample : samples) {
        sum += sample;
        if (sample != 0 && sample < best)
            best = sample;
    }
    if (samples.size() == m_pingCount && sum == 0)
        return 0;
    return best;
}
