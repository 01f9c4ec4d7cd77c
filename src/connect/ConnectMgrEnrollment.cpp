// Certificate enrolment in the login: the get-certificate offer after a failed
// certificate authentication, the automatic enrolment host, the import of the
// certificate the gateway's CA sends back, and the client certificate's expiry
// warning.
#include <memory>
#include <string>

#include "connect/LocalRequest.h"
#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "gateway/CertObj.h"
#include "config/CertificateEnrollment.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CIpcMessage.h"
#include "ipc/IpcMessageIds.h"
#include "net/URL.h"

namespace {
// The stores an enrolled certificate is imported into (those this platform
// serves take it: the keychain and the user's file store).
constexpr unsigned int kImportStores = 0x540F;
const char* const kImportFailed = "Certificate Enrollment - Certificate import has failed.";
} // namespace

HostProfile* ConnectMgr::hostProfileOf(ProfileMgr& profiles, const std::string& host)
{
    HostProfile* profile = profiles.getHostProfile(host);
    // An unknown name gets the stand-in entry; the host may be an entry's address instead.
    if (profile != nullptr && !profile->isHostInProfile()) {
        const std::string name = profiles.getHostNameOrEmtpyFromAddress(host, PROTOCOL_TYPE_UNKNOWN);
        if (!name.empty())
            profile = profiles.getHostProfile(name);
    }
    return profile;
}

// Null covers three cases alike: no profile manager could be leased, the host has no init
// settings, or those settings carry no enrolment section. Callers therefore check the result
// before every use.
CertificateEnrollment* ConnectMgr::enrollmentSettings(const std::string& host)
{
    ProfileMgrLease profiles;
    if (!getProfileMgr(profiles))
        return nullptr;
    const HostInitSettings* settings = profiles->getHostInitSettings(host, false);
    return settings != nullptr ? settings->getCertificateEnrollment() : nullptr;
}

// True only when the connect host carries a group path of its own. A host that the profile maps to
// some other address is an entry name, not a URL, and fails the first test. After that the path
// decides: a location of "/sales" gives true, while "/" or an empty one gives false.
bool ConnectMgr::isConnectHostAGroupURL()
{
    const std::string host = getConnectHost();
    if (host.empty())
        return false;
    {
        ProfileMgrLease profiles;
        if (!getProfileMgr(profiles) || profiles->GetHostAddressFromName(host) != host)
            return false;
    }
    long rc = 0;
    // The constructor reports a parse failure through rc, so rc is tested before any part of the
    // URL is read.
    const URL url(rc, host);
    if (rc != 0)
        return false;
    // No path at all is the same as the root.
    return !url.m_location.empty() && url.m_location != "/";
}

// Enrolment is considered only once certificate authentication has failed, and either of the two
// flags is enough. Under the management tunnel mode the answer is no, whatever the flags say.
bool ConnectMgr::needsCertEnrollment()
{
    if (m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL))
        return false;
    if (!m_bCertAuthFailed && !m_ConnectIfcData.m_bClientCertAuthFailed)
        return false;
    std::string host = getConnectHost();
    // The settings are looked up by host, so a group path is cut off first; a port stays with the
    // host.
    if (isConnectHostAGroupURL())
        host = URL(host).getHostAndPort(false);
    const CertificateEnrollment* enrollment = enrollmentSettings(host);
    return enrollment != nullptr && enrollment->HasSCEPData();
}

// Decides whether this connect already goes to the automatic enrolment host. The entry's address
// and group are joined and compared without regard to case: address "gw" with group "enroll" gives
// "gw/enroll", which matches an automatic host of "GW/Enroll". With clearDefaultGroup a match has
// a side effect: the user's default group is emptied and the preferences are stored. A caller that
// only wants the answer passes false.
bool ConnectMgr::ShouldAutoSCEPEnroll(bool clearDefaultGroup)
{
    if (!needsCertEnrollment())
        return false;
    const std::string connectHost = getConnectHost();
    std::string address;
    std::string automaticHost;
    std::string group;
    std::shared_ptr<UserPreferences> user = getUserPreferences();
    {
        // The strings are copied out inside this scope, so the lease has ended before the helpers
        // called further down take leases of their own.
        ProfileMgrLease profiles;
        if (!getProfileMgr(profiles))
            return false;
        const HostProfile* entry = hostProfileOf(*profiles.get(), connectHost);
        if (entry != nullptr) {
            address = entry->getHostAddress();
            group = entry->getUserGroup();
            automaticHost = entry->getAutomaticSCEPHost();
        }
    }
    // The entry's own group wins; the user's default group only fills a gap.
    if (group.empty() && user)
        group = user->getDefaultGroup();
    if (!group.empty())
        address += "/" + group;
    // The entry's own automatic host takes precedence. The enrolment settings are asked only when
    // it names none.
    if (automaticHost.empty()) {
        std::string host = connectHost;
        if (isConnectHostAGroupURL())
            host = URL(host).getHostAndPort(false);
        const CertificateEnrollment* enrollment = enrollmentSettings(host);
        if (enrollment == nullptr)
            return false;
        automaticHost = enrollment->GetAutomaticSCEPHost();
    }
    const std::string wanted = CStringUtils::toLower(automaticHost);
    // The connect host is compared as well, as it may itself be the full group URL, which the
    // address built from the entry need not equal.
    const bool matched = CStringUtils::toLower(address) == wanted || CStringUtils::toLower(connectHost) == wanted;
    if (matched && clearDefaultGroup && user) {
        user->setDefaultGroup("");
        user->storeAutomaticPreferences();
    }
    return matched;
}

// The button is offered only if the host has enrolment settings with SCEP data and those settings
// ask for the button. Otherwise both the prompt and the record stay as they were.
void ConnectMgr::updateConnectPromptForManualSCEP(const std::string& host, ConnectPromptInfo& prompt)
{
    const CertificateEnrollment* enrollment = enrollmentSettings(host);
    if (enrollment == nullptr || !enrollment->HasSCEPData() || !enrollment->GetDisplayGetCertButton())
        return;
    HVX_LOG_DEBUG('I', "Found SCEP profile data, enabling get cert button");
    m_ConnectIfcData.setEnrollmentCAHref("");
    prompt.setHasEnrollmentCA(true);
}

bool ConnectMgr::reconnectWithEnrolledCert(const std::string& host)
{
    // The agent may still be ending the attempt left for the certificate;
    // the request stays pending meanwhile, so that its Disconnected is held back.
    const bool goOn = awaitLeftAttemptEnd();
    // Dropped on both paths, since the import is done. processCertImport holds a reference to this
    // request and must not use it once this method has been called.
    setLocalRequest(nullptr);
    if (!goOn) {
        // The cancel's own handling tells the user and the agent.
        HVX_LOG_DEBUG('I', "The attempt ended before the new connection with the imported certificate.");
        return false;
    }
    // The old attempt gives up its active mark only after the wait, directly before the new
    // request is made.
    setConnectRequestActive(false);
    // With the event model the connect thread runs the request; without it the login runs on the
    // calling thread. That is why processCertImport first tries to hand the work over when it is
    // on the IPC thread.
    if (connectRequest(host, m_ClientCallsCB.isUsingEventModel(), true))
        return true;
    const char* const text = "Unable to establish connection with newly imported Certificate.";
    m_ClientCallsCB.notice(text, MSGTYPE_WARN);
    HVX_LOG_DEBUG('E', "%s", text);
    return false;
}

std::unique_ptr<CertObj> ConnectMgr::importPkcs12(LocalRequest& request)
{
    // The constructor performs the import and leaves the outcome in m_lastResult, so a non-null
    // object is no sign of success.
    return std::make_unique<CertObj>(const_cast<unsigned char*>(request.m_pCertificate), request.m_certificateLength,
                                     request.m_certPassword, request.m_certStorePassword, kImportStores);
}

// With manualOnly the certificate is just imported; otherwise a new connection with it follows.
// True does not always mean imported: it is also returned when the user has been asked for a
// password, and the local request is then kept for another try.
bool ConnectMgr::processCertImport(bool manualOnly)
{
    if (!m_pLocalRequest) {
        HVX_LOG_DEBUG('E', "No Certificate request to process.");
        return false;
    }
    LocalRequest& request = *m_pLocalRequest;
    if (manualOnly && request.m_type != LocalRequest::REQUEST_ENROLLMENT_IMPORT) {
        HVX_LOG_DEBUG('E', "only manual PKCS12 import type is supported");
        return false;
    }
    std::unique_ptr<CertObj> certificate = importPkcs12(request);
    const long result = certificate->m_lastResult;
    if (result == 0) {
        m_ClientCallsCB.setLastVpnError(static_cast<VPNError>(0));
        // Kept here: the record only points at it, and forgets it at the next connect.
        m_pEnrolledCert = std::move(certificate);
        // The move emptied the local pointer, so the address is taken from the member that now
        // owns the object.
        CertObj* imported = m_pEnrolledCert.get();
        m_ConnectIfcData.setClientAuthCert(imported);
        if (std::shared_ptr<UserPreferences> user = getUserPreferences())
            user->setClientCertThumbprint(imported->getCertThumbprint());
        if (manualOnly) {
            setLocalRequest(nullptr);
            m_ClientCallsCB.notice("Certificate successfully imported.", MSGTYPE_INFO);
            return true;
        }
        HVX_LOG_DEBUG('I', "Certificate successfully imported. Attempting to Establish VPN.");
        m_ClientCallsCB.notice("Certificate successfully imported. Establishing VPN...", MSGTYPE_INFO);
        // The gateway's port goes with its host: without it the new request
        // would go to the default port.
        const std::string host = URL(m_ConnectIfcData.getURL()).getHostAndPort(false);
        if (m_AgentIfc.isIpcThread()) {
            // Without the event model an answer given inside the relayed
            // form's callback runs here, on the thread that reads the agent's
            // end of the attempt left for the certificate: the connect thread
            // waits for that end and connects.
            CManualLockGuard guard(m_connectMgrLock);
            // The host is set under the lock before the event is raised, so the connect thread
            // finds it in place. If the event cannot be raised, the host is withdrawn again.
            m_enrolledCertReconnectHost = host;
            if (activateConnectEvent(ConnectEventConnect))
                return true;
            m_enrolledCertReconnectHost.clear();
        }
        return reconnectWithEnrolledCert(host);
    }
    if (result == CERTSTORE_ERROR_BAD_PASSWORD || result == CERTSTORE_ERROR_BAD_PKCS12_PASSWORD) {
        request.m_bNoPasswordPrompt = false;
        HVX_LOG_DEBUG('I', "Unable to import certificate, store has password, prompting user.");
        if (manualOnly)
            m_ConnectIfcData.setOpcode(OPERATION_GET);
        // A store password is asked for too: waiting for an answer nobody was
        // asked for would hold the login for good.
        ConnectPromptInfo prompt = getCertPasswordRequestPrompts(result == CERTSTORE_ERROR_BAD_PKCS12_PASSWORD);
        m_ConnectIfcData.setUserPromptDisplayed();
        m_ClientCallsCB.setUserPrompt(prompt);
        return true;
    }
    // Only an import during a login tells the user here; for a manual one the caller learns of the
    // failure from the return value.
    if (!manualOnly) {
        m_ClientCallsCB.notice(kImportFailed, MSGTYPE_INFO);
        errorNotice(kImportFailed, false, "");
    }
    HVX_LOG_ERROR("CertObj::CertObj", result);
    setLocalRequest(nullptr);
    return false;
}

// An expired certificate does not count as expiring. With a threshold of 30, 0 to 30 days give
// true, while 31 and -1 give false. The threshold comes from the default host's settings, not the
// connect host's. Days is filled in for any non-null certificate, even when the answer is false.
bool ConnectMgr::isCertExpiringWithinThreshold(CertObj* certificate, long& days)
{
    if (certificate == nullptr)
        return false;
    days = certificate->getDaysUntilExpired();
    if (days < 0) {
        HVX_LOG_RC('I', "CertObj::getDaysUntilExpired", days, "Certificate is expired");
        return false;
    }
    const CertificateEnrollment* enrollment = enrollmentSettings(m_ClientCallsCB.getDefaultHostName());
    if (enrollment == nullptr)
        return false;
    return days <= static_cast<long>(enrollment->GetExpirationThreshold());
}

// The warning needs enrolment settings for the default host, as they hold the threshold, but
// settings without SCEP data.
void ConnectMgr::warnClientCertExpiry(CertObj* certificate)
{
    long days = 0;
    if (!isCertExpiringWithinThreshold(certificate, days))
        return;
    // With enrolment data the get-certificate offer serves instead.
    const CertificateEnrollment* enrollment = enrollmentSettings(m_ClientCallsCB.getDefaultHostName());
    if (enrollment == nullptr || enrollment->HasSCEPData())
        return;
    errorNotice("Your VPN client certificate will expire in " + std::to_string(days) + " days.", false, "");
}

// Covers a certificate that still works but is running out; one that failed authentication is the
// concern of needsCertEnrollment. The day count is not used here.
bool ConnectMgr::displayGetCertFromExpirationThreshold()
{
    const ConnectIfcData& record = m_ConnectIfcData;
    long days = 0;
    return record.m_bClientAuthCertNeeded && record.hasClientAuthCert() && !record.m_bClientCertAuthFailed &&
           isCertExpiringWithinThreshold(record.getClientAuthCert(), days);
}

void ConnectMgr::setEnrollClientCert(CertObj* certificate)
{
    delete certificate;
}

// Blocks until the banner is answered. A cancel wakes the wait and counts as a rejection, so false
// can mean a refusal, a cancel or a failed wait.
bool ConnectMgr::showLinuxCertWarning()
{
    m_ClientCallsCB.notice("Please respond to browser warning notice.", MSGTYPE_INFO);
    m_ClientCallsCB.setBanner("Certificate Enrollment - To successfully store your certificate please close all web "
                              "browser windows before proceeding.\n");
    const long rc = waitForUserResponse();
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::waitForUserResponse", rc);
        return false;
    }
    return m_ClientCallsCB.getUserResponse();
}

// Zero means the message was handled, not that a warning was shown: warnClientCertExpiry may find
// no reason for one.
long ConnectMgr::processWarnCertExpiryIpcMessage(CIpcMessage* message)
{
    if (message == nullptr)
        return GLOBAL_ERROR_NULL_POINTER;
    long rc = 0;
    const CApiCommandTlv command(rc, *message, IPC_MSG_API_CMD_WARN_CERT_EXPIRY);
    if (rc != 0) {
        HVX_LOG_ERROR("CApiCommandTlv::CApiCommandTlv", rc);
        return rc;
    }
    std::string thumbprint;
    rc = command.GetStringParam(thumbprint);
    if (rc != 0) {
        HVX_LOG_ERROR("CApiCommandTlv::GetStringParam", rc);
        return rc;
    }
    CertObj certificate(thumbprint, CERT_OBJ_TYPE_CLIENT, false);
    // A lookup that reports success without yielding a certificate is turned into a not-found
    // error, so the expiry check runs only on a real one.
    rc = certificate.m_lastResult;
    if (rc == 0 && certificate.getClientCertificate() == nullptr)
        rc = CERTSTORE_ERROR_CERT_NOT_FOUND;
    if (rc != 0) {
        HVX_LOG_RC('E', "CertObj", rc, "failed to retrieve client certificate with thumbprint %s",
                   thumbprint.c_str());
        return rc;
    }
    warnClientCertExpiry(&certificate);
    return 0;
}
