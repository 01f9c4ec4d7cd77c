// The agent's messages for the connection manager: they arrive on the IPC
// thread and, in the event model, are queued for the connect thread, which
// handles them one per connect event 4 in arrival order. The downloader's
// argument requests are answered (or refused) at once on the IPC thread: the
// connect thread is then blocked in the downloader wait.
#include <chrono>
#include <thread>

#include "connect/ConnectMgr.h"
#include "crypto/CDataCrypt.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CRedirectTlv.h"
#include "ipc/IpcMessageIds.h"
#include "ipc/UserAuthenticationTlv.h"
#include "net/URL.h"

namespace {
// How long the IPC thread gives a connect thread that is still starting.
constexpr auto kConnectEventGrace = std::chrono::milliseconds(500);

bool IsDnldrArgsRequest(const CIpcMessage& message)
{
    return message.messageId == IPC_MSG_REQUEST_DNLDR_ARGS || message.messageId == IPC_MSG_REQUEST_DNLDR_ARGS_MGMT;
}
} // namespace

long ConnectMgr::SetInboundIpcMessage(CIpcMessage* message, bool sendToThread)
{
    if (message == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::SetInboundIpcMessage", GLOBAL_ERROR_NULL_POINTER,
                   "ConnectMgr SetInboundIpcMessage: pIpcMessage set to NULL");
        return GLOBAL_ERROR_NULL_POINTER;
    }
    if (sendToThread && shouldSendToThread(*message)) {
        long rc = addIpcMessage(message);
        if (rc != 0)
            return rc;
        bool haveEvent = false;
        {
            CManualLockGuard guard(m_connectMgrLock);
            haveEvent = m_pConnectEvent != nullptr;
        }
        if (!haveEvent)
            std::this_thread::sleep_for(kConnectEventGrace);
        // Without a connect event the message waits for the next event 4.
        activateConnectEvent(ConnectEventIpcMessage);
        return 0;
    }
    const long rc = processIpcMessage(message);
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::processIpcMessage", rc);
    return rc;
}

bool ConnectMgr::shouldSendToThread(const CIpcMessage& message)
{
    // The answer tests whether a tunnel start waits for it, in the same
    // step as it reads the record.
    return !IsDnldrArgsRequest(message);
}

long ConnectMgr::processIpcMessage(CIpcMessage* message)
{
    if (message == nullptr)
        return GLOBAL_ERROR_NULL_POINTER;
    long rc = 0;
    switch (message->messageId) {
    case IPC_MSG_USER_AUTHENTICATION:
        rc = processUserAuthenticationIpcMessage(message);
        if (rc != 0)
            HVX_LOG_RC('I', "ConnectMgr::processUserAuthenticationIpcMessage", rc, nullptr);
        return rc;
    case IPC_MSG_REQUEST_DNLDR_ARGS:
    case IPC_MSG_REQUEST_DNLDR_ARGS_MGMT:
        rc = processDnldrArgsRequest(*message);
        if (rc != 0)
            HVX_LOG_RC('I', "ConnectMgr::processDnldrArgsRequest", rc, nullptr);
        return rc;
    case IPC_MSG_REDIRECT:
        rc = processRedirectIpcMessage(message);
        if (rc != 0)
            HVX_LOG_RC('I', "ConnectMgr::processRedirectIpcMessage", rc, nullptr);
        return rc;
    case IPC_MSG_API_CMD_WARN_CERT_EXPIRY:
        rc = processWarnCertExpiryIpcMessage(message);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::processWarnCertExpiryIpcMessage", rc);
        return rc;
    default:
        HVX_LOG_DEBUG('W', "Unexpected IPC message ID '%s'",
                      CStringUtils::IpcMessageIdToString(static_cast<IPC_MESSAGE_ID>(message->messageId), false)
                          .c_str());
        return GLOBAL_ERROR_UNEXPECTED;
    }
}

long ConnectMgr::processUserAuthenticationIpcMessage(CIpcMessage* message)
{
    long rc = 0;
    UserAuthenticationTlv request(rc, *message, CDataCrypt::CreateDataCrypt);
    if (rc != 0) {
        HVX_LOG_ERROR("CUserAuthenticationTlv::CUserAuthenticationTlv", rc);
        return rc;
    }
    // The answer is built against the pending request, which keeps the frame.
    CIpcMessage* copy = nullptr;
    rc = message->copyIpcMessage(copy);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcMessage::copyIpcMessage", rc);
        return rc;
    }
    // The login goes on with this record: no downloader argument is read from it meanwhile.
    closeDnldrArgsWindow();
    if (m_pPendingUserAuthTlv != nullptr) {
        HVX_LOG_DEBUG('W', "Unexpected User Auth while User Auth is in progress");
        // The agent waits for an answer to every request: the one replaced gets its failure answer.
        const long failRc = sendUserAuthFailureResponseToAgent(CONNECTMGR_ERROR_UNEXPECTED);
        if (failRc != 0)
            HVX_LOG_ERROR("ConnectMgr::sendUserAuthFailureResponseToAgent", failRc);
    }
    m_pPendingUserAuthTlv = copy;

    struct Handler {
        bool (UserAuthenticationTlv::*test)() const;
        long (ConnectMgr::*handle)();
        const char* name;
    };
    static const Handler kHandlers[] = {
        {&UserAuthenticationTlv::IsTypeAggAuth, &ConnectMgr::processAggAuthRequest,
         "ConnectMgr::processAggAuthRequest"},
        {&UserAuthenticationTlv::IsTypeEapCredentials, &ConnectMgr::processEapCredentials,
         "ConnectMgr::processEapCredentials"},
        {&UserAuthenticationTlv::IsTypeCertThumbprint, &ConnectMgr::processCertThumbprintRequest,
         "ConnectMgr::processCertThumbprintRequest"},
        {&UserAuthenticationTlv::IsTypeAggAuthCertThumbprint, &ConnectMgr::processAggAuthCertThumbprintRequest,
         "ConnectMgr::processAggAuthCertThumbprintRequest"},
        {&UserAuthenticationTlv::IsTypeCertSigning, &ConnectMgr::processCertSigningRequest,
         "ConnectMgr::processCertSigningRequest"},
        {&UserAuthenticationTlv::IsTypeAuthComplete, &ConnectMgr::processAuthCompleteRequest,
         "ConnectMgr::processAuthCompleteRequest"},
        {&UserAuthenticationTlv::IsTypeServerCert, &ConnectMgr::processServerCertRequest,
         "ConnectMgr::processServerCertRequest"},
    };
    for (const Handler& handler : kHandlers) {
        if (!(request.*handler.test)())
            continue;
        rc = (this->*handler.handle)();
        if (rc != 0)
            HVX_LOG_ERROR(handler.name, rc);
        return rc;
    }
    HVX_LOG_RC('E', "ConnectMgr::processUserAuthenticationIpcMessage", CONNECTMGR_ERROR_NOT_IMPLEMENTED,
               "Unknown User Authentication type");
    return CONNECTMGR_ERROR_NOT_IMPLEMENTED;
}

long ConnectMgr::processRedirectIpcMessage(CIpcMessage* message)
{
    long rc = 0;
    CRedirectTlv redirect(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CRedirectTlv::CRedirectTlv", rc);
        return rc;
    }
    std::string address;
    rc = redirect.GetRedirectAddress(address);
    if (rc != 0) {
        HVX_LOG_ERROR("CRedirectTlv::GetRedirectAddress", rc);
        return rc;
    }
    // The address becomes a URL's host: nothing that would end the host or
    // add credentials, a location or a query to it.
    if (address.empty() || address.find_first_of("/?#@\\ \t\r\n", 0) != std::string::npos ||
        address.find('\0') != std::string::npos) {
        HVX_LOG_RC('E', "URL::URL", GLOBAL_ERROR_BAD_PARAMETER, "redirect address is not a host name or address");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    URL url;
    url.m_protocol = URL::PROTOCOL_HTTPS;
    url.m_host = address;
    // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wrestrict"
    #endif
    url.m_location = "/";
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic pop
    #endif
    m_ConnectIfcData.setURL(url.getURL(URL::PROTOCOL_HTTPS));

    std::string primary;
    rc = redirect.GetPrimaryIPAddress(primary);
    if (rc != 0) {
        HVX_LOG_ERROR("CRedirectTlv::GetPrimaryIPAddress", rc);
        return rc;
    }
    // The secondary address is optional.
    std::string secondary;
    rc = redirect.GetSecondaryIPAddress(secondary);
    if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE) {
        HVX_LOG_ERROR("CRedirectTlv::GetSecondaryIPAddress", rc);
        return rc;
    }
    rc = m_ConnectIfcData.updateHostAddresses(primary, secondary);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfcData::updateHostAddresses", rc);
        return rc;
    }
    // The new gateway's certificate is a different one.
    m_ConnectIfcData.clearServerCertHash();
    return 0;
}
