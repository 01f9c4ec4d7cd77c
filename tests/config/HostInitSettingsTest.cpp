/*
 * Checks how profile sections written as XML become HostInitSettings values, and how several
 * sections merge into one set. A test hands an XML body to Section, which parses it through the
 * profile reader, or a list of bodies to Merged, which folds them in order into default settings;
 * Value then reads a preference back as text. Refused or odd input often shows only in the log, so
 * many checks look for messages in the capture. The capture keeps its text until Clear is called,
 * so a check that a message is absent depends on what ran earlier in the same test.
 */
#include "config/HostInitSettings.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ProfileTestSupport.h"

namespace {

// A preference that cannot be found comes back as a marker text, which keeps it apart from one
// with an empty value and turns a failed lookup into a readable mismatch instead of a null
// dereference.
std::string Value(const HostInitSettings& settings, PreferenceId id)
{
    Preference* preference = nullptr;
    if (!settings.getPreferenceInfo()->getPreference(id, preference) || preference == nullptr)
        return "<missing>";
    return preference->getPreferenceValue();
}

class HostInitSettingsTest : public ::testing::Test {
protected:
    // The section of a profile holding body, read by the profile reader.
    static std::unique_ptr<HostInitSettings> Section(const std::string& body)
    {
        ParsedProfile parsed = ParseProfile(ProfileWithSection(body));
        // A fatal ASSERT is not possible in a function that returns a value, so a failed parse is
        // only recorded here, together with the body that caused it.
        EXPECT_EQ(parsed.result, 0) << body;
        // The explicit move is needed because settings is a member of a local object: returning it
        // does not move it implicitly, and a unique_ptr cannot be copied.
        return std::move(parsed.settings);
    }

    // The default settings after merging each section in turn.
    static std::unique_ptr<HostInitSettings> Merged(const std::vector<std::string>& bodies)
    {
        // The merge starts from default settings that no profile has touched. Each parsed section
        // is a temporary that lives until its mergeWith call has returned. An empty body still
        // yields a section, and it takes part in the merge with its defaults.
        auto merged = std::make_unique<HostInitSettings>();
        for (const auto& body : bodies)
            merged->mergeWith(*Section(body));
        return merged;
    }

    ScopedLogCapture capture;
    TestLogFront front;
};

// The trusted-network rules every TND case below starts from.
std::string Tnd(const std::string& trusted, const std::string& untrusted, const std::string& more = "")
{
    // The leading "true" is the policy's own value; the settings that follow are its children.
    // Text passed in more lands inside the same element after the two policies, so a server list
    // or an interface setting is nested under the policy and not placed beside it.
    return "<AutomaticVPNPolicy>true<TrustedDNSDomains>corp.example.com</TrustedDNSDomains>"
           "<TrustedNetworkPolicy>" +
           trusted + "</TrustedNetworkPolicy><UntrustedNetworkPolicy>" + untrusted + "</UntrustedNetworkPolicy>" +
           more + "</AutomaticVPNPolicy>";
}

TEST_F(HostInitSettingsTest, ProfileSectionBecomesValuesAttributesBlocksAndPairs)
{
    // All expected values in this test mirror the corp.xml fixture, so a change to that profile
    // has to be matched here.
    ParsedProfile parsed = ParseProfile(ReadTextFileOrEmpty(std::string(HVX_FIXTURES_DIR) + "/profiles/corp.xml"));
    ASSERT_EQ(parsed.result, 0);
    const HostInitSettings& section = *parsed.settings;

    EXPECT_EQ(Value(section, PREF_AUTO_CONNECT_ON_START), "false");
    // With an attribute as second argument isEnabled asks about that attribute, not about the
    // value: this preference has the value "false" and is still user controllable. AutoReconnect
    // below shows the reverse, on but not controllable.
    EXPECT_TRUE(section.isEnabled(PREF_AUTO_CONNECT_ON_START, PREF_ATTR_USER_CONTROLLABLE));
    EXPECT_TRUE(section.isEnabled(PREF_AUTO_CONNECT_ON_START, PREF_ATTR_AVAILABLE));
    EXPECT_TRUE(section.isEnabled(PREF_AUTO_RECONNECT));
    EXPECT_FALSE(section.isEnabled(PREF_AUTO_RECONNECT, PREF_ATTR_USER_CONTROLLABLE));
    EXPECT_EQ(Value(section, PREF_AUTO_RECONNECT_BEHAVIOR), "ReconnectAfterResume");
    EXPECT_EQ(Value(section, PREF_IP_PROTOCOL_SUPPORT), "IPv4,IPv6");
    EXPECT_TRUE(section.isEnabled(PREF_CERTIFICATE_PINNING));
    EXPECT_EQ(Value(section, PREF_TRUSTED_NETWORK_POLICY), "Disconnect");
    // Each server is written as fields separated by "!", and servers are joined by commas. Fields
    // that are not given leave their separators in place, so a server with only an address ends in
    // "!!".
    EXPECT_EQ(Value(section, PREF_TRUSTED_HTTPS_SERVER_LIST), "tnd.example.com!8443!ABCD,tnd2.example.com!!");
    EXPECT_TRUE(section.isEnabledSecureTND());
    EXPECT_TRUE(section.isTNDRulesConfigured());
    EXPECT_TRUE(section.isEnabled(PREF_AUTOMATIC_VPN_POLICY, PREF_ATTR_AVAILABLE));
    // A preference the profile does not name stays hidden.
    EXPECT_FALSE(section.isEnabled(PREF_AUTO_UPDATE, PREF_ATTR_AVAILABLE));

    EXPECT_EQ(section.getCertificatePins(), std::list<std::string>{"pin-global-1"});
    EXPECT_EQ(section.getBackupServers(), std::list<std::string>{"Backup.example.com"});
    // Elements that name no preference here are kept as pairs, the device
    // lock's under the definition table's names.
    EXPECT_EQ(section.getAttributeValue("LoadBalancingServerList"), "lb.example.com");
    EXPECT_EQ(section.getAttributeValue("DeviceLockRequired"), "true");
    EXPECT_EQ(section.getAttributeValue("DeviceLockMaximumTimeoutMinutes"), "5");
    EXPECT_EQ(section.getAttributeValue("DeviceLockMinimumPasswordLength"), "6");
    EXPECT_EQ(section.getAttributeValue("DeviceLockPasswordComplexity"), "alpha");

    // The profile's top-level preferences come first, in document order.
    std::vector<PreferenceId> order;
    for (const Preference* preference : section.getPreferenceInfo()->getListPreferences())
        order.push_back(preference->getPreferenceId());
    // The size check has to be fatal, because begin() + 6 below would run past the end of a
    // shorter list. Asking for a seventh entry also shows that the list goes on after the six that
    // are compared.
    ASSERT_GE(order.size(), 7u);
    EXPECT_EQ(std::vector<PreferenceId>(order.begin(), order.begin() + 6),
              (std::vector<PreferenceId>{PREF_AUTO_CONNECT_ON_START, PREF_AUTO_RECONNECT, PREF_PROXY_SETTINGS,
                                         PREF_IP_PROTOCOL_SUPPORT, PREF_CERTIFICATE_PINNING,
                                         PREF_AUTOMATIC_VPN_POLICY}));

    // The two certificate blocks, read through the section.
    const CertificateMatch* match = section.getCertificateMatch();
    // Fatal, since the lines below dereference the block; the enrollment block is guarded in the
    // same way.
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->getFormattedMatchKey(), "8");
    EXPECT_EQ(match->getFormattedExtendedMatchKey(), "1.3.6.1.5.5.7.3.2");
    EXPECT_EQ(match->getFormattedDistinguishedName(), "CN*^Sales");
    EXPECT_EQ(match->getFormattedTemplateIdentifierMatching(), "1.3.6.1.4.1.311.21.8.1!");
    EXPECT_TRUE(match->isMatchOnlyCertsWithEKU());
    EXPECT_FALSE(match->isMatchOnlyCertsWithKU());
    const CertificateEnrollment* enrollment = section.getCertificateEnrollment();
    ASSERT_NE(enrollment, nullptr);
    EXPECT_EQ(enrollment->GetExpirationThreshold(), 14u);
    EXPECT_EQ(enrollment->GetAutomaticSCEPHost(), "vpn.example.com/scep");
    EXPECT_EQ(enrollment->GetCAURL(), "http://ca.example.com/certsrv");
    EXPECT_EQ(enrollment->GetCAThumbprint(), "0A1B2C");
    EXPECT_TRUE(enrollment->GetPromptForChallengePW());
    EXPECT_EQ(enrollment->GetDNAttrList(), (std::list<std::string>{"CN=%USER%", "EA=%USER%@example.com"}));
    EXPECT_EQ(enrollment->GetKeySize(), 2048u);
    EXPECT_TRUE(enrollment->GetDisplayGetCertButton());
    EXPECT_TRUE(enrollment->HasSCEPData());
    // Nothing of the blocks leaked into the section's own values.
    EXPECT_FALSE(section.hasAttribute("KeySize"));
    EXPECT_FALSE(section.hasAttribute("MatchKey"));
    // Placed last so that it covers everything logged while the fixture was parsed and queried. On
    // failure the whole log is printed.
    EXPECT_FALSE(capture->Contains("Unable to")) << capture->All();
}

TEST_F(HostInitSettingsTest, RepeatedBlocksKeepOneObjectWithBothContents)
{
    // Each block appears twice with different contents. The second one must add to the object made
    // for the first, neither replacing it nor being dropped, so the URL from the first and the
    // host from the second are both expected.
    const auto section = Section("<CertificateEnrollment><CAURL>http://first</CAURL></CertificateEnrollment>"
                                 "<CertificateEnrollment><AutomaticSCEPHost>second</AutomaticSCEPHost>"
                                 "</CertificateEnrollment>"
                                 "<CertificateMatch><MatchKey>CRL_Sign</MatchKey></CertificateMatch>"
                                 "<CertificateMatch><MatchKey>Key_Cert_Sign</MatchKey></CertificateMatch>");
    EXPECT_EQ(section->getCertificateEnrollment()->GetCAURL(), "http://first");
    EXPECT_EQ(section->getCertificateEnrollment()->GetAutomaticSCEPHost(), "second");
    // The keys of the two blocks are joined in one comma-separated list, in the order in which
    // they were read.
    EXPECT_EQ(section->getCertificateMatch()->getFormattedMatchKey(), "2,3");
    const std::string all = capture->All();
    // Equal first and last positions mean that the message occurs at most once. They are also
    // equal when it is absent, as both are then npos, so the next check is needed to make it
    // exactly once.
    EXPECT_EQ(all.find("CertificateEnrollment being defined a second time."),
              all.rfind("CertificateEnrollment being defined a second time."));
    EXPECT_NE(all.find("CertificateEnrollment being defined a second time."), std::string::npos) << all;
    EXPECT_NE(all.find("CertificateMatch being defined a second time."), std::string::npos);
}

TEST_F(HostInitSettingsTest, UserControlRules)
{
    const auto section = Section("<ServiceDisable UserControllable=\"true\">false</ServiceDisable>"
                                 "<AutoReconnect UserControllable=\"false\">true"
                                 "<AutoReconnectBehavior UserControllable=\"true\">DisconnectOnSuspend"
                                 "</AutoReconnectBehavior></AutoReconnect>"
                                 "<LocalLanAccess UserControllable=\"true\" Available=\"false\">true</LocalLanAccess>");
    // The profile asks for user control of ServiceDisable, but the request is refused and logged.
    EXPECT_FALSE(section->isEnabled(PREF_SERVICE_DISABLE, PREF_ATTR_USER_CONTROLLABLE));
    EXPECT_TRUE(capture->Contains("Attempt to allow user control on ServiceDisable")) << capture->All();
    // The child asks for user control while its parent AutoReconnect denies it, so the child's
    // flag is dropped. Only the flag is lost: the value DisconnectOnSuspend is still taken, as
    // checked below.
    EXPECT_FALSE(section->isEnabled(PREF_AUTO_RECONNECT_BEHAVIOR, PREF_ATTR_USER_CONTROLLABLE));
    EXPECT_TRUE(capture->Contains(
        "Child preference AutoReconnectBehavior cannot be User Controllable in the profile if its parent is not."));
    EXPECT_EQ(Value(*section, PREF_AUTO_RECONNECT_BEHAVIOR), "DisconnectOnSuspend");
    EXPECT_TRUE(section->isEnabled(PREF_LOCAL_LAN_ACCESS, PREF_ATTR_USER_CONTROLLABLE));
    // Naming the preference in the profile shows it, whatever the attribute said.
    EXPECT_TRUE(section->isEnabled(PREF_LOCAL_LAN_ACCESS, PREF_ATTR_AVAILABLE));
}

TEST_F(HostInitSettingsTest, OddElementsAndAttributesAreLoggedOrKeptAside)
{
    const auto section = Section("<ProxySettings>Sometimes</ProxySettings>"
                                 "<AutoUpdate Colour=\"red\">false</AutoUpdate>"
                                 "<NotAPreference Colour=\"red\">kept</NotAPreference>"
                                 "<CertificateStore>User</CertificateStore>"
                                 "<TrustedHttpsServerList><TrustedHttpsServer Colour=\"blue\">"
                                 "<Address>a</Address></TrustedHttpsServer></TrustedHttpsServerList>");
    // A text the preference does not accept is logged and leaves "Native" as the value; the parse
    // itself still succeeds.
    EXPECT_EQ(Value(*section, PREF_PROXY_SETTINGS), "Native");
    EXPECT_TRUE(capture->Contains("Unable to set value \"Sometimes\" for preference \"ProxySettings\""))
        << capture->All();
    EXPECT_TRUE(capture->Contains("Invoked Function: Preference::getAttributeIdFromName"));
    // The same odd attribute is reported in two ways: on a known preference the attribute is what
    // is not recognised, while on an unknown element the message names the element.
    EXPECT_TRUE(capture->Contains("Unrecognized XML attribute received=\"Colour\""));
    EXPECT_TRUE(capture->Contains("Invalid preference ID or not handling attributes for element NotAPreference"));
    // The rejected attribute does not cost the element its text, which is kept as a pair under the
    // element's name.
    EXPECT_EQ(section->getAttributeValue("NotAPreference"), "kept");
    // A preference of another platform is kept aside by its name.
    EXPECT_EQ(section->getAttributeValue("CertificateStore"), "User");
    // The odd attribute on the server does not spoil its entry; with neither port nor third field,
    // address "a" becomes "a!!".
    EXPECT_EQ(Value(*section, PREF_TRUSTED_HTTPS_SERVER_LIST), "a!!");
}

TEST_F(HostInitSettingsTest, DeviceLockOnlyOnceAndOnlyInsideTheMobilePolicy)
{
    const auto section = Section("<MobilePolicy><DeviceLockRequired MaximumTimeoutMinutes=\"5\"/></MobilePolicy>"
                                 "<MobilePolicy><DeviceLockRequired MaximumTimeoutMinutes=\"9\"/></MobilePolicy>");
    // The first device lock wins: 5 stays and the 9 of the second policy is not stored. The second
    // lock's attribute is then treated like any unknown one, which is why the message below is
    // expected.
    EXPECT_EQ(section->getAttributeValue("DeviceLockMaximumTimeoutMinutes"), "5");
    EXPECT_TRUE(capture->Contains("Unrecognized XML attribute received=\"MaximumTimeoutMinutes\"")) << capture->All();

    // A mobile policy without device lock does not swallow later attributes.
    const auto later = Section("<MobilePolicy/><AutoUpdate UserControllable=\"true\">true</AutoUpdate>");
    EXPECT_TRUE(later->isEnabled(PREF_AUTO_UPDATE, PREF_ATTR_USER_CONTROLLABLE));
}

TEST_F(HostInitSettingsTest, AutomaticVpnPolicyWithoutTrustedNetworkRulesStaysHidden)
{
    const auto section = Section("<AutomaticVPNPolicy>true<AlwaysOn>true</AlwaysOn></AutomaticVPNPolicy>");
    // The policy is on and has an always-on child, but no trusted-network settings. That is enough
    // to hide it although the profile names it, an exception to the rule that naming a preference
    // makes it available.
    EXPECT_FALSE(section->isTNDRulesConfigured());
    EXPECT_FALSE(section->isEnabled(PREF_AUTOMATIC_VPN_POLICY, PREF_ATTR_AVAILABLE));
    EXPECT_TRUE(capture->Contains("Hiding AutomaticVpnPolicy Preference because no valid TND rules are configured."))
        << capture->All();
}

TEST_F(HostInitSettingsTest, SmallQueries)
{
    // The ranks run from 0 for Connect to 3 for DoNothing, with 4 for everything else. This fits
    // the merge tests below, where an untrusted policy of Connect, rank 0, beats DoNothing, rank
    // 3.
    EXPECT_EQ(HostInitSettings::getTNDPRL("Connect"), 0);
    EXPECT_EQ(HostInitSettings::getTNDPRL("Pause"), 1);
    EXPECT_EQ(HostInitSettings::getTNDPRL("Disconnect"), 2);
    EXPECT_EQ(HostInitSettings::getTNDPRL("DoNothing"), 3);
    EXPECT_EQ(HostInitSettings::getTNDPRL(""), 4);
    // An empty policy gets rank 4 without a message. This is checked before the next call, because
    // that one logs the message on purpose.
    EXPECT_FALSE(capture->Contains("Undefined TND Policy"));
    // Names are matched with case, so "connect" is undefined and is logged, unlike the empty text.
    EXPECT_EQ(HostInitSettings::getTNDPRL("connect"), 4);
    EXPECT_TRUE(capture->Contains("Undefined TND Policy setting value connect"));

    const HostInitSettings settings;
    EXPECT_EQ(settings.tstringToInt("42"), 42);
    // Negative and non-numeric text both become 0, so the result alone does not tell bad input
    // from a real zero; the log message does.
    EXPECT_EQ(settings.tstringToInt("-1"), 0);
    EXPECT_EQ(settings.tstringToInt("many"), 0);
    EXPECT_TRUE(capture->Contains("Expected unsigned numerical value, unexpected value found"));
    // A freshly built object already holds the untrusted policy "Connect", and compareValue
    // matches with case. Secure servers and trusted-network rules, by contrast, are not configured
    // by default, as the two checks below show.
    EXPECT_TRUE(settings.compareValue(PREF_UNTRUSTED_NETWORK_POLICY, "Connect"));
    EXPECT_FALSE(settings.compareValue(PREF_UNTRUSTED_NETWORK_POLICY, "connect"));
    EXPECT_FALSE(settings.isEnabledSecureTND());
    EXPECT_FALSE(settings.isTNDRulesConfigured());
    // A preference of another platform is never in the set and is not an error.
    capture->Clear();
    EXPECT_FALSE(settings.isEnabled(PREF_USE_START_BEFORE_LOGON));
    // The capture was cleared just before the query, so a message found here could only come from
    // looking up this preference.
    EXPECT_FALSE(capture->Contains("PreferenceInfo::getPreference"));
}

TEST_F(HostInitSettingsTest, MergeRules)
{
    // Each row merges its sections into default settings and reads one preference of the result.
    // An empty section stands for a profile that sets nothing, and its defaults count: in the
    // first row the middle profile leaves ServiceDisable off, so the merged value is "false"
    // although the other two say "true".
    struct Case {
        // Printed when a row fails, since all rows share one EXPECT and could not be told apart by
        // line.
        const char* name;
        // Merged in the order given, which matters when two profiles disagree: of System, Login
        // and All, the later specific keychain Login replaces System, and the final All does not
        // displace it.
        std::vector<std::string> sections;
        PreferenceId id;
        // Compared as text, also for switches and numbers, since Value returns the stored string.
        std::string value;
    };
    // Related settings are tested together where one depends on another. The trusted and untrusted
    // policies win or lose as a pair, so Disconnect/DoNothing followed by Pause/Connect yields
    // Connect from the second profile. DisableUntrustedInterfaces stays "false" without a secure
    // server list and becomes "true" with one. The always-on rows name no trusted-network rules,
    // and their nested settings are still expected in the result.
    const std::vector<Case> cases = {
        {"service disabled only when all disable it", {"<ServiceDisable>true</ServiceDisable>", "", "<ServiceDisable>true</ServiceDisable>"}, PREF_SERVICE_DISABLE, "false"},
        {"service disabled by all", {"<ServiceDisable>true</ServiceDisable>", "<ServiceDisable>true</ServiceDisable>"}, PREF_SERVICE_DISABLE, "true"},
        {"auto connect on when any", {"", "<AutoConnectOnStart>true</AutoConnectOnStart>"}, PREF_AUTO_CONNECT_ON_START, "true"},
        {"local proxy off when any", {"", "<AllowLocalProxyConnections>false</AllowLocalProxyConnections>", ""}, PREF_ALLOW_LOCAL_PROXY_CONNECTIONS, "false"},
        {"browser failover on when any", {"<CaptivePortalRemediationBrowserFailover>true</CaptivePortalRemediationBrowserFailover>", ""}, PREF_CAPTIVE_PORTAL_REMEDIATION_BROWSER_FAILOVER, "true"},
        {"manual host input off when any", {"<AllowManualHostInput>false</AllowManualHostInput>", ""}, PREF_ALLOW_MANUAL_HOST_INPUT, "false"},
        {"pre-connect message on when any", {"", "<ShowPreConnectMessage>true</ShowPreConnectMessage>"}, PREF_SHOW_PRE_CONNECT_MESSAGE, "true"},
        {"proxy other than native wins", {"<ProxySettings>IgnoreProxy</ProxySettings>", "<ProxySettings>Native</ProxySettings>"}, PREF_PROXY_SETTINGS, "IgnoreProxy"},
        {"override brings its address", {"<ProxySettings>Override<PublicProxyServerAddress>proxy.example.com:8080</PublicProxyServerAddress></ProxySettings>"}, PREF_PUBLIC_PROXY_SERVER_ADDRESS, "proxy.example.com:8080"},
        // The address setting keeps an address when a later profile ignores proxies.
        {"address never takes a flag", {"<ProxySettings>Override<PublicProxyServerAddress>proxy.example.com:8080</PublicProxyServerAddress></ProxySettings>", "<ProxySettings>IgnoreProxy</ProxySettings>"}, PREF_PUBLIC_PROXY_SERVER_ADDRESS, "proxy.example.com:8080"},
        {"automatic selection brings its thresholds", {"<EnableAutomaticServerSelection>true<AutoServerSelectionSuspendTime>9</AutoServerSelectionSuspendTime></EnableAutomaticServerSelection>"}, PREF_AUTO_SERVER_SELECTION_SUSPEND_TIME, "9"},
        {"always on", {"<AutomaticVPNPolicy>true<AlwaysOn>true<ConnectFailurePolicy>Open<AllowCaptivePortalRemediation>true<CaptivePortalRemediationTimeout>10</CaptivePortalRemediationTimeout></AllowCaptivePortalRemediation></ConnectFailurePolicy></AlwaysOn></AutomaticVPNPolicy>"}, PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT, "10"},
        {"always on failure policy", {"<AutomaticVPNPolicy>true<AlwaysOn>true<ConnectFailurePolicy>Open</ConnectFailurePolicy></AlwaysOn></AutomaticVPNPolicy>"}, PREF_CONNECT_FAILURE_POLICY, "Open"},
        {"always on remediation", {"<AutomaticVPNPolicy>true<AlwaysOn>true<ConnectFailurePolicy>Open<AllowCaptivePortalRemediation>true</AllowCaptivePortalRemediation></ConnectFailurePolicy></AlwaysOn></AutomaticVPNPolicy>"}, PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION, "true"},
        {"always on disconnect refused", {"<AutomaticVPNPolicy>true<AlwaysOn>true<AllowVPNDisconnect>false</AllowVPNDisconnect></AlwaysOn></AutomaticVPNPolicy>"}, PREF_ALLOW_VPN_DISCONNECT, "false"},
        {"always on allowed hosts", {"<AutomaticVPNPolicy>true<AlwaysOn>true<AllowedHosts>a.example.com</AllowedHosts></AlwaysOn></AutomaticVPNPolicy>"}, PREF_ALLOWED_HOSTS, "a.example.com"},
        {"always on suppress retries", {"<AutomaticVPNPolicy>true<AlwaysOn>true<SuppressConnectionRetries>true</SuppressConnectionRetries></AlwaysOn></AutomaticVPNPolicy>"}, PREF_SUPPRESS_CONNECTION_RETRIES, "true"},
        {"trusted network turns the policy on", {Tnd("Pause", "Connect")}, PREF_TRUSTED_NETWORK_POLICY, "Pause"},
        {"trusted domains follow the winning pair", {Tnd("Pause", "Connect")}, PREF_TRUSTED_DNS_DOMAINS, "corp.example.com"},
        {"stricter untrusted policy wins", {Tnd("Disconnect", "DoNothing"), Tnd("Pause", "Connect")}, PREF_UNTRUSTED_NETWORK_POLICY, "Connect"},
        {"laxer untrusted policy loses", {Tnd("Disconnect", "Connect"), Tnd("DoNothing", "DoNothing")}, PREF_TRUSTED_NETWORK_POLICY, "Disconnect"},
        {"secure servers come along", {Tnd("Disconnect", "Connect", "<TrustedHttpsServerList><TrustedHttpsServer><Address>t.example.com</Address><Port>8443</Port></TrustedHttpsServer></TrustedHttpsServerList>")}, PREF_TRUSTED_HTTPS_SERVER_LIST, "t.example.com!8443!"},
        {"untrusted interfaces need secure servers", {Tnd("Disconnect", "Connect", "<DisableUntrustedInterfaces>true</DisableUntrustedInterfaces>")}, PREF_DISABLE_UNTRUSTED_INTERFACES, "false"},
        {"untrusted interfaces with secure servers", {Tnd("Disconnect", "Connect", "<TrustedHttpsServerList><TrustedHttpsServer><Address>t</Address></TrustedHttpsServer></TrustedHttpsServerList><DisableUntrustedInterfaces>true</DisableUntrustedInterfaces>")}, PREF_DISABLE_UNTRUSTED_INTERFACES, "true"},
        {"keychain other than all wins", {"<CertificateStoreMac>System</CertificateStoreMac>", "<CertificateStoreMac>Login</CertificateStoreMac>", "<CertificateStoreMac>All</CertificateStoreMac>"}, PREF_CERTIFICATE_STORE_MAC, "Login"},
    };
    // Every row builds a new merged object, so rows cannot influence each other, and EXPECT lets
    // the remaining rows run after a failure.
    for (const auto& c : cases)
        EXPECT_EQ(Value(*Merged(c.sections), c.id), c.value) << c.name;
}

TEST_F(HostInitSettingsTest, MergeAttributesAndConflictMessages)
{
    // Each preference is named by only one of the two profiles. The silent profile must not undo
    // the other's attributes: the first stays closed to the user, and the second becomes
    // controllable and available although the first profile never mentions it.
    auto merged = Merged({"<AutoConnectOnStart UserControllable=\"false\">false</AutoConnectOnStart>",
                          "<EnableAutomaticServerSelection UserControllable=\"true\">false"
                          "</EnableAutomaticServerSelection>"});
    EXPECT_FALSE(merged->isEnabled(PREF_AUTO_CONNECT_ON_START, PREF_ATTR_USER_CONTROLLABLE));
    EXPECT_TRUE(merged->isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, PREF_ATTR_USER_CONTROLLABLE));
    EXPECT_TRUE(merged->isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, PREF_ATTR_AVAILABLE));

    capture->Clear();
    // The merged object is dropped at once; only the message logged during the merge matters here.
    Merged({Tnd("Disconnect", "DoNothing"), Tnd("Pause", "Connect")});
    // The winner is named first, as trusted/untrusted, wherever it came from: here the later
    // profile replaces the earlier pair, while in the next case the earlier pair is kept.
    EXPECT_TRUE(capture->Contains("Conflicting Trusted/Untrusted policy settings found. Using Pause/Connect instead of "
                                  "Disconnect/DoNothing"))
        << capture->All();
    capture->Clear();
    Merged({Tnd("Disconnect", "Connect"), Tnd("DoNothing", "DoNothing")});
    EXPECT_TRUE(capture->Contains("Conflicting Trusted/Untrusted policy settings found. Using Disconnect/Connect "
                                  "instead of DoNothing/DoNothing"))
        << capture->All();
    capture->Clear();
    // Two specific keychains that differ are a conflict: the later one is used and the choice is
    // logged.
    Merged({"<CertificateStoreMac>System</CertificateStoreMac>", "<CertificateStoreMac>Login</CertificateStoreMac>"});
    EXPECT_TRUE(capture->Contains("Conflicting CertificateStoreMac settings found. Using Login instead of System"))
        << capture->All();
}

TEST_F(HostInitSettingsTest, ResetStartsAFreshMergeWithTheServiceLatchCleared)
{
    HostInitSettings merged;
    // Merging a section that does not disable the service settles the value as "false", and by the
    // rule tested above a later "true" could not turn it on again. The "true" expected after Reset
    // therefore shows that this memory was cleared as well as the value.
    merged.mergeWith(*Section(""));
    EXPECT_EQ(Value(merged, PREF_SERVICE_DISABLE), "false");
    merged.Reset();
    merged.mergeWith(*Section("<ServiceDisable>true</ServiceDisable>"));
    EXPECT_EQ(Value(merged, PREF_SERVICE_DISABLE), "true");

    const auto section = Section("<CertificatePinList><Pin>p</Pin></CertificatePinList><Other>x</Other>"
                                 "<CertificateMatch><MatchKey>CRL_Sign</MatchKey></CertificateMatch>"
                                 "<AutoUpdate>false</AutoUpdate>");
    // Reset on a parsed section drops the certificate block, the pins and the kept pairs, and puts
    // preferences back to their defaults: AutoUpdate was read as "false" and returns to "true".
    // The block pointer is fetched again after the call and is then null.
    section->Reset();
    EXPECT_EQ(section->getCertificateMatch(), nullptr);
    EXPECT_TRUE(section->getCertificatePins().empty());
    EXPECT_EQ(section->numAttributes(), 0u);
    EXPECT_EQ(Value(*section, PREF_AUTO_UPDATE), "true");
}

} // namespace
