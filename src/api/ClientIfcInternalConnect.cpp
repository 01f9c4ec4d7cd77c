#include "api/ClientIfcInternal.h"
#include "api/ClientIfcInternalNotBuilt.h"
#include "connect/ConnectMgr.h"
#include "gateway/CertObj.h"

// Connection requests and the user's answers.
bool ClientIfcInternal::connect(std::string)
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::connect(std::string, unsigned int)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::disconnect(VPNDisconnectReason)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::cancel()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::UserSubmit()
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::setNewTunnelGroup(const std::string&)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::setBanner(const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setBannerResponse(bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setPreConnectReminder(const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setPreConnectReminderResponse()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::sendSSoLogoutPrompt(ConnectPromptInfo&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setCertBlocked(const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setCertWarning(const std::string&, const std::list<std::string>&, bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setCertBlockedResponse(bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setCertWarningResponse(bool, bool)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::getUserResponse()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isUserResponseSet()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::getCertImportResponse()
{
    HVX_NOT_BUILT(false);
}

// The certificate-import warning belongs to another platform's store.
void ClientIfcInternal::linuxCertImportWarnUser() {}

void ClientIfcInternal::linuxCertImportWarnUserResponse(bool) {}

bool ClientIfcInternal::isConnectRequestActive()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isConnectRequestCleanup()
{
    HVX_NOT_BUILT(false);
}

std::string ClientIfcInternal::getConnectHost()
{
    HVX_NOT_BUILT({});
}

void ClientIfcInternal::setStandaloneConnection(bool standalone)
{
    CManualLockGuard guard(m_standaloneLock);
    m_bStandaloneConnection = standalone;
}

bool ClientIfcInternal::isStandaloneConnection()
{
    CManualLockGuard guard(m_standaloneLock);
    return m_bStandaloneConnection;
}

void ClientIfcInternal::setEnrollClientCert(CertObj* certificate)
{
    // It comes with its ownership; the enrolled certificate stays in the stores, nothing here keeps the object.
    delete certificate;
}

void ClientIfcInternal::setExternalSSOLogoutUrlFromAgent(const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::activateConnectMgrTunnelInitiationCompletionEvent()
{
    if (m_pConnectMgr)
        m_pConnectMgr->activateTunnelInitiationCompletionEvent();
}

bool ClientIfcInternal::IsQdkTokenVerified() const
{
    HVX_NOT_BUILT(false);
}
