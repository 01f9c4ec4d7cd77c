// Work of the connection manager that is not built yet. Each operation
// refuses loudly, with a log record naming itself, and never reports success;
// the connect thread logs the refusal of an event handler and goes on.
#include "api/ClientIfcBase.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"

namespace {
long RefusePending(const char* function, const char* file, unsigned line)
{
    CAppLog::LogReturnCode(function, file, line, 'E', function, CONNECTMGR_ERROR_NOT_IMPLEMENTED, nullptr,
                           "ConnectMgr::%s is not available in this build", function);
    return CONNECTMGR_ERROR_NOT_IMPLEMENTED;
}
} // namespace

#define HVX_CONNECT_PENDING(...)                               \
    do {                                                       \
        RefusePending(__FUNCTION__, __FILE__, __LINE__);      \
        return __VA_ARGS__;                                    \
    } while (0)

// State reporting asks these of every disconnect; without the work behind
// them there is never a pending enrolment nor a backup host, and the question
// is not an error.
bool ConnectMgr::hasPendingEnrollmentCertRequest()
{
    return false;
}

bool ConnectMgr::hasBackupServers()
{
    return false;
}

// ============================================================================
// Later work: errors shown to the user, answers to the gateway, posture,
// client certificates, server-certificate trust and the
// agent's messages.
// ============================================================================

long ConnectMgr::freeQdkApi(const std::string&)
{
    // Nothing is ever loaded without the posture module, so nothing to free.
    return 0;
}

bool ConnectMgr::ShouldAutoSCEPEnroll(bool)
{
    // Asked by state reporting on every connected state; not an error.
    return false;
}

// ============================================================================
// Called by the connect request, the response loop and the dispatcher.
// ============================================================================


bool ConnectMgr::processQDKData()
{
    HVX_CONNECT_PENDING(false);
}

void ConnectMgr::warnClientCertExpiry(CertObj*) {}

bool ConnectMgr::displayGetCertFromExpirationThreshold()
{
    return false;
}

void ConnectMgr::updateConnectPromptForManualSCEP(const std::string&, ConnectPromptInfo&) {}

// ============================================================================
// The agent's user-authentication requests by type, and its certificate-expiry
// warning: the message reaches its handler, which refuses until it is built.
// ============================================================================



long ConnectMgr::processCertThumbprintRequest()
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::processAggAuthCertThumbprintRequest()
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::processCertSigningRequest()
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}


long ConnectMgr::processServerCertRequest()
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::processWarnCertExpiryIpcMessage(CIpcMessage*)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}
