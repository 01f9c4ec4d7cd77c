#pragma once
#include <string>
#include <vector>

#include "connect/CHeadendSelection.h"
#include "foundation/CThread.h"

// Probes one candidate a few times within its share of the selection's
// budget and records the best round-trip time with its owner.
class CHeadendSelection::CSelectionThread : public CThread {
public:
    CSelectionThread(CHeadendSelection& owner, URL headend, unsigned int pingCount, unsigned int timeoutMs,
                     unsigned int connectTimeoutMs);
    ~CSelectionThread() override;
    CSelectionThread(const CSelectionThread&) = delete;
    CSelectionThread& operator=(const CSelectionThread&) = delete;

    long Run() override;
    bool isThreadTerminated();
    void setThreadTerminated(bool terminated);
    void TerminateThread();

    // The smallest non-zero sample, 9999 when none is below it; 0 when every
    // one of the probes measured 0.
    unsigned int calculateRTTMetric(const std::vector<unsigned int>& samples) const;

private:
    void addHeadendToList(const std::vector<unsigned int>& samples);
    void logThreadPingResults(const std::string& headend, const std::vector<unsigned int>& samples) const;

    CHeadendSelection& m_rHeadendSelection;
    URL m_headend;
    bool m_bThreadTerminated = false; // m_lock
    unsigned int m_pingCount;
    unsigned int m_timeoutMs;
    unsigned int m_connectTimeoutMs;
    CManualLock m_lock;
};
