// The server-certificate decision called the way the transport calls it, for
// the rungs a gateway cannot reach on its own (the unrecoverable reasons, the
// start-before-logon and Always On modes, a failing import), with a client
// whose answers are scripted; the reason-enum table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "TestCertificates.h"
#include "api/AgentIfc.h"
#include "config/PreferenceMgr.h"
#include "connect/ConnectMgr.h"
#include "crypto/CertResultCodes.h"
#include "gateway/ConnectIfcData.h"

namespace {
// The user's answers, given before the question as the non-event model wants.
class AnsweringInternals : public apitest::FakeInternals {
public:
    using FakeInternals::FakeInternals;
    bool isUsingEventModel() override { return false; }
    bool isUserResponseSet() override { return true; }
    bool getUserResponse() override { return accept; }
    bool getCertImportResponse() override { return import; }
    void setCertWarning(const std::string& host, const std::list<std::string>&, bool importAllowed) override
    {
        asked.push_back("warning " + host + (importAllowed ? " import" : ""));
    }
    void setCertBlocked(const std::string& host) override { asked.push_back("blocked " + host); }

    bool accept = false;
    bool import = false;
    std::vector<std::string> asked;
};

class ServerTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pki.Ready());
        ASSERT_TRUE(m_pki.Make("gw", TestCertRecipe::Leaf("/CN=gw.test", "", TestCertificates::Server("gw.test"))));
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto internals = std::make_unique<AnsweringInternals>(owner, m_control);
            m_internals = internals.get();
            return internals;
        });
        m_client = std::make_unique<apitest::RecordingBase>();
        m_agent = std::make_unique<AgentIfc>(m_client.get());
        m_mgr = std::make_unique<ConnectMgr>(*m_client, *m_agent);
    }
    void TearDown() override
    {
        m_mgr.reset();
        m_agent.reset();
        m_client.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
    }
    void SetBlocking(const char* value)
    {
        CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
        ASSERT_NE(preferences.get(), nullptr);
        ASSERT_EQ(0, preferences->updatePreference(PREF_BLOCK_UNTRUSTED_SERVERS, value, true));
    }
    std::string Blocking()
    {
        CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
        std::string value;
        EXPECT_EQ(0, preferences->getPreferenceValue(PREF_BLOCK_UNTRUSTED_SERVERS, value));
        return value;
    }
    long Decide(unsigned int reasons) { return m_mgr->OnPeerCertVerificationError("gw.test", reasons, m_pki.Der("gw")); }

    ScopedLogCapture m_capture;
    TestCertificates m_pki;
    apitest::FakeControl m_control;
    AnsweringInternals* m_internals = nullptr;
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<AgentIfc> m_agent;
    std::unique_ptr<ConnectMgr> m_mgr;
};
} // namespace

// Refusals before any question: unrecoverable reasons even with blocking
// off and a willing user, and the two modes in which nobody may accept.
TEST_F(ServerTrust, RefusedWithoutAskingByReasonOrMode)
{
    struct Case {
        const char* name;
        unsigned int reasons;
        OperatingMode mode; // 0: none
    } cases[] = {
        {"revoked", 0x10 | 0x40, static_cast<OperatingMode>(0)},
        {"pin mismatch", 0x20000, static_cast<OperatingMode>(0)},
        {"signature", 0x4000, static_cast<OperatingMode>(0)},
        {"start before logon", 0x10, OM_STARTED_BEFORE_LOGON},
        {"Always On", 0x10, OM_ALWAYS_ON},
    };
    SetBlocking("false");
    m_internals->accept = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode != 0)
            m_client->setOperatingMode(c.mode);
        EXPECT_EQ(Decide(c.reasons), CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED);
        if (c.mode != 0)
            m_client->unsetOperatingMode(c.mode);
        EXPECT_TRUE(m_internals->asked.empty()) << m_internals->asked.front();
        EXPECT_TRUE(m_mgr->ConnectIfcDataForTesting().getServerCertThumbprint().empty());
    }
}

// The blocked notice: answered yes, the preference turns "false" and this
// attempt is still refused; the next decision asks instead.
TEST_F(ServerTrust, BlockedNoticeUnblocksOnlyLaterDecisions)
{
    SetBlocking("true");
    m_internals->accept = true;
    EXPECT_EQ(Decide(0x10), CERTIFICATE_ERROR_USER_DECLINED_UNTRUSTED_CERT_ACCEPTANCE);
    EXPECT_EQ(Blocking(), "false");
    EXPECT_EQ(Decide(0x10), 0);
    EXPECT_EQ(m_internals->asked, (std::vector<std::string>{"blocked gw.test", "warning gw.test import"}));
}

// An accepted certificate is remembered for the attempt by its SHA-1
// thumbprint; import is done only where it was offered.
TEST_F(ServerTrust, AcceptedThumbprintAndImportOnlyWhereOffered)
{
    SetBlocking("false");
    m_internals->accept = true;
    m_internals->import = true;
    // Untrusted and expired: importing is not offered, and not done.
    EXPECT_EQ(Decide(0x10 | 0x4), 0);
    EXPECT_EQ(m_mgr->ConnectIfcDataForTesting().getServerCertThumbprint(), m_pki.Thumbprint("gw"));
    EXPECT_FALSE(m_mgr->ApiCertForTesting().FindServerCert(m_pki.Der("gw")));
    // The same certificate again in this attempt: no question.
    EXPECT_EQ(Decide(0x10), 0);
    EXPECT_EQ(m_internals->asked, (std::vector<std::string>{"warning gw.test"}));

    // A fresh attempt, untrusted source alone: imported, then found unasked.
    m_mgr->ConnectIfcDataForTesting().setServerCertThumbprint("");
    EXPECT_EQ(Decide(0x10), 0);
    EXPECT_TRUE(m_mgr->ApiCertForTesting().FindServerCert(m_pki.Der("gw")));
    m_mgr->ConnectIfcDataForTesting().setServerCertThumbprint("");
    EXPECT_EQ(Decide(0x10), 0);
    EXPECT_TRUE(m_mgr->ConnectIfcDataForTesting().getServerCertThumbprint().empty());
    EXPECT_EQ(m_internals->asked.size(), 2u);

    // Declined: refused, nothing remembered.
    m_internals->accept = false;
    EXPECT_EQ(Decide(0x2), CERTIFICATE_ERROR_USER_DECLINED_UNTRUSTED_CERT_ACCEPTANCE);
    EXPECT_TRUE(m_mgr->ConnectIfcDataForTesting().getServerCertThumbprint().empty());
}

TEST(ServerTrustReasons, ConfirmReasonEnums)
{
    struct Case {
        unsigned int bits;
        std::list<CertConfirmReason> reasons;
    } cases[] = {
        {0x1 | 0x1000 | 0x2000, {CERT_CONFIRM_REASON_OTHER, CERT_CONFIRM_REASON_SIGNATURE_ALGORITHM,
                                 CERT_CONFIRM_REASON_KEY_SIZE}},
        {0x400, {}},
        {0x800, {}},
        {0x14, {CERT_CONFIRM_REASON_EXPIRED, CERT_CONFIRM_REASON_UNTRUSTED_SOURCE}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectMgr::GetCertConfirmReasonEnums(c.bits), c.reasons) << c.bits;
}
