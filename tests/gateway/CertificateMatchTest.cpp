/*
 * Checks how a certificate match section turns profile rules into the filter strings, flags and
 * dump text that its getters return. Most tests feed an XML snippet to the fixture's section; one
 * sends the parser events by hand to reach orders that a snippet cannot produce. Rules are
 * collected in document order and formatted when a getter is called, so the order of elements is
 * also the order in each result. Input that is not understood is reported in the log, and
 * depending on its kind it is left out or used anyway.
 */
#include "config/CertificateMatch.h"

#include <gtest/gtest.h>

#include <string>

#include "SectionFeeder.h"

namespace {

class CertificateMatchTest : public SectionTest<CertificateMatch> {
protected:
    CertificateMatchTest() : SectionTest("CertificateMatch") {}

    // Another name for the base's section. Feed with one argument fills that section, while Feed
    // with two fills the object it is given.
    CertificateMatch& match = section;
};

// With no rules the filters are empty strings, yet the dump still prints its five headings.
TEST_F(CertificateMatchTest, EmptySectionGivesEmptyFiltersAndClearFlags)
{
    Feed("");
    EXPECT_EQ(match.getFormattedMatchKey(), "");
    EXPECT_EQ(match.getFormattedExtendedMatchKey(), "");
    EXPECT_EQ(match.getFormattedDistinguishedName(), "");
    EXPECT_EQ(match.getFormattedTemplateIdentifierMatching(), "");
    EXPECT_FALSE(match.isMatchOnlyCertsWithKU());
    EXPECT_FALSE(match.isMatchOnlyCertsWithEKU());
    EXPECT_EQ(match.dump(), "\nMatch Key:\nExtended Match Key:\nCustom Match Key:\nDistinguished Name Matching:"
                            "\nTemplate Identifier Matching:");
}

// An administrator's section with every kind of rule, as the profile holds it.
TEST_F(CertificateMatchTest, FullSectionGivesFiltersFlagsAndDump)
{
    // The four name definitions vary one attribute after another, including missing attributes and
    // values outside the usual spelling, so that the filter below shows both the defaults and the
    // fallbacks.
    Feed("<MatchKey>Digital_Signature</MatchKey>\n"
         "<MatchKey>Key_Encipherment</MatchKey>\n"
         "<ExtendedMatchKey>ClientAuth</ExtendedMatchKey>\n"
         "<CustomExtendedMatchKey>1.3.6.1.5.5.7.3.2</CustomExtendedMatchKey>\n"
         "<MatchOnlyCertsWithKU>true</MatchOnlyCertsWithKU>\n"
         "<MatchOnlyCertsWithEKU>true</MatchOnlyCertsWithEKU>\n"
         "<DistinguishedName>\n"
         "  <DistinguishedNameDefinition Operator=\"Equal\" Wildcard=\"Enabled\" MatchCase=\"Disabled\">\n"
         "    <Name>CN</Name>\n    <Pattern>Sales</Pattern>\n"
         "  </DistinguishedNameDefinition>\n"
         "  <DistinguishedNameDefinition>\n"
         "    <Name>ISSUER-O</Name>\n    <Pattern>Example Corp</Pattern>\n"
         "  </DistinguishedNameDefinition>\n"
         "  <DistinguishedNameDefinition Operator=\"NotEqual\" Wildcard=\"Enabled\">\n"
         "    <Name>OU</Name>\n    <Pattern>Guests</Pattern>\n"
         "  </DistinguishedNameDefinition>\n"
         "  <DistinguishedNameDefinition Operator=\"Different\" MatchCase=\"enabled\">\n"
         "    <Name>EA</Name>\n    <Pattern>a@example.com</Pattern>\n"
         "  </DistinguishedNameDefinition>\n"
         "</DistinguishedName>\n"
         "<TemplateIdentifier>\n"
         "  <TemplateIdentifierDefinition Operator=\"NotEqual\">1.2.3.4</TemplateIdentifierDefinition>\n"
         "  <TemplateIdentifierDefinition>5.6.7</TemplateIdentifierDefinition>\n"
         "  <TemplateIdentifierDefinition Operator=\"Include\">Machine</TemplateIdentifierDefinition>\n"
         "</TemplateIdentifier>\n");

    // Names become numbers in document order: Digital_Signature is 8 and Key_Encipherment is 6, as
    // the dump below also prints.
    EXPECT_EQ(match.getFormattedMatchKey(), "8,6");
    // Duplicates between named and custom OIDs are kept.
    EXPECT_EQ(match.getFormattedExtendedMatchKey(), "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.2");
    // Between name and pattern stand the operator marks. An operator other than Equal gives "!",
    // so "Different" acts like NotEqual; an enabled wildcard gives "*"; a MatchCase other than
    // exactly "Enabled" gives "^", which is why lower-case "enabled" yields "EA!^". With Equal, no
    // wildcard and case matching, the default, "=" is written.
    EXPECT_EQ(match.getFormattedDistinguishedName(), "CN*^Sales,ISSUER-O=Example Corp,OU!*Guests,EA!^a@example.com");
    // For templates the mark follows the value: "!" for NotEqual, "=" for Equal, which is also the
    // default, and ">" for Include.
    EXPECT_EQ(match.getFormattedTemplateIdentifierMatching(), "1.2.3.4!,5.6.7=,Machine>");
    EXPECT_TRUE(match.isMatchOnlyCertsWithKU());
    EXPECT_TRUE(match.isMatchOnlyCertsWithEKU());
    // The dump shows attribute values as the profile wrote them, such as "Different" and
    // "enabled", and fills in defaults where an attribute was absent. It therefore tells more than
    // the filter, where several spellings share one mark.
    EXPECT_EQ(match.dump(), "\nMatch Key:\n\tDigital_Signature\t(8)\n\tKey_Encipherment\t(6)"
                            "\nExtended Match Key:\n\tClientAuth\t(1.3.6.1.5.5.7.3.2)"
                            "\nCustom Match Key:\n\t1.3.6.1.5.5.7.3.2"
                            "\nDistinguished Name Matching:"
                            "\n\tWildcard : Enabled\tOperator : EqualMatchCase : Disabled\n\tName : CN\tPattern : Sales\n"
                            "\n\tWildcard : Disabled\tOperator : EqualMatchCase : Enabled\n\tName : ISSUER-O"
                            "\tPattern : Example Corp\n"
                            "\n\tWildcard : Enabled\tOperator : NotEqualMatchCase : Enabled\n\tName : OU"
                            "\tPattern : Guests\n"
                            "\n\tWildcard : Disabled\tOperator : DifferentMatchCase : enabled\n\tName : EA"
                            "\tPattern : a@example.com\n"
                            "\nTemplate Identifier Matching:"
                            "\n\tTemplate Value : 1.2.3.4\tOperator : NotEqual\n"
                            "\n\tTemplate Value : 5.6.7\tOperator : Equal\n"
                            "\n\tTemplate Value : Machine\tOperator : Include\n");
    EXPECT_FALSE(capture->Contains("Unrecognized")) << capture->All();
}

TEST_F(CertificateMatchTest, UnknownKeysAreLoggedAndLeftOutWhileKnownRepeatsStay)
{
    Feed("<MatchKey>Digital_Signature</MatchKey><MatchKey>Bogus_Usage</MatchKey>"
         "<MatchKey>Digital_Signature</MatchKey>"
         "<ExtendedMatchKey>NotAnEku</ExtendedMatchKey><ExtendedMatchKey>ServerAuth</ExtendedMatchKey>"
         "<ExtendedMatchKey>clientauth</ExtendedMatchKey>");
    // The unknown key between the two known ones leaves neither a gap nor an extra comma, and the
    // repeated key stays, giving "8,8".
    EXPECT_EQ(match.getFormattedMatchKey(), "8,8");
    // Names are compared with case, so "clientauth" is dropped although "ClientAuth" is a known
    // name.
    EXPECT_EQ(match.getFormattedExtendedMatchKey(), "1.3.6.1.5.5.7.3.1");
    EXPECT_TRUE(capture->Contains("Unrecognized certificate match key <Bogus_Usage> found.  Ignoring."))
        << capture->All();
    EXPECT_TRUE(capture->Contains("Unrecognized certificate extended match key <NotAnEku> found.  Dropping."));
    EXPECT_TRUE(capture->Contains("Unrecognized certificate extended match key <clientauth> found.  Dropping."));
    EXPECT_TRUE(capture->Contains("0xFE000009"));
}

// Each flag element overwrites the one before it, so true followed by false ends as false. Text
// other than exactly "true" sets the flag to false.
TEST_F(CertificateMatchTest, FlagsTakeOnlyExactTrueAndTheLastElementWins)
{
    const struct {
        const char* body;
        bool ku;
        bool eku;
    } cases[] = {
        {"<MatchOnlyCertsWithKU>True</MatchOnlyCertsWithKU><MatchOnlyCertsWithEKU>1</MatchOnlyCertsWithEKU>", false,
         false},
        {"<MatchOnlyCertsWithKU>true</MatchOnlyCertsWithKU><MatchOnlyCertsWithKU>false</MatchOnlyCertsWithKU>", false,
         false},
        {"<MatchOnlyCertsWithEKU>yes</MatchOnlyCertsWithEKU><MatchOnlyCertsWithEKU>true</MatchOnlyCertsWithEKU>",
         false, true},
    };
    for (const auto& c : cases) {
        // A fresh section per case keeps a flag set by one row from leaking into the next.
        CertificateMatch fresh;
        Feed(fresh, c.body);
        EXPECT_EQ(fresh.isMatchOnlyCertsWithKU(), c.ku) << c.body;
        EXPECT_EQ(fresh.isMatchOnlyCertsWithEKU(), c.eku) << c.body;
    }
}

// A definition needs both a name and a pattern to enter the filter. The first one stands outside
// DistinguishedName, so its name and pattern are not taken.
TEST_F(CertificateMatchTest, IncompleteOrStrayDistinguishedNameRulesStayOutOfTheFilter)
{
    Feed("<DistinguishedNameDefinition><Name>CN</Name><Pattern>Outside</Pattern></DistinguishedNameDefinition>"
         "<DistinguishedName>"
         "<DistinguishedNameDefinition><Name>CN</Name></DistinguishedNameDefinition>"
         "<DistinguishedNameDefinition><Pattern>NoName</Pattern></DistinguishedNameDefinition>"
         "<DistinguishedNameDefinition><Name>CN</Name><Pattern>a,b</Pattern></DistinguishedNameDefinition>"
         "</DistinguishedName>");
    // The pattern's comma is copied as it stands.
    EXPECT_EQ(match.getFormattedDistinguishedName(), "CN=a,b");
    // The incomplete rules are still stored: one from outside the element and three from inside
    // make four, although the filter uses just the last.
    ASSERT_EQ(match.getDistinguishedNames().size(), 4u);
    EXPECT_EQ(match.getDistinguishedNames().front()->m_pattern, "");
    // An incomplete rule adds a bare line start to the dump. Three of them precede the one
    // complete rule, hence the three empty entries before "Wildcard".
    EXPECT_NE(match.dump().find("\nDistinguished Name Matching:\n\t\n\t\n\t\n\tWildcard : Disabled"),
              std::string::npos)
        << match.dump();
}

TEST_F(CertificateMatchTest, UnrecognisedNameIsWarnedAndUsedAnyway)
{
    Feed("<DistinguishedName><DistinguishedNameDefinition><Name>UID</Name><Pattern>42</Pattern>"
         "</DistinguishedNameDefinition></DistinguishedName>");
    // Unlike an unknown match key, an unknown distinguished name stays in the filter; the log
    // entry is the one sign that it was not recognised.
    EXPECT_EQ(match.getFormattedDistinguishedName(), "UID=42");
    EXPECT_TRUE(capture->Contains("Unrecognized distinguished name <UID> found.  Using anyway.")) << capture->All();
    // The check judges the name passed in, not the rule's own, so the UID rule serves here merely
    // as an object to call it on. Case counts: "cn" is refused.
    EXPECT_TRUE(match.getDistinguishedNames().front()->isDNValid("ISSUER-EA"));
    EXPECT_FALSE(match.getDistinguishedNames().front()->isDNValid("cn"));
}

TEST_F(CertificateMatchTest, AttributesOutsideTheirDefinitionOrUnknownAreLoggedAndEmptyValuesIgnored)
{
    Feed("<MatchKey Critical=\"yes\">CRL_Sign</MatchKey>"
         "<DistinguishedName>"
         "<DistinguishedNameDefinition Operator=\"\" Colour=\"red\" Wildcard=\"Enabled\">"
         "<Name Operator=\"NotEqual\">CN</Name><Pattern>x</Pattern></DistinguishedNameDefinition>"
         "</DistinguishedName>"
         "<TemplateIdentifier><TemplateIdentifierDefinition Operator=\"\" Kind=\"v2\">T1"
         "</TemplateIdentifierDefinition></TemplateIdentifier>");
    // The empty operator keeps the default; the attribute on Name reaches no rule.
    EXPECT_EQ(match.getFormattedDistinguishedName(), "CN*x");
    // An empty Operator keeps the default "=", and the unknown attribute Kind does not disturb the
    // rule's text.
    EXPECT_EQ(match.getFormattedTemplateIdentifierMatching(), "T1=");
    // A stray attribute on MatchKey is logged, but the element's text still counts.
    EXPECT_EQ(match.getFormattedMatchKey(), "2");
    EXPECT_TRUE(capture->Contains("Unexpected attribute (name: Critical) (value: yes) received.")) << capture->All();
    EXPECT_TRUE(capture->Contains("Unexpected attribute (name: Operator) (value: NotEqual) received."));
    EXPECT_TRUE(capture->Contains("Unrecognized attribute name (Colour)."));
    EXPECT_TRUE(capture->Contains("Unrecognized attribute name (Kind)."));
}

// Event sequences the reader can produce that an XML snippet cannot show.
TEST_F(CertificateMatchTest, EventOrderCornerCases)
{
    // Text after the current element's text was taken reaches nothing.
    match.setActiveElement("MatchKey");
    match.setActiveElementValue("CRL_Sign");
    // The first value used up the current element, so this text has nowhere to go. Had it been
    // taken, the result would hold a second number after the 2.
    match.setActiveElementValue("Key_Cert_Sign");
    EXPECT_EQ(match.getFormattedMatchKey(), "2");

    // A second definition start without an end keeps filling the same rule.
    match.setActiveElement("TemplateIdentifier");
    match.setActiveElement("TemplateIdentifierDefinition");
    match.setAttribute("Operator", "NotEqual");
    // No end event came for the first definition, so no second rule is started. The NotEqual set
    // before this call therefore still applies to the value T9.
    match.setActiveElement("TemplateIdentifierDefinition");
    match.setActiveElementValue("T9");
    match.setEndElement("TemplateIdentifierDefinition");
    match.setEndElement("TemplateIdentifier");
    EXPECT_EQ(match.getTemplateIdentifiers().size(), 1u);
    EXPECT_EQ(match.getFormattedTemplateIdentifierMatching(), "T9!");

    // The last rule stays current after its definition ends, until the section ends.
    match.setActiveElement("DistinguishedName");
    match.setActiveElement("DistinguishedNameDefinition");
    // Ending the definition does not let go of the rule: the name and pattern that follow are
    // still stored in it.
    match.setEndElement("DistinguishedNameDefinition");
    match.setActiveElement("Name");
    match.setActiveElementValue("C");
    match.setActiveElement("Pattern");
    match.setActiveElementValue("DE");
    // Ending the section is what releases the rule, so the pattern sent afterwards must not
    // replace DE.
    match.setEndElement("DistinguishedName");
    match.setActiveElement("Pattern");
    match.setActiveElementValue("ignored");
    EXPECT_EQ(match.getFormattedDistinguishedName(), "C=DE");
}

TEST_F(CertificateMatchTest, FormattedKeyWritesUnknownNamesAsTheyStand)
{
    // A small table made here keeps the expected text independent of the class's own key tables.
    const CertificateMatch::KeyTable table{{"A", "1"}};
    // A name without an entry is copied and logged rather than dropped, so the result has as many
    // parts as the list has names.
    EXPECT_EQ(CertificateMatch::getFormattedKey({"A", "B", "A"}, table), "1,B,1");
    EXPECT_TRUE(capture->Contains(
        "The cert match tag <B> is not recognized. Validate profile using PellionProfile.xsd"))
        << capture->All();
    // The warning about B is removed first; otherwise the check for an empty log below would fail
    // on it.
    capture->Clear();
    // With an empty table there is nothing to look up: names pass through as they are and no
    // warning is written. An empty list gives an empty string.
    EXPECT_EQ(CertificateMatch::getFormattedKey({"x", "y"}, {}), "x,y");
    EXPECT_EQ(CertificateMatch::getFormattedKey({}), "");
    EXPECT_TRUE(capture->Records().empty());
}

} // namespace
