// Notices, prompts, exit notices and the agent messages the internals route,
// from the library's call to the application's callback.
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "apitypes/ConnectPromptInfo.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CEventNotificationTlv.h"
#include "ipc/CIpcMessage.h"

namespace {

// The real internals; the scope only keeps a pointer to the latest.
class PlainInternals : public ClientIfcInternal {
public:
    using ClientIfcInternal::ClientIfcInternal;
};

// Fixture in which each test gets a client over real internals with an attached event manager.
// Tests call the client or the internals, then compare what Deliver returns with the expected
// strings, in order.
class ClientNotices : public ::testing::Test {
protected:
    // The factory has to be installed before MakeClient, because m_internals is set only when a
    // client's construction runs it.
    ClientNotices()
    {
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto internals = std::make_unique<PlainInternals>(owner);
            // Ownership goes to the caller with the return, so this raw pointer is valid only as
            // long as the client that holds the internals.
            m_internals = internals.get();
            return internals;
        });
        MakeClient();
    }
    ~ClientNotices() override
    {
        // The client goes first, while the factory is still installed. The factory captures this
        // fixture, so it must not stay installed after the fixture is gone.
        m_client.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
    }
    // A client whose event queue delivers, as after attach.
    void MakeClient()
    {
        // Destroys the old client before the new one is built, so two never exist together. From
        // here until the factory runs again, m_internals points at destroyed internals.
        m_client.reset();
        m_client = std::make_unique<apitest::RecordingBase>();
        m_internals->getEventMgr()->setAttached();
        Deliver(); // the preference load's hint at construction; the tests look at what follows
    }
    // Runs the pending events and returns what the application received since the last call. The
    // record is cleared each time, so every expectation covers only its own step.
    std::vector<std::string> Deliver()
    {
        m_client->ProcessEvents();
        auto delivered = m_client->delivered.What();
        m_client->delivered.Clear();
        return delivered;
    }

    // Declared before the client, so it captures the client's construction and, as members are
    // destroyed in reverse order, its destruction too.
    apitest::LogCapture m_log;
    PlainInternals* m_internals = nullptr;
    std::unique_ptr<apitest::RecordingBase> m_client;
};

TEST_F(ClientNotices, SensitiveNoticesAreMaskedOnlyInTheLog)
{
    m_client->notice("one-time code 123456", MSGTYPE_INFO, false, false, false, true);
    // The application gets the code in full, followed by type 3 for information and the sensitive
    // mark. Only the log record carries the asterisks.
    EXPECT_EQ((std::vector<std::string>{"notice one-time code 123456 3 sensitive"}), Deliver()) << m_log.All();
    EXPECT_TRUE(m_log.ContainsRecord({"Message type information sent to the user:", "****"}));
    EXPECT_FALSE(m_log.Contains("123456"));
}

TEST_F(ClientNotices, ErrorSuppressedModeTurnsErrorsIntoWarningsAndHidesTheRest)
{
    struct Row {
        const char* text;
        MessageType type;
        bool force;
        bool stateMsg;
        bool sensitive;
        // The number at the end is the delivered type. An error, otherwise 0, arrives as 2, a
        // warning, and so does the ephemeral alert, while critical keeps its 8. Information passes
        // only with force or stateMsg set, as rows f and s show against i and n.
        const char* delivered; // null: dropped
    } rows[] = {
        {"e", MSGTYPE_ERROR, false, false, false, "notice e 2"},
        {"i", MSGTYPE_INFO, false, false, false, nullptr},
        {"c", MSGTYPE_CRITICAL, false, false, false, "notice c 8"},
        {"f", MSGTYPE_INFO, true, false, false, "notice f 3"},
        {"w", MSGTYPE_WARN, false, true, false, "notice w 2"},
        {"s", MSGTYPE_INFO, false, true, false, "notice s 3"},
        {"n", MSGTYPE_INFO, false, false, false, nullptr},
        {"a", MSGTYPE_ALERT, false, false, true, nullptr},
        {"x", MSGTYPE_EPHEMERAL_ALERT, false, false, false, "notice x 2"},
    };
    m_client->setOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        m_client->notice(row.text, row.type, false, row.force, row.stateMsg, row.sensitive);
        const auto delivered = Deliver();
        if (row.delivered == nullptr) {
            EXPECT_TRUE(delivered.empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{row.delivered}, delivered);
        }
    }

    // Outside the mode, nothing is held back and the types stay.
    m_client->unsetOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
    m_client->notice("e", MSGTYPE_ERROR, true);
    m_client->notice("i", MSGTYPE_INFO);
    // Two calls give three deliveries: the true third argument of the first call puts an empty
    // information notice ahead of the error. The error now keeps type 0, and the plain information
    // notice is no longer dropped.
    EXPECT_EQ((std::vector<std::string>{"notice  3", "notice e 0", "notice i 3"}), Deliver());
}

TEST_F(ClientNotices, TheAgentNotReachableNoticeComesOncePerProcess)
{
    // The expectation holds only if nothing earlier in the same process has already raised this
    // notice.
    const std::vector<std::string> once = {"notice  3", "notice Unable to proceed.\nCannot contact the VPN service. 0"};
    // An interface comes back even though the agent cannot be contacted; the failure shows in the
    // notice.
    ASSERT_NE(nullptr, m_internals->getAgentIfc(false));
    m_internals->getAgentIfc(false);
    EXPECT_EQ(once, Deliver());

    // New internals, as after a rebuild: still nothing more.
    MakeClient();
    m_internals->getAgentIfc(false);
    EXPECT_TRUE(Deliver().empty());
}

TEST_F(ClientNotices, PromptsReachTheApplicationWithTheirHint)
{
    ConnectPromptInfo prompt("Connect");
    prompt.setMessage("Please enter your credentials");
    prompt.setConnectPromptType(static_cast<ConnectPromptType>(1));
    m_client->setUserPrompt(prompt);
    // The hint must come before the prompt it belongs to.
    EXPECT_EQ((std::vector<std::string>{"hint 1 5", "prompt Please enter your credentials type 1 activity 1"}),
              Deliver());
    EXPECT_TRUE(m_log.ContainsRecord({"Message type prompt sent to the user:", "Please enter your credentials"}));

    // A message with one button needs no hint.
    prompt.setConnectPromptType(static_cast<ConnectPromptType>(4));
    m_client->setUserPrompt(prompt);
    EXPECT_EQ((std::vector<std::string>{"prompt Please enter your credentials type 4 activity 1"}), Deliver());

    // While a single-sign-on logout prompt waits, a new prompt is refused quietly.
    prompt.setConnectPromptType(static_cast<ConnectPromptType>(6));
    // There is no Deliver between the two calls, so this prompt is still pending when the next one
    // is set. The delivery below therefore shows type 6 and no trace of type 1.
    m_client->setUserPrompt(prompt);
    prompt.setConnectPromptType(static_cast<ConnectPromptType>(1));
    m_client->setUserPrompt(prompt);
    EXPECT_TRUE(m_log.ContainsRecord({"EventMgr::setConnectPromptInfo", "0xFED1000A"})) << m_log.All();
    EXPECT_EQ((std::vector<std::string>{"hint 1 5", "prompt Please enter your credentials type 6 activity 1"}),
              Deliver());
}

TEST_F(ClientNotices, ExitNoticesAndHintsAfterShutdownAreOnlyLogged)
{
    m_client->ExitNotice("Exiting now", 7);
    EXPECT_EQ((std::vector<std::string>{"exit Exiting now 7"}), Deliver());

    // Comes after the first Deliver, so the same ExitNotice call is seen both delivered and, from
    // here on, logged as not ready.
    m_internals->getEventMgr()->setShutdown();
    m_client->ExitNotice("Too late", 3);
    m_client->setWMHint(static_cast<WMHint>(1), static_cast<WMHintReason>(2));
    m_client->notice("late notice", MSGTYPE_INFO);
    EXPECT_TRUE(m_log.ContainsRecord({"Exit notice received when API service not ready.", "Too late"}));
    EXPECT_TRUE(m_log.Contains("Received when API service not ready."));
    EXPECT_TRUE(m_log.Contains("Notice received while API service not ready, message 'late notice', type "
                               "'information', Clear last msg 'FALSE'"));
}

TEST_F(ClientNotices, AgentMessagesTheInternalsRoute)
{
    // Builds a well-formed connect command and then overwrites its message ID, so all rows carry
    // the same payload and differ only in the ID. The deleter returns the message through
    // destroyIpcMessage.
    auto frame = [](unsigned id) {
        long rc = 0;
        CApiCommandTlv command(rc, IPC_MSG_API_CMD_INITIATE_CONNECT);
        CIpcMessage* built = nullptr;
        EXPECT_EQ(0, command.getIpcMessage(built));
        built->messageId = static_cast<uint8_t>(id);
        return std::unique_ptr<CIpcMessage, void (*)(CIpcMessage*)>(
            built, [](CIpcMessage* message) { message->destroyIpcMessage(); });
    };
    struct Row {
        unsigned id;
        // The expected return value of handleIpcMessage. False does not mean that nobody looked at
        // the message: 27 returns false, yet the log shows that SCEPIfc processed it.
        bool handled;
        const char* logged;
    } rows[] = {
        // The connection manager's messages wait in its queue for a connect
        // thread. The downloader's argument requests (25, 38) are answered at
        // once while a tunnel start waits for them, and refused otherwise.
        {24, true, "Cannot establish a connection at this time. Event ID '4'"},
        {25, false, "No tunnel start of this client waits for the downloader's arguments"},
        {28, true, "Cannot establish a connection at this time. Event ID '4'"},
        {34, true, "Cannot establish a connection at this time. Event ID '4'"},
        {38, false, "No tunnel start of this client waits for the downloader's arguments"},
        {27, false, "SCEPIfc::processIpcMessage"},
        {15, false, "Unknown IPC message ID 'STATE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        // Several rows expect the same text, so without this a record left by row 24 would satisfy
        // rows 28 and 34.
        m_log.Clear();
        EXPECT_EQ(row.handled, m_internals->handleIpcMessage(frame(row.id).get()));
        EXPECT_TRUE(m_log.Contains(row.logged)) << m_log.All();
    }

    // Event notifications and the library's own disconnected mark go to the event-notification queue.
    long rc = 0;
    CEventNotificationTlv event(rc);
    ASSERT_EQ(0, event.SetEventCode(CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED));
    CIpcMessage* built = nullptr;
    ASSERT_EQ(0, event.getIpcMessage(built));
    EXPECT_TRUE(m_internals->handleIpcMessage(built));
    // The test still owns the message after handleIpcMessage has returned true, and destroys it
    // itself.
    built->destroyIpcMessage();
    m_internals->signalDisconnectedToEventNtfctnThread();
    // Read directly, since both notifications arrive without a ProcessEvents call: one for the
    // policy event, one for the disconnected mark.
    EXPECT_EQ((std::vector<std::string>{"notification", "notification"}), m_client->delivered.What());
}

} // namespace
