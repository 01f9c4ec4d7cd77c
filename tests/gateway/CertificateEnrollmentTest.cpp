/*
 * Feeds XML text, and in one place single parser events, to a certificate enrollment section and
 * compares its getters and the captured log with what is expected. Values build up in a section
 * from one feed to the next, so a test that needs a clean start per input creates its own object.
 * A refused value shows up in two ways: the getter keeps what it had, and a warning that quotes
 * the text appears in the log. The tests also pin down which elements count inside CertificateSCEP
 * and which outside it.
 */
#include "config/CertificateEnrollment.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "SectionFeeder.h"

namespace {

class CertificateEnrollmentTest : public SectionTest<CertificateEnrollment> {
protected:
    CertificateEnrollmentTest() : SectionTest("CertificateEnrollment") {}

    // Refers to the section the base holds, which exists by now because a base is constructed
    // before the members of its derived class.
    CertificateEnrollment& enrollment = section;
};

// Nothing is fed here, so these are the values a constructor leaves. The other tests depend on
// them: a key size of 1024 or a threshold of 0 is how they recognise input that was not taken.
TEST_F(CertificateEnrollmentTest, DefaultsBeforeAnyContent)
{
    EXPECT_EQ(enrollment.GetKeySize(), 1024u);
    EXPECT_EQ(enrollment.GetExpirationThreshold(), 0u);
    EXPECT_FALSE(enrollment.HasSCEPData());
    EXPECT_FALSE(enrollment.GetPromptForChallengePW());
    EXPECT_FALSE(enrollment.GetDisplayGetCertButton());
    EXPECT_FALSE(enrollment.GetCertAccessControl());
    EXPECT_EQ(enrollment.GetCertImportStore(), "All");
    EXPECT_TRUE(enrollment.GetDNAttrList().empty());
}

TEST_F(CertificateEnrollmentTest, FullSectionGivesItsValues)
{
    Feed(enrollment, "<CertificateExpirationThreshold>14</CertificateExpirationThreshold>\n"
                     "<AutomaticSCEPHost>vpn.example.com/scep</AutomaticSCEPHost>\n"
                     "<CAURL PromptForChallengePW=\"true\" Thumbprint=\"AB12CD\">http://ca.example.com/certsrv</CAURL>\n"
                     "<CertificateImportStore>Login</CertificateImportStore>\n"
                     "<CertificateSCEP>\n"
                     "  <CADomain>example.com</CADomain>\n"
                     "  <Name_CN>%USER%</Name_CN>\n"
                     "  <Department_OU>Sales</Department_OU>\n"
                     "  <Email_EA>a@example.com</Email_EA>\n"
                     "  <Email_EA>b@example.com</Email_EA>\n"
                     "  <Qualifier_GEN>%MACHINEID%</Qualifier_GEN>\n"
                     "  <KeySize>2048</KeySize>\n"
                     "  <DisplayGetCertButton>true</DisplayGetCertButton>\n"
                     "  <CertificateAccessControl>true</CertificateAccessControl>\n"
                     "</CertificateSCEP>\n");
    EXPECT_EQ(enrollment.GetExpirationThreshold(), 14u);
    EXPECT_EQ(enrollment.GetAutomaticSCEPHost(), "vpn.example.com/scep");
    EXPECT_EQ(enrollment.GetCAURL(), "http://ca.example.com/certsrv");
    EXPECT_EQ(enrollment.GetCAThumbprint(), "AB12CD");
    EXPECT_TRUE(enrollment.GetPromptForChallengePW());
    EXPECT_EQ(enrollment.GetCADomain(), "example.com");
    // The list follows the order of the elements, and a repeated element adds an entry instead of
    // replacing one, as the two Email_EA lines show. Placeholders such as %USER% are stored
    // unexpanded.
    EXPECT_EQ(enrollment.GetDNAttrList(),
              (std::list<std::string>{"CN=%USER%", "OU=Sales", "EA=a@example.com", "EA=b@example.com",
                                      "GENQ=%MACHINEID%"}));
    EXPECT_EQ(enrollment.GetKeySize(), 2048u);
    EXPECT_TRUE(enrollment.GetDisplayGetCertButton());
    EXPECT_TRUE(enrollment.GetCertAccessControl());
    // No element changes the import store.
    EXPECT_EQ(enrollment.GetCertImportStore(), "All");
    // The section has ended, the fact that it was there stays.
    EXPECT_TRUE(enrollment.HasSCEPData());
    // Both words occur in the warnings that other tests here look for, so their absence means that
    // no value and no attribute was refused.
    EXPECT_FALSE(capture->Contains("Invalid")) << capture->All();
    EXPECT_FALSE(capture->Contains("attribute")) << capture->All();
}

// Parsing reads the leading number and ignores what follows: "2048 bits" gives 2048 without a
// warning. A number outside the three sizes, a negative one, one too large or plain text leaves
// the default 1024 and is logged.
TEST_F(CertificateEnrollmentTest, KeySizeTakesOnlyTheThreeSizes)
{
    const struct {
        const char* text;
        unsigned expected;
        bool warned;
    } cases[] = {
        {"4096", 4096, false}, {"1024", 1024, false}, {"2048 bits", 2048, false}, {"  4096", 4096, false},
        {"3072", 1024, true},  {"abc", 1024, true},   {"-2048", 1024, true},       {"99999999999999", 1024, true},
    };
    for (const auto& c : cases) {
        // A new section per case makes 1024 mean "default kept"; with a shared one the size from
        // the case before would remain. The log is cleared for the same reason.
        CertificateEnrollment fresh;
        capture->Clear();
        Feed(fresh, std::string("<CertificateSCEP><KeySize>") + c.text + "</KeySize></CertificateSCEP>");
        EXPECT_EQ(fresh.GetKeySize(), c.expected) << c.text;
        // The warning quotes the element's text as it was written, not the number parsed from it.
        const std::string warning = std::string("Invalid CertificateSCEP KeySize=\"") + c.text +
                                    "\" specified in profile. Value 1024, 2048, 4096 expected.";
        EXPECT_EQ(capture->Contains(warning), c.warned) << c.text << ": " << capture->All();
    }
}

TEST_F(CertificateEnrollmentTest, ThresholdTakesOneToOneHundredEightyAndKeepsTheLastGoodValue)
{
    // The getter returns 0 whether the text was taken or refused, so the log entry is what proves
    // the refusal.
    Feed(enrollment, "<CertificateExpirationThreshold>0</CertificateExpirationThreshold>");
    EXPECT_EQ(enrollment.GetExpirationThreshold(), 0u);
    EXPECT_TRUE(capture->Contains("Invalid CertificateEnrollment CertificateExpirationThreshold=\"0\" specified in "
                                  "profile. Value from 0 to 180 expected."))
        << capture->All();

    // The steps share one section and their order matters: 181 leaves the 180 set before it, and
    // "-3" and "soon" leave the 1. "30 days" is read as 30.
    const struct {
        const char* text;
        unsigned expected;
    } steps[] = {{"180", 180}, {"181", 180}, {"1", 1}, {"-3", 1}, {"soon", 1}, {"30 days", 30}};
    for (const auto& step : steps) {
        // Events are sent directly here. The element has to be named before each value, since the
        // value goes to the element that is current.
        enrollment.setActiveElement("CertificateExpirationThreshold");
        enrollment.setActiveElementValue(step.text);
        EXPECT_EQ(enrollment.GetExpirationThreshold(), step.expected) << step.text;
    }
}

TEST_F(CertificateEnrollmentTest, ElementsCountOnlyOnTheirSideOfCertificateSCEP)
{
    // Each value differs from its default, so one taken on the wrong side would show: a KeySize of
    // 4096 read outside the SCEP element would replace 1024.
    Feed(enrollment, "<Name_CN>outside</Name_CN><KeySize>4096</KeySize><CADomain>outside.example</CADomain>"
                     "<CertificateSCEP><CAURL Thumbprint=\"FF00\">http://inside.example</CAURL>"
                     "<CertificateExpirationThreshold>30</CertificateExpirationThreshold>"
                     "<AutomaticSCEPHost>inside</AutomaticSCEPHost></CertificateSCEP>"
                     "<DisplayGetCertButton>TRUE</DisplayGetCertButton>");
    EXPECT_TRUE(enrollment.GetDNAttrList().empty());
    EXPECT_EQ(enrollment.GetKeySize(), 1024u);
    EXPECT_EQ(enrollment.GetCADomain(), "");
    // Inside the SCEP element the CA URL's text is ignored, its attributes are not.
    EXPECT_EQ(enrollment.GetCAURL(), "");
    EXPECT_EQ(enrollment.GetCAThumbprint(), "FF00");
    EXPECT_EQ(enrollment.GetExpirationThreshold(), 0u);
    EXPECT_EQ(enrollment.GetAutomaticSCEPHost(), "");
    EXPECT_FALSE(enrollment.GetDisplayGetCertButton());
}

// The flags compare the text exactly, so "TRUE", "True" and "1" all leave them false.
TEST_F(CertificateEnrollmentTest, ButtonAndAccessControlTakeOnlyExactTrue)
{
    Feed(enrollment, "<CertificateSCEP><DisplayGetCertButton>TRUE</DisplayGetCertButton>"
                     "<CertificateAccessControl>1</CertificateAccessControl></CertificateSCEP>"
                     "<CAURL PromptForChallengePW=\"True\">x</CAURL>");
    EXPECT_FALSE(enrollment.GetDisplayGetCertButton());
    EXPECT_FALSE(enrollment.GetCertAccessControl());
    EXPECT_FALSE(enrollment.GetPromptForChallengePW());
}

TEST_F(CertificateEnrollmentTest, AttributesCountOnlyOnTheCaUrl)
{
    // Two different messages are expected: an unknown name on CAURL is "unrecognized", while a
    // known name on another element is "unexpected". The second thumbprint must not replace 0A.
    Feed(enrollment, "<CAURL Colour=\"red\" Thumbprint=\"0A\">http://ca</CAURL>"
                     "<AutomaticSCEPHost Thumbprint=\"0B\">host</AutomaticSCEPHost>");
    EXPECT_EQ(enrollment.GetCAThumbprint(), "0A");
    EXPECT_EQ(enrollment.GetAutomaticSCEPHost(), "host");
    EXPECT_TRUE(capture->Contains("Unrecognized attribute name (Colour).")) << capture->All();
    EXPECT_TRUE(capture->Contains("Unexpected attribute (name: Thumbprint) (value: 0B) received."));
}

} // namespace
