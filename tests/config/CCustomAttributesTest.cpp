/*
 * Checks how CCustomAttributes turns the children of a custom-attr element into typed answers,
 * defaults and log lines. The fixture builds the object either from a whole gateway reply, parsed
 * into its tree, or from an element made by hand with a single child. The first test reads many
 * getters from one reply; the others take the empty element, single values, the lifetime of the
 * source element and the static list of post-tunnel names. Log text is looked up in the fixture's
 * capture.
 */
#include "config/CCustomAttributes.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>

#include "CapturingLogSink.h"
#include "config/XmlHierarchicalMgr.h"
#include "config/XmlParser.h"

namespace {

// A gateway's "complete" reply, parsed as the gateway layer parses it: untrimmed.
const std::string kReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<config-auth client=\"vpn\" type=\"complete\"><session-token>tok</session-token>"
    "<config client=\"vpn\" type=\"private\"><opaque is-for=\"vpn-client\"><custom-attr>"
    "<DeferredUpdateAllowed>true</DeferredUpdateAllowed>"
    "<DeferredUpdateMinimumVersion>4.10.1</DeferredUpdateMinimumVersion>"
    "<DeferredUpdateDismissTimeout>300</DeferredUpdateDismissTimeout>"
    "<DeferredUpdateDismissResponse>defer</DeferredUpdateDismissResponse>"
    "<SkipUpdateOnUnsupportedOS>FALSE</SkipUpdateOnUnsupportedOS>"
    "<perapp>line1\nline2&#13;\nline3</perapp><perapp>b</perapp>"
    "<BypassVirtualSubnetsOnlyV6>true</BypassVirtualSubnetsOnlyV6>"
    "<dynamic-split-exclude-domains>a.example,b.example</dynamic-split-exclude-domains>"
    "<DSCPPreservationAllowed>false</DSCPPreservationAllowed>"
    "<TunnelOptimizationsEnabled> true</TunnelOptimizationsEnabled>"
    "<UseLocalProfileAsAlternative>true</UseLocalProfileAsAlternative>"
    "<UseLocalProfileAsAlternative>false</UseLocalProfileAsAlternative>"
    "<circumvent-host-filtering>True</circumvent-host-filtering>"
    "<NotAKnownAttr>x</NotAKnownAttr>"
    "</custom-attr></opaque></config></config-auth>\n";

// GoogleTest makes a new fixture for each test, so neither the parsed tree nor the captured log
// carries over from one test to the next.
class CCustomAttributesTest : public ::testing::Test {
protected:
    // The "custom-attr" element of a reply, or an empty one.
    std::unique_ptr<CCustomAttributes> FromReply(const std::string& reply)
    {
        // The false argument leaves the text untrimmed, which the " true" case in the reply relies
        // on.
        XmlParser parser(&tree, false);
        EXPECT_EQ(parser.parseXml(reply), 0);
        const XmlHierarchicalElement* element = tree.getDescendant("custom-attr", "", "");
        EXPECT_NE(element, nullptr);
        // EXPECT_NE does not stop the test, so a missing element is replaced by an empty one here
        // instead of being dereferenced.
        return std::make_unique<CCustomAttributes>(element != nullptr ? *element
                                                                      : XmlHierarchicalElement("custom-attr"));
    }
    // Builds the attributes from an element with one child. That element is a local and is gone on
    // return, so callers depend on the object having its own copy, which
    // TheAttributesKeepTheirOwnCopy checks.
    std::unique_ptr<CCustomAttributes> WithChild(const std::string& name, const std::string& value)
    {
        XmlHierarchicalElement element("custom-attr");
        // Handed to the element and not deleted here.
        auto* child = new XmlHierarchicalElement(name);
        child->setElementValue(value);
        element.addChildElement(child);
        return std::make_unique<CCustomAttributes>(element);
    }

    // Members are built in this order and destroyed in reverse, so the capture exists before the
    // log front and outlives it.
    ScopedLogCapture capture;
    TestLogFront front;
    XmlHierarchicalMgr tree;
};

TEST_F(CCustomAttributesTest, GettersAnswerFromAGatewayReply)
{
    const auto attributes = FromReply(kReply);
    EXPECT_TRUE(attributes->IsDeferredUpdateAllowed());
    EXPECT_EQ(attributes->GetDeferredUpdateMinimumVersion(), "4.10.1");
    // The reply has no compliance module version, so the default comes back and not the 4.10.1 of
    // the plain attribute.
    EXPECT_EQ(attributes->GetComplianceModuleDeferredUpdateMinimumVersion(), "0.0.0");
    unsigned seconds = 0;
    EXPECT_TRUE(attributes->IsDeferredUpdateAutoDismissEnabled(seconds));
    // 300 is the highest timeout accepted, so this also covers the upper bound.
    EXPECT_EQ(seconds, 300u);
    EXPECT_TRUE(attributes->DeferUpdateOnAutoDismiss());
    EXPECT_TRUE(attributes->IsSkipUpdateOnUnsupportedOS()); // only the exact "false" turns it off
    // Two perapp children give two entries in document order. The line feeds are gone from the
    // first, while the carriage return written as &#13; stays.
    EXPECT_EQ(attributes->GetPerAppPolicyBlob(), (std::vector<std::string>{"line1line2\rline3", "b"}));
    EXPECT_TRUE(attributes->BypassVirtualSubnetsOnly(ADDR_FAMILY_IPV6));
    // The reply sets the V6 attribute alone. That is enough for ANY, but not for IPV4, and NONE
    // stays false.
    EXPECT_TRUE(attributes->BypassVirtualSubnetsOnly(ADDR_FAMILY_ANY));
    EXPECT_FALSE(attributes->BypassVirtualSubnetsOnly(ADDR_FAMILY_IPV4));
    EXPECT_FALSE(attributes->BypassVirtualSubnetsOnly(ADDR_FAMILY_NONE));
    EXPECT_EQ(attributes->GetDynamicSplitExcludeDomains(), "a.example,b.example");
    EXPECT_EQ(attributes->GetDynamicSplitIncludeDomains(), "");
    EXPECT_FALSE(attributes->IsDSCPPreservationAllowed());
    EXPECT_FALSE(attributes->IsTunnelOptimizationsEnabled()); // " true" is not "true"
    EXPECT_TRUE(attributes->UseLocalProfileAsAlternative());  // the first of two children
    EXPECT_FALSE(attributes->IsCircumventHostFiltering());    // case counts
    // The reply does allow the plain deferred update, so this shows that the two attributes are
    // kept apart.
    EXPECT_FALSE(attributes->IsComplianceModuleDeferredUpdateAllowed());

    EXPECT_TRUE(capture->Contains("Found custom attribute perapp=line1"));
    EXPECT_TRUE(capture->Contains("Found custom attribute DeferredUpdateAllowed=true"));
    EXPECT_TRUE(capture->Contains("Ignoring unknown custom attribute NotAKnownAttr=x"));
    // A known name must not be logged as unknown as well.
    EXPECT_FALSE(capture->Contains("Ignoring unknown custom attribute perapp"));
    EXPECT_TRUE(attributes->isValidAttribute("perapp"));
    EXPECT_FALSE(attributes->isValidAttribute("NotAKnownAttr"));
    // Names are matched with case, so "PerApp" is not "perapp".
    EXPECT_FALSE(attributes->isValidAttribute("PerApp"));
}

// With no children, three switches are on and the other getters checked here give false, "0.0.0"
// or empty.
TEST_F(CCustomAttributesTest, AnEmptyElementGivesEveryDefault)
{
    const CCustomAttributes attributes{XmlHierarchicalElement("custom-attr")};
    EXPECT_TRUE(attributes.IsSkipUpdateOnUnsupportedOS());
    EXPECT_TRUE(attributes.IsDSCPPreservationAllowed());
    EXPECT_TRUE(attributes.IsTunnelOptimizationsEnabled());
    // Joined into one value, so a failure tells that some getter was true but not which one.
    const bool anyOtherTrue =
        attributes.IsDeferredUpdateAllowed() || attributes.IsComplianceModuleDeferredUpdateAllowed() ||
        attributes.DeferUpdateOnAutoDismiss() || attributes.UseLocalProfileAsAlternative() ||
        attributes.IsCircumventHostFiltering() || attributes.IsTunnelFromAnySource() ||
        attributes.IsSkipDhcpServerRoute() || attributes.IsMgmtTunnelAllAllowed() ||
        attributes.IsBypassDstCnameCorrelation() || attributes.IsOMtuCachingEnabled() ||
        attributes.BypassVirtualSubnetsOnly(ADDR_FAMILY_IPV4) || attributes.BypassVirtualSubnetsOnly(ADDR_FAMILY_IPV6) ||
        attributes.IsSplitTunnelUnrestrictedProxy() || attributes.IsSplitExcludeFailover() ||
        attributes.IsSplitTunnelPublicDnsFailoverDisabled();
    EXPECT_FALSE(anyOtherTrue);
    EXPECT_EQ(attributes.GetDeferredUpdateMinimumVersion(), "0.0.0");
    EXPECT_EQ(attributes.GetComplianceModuleDeferredUpdateMinimumVersion(), "0.0.0");
    EXPECT_EQ(attributes.GetDynamicSplitExcludeDomains(), "");
    EXPECT_EQ(attributes.GetSplitDnsExcludeDomains(), "");
    EXPECT_TRUE(attributes.GetPerAppPolicyBlob().empty());
    // 42 is a marker: without a timeout the getter must return false and leave the caller's
    // variable as it was.
    unsigned seconds = 42;
    EXPECT_FALSE(attributes.IsDeferredUpdateAutoDismissEnabled(seconds));
    EXPECT_EQ(seconds, 42u);
}

TEST_F(CCustomAttributesTest, DismissTimeoutIsAWholeNumberFromZeroTo300)
{
    // In the rejected rows, 42 is the starting value and means that nothing was written. They
    // cover a number just above the range, a sign, trailing text, empty text, an exponent and a
    // hex prefix. 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits and pass as a valid
    // timeout if overflow went unnoticed.
    const struct {
        const char* text;
        bool enabled;
        unsigned seconds;
    } cases[] = {
        {"300", true, 300}, {"0", true, 0},     {"45", true, 45},   {"301", false, 42},
        {"-1", false, 42},  {"30s", false, 42}, {"", false, 42},    {"4294967297", false, 42},
        {"1e2", false, 42}, {"0x10", false, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Set anew for each row, so a value written by an earlier row cannot hide a missing or
        // unwanted write.
        unsigned seconds = 42;
        EXPECT_EQ(WithChild("DeferredUpdateDismissTimeout", c.text)->IsDeferredUpdateAutoDismissEnabled(seconds),
                  c.enabled);
        EXPECT_EQ(seconds, c.seconds);
    }
}

// Each boolean getter reads its own child: "true" turns it on, anything else off.
TEST_F(CCustomAttributesTest, EachBooleanGetterReadsItsOwnChild)
{
    using Getter = bool (CCustomAttributes::*)() const;
    // Pairs each child name with the getter that must read it, so a getter bound to another name
    // fails. DSCPPreservationAllowed and TunnelOptimizationsEnabled are on when absent; for them
    // the two false checks are what prove that the child is read. For the rest, which are off when
    // absent, the "true" check does so.
    const struct {
        const char* name;
        Getter getter;
    } cases[] = {
        {"DeferredUpdateAllowed", &CCustomAttributes::IsDeferredUpdateAllowed},
        {"DeferredUpdateAllowed_ComplianceModule", &CCustomAttributes::IsComplianceModuleDeferredUpdateAllowed},
        {"UseLocalProfileAsAlternative", &CCustomAttributes::UseLocalProfileAsAlternative},
        {"circumvent-host-filtering", &CCustomAttributes::IsCircumventHostFiltering},
        {"tunnel-from-any-source", &CCustomAttributes::IsTunnelFromAnySource},
        {"no-dhcp-server-route", &CCustomAttributes::IsSkipDhcpServerRoute},
        {"ManagementTunnelAllAllowed", &CCustomAttributes::IsMgmtTunnelAllAllowed},
        {"DSCPPreservationAllowed", &CCustomAttributes::IsDSCPPreservationAllowed},
        {"TunnelOptimizationsEnabled", &CCustomAttributes::IsTunnelOptimizationsEnabled},
        {"BypassDstCnameCorrelation", &CCustomAttributes::IsBypassDstCnameCorrelation},
        {"OMtuCachingEnabled", &CCustomAttributes::IsOMtuCachingEnabled},
        {"SplitTunnelUnrestrictedProxy", &CCustomAttributes::IsSplitTunnelUnrestrictedProxy},
        {"SplitExcludeFailoverEnabled", &CCustomAttributes::IsSplitExcludeFailover},
        {"NoSplitTunnelPublicDnsFailover", &CCustomAttributes::IsSplitTunnelPublicDnsFailoverDisabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outer parentheses are needed because a call binds tighter than the member pointer
        // operator. The temporary object lives until the call has returned.
        EXPECT_TRUE((*WithChild(c.name, "true").*c.getter)());
        EXPECT_FALSE((*WithChild(c.name, "TRUE").*c.getter)());
        EXPECT_FALSE((*WithChild(c.name, "1").*c.getter)());
    }
    // Kept out of the table because it follows the opposite rule: the exact "false" turns it off,
    // and other text such as "no" leaves it on.
    EXPECT_FALSE(WithChild("SkipUpdateOnUnsupportedOS", "false")->IsSkipUpdateOnUnsupportedOS());
    EXPECT_TRUE(WithChild("SkipUpdateOnUnsupportedOS", "no")->IsSkipUpdateOnUnsupportedOS());
    // The response is compared with case: "defer" in the reply counts, "Defer" does not.
    EXPECT_FALSE(WithChild("DeferredUpdateDismissResponse", "Defer")->DeferUpdateOnAutoDismiss());
    // An empty version is treated like a missing one and gives the default.
    EXPECT_EQ(WithChild("DeferredUpdateMinimumVersion", "")->GetDeferredUpdateMinimumVersion(), "0.0.0");
    EXPECT_EQ(WithChild("split-dns-exclude-domains", "x.example")->GetSplitDnsExcludeDomains(), "x.example");
    EXPECT_EQ(WithChild("dynamic-split-include-domains", "y.example")->GetDynamicSplitIncludeDomains(), "y.example");
    EXPECT_EQ(WithChild("DeferredUpdateMinimumVersion_ComplianceModule", "4.3")
                  ->GetComplianceModuleDeferredUpdateMinimumVersion(),
              "4.3");
}

TEST_F(CCustomAttributesTest, TheAttributesKeepTheirOwnCopy)
{
    // Held by pointer so that the test can destroy it before the attributes are read.
    auto element = std::make_unique<XmlHierarchicalElement>("custom-attr");
    auto* child = new XmlHierarchicalElement("perapp");
    child->setElementValue("p");
    element->addChildElement(child);
    const CCustomAttributes attributes(*element);
    // The source element is gone before the first getter call, so an object that kept a reference
    // to it would read freed memory here.
    element.reset();
    EXPECT_EQ(attributes.GetPerAppPolicyBlob(), std::vector<std::string>{"p"});
}

TEST_F(CCustomAttributesTest, PostTunnelListReplacesTheGivenList)
{
    // Starts with one foreign name and one that belongs in the result. Appending would leave
    // "stale" in place and list "perapp" twice.
    std::list<std::string> names = {"stale", "perapp"};
    CCustomAttributes::GetPostTunnelCustomAttributes(names);
    // List equality compares element by element, so the order of the names is checked along with
    // their presence.
    const std::list<std::string> expected = {
        "circumvent-host-filtering",    "tunnel-from-any-source",        "no-dhcp-server-route",
        "DSCPPreservationAllowed",      "dynamic-split-exclude-domains", "dynamic-split-include-domains",
        "BypassDstCnameCorrelation",    "split-dns-exclude-domains",     "perapp",
        "ManagementTunnelAllAllowed",   "OMtuCachingEnabled",            "SplitTunnelUnrestrictedProxy",
        "SplitExcludeFailoverEnabled",  "NoSplitTunnelPublicDnsFailover", "BypassVirtualSubnetsOnlyV4",
        "BypassVirtualSubnetsOnlyV6",
    };
    EXPECT_EQ(names, expected);
    // An element without children is enough, as validity depends on the name and not on what a
    // gateway sent. The loop makes sure that a name added to the post-tunnel list is also a known
    // attribute.
    const CCustomAttributes attributes{XmlHierarchicalElement("custom-attr")};
    for (const std::string& name : names)
        EXPECT_TRUE(attributes.isValidAttribute(name)) << name;
}

} // namespace
