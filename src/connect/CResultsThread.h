#pragma once
#include <string>
#include <vector>

#include "connect/CHeadendSelection.h"
#include "foundation/CThread.h"

// Delivers a selection's result to the client on a thread of its own, so the
// client's locks are never taken under the selection's.
class CHeadendSelection::CResultsThread : public CThread {
public:
    CResultsThread(IConnectClientCB* client, unsigned int attemptMode, const std::vector<std::string>& hosts,
                   long result, const std::string& proxyRealm);
    ~CResultsThread() override;
    CResultsThread(const CResultsThread&) = delete;
    CResultsThread& operator=(const CResultsThread&) = delete;

    long Run() override;

private:
    IConnectClientCB* m_pClient;
    unsigned int m_attemptMode;
    std::vector<std::string> m_hostList;
    long m_result;
    std::string m_proxyRealm;
};
