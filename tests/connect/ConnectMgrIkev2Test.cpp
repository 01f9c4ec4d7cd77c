// The login the agent relays during an IKEv2 connection, driven the way the
// agent drives it: sealed user-authentication requests go into the
// connection manager's message handling, and the answers it hands the agent
// interface are opened with the same keys and read back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Before the test helpers: one of them brings <sys/mount.h>, which defines BLOCK_SIZE.
#include "crypto/CSingletonObfuscationMgr.h"
#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "FakeCertificate.h"
#include "TestCertificates.h"
#include "TrustedMachineCa.h"
#include "api/AgentIfc.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/PreferenceMgr.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "crypto/CDataCrypt.h"
#include "crypto/CertResultCodes.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfc.h"
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CIpcMessage.h"
#include "ipc/UserAuthenticationTlv.h"

namespace connect_mgr_ikev2_test {

namespace {
std::string Fixture(const std::string& name)
{
    std::ifstream in(std::string(HVX_FIXTURES_DIR) + "/ikev2/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The agent interface as far as the answers go: every frame is kept.
class CapturingAgent : public AgentIfc {
public:
    using AgentIfc::AgentIfc;
    ~CapturingAgent() override { Clear(); }
    void Clear()
    {
        for (CIpcMessage* frame : frames)
            frame->destroyIpcMessage();
        frames.clear();
    }
    long SendIpcMessageToAgent(CIpcMessage& message) override
    {
        CIpcMessage* copy = nullptr;
        const long rc = message.copyIpcMessage(copy);
        if (rc == 0)
            frames.push_back(copy);
        return rc;
    }
    std::vector<CIpcMessage*> frames;
};

// The application: keeps every prompt set and banner, answers banners as told.
class LoginInternals : public apitest::FakeInternals {
public:
    using FakeInternals::FakeInternals;
    void setUserPrompt(ConnectPromptInfo& prompt) override { prompts.push_back(prompt); }
    void setBanner(const std::string& banner) override { banners.push_back(banner); }
    bool isUserResponseSet() override { return true; }
    bool getUserResponse() override { return acceptBanner; }
    bool isOperatingMode(OperatingMode mode) override { return (modes & mode) != 0; }
    bool isUsingEventModel() override { return eventModel; }
    void setCertWarning(const std::string& host, const std::list<std::string>&, bool) override
    {
        certWarnings.push_back(host);
    }
    bool getCertImportResponse() override { return false; }
    std::vector<ConnectPromptInfo> prompts;
    std::vector<std::string> certWarnings;
    bool eventModel = false;
    std::vector<std::string> banners;
    bool acceptBanner = true;
    unsigned modes = 0;
};

class Ikev2Mgr : public ConnectMgr {
public:
    using ConnectMgr::ConnectMgr;
    long launchDownloader() override
    {
        ++downloads;
        return 0;
    }
    int downloads = 0;
};

// One answer as the agent reads it.
struct Answer {
    int type = 0;
    bool hasStatus = false;
    long status = 0;
    std::string document;
    bool clientCert = false;
    bool bannerAccepted = false;
    bool secondCert = false;
    std::string identity;
    std::string password;
};

class ConnectMgrIkev2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The channel's keys, as after the key exchange.
        ASSERT_EQ(CSingletonObfuscationMgr::createSingletonInstance(m_obfuscation), 0);
        unsigned keyRef = 0;
        ASSERT_EQ(m_obfuscation->GenerateSymmetricKey(keyRef), 0);
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto internals = std::make_unique<LoginInternals>(owner, m_control);
            m_internals = internals.get();
            return internals;
        });
        m_client = std::make_unique<apitest::RecordingBase>();
        m_agent = std::make_unique<CapturingAgent>(m_client.get());
        m_mgr = std::make_unique<Ikev2Mgr>(*m_client, *m_agent);
        m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_IKEV2);
    }
    void TearDown() override
    {
        m_mgr.reset();
        m_agent.reset();
        m_client.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
        if (m_obfuscation != nullptr)
            m_obfuscation->releaseInstance();
    }

    // The agent's request, sealed and framed, handed to the connection manager.
    long Deliver(const std::function<long(UserAuthenticationTlv&)>& fill)
    {
        long rc = 0;
        UserAuthenticationTlv request(rc, IPC_RESPONSE_AS_MESSAGE, CDataCrypt::CreateDataCrypt);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(fill(request), 0);
        CIpcMessage* frame = nullptr;
        EXPECT_EQ(request.getIpcMessage(frame), 0);
        if (frame == nullptr)
            return -1;
        rc = m_mgr->processIpcMessage(frame);
        frame->destroyIpcMessage();
        return rc;
    }
    long DeliverDocument(const std::string& fixture)
    {
        const std::string document = Fixture(fixture);
        EXPECT_FALSE(document.empty()) << fixture;
        return Deliver([&](UserAuthenticationTlv& r) { return r.SetAggAuthRequest(document); });
    }
    long DeliverEap(const std::string& identity, const std::string& password, const std::string& verify)
    {
        return Deliver([&](UserAuthenticationTlv& r) {
            return r.SetEapCredentialsRequest("Log in to the gateway", identity, password, verify);
        });
    }

    std::vector<Answer> Answers()
    {
        std::vector<Answer> answers;
        for (CIpcMessage* frame : m_agent->frames) {
            long rc = 0;
            const UserAuthenticationTlv tlv(rc, *frame, CDataCrypt::CreateDataCrypt);
            EXPECT_EQ(rc, 0);
            Answer answer;
            UserAuthenticationTlv::USERAUTHTYPE type{};
            EXPECT_EQ(tlv.getUserAuthType(type), 0);
            answer.type = type;
            answer.hasStatus = tlv.getStatusCode(answer.status) == 0;
            if (type == UserAuthenticationTlv::USER_AUTH_TYPE_AGG_AUTH && !answer.hasStatus) {
                EXPECT_EQ(tlv.GetAggAuthResponse(answer.document, answer.clientCert, answer.bannerAccepted,
                                                 answer.secondCert),
                          0);
            }
            if (type == UserAuthenticationTlv::USER_AUTH_TYPE_EAP_CREDENTIALS && !answer.hasStatus) {
                EXPECT_EQ(tlv.GetEapCredentialsResponse(answer.identity, answer.password), 0);
            }
            answers.push_back(answer);
        }
        return answers;
    }
    const ConnectPromptInfo& LastPrompt()
    {
        EXPECT_FALSE(m_internals->prompts.empty());
        return m_internals->prompts.back();
    }
    // The last prompt set with its entries filled as the user would.
    ConnectPromptInfo Filled(const std::vector<std::pair<std::string, std::string>>& values)
    {
        ConnectPromptInfo prompt = LastPrompt();
        for (const auto& [name, value] : values) {
            PromptEntry* entry = prompt.getPromptEntry(name);
            EXPECT_NE(entry, nullptr) << name;
            if (entry != nullptr)
                entry->setValue(value);
        }
        return prompt;
    }
    bool Noticed(const std::string& text)
    {
        for (const std::string& line : m_control.Log())
            if (line.rfind("notice", 0) == 0 && line.find(text) != std::string::npos)
                return true;
        return false;
    }

    ScopedLogCapture m_capture;
    CSingletonObfuscationMgr* m_obfuscation = nullptr;
    apitest::FakeControl m_control;
    LoginInternals* m_internals = nullptr;
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<CapturingAgent> m_agent;
    std::unique_ptr<Ikev2Mgr> m_mgr;
};
} // namespace

// The EAP prompt has one entry per label the agent sent, in a fixed order; a
// label naming a known prompt shows that prompt's text, others as sent.
TEST_F(ConnectMgrIkev2, EapRequestBecomesAPromptOfItsLabels)
{
    struct Row {
        const char* identity;
        const char* password;
        const char* verify;
        std::vector<std::pair<std::string, std::string>> entries; // name, label
    };
    const Row rows[] = {
        {"Token owner", "", "", {{"username", "Token owner"}}},
        {"", "password", "", {{"password", "Password:"}}},
        {"username", "Passcode", "verify_password",
         {{"username", "Username:"}, {"password", "Passcode"}, {"verify_password", "Verify Password:"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.identity + std::string("|") + row.password + "|" + row.verify);
        m_internals->prompts.clear();
        ASSERT_EQ(DeliverEap(row.identity, row.password, row.verify), 0);
        const ConnectPromptInfo& prompt = LastPrompt();
        EXPECT_EQ(prompt.getConnectPromptType(), CONNECT_PROMPT_CREDENTIALS);
        EXPECT_EQ(prompt.getMessage(), "Log in to the gateway");
        std::vector<std::pair<std::string, std::string>> entries;
        for (const PromptEntry* entry : prompt.getListPromptEntry()) {
            entries.emplace_back(entry->getPromptName(), entry->getPromptLabel());
            EXPECT_EQ(entry->getPromptType(), entry->getPromptName() == "username" ? PROMPT_INPUT : PROMPT_PASSWORD);
        }
        EXPECT_EQ(entries, row.entries);
        EXPECT_FALSE(m_mgr->isAggAuthEnabled());
    }
    // No credentials go without the user's answer; each request replaced
    // by the next one got its failure answer.
    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(answers.size(), 2u);
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.type, UserAuthenticationTlv::USER_AUTH_TYPE_EAP_CREDENTIALS);
        EXPECT_TRUE(answer.hasStatus);
    }
}

// The user's EAP answer goes to the agent sealed, once: a second answer to the
// same request finds none pending and sends nothing. The password reaches
// no log record.
TEST_F(ConnectMgrIkev2, EapAnswerGoesOnceAndSecretsStayOutOfTheLog)
{
    const std::string password = "eap-Secret-71";
    ASSERT_EQ(DeliverEap("username", "password", ""), 0);
    ConnectPromptInfo answer = Filled({{"username", "alice"}, {"password", password}});
    m_mgr->sendResponse(answer, false);

    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_EAP_CREDENTIALS);
    EXPECT_EQ(answers[0].identity, "alice");
    EXPECT_EQ(answers[0].password, password);

    EXPECT_EQ(m_mgr->sendEapCredentialsResponseToAgent("alice", password), CONNECTMGR_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(m_mgr->sendAuthCompleteResponseToAgent(0), CONNECTMGR_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(m_agent->frames.size(), 1u);
    EXPECT_TRUE(m_capture->Contains("No Response Info for response"));
    EXPECT_FALSE(m_capture->Contains(password));
}

// Different passwords (by a byte or by length) are asked again, emptied and
// with the user told; nothing goes to the agent until they match.
TEST_F(ConnectMgrIkev2, MismatchingPasswordsAreAskedAgainAndNothingIsSent)
{
    ASSERT_EQ(DeliverEap("username", "password", "verify_password"), 0);
    for (const std::string verify : {"pass-1235", "pass-12345"}) {
        SCOPED_TRACE(verify);
        const size_t shown = m_internals->prompts.size();
        ConnectPromptInfo answer = Filled({{"username", "alice"}, {"password", "pass-1234"}, {"verify_password", verify}});
        m_mgr->sendResponse(answer, false);
        EXPECT_TRUE(m_agent->frames.empty());
        EXPECT_TRUE(Noticed("Passwords do not match."));
        ASSERT_EQ(m_internals->prompts.size(), shown + 1);
        EXPECT_EQ(LastPrompt().getPromptEntry("password")->getValue(), "");
        EXPECT_EQ(LastPrompt().getPromptEntry("verify_password")->getValue(), "");
    }
    ConnectPromptInfo answer = Filled({{"username", "alice"}, {"password", "pass-1234"}, {"verify_password", "pass-1234"}});
    m_mgr->sendResponse(answer, false);
    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].password, "pass-1234");
}

// Relayed documents: a form waits for the user, whose answer goes back as
// the aggregate-auth reply; a second page is asked in turn; "complete"
// without a banner is answered at once with the acknowledgement.
TEST_F(ConnectMgrIkev2, RelayedFormsAreAnsweredFromTheUsersEntries)
{
    ASSERT_EQ(DeliverDocument("form.xml"), 0);
    EXPECT_TRUE(m_mgr->isAggAuthEnabled());
    EXPECT_TRUE(m_agent->frames.empty());
    ConnectPromptInfo first = Filled({{"username", "alice"}, {"password", "form-Pw-5"}});
    m_mgr->sendResponse(first, false);

    ASSERT_EQ(DeliverDocument("second-page.xml"), 0);
    ASSERT_EQ(m_internals->prompts.size(), 2u);
    EXPECT_NE(LastPrompt().getPromptEntry("answer"), nullptr);
    ConnectPromptInfo second = Filled({{"answer", "918273"}});
    m_mgr->sendResponse(second, false);

    ASSERT_EQ(DeliverDocument("complete.xml"), 0);
    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(answers.size(), 3u);
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.type, UserAuthenticationTlv::USER_AUTH_TYPE_AGG_AUTH);
        EXPECT_FALSE(answer.hasStatus);
        EXPECT_TRUE(answer.bannerAccepted);
    }
    EXPECT_NE(answers[0].document.find("type=\"auth-reply\""), std::string::npos) << answers[0].document;
    EXPECT_NE(answers[0].document.find("alice"), std::string::npos);
    EXPECT_NE(answers[0].document.find("form-Pw-5"), std::string::npos);
    EXPECT_NE(answers[0].document.find("relayed"), std::string::npos) << "the gateway's opaque part";
    EXPECT_NE(answers[1].document.find("918273"), std::string::npos);
    EXPECT_NE(answers[2].document.find("type=\"ack\""), std::string::npos) << answers[2].document;
    EXPECT_TRUE(m_internals->banners.empty());
    EXPECT_FALSE(m_capture->Contains("form-Pw-5"));
}

// A banner after "complete" waits for the user: accepted, the agent gets
// the acknowledgement; rejected, the logout document and the not-accepted mark.
TEST_F(ConnectMgrIkev2, ABannerTheUserRejectsIsAnsweredWithTheLogout)
{
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "rejected");
        m_internals->acceptBanner = accept;
        m_agent->Clear();
        ASSERT_EQ(DeliverDocument("complete-banner.xml"), 0);
        ASSERT_EQ(m_internals->banners.size(), accept ? 1u : 2u);
        EXPECT_EQ(m_internals->banners.back(), "Authorised use only.");
        EXPECT_TRUE(Noticed("Please respond to banner."));
        const std::vector<Answer> answers = Answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].bannerAccepted, accept);
        EXPECT_NE(answers[0].document.find(accept ? "type=\"ack\"" : "type=\"logout\""), std::string::npos)
            << answers[0].document;
        if (!accept) {
            EXPECT_NE(answers[0].document.find("User rejected the post-authentication banner."), std::string::npos);
        }
    }
}

// The command-line client cannot run a single-sign-on login: the user gets a
// message with error 1003 and the attempt ends.
TEST_F(ConnectMgrIkev2, ASingleSignOnFormEndsTheAttemptInTheCommandLineClient)
{
    m_internals->modes = OM_CLI;
    ASSERT_EQ(DeliverDocument("sso-form.xml"), 0);
    ConnectPromptInfo prompt = LastPrompt();
    EXPECT_EQ(prompt.getAuthenticationError(), 1003);
    EXPECT_EQ(prompt.getAuthenticationErrorMessage(), "The requested authentication type is not supported in Pellion CLI.");
    EXPECT_EQ(prompt.getConnectPromptType(), CONNECT_PROMPT_MESSAGE_CONTINUE);
    EXPECT_EQ(prompt.getFirstPromptEntryOfType(PROMPT_SSO), nullptr);
    EXPECT_TRUE(m_mgr->isAuthCancelled());
    EXPECT_TRUE(m_agent->frames.empty());
}

// A request replaced before it was answered gets its failure answer, so the
// agent never waits for it; the new request is handled as usual.
TEST_F(ConnectMgrIkev2, AReplacedRequestGetsItsFailureAnswer)
{
    ASSERT_EQ(DeliverEap("username", "password", ""), 0);
    ASSERT_EQ(DeliverDocument("form.xml"), 0);
    std::vector<Answer> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_EAP_CREDENTIALS);
    EXPECT_TRUE(answers[0].hasStatus);
    EXPECT_EQ(answers[0].status, CONNECTMGR_ERROR_UNEXPECTED);

    ConnectPromptInfo answer = Filled({{"username", "alice"}, {"password", "form-Pw-5"}});
    m_mgr->sendResponse(answer, false);
    answers = Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].type, UserAuthenticationTlv::USER_AUTH_TYPE_AGG_AUTH);
    EXPECT_FALSE(answers[1].hasStatus);
}

// Authentication complete: after relayed documents the downloader runs in
// the authenticated state and no banner is asked; without them no update
// runs, the banner is asked, and a rejected one is the answer's code with
// the request left active.
TEST_F(ConnectMgrIkev2, AuthenticationCompleteInBothForms)
{
    // Aggregate-auth form.
    ASSERT_EQ(DeliverDocument("complete.xml"), 0);
    m_agent->Clear();
    m_mgr->setConnectRequestActive(true);
    ASSERT_EQ(Deliver([](UserAuthenticationTlv& r) { return r.SetAuthCompleteRequest("192.0.2.7", "192.0.2.8"); }),
              0);
    EXPECT_EQ(m_mgr->downloads, 1);
    ASSERT_NE(m_mgr->getConnectIfc(), nullptr);
    EXPECT_EQ(m_mgr->getConnectIfc()->getState(), ConnectIfc::STATE_AUTHENTICATED);
    EXPECT_TRUE(m_internals->banners.empty());
    EXPECT_TRUE(Noticed("Establishing VPN session..."));
    EXPECT_FALSE(m_mgr->isConnectRequestActive());
    std::vector<Answer> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_AUTH_COMPLETE);
    EXPECT_EQ(answers[0].status, 0);

    // The eight-value form, after an EAP login: banner accepted, then rejected.
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "rejected");
        ASSERT_EQ(DeliverEap("username", "password", ""), 0);
        ConnectPromptInfo eap = Filled({{"username", "alice"}, {"password", "x"}});
        m_mgr->sendResponse(eap, false);
        m_agent->Clear();
        m_internals->acceptBanner = accept;
        m_mgr->setConnectRequestActive(true);
        ASSERT_EQ(Deliver([](UserAuthenticationTlv& r) {
                      return r.SetAuthCompleteRequest("IKE-SESSION", "77", {1, 2, 3}, "", "", "192.0.2.7", "",
                                                      "Use is monitored.");
                  }),
                  0);
        EXPECT_EQ(m_internals->banners.back(), "Use is monitored.");
        EXPECT_EQ(m_mgr->downloads, 1);
        EXPECT_EQ(m_mgr->isConnectRequestActive(), !accept);
        EXPECT_EQ(m_capture->Contains("Skipping updates due to headend configuration."), true);
        answers = Answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_AUTH_COMPLETE);
        EXPECT_EQ(answers[0].status, accept ? 0 : CONNECTMGR_ERROR_USER_REJECTED_BANNER);
    }
    EXPECT_FALSE(m_capture->Contains("IKE-SESSION"));
}

// The agent's refusal of the connect host: stop reason 9 tries no backup
// host and tells the user; another reason moves on to the backup host
// through connect event 7.
TEST_F(ConnectMgrIkev2, ConnectHostRefusalsByStopReason)
{
    struct Row {
        CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON reason;
        bool backupTried;
    };
    const Row rows[] = {{CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_SERVER_UNREACHABLE, false},
                        {CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_NAME_RESOLUTION_FAILED, true}};
    ASSERT_EQ(m_mgr->createConnectEvent(), 0);
    m_internals->eventModel = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        m_control.log.clear();
        m_mgr->BackupServersForTesting() = {"backup.test"};
        AgentIfc::AGENT_NOTIFY_CONNECT_RESPONSE refusal;
        refusal.valid = true;
        refusal.hostAddress = "primary.test";
        refusal.connectContinue = false;
        refusal.connectStopReason = row.reason;
        m_mgr->SetAgentAnswerForTesting(refusal);
        const long rc = m_mgr->connectIkev2("primary.test", false, false);
        EXPECT_EQ(rc, row.backupTried ? 0 : CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT);
        EXPECT_EQ(Noticed("Unable to contact %1$s."), !row.backupTried);
        EXPECT_EQ(m_mgr->getNextConnectEventId(),
                  row.backupTried ? ConnectMgr::ConnectEventIkev2BackupHost : ConnectMgr::ConnectEventNone);
        // Taken only by the event's handler.
        EXPECT_EQ(m_mgr->BackupServersForTesting().size(), 1u);
    }
}

// Stop reason 13 (the management tunnel is ending): after a pause of a
// second the attempt is given up and a new connect request made (which the
// agent's unknown state here refuses).
TEST_F(ConnectMgrIkev2, AManagementTunnelEndingRestartsTheRequestAfterASecond)
{
    AgentIfc::AGENT_NOTIFY_CONNECT_RESPONSE refusal;
    refusal.valid = true;
    refusal.hostAddress = "primary.test";
    refusal.connectStopReason = CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_STOP_WITHOUT_MESSAGE;
    m_mgr->SetAgentAnswerForTesting(refusal);
    m_mgr->SetConnectHost("primary.test");
    m_mgr->BackupServersForTesting() = {"backup.test"};
    m_mgr->setConnectRequestActive(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_mgr->connectIkev2("primary.test", false, false), CONNECTMGR_ERROR_UNKNOWN);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(m_capture->Contains("Delaying the IKEv2 VPN connection as the management tunnel is terminating"));
    EXPECT_TRUE(m_capture->Contains("A new connection will not be initiated")) << "the new request";
    EXPECT_FALSE(m_mgr->isConnectRequestActive());
    EXPECT_FALSE(Noticed("Unable to contact"));
    EXPECT_EQ(m_mgr->BackupServersForTesting().size(), 1u);
}

// Without an answer from the agent, an earlier answer's stop reason 13 does
// not restart the request again and again: the host counts as unreachable.
TEST_F(ConnectMgrIkev2, NoAnswerIsNotTakenForAnEarlierStopReason)
{
    AgentIfc::AGENT_NOTIFY_CONNECT_RESPONSE stale;
    stale.valid = false;
    stale.connectStopReason = CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_STOP_WITHOUT_MESSAGE;
    m_mgr->SetAgentAnswerForTesting(stale);
    EXPECT_EQ(m_mgr->connectIkev2("primary.test", false, false), CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT);
    EXPECT_FALSE(m_capture->Contains("Delaying the IKEv2 VPN connection"));
    EXPECT_TRUE(Noticed("Unable to contact %1$s."));
    EXPECT_EQ(m_mgr->FailureKindForTesting(), ConnectMgr::CONNECT_FAILURE_KIND_GATEWAY);
}

// A relayed document the dispatcher cannot use is not answered; when the
// gateway's certificate was the reason, the IKEv2 attempt is given up.
TEST_F(ConnectMgrIkev2, AnUnusableDocumentIsNotAnswered)
{
    const char* const kUnknown = R"(<config-auth client="vpn" type="unknown-kind"></config-auth>)";
    for (const int responseType : {0, 17}) {
        SCOPED_TRACE(responseType);
        m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_IKEV2);
        m_mgr->ConnectIfcDataForTesting().setResponseType(static_cast<ResponseType>(responseType));
        EXPECT_EQ(Deliver([&](UserAuthenticationTlv& r) { return r.SetAggAuthRequest(kUnknown); }),
                  CONNECTMGR_ERROR_UNABLE_TO_PROCESS_AGGAUTH);
        EXPECT_EQ(m_capture->Contains("the server certificate is not trusted"), responseType == 17);
        EXPECT_TRUE(m_internals->prompts.empty());
    }
    // The first stayed pending until the second replaced it: its failure answer only.
    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].hasStatus);
}

// ---- Certificate requests -----------------------------------------------------

namespace {
// One certificate answer as the agent reads it: the status of a failure
// answer, else the thumbprint (and signature) it carries.
struct CertAnswer {
    int type = 0;
    bool hasStatus = false;
    long status = 0;
    std::string thumbprint;
    std::vector<unsigned char> signature;
};

class ConnectMgrIkev2Cert : public ConnectMgrIkev2 {
protected:
    void SetUp() override
    {
        ConnectMgrIkev2::SetUp();
        ASSERT_TRUE(m_pki.Ready());
        ASSERT_TRUE(m_pki.Make("ca", TestCertRecipe::Ca("/CN=Agent Cert CA")));
        ASSERT_TRUE(m_pki.Make("client", TestCertRecipe::Leaf("/CN=client", "ca", TestCertificates::kClient,
                                                            "rsa:2048")));
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        m_clientFolder = std::string(home) + "/.veltrane/certificates/client";
        Put("client.pem", m_clientFolder + "/client.pem", 0644);
        Put("client.key", m_clientFolder + "/private/client.key", 0600);
    }
    void TearDown() override
    {
        ConnectMgrIkev2::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(m_clientFolder).parent_path().parent_path(), ignored);
    }
    void Put(const std::string& file, const std::string& path, mode_t mode)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        for (auto folder = std::filesystem::path(path).parent_path(); folder.filename() != ".veltrane";
             folder = folder.parent_path())
            chmod(folder.c_str(), 0700);
        const std::vector<unsigned char> bytes = m_pki.Bytes(file);
        ASSERT_FALSE(bytes.empty()) << file;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::vector<CertAnswer> CertAnswers()
    {
        std::vector<CertAnswer> answers;
        for (CIpcMessage* frame : m_agent->frames) {
            long rc = 0;
            const UserAuthenticationTlv tlv(rc, *frame, CDataCrypt::CreateDataCrypt);
            EXPECT_EQ(rc, 0);
            CertAnswer answer;
            UserAuthenticationTlv::USERAUTHTYPE type{};
            EXPECT_EQ(tlv.getUserAuthType(type), 0);
            answer.type = type;
            answer.hasStatus = tlv.getStatusCode(answer.status) == 0;
            CCertificateInfoTlv info;
            long read = 0;
            if (answer.hasStatus || type == UserAuthenticationTlv::USER_AUTH_TYPE_SERVER_CERT) {
                answers.push_back(answer);
                continue;
            }
            if (type == UserAuthenticationTlv::USER_AUTH_TYPE_CERT_SIGNING)
                read = tlv.GetCertSigningResponse(answer.signature, info);
            else if (type == UserAuthenticationTlv::USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT)
                read = tlv.GetAggAuthCertThumbprintResponse(info);
            else
                read = tlv.GetCertThumbprintResponse(info);
            EXPECT_EQ(read, 0);
            EXPECT_EQ(info.GetThumbprint(answer.thumbprint), 0);
            answers.push_back(answer);
        }
        m_agent->Clear();
        return answers;
    }
    long DeliverSigning(const std::string& thumbprint, const std::vector<unsigned char>& data)
    {
        return Deliver([&](UserAuthenticationTlv& r) {
            return r.SetCertSigningRequest(thumbprint, 0, data, HASH_ALG_SHA256);
        });
    }
    // The chain of certificates names as the agent relays it (PKCS #7, DER).
    std::vector<unsigned char> Chain(const std::vector<std::string>& names)
    {
        std::string files;
        for (const std::string& name : names)
            files += " -certfile " + name + ".pem";
        EXPECT_TRUE(m_pki.Run("crl2pkcs7 -nocrl" + files + " -outform DER -out chain.p7b"));
        return m_pki.Bytes("chain.p7b");
    }
    std::string StoredPreference()
    {
        std::shared_ptr<UserPreferences> user = m_mgr->getUserPreferences();
        return user ? user->getClientCertThumbprint() : "(none)";
    }

    TestCertificates m_pki;
    std::string m_clientFolder;
};
} // namespace

// The signature the agent receives verifies with the certificate's public key.
TEST_F(ConnectMgrIkev2Cert, SigningRequestSignatureVerifiesWithOpenssl)
{
    CertObj certificate(m_pki.Thumbprint("client"), CERT_OBJ_TYPE_CLIENT, false);
    ASSERT_EQ(certificate.m_lastResult, 0) << m_capture->All();
    m_mgr->ConnectIfcDataForTesting().setClientAuthCert(&certificate);
    const std::string text = "IKE_AUTH octets to sign";
    const std::vector<unsigned char> data(text.begin(), text.end());
    EXPECT_EQ(DeliverSigning(m_pki.Thumbprint("client"), data), 0) << m_capture->All();

    const std::vector<CertAnswer> answers = CertAnswers();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].hasStatus) << std::hex << answers[0].status;
    EXPECT_EQ(answers[0].thumbprint, m_pki.Thumbprint("client"));
    m_pki.WriteText("data", text);
    m_pki.WriteText("sig", std::string(answers[0].signature.begin(), answers[0].signature.end()));
    ASSERT_TRUE(m_pki.MakePublicKey("client"));
    ASSERT_TRUE(m_pki.Run("dgst -sha256 -binary -out data.sha256 data"));
    EXPECT_TRUE(m_pki.Run("pkeyutl -verify -pubin -inkey client.pub -pkeyopt digest:sha256 -in data.sha256 "
                          "-sigfile sig"));
    m_mgr->ConnectIfcDataForTesting().clearClientAuthCert();
}

// A key that wants its password: the user is asked, nothing goes to the
// agent until the answer, and the signature follows the answer.
TEST_F(ConnectMgrIkev2Cert, KeyWithAPasswordSignsAfterTheAnswer)
{
    class LockedKey : public FakeCertificate {
    public:
        using FakeCertificate::FakeCertificate;
        long SetPassword(const char* password) override
        {
            sizeAnswer = password != nullptr && std::string(password) == "4711" ? 0 : CERTIFICATE_ERROR_BAD_PASSWORD;
            return 0;
        }
    };
    LockedKey key(CERT_STORE_FILE_USER);
    const std::vector<unsigned char> der = m_pki.Der("client");
    ASSERT_EQ(key.Open(static_cast<unsigned int>(der.size()), der.data()), 0);
    key.sizeAnswer = CERTIFICATE_ERROR_BAD_PASSWORD;
    key.madeSignature = "signature";
    key.notAfter = static_cast<uint64_t>(std::time(nullptr)) + 86400;
    CertObj certificate(&key, CERT_OBJ_TYPE_CLIENT, false);
    m_mgr->ConnectIfcDataForTesting().setClientAuthCert(&certificate);

    EXPECT_EQ(DeliverSigning(certificate.getCertThumbprint(), {1, 2, 3}), 0);
    EXPECT_TRUE(CertAnswers().empty());
    ConnectPromptInfo answer = Filled({{"certstorepswd", "4711"}});
    m_mgr->sendResponse(answer, false);

    const std::vector<CertAnswer> answers = CertAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_CERT_SIGNING);
    ASSERT_FALSE(answers[0].hasStatus) << std::hex << answers[0].status << m_capture->All();
    EXPECT_EQ(std::string(answers[0].signature.begin(), answers[0].signature.end()), "signature");
    EXPECT_FALSE(m_capture->Contains("4711"));
    m_mgr->ConnectIfcDataForTesting().clearClientAuthCert();
}

// A signing request that cannot be carried out still gets its one answer:
// the signing failure with its code, and nothing is signed.
TEST_F(ConnectMgrIkev2Cert, UnusableSigningRequestsGetTheFailureAnswer)
{
    CertObj certificate(m_pki.Thumbprint("client"), CERT_OBJ_TYPE_CLIENT, false);
    ASSERT_EQ(certificate.m_lastResult, 0);
    std::string lower = m_pki.Thumbprint("client");
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        bool chosen; // a client certificate was chosen before
        std::function<long(UserAuthenticationTlv&)> fill;
        long code; // 0: whatever the reading reports, but not success
    } cases[] = {
        {"thumbprint differs by case", true,
         [&](UserAuthenticationTlv& r) { return r.SetCertSigningRequest(lower, 0, {1, 2}, HASH_ALG_SHA256); },
         CONNECTMGR_ERROR_INVALID_CERT},
        {"other certificate's thumbprint", true,
         [&](UserAuthenticationTlv& r) { return r.SetCertSigningRequest(m_pki.Thumbprint("ca"), 0, {1}, 4); },
         CONNECTMGR_ERROR_INVALID_CERT},
        {"no certificate chosen", false,
         [&](UserAuthenticationTlv& r) {
             return r.SetCertSigningRequest(m_pki.Thumbprint("client"), 0, {1}, HASH_ALG_SHA256);
         },
         CONNECTMGR_ERROR_INVALID_CERT},
        {"unreadable", true, [](UserAuthenticationTlv& r) { return r.SetTypeAsCertSigning(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_mgr->ConnectIfcDataForTesting().setClientAuthCert(c.chosen ? &certificate : nullptr);
        const long rc = Deliver(c.fill);
        const std::vector<CertAnswer> answers = CertAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_CERT_SIGNING);
        ASSERT_TRUE(answers[0].hasStatus);
        EXPECT_NE(answers[0].status, 0);
        if (c.code != 0) {
            EXPECT_EQ(answers[0].status, c.code);
            EXPECT_EQ(rc, c.code);
            EXPECT_TRUE(m_capture->Contains("Certificate thumbprint does not match expected value"));
        }
        EXPECT_TRUE(answers[0].signature.empty());
    }
    m_mgr->ConnectIfcDataForTesting().clearClientAuthCert();
}

// Each thumbprint request offers the next candidate and the stored preference
// follows the one offered; the agent then signs with the one the gateway
// accepted, the last offered, and not with one it passed over.
TEST_F(ConnectMgrIkev2Cert, ThumbprintRequestsWalkTheCandidates)
{
    ASSERT_TRUE(m_pki.Make("second", TestCertRecipe::Leaf("/CN=second", "ca", TestCertificates::kClient, "rsa:2048")));
    Put("second.pem", m_clientFolder + "/second.pem", 0644);
    Put("second.key", m_clientFolder + "/private/second.key", 0600);
    CertObj first(m_pki.Thumbprint("client"), CERT_OBJ_TYPE_CLIENT, false);
    CertObj second(m_pki.Thumbprint("second"), CERT_OBJ_TYPE_CLIENT, false);
    ASSERT_EQ(first.m_lastResult, 0) << m_capture->All();
    ASSERT_EQ(second.m_lastResult, 0) << m_capture->All();
    m_mgr->ClientCertListForTesting() = {&first, &second};

    for (const std::string name : {"client", "second"}) {
        SCOPED_TRACE(name);
        Deliver([](UserAuthenticationTlv& r) { return r.SetCertThumbprintRequest(USER_AUTH_METHOD_IKE_RSA); });
        const std::vector<CertAnswer> answers = CertAnswers();
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_FALSE(answers[0].hasStatus) << std::hex << answers[0].status;
        EXPECT_EQ(answers[0].thumbprint, m_pki.Thumbprint(name));
        EXPECT_EQ(StoredPreference(), m_pki.Thumbprint(name));
    }
    EXPECT_EQ(DeliverSigning(m_pki.Thumbprint("client"), {1, 2, 3}), CONNECTMGR_ERROR_INVALID_CERT);
    EXPECT_EQ(DeliverSigning(m_pki.Thumbprint("second"), {1, 2, 3}), 0) << m_capture->All();
    const std::vector<CertAnswer> answers = CertAnswers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].hasStatus);
    ASSERT_FALSE(answers[1].hasStatus) << std::hex << answers[1].status;
    EXPECT_EQ(answers[1].thumbprint, m_pki.Thumbprint("second"));
    EXPECT_FALSE(answers[1].signature.empty());
    EXPECT_EQ(StoredPreference(), m_pki.Thumbprint("second"));
    m_mgr->ConnectIfcDataForTesting().clearClientAuthCert();
}

// Without a candidate the agent hears the failure and the stored preference
// stays empty; the second-certificate request answers with the record's
// second certificate and leaves the preference alone.
TEST_F(ConnectMgrIkev2Cert, ThumbprintRequestsAnswerWithTheCertificateOrTheFailure)
{
    std::shared_ptr<UserPreferences> user = m_mgr->getUserPreferences();
    ASSERT_NE(user, nullptr);
    user->setClientCertThumbprint("0123");
    EXPECT_NE(Deliver([](UserAuthenticationTlv& r) { return r.SetCertThumbprintRequest(USER_AUTH_METHOD{}); }), -1);
    std::vector<CertAnswer> answers = CertAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_CERT_THUMBPRINT);
    EXPECT_TRUE(answers[0].hasStatus);
    EXPECT_EQ(answers[0].status, CONNECTMGR_ERROR_UNKNOWN);
    EXPECT_EQ(StoredPreference(), "");
    EXPECT_FALSE(m_mgr->ConnectIfcDataForTesting().hasClientAuthCert());

    CertObj second(m_pki.Thumbprint("client"), CERT_OBJ_TYPE_CLIENT, false);
    ASSERT_EQ(second.m_lastResult, 0);
    for (CertObj* certificate : {static_cast<CertObj*>(nullptr), &second}) {
        m_mgr->ConnectIfcDataForTesting().setAggAuthClientCert(certificate);
        Deliver([](UserAuthenticationTlv& r) { return r.SetAggAuthCertThumbprintRequest(); });
        answers = CertAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT);
        if (certificate == nullptr) {
            EXPECT_TRUE(answers[0].hasStatus);
            EXPECT_EQ(answers[0].status, CONNECTMGR_ERROR_UNKNOWN);
        } else {
            EXPECT_FALSE(answers[0].hasStatus);
            EXPECT_EQ(answers[0].thumbprint, m_pki.Thumbprint("client"));
        }
    }
    EXPECT_EQ(StoredPreference(), "");
    m_mgr->ConnectIfcDataForTesting().setAggAuthClientCert(nullptr);
}

// Server chains: trusted ones pass without a question, askable reasons go to
// the user, whose answer decides, and chains with reasons nobody may accept or
// that cannot be verified are answered with their code without a question.
// Accepting an untrusted server drops the machine-store client certificates.
TEST_F(ConnectMgrIkev2Cert, ServerCertificateDecisions)
{
    const std::string server = TestCertificates::Server("gw.test");
    ASSERT_TRUE(m_pki.Make("server", TestCertRecipe::Leaf("/CN=gw.test", "ca", server)));
    ASSERT_TRUE(m_pki.Make("wrongname", TestCertRecipe::Leaf("/CN=other.test", "ca",
                                                             TestCertificates::Server("other.test"))));
    ASSERT_TRUE(m_pki.Make("selfsigned", TestCertRecipe::Leaf("/CN=gw.test", "", server)));
    // "forged": the trusted CA's server certificate with a broken signature.
    std::vector<unsigned char> forged = m_pki.Der("server");
    forged.back() ^= 0x5A;
    m_pki.Cli().Write("forged.der", forged);
    ASSERT_TRUE(m_pki.Run("x509 -inform DER -in forged.der -out forged.pem"));
    TrustedMachineCa trust(m_pki.Path("ca.pem"));
    ASSERT_TRUE(trust.Ready());
    {
        CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
        ASSERT_NE(preferences.get(), nullptr);
        ASSERT_EQ(0, preferences->updatePreference(PREF_BLOCK_UNTRUSTED_SERVERS, "false", true));
    }
    FakeCertificate machineKey(CERT_STORE_FILE_MACHINE);
    FakeCertificate userKey(CERT_STORE_FILE_USER);
    CertObj machine(&machineKey, CERT_OBJ_TYPE_CLIENT, false);
    CertObj user(&userKey, CERT_OBJ_TYPE_CLIENT, false);
    struct Case {
        const char* name;
        std::vector<unsigned char> chain;
        bool userAccepts;
        bool asked;
        long status; // 1: refused with any non-zero code
    } cases[] = {
        {"trusted", Chain({"server", "ca"}), false, false, 0},
        {"untrusted source, declined", Chain({"selfsigned"}), false, true,
         CERTIFICATE_ERROR_USER_DECLINED_UNTRUSTED_CERT_ACCEPTANCE},
        {"name mismatch, accepted", Chain({"wrongname", "ca"}), true, true, 0},
        {"broken signature", Chain({"forged", "ca"}), true, false, 1},
        {"not a chain", {'x', 'y'}, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_internals->certWarnings.clear();
        m_internals->acceptBanner = c.userAccepts;
        m_mgr->ClientCertListForTesting() = {&machine, &user};
        m_mgr->ConnectIfcDataForTesting().setServerCertThumbprint("");
        Deliver([&](UserAuthenticationTlv& r) { return r.SetServerCertRequest("gw.test", c.chain); });
        const std::vector<CertAnswer> answers = CertAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, UserAuthenticationTlv::USER_AUTH_TYPE_SERVER_CERT);
        ASSERT_TRUE(answers[0].hasStatus);
        if (c.status == 1)
            EXPECT_NE(answers[0].status, 0);
        else
            EXPECT_EQ(answers[0].status, c.status) << std::hex << answers[0].status;
        EXPECT_EQ(m_internals->certWarnings.size(), c.asked ? 1u : 0u);
        const std::list<CertObj*> left = c.asked && c.userAccepts ? std::list<CertObj*>{&user}
                                                                  : std::list<CertObj*>{&machine, &user};
        EXPECT_EQ(m_mgr->ClientCertListForTesting(), left);
    }
    m_mgr->ClientCertListForTesting().clear();
}

}  // namespace connect_mgr_ikev2_test
