// Distinguished-name filters against certificates made by the openssl command.
#include "crypto/CVerifyDistName.h"

#include <gtest/gtest.h>

#include <string>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"
#include "crypto/CertResultCodes.h"

namespace {
// Returned both when a well-formed rule does not match and when an attribute is unknown, so the
// code alone does not tell the two apart; the log does.
constexpr long kFailed = CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED;

class DistNameRules : public CertificateFixture {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, and root is made before leaf because the leaf recipe
        // names it as issuer.
        CertificateFixture::SetUp();
        CertRecipe root;
        root.subject = "/O=Example Trust/CN=Root CA";
        ASSERT_TRUE(Make("root", root));
        CertRecipe leaf;
        // Two OU and two CN entries let the table show how a rule treats an attribute that occurs
        // more than once.
        leaf.subject = "/C=DE/O=Example Corp/OU=Engineering/OU=Sales Support/CN=gw.example.com/CN=vpn.example.com";
        leaf.issuer = "root";
        m_leaf = Make("leaf", leaf);
        m_bare = MakeWith("/CN=vpn.example.com", "");
        ASSERT_TRUE(m_leaf && m_bare);
    }

    TestX509Ptr m_leaf;
    TestX509Ptr m_bare; // self-signed, no O and no OU
};

TEST_F(DistNameRules, FiltersAsTheTableSays)
{
    // "=" compares the whole value, "*" looks for a part of it, "!" negates and "^" ignores case.
    // An item without a condition is a further value for the rule before it, and one match is
    // enough; an item with a condition starts a new rule, and all rules must hold. A negated rule
    // fails if any entry matches: "OU!Sales Support" fails on leaf despite Engineering, while
    // "OU!Sales" passes since no whole value equals Sales. An absent attribute satisfies "!" but
    // not "=". ISSUER- reads the issuer's name, which for bare is its own.
    const struct {
        const char* filter;
        long leaf;
        long bare;
    } cases[] = {
        {"CN=vpn.example.com", 0, 0},
        {"CN=gw.example.com", 0, kFailed},
        {"CN=^VPN.Example.COM", 0, 0},
        {"CN=VPN.Example.COM", kFailed, kFailed},
        {"cn=vpn.example.com", 0, 0},
        {"O*Example", 0, kFailed},
        {"O!*Example", kFailed, 0},
        {"O*^example corp", 0, kFailed},
        {"OU!Sales", 0, 0},
        {"OU!Sales Support", kFailed, 0},
        {"OU=Engineering", 0, kFailed},
        {"CN=alpha,vpn.example.com", 0, 0},
        {"CN=^ALPHA,Beta", kFailed, kFailed},
        {"CN=^VPN.EXAMPLE.COM,Beta", 0, 0},
        {"beta,CN=vpn.example.com", 0, 0},
        {"CN=vpn.example.com,O=Example Corp", 0, kFailed},
        {"C=DE,ISSUER-CN=Root CA", 0, kFailed},
        {"ISSUER-O*Trust", 0, kFailed},
        {"ISSUER-CN=vpn.example.com", kFailed, 0},
        {"CN*", CERTIFICATE_ERROR_BAD_PARAMETER, CERTIFICATE_ERROR_BAD_PARAMETER},
        {"CN*^", 0, 0},
        {"CN!*^", kFailed, kFailed},
        {"T!x", 0, 0},
        {"T=x", kFailed, kFailed},
        {"CN=a!b", kFailed, kFailed},
        {"XX=1", kFailed, kFailed},
        {"CN=alpha,,O=x", kFailed, kFailed},
        {"CN=vpn.example.com,", kFailed, kFailed},
        {"", kFailed, kFailed},
        {"CN=", CERTIFICATE_ERROR_BAD_PARAMETER, CERTIFICATE_ERROR_BAD_PARAMETER},
        {"beta", CERTIFICATE_ERROR_NULL_POINTER, CERTIFICATE_ERROR_NULL_POINTER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.leaf, CVerifyDistName::Verify(c.filter, m_leaf.get())) << c.filter << " on leaf";
        EXPECT_EQ(c.bare, CVerifyDistName::Verify(c.filter, m_bare.get())) << c.filter << " on bare";
    }
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, CVerifyDistName::Verify(nullptr, m_leaf.get()));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, CVerifyDistName::Verify("CN=x", nullptr));
}

TEST_F(DistNameRules, UnknownAttributesAreNamedInTheLog)
{
    ScopedLogCapture capture;
    TestLogFront front;
    EXPECT_EQ(kFailed, CVerifyDistName::Verify("XX=1", m_leaf.get()));
    EXPECT_TRUE(capture->Contains("Failed to parse: XX")) << capture->All();
    // Without this the second search could be answered by messages left from the first filter.
    capture->Clear();
    // The split falls at "!" and not at "=", so the attribute looked up is the text "CN=a", which
    // is unknown.
    EXPECT_EQ(kFailed, CVerifyDistName::Verify("CN=a!b", m_leaf.get()));
    EXPECT_TRUE(capture->Contains("Failed to parse: CN=a")) << capture->All();
}

TEST_F(DistNameRules, RulesParseIntoAttributeConditionAndValues)
{
    std::list<CVerifyDNRuleContext*> rules;
    // Four items give two rules: "Beta" and " gamma" have no condition and join the CN rule as
    // values.
    ASSERT_EQ(0, CVerifyDistName::parseDNFilter("CN=^alpha,Beta, gamma,ISSUER-OU!*x", rules));
    ASSERT_EQ(2u, rules.size());
    EXPECT_EQ(kFailed, rules.front()->CheckRule(m_leaf.get()));
    // The root's subject has no OU, so the negated issuer rule holds.
    EXPECT_EQ(0, rules.back()->CheckRule(m_leaf.get()));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, rules.back()->CheckRule(nullptr));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, rules.front()->AddRuleValue(""));
    // The leaf's gw.example.com now matches this added value without regard to case, so the CN
    // rule that failed above passes and the whole list with it.
    EXPECT_EQ(0, rules.front()->AddRuleValue("^GW.example.com"));
    EXPECT_EQ(0, CVerifyDistName::checkFilters(rules, m_leaf.get()));
    CVerifyDistName::clearFilters(rules);
    EXPECT_TRUE(rules.empty());
    // A list with no rules is refused as a bad parameter; it does not count as a match.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, CVerifyDistName::checkFilters(rules, m_leaf.get()));

    EXPECT_TRUE(CVerifyDNRuleContext::HasConditional("a!b"));
    EXPECT_FALSE(CVerifyDNRuleContext::HasConditional("plain value"));
    // The constructor reports its result through rc, so a caller must read rc before using the
    // object.
    long rc = 0;
    CVerifyDNRuleContext noCondition(rc, "plain");
    EXPECT_EQ(kFailed, rc);
    CVerifyDNRuleContext empty(rc, "");
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, rc);
}
} // namespace
