// The pending certificate request, asked from the agent's thread on every
// disconnect: a Disconnected report waits while the certificate asked of the
// gateway's enrolment CA is still to come.
#include "connect/ConnectMgr.h"

bool ConnectMgr::hasPendingEnrollmentCertRequest()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_bConnectRequestActive && m_pLocalRequest &&
           m_pLocalRequest->m_type == LocalRequest::REQUEST_ENROLLMENT_IMPORT;
}

void ConnectMgr::setLocalRequest(std::unique_ptr<LocalRequest> request)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_pLocalRequest = std::move(request);
}
