// What an application sees of automatic headend selection: the progress
// prompt, and the proxy-credentials prompt when an authenticating proxy
// answered the selection's probes, whose answer starts the next selection
// with the credentials. The application is a ClientIfc subclass pumping its
// events; the selection's report comes from a thread of its own, as it does
// from a selection's results thread.
// Before the test support: <sys/mount.h> defines BLOCK_SIZE.
#include "crypto/CSingletonObfuscationMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "connect/CHeadendSelection.h"
#include "proxy/ProxyIfc.h"

namespace {

const std::string kProxyUser = "proxy.user";
const std::string kProxyPassword = "proxy-pa55word";

// A prompt set as the application received it, one line per entry.
std::string Summary(const ConnectPromptInfo& prompt)
{
    std::string text = "type " + std::to_string(prompt.getConnectPromptType()) + " activity " +
                       std::to_string(prompt.getConnectActivity()) + " button '" + prompt.getSubmitButtonName() +
                       "' message '" + prompt.getMessage() + "'";
    for (const PromptEntry* entry : prompt.getListPromptEntry())
        text += "\n" + entry->getPromptName() + " " + std::to_string(entry->getPromptType()) + " '" +
                entry->getPromptLabel() + "'";
    return text;
}

// The application: keeps what its prompts showed and answers the next one
// with answer, when set.
class SelectionApp : public apitest::RecordingClient {
public:
    std::vector<std::string> prompts;
    std::function<void(ConnectPromptInfo&)> answer;

    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        apitest::RecordingClient::UserPromptCB(prompt);
        prompts.push_back(Summary(prompt));
        if (answer) {
            auto answerNow = std::move(answer);
            answer = nullptr;
            answerNow(prompt);
        }
    }
};

// The real internals; a selection they are asked to start is only recorded,
// with the proxy credentials it would carry.
class StartRecordingInternals : public ClientIfcInternal {
public:
    using ClientIfcInternal::ClientIfcInternal;
    struct Start {
        unsigned int type;
        std::string user;
        std::string password;
    };
    std::vector<Start> starts;

    void startAHS(unsigned int attemptType, const ProxyIfc& proxy) override
    {
        starts.push_back({attemptType, proxy.getProxyUser().c_str(), proxy.getProxyPswd().c_str()});
    }
};

class HeadendSelectionPrompts : public ::testing::Test {
protected:
    // Proxy credentials are kept protected, with the key an attached client has.
    HeadendSelectionPrompts()
    {
        EXPECT_EQ(CSingletonObfuscationMgr::createSingletonInstance(m_obfuscation), 0);
        unsigned key = 0;
        if (m_obfuscation != nullptr) {
            EXPECT_EQ(m_obfuscation->GenerateSymmetricKey(key), 0);
        }
    }
    ~HeadendSelectionPrompts() override
    {
        if (m_obfuscation != nullptr)
            m_obfuscation->releaseInstance();
    }
    void SetUp() override
    {
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto internals = std::make_unique<StartRecordingInternals>(owner);
            m_internals = internals.get();
            return internals;
        });
        m_app = std::make_unique<SelectionApp>();
        ASSERT_NE(m_internals, nullptr);
        m_internals->getEventMgr()->setAttached();
        m_internals->setOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION);
        Pump();
    }
    void TearDown() override
    {
        m_app.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
    }
    // The selection's report, from a thread of its own.
    void Report(unsigned int type, const std::vector<std::string>& hosts, long result, const std::string& realm)
    {
        m_internals->setAHSState(1);
        std::thread([&] { m_internals->AHSSelectedHost(type, hosts, result, realm); }).join();
    }
    std::vector<std::string> Pump()
    {
        m_app->ProcessEvents();
        auto delivered = m_app->delivered.What();
        m_app->delivered.Clear();
        return delivered;
    }
    static bool Has(const std::vector<std::string>& items, const std::string& item)
    {
        return std::find(items.begin(), items.end(), item) != items.end();
    }

    apitest::LogCapture m_log;
    CSingletonObfuscationMgr* m_obfuscation = nullptr;
    StartRecordingInternals* m_internals = nullptr;
    std::unique_ptr<SelectionApp> m_app;
};

TEST_F(HeadendSelectionPrompts, ProxyPromptShowsTheRealmAndItsAnswerStartsASelectionWithTheCredentials)
{
    m_app->answer = [this](ConnectPromptInfo& prompt) {
        PromptEntry* user = prompt.getPromptEntry(ProxyIfc::UserTag);
        PromptEntry* password = prompt.getPromptEntry(ProxyIfc::PswdTag);
        ASSERT_NE(user, nullptr);
        ASSERT_NE(password, nullptr);
        user->setValue(kProxyUser);
        password->setValue(kProxyPassword);
        m_app->UserSubmit();
    };
    Report(0, {}, HEADENDSELECTION_ERROR_AUTH_PROXY_DETECTED, "\"corp\"");
    EXPECT_EQ(m_internals->getAHSState(), 0u) << "the proxy stopped the selection";
    Pump();

    ASSERT_EQ(m_app->prompts.size(), 1u);
    const std::string& shown = m_app->prompts.front();
    EXPECT_EQ(shown.rfind("type 2 activity 1 ", 0), 0u) << shown;
    EXPECT_NE(shown.find("\nproxyrealm 4 'Proxy Realm:    \"corp\"'"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nproxyuser 0 "), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nproxypswd 1 "), std::string::npos) << shown;

    ASSERT_EQ(m_internals->starts.size(), 1u);
    EXPECT_EQ(m_internals->starts.front().type, 3u) << "proxy authentication";
    EXPECT_EQ(m_internals->starts.front().user, kProxyUser);
    EXPECT_EQ(m_internals->starts.front().password, kProxyPassword);
    EXPECT_FALSE(m_log.Contains(kProxyPassword));
}

TEST_F(HeadendSelectionPrompts, ProgressPromptWhileSearchingAndOnceSelected)
{
    const std::string oneButton = "type 4 activity ";
    m_internals->displayAHSPrompt(false);
    EXPECT_EQ(Pump(), (std::vector<std::string>{"prompt Searching for optimal server. Please wait... type 4 activity 2"}));
    EXPECT_EQ(m_app->prompts.back(), "type 4 activity 2 button 'Connect' message 'Searching for optimal server. Please "
                                     "wait...'\nAHSStatus 4 ''");

    struct Case {
        const char* what;
        bool trusted;
        std::vector<std::string> hosts;
        long result;
        std::string notice;
        std::string prompt;
    };
    const std::vector<Case> cases = {
        {"selected", false, {"fast.example.com"}, HEADENDSELECTION_ERROR_ADDED_TO_CACHE,
         "notice Automatically selected server: fast.example.com 3", "prompt Ready to connect. type 4 activity 1"},
        {"on a trusted network", true, {"fast.example.com"}, 0,
         "notice Automatically selected server: fast.example.com 3", "prompt On a trusted network. type 4 activity 1"},
        // Nothing found: the default stands and the prompt still says ready.
        {"nothing selected", false, {}, HEADENDSELECTION_ERROR_SELECTION_FAILURE,
         "notice Automatically selected server:  3", "prompt Ready to connect. type 4 activity 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh client each time: starting a selection is what empties the list.
        TearDown();
        SetUp();
        if (c.trusted)
            m_internals->setOperatingMode(OM_ON_TRUSTED_NETWORK);
        m_log.Clear();
        Report(0, c.hosts, c.result, "");
        const std::vector<std::string> delivered = Pump();
        EXPECT_TRUE(Has(delivered, c.notice)) << testing::PrintToString(delivered);
        EXPECT_TRUE(Has(delivered, c.prompt)) << testing::PrintToString(delivered);
        EXPECT_EQ(m_app->prompts.back().substr(0, oneButton.size()), oneButton);
        EXPECT_NE(m_app->prompts.back().find("\nAHSStatus 4 ''"), std::string::npos);
        EXPECT_EQ(m_internals->getAHSState(), 2u);
        EXPECT_EQ(m_internals->getAHSHostList(), c.hosts);
        EXPECT_EQ(m_log.Contains("OGS SelectedHostCB, nothing selected"), c.hosts.empty());
    }
}

} // namespace
