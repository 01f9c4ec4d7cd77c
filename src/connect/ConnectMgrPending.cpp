// Work of the connection manager that is not built yet. Each operation
// refuses loudly, with a log record naming itself, and never reports success;
// the connect thread logs the refusal of an event handler and goes on.
#include "api/ClientIfcBase.h"
#include "api/PromptEntry.h"
#include "connect/ConnectMgr.h"
#include "foundation/MsgCatalog.h"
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
// Later work: errors shown to the user, answers to the gateway,
// client certificates, server-certificate trust and the agent's messages.
// ============================================================================

CertObj* ConnectMgr::nextClientCert(bool)
{
    HVX_CONNECT_PENDING(nullptr);
}

// ============================================================================
// Called by the connect request, the response loop and the dispatcher.
// ============================================================================

// No candidate certificate without the certificate work.
void ConnectMgr::resetCertRegistration(const std::string&)
{
    m_clientCertList.clear();
}


void ConnectMgr::getCertForIpsecProtocol()
{
    m_clientCertList.clear();
}

void ConnectMgr::getCertForSslProtocol(ConnectPromptInfo&)
{
    HVX_CONNECT_PENDING();
}

void ConnectMgr::certAuthHasFailed(ConnectPromptInfo&, std::string& reply)
{
    reply.clear();
    HVX_CONNECT_PENDING();
}

long ConnectMgr::createMultiCertAuthReplyXML(CertObj*, std::string& reply)
{
    reply.clear();
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

long ConnectMgr::setMultiClientCertRequestMessageData(const std::string&, XmlAggAuthMgr&)
{
    HVX_CONNECT_PENDING(CONNECTMGR_ERROR_NOT_IMPLEMENTED);
}

CertObj* ConnectMgr::getNextAggAuthClientCert()
{
    return nullptr;
}

void ConnectMgr::promptForCertPassword()
{
    HVX_CONNECT_PENDING();
}

// The password prompts of certificate stores and imports: one password entry.
ConnectPromptInfo ConnectMgr::getCertPasswordRequestPrompts(bool forImport)
{
    std::string title;
    MsgCatalog::getMessage("Connect", title);
    ConnectPromptInfo prompt(title);
    std::string label;
    MsgCatalog::getMessage("Password", label);
    std::string message;
    if (forImport) {
        MsgCatalog::getMessage("Please enter the password for certificate import.", message);
        std::string button;
        MsgCatalog::getMessage("Import", button);
        prompt.setSubmitButtonName(button);
        prompt.setConnectPromptType(CONNECT_PROMPT_CERT_IMPORT_PASSWORD);
    } else {
        MsgCatalog::getMessage("Please enter your Certificate store password.", message);
        prompt.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
    }
    prompt.setMessage(message);
    prompt.addPromptEntry(new PromptEntry(forImport ? PromptEntry::Password : "certstorepswd", label, PROMPT_PASSWORD,
                                          "", PromptEntryBase::EmptyLabelValues));
    return prompt;
}

std::string ConnectMgr::getClientAuthCertHash()
{
    return {};
}

bool ConnectMgr::certNeedsAgentConnect(CertObj*)
{
    return false;
}

// ============================================================================
// The agent's user-authentication requests by type: the message reaches its
// handler, which refuses until it is built.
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
