/*
 * Runs the client's side of certificate enrollment between the agent, the user and the certificate
 * stores. ProcessIpcMessage sorts an agent message into status display, information request,
 * import or delete. A request that needs an answer is kept in m_pResponse until sendPendingAnswer
 * has sent one, which may happen only after the user has filled in a prompt and
 * ProcessSCEPInfoFromPrompt has resumed the work. obtainEnrollmentData must have loaded the
 * profile's data before prepareCertRequest uses it. The entry points that work on this state take
 * m_lock, and the helpers they call rely on it being held.
 */
#include "api/SCEPIfc.h"

#include <memory>
#include <vector>

#include "api/AgentIfc.h"
#include "api/ClientIfcBase.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/PreferenceMgr.h"
#include "crypto/CDataCrypt.h"
#include "crypto/COpensslUtility.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/MachineIDInfo.h"
#include "foundation/MsgCatalog.h"
#include "gateway/ApiCert.h"
#include "gateway/CertObj.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CTLV.h"
#include "ipc/NotifyAgentTlv.h"

namespace {
// Results of the certificate stores that the import handles by name.
constexpr long kStoreNeedsDevicePasscode = CERTSTORE_ERROR_VERIFY_TOUCHID_NO_PIN_SET;
constexpr long kStorePasswordNeeded = CERTSTORE_ERROR_BAD_PASSWORD;
// Random bytes of an import password; it travels as twice as many hex digits.
constexpr unsigned kImportPasswordBytes = 24;

// Store-type bits of the import targets.
constexpr unsigned kStoreNss = 0x8;
constexpr unsigned kStoreFileUser = 0x400;
// Includes both bits above: 0x540D has 0x400 and 0x8 set, along with 0x4000, 0x1000, 0x4 and 0x1.
constexpr unsigned kStoreAllUser = 0x540D;

const char* const kEnrollmentDataMessage =
    "Please enter the required data for enrollment.  If CA Password prompt is present enter the Challenge "
    "Password required by the CA.";

std::string Catalogued(const char* text)
{
    std::string out;
    MsgCatalog::getMessage(text, out);
    return out;
}

// Replaces the first occurrence only: a second one stays as written.
void ReplaceFirst(std::string& text, const std::string& placeholder, const std::string& value)
{
    // The search runs once over the original text, so a value that itself contains the placeholder
    // is not expanded again.
    const size_t at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), value);
}
} // namespace

SCEPIfc::SCEPIfc(ClientIfcBase& client, AgentIfc& agentIfc) : m_clientIfc(client), m_agentIfc(agentIfc)
{
    // A setting of the installation, shared with its agent; never logged.
    m_configuredImportPassword = SecureString<std::string>(HVX_ENROLL_IMPORT_PASSWORD);
}

SCEPIfc::~SCEPIfc()
{
    // Waits for a message or prompt answer still being handled. A request not yet answered is
    // dropped here without an answer to the agent.
    CManualLockGuard guard(m_lock);
    m_pResponse.reset();
    m_enroller.ClearDistName();
}

long SCEPIfc::InformAgentLegacyRequest(std::string& hostUrl)
{
    long rc = 0;
    // The constructor reports failure through rc, so rc has to be tested before the object is
    // used; the SCEPTlv objects below work the same way.
    NotifyAgentTlv notice(rc, IPC_MSG_NAAT_SCEP_INITIATE);
    if (rc != 0) {
        HVX_LOG_ERROR("NotifyAgentTlv", rc);
        return rc;
    }
    rc = notice.SetSCEPHostUrl(hostUrl);
    if (rc != 0) {
        HVX_LOG_ERROR("NotifyAgentTlv::SetSCEPHostUrl", rc);
        return rc;
    }
    return sendSCEPResponseToAgent(notice);
}

// Turns the message into a frame and sends it. The frame belongs to this method once it is made
// and is destroyed after the send, whether that worked or not. A conversion that reports success
// but yields no frame is an error of its own.
long SCEPIfc::sendSCEPResponseToAgent(const CIPCTLV& message)
{
    CIpcMessage* frame = nullptr;
    long rc = message.getIpcMessage(frame);
    if (rc != 0) {
        HVX_LOG_ERROR("CIPCTLV::getIpcMessage", rc);
        return rc;
    }
    if (frame == nullptr) {
        HVX_LOG_DEBUG('E', "SCEPTlv::getIpcMessage return pIpcMessage equal to NULL");
        return SCEPIFC_ERROR_NULL_POINTER;
    }
    rc = m_agentIfc.SendIpcMessageToAgent(*frame);
    frame->destroyIpcMessage();
    if (rc != 0)
        HVX_LOG_ERROR("AgentIfc::SendIpcMessageToAgent", rc);
    return rc;
}

long SCEPIfc::ProcessIpcMessage(CIpcMessage* message)
{
    // Null and foreign messages are turned away before the lock is taken, so they never wait for a
    // running enrollment step.
    if (message == nullptr || message->messageId != IPC_MSG_SCEP)
        return SCEPIFC_ERROR_BAD_IPC_MESSAGE;
    CManualLockGuard guard(m_lock);
    long rc = 0;
    SCEPTlv request(rc, *message, IPC_MSG_SCEP);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPTlv::SCEPTlv", rc);
        return rc;
    }
    SCEP_TLV_TYPE type{};
    rc = request.GetMessageType(type);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPTlv::GetMessageType", rc);
        return rc;
    }
    // Names the call whose result ends up in rc, so that the one log line after the switch reports
    // the right one. Set it before or together with rc in a new case.
    const char* handler = nullptr;
    switch (type) {
    case SCEP_TLV_DISPLAY_STATUS: {
        SCEP_NOTIFICATION_TYPE id{};
        handler = "SCEPTlv::GetNotificationID";
        rc = request.GetNotificationID(id);
        if (rc == 0) {
            handler = "SCEPIfc::displayStatus";
            rc = displayStatus(id);
        }
        break;
    }
    case SCEP_TLV_CERT_INFO_REQUEST:
        handler = "SCEPIfc::handleAgentCertInfoRequest";
        rc = handleAgentCertInfoRequest(request);
        break;
    case SCEP_TLV_IMPORT_CERT:
        handler = "SCEPIfc::handleAgentImportCert";
        rc = handleAgentImportCert(request);
        break;
    case SCEP_TLV_DELETE_CERT:
        handler = "SCEPIfc::handleDeleteCertificate";
        rc = handleDeleteCertificate(request);
        break;
    default:
        HVX_LOG_DEBUG('E', "Unknown SCEPTlv message type: %d", static_cast<int>(type));
        return SCEPIFC_ERROR_BAD_IPC_MESSAGE;
    }
    if (rc != 0)
        HVX_LOG_ERROR(handler, rc);
    return rc;
}

// Shows the user how the enrollment stands. Results that end it (succeeded, failed, approval
// required, and an unknown value too) take the client out of OM_ENROLLMENT_REDIRECT, which
// promptUserForInfo had set; initiating and forwarded leave the mode alone because the enrollment
// goes on. Success has no text here, since ProcessImportCert tells the user about the stored
// certificate.
long SCEPIfc::displayStatus(SCEP_NOTIFICATION_TYPE id)
{
    const auto inform = [this](const char* text) { m_clientIfc.notice(text, MSGTYPE_INFO); };
    switch (id) {
    case SCEP_NOTIFICATION_INITIATING:
        inform("Certificate Enrollment - Initiating, Please Wait.");
        return 0;
    case SCEP_NOTIFICATION_REQUEST_FORWARDED:
        inform("Certificate Enrollment - Request forwarded.");
        return 0;
    case SCEP_NOTIFICATION_CA_AUTO_APPROVAL_REQUIRED:
        m_clientIfc.unsetOperatingMode(OM_ENROLLMENT_REDIRECT);
        inform("Certificate Enrollment - Certificate Authority auto-approval required. Request failed, contact "
               "administrator.");
        return 0;
    case SCEP_NOTIFICATION_ENROLL_SUCCEEDED:
        m_clientIfc.unsetOperatingMode(OM_ENROLLMENT_REDIRECT);
        return 0;
    case SCEP_NOTIFICATION_ENROLL_FAILED:
        m_clientIfc.unsetOperatingMode(OM_ENROLLMENT_REDIRECT);
        inform("Certificate Enrollment failed.");
        return 0;
    case SCEP_NOTIFICATION_DISCONNECT:
        m_clientIfc.disconnect();
        return 0;
    default:
        m_clientIfc.unsetOperatingMode(OM_ENROLLMENT_REDIRECT);
        HVX_LOG_DEBUG('E', "Unknown SCEPTlv notification type: %d", static_cast<int>(id));
        return SCEPIFC_ERROR_UNKNOWN_DISPLAY_STATUS;
    }
}

// Shows the status kept in m_enrollmentStatus through the same path as one sent by the agent, so
// the operating mode is cleared in the same way.
void SCEPIfc::NotifyEnrollmentResult()
{
    CManualLockGuard guard(m_lock);
    const long rc = displayStatus(m_enrollmentStatus);
    if (rc != 0)
        HVX_LOG_ERROR("SCEPIfc::displayStatus", rc);
}

// A server that would have to be polled for the certificate is told apart from other failures,
// because the user then gets the advice to contact the administrator. Any other nonzero status
// counts as a plain failure.
SCEP_NOTIFICATION_TYPE SCEPIfc::mapStatusToNotificationID(long status)
{
    if (status == 0)
        return SCEP_NOTIFICATION_ENROLL_SUCCEEDED;
    if (status == CERTSCEPENROLLER_ERROR_POLLING_NOT_SUPPORTED)
        return SCEP_NOTIFICATION_CA_AUTO_APPROVAL_REQUIRED;
    return SCEP_NOTIFICATION_ENROLL_FAILED;
}

long SCEPIfc::validateProfileSCEPData()
{
    // Two different answers: no enrollment section has been loaded (or the last load found none),
    // or there is one but it has no SCEP data.
    CManualLockGuard guard(m_lock);
    if (!m_pEnrollment)
        return SCEPIFC_ERROR_PROFILE_NOT_CONFIGURED;
    return m_pEnrollment->hasSCEPData ? 0 : SCEPIFC_ERROR_NO_SCEP_DATA;
}

long SCEPIfc::getMachineID()
{
    if (!MachineIDInfo::GetMachineID(m_machineId)) {
        HVX_LOG_DEBUG('E', "MachineIDInfo::GetMachineID failed");
        return SCEPIFC_ERROR_POSTURON_MACHINE_ID_FAILED;
    }
    return 0;
}

// ---- information requests ----

long SCEPIfc::makeImportPassword()
{
    // Two hex digits for each byte and the terminating zero: 2 * 24 + 1 = 49 characters.
    char text[2 * kImportPasswordBytes + 1];
    const long rc = COpensslUtility::GenerateKey(text, sizeof(text), kImportPasswordBytes);
    if (rc == 0)
        m_importPassword = SecureString<std::string>::GetAndClear(text);
    else
        HVX_LOG_ERROR("COpensslUtility::GenerateKey", rc);
    // Wiped on success and on failure; explicit_bzero is used because the compiler may drop a
    // plain memset of a buffer that is not read again.
    explicit_bzero(text, sizeof(text));
    return rc;
}

// Makes next the request that is being worked on, or leaves none when it is nullopt. Call it
// before a new request changes any other state: the answer it may send still belongs to the old
// request. If that answer cannot be sent, the old request is replaced all the same.
void SCEPIfc::replacePendingAnswer(std::optional<PendingAnswer> next)
{
    // An answer still waiting for the user would leave the agent waiting for good.
    if (m_pResponse && !m_pResponse->answered) {
        HVX_LOG_DEBUG('W', "The agent's earlier enrollment request is answered as failed: a new request replaced it");
        const long rc = sendPendingAnswer(SCEPIFC_ERROR_USER_PROMPT_FAILED, nullptr);
        if (rc != 0)
            HVX_LOG_ERROR("SCEPIfc::sendPendingAnswer", rc);
    }
    m_pResponse = std::move(next);
}

// Builds and sends the answer to the request in m_pResponse. The request stays in place afterwards
// and is marked answered only when the send worked, so after an error a caller can try again with
// a plain failure status. distName and days are optional: null leaves the field out of the answer.
long SCEPIfc::sendPendingAnswer(long status, const std::vector<unsigned char>* distName, const int64_t* days)
{
    if (!m_pResponse)
        return SCEPIFC_ERROR_NULL_POINTER;
    long rc = 0;
    // Built from the kept request's response information, which ties the answer to that request
    // even when it goes out much later, after a prompt.
    SCEPTlv answer(rc, IPC_MSG_SCEP, m_pResponse->request);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPTlv::SCEPTlv", rc);
        return rc;
    }
    rc = answer.SetMessageType(m_pResponse->type);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPTlv::SetMessageType", rc);
        return rc;
    }
    rc = answer.SetMessageStatus(status);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPTlv::SetMessageStatus", rc);
        return rc;
    }
    if (days != nullptr) {
        rc = answer.SetCertExpiry(*days);
        if (rc != 0) {
            HVX_LOG_ERROR("SCEPTlv::SetCertExpiry", rc);
            return rc;
        }
    }
    // Only the successful answer to a request for enrollment data passes a name. The CA password
    // and the import password go with it, so failures, import results and expiry answers carry
    // neither.
    if (distName != nullptr) {
        rc = answer.SetDistName(*distName);
        if (rc != 0) {
            HVX_LOG_ERROR("SCEPTlv::SetDistName", rc);
            return rc;
        }
        if (m_challengePassword.length() != 0) {
            rc = answer.SetCAPass(m_challengePassword);
            if (rc != 0) {
                HVX_LOG_ERROR("SCEPTlv::SetCAPass", rc);
                return rc;
            }
        }
        // A fresh password for the PKCS #12 data this enrollment will bring,
        // sealed under the key exchange's session key. Only an offer: when it
        // cannot be sealed the data goes without it (never in the clear), and
        // the import falls back to the installation's password.
        rc = makeImportPassword();
        if (rc == 0)
            rc = answer.SetP12Password(m_importPassword, CDataCrypt::CreateDataCrypt);
        // The offered password is forgotten as well, or ProcessImportCert would later try one that
        // the agent never received. rc is overwritten by the send below, so this failure does not
        // reach the caller.
        if (rc != 0) {
            HVX_LOG_RC('W', "SCEPTlv::SetP12Password", rc, "The enrollment data goes without an import password.");
            SecureString<std::string>::Reset(static_cast<std::string&>(m_importPassword));
        }
    }
    rc = sendSCEPResponseToAgent(answer);
    if (rc == 0)
        m_pResponse->answered = true;
    return rc;
}

// The two usable kinds of request return from inside their branch, with their own answer or a
// prompt. Whatever goes wrong before that falls through to the last line, which answers with a
// failure. The result is then that of the send: 0 means the agent was told, not that its request
// was fulfilled.
long SCEPIfc::handleAgentCertInfoRequest(const SCEPTlv& request)
{
    replacePendingAnswer(PendingAnswer{CIpcResponseInfo(request), SCEP_TLV_CERT_INFO_REQUEST});
    long status = SCEPIFC_ERROR_BAD_IPC_MESSAGE;
    SCEP_INFO_REQUEST_TYPE kind{};
    long rc = request.GetInfoRequestType(kind);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPTlv::GetInfoRequestType", rc);
    } else if (kind == SCEP_INFO_REQUEST_CERT_EXPIRY) {
        std::string thumbprint;
        rc = request.GetCertThumbprint(thumbprint);
        if (rc != 0) {
            HVX_LOG_ERROR("SCEPTlv::GetCertThumbprint", rc);
        } else {
            return answerCertExpiry(thumbprint);
        }
    } else if (kind == SCEP_INFO_REQUEST_ENROLLMENT_DATA) {
        std::string host;
        std::string profileName;
        rc = request.GetSGHost(host);
        if (rc != 0) {
            HVX_LOG_ERROR("SCEPTlv::GetSGHost", rc);
        } else {
            // The profile name is optional. Without it obtainEnrollmentData looks the settings up
            // under the host.
            rc = request.GetProfileName(profileName);
            if (rc != 0) {
                HVX_LOG_RC('W', "SCEPTlv::GetProfileName", rc, nullptr);
                profileName.clear();
            }
            rc = obtainEnrollmentData(host, profileName);
            if (rc != 0)
                HVX_LOG_ERROR("SCEPIfc::obtainEnrollmentData", rc);
            else
                // It answers now or once the user has given the missing data.
                return prepareCertRequest();
        }
    } else {
        HVX_LOG_DEBUG('E', "Unknown SCEP information request type: %d", static_cast<int>(kind));
    }
    return sendPendingAnswer(status, nullptr);
}

// Loads what the profile and the user's preferences say about enrollment with this host, and
// starts the enrollment afresh. The agent is not answered here; the caller does that when the
// result is not 0.
long SCEPIfc::obtainEnrollmentData(const std::string& host, const std::string& profileName)
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    std::shared_ptr<UserPreferences> user;
    long rc = preferences->getParsedPreferenceFile(PREF_SCOPE_USER, user);
    // A load can report success and still deliver nothing; that becomes an error here, so the
    // pointer can be used below without another test.
    if (rc == 0 && !user)
        rc = PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getParsedPreferenceFile", rc);
        return rc;
    }
    ProfileMgrLease profiles;
    rc = preferences->getProfileMgr(profiles);
    if (rc == 0 && !profiles)
        rc = PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getProfileMgr", rc);
        return rc;
    }

    // From here on the state of the previous enrollment is replaced. The one prompt is allowed
    // again, and the old challenge password is cleared so that it is not sent to another
    // authority. An error further up leaves the previous state as it was.
    m_bUserPrompted = false;
    SecureString<std::string>::Reset(static_cast<std::string&>(m_challengePassword));
    m_userName = user->getDefaultUser();
    m_host = host;
    const std::string name = profileName.empty() ? host : profileName;

    HVX_LOG_DEBUG('I', "Loading HostInitSettings for: %s", name.c_str());
    // The second argument is true only when the agent named the profile itself, and false when the
    // host stands in for the name.
    const CertificateEnrollment* section =
        profiles->getHostInitSettings(name, !profileName.empty())->getCertificateEnrollment();
    if (section == nullptr) {
        // Dropped so that validateProfileSCEPData reports a missing profile and not the section of
        // an earlier host.
        m_pEnrollment.reset();
        HVX_LOG_DEBUG('E', "HostInitSettings::getCertificateEnrollment was NULL");
        return SCEPIFC_ERROR_PROFILE_NOT_CONFIGURED;
    }
    m_pEnrollment = EnrollmentSection{section->GetDNAttrList(), section->HasSCEPData()};
    m_importStore = section->GetCertImportStore();

    // A host entry with a CA URL of its own also decides whether to ask for the challenge
    // password. Without an entry, or with an empty URL, the enrollment section decides.
    const HostProfile* entry = profiles->getHostProfile(host);
    m_bPromptForChallengePW = entry != nullptr && !entry->getCAURL().empty() ? entry->getPromptForChallengePW()
                                                                              : section->GetPromptForChallengePW();
    return 0;
}

// Builds the certificate's name from the profile's attributes and then answers the agent or asks
// the user. It runs once for the agent's request and again with the user's answers, so it starts
// from an empty name and an empty m_missingData each time. For example, the attribute "CN=%USER%"
// with no user name sets MISSING_USER_NAME and leads to a prompt; after the answer "alice" the
// second run adds "CN=alice".
long SCEPIfc::prepareCertRequest()
{
    m_enroller.ClearDistName();
    m_missingData = 0;
    if (m_pEnrollment) {
        for (const std::string& listed : m_pEnrollment->dnAttrList) {
            std::string attribute = listed;
            if (attribute.find("%USER%") != std::string::npos) {
                if (m_userName.empty()) {
                    // The loop goes on after a missing user name, so that one prompt can ask for
                    // all that is missing.
                    m_missingData |= MISSING_USER_NAME;
                    continue;
                }
                ReplaceFirst(attribute, "%USER%", m_userName);
            }
            if (attribute.find("%MACHINEID%") != std::string::npos) {
                // Fetched when an attribute first needs it and kept for later runs. The user
                // cannot supply it, so a failure ends the request with an answer right away
                // instead of a prompt.
                if (m_machineId.empty()) {
                    const long rc = getMachineID();
                    if (rc != 0) {
                        HVX_LOG_ERROR("SCEPIfc::getMachineID", rc);
                        const long sent = sendCertInfoRequestResponseToAgent(rc);
                        return sent != 0 ? sent : rc;
                    }
                }
                ReplaceFirst(attribute, "%MACHINEID%", m_machineId);
            }
            // An attribute that is refused is logged and left out, and the rest still make up the
            // name. The log gets the part before the equals sign, "CN" for "CN=alice", which keeps
            // the user's name out of it.
            const long rc = m_enroller.AddDistNameAttribute(attribute);
            if (rc != 0)
                HVX_LOG_RC('E', "CCertSCEPEnroller::AddDistNameAttribute", rc, "attribute %s",
                           attribute.substr(0, attribute.find('=')).c_str());
        }
    } else {
        HVX_LOG_DEBUG('E', "NULL SCEP enrollment pointers");
    }
    if (m_bPromptForChallengePW && m_challengePassword.length() == 0)
        m_missingData |= MISSING_CHALLENGE_PASSWORD;

    if (m_missingData == 0)
        return sendCertInfoRequestResponseToAgent(0);
    // The user is asked once per enrollment. If an answer came back empty the data is still
    // missing in the second run, and the agent gets a failure rather than the user another prompt.
    if (m_bUserPrompted) {
        HVX_LOG_DEBUG('E', "Failed to obtain required SCEP enrollment data.");
        // When this answer cannot be sent, one more try is made with the send's own error as the
        // status.
        const long sent = sendCertInfoRequestResponseToAgent(SCEPIFC_ERROR_INSUFFICIENT_ENROLLMENT_DATA);
        if (sent != 0)
            return sendCertInfoRequestResponseToAgent(sent);
        return SCEPIFC_ERROR_INSUFFICIENT_ENROLLMENT_DATA;
    }
    m_bUserPrompted = true;
    return promptUserForInfo();
}

long SCEPIfc::sendCertInfoRequestResponseToAgent(long status)
{
    // A failure needs no name, so it is sent before the name is encoded.
    if (status != 0)
        return sendPendingAnswer(status, nullptr);
    std::vector<unsigned char> distName;
    long rc = m_enroller.GetDistNameDER(distName);
    if (rc != 0) {
        // An empty name cannot be enrolled: the agent hears so instead of waiting.
        HVX_LOG_ERROR("CCertSCEPEnroller::GetDistNameDER", rc);
        const long sent = sendPendingAnswer(SCEPIFC_ERROR_BAD_IPC_MESSAGE, nullptr);
        return sent != 0 ? sent : rc;
    }
    rc = sendPendingAnswer(0, &distName);
    // m_pResponse must be set when this method is called, as the test reads it without a check;
    // the callers see to that by storing the request or testing for it first.
    if (rc != 0 && !m_pResponse->answered) {
        // The answer with the data could not be made or sent: the agent hears that it failed.
        HVX_LOG_ERROR("SCEPIfc::sendPendingAnswer", rc);
        const long sent = sendPendingAnswer(rc, nullptr);
        if (sent != 0)
            HVX_LOG_ERROR("SCEPIfc::sendPendingAnswer", sent);
    }
    return rc;
}

// Hands a prompt to the client and returns without the answers. They come in later through
// ProcessSCEPInfoFromPrompt, and until then the agent's request stays unanswered. The result 0
// therefore says only that the prompt was passed on.
long SCEPIfc::promptUserForInfo()
{
    m_clientIfc.setOperatingMode(OM_ENROLLMENT_REDIRECT);
    const std::string enroll = Catalogued("Enroll");
    ConnectPromptInfo prompt(enroll);
    prompt.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
    prompt.setSubmitButtonName(enroll);
    const auto add = [&prompt](const char* name, const char* label, PromptType type) {
        prompt.addPromptEntry(new PromptEntry(name, Catalogued(label), type, "", PromptEntryBase::EmptyLabelValues));
    };
    // An equality test and not a bit test: ProcessImportCert sets this flag alone, and the store
    // password is never asked for together with enrollment data. The entry names used here are the
    // ones ProcessSCEPInfoFromPrompt looks for, so change them in both places.
    if (m_missingData == MISSING_STORE_PASSWORD) {
        add("certstorepw", "Store Password:", PROMPT_PASSWORD);
        prompt.setMessage(Catalogued("Please enter your Certificate store password."));
    } else {
        if ((m_missingData & MISSING_USER_NAME) != 0)
            add("username", "Username:", PROMPT_INPUT);
        if ((m_missingData & MISSING_CHALLENGE_PASSWORD) != 0)
            add("challengepw", "CA Password:", PROMPT_PASSWORD);
        prompt.setMessage(Catalogued(kEnrollmentDataMessage));
    }
    m_clientIfc.setUserPrompt(prompt);
    return 0;
}

// Takes the user's answers and resumes the step that asked for them. It needs a request in
// m_pResponse, since both steps end in an answer to it. Entries with other names are ignored.
long SCEPIfc::ProcessSCEPInfoFromPrompt(ConnectPromptInfo& answers)
{
    CManualLockGuard guard(m_lock);
    if (!m_pResponse)
        return SCEPIFC_ERROR_NULL_POINTER;
    if (answers.getConnectPromptType() != CONNECT_PROMPT_CREDENTIALS) {
        HVX_LOG_DEBUG('E', "Unexpected prompt type");
        return SCEPIFC_ERROR_USER_PROMPT_FAILED;
    }
    bool storePasswordAnswered = false;
    for (const PromptEntry* entry : answers.getListPromptEntry()) {
        if (entry == nullptr)
            continue;
        const std::string& name = entry->getPromptName();
        // The challenge password travels only with a successful answer.
        if (name == "challengepw") {
            m_challengePassword = SecureString<std::string>(entry->getTrueValue());
        } else if (name == "username") {
            m_userName = entry->getTrueValue();
        } else if (name == "certstorepw") {
            m_storePassword = SecureString<std::string>(entry->getTrueValue());
            storePasswordAnswered = true;
        }
    }
    // The store password resumes the import with the certificate data still held in m_p12Data. Any
    // other answer builds the name again with the new user name or challenge password.
    const long rc = storePasswordAnswered ? ProcessImportCert(true) : prepareCertRequest();
    if (rc != 0)
        HVX_LOG_ERROR(storePasswordAnswered ? "SCEPIfc::ProcessImportCert" : "SCEPIfc::prepareCertRequest", rc);
    return rc;
}

// ---- import and delete ----

long SCEPIfc::handleAgentImportCert(const SCEPTlv& request)
{
    // Answered whatever happens below: an agent left without one would wait for good.
    replacePendingAnswer(PendingAnswer{CIpcResponseInfo(request), SCEP_TLV_IMPORT_CERT});
    std::vector<unsigned char> data;
    long rc = request.GetP12Data(data);
    // Reached only with data that is there: the buffer keeps its own copy because the import may
    // have to wait for a store password. The vector is wiped next in every case, as it holds the
    // private key's container too.
    const bool copied = rc == 0 && !data.empty() && m_p12Data.assign(data.data(), data.size());
    CWipedBuffer::Wipe(data.data(), data.size());
    if (!copied) {
        // Three causes share this path: the read error itself, empty data, or no memory for the
        // copy. The caller gets the particular one, while the agent gets the same status for all
        // three.
        rc = rc != 0 ? rc : data.empty() ? SCEPIFC_ERROR_BAD_IPC_MESSAGE : SCEPIFC_ERROR_MEMALLOC_FAILED;
        HVX_LOG_ERROR("SCEPTlv::GetP12Data", rc);
        const long sent = sendImportCertResponseToAgent(SCEPIFC_ERROR_BAD_IPC_MESSAGE);
        return sent != 0 ? sent : rc;
    }
    int accessControl = 0;
    rc = request.GetCertAccessControl(accessControl);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPTlv::GetCertAccessControl", rc);
        const long sent = sendImportCertResponseToAgent(SCEPIFC_ERROR_BAD_IPC_MESSAGE);
        return sent != 0 ? sent : rc;
    }
    // An agent that protected the data with a password of this enrollment
    // sends it along; any other uses the installation's import password.
    SecureString<std::string> sent;
    rc = request.GetP12Password(sent, CDataCrypt::CreateDataCrypt);
    // Both accepted outcomes set m_p12Password anew, so a password from an earlier import is never
    // tried on this data. An attribute that is present but cannot be read is an error and does not
    // fall back to the other passwords.
    if (rc == 0) {
        m_p12Password = sent;
    } else if (rc == TLV_ERROR_NO_ATTRIBUTE) {
        SecureString<std::string>::Reset(static_cast<std::string&>(m_p12Password));
    } else {
        HVX_LOG_ERROR("SCEPTlv::GetP12Password", rc);
        const long answered = sendImportCertResponseToAgent(SCEPIFC_ERROR_BAD_IPC_MESSAGE);
        return answered != 0 ? answered : rc;
    }
    // Only an answer that could not be sent gets a second one.
    rc = ProcessImportCert(true);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPIfc::ProcessImportCert", rc);
        return sendImportCertResponseToAgent(SCEPIFC_ERROR_BAD_IPC_MESSAGE);
    }
    return 0;
}

// Imports the kept data and tells both the user and the agent how it went. The result is that of
// sending the answer, or 0 when a prompt was put up instead; a failed import that the agent was
// told about also returns 0. handleAgentImportCert relies on this when it sends a second answer
// for a nonzero result.
long SCEPIfc::ProcessImportCert(bool accepted)
{
    if (!accepted) {
        HVX_LOG_DEBUG('W', "Certificate import was declined");
        return sendImportCertResponseToAgent(SCEPIFC_ERROR_IMPORT_DECLINED);
    }
    m_clientIfc.notice("Certificate Enrollment - Storing Certificate.", MSGTYPE_INFO);
    // The password the agent sent along opens the data. Without one: the
    // password offered with this enrollment's data, then the installation's.
    struct Candidate {
        const SecureString<std::string>* password;
        const char* kind;
    };
    std::vector<Candidate> candidates;
    // A password sent by the agent is the only candidate. If it does not open the data, the others
    // are not tried.
    if (m_p12Password.length() != 0) {
        candidates.push_back({&m_p12Password, "the password the agent sent for this enrollment"});
    } else {
        if (m_importPassword.length() != 0)
            candidates.push_back({&m_importPassword, "the password offered to the agent for this enrollment"});
        candidates.push_back({&m_configuredImportPassword, "the configured import password"});
    }
    long rc = SCEPIFC_ERROR_IMPORT_FAILED;
    // Only a wrong import password leads to the next candidate; success or any other error ends
    // the loop. If the offered password fails and the configured one opens the data, rc goes from
    // CERTSTORE_ERROR_BAD_PKCS12_PASSWORD to 0. The list has at least one entry, so rc is always a
    // real import result afterwards.
    for (const Candidate& candidate : candidates) {
        rc = importCert(m_p12Data, *candidate.password, m_storePassword);
        if (rc == 0)
            HVX_LOG_DEBUG('I', "The enrolled certificate was opened with %s", candidate.kind);
        if (rc != CERTSTORE_ERROR_BAD_PKCS12_PASSWORD)
            break;
        HVX_LOG_DEBUG('W', "The enrolled certificate does not open with %s", candidate.kind);
    }
    if (rc == 0) {
        m_clientIfc.notice("Certificate Enrollment - Certificate successfully imported.", MSGTYPE_INFO);
        HVX_LOG_DEBUG('I', "Certificate import succeeded");
    } else if (rc == kStoreNeedsDevicePasscode) {
        m_clientIfc.notice("Certificate Enrollment - Certificate import has failed. Please make sure device "
                           "passcode is enabled and try again.",
                           MSGTYPE_ERROR);
        // The agent still gets its answer below, after the disconnect has been asked for.
        m_clientIfc.disconnect();
    } else if (rc == kStorePasswordNeeded) {
        // No answer goes out yet: the request stays open, and the data and passwords are kept for
        // the next try. Unlike the enrollment data, the store password can be asked for
        // repeatedly, as long as the store keeps refusing it.
        m_missingData = MISSING_STORE_PASSWORD;
        return promptUserForInfo();
    } else {
        m_clientIfc.notice("Certificate Enrollment - Certificate import has failed.", MSGTYPE_INFO);
    }
    return sendImportCertResponseToAgent(rc);
}

// Opens the data with one password and stores the certificate in the stores that the profile
// names. Two errors are meant for the caller to act on: a bad store password leads to a prompt,
// and a bad PKCS #12 password to the next candidate.
long SCEPIfc::importCert(const CWipedBuffer& data, const SecureString<std::string>& password,
                         const SecureString<std::string>& storePassword)
{
    unsigned mask = 0;
    // The names must match exactly, case included. An unknown or missing name fails the import
    // rather than picking a store by default.
    if (m_importStore == "UserFirefoxNSS") {
        mask = kStoreNss;
    } else if (m_importStore == "UserPEMFile") {
        mask = kStoreFileUser;
    } else if (m_importStore == "All" || m_importStore == "User") {
        mask = kStoreAllUser;
    } else {
        HVX_LOG_RC('E', "SCEPIfc::importCert", SCEPIFC_ERROR_IMPORT_FAILED, "unknown import store '%s'",
                   m_importStore.c_str());
        return SCEPIFC_ERROR_IMPORT_FAILED;
    }
    if (password.length() == 0) {
        HVX_LOG_RC('E', "SCEPIfc::importCert", SCEPIFC_ERROR_IMPORT_FAILED, "no import password is set");
        return SCEPIFC_ERROR_IMPORT_FAILED;
    }
    // The object takes its texts by reference; these copies are wiped when they go.
    SecureString<std::string> importPassword(password);
    SecureString<std::string> storeText(storePassword);
    // The constructor does the import itself and leaves its result in m_lastResult, as it has no
    // return value. The cast is there because it takes a pointer to non-const data.
    auto imported = std::make_unique<CertObj>(const_cast<unsigned char*>(data.data()),
                                              static_cast<unsigned int>(data.size()),
                                              static_cast<std::string&>(importPassword),
                                              static_cast<std::string&>(storeText), mask);
    // A result of 0 without a client certificate still counts as a failed import, so the client is
    // never given an object without one.
    const long rc = imported->m_lastResult != 0 ? imported->m_lastResult
                    : imported->getClientCertificate() == nullptr ? SCEPIFC_ERROR_IMPORT_FAILED
                                                                  : 0;
    if (rc != 0) {
        // The caller asks for a store password, or tries another import password.
        if (rc != kStorePasswordNeeded && rc != CERTSTORE_ERROR_BAD_PKCS12_PASSWORD)
            HVX_LOG_ERROR("CertObj", rc);
        return rc;
    }
    // Logged before the release below, which leaves the pointer null.
    HVX_LOG_DEBUG('I', "Enrolled certificate %s imported into the stores 0x%X",
                  imported->getCertThumbprint().c_str(), mask);
    // The client interface owns it from here.
    m_clientIfc.setEnrollClientCert(imported.release());
    return 0;
}

long SCEPIfc::sendImportCertResponseToAgent(long status) { return sendPendingAnswer(status, nullptr); }

long SCEPIfc::handleDeleteCertificate(const SCEPTlv& request)
{
    // A delete request gets no answer, so none is kept. An earlier request still waiting is
    // answered as failed first, and a prompt answered after this finds no request and is refused.
    replacePendingAnswer(std::nullopt);
    std::string thumbprint;
    long rc = request.GetCertThumbprint(thumbprint);
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPTlv::GetCertThumbprint", rc);
        return rc;
    }
    // The agent expects no answer; what it had removed is on record.
    ApiCert certificates;
    rc = certificates.DeleteCertificate(thumbprint);
    if (rc != 0) {
        HVX_LOG_RC('E', "ApiCert::DeleteCertificate", rc, "certificate %s", thumbprint.c_str());
        return rc;
    }
    HVX_LOG_DEBUG('I', "Certificate %s deleted at the agent's request", thumbprint.c_str());
    return 0;
}

// Looks the certificate up by its thumbprint and answers with the days until it expires. A
// certificate that is not found or cannot be read gives a failure answer, and the result is then
// that of the send.
long SCEPIfc::answerCertExpiry(const std::string& thumbprint)
{
    CertObj certificate(thumbprint, CERT_OBJ_TYPE_CLIENT, false);
    if (certificate.m_lastResult != 0 || certificate.getClientCertificate() == nullptr) {
        HVX_LOG_RC('E', "CertObj", certificate.m_lastResult, "certificate %s", thumbprint.c_str());
        return sendPendingAnswer(SCEPIFC_ERROR_BAD_IPC_MESSAGE, nullptr);
    }
    const int64_t days = certificate.getDaysUntilExpired();
    // The count is passed by pointer so that 0 days can be told from no count at all. If this
    // answer fails, a second one without the count is tried, but the first error is what the
    // caller gets.
    const long rc = sendPendingAnswer(0, nullptr, &days);
    if (rc != 0 && !m_pResponse->answered) {
        const long sent = sendPendingAnswer(SCEPIFC_ERROR_BAD_IPC_MESSAGE, nullptr);
        if (sent != 0)
            HVX_LOG_ERROR("SCEPIfc::sendPendingAnswer", sent);
    }
    return rc;
}
