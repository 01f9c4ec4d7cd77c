// The downloader's arguments, asked for by the agent while the downloader
// runs: the session's login results, the gateway's addresses, the proxy and
// the client certificates, in one message. Runs on the IPC thread, and only
// while a tunnel start of this client waits for them.
#include <mutex>

#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "gateway/CConfigCookie.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfc.h"
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CDnldrArgsTlv.h"
#include "ipc/CIpcMessage.h"
#include "net/CIPAddr.h"
#include "proxy/ProxyIfc.h"

namespace {
// Logs a failed step by the name of what failed; true when it failed.
bool Failed(long rc, const char* what)
{
    if (rc == 0)
        return false;
    HVX_LOG_ERROR(what, rc);
    return true;
}
} // namespace

long ConnectMgr::processDnldrArgsRequest(const CIpcMessage&)
{
    // Held while the window is tested and the members are read: whoever
    // closes it (the wait's end, a cancel, the next change of the record)
    // goes on only after an answer in flight is out.
    std::lock_guard<std::mutex> guard(m_dnldrArgsMutex);
    if (!m_bDnldrArgsWindow) {
        // After a cancel or any other end of the attempt the session is not handed over.
        HVX_LOG_RC('I', "ConnectMgr::processDnldrArgsRequest", CONNECTMGR_ERROR_UNEXPECTED,
                   "No tunnel start of this client waits for the downloader's arguments; none are given.");
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    long rc = 0;
    CDnldrArgsTlv args(rc);
    if (Failed(rc, "CDnldrArgsTlv::CDnldrArgsTlv"))
        return rc;
    rc = buildDnldrArgs(args);
    if (rc != 0)
        return rc;

    CIpcMessage* frame = nullptr;
    rc = args.getIpcMessage(frame);
    if (Failed(rc, "CIPCTLV::getIpcMessage"))
        return rc;
    rc = m_AgentIfc.SendIpcMessageToAgent(*frame);
    frame->destroyIpcMessage();
    if (Failed(rc, "AgentIfc::sendIpcMessageToAgent"))
        return rc;
    m_AgentIfc.sessionHandedOver();
    std::lock_guard<std::mutex> handedOver(m_downloaderRunMutex);
    if (!m_handedOverAt)
        m_handedOverAt = std::chrono::steady_clock::now();
    return 0;
}

bool ConnectMgr::openDnldrArgsWindow()
{
    std::lock_guard<std::mutex> guard(m_dnldrArgsMutex);
    // A cancel, stop or lost agent closes the window after setting its
    // flag: one that came first is seen here.
    if (isAttemptEnded() || m_bAgentLostInAttempt.load()) {
        HVX_LOG_DEBUG('I', "The connect attempt has ended; its session is not handed over.");
        m_bDnldrArgsWindow = false;
        return false;
    }
    m_bDnldrArgsWindow = true;
    return true;
}

void ConnectMgr::closeDnldrArgsWindow()
{
    std::lock_guard<std::mutex> guard(m_dnldrArgsMutex);
    m_bDnldrArgsWindow = false;
}

long ConnectMgr::buildDnldrArgs(CDnldrArgsTlv& args)
{
    ConnectIfcData& record = m_ConnectIfcData;
    const uint32_t connectionType = getConnectionType();
    long rc = 0;
    if (isAggAuthEnabled()) {
        ConnectIfc* gateway = getConnectIfc();
        if (gateway == nullptr) {
            HVX_LOG_ERROR("ConnectMgr::getConnectIfc", CONNECTMGR_ERROR_NULL_POINTER);
            return CONNECTMGR_ERROR_NULL_POINTER;
        }
        if (Failed(rc = args.SetConfigXml(m_AggAuth.getConfigStr()), "CDnldrArgsTlv::SetConfigXml") ||
            Failed(rc = args.SetSessionToken(m_AggAuth.getSessionToken()), "CDnldrArgsTlv::SetSessionToken") ||
            Failed(rc = args.SetSessionID(m_AggAuth.getSessionId()), "CDnldrArgsTlv::SetSessionID") ||
            Failed(rc = args.SetGatewayURL(gateway->getBaseURLFromAggConfig(record)), "CDnldrArgsTlv::SetGatewayURL") ||
            Failed(rc = args.SetOperatingMode(DNLDR_OPERATING_MODE_CONFIG_XML), "CDnldrArgsTlv::SetOperatingMode"))
            return rc;
        // The sign-on's logout URL (the gateway's, or the one the agent
        // reported) when the sign-on ran in the external browser.
        if (!record.m_ssoLogoutURL.empty() && record.isSsoBrowserModeExternal()) {
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "set external logout url into dnldrArgsTlv %s",
                            record.m_ssoLogoutURL.c_str());
            if (Failed(rc = args.SetExternalSSOLogoutUrl(record.m_ssoLogoutURL),
                       "CDnldrArgsTlv::SetExternalSSOLogoutUrl"))
                return rc;
        }
        if (Failed(rc = args.SetAlternativeProfileName(m_tunnelProfileName), "CDnldrArgsTlv::SetDefaulProfileName"))
            return rc;
    } else if (connectionType == CONNECTION_TYPE_SSL) {
        if (Failed(rc = args.SetSessionToken(record.getAuthCookie()), "CDnldrArgsTlv::SetSessionToken") ||
            Failed(rc = args.SetGatewayURL(record.getURL()), "CDnldrArgsTlv::SetGatewayURL"))
            return rc;
        CConfigCookie cookie;
        if (Failed(rc = cookie.ParseConfigCookie(record.getConfigCookie()), "CConfigCookie::ParseConfigCookie"))
            return rc;
        if (Failed(rc = args.SetBaseURI(cookie.GetCfgCookieValue(QRN_CFG_COOKIE_BASE_URL)),
                   "CDnldrArgsTlv::SetBaseURI") ||
            Failed(rc = args.SetServerCertHash(cookie.GetCfgCookieValue(QRN_CFG_COOKIE_SERVER_CERT_HASH)),
                   "CDnldrArgsTlv::SetServerCertHash") ||
            Failed(rc = args.SetOptionalModules(cookie.GetCfgCookieValue(QRN_CFG_COOKIE_MODULES)),
                   "CDnldrArgsTlv::SetOptionalModules") ||
            Failed(rc = args.SetProfileURI(cookie.GetCfgCookieValue(QRN_CFG_COOKIE_PROFILE_URL)),
                   "CDnldrArgsTlv::SetProfileURI") ||
            Failed(rc = args.SetProfileHash(cookie.GetCfgCookieValue(QRN_CFG_COOKIE_PROFILE_HASH)),
                   "CDnldrArgsTlv::SetProfileHash") ||
            Failed(rc = args.SetL10nURI(cookie.GetCfgCookieValue(QRN_CFG_COOKIE_LOCALIZATION_URL)),
                   "CDnldrArgsTlv::SetL10nURI") ||
            Failed(rc = args.SetOperatingMode(DNLDR_OPERATING_MODE_STANDARD), "CDnldrArgsTlv::SetOperatingMode"))
            return rc;
    } else if (connectionType == CONNECTION_TYPE_IKEV2) {
        // What the agent's authentication-complete request delivered.
        const IKE_CONNECTION_INFO& ike = m_ikeConnectionInfo;
        if (Failed(rc = args.SetSessionToken(ike.sessionToken), "CDnldrArgsTlv::SetSessionToken") ||
            Failed(rc = args.SetProfileURI(ike.profileLocation), "CDnldrArgsTlv::SetProfileURI") ||
            Failed(rc = args.SetProfileHash(ike.profileHash), "CDnldrArgsTlv::SetProfileHash") ||
            Failed(rc = args.SetGatewayURL(record.getURL()), "CDnldrArgsTlv::SetGatewayURL") ||
            Failed(rc = args.SetOperatingMode(DNLDR_OPERATING_MODE_STANDARD), "CDnldrArgsTlv::SetOperatingMode"))
            return rc;
    } else {
        HVX_LOG_RC('E', "ConnectMgr::processDnldrArgsRequest", CONNECTMGR_ERROR_UNEXPECTED,
                   "Unsupported connection type %u", static_cast<unsigned>(connectionType));
        return CONNECTMGR_ERROR_UNEXPECTED;
    }

    std::string primary;
    std::string secondary;
    getGatewayAddressTexts(primary, secondary);
    if (Failed(rc = args.SetGatewayPrimaryIPAddress(primary), "CDnldrArgsTlv::SetGatewayPrimaryIPAddress") ||
        Failed(rc = args.SetGatewaySecondaryIPAddress(secondary), "CDnldrArgsTlv::SetGatewaySecondaryIPAddress"))
        return rc;

    const STATE state = m_AgentIfc.getCurrentState();
    if (state != STATE_CONNECTING && state != STATE_DISCONNECTED && state != STATE_AUTHENTICATING) {
        HVX_LOG_RC('E', "ConnectMgr::processDnldrArgsRequest", CONNECTMGR_ERROR_UNEXPECTED,
                   "Unexpected tunnel state %d", static_cast<int>(state));
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    if (Failed(rc = args.SetTunnelState(state), "CDnldrArgsTlv::SetTunnelState") ||
        Failed(rc = args.SetConnectionType(record.m_protocolType), "CDnldrArgsTlv::SetConnectionType"))
        return rc;

    const bool determineProxy = record.getDetermineProxy();
    HVX_LOG_DEBUG('W', "Determine proxy: %s", determineProxy ? "true" : "false");
    rc = args.SetDetermineProxy(determineProxy);
    if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE && Failed(rc, "CDnldrArgsTlv::SetDetermineProxy"))
        return rc;
    rc = args.SetProxyString(record.getCachedProxyString());
    if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE && Failed(rc, "CDnldrArgsTlv::SetStringProxy"))
        return rc;
    if (record.getProxy() != nullptr &&
        Failed(rc = record.getProxy()->transferToDnldrArgsTlv(args), "CDnldrArgsTlv::transferToDnldrArgsTlv"))
        return rc;

    if (record.hasClientAuthCert()) {
        CCertificateInfoTlv info;
        if (Failed(rc = record.getClientAuthCert()->GetCertificateInfo(info, true), "CertObj::GetCertificateInfo") ||
            Failed(rc = args.SetCertificateInfo(info), "CDlndrArgsTlv::SetCertificateInfo"))
            return rc;
    }
    if (record.m_bMultiCertRequested && record.hasAggAuthClientCert()) {
        CCertificateInfoTlv info;
        if (Failed(rc = record.getAggAuthClientCert()->GetCertificateInfo(info, false),
                   "CertObj::GetCertificateInfo") ||
            Failed(rc = args.SetAggAuthCertificateInfo(info), "CDlndrArgsTlv::SetAggAuthCertificateInfo"))
            return rc;
    }
    if (Failed(rc = args.SetSGFriendlyHostName(getConnectHost()), "CDnldrArgsTlv::SetSGFriendlyHostName"))
        return rc;
    return 0;
}

void ConnectMgr::getGatewayAddressTexts(std::string& primary, std::string& secondary) const
{
    // The agent's primary is the address that answered: after a fall-back to
    // the secondary address the two change places. A zero address is empty.
    const auto text = [](const CIPAddr& address) {
        return address.isZero() ? std::string() : std::string(address.getIPAddrStr());
    };
    const bool primaryAnswered = m_ConnectIfcData.m_bUsePeerPrimaryAddr;
    primary = text(primaryAnswered ? m_ConnectIfcData.getPeerPrimaryAddr() : m_ConnectIfcData.getPeerSecondaryAddr());
    secondary = text(primaryAnswered ? m_ConnectIfcData.getPeerSecondaryAddr() : m_ConnectIfcData.getPeerPrimaryAddr());
}
