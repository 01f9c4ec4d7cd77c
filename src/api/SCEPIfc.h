#pragma once
// The library's side of certificate enrollment over SCEP. The agent runs the
// exchange with the certificate authority; this supplies what only the
// library knows (the subject name from the client profile, the user name,
// the machine id, the CA challenge password the user types), shows the
// enrollment's progress and answers the agent's questions.
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "crypto/CCertSCEPEnroller.h"
#include "foundation/CManualLock.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"
#include "ipc/CIpcResponseInfo.h"
#include "ipc/SCEPTlv.h"

class AgentIfc;
class ClientIfcBase;
class ConnectPromptInfo;
struct CIpcMessage;

HVX_DECLARE_COMMON_CODES(SCEPIFC);
constexpr long SCEPIFC_ERROR_BAD_IPC_MESSAGE = MakeResultCode(FACILITY_SCEPIFC, 0x0A);
constexpr long SCEPIFC_ERROR_IMPORT_FAILED = MakeResultCode(FACILITY_SCEPIFC, 0x0B);
constexpr long SCEPIFC_ERROR_IMPORT_DECLINED = MakeResultCode(FACILITY_SCEPIFC, 0x0C);
constexpr long SCEPIFC_ERROR_USER_PROMPT_FAILED = MakeResultCode(FACILITY_SCEPIFC, 0x0D);
constexpr long SCEPIFC_ERROR_INSUFFICIENT_ENROLLMENT_DATA = MakeResultCode(FACILITY_SCEPIFC, 0x0E);
constexpr long SCEPIFC_ERROR_PROFILE_NOT_CONFIGURED = MakeResultCode(FACILITY_SCEPIFC, 0x0F);
constexpr long SCEPIFC_ERROR_UNKNOWN_DISPLAY_STATUS = MakeResultCode(FACILITY_SCEPIFC, 0x10);
constexpr long SCEPIFC_ERROR_POSTURON_MACHINE_ID_FAILED = MakeResultCode(FACILITY_SCEPIFC, 0x11);
constexpr long SCEPIFC_ERROR_NO_SCEP_DATA = MakeResultCode(FACILITY_SCEPIFC, 0x13);

class SCEPIfc {
public:
    // Bits of m_missingData.
    static constexpr uint16_t MISSING_USER_NAME = 1;
    static constexpr uint16_t MISSING_CHALLENGE_PASSWORD = 2;
    static constexpr uint16_t MISSING_STORE_PASSWORD = 4;

    SCEPIfc(ClientIfcBase& client, AgentIfc& agentIfc);
    ~SCEPIfc();
    SCEPIfc(const SCEPIfc&) = delete;
    SCEPIfc& operator=(const SCEPIfc&) = delete;

    // An agent message of id 27 (on the IPC thread).
    long ProcessIpcMessage(CIpcMessage* message);
    // The application's answers to the enrollment prompt.
    long ProcessSCEPInfoFromPrompt(ConnectPromptInfo& answers);
    // Asks the agent to start an enrollment at that SCEP host.
    long InformAgentLegacyRequest(std::string& hostUrl);
    void NotifyEnrollmentResult();
    static SCEP_NOTIFICATION_TYPE mapStatusToNotificationID(long status);
    long validateProfileSCEPData();

private:
    // What an answer to the agent's last request needs: its routing and type.
    struct PendingAnswer {
        CIpcResponseInfo request;
        SCEP_TLV_TYPE type;
        bool answered = false;
    };
    // The enrollment section's values, copied while the profiles are held: a
    // profile reload while the user is asked must not leave them dangling.
    struct EnrollmentSection {
        std::list<std::string> dnAttrList;
        bool hasSCEPData = false;
    };

    long displayStatus(SCEP_NOTIFICATION_TYPE id);
    long handleAgentCertInfoRequest(const SCEPTlv& request);
    long handleAgentImportCert(const SCEPTlv& request);
    long handleDeleteCertificate(const SCEPTlv& request);
    // Answers a validity request with the days the certificate has left.
    long answerCertExpiry(const std::string& thumbprint);
    // The pending answer becomes next; one that was never sent is first sent as failed.
    void replacePendingAnswer(std::optional<PendingAnswer> next);
    // A new random password for the PKCS #12 data of this enrollment.
    long makeImportPassword();
    long obtainEnrollmentData(const std::string& host, const std::string& profileName);
    long prepareCertRequest();
    long promptUserForInfo();
    long sendCertInfoRequestResponseToAgent(long status);
    long ProcessImportCert(bool accepted);
    long importCert(const CWipedBuffer& data, const SecureString<std::string>& password,
                    const SecureString<std::string>& storePassword);
    long sendImportCertResponseToAgent(long status);
    long getMachineID();
    // Builds the answer to the pending request with status (and, for a
    // successful information answer, the name, the challenge password and a
    // new import password, or the days a certificate has left) and sends it. Each answer is built whole, so no attribute appears twice.
    long sendPendingAnswer(long status, const std::vector<unsigned char>* distName, const int64_t* days = nullptr);
    long sendSCEPResponseToAgent(const CIPCTLV& message);

    CCertSCEPEnroller m_enroller;
    ClientIfcBase& m_clientIfc;
    AgentIfc& m_agentIfc;
    std::optional<PendingAnswer> m_pResponse;
    std::optional<EnrollmentSection> m_pEnrollment;
    uint16_t m_missingData = 0;
    bool m_bUserPrompted = false;
    SecureString<std::string> m_challengePassword;
    std::string m_userName;
    std::string m_machineId;
    bool m_bPromptForChallengePW = false;
    std::string m_host;
    SecureString<std::string> m_storePassword;
    SCEP_NOTIFICATION_TYPE m_enrollmentStatus = SCEP_NOTIFICATION_ENROLL_FAILED;
    // Offered to the agent for each enrollment: handed over with the enrollment data.
    SecureString<std::string> m_importPassword;
    // The installation's import password, for an agent that sends no
    // password of its own with the issued certificate.
    SecureString<std::string> m_configuredImportPassword;
    // The password the agent sent with m_p12Data; empty when it sent none.
    SecureString<std::string> m_p12Password;
    CWipedBuffer m_p12Data;
    std::string m_importStore;
    // Agent messages arrive on the IPC thread, prompt answers on the
    // application's: both change the state above, only under this lock.
    CManualLock m_lock;
};
