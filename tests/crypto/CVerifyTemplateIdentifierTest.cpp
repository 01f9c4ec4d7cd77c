// Certificate-template filters against certificates whose template
// extensions come from an openssl configuration.
#include "crypto/CVerifyTemplateIdentifier.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <string>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"

namespace c_verify_template_identifier_test {

namespace {
// The answer of a usable filter that the certificate does not satisfy; the other error codes in
// these tests stand for filters or arguments that could not be used.
constexpr long kNoMatch = VERIFYTEMPLATEIDENTIFIER_ERROR_FAILED_MATCH;
// Refers to the section [ti], so it works only together with kInformationBody.
const std::string kInformation = "1.3.6.1.4.1.311.21.7 = ASN1:SEQUENCE:ti\n";
// Opens a new configuration section, so it must come last: an extension line placed after it would
// belong to [ti] and not to the certificate's extensions. That is why "both" puts kName in front.
const std::string kInformationBody =
    "[ti]\nid = OID:1.3.6.1.4.1.311.21.8.1.2\nmajor = INTEGER:100\nminor = INTEGER:3\n";
const std::string kName = "1.3.6.1.4.1.311.20.2 = ASN1:BMPSTRING:WebServer\n";

// Holds one certificate for each state of the two template extensions: either one, both, neither,
// and each of them with content that cannot be read.
class TemplateRules : public CertificateFixture {
protected:
    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the base class has to be called by
        // hand, and before the first certificate is made.
        CertificateFixture::SetUp();
        make("information", kInformation + kInformationBody);
        make("name", kName);
        make("both", kName + kInformation + kInformationBody);
        make("none", "");
        // This and the next certificate give their value as raw DER, because the ASN1: form would
        // produce a well-formed one.
        make("odd-name", "1.3.6.1.4.1.311.20.2 = DER:1e03574562\n");
        make("bad-oid", "1.3.6.1.4.1.311.21.7 = DER:3009060180020164020103\n");
    }

    // A failed ASSERT leaves only this helper; SetUp goes on and tries the remaining certificates.
    void make(const std::string& name, const std::string& extensions)
    {
        CertRecipe recipe;
        recipe.extensions = extensions;
        ASSERT_TRUE(Make(name, recipe));
    }

    // EXPECT is used because ASSERT cannot stand in a function that returns a value; the
    // certificate's name in the message separates a loading problem from a wrong answer.
    long Verify(const char* filter, const std::string& certificate)
    {
        TestX509Ptr x509 = m_maker.Load(certificate);
        EXPECT_TRUE(x509) << certificate;
        return CVerifyTemplateIdentifier::Verify(filter, x509.get());
    }
};

// "=" wants an extension text that begins with the value, ">" one that contains it, and "!" wants
// the value in neither extension: "Web!" fails on "both" although the OID text has no Web in it.
// Matching respects case.
TEST_F(TemplateRules, FiltersAsTheTableSays)
{
    // An element without a condition is a further value for the rule before it, so
    // "User=,WebServer" accepts either name. As the first element it has no rule to join, which is
    // the null-pointer error. An empty element is a parser error at the start or in the middle,
    // but a trailing comma is accepted. Outer blanks and text after the condition do not count.
    const struct {
        const char* filter;
        const char* certificate;
        long expected;
    } cases[] = {
        {"1.3.6.1.4.1.311.21.8.1.2=", "information", 0},
        {"1.3.6.1.4.1.311.21.8.1=", "information", 0},
        {"1.3.6.1.4.1.311.21.8.1.2!", "information", kNoMatch},
        {"21.8.1>", "information", 0},
        {"21.8.9>", "information", kNoMatch},
        {"WebServer=", "name", 0},
        {"Web=", "name", 0},
        {"webserver=", "name", kNoMatch},
        {"User!", "name", 0},
        {"Server>", "name", 0},
        {"WebServer=,User", "name", 0},
        {"User=,WebServer", "name", 0},
        {"User=,Admin", "name", kNoMatch},
        {"WebServer=,1.3.6.1.4.1.311.21.8.1>", "both", 0},
        {"Web!", "both", kNoMatch},
        {"1.3.6!", "both", kNoMatch},
        {"Mail!,1.3.6.1.4.1.311.21.8.1.2=", "both", 0},
        {"WebServer=", "none", kNoMatch},
        {"Server>", "none", kNoMatch},
        {"User!", "none", 0},
        {"  WebServer=  ", "name", 0},
        {"WebServer=anything after the condition", "name", 0},
        {"A=,", "name", kNoMatch},
        {"W>", "odd-name", kNoMatch},
        {"W!", "odd-name", 0},
        {"1.3>", "bad-oid", kNoMatch},
        {"1!", "bad-oid", 0},
        {"User,WebServer=", "name", VERIFYTEMPLATEIDENTIFIER_ERROR_NULL_POINTER},
        {"plain", "name", VERIFYTEMPLATEIDENTIFIER_ERROR_NULL_POINTER},
        {"A=,,B=", "name", VERIFYTEMPLATEIDENTIFIER_ERROR_PARSER_FAIL},
        {",A=", "name", VERIFYTEMPLATEIDENTIFIER_ERROR_PARSER_FAIL},
        {"=x", "name", VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER},
        {"", "name", VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, Verify(c.filter, c.certificate)) << c.filter << " on " << c.certificate;
    EXPECT_EQ(VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER, CVerifyTemplateIdentifier::Verify(nullptr, nullptr));
}

// Looks below the filters at the text they compare: both kinds of extension are turned into a
// UTF-16 string, and one that cannot be read becomes an empty string plus a log line.
TEST_F(TemplateRules, ExtensionContentIsReadAsText)
{
    ScopedLogCapture capture;
    TestLogFront front;
    long rc = -1;
    CVerifyTIRuleContext rule(rc, "x=");
    ASSERT_EQ(0, rc);

    TestX509Ptr both = m_maker.Load("both");
    // OBJ_txt2nid gives 0 for text it cannot resolve, so the two ASSERTs below keep the lookups
    // from running with an undefined NID.
    const int nameNid = OBJ_txt2nid("1.3.6.1.4.1.311.20.2");
    const int infoNid = OBJ_txt2nid("1.3.6.1.4.1.311.21.7");
    ASSERT_GT(nameNid, 0);
    ASSERT_GT(infoNid, 0);
    short nid = static_cast<short>(nameNid);
    EXPECT_EQ(u"WebServer", CVerifyTIRuleContext::getDataFromExtension(
                                CVerifyTIRuleContext::getExtensionFromOID(both.get(), nid)));
    nid = static_cast<short>(infoNid);
    // Only the OID of the sequence becomes text; the major and minor numbers beside it are left
    // out, so a filter cannot match on them.
    EXPECT_EQ(u"1.3.6.1.4.1.311.21.8.1.2", CVerifyTIRuleContext::getDataFromExtension(
                                               CVerifyTIRuleContext::getExtensionFromOID(both.get(), nid)));
    EXPECT_TRUE(capture->Contains("Template Information OID: 1.3.6.1.4.1.311.21.8.1.2"));

    // The empty text explains two rows of the table above: on "odd-name", "W>" finds nothing to
    // match, and "W!" holds for the same reason.
    TestX509Ptr odd = m_maker.Load("odd-name");
    nid = static_cast<short>(nameNid);
    EXPECT_EQ(u"", CVerifyTIRuleContext::getDataFromExtension(CVerifyTIRuleContext::getExtensionFromOID(odd.get(), nid)));
    EXPECT_TRUE(capture->Contains("Invalid BMPString length."));
    TestX509Ptr badOid = m_maker.Load("bad-oid");
    nid = static_cast<short>(infoNid);
    EXPECT_EQ(u"",
              CVerifyTIRuleContext::getDataFromExtension(CVerifyTIRuleContext::getExtensionFromOID(badOid.get(), nid)));
    EXPECT_TRUE(capture->Contains("Failed to parse OID in Template Information."));

    // A missing extension passes through both calls: the lookup gives null, and reading null gives
    // an empty string. The calls can therefore be nested without a check between them.
    nid = 0;
    EXPECT_EQ(nullptr, CVerifyTIRuleContext::getExtensionFromOID(both.get(), nid));
    EXPECT_EQ(u"", CVerifyTIRuleContext::getDataFromExtension(nullptr));
}

// Takes Verify apart into parsing and checking, to reach states that a filter string alone cannot
// produce.
TEST_F(TemplateRules, ParsedRulesAndTheirChecks)
{
    std::list<CVerifyTIRuleContext*> rules;
    // Parsing an empty filter succeeds with no rules; it is checkFilters that turns the empty list
    // into an error.
    ASSERT_EQ(0, CVerifyTemplateIdentifier::parseTIFilter("", rules));
    EXPECT_TRUE(rules.empty());
    TestX509Ptr name = m_maker.Load("name");
    EXPECT_EQ(VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER, CVerifyTemplateIdentifier::checkFilters(rules, name.get()));

    // Three elements make two rules: " WebServer" has no condition and joins "Admin=" as a second
    // value, while "Web>" starts a rule of its own.
    ASSERT_EQ(0, CVerifyTemplateIdentifier::parseTIFilter("Admin=, WebServer,Web>", rules));
    ASSERT_EQ(2u, rules.size());
    // The value keeps its blank: " WebServer" is no prefix of the name.
    EXPECT_EQ(kNoMatch, rules.front()->CheckRule(name.get()));
    EXPECT_EQ(0, rules.back()->CheckRule(name.get()));
    EXPECT_EQ(VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER, rules.back()->CheckRule(nullptr));
    // The null entry stands last on purpose. The rules are checked in order and must all hold, so
    // the failing first rule answers before the null is reached.
    rules.push_back(nullptr);
    EXPECT_EQ(kNoMatch, CVerifyTemplateIdentifier::checkFilters(rules, name.get()));
    // Without the blank the value fits, so the first two rules now hold and the check gets as far
    // as the null entry.
    rules.front()->AddRuleValue("WebServer");
    EXPECT_EQ(VERIFYTEMPLATEIDENTIFIER_ERROR_NULL_POINTER, CVerifyTemplateIdentifier::checkFilters(rules, name.get()));
    CVerifyTemplateIdentifier::clearFilters(rules);
    EXPECT_TRUE(rules.empty());

    // The constructor reports through rc, which starts as 0 here so that the error must have come
    // from it. Through Verify the same text gives the null-pointer code instead, as the table
    // shows.
    long rc = 0;
    CVerifyTIRuleContext noCondition(rc, "plain");
    EXPECT_EQ(VERIFYTEMPLATEIDENTIFIER_ERROR_OPERATOR_NOT_FOUND, rc);
    EXPECT_TRUE(CVerifyTIRuleContext::HasConditional("a>b"));
    EXPECT_FALSE(CVerifyTIRuleContext::HasConditional("a*b"));
}
} // namespace

}  // namespace c_verify_template_identifier_test
