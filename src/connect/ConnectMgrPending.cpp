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

// ============================================================================
// Connect request, response loop, completion and cancel, SSL connect and the
// reply dispatcher. Delete each stub here as its real body lands.
// ============================================================================

bool ConnectMgr::connectRequest(std::string, bool, bool)
{
    HVX_CONNECT_PENDING(false);
}

bool ConnectMgr::canConnect()
{
    HVX_CONNECT_PENDING(false);
}

long ConnectMgr::initiateConnect(const std::string&, bool)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

bool ConnectMgr::connectNeedsDelay(const std::string&)
{
    HVX_CONNECT_PENDING(false);
}

long ConnectMgr::setConnectionData(const std::string&)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

void ConnectMgr::setProtocolSettings(const std::string&)
{
    HVX_CONNECT_PENDING();
}

void ConnectMgr::getConvertedHost(std::string& out)
{
    out.clear();
    HVX_CONNECT_PENDING();
}

void ConnectMgr::getGroupInfo(std::string& group, std::string& groupUrl, bool)
{
    group.clear();
    groupUrl.clear();
    HVX_CONNECT_PENDING();
}

long ConnectMgr::setNewTunnelGroup(const std::string&)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

void ConnectMgr::userResponse(bool)
{
    HVX_CONNECT_PENDING();
}

bool ConnectMgr::processIfcData()
{
    HVX_CONNECT_PENDING(false);
}

void ConnectMgr::setBackupHostList(std::string&)
{
    HVX_CONNECT_PENDING();
}

std::string ConnectMgr::getNextBackupServer()
{
    HVX_CONNECT_PENDING(std::string());
}

void ConnectMgr::showBackupServerAttemptMsg(const std::string&, const std::string&)
{
    HVX_CONNECT_PENDING();
}

long ConnectMgr::AttemptBackupServers(bool)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

void ConnectMgr::showConnectError(const std::string&, bool)
{
    HVX_CONNECT_PENDING();
}

long ConnectMgr::HandleConnectFailures(const std::string&)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::notifyAgentConnectFailed(const std::string&, bool)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

void ConnectMgr::setConnectRequestComplete(bool)
{
    HVX_CONNECT_PENDING();
}

long ConnectMgr::cancelUserAuth(bool)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::Disconnect(VPNDisconnectReason reason)
{
    setVpnDisconnectReason(reason);
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::resetConnectMgr()
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

void ConnectMgr::resetConnection(bool)
{
    HVX_CONNECT_PENDING();
}

void ConnectMgr::processDisconnectedEvent()
{
    HVX_CONNECT_PENDING();
}

void ConnectMgr::processAuthCancelledEvent()
{
    HVX_CONNECT_PENDING();
}

bool ConnectMgr::connect(const std::string&, bool, AGGAUTH_VERSION)
{
    HVX_CONNECT_PENDING(false);
}

long ConnectMgr::doConnectIfcConnect(bool)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::NotifyAgentOfConnectHostCB(const std::string&, bool)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::processNotifyAgentConnectResponse(bool)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::connectViaAgent(AgentConnectRequestType)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

bool ConnectMgr::processResponseStringFromSG(const std::string&, ConnectPromptInfo&, std::string& reply,
                                             bool& certChosenForIke, bool& nextCertReplyReady)
{
    reply.clear();
    certChosenForIke = false;
    nextCertReplyReady = false;
    HVX_CONNECT_PENDING(false);
}

long ConnectMgr::processXml(XmlIfcMgr&, const std::string&)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

std::string ConnectMgr::logAndRetreiveQDKOrPosturonErrorText()
{
    HVX_CONNECT_PENDING(std::string());
}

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
// single sign-on, IKEv2, client certificates, server-certificate trust and the
// agent's messages.
// ============================================================================

void ConnectMgr::errorNotice(const std::string& message, bool warn, const std::string&)
{
    // Refused, but the user still learns that the attempt cannot go on.
    m_ClientIfcBase.notice(message, warn ? MSGTYPE_WARN : MSGTYPE_ERROR);
    HVX_CONNECT_PENDING();
}

void ConnectMgr::sendResponse(ConnectPromptInfo&, bool)
{
    HVX_CONNECT_PENDING();
}

long ConnectMgr::freeQdkApi(const std::string&)
{
    // Nothing is ever loaded without the posture module, so nothing to free.
    return 0;
}

long ConnectMgr::resendAuthPollRequest()
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::connectToNextIkev2BackupHost()
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

CertObj* ConnectMgr::nextClientCert(bool)
{
    HVX_CONNECT_PENDING(nullptr);
}

bool ConnectMgr::ShouldAutoSCEPEnroll(bool)
{
    // Asked by state reporting on every connected state; not an error.
    return false;
}

long ConnectMgr::SetInboundIpcMessage(CIpcMessage*, bool)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

bool ConnectMgr::shouldSendToThread(const CIpcMessage&)
{
    HVX_CONNECT_PENDING(false);
}

long ConnectMgr::processIpcMessage(CIpcMessage*)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::NotifyAgentOfAcceptableServerCert(const CIPAddr&)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::OnPeerCertVerificationError(const std::string&, unsigned int, const std::vector<unsigned char>&)
{
    // Non-zero fails the handshake: no certificate is trusted without the decision.
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}
