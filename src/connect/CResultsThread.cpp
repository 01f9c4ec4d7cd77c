/*
 * Passes one finished selection to the client from a separate thread: the constructor copies the
 * hosts, code and realm, Run makes the single callback, and the client pointer, merely borrowed,
 * must outlive the thread.
 */
#include "connect/CResultsThread.h"

CHeadendSelection::CResultsThread::CResultsThread(IConnectClientCB* client, unsigned int attemptMode,
                                                  const std::vector<std::string>& hosts, long result,
                                                  const std::string& proxyRealm)
    : m_pClient(client), m_attemptMode(attemptMode), m_hostList(hosts), m_result(result),
      m_proxyRealm(proxyRealm)
{
    SetName("hvx-ahs-results");
}

CHeadendSelection::CResultsThread::~CResultsThread()
{
    // Joined here, while the members Run reads still exist.
    JoinBeforeDestruction();
}

long CHeadendSelection::CResultsThread::Run()
{
    if (m_pClient != nullptr)
        m_pClient->AHSSelectedHost(m_attemptMode, m_hostList, m_result, m_proxyRealm);
    return 0;
}
