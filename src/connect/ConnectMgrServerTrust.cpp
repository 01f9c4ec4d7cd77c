// What the connection manager decides about a gateway certificate that failed
// verification, what it remembers of the user's answer, and the agent notice
// of an accepted gateway address.
#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "connect/ConnectMgr.h"
#include "crypto/CCertStore.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CAppLogCustomConfig.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CStringUtils.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "net/CIPAddr.h"

namespace {
// Never put to the user: revoked, malformed, not FIPS compliant, explicitly
// distrusted, signature algorithm, key size, signature, name, policy, pin.
constexpr unsigned int kUnrecoverableReasons = 0x3F5C0;
// Any of these withholds the offer to import: only an untrusted source alone
// may be made trusted for good.
constexpr unsigned int kImportExcludingReasons = 0xFFFC0A2F;
} // namespace

// The map is a local static, built on the first call, so it can be used during the start-up of
// other static objects. Not every reason bit has an entry: 0x400 and 0x800, for example, have
// none.
const std::map<unsigned int, CertConfirmReason>& ConnectMgr::createCertConfirmEnumMap()
{
    static const std::map<unsigned int, CertConfirmReason> map = {
        {0x1, CERT_CONFIRM_REASON_OTHER},
        {0x2, CERT_CONFIRM_REASON_NAME_MISMATCH},
        {0x4, CERT_CONFIRM_REASON_EXPIRED},
        {0x8, CERT_CONFIRM_REASON_NOT_YET_VALID},
        {0x10, CERT_CONFIRM_REASON_UNTRUSTED_SOURCE},
        {0x20, CERT_CONFIRM_REASON_WRONG_PURPOSE},
        {0x40, CERT_CONFIRM_REASON_REVOKED},
        {0x80, CERT_CONFIRM_REASON_MALFORMED},
        {0x100, CERT_CONFIRM_REASON_NOT_FIPS_COMPLIANT},
        {0x200, CERT_CONFIRM_REASON_INVALID_DATE},
        {0x1000, CERT_CONFIRM_REASON_SIGNATURE_ALGORITHM},
        {0x2000, CERT_CONFIRM_REASON_KEY_SIZE},
    };
    return map;
}

// Binds to the map inside the function and copies nothing. Code that may run during static
// initialisation should call the function, as this reference might not be bound yet.
const std::map<unsigned int, CertConfirmReason>& ConnectMgr::sm_certConfirmEnumMap =
    ConnectMgr::createCertConfirmEnumMap();

// The result follows the map's key order, lowest bit first. For 0x14 the bits 0x4 and 0x10 match,
// giving expired and then untrusted source. Bits without an entry are skipped, so a non-zero value
// can still give an empty list.
std::list<CertConfirmReason> ConnectMgr::GetCertConfirmReasonEnums(unsigned int reasons)
{
    std::list<CertConfirmReason> out;
    for (const auto& [bit, reason] : createCertConfirmEnumMap())
        if ((reasons & bit) != 0)
            out.push_back(reason);
    return out;
}

// Returns 0 to accept the certificate and an error code to refuse it. The checks run from the
// strictest down: unrecoverable reasons, operating mode and policy, the blocking preference, an
// earlier acceptance, and the user last. Remembered answers are looked at after the policy checks,
// so they cannot override them.
long ConnectMgr::OnPeerCertVerificationError(const std::string& host, unsigned int reasons,
                                             const std::vector<unsigned char>& certDer)
{
    constexpr long kRefused = CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED;
    constexpr long kDeclined = CERTIFICATE_ERROR_USER_DECLINED_UNTRUSTED_CERT_ACCEPTANCE;
    CCertStore::LogConfirmReasonStrings(reasons, true);

    // One unrecoverable bit is enough, whatever else is set. For 0x44, revoked and expired, the
    // mask leaves 0x40 and the certificate is refused with a notice and no question.
    if ((reasons & kUnrecoverableReasons) != 0) {
        HVX_LOG_RC('E', "ConnectMgr::OnPeerCertVerificationError", kRefused,
                   "An unrecoverable error has been encountered with the received server certificate");
        OnPeerCertRefused(host, reasons);
        return kRefused;
    }
    if (m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON)) {
        HVX_LOG_RC('E', "ConnectMgr::OnPeerCertVerificationError", kRefused,
                   "The user may not accept server certificate when in start before logon");
        return kRefused;
    }
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_RC('E', "PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE,
                   "Failed to get PreferenceMgr instance");
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    LocalPXPolicyInfo policy;
    long rc = preferences->getLocalPolicyInfo(policy);
    if (rc != 0) {
        HVX_LOG_RC('W', "PreferenceMgr::getLocalPolicyInfo", rc, nullptr);
        // Discards anything a failed read may have filled in, so the checks below work on a
        // default policy and not on a partial one.
        policy = LocalPXPolicyInfo();
    }
    if (policy.StrictCertTrustMode()) {
        HVX_LOG_RC('W', "LocalPXPolicyInfo::StrictCertTrustMode", kRefused,
                   "An Untrusted Certificate was received while in strict certificate trust mode");
        return kRefused;
    }
    if (m_ClientCallsCB.isOperatingMode(OM_ALWAYS_ON)) {
        HVX_LOG_RC('W', "ConnectMgr::OnPeerCertVerificationError", kRefused,
                   "An untrusted certificate was received while in Always On mode.");
        return kRefused;
    }

    std::string block;
    rc = preferences->getPreferenceValue(PREF_BLOCK_UNTRUSTED_SERVERS, block);
    if (rc != 0)
        HVX_LOG_RC('E', "PreferenceMgr::getPreferenceValue", rc, "BlockUntrustedServers");
    // A preference that cannot be read counts as blocking. After a successful read, the exact text
    // "true" blocks.
    const bool blocking = rc != 0 || block == "true";
    CAppLog::LogMessage(MID_QRNAPI_I_UNTRUSTED_SERVER, host.c_str(), blocking ? "block" : "allow");
    if (blocking) {
        rc = showServerCertBlockedError(host);
        if (rc != 0)
            return rc;
        // Unblocking holds for later attempts only.
        return kDeclined;
    }

    std::string thumbprint;
    rc = m_ApiCert.GetFingerprint(certDer, thumbprint, HASH_ALG_SHA1);
    if (rc != 0) {
        HVX_LOG_ERROR("ApiCert::GetFingerprint", rc);
        return rc;
    }
    // With the unrecoverable bits already ruled out, 0x10 is the one bit outside this mask. 0x10
    // alone gives 0 and permits the import; 0x14 leaves 0x4 and does not. A restricted server
    // certificate store withholds the offer as well.
    const bool importAllowed = (reasons & kImportExcludingReasons) == 0 && !policy.IsRestrictServerCertStore();
    // The same certificate was accepted earlier on this connection record, so a further exchange
    // does not ask again. An empty thumbprint must not count as a match with an empty stored one.
    if (!thumbprint.empty() && thumbprint == m_ConnectIfcData.getServerCertThumbprint())
        return 0;
    // The store is consulted only where an import would be allowed. A stored certificate that has
    // since expired, for example, goes back to the user.
    if (importAllowed && m_ApiCert.FindServerCert(certDer))
        return 0;

    bool accepted = false;
    bool importChosen = false;
    rc = askUserVerifyCert(host, certDer, reasons, importAllowed, accepted, importChosen);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::askUserVerifyCert", rc);
        return rc;
    }
    if (!accepted)
        return kDeclined;
    // The user's choice is checked against importAllowed again, so an import answer has no effect
    // where the offer was withheld. A failed import ends the attempt even though the certificate
    // was accepted.
    if (importAllowed && importChosen) {
        rc = m_ApiCert.ImportServerCert(certDer);
        if (rc != 0) {
            HVX_LOG_ERROR("ApiCert::ImportServerCert", rc);
            return rc;
        }
    }
    // Set last, so a declined certificate or a failed import leaves no remembered acceptance
    // behind.
    m_ConnectIfcData.setServerCertThumbprint(thumbprint);
    return 0;
}

// Passes 0 as the result, so with no reason text to show the notice falls back to the general
// verification message.
void ConnectMgr::OnPeerCertRefused(const std::string& host, unsigned int reasons)
{
    noticePeerCertRefused(host, reasons, 0);
}

// Builds a single error notice from the reason texts, the two weakness texts and, if nothing was
// found, a fallback. With no reasons and a result of CERTIFICATE_ERROR_BAD_KEYTYPE, the text after
// the host name is "was refused: Certificate key type is not supported."
void ConnectMgr::noticePeerCertRefused(const std::string& host, unsigned int reasons, long result)
{
    // Without this the user sees only a failed attempt, and an interception
    // would pass for a network fault.
    // A revocation also marks the chain distrusted; the user is told the cause.
    if ((reasons & CERT_CONFIRM_REVOKED) != 0)
        reasons &= ~CERT_CONFIRM_EXPLICITLY_DISTRUSTED;
    std::list<std::string> said = CCertStore::GetConfirmReasonStrings(reasons, true);
    // The weakness bits have no text of their own in the reason table.
    if ((reasons & CERT_CONFIRM_FIPS_KEY_SIZE) != 0)
        said.push_back("Certificate key is too weak.");
    if ((reasons & CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM) != 0)
        said.push_back("Certificate signature algorithm is too weak.");
    if (said.empty())
        said.push_back(result == CERTIFICATE_ERROR_BAD_KEYTYPE ? "Certificate key type is not supported."
                                                              : "Certificate verification failed.");
    std::string text = "The server certificate of " + host + " was refused:";
    for (const std::string& reason : said)
        text += " " + reason;
    m_ClientCallsCB.notice(text, MSGTYPE_ERROR);
}

long ConnectMgr::askUserVerifyCert(const std::string& host, const std::vector<unsigned char>&, unsigned int reasons,
                                   bool importAllowed, bool& accepted, bool& importChosen)
{
    // Both answers start as false, so a failed wait leaves the caller with a refusal and no
    // import.
    accepted = false;
    importChosen = false;
    m_ClientCallsCB.setCertWarning(host, CCertStore::GetConfirmReasonStrings(reasons, true), importAllowed);
    const long rc = waitForUserResponse();
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::waitForUserResponse", rc);
        return rc;
    }
    // The answers are read only after the wait has ended without error; before that they could
    // belong to an earlier question.
    accepted = m_ClientCallsCB.getUserResponse();
    importChosen = m_ClientCallsCB.getCertImportResponse();
    return 0;
}

// Returning 0 means that the dialog was completed, not that the certificate was accepted. The
// caller turns 0 into a decline whether or not the user lifted the block.
long ConnectMgr::showServerCertBlockedError(const std::string& host)
{
    m_ClientCallsCB.setCertBlocked(host);
    long rc = waitForUserResponse();
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::waitForUserResponse", rc);
        return rc;
    }
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_RC('E', "PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE,
                   "unexpected: no PreferenceMgr instance");
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    if (!m_ClientCallsCB.getUserResponse())
        return 0;
    // The value is changed first and then saved in the user scope. If either step fails its code
    // is returned, and the caller passes that on in place of the decline.
    rc = preferences->updatePreference(PREF_BLOCK_UNTRUSTED_SERVERS, "false", false);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::updatePreference", rc);
        return rc;
    }
    rc = preferences->savePreferences(PREF_SCOPE_USER);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::savePreferences", rc);
        return rc;
    }
    return 0;
}

long ConnectMgr::importServerCert(std::vector<unsigned char> certDer)
{
    const long rc = m_ApiCert.ImportServerCert(certDer);
    if (rc != 0)
        HVX_LOG_ERROR("ApiCert::ImportServerCert", rc);
    return rc;
}

// Builds the message, adds the address and sends it, stopping at the first error. The constructor
// reports through rc, so rc has to be checked before the message is used.
long ConnectMgr::NotifyAgentOfAcceptableServerCert(const CIPAddr& address)
{
    long rc = 0;
    CNotifyAgentPreTunnelTlv notice(rc, IPC_MSG_NAPT_SERVER_CERT_ACCEPTABLE);
    if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv", rc);
        return rc;
    }
    rc = notice.SetHostAddress(address.getIPAddrStr());
    if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::SetHostAddress", rc);
        return rc;
    }
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "CNotifyAgentPreTunnelTlv request message ID '%s'",
                    CStringUtils::IpcMessageIdToString(IPC_MSG_NAPT_SERVER_CERT_ACCEPTABLE, false).c_str());
    rc = m_AgentIfc.sendPreTunnelNotification(notice);
    if (rc != 0)
        HVX_LOG_ERROR("AgentIfc::sendPreTunnelNotification", rc);
    return rc;
}

// Collects the pins for a host from its profile entry and from the host settings. Each early
// return leaves m_certificatePins as it was, including the case where pinning is not enabled for
// the host.
void ConnectMgr::setConnectionDataCertificatePins(HostProfile& host)
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return;
    }
    // The lease must stay in scope until the pins are copied, because settings points at data
    // obtained through the profile manager it holds.
    ProfileMgrLease profiles;
    const long rc = preferences->getProfileMgr(profiles);
    if (rc != 0 || !profiles) {
        HVX_LOG_ERROR("PreferenceMgr::getProfileMgr", rc != 0 ? rc : PREFERENCEMGR_ERROR_NO_INSTANCE);
        return;
    }
    const HostInitSettings* settings = profiles->getHostInitSettings(host.getHostName(), false);
    if (settings == nullptr || !settings->isEnabled(PREF_CERTIFICATE_PINNING))
        return;
    std::list<std::string> pins = host.getCertificatePinList();
    // The host's own pins come first and duplicates are kept. begin() and end() come from two
    // separate calls, so getCertificatePins() has to return a reference to one and the same list.
    pins.insert(pins.end(), settings->getCertificatePins().begin(), settings->getCertificatePins().end());
    m_ConnectIfcData.m_certificatePins = std::move(pins);
}
