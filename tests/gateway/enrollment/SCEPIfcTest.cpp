// Certificate enrollment through the agent: the agent's messages go straight
// into SCEPIfc, its answers are caught by a recording agent interface, and
// the client internals record the notices, prompts, modes and disconnects.
// Runs in the sandbox: the profiles and the user's preferences are real.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Before the support headers: <sys/mount.h> defines BLOCK_SIZE.
#include "SessionKey.h"

#include "AgentTestSupport.h"
#include "SandboxGuard.h"
#include "TestCertificates.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "foundation/InstallRoot.h"
#include "crypto/CDataCrypt.h"
#include "crypto/CertResultCodes.h"
#include "gateway/CertObj.h"
#include "api/SCEPIfc.h"
#include "ipc/CIpcMessage.h"
#include "ipc/NotifyAgentTlv.h"
#include "ipc/SCEPTlv.h"
#include "platform/IOPlatformExpert.h"

using namespace agenttest;

namespace {

using FramePtr = std::unique_ptr<CIpcMessage, void (*)(CIpcMessage*)>;

FramePtr Own(CIpcMessage* frame)
{
    return FramePtr(frame, [](CIpcMessage* f) { f->destroyIpcMessage(); });
}

// The internals with the operations enrollment reaches recorded.
class EnrollmentInternals : public RecordingInternals {
public:
    EnrollmentInternals(ClientIfcBase* owner, Heard& heard) : RecordingInternals(owner, heard), m_heard(heard) {}

    void setUserPrompt(ConnectPromptInfo& prompt) override
    {
        std::string text = "prompt " + std::to_string(prompt.getConnectPromptType()) + " [" +
                           prompt.getSubmitButtonName() + "] " + prompt.getMessage();
        for (const PromptEntry* entry : prompt.getListPromptEntry())
            text += " | " + entry->getPromptName() + " " + entry->getPromptLabel() + " " +
                    std::to_string(entry->getPromptType());
        m_heard.Add(text);
    }
    void disconnect(VPNDisconnectReason reason) override { m_heard.Add("disconnect " + std::to_string(reason)); }
    void setEnrollClientCert(CertObj* certificate) override
    {
        m_heard.Add("enrolled " + certificate->getCertThumbprint());
        delete certificate;
    }

private:
    Heard& m_heard;
};

// Catches what would go to the agent.
class RecordingAgent : public AgentIfc {
public:
    explicit RecordingAgent(ClientIfcBase* client) : AgentIfc(client) {}
    long SendIpcMessageToAgent(CIpcMessage& message) override
    {
        if (sendResult != 0)
            return sendResult;
        CIpcMessage* copy = nullptr;
        EXPECT_EQ(0, message.copyIpcMessage(copy));
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sent.push_back(Own(copy));
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sent.size();
    }
    CIpcMessage& At(size_t index)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return *m_sent.at(index);
    }

    long sendResult = 0;

private:
    std::mutex m_mutex;
    std::vector<FramePtr> m_sent;
};

// An agent-side answer as the agent would read it.
struct Answer {
    bool response = false;
    uint32_t requestId = 0;
    SCEP_TLV_TYPE type{};
    int64_t status = -1;
    std::string distName; // one-line form, "" when absent
    bool hasCAPass = false;
    std::string caPass;
    std::string importPassword; // unsealed with the session key, "" when absent
    int64_t days = -99;         // -99 when absent
};

Answer Read(CIpcMessage& frame)
{
    Answer answer;
    long rc = 0;
    SCEPTlv body(rc, frame, IPC_MSG_SCEP);
    EXPECT_EQ(0, rc);
    answer.response = frame.isResponse();
    answer.requestId = frame.requestId;
    EXPECT_EQ(0, body.GetMessageType(answer.type));
    EXPECT_EQ(0, body.GetMessageStatus(answer.status));
    std::vector<unsigned char> der;
    if (body.GetDistName(der) == 0) {
        const unsigned char* cursor = der.data();
        X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size()));
        EXPECT_NE(name, nullptr);
        if (name != nullptr) {
            char text[512];
            X509_NAME_oneline(name, text, sizeof(text));
            answer.distName = text;
            X509_NAME_free(name);
        }
    }
    answer.hasCAPass = body.GetCAPass(answer.caPass) == 0;
    SecureString<std::string> password;
    if (body.GetP12Password(password, CDataCrypt::CreateDataCrypt) == 0)
        answer.importPassword = static_cast<const std::string&>(password);
    int64_t days = 0;
    if (body.GetCertExpiry(days) == 0)
        answer.days = days;
    return answer;
}

constexpr uint32_t kRequestId = 77;

// The agent's message of type, filled by fill, as the IPC thread hands it over.
FramePtr AgentMessage(SCEP_TLV_TYPE type, const std::function<void(SCEPTlv&)>& fill = nullptr)
{
    long rc = 0;
    SCEPTlv body(rc, IPC_MSG_SCEP, CIpcResponseInfo(nullptr, kRequestId, 3));
    EXPECT_EQ(0, rc);
    // Built as a response only to carry the routing; the agent's requests are plain.
    EXPECT_EQ(0, body.SetMessageType(type));
    if (fill)
        fill(body);
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(0, body.getIpcMessage(frame));
    frame->type = static_cast<uint8_t>(frame->type & ~CIpcMessage::RESPONSE_BIT);
    return Own(frame);
}

FramePtr InfoRequest(const std::string& host, const std::string& profile = "",
                     SCEP_INFO_REQUEST_TYPE kind = SCEP_INFO_REQUEST_ENROLLMENT_DATA)
{
    return AgentMessage(SCEP_TLV_CERT_INFO_REQUEST, [&](SCEPTlv& body) {
        EXPECT_EQ(0, body.SetInfoRequestType(kind));
        EXPECT_EQ(0, body.SetSGHost(host));
        if (!profile.empty()) {
            EXPECT_EQ(0, body.SetProfileName(profile));
        }
    });
}

FramePtr ImportRequest(const std::vector<unsigned char>& pkcs12)
{
    return AgentMessage(SCEP_TLV_IMPORT_CERT, [&](SCEPTlv& body) {
        if (!pkcs12.empty()) {
            EXPECT_EQ(0, body.SetP12Data(pkcs12));
        }
        EXPECT_EQ(0, body.SetCertAccessControl(0));
    });
}

FramePtr ExpiryRequest(const std::string& thumbprint)
{
    return AgentMessage(SCEP_TLV_CERT_INFO_REQUEST, [&](SCEPTlv& body) {
        EXPECT_EQ(0, body.SetInfoRequestType(SCEP_INFO_REQUEST_CERT_EXPIRY));
        EXPECT_EQ(0, body.SetCertThumbprint(thumbprint));
    });
}

FramePtr DeleteRequest(const std::string& thumbprint)
{
    return AgentMessage(SCEP_TLV_DELETE_CERT, [&](SCEPTlv& body) { EXPECT_EQ(0, body.SetCertThumbprint(thumbprint)); });
}

const char* const kEnrollHost = "enroll.example.test";
const char* const kPlainHost = "plain.example.test";

std::string Profile(const std::string& enrollment, const std::string& host, const std::string& hostExtra = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n" + enrollment +
           "\n</ClientInitialization>\n<ServerList><HostEntry><HostName>" + host + "</HostName><HostAddress>" +
           host + "</HostAddress>" + hostExtra + "</HostEntry></ServerList>\n</Profile>\n";
}

std::string Section(const std::string& scepElements, const std::string& outside = "")
{
    return "<CertificateEnrollment>" + outside + "<CertificateSCEP>" + scepElements +
           "</CertificateSCEP></CertificateEnrollment>";
}

class SCEPIfcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        HvxSetMachineIdFilesForTesting({m_machine / "machine-id"});
        WriteTextFile(m_machine / "machine-id", "0123456789abcdef0123456789abcdef\n");
        ASSERT_TRUE(m_keys.Make());
    }
    void TearDown() override
    {
        m_scep.reset();
        m_agent.reset();
        m_client.reset();
        HvxSetMachineIdFilesForTesting({});
    }
    // A client certificate issued by a test CA, as PKCS #12 under password.
    std::vector<unsigned char> IssuedPkcs12(const std::string& password)
    {
        if (!m_pki.Ready() || (!m_issued && !(m_issued = m_pki.Make("ca", TestCertRecipe::Ca("/CN=Enroll CA")) &&
                                                        m_pki.Make("issued", TestCertRecipe::Leaf(
                                                                                 "/CN=issued", "ca",
                                                                                 TestCertificates::kClient)))))
            return {};
        const std::string file = "issued" + std::to_string(++m_bundles) + ".p12";
        return m_pki.MakePkcs12(file, "issued", {"ca"}, password) ? m_pki.Bytes(file) : std::vector<unsigned char>{};
    }
    std::string IssuedThumbprint() { return m_pki.Thumbprint("issued"); }

    // Installs the profiles, then makes the client (which loads them) and the enrollment interface.
    void Start(const std::string& enrollSection, const std::string& hostExtra = "", const std::string& user = "")
    {
        const std::string folder = HvxInstallRoot() + "/vpn/profile/";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "enroll.xml", Profile(enrollSection, kEnrollHost, hostExtra));
        WriteTextFile(folder + "plain.xml", Profile("", kPlainHost));
        m_client = std::make_unique<apitest::RecordingBase>();
        ASSERT_NE(m_internals.load(), nullptr);
        if (!user.empty()) {
            CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
            ASSERT_NE(preferences.get(), nullptr);
            std::shared_ptr<UserPreferences> file;
            ASSERT_EQ(0, preferences->getParsedPreferenceFile(PREF_SCOPE_USER, file));
            file->setDefaultUser(user);
        }
        m_agent = std::make_unique<RecordingAgent>(m_client.get());
        m_scep = std::make_unique<SCEPIfc>(*m_client, *m_agent);
        m_heard.Clear();
        m_log.Clear();
    }
    long Process(const FramePtr& frame) { return m_scep->ProcessIpcMessage(frame.get()); }
    bool Redirecting() { return m_internals.load()->isOperatingMode(OM_ENROLLMENT_REDIRECT); }
    // Fills the last prompt's entries and submits it.
    long Submit(const std::map<std::string, std::string>& values, ConnectPromptType type = CONNECT_PROMPT_CREDENTIALS)
    {
        ConnectPromptInfo answers("Enroll");
        answers.setConnectPromptType(type);
        for (const auto& [name, value] : values)
            answers.addPromptEntry(new PromptEntry(name, name, name == "username" ? PROMPT_INPUT : PROMPT_PASSWORD,
                                                   value, PromptEntryBase::EmptyLabelValues));
        return m_scep->ProcessSCEPInfoFromPrompt(answers);
    }

    apitest::LogCapture m_log; // first: it moves the install root to a folder of its own
    ScopedTempDir m_machine;
    Heard m_heard;
    std::atomic<EnrollmentInternals*> m_internals{nullptr};
    struct Factory {
        explicit Factory(SCEPIfcTest& test)
        {
            SetClientIfcInternalFactoryForTesting([&test](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
                auto internals = std::make_unique<EnrollmentInternals>(owner, test.m_heard);
                test.m_internals = internals.get();
                return internals;
            });
        }
        ~Factory() { SetClientIfcInternalFactoryForTesting(nullptr); }
    } m_factory{*this};
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<RecordingAgent> m_agent;
    std::unique_ptr<SCEPIfc> m_scep;
    SessionKey m_keys;
    TestCertificates m_pki;
    bool m_issued = false;
    int m_bundles = 0;
};

const std::string kEnrollingMessage =
    "Please enter the required data for enrollment.  If CA Password prompt is present enter the Challenge Password "
    "required by the CA.";

// Messages that are not the agent's enrollment messages, and request kinds
// that do not exist, are refused; nothing is ever answered with success.
TEST_F(SCEPIfcTest, DispatchRefusesWhatItDoesNotKnow)
{
    Start(Section("<Name_CN>Fixed</Name_CN>"));
    EXPECT_EQ(SCEPIFC_ERROR_BAD_IPC_MESSAGE, m_scep->ProcessIpcMessage(nullptr));

    long rc = 0;
    NotifyAgentTlv other(rc, IPC_MSG_NAAT_SCEP_INITIATE);
    CIpcMessage* built = nullptr;
    ASSERT_EQ(0, other.getIpcMessage(built));
    EXPECT_EQ(SCEPIFC_ERROR_BAD_IPC_MESSAGE, Process(Own(built)));

    EXPECT_EQ(SCEPIFC_ERROR_BAD_IPC_MESSAGE, Process(AgentMessage(static_cast<SCEP_TLV_TYPE>(4))));
    EXPECT_TRUE(m_log.Contains("Unknown SCEPTlv message type: 4")) << m_log.All();
    EXPECT_EQ(0u, m_agent->Count());

    // Information requests of an unknown kind, or for the validity of a
    // certificate no store holds, are answered with a failure.
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost, "", static_cast<SCEP_INFO_REQUEST_TYPE>(4))));
    EXPECT_EQ(0, Process(AgentMessage(SCEP_TLV_CERT_INFO_REQUEST, [](SCEPTlv& body) {
        EXPECT_EQ(0, body.SetInfoRequestType(SCEP_INFO_REQUEST_CERT_EXPIRY));
        EXPECT_EQ(0, body.SetCertThumbprint("00AA"));
    })));
    ASSERT_EQ(2u, m_agent->Count());
    for (size_t index = 0; index < 2; ++index) {
        const Answer answer = Read(m_agent->At(index));
        EXPECT_TRUE(answer.response);
        EXPECT_EQ(kRequestId, answer.requestId);
        EXPECT_EQ(SCEP_TLV_CERT_INFO_REQUEST, answer.type);
        EXPECT_EQ(SCEPIFC_ERROR_BAD_IPC_MESSAGE, answer.status);
    }
    EXPECT_TRUE(m_log.ContainsRecord({"CertObj", "00AA"})) << m_log.All();

    // The issued certificate before any enrollment data was loaded: no
    // import store is known and no password agreed. The agent hears a
    // failure and the user that the import failed.
    EXPECT_EQ(0, Process(ImportRequest({0x30, 0x82, 0x01})));
    ASSERT_EQ(3u, m_agent->Count());
    const Answer imported = Read(m_agent->At(2));
    EXPECT_EQ(SCEP_TLV_IMPORT_CERT, imported.type);
    EXPECT_EQ(SCEPIFC_ERROR_IMPORT_FAILED, imported.status);
    EXPECT_EQ(1u, m_heard.Count("notice 3 Certificate Enrollment - Storing Certificate."));
    EXPECT_EQ(1u, m_heard.Count("notice 3 Certificate Enrollment - Certificate import has failed."));

    // A delete of a certificate no store holds gets no answer; it fails loudly.
    EXPECT_EQ(CERTSTORE_ERROR_CERT_DELETE_FAILED, Process(DeleteRequest("00BB")));
    EXPECT_EQ(3u, m_agent->Count());
    EXPECT_TRUE(m_log.ContainsRecord({"ApiCert::DeleteCertificate", "00BB"})) << m_log.All();
}

// The whole life of an issued certificate: the enrollment data carries a
// fresh sealed password, the agent's PKCS #12 under it lands in the login
// keychain and with the client, its validity is answered in days, and the
// agent's delete removes it.
TEST_F(SCEPIfcTest, IssuedCertificateIsImportedMeasuredAndDeleted)
{
    Start(Section("<Name_CN>Fixed</Name_CN>"));
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost)));
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost)));
    ASSERT_EQ(2u, m_agent->Count());
    const Answer first = Read(m_agent->At(0));
    const Answer agreed = Read(m_agent->At(1));
    EXPECT_EQ(0, agreed.status);
    ASSERT_EQ(48u, agreed.importPassword.size());
    EXPECT_EQ(agreed.importPassword.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(first.importPassword, agreed.importPassword) << "each enrollment agrees a password of its own";

    // Under an earlier enrollment's password the data cannot be opened.
    const std::vector<unsigned char> stale = IssuedPkcs12(first.importPassword);
    ASSERT_FALSE(stale.empty());
    EXPECT_EQ(0, Process(ImportRequest(stale)));
    ASSERT_EQ(3u, m_agent->Count());
    EXPECT_NE(0, Read(m_agent->At(2)).status);
    EXPECT_EQ(1u, m_heard.Count("notice 3 Certificate Enrollment - Certificate import has failed."));

    m_heard.Clear();
    const std::vector<unsigned char> issued = IssuedPkcs12(agreed.importPassword);
    ASSERT_FALSE(issued.empty());
    EXPECT_EQ(0, Process(ImportRequest(issued)));
    ASSERT_EQ(4u, m_agent->Count());
    const Answer imported = Read(m_agent->At(3));
    EXPECT_EQ(SCEP_TLV_IMPORT_CERT, imported.type);
    EXPECT_EQ(kRequestId, imported.requestId);
    EXPECT_EQ(0, imported.status) << m_log.All();
    const std::string thumbprint = IssuedThumbprint();
    EXPECT_EQ((std::vector<std::string>{"notice 3 Certificate Enrollment - Storing Certificate.",
                                        "enrolled " + thumbprint,
                                        "notice 3 Certificate Enrollment - Certificate successfully imported."}),
              m_heard.Items());

    // Made moments ago for 30 days: 30 within the second it was made, 29 after.
    EXPECT_EQ(0, Process(ExpiryRequest(thumbprint)));
    ASSERT_EQ(5u, m_agent->Count());
    const Answer validity = Read(m_agent->At(4));
    EXPECT_EQ(SCEP_TLV_CERT_INFO_REQUEST, validity.type);
    EXPECT_EQ(0, validity.status);
    EXPECT_TRUE(validity.days == 29 || validity.days == 30) << validity.days;
    EXPECT_TRUE(validity.importPassword.empty());

    EXPECT_EQ(0, Process(DeleteRequest(thumbprint)));
    EXPECT_EQ(5u, m_agent->Count()) << "a delete is not answered";
    EXPECT_NE(0, CertObj(thumbprint, CERT_OBJ_TYPE_CLIENT, false).m_lastResult);
    EXPECT_EQ(0, Process(ExpiryRequest(thumbprint)));
    ASSERT_EQ(6u, m_agent->Count());
    EXPECT_EQ(SCEPIFC_ERROR_BAD_IPC_MESSAGE, Read(m_agent->At(5)).status);
    EXPECT_TRUE(m_log.ContainsRecord({"deleted at the agent's request", thumbprint})) << m_log.All();

    const std::string log = m_log.All();
    for (const std::string& secret : {first.importPassword, agreed.importPassword})
        EXPECT_EQ(log.find(secret), std::string::npos) << "an import password reached the log";
}

// The agent is never left waiting: import requests it cannot use, and a
// request still waiting for the user when the agent moves on, are answered
// with a failure.
TEST_F(SCEPIfcTest, TheAgentIsAnsweredWhereItWouldOtherwiseWait)
{
    Start(Section("<Name_CN>%USER%</Name_CN>"));
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost)));
    EXPECT_EQ(0u, m_agent->Count()) << "the user is asked for the name first";

    // The agent moves on to a delete: the request waiting for the user is
    // answered as failed; the delete itself is not answered.
    EXPECT_NE(0, Process(DeleteRequest("00CC")));
    ASSERT_EQ(1u, m_agent->Count());
    const Answer superseded = Read(m_agent->At(0));
    EXPECT_EQ(SCEP_TLV_CERT_INFO_REQUEST, superseded.type);
    EXPECT_EQ(kRequestId, superseded.requestId);
    EXPECT_EQ(SCEPIFC_ERROR_USER_PROMPT_FAILED, superseded.status);
    // The user's late answer finds nothing to complete.
    EXPECT_EQ(SCEPIFC_ERROR_NULL_POINTER, Submit({{"username", "dave"}}));
    EXPECT_EQ(1u, m_agent->Count());

    // Import requests without readable data or without the access-control value.
    EXPECT_NE(0, Process(AgentMessage(SCEP_TLV_IMPORT_CERT, [](SCEPTlv& body) {
        EXPECT_EQ(0, body.SetCertAccessControl(0));
    })));
    EXPECT_NE(0, Process(AgentMessage(SCEP_TLV_IMPORT_CERT, [](SCEPTlv& body) {
        EXPECT_EQ(0, body.SetP12Data({0x30, 0x03, 0x02, 0x01, 0x03}));
    })));
    ASSERT_EQ(3u, m_agent->Count());
    for (size_t index = 1; index < 3; ++index) {
        SCOPED_TRACE(index);
        const Answer answer = Read(m_agent->At(index));
        EXPECT_EQ(SCEP_TLV_IMPORT_CERT, answer.type);
        EXPECT_EQ(SCEPIFC_ERROR_BAD_IPC_MESSAGE, answer.status);
    }

    // Without a session key the enrollment data cannot carry its password:
    // the agent gets the data without one (never a password in the clear),
    // since the password is only an offer.
    m_keys->DeleteSymmetricKeys();
    m_scep.reset();
    m_agent.reset();
    m_client.reset();
    Start(Section("<Name_CN>Fixed</Name_CN>"));
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost)));
    ASSERT_EQ(1u, m_agent->Count());
    CIpcMessage& unsealedFrame = m_agent->At(0);
    const Answer unsealed = Read(unsealedFrame);
    EXPECT_EQ(0, unsealed.status);
    EXPECT_EQ("/CN=Fixed", unsealed.distName);
    EXPECT_EQ("", unsealed.importPassword);
    long rc = 0;
    SCEPTlv body(rc, unsealedFrame, IPC_MSG_SCEP);
    SecureString<std::string> password;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, body.GetP12Password(password, CDataCrypt::CreateDataCrypt))
        << "no import password attribute at all";
}

TEST_F(SCEPIfcTest, DisplayStatusShowsProgressAndLeavesTheRedirectMode)
{
    Start(Section("<Name_CN>Fixed</Name_CN>"));
    struct Row {
        unsigned id;
        long result;
        bool redirectLeft;
        const char* heard; // "" for nothing
    } rows[] = {
        {1, 0, false, "notice 3 Certificate Enrollment - Initiating, Please Wait."},
        {2, 0, false, "notice 3 Certificate Enrollment - Request forwarded."},
        {3, 0, true,
         "notice 3 Certificate Enrollment - Certificate Authority auto-approval required. Request failed, contact "
         "administrator."},
        {4, 0, true, ""},
        {5, 0, true, "notice 3 Certificate Enrollment failed."},
        {6, 0, false, "disconnect 0"},
        {9, SCEPIFC_ERROR_UNKNOWN_DISPLAY_STATUS, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        m_heard.Clear();
        m_client->setOperatingMode(OM_ENROLLMENT_REDIRECT);
        EXPECT_EQ(row.result, Process(AgentMessage(SCEP_TLV_DISPLAY_STATUS, [&](SCEPTlv& body) {
            EXPECT_EQ(0, body.SetNotificationID(static_cast<SCEP_NOTIFICATION_TYPE>(row.id)));
        })));
        EXPECT_EQ(row.redirectLeft, !Redirecting());
        EXPECT_EQ(std::string(row.heard).empty() ? std::vector<std::string>{} : std::vector<std::string>{row.heard},
                  m_heard.Items());
    }
    EXPECT_TRUE(m_log.Contains("Unknown SCEPTlv notification type: 9"));
    EXPECT_EQ(0u, m_agent->Count()); // status messages get no answer
}

// The profile's name attributes with the user and the machine id filled in
// (each placeholder only at its first place) travel as DER.
TEST_F(SCEPIfcTest, InformationRequestIsAnsweredWithTheSubjectName)
{
    Start(Section("<Name_CN>%USER%</Name_CN><Company_O>Example</Company_O>"
                  "<Department_OU>%MACHINEID%</Department_OU><Title_T>%USER%-%USER%</Title_T>"
                  "<Country_C>not-a-country-code</Country_C>"),
          "", "alice");
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost)));
    ASSERT_EQ(1u, m_agent->Count());
    const Answer answer = Read(m_agent->At(0));
    EXPECT_TRUE(answer.response);
    EXPECT_EQ(kRequestId, answer.requestId);
    EXPECT_EQ(SCEP_TLV_CERT_INFO_REQUEST, answer.type);
    EXPECT_EQ(0, answer.status);
    // The country code is refused by OpenSSL and left out; the rest goes on.
    EXPECT_EQ("/CN=alice/O=Example/OU=0123456789abcdef0123456789abcdef/title=alice-%USER%", answer.distName);
    EXPECT_FALSE(answer.hasCAPass);
    EXPECT_FALSE(Redirecting());
    EXPECT_TRUE(m_log.Contains("Loading HostInitSettings for: enroll.example.test"));
    EXPECT_TRUE(m_log.ContainsRecord({"CCertSCEPEnroller::AddDistNameAttribute", "attribute C"})) << m_log.All();

    // The agent may name the profile instead of leaving it to the host.
    EXPECT_EQ(0, Process(InfoRequest(kPlainHost, "enroll.xml")));
    ASSERT_EQ(2u, m_agent->Count());
    EXPECT_EQ(0, Read(m_agent->At(1)).status);
    EXPECT_TRUE(m_log.Contains("Loading HostInitSettings for: enroll.xml"));
}

// Missing data is asked for once; the answer follows the user's submission.
TEST_F(SCEPIfcTest, MissingUserAndChallengePasswordAreAskedForThenAnswered)
{
    Start(Section("<Name_CN>%USER%</Name_CN>"), "<CAURL PromptForChallengePW=\"true\">http://ca.example.test</CAURL>");
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost)));
    EXPECT_EQ(0u, m_agent->Count());
    EXPECT_TRUE(Redirecting());
    EXPECT_EQ((std::vector<std::string>{"prompt 1 [Enroll] " + kEnrollingMessage +
                                        " | username Username: 0 | challengepw CA Password: 1"}),
              m_heard.Items());

    EXPECT_EQ(0, Submit({{"username", "bob"}, {"challengepw", "Ch4llenge!"}}));
    ASSERT_EQ(1u, m_agent->Count());
    const Answer answer = Read(m_agent->At(0));
    EXPECT_EQ(kRequestId, answer.requestId);
    EXPECT_EQ(0, answer.status);
    EXPECT_EQ("/CN=bob", answer.distName);
    ASSERT_TRUE(answer.hasCAPass);
    EXPECT_EQ("Ch4llenge!", answer.caPass);
    EXPECT_EQ(m_log.All().find("Ch4llenge!"), std::string::npos);

    // The final notification ends the redirect.
    EXPECT_EQ(0, Process(AgentMessage(SCEP_TLV_DISPLAY_STATUS, [](SCEPTlv& body) {
        body.SetNotificationID(SCEP_NOTIFICATION_ENROLL_SUCCEEDED);
    })));
    EXPECT_FALSE(Redirecting());
}

TEST_F(SCEPIfcTest, StillMissingDataAfterThePromptFailsTheRequest)
{
    Start(Section("<Name_CN>%USER%</Name_CN>"));
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost)));
    EXPECT_EQ(SCEPIFC_ERROR_INSUFFICIENT_ENROLLMENT_DATA, Submit({{"username", ""}}));
    ASSERT_EQ(1u, m_agent->Count());
    const Answer answer = Read(m_agent->At(0));
    EXPECT_EQ(SCEPIFC_ERROR_INSUFFICIENT_ENROLLMENT_DATA, answer.status);
    EXPECT_EQ("", answer.distName);
    EXPECT_TRUE(m_log.Contains("Failed to obtain required SCEP enrollment data."));

    // A new request asks again.
    m_heard.Clear();
    EXPECT_EQ(0, Process(InfoRequest(kEnrollHost)));
    EXPECT_EQ(1u, m_heard.Items().size());
    EXPECT_EQ(1u, m_agent->Count());
}

// Every information request gets exactly one answer, also when nothing can be enrolled.
TEST_F(SCEPIfcTest, RequestsThatCannotBeServedAreAnsweredWithAFailure)
{
    Start(Section("", "<CAURL>http://ca.example.test</CAURL>"));
    // No enrollment section for the host's profile.
    EXPECT_EQ(0, Process(InfoRequest(kPlainHost)));
    // A section without any name attribute: nothing to enroll.
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_NULL_POINTER, Process(InfoRequest(kEnrollHost)));
    // No gateway host in the request.
    EXPECT_EQ(0, Process(AgentMessage(SCEP_TLV_CERT_INFO_REQUEST, [](SCEPTlv& body) {
        body.SetInfoRequestType(SCEP_INFO_REQUEST_ENROLLMENT_DATA);
    })));
    ASSERT_EQ(3u, m_agent->Count());
    for (size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(SCEPIFC_ERROR_BAD_IPC_MESSAGE, Read(m_agent->At(index)).status);
    }
    EXPECT_TRUE(m_log.Contains("HostInitSettings::getCertificateEnrollment was NULL"));

    // A prompt answer without a request, or of another kind, is refused.
    SCEPIfc fresh(*m_client, *m_agent);
    ConnectPromptInfo answers("Enroll");
    EXPECT_EQ(SCEPIFC_ERROR_NULL_POINTER, fresh.ProcessSCEPInfoFromPrompt(answers));
    EXPECT_EQ(SCEPIFC_ERROR_USER_PROMPT_FAILED, Submit({}, CONNECT_PROMPT_PROXY));
}

TEST_F(SCEPIfcTest, LegacyRequestTellsTheAgentTheHost)
{
    Start(Section("<Name_CN>Fixed</Name_CN>"));
    std::string host = "https://enroll.example.test/scep";
    EXPECT_EQ(0, m_scep->InformAgentLegacyRequest(host));
    ASSERT_EQ(1u, m_agent->Count());
    long rc = 0;
    NotifyAgentTlv sent(rc, m_agent->At(0), IPC_MSG_NAAT_SCEP_INITIATE);
    ASSERT_EQ(0, rc);
    std::string url;
    EXPECT_EQ(0, sent.GetSCEPHostUrl(url));
    EXPECT_EQ(host, url);

    m_agent->sendResult = GLOBAL_ERROR_UNEXPECTED;
    EXPECT_EQ(GLOBAL_ERROR_UNEXPECTED, m_scep->InformAgentLegacyRequest(host));
    EXPECT_TRUE(m_log.Contains("AgentIfc::SendIpcMessageToAgent"));
}

} // namespace
