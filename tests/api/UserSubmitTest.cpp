// Where the user's answer to a prompt set goes: back to the connection
// manager, to its cancel, to the enrollment handling or to the agent; and the
// refusals when nothing can take it.
#include <gtest/gtest.h>

#include "ApiTestSupport.h"
#include "apitypes/ConnectPromptInfo.h"
#include "connect/ConnectMgr.h"

using namespace apitest;

namespace {

class UserSubmitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_client = std::make_unique<RecordingBase>();
        m_internals = fakes.control.latest.load();
        ASSERT_NE(nullptr, m_internals);
        ASSERT_NE(nullptr, m_internals->getConnectMgr());
        m_internals->getEventMgr()->setAttached();
    }
    void TearDown() override { m_client.reset(); }

    // A prompt set of the type, delivered to the application and so waiting
    // for its answer.
    void Deliver(ConnectPromptType type, bool canceled, bool agentRequest)
    {
        ConnectPromptInfo prompt("Connect");
        prompt.setConnectPromptType(type);
        prompt.setCanceled(canceled);
        prompt.setAgentRequest(agentRequest);
        m_internals->setUserPrompt(prompt);
        m_client->ProcessEvents();
    }

    LogCapture log;
    FakeInternalsScope fakes;
    std::unique_ptr<RecordingBase> m_client;
    FakeInternals* m_internals = nullptr;
};

// One answer each: only the branch meant for it acts. "Processing user
// response." marks the answer reaching the connection manager, "Shunting SCEP"
// the enrollment handling; a cancel shows in the manager's state.
TEST_F(UserSubmitTest, EachAnswerGoesToItsOneTaker)
{
    enum Taker { Manager, Cancel, Enrollment, Nobody };
    const struct Case {
        const char* name;
        ConnectPromptType type;
        bool canceled;
        bool agentRequest;
        bool enrollmentMode;
        Taker taker;
    } cases[] = {
        {"answered credentials", CONNECT_PROMPT_CREDENTIALS, false, false, false, Manager},
        {"cancelled credentials", CONNECT_PROMPT_CREDENTIALS, true, false, false, Cancel},
        // Cancelling the import password still answers the manager, which
        // then goes on without the certificate.
        {"cancelled certificate import", CONNECT_PROMPT_CERT_IMPORT_PASSWORD, true, false, false, Manager},
        {"answered certificate import", CONNECT_PROMPT_CERT_IMPORT_PASSWORD, false, false, false, Manager},
        {"credentials in enrollment mode", CONNECT_PROMPT_CREDENTIALS, false, false, true, Enrollment},
        {"cancel in enrollment mode", CONNECT_PROMPT_CREDENTIALS, true, false, true, Cancel},
        // A proxy answer is never taken for enrollment data.
        {"proxy in enrollment mode", CONNECT_PROMPT_PROXY, false, false, true, Manager},
        // The agent asked: the answer goes back to it, not to the gateway.
        {"agent's proxy prompt", CONNECT_PROMPT_PROXY, false, true, false, Nobody},
        {"single sign-on logout", CONNECT_PROMPT_SSO_LOGOUT, false, false, false, Nobody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.enrollmentMode)
            m_internals->setOperatingMode(OM_ENROLLMENT_REDIRECT);
        Deliver(c.type, c.canceled, c.agentRequest);
        ASSERT_NE(nullptr, m_internals->getEventMgr()->getPendingConnectPromptInfo());
        const size_t before = log.Count("Processing user response.");
        const size_t shuntedBefore = log.Count("Shunting SCEP info handling!");

        m_internals->UserSubmit();

        EXPECT_EQ(c.taker == Manager ? 1u : 0u, log.Count("Processing user response.") - before);
        EXPECT_EQ(c.taker == Cancel, m_internals->getConnectMgr()->isAuthCancelled());
        EXPECT_EQ(c.taker == Enrollment ? 1u : 0u, log.Count("Shunting SCEP info handling!") - shuntedBefore);
        // Answered once: the same prompt set is not answered again.
        EXPECT_EQ(nullptr, m_internals->getEventMgr()->getPendingConnectPromptInfo());
    }
}

// No answer is taken while the service is not ready or when nothing was
// asked; each refusal is logged and nothing reaches the manager.
TEST_F(UserSubmitTest, RefusalsAreLoggedAndReachNobody)
{
    // Nothing asked.
    m_internals->UserSubmit();
    EXPECT_TRUE(log.Contains("UserSubmit failed: NULL ConnectPromptInfo"));

    // Asked, but the service went away: the prompt set waits for a later answer.
    Deliver(CONNECT_PROMPT_CREDENTIALS, false, false);
    ASSERT_NE(nullptr, m_internals->getEventMgr()->getPendingConnectPromptInfo());
    m_internals->getEventMgr()->unSetAttached();
    m_internals->UserSubmit();
    EXPECT_TRUE(log.Contains("Called when API service not ready."));
    EXPECT_NE(nullptr, m_internals->getEventMgr()->getPendingConnectPromptInfo());
    EXPECT_EQ(0u, log.Count("Processing user response."));
    EXPECT_FALSE(m_internals->getConnectMgr()->isAuthCancelled());
}

} // namespace
