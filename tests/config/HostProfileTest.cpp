/*
 * Feeds host entries of a VPN profile the way the reader would and checks what the getters and
 * GetDescription report afterwards. An element name is made active first and its text or
 * attributes follow, so the order of those two calls decides which field is filled. Bad input is
 * checked twice where it falls back: once through the resulting value and once through the
 * captured log message. Later tests take filled hosts through copying, assignment, moving and
 * construction from the interface, which carries fewer fields. The last test reads a HostEntry
 * back through its copy.
 */
#include "config/HostProfile.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "CapturingLogSink.h"
#include "config/HostEntry.h"

namespace {

// GoogleTest builds a fresh fixture object for each test, so a message logged in one test cannot
// satisfy a Contains check in another.
class HostProfileTest : public ::testing::Test {
protected:
    // Sends one element's text the way the profile reader does.
    static void Set(HostProfile& host, const std::string& element, const std::string& value)
    {
        // The value call carries no element name, so the name has to be set first; swapping the
        // two calls would give the text to whatever element was active before.
        host.setActiveElement(element);
        host.setActiveElementValue(value);
    }

    // Members are built in the order of declaration and destroyed in reverse, so the capture
    // exists before the front and outlives it.
    ScopedLogCapture capture;
    TestLogFront front;
};

// Turns the flags into a string of digits, so flags 2 and 3 give "23". The digits come out in
// ascending order whatever order set them.
std::string KeyExchanges(const HostProfile& host)
{
    std::string set;
    // The loop runs one past each end of the usable range 1 to 7, so a flag wrongly kept for 0 or
    // 8 would show up in the string.
    for (unsigned i = 0; i <= 8; ++i)
        if (host.getAdditionalKeyExchange(i))
            set += std::to_string(i);
    return set;
}

TEST_F(HostProfileTest, NewProfileDefaultsAndDescription)
{
    const HostProfile host(false);
    EXPECT_EQ(host.getCertificatePolicy(), "Auto");
    EXPECT_EQ(host.getPrimaryProtocol(), "SSL");
    EXPECT_FALSE(host.getHostInProfile());
    // The whole text is compared, which fixes the order of the lines, the "0" printed for a false
    // flag and the final newline. Empty fields keep their line, with nothing after the equals
    // sign.
    EXPECT_EQ(host.GetDescription(), "Name=\nHost=\nCertPolicy=Auto\nCertHash=\nStandardAuthOnly=0\n"
                                     "AdditionalKeyExchange=\nIKEAuthMode=\nIKEIdentity=\nProtocolType=SSL\n"
                                     "HostinProfile=0\n");
    // The constructor argument is what isHostInProfile reports, hence true here and false for the
    // host above.
    EXPECT_TRUE(HostProfile(true).isHostInProfile());
}

TEST_F(HostProfileTest, ElementValuesFillTheirFields)
{
    HostProfile host(true);
    // A vector of pairs keeps the sending order and lets BackupServerList appear twice, which a
    // map would not.
    const std::vector<std::pair<std::string, std::string>> elements = {
        {"HostName", "Corp VPN"},
        {"HostAddress", "vpn.example.com"},
        {"UserGroup", "Staff"},
        {"BackupServerList", "b1.example.com"},
        {"BackupServerList", "b2.example.com"},
        {"LoadBalancingServerList", "lb.example.com"},
        {"CertificatePinList", "pin-1"},
        {"CertificatePolicy", "Manual"},
        {"ConnectOnDemand", "true"},
        {"ActivateOnImport", "true"},
        {"AlwaysConnectDomainList", "a.example.com"},
        {"NeverConnectDomainList", "n.example.com"},
        {"ConnectIfNeededDomainList", "c.example.com"},
        {"AutomaticSCEPHost", "vpn.example.com/scep"},
        {"CAURL", "http://ca.example.com"},
        {"PrimaryProtocol", "IPsec"},
        {"StandardAuthenticationOnly", "true"},
        {"AuthMethodDuringIKENegotiation", "anything-goes"},
        {"IKEIdentity", "id@example.com"},
    };
    for (const auto& [element, value] : elements) {
        Set(host, element, value);
        // A known element is used up by its value: the active name is empty again, so the next
        // value needs a new name.
        EXPECT_EQ(host.getActiveElement(), "") << element;
    }
    EXPECT_EQ(host.getHostName(), "Corp VPN");
    EXPECT_EQ(host.getHostAddress(), "vpn.example.com");
    EXPECT_EQ(host.getUserGroup(), "Staff");
    // Repeated elements append in order of arrival. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(host.getBackupServerList(), (std::list<std::string>{"b1.example.com", "b2.example.com"}));
    EXPECT_EQ(host.getLoadBalancingServerList(), std::list<std::string>{"lb.example.com"});
    EXPECT_EQ(host.getCertificatePinList(), std::list<std::string>{"pin-1"});
    EXPECT_EQ(host.getCertificatePolicy(), "Manual");
    EXPECT_TRUE(host.isConnectOnDemandEnabled());
    EXPECT_TRUE(host.isActiveOnImportEnabled());
    // The domain list getters are dereferenced so that the contents are compared, not the handles
    // to them.
    EXPECT_EQ(*host.getAlwaysConnectDomainList(), std::list<std::string>{"a.example.com"});
    EXPECT_EQ(*host.getNeverConnectDomainList(), std::list<std::string>{"n.example.com"});
    EXPECT_EQ(*host.getConnectIfNeededDomainList(), std::list<std::string>{"c.example.com"});
    EXPECT_EQ(host.getAutomaticSCEPHost(), "vpn.example.com/scep");
    EXPECT_EQ(host.getCAURL(), "http://ca.example.com");
    EXPECT_EQ(host.getPrimaryProtocol(), "IPsec");
    EXPECT_TRUE(host.getStandardAuthOnly());
    // This text is taken unchecked, unlike the certificate policy and the protocol, which fall
    // back when the word is unknown.
    EXPECT_EQ(host.getAuthMethodDuringIKENegotiation(), "anything-goes");
    EXPECT_EQ(host.getIKEIdentity(), "id@example.com");

    // An element the host does not know keeps its name for the next value.
    Set(host, "Unknown", "x");
    EXPECT_EQ(host.getActiveElement(), "Unknown");
}

TEST_F(HostProfileTest, InvalidPolicyAndProtocolFallBackWithTheirMessages)
{
    HostProfile host(true);
    // The match is case-sensitive, so "auto" is refused. The fallback is also the starting value,
    // so only the log message shows that the refusal took place.
    Set(host, "CertificatePolicy", "auto");
    EXPECT_EQ(host.getCertificatePolicy(), "Auto");
    EXPECT_TRUE(capture->Contains("Invalid certificate policy \"auto\" specified in profile. Defaulting to Automatic."))
        << capture->All();
    // A valid IPsec goes first so that the SSL read afterwards proves a reset; on a new host it
    // could just be the untouched default.
    Set(host, "PrimaryProtocol", "IPsec");
    Set(host, "PrimaryProtocol", "ipsec");
    EXPECT_EQ(host.getPrimaryProtocol(), "SSL");
    EXPECT_TRUE(capture->Contains("Invalid PrimaryProtocol \"ipsec\" specified in profile. Defaulting to SSL."));

    // Flags take only the exact word.
    Set(host, "ConnectOnDemand", "TRUE");
    Set(host, "StandardAuthenticationOnly", "yes");
    EXPECT_FALSE(host.isConnectOnDemandEnabled());
    EXPECT_FALSE(host.getStandardAuthOnly());
}

TEST_F(HostProfileTest, AdditionalKeyExchangePieces)
{
    // Each string in values is sent as one element. In " 2 , x, 9 ,3" the blanks are dropped, x is
    // no number and 9 is out of range, which leaves "23". Empty pieces count towards the limit of
    // seven: in ",,,,,,4,6" the 4 is the seventh piece and the 6 the eighth. "7abc" counts as 7 by
    // its leading digit, while a number too large to hold sets nothing.
    const struct {
        std::vector<std::string> values;
        std::string flags;
    } cases[] = {
        {{" 2 , x, 9 ,3"}, "23"},
        {{"1,2,3,4,5,6,7,1"}, "1234567"},
        // Only the first seven pieces are looked at.
        {{"x,x,x,x,x,x,x,5"}, ""},
        {{",,,,,,4,6"}, "4"},
        {{"0"}, ""},
        {{"7abc, -1, 99999999999999999999"}, "7"},
        // Repeated elements add up.
        {{"1", "5"}, "15"},
    };
    for (const auto& c : cases) {
        // Flags add up within a host, so each case needs a new one, while the values of one case
        // share it.
        HostProfile host(true);
        for (const auto& value : c.values)
            Set(host, "AdditionalKeyExchange", value);
        EXPECT_EQ(KeyExchanges(host), c.flags) << c.values.front();
    }
    HostProfile host(true);
    Set(host, "AdditionalKeyExchange", "3,1");
    // The input was "3,1" but the description lists the flags in ascending order. The newlines
    // around the text make the match cover the whole line.
    EXPECT_NE(host.GetDescription().find("\nAdditionalKeyExchange=1,3\n"), std::string::npos) << host.GetDescription();

    // The setter ignores 0 and 8, and clearing 3 leaves only the 1 from "3,1".
    host.setAdditionalKeyExchange(0, true);
    host.setAdditionalKeyExchange(8, true);
    host.setAdditionalKeyExchange(3, false);
    EXPECT_EQ(KeyExchanges(host), "1");
}

TEST_F(HostProfileTest, AttributesCountOnlyOnTheCaUrl)
{
    HostProfile host(true);
    // With HostName active, both attributes are dropped without touching the CA fields.
    host.setActiveElement("HostName");
    host.setAttribute("Thumbprint", "AA");
    host.setAttribute("PromptForChallengePW", "true");
    EXPECT_EQ(host.getCAThumbprint(), "");
    EXPECT_FALSE(host.getPromptForChallengePW());

    // No value is sent, so CAURL stays active and the attributes that follow reach it.
    host.setActiveElement("CAURL");
    host.setAttribute("PromptForChallengePW", "true");
    host.setAttribute("Thumbprint", "BB");
    host.setAttribute("Other", "x");
    EXPECT_TRUE(host.getPromptForChallengePW());
    EXPECT_EQ(host.getCAThumbprint(), "BB");
    // Any word but the exact "true" turns the flag off; it does not leave the earlier true in
    // place.
    host.setAttribute("PromptForChallengePW", "True");
    EXPECT_FALSE(host.getPromptForChallengePW());
}

TEST_F(HostProfileTest, AddressFallsBackToTheName)
{
    HostProfile host(true);
    Set(host, "HostName", "gw.example.com");
    EXPECT_EQ(host.getHostAddress(), "gw.example.com");
    // The description shows the address field itself.
    EXPECT_NE(host.GetDescription().find("\nHost=\n"), std::string::npos);
}

TEST_F(HostProfileTest, NumericSetters)
{
    HostProfile host(true);
    host.setCertificatePolicy(CERT_AUTH_MODE_MANUAL);
    EXPECT_EQ(host.getCertificatePolicy(), "Manual");
    host.setCertificatePolicy(CERT_AUTH_MODE_NONE);
    EXPECT_EQ(host.getCertificatePolicy(), "None");
    // The policy is "None" at this point, so reading "Auto" shows that an unknown number
    // overwrites the old setting.
    host.setCertificatePolicy(static_cast<CertAuthMode>(7));
    EXPECT_EQ(host.getCertificatePolicy(), "Auto");
    EXPECT_TRUE(capture->Contains("Invalid cert auth mode: 7. Defaulting to Automatic.")) << capture->All();

    host.setPrimaryProtocol(PROTOCOL_TYPE_IPSEC);
    EXPECT_EQ(host.getPrimaryProtocol(), "IPsec");
    host.setPrimaryProtocol(static_cast<ConnectProtocolType>(0));
    EXPECT_EQ(host.getPrimaryProtocol(), "SSL");
    EXPECT_TRUE(capture->Contains("Invalid ConnectProtocolType: 0. Defaulting to SSL."));
    // The interface's text setter keeps any text as given, copies included.
    for (const std::string& text : {std::string("TLS-next"), std::string(), std::string("ssl"), std::string("IPsec")}) {
        host.setPrimaryProtocol(text);
        EXPECT_EQ(host.getPrimaryProtocol(), text);
        EXPECT_EQ(HostProfile(host).getPrimaryProtocol(), text);
        // An empty protocol text still gets its line, as "ProtocolType=".
        EXPECT_NE(host.GetDescription().find("\nProtocolType=" + text + "\n"), std::string::npos);
    }

    // The setter fills the text and the standard-only flag together. The standard method comes
    // last, after five that set both, so it has to clear them.
    const struct {
        USER_AUTH_METHOD method;
        const char* text;
        bool standardOnly;
    } methods[] = {
        {USER_AUTH_METHOD_IKE_RSA, "IKE-RSA", true},         {USER_AUTH_METHOD_IKE_ECDSA, "IKE-ECDSA", true},
        {USER_AUTH_METHOD_EAP_MD5, "EAP-MD5", true},         {USER_AUTH_METHOD_EAP_MSCHAPV2, "EAP-MSCHAPv2", true},
        {USER_AUTH_METHOD_EAP_GTC, "EAP-GTC", true},         {USER_AUTH_METHOD_STANDARD, "", false},
    };
    for (const auto& m : methods) {
        host.setAuthMethodDuringIKENegotiation(m.method);
        EXPECT_EQ(host.getAuthMethodDuringIKENegotiation(), m.text);
        EXPECT_EQ(host.getStandardAuthOnly(), m.standardOnly) << m.text;
    }
    // The loop ended on an empty text and a false flag, so both are set again first. An unknown
    // method then changes neither, whereas an unknown policy or protocol goes to its default.
    host.setAuthMethodDuringIKENegotiation(USER_AUTH_METHOD_EAP_GTC);
    host.setAuthMethodDuringIKENegotiation(static_cast<USER_AUTH_METHOD>(9));
    EXPECT_EQ(host.getAuthMethodDuringIKENegotiation(), "EAP-GTC");
    EXPECT_TRUE(host.getStandardAuthOnly());
    EXPECT_TRUE(capture->Contains("Unexpected auth method: 9."));
}

TEST_F(HostProfileTest, CopiesTakeEverythingWhileTheInterfaceCopyTakesOnlyItsOwn)
{
    HostProfile host(true);
    Set(host, "HostName", "Corp VPN");
    Set(host, "HostAddress", "vpn.example.com");
    Set(host, "UserGroup", "Staff");
    Set(host, "BackupServerList", "b1");
    Set(host, "CertificatePinList", "pin");
    Set(host, "AlwaysConnectDomainList", "a.example.com");
    Set(host, "ConnectOnDemand", "true");
    Set(host, "AdditionalKeyExchange", "2,6");
    Set(host, "CertificatePolicy", "None");
    Set(host, "IKEIdentity", "ike");
    host.setCertAuthHash("HASH");
    // The element is left without a value so that the copy has to carry the half-finished reading
    // state as well.
    host.setActiveElement("CAURL");

    const HostProfile copy(host);
    // The description leaves out the user group, the lists, the on-demand flag and the active
    // element, which is why those are compared one by one below.
    EXPECT_EQ(copy.GetDescription(), host.GetDescription());
    EXPECT_EQ(copy.getUserGroup(), "Staff");
    EXPECT_EQ(copy.getBackupServerList(), host.getBackupServerList());
    EXPECT_EQ(copy.getCertificatePinList(), host.getCertificatePinList());
    EXPECT_EQ(*copy.getAlwaysConnectDomainList(), *host.getAlwaysConnectDomainList());
    EXPECT_TRUE(copy.isConnectOnDemandEnabled());
    EXPECT_EQ(copy.getActiveElement(), "CAURL");

    HostProfile assigned(false);
    assigned = host;
    // Assigning a host to itself must leave its contents intact, as the next comparison shows.
    assigned = assigned;
    EXPECT_EQ(assigned.GetDescription(), host.GetDescription());
    // Copies own their fields: changing one leaves the other as it was.
    assigned.setIKEIdentity("changed");
    EXPECT_EQ(host.getIKEIdentity(), "ike");
    // An entry that never set the rarer fields clears them when assigned.
    assigned = HostProfile(true);
    EXPECT_EQ(assigned.getIKEIdentity(), "");
    EXPECT_EQ(assigned.getCertAuthHash(), "");
    EXPECT_TRUE(assigned.getAlwaysConnectDomainList()->empty());

    // The static type of the reference selects the constructor that takes the interface. Fields
    // printed by the description come across, while the user group, the lists and the on-demand
    // flag stay at their defaults.
    const IHostData& asInterface = host;
    const HostProfile fromInterface(asInterface);
    EXPECT_EQ(fromInterface.GetDescription(), host.GetDescription());
    EXPECT_EQ(fromInterface.getUserGroup(), "");
    EXPECT_TRUE(fromInterface.getBackupServerList().empty());
    EXPECT_TRUE(fromInterface.getAlwaysConnectDomainList()->empty());
    EXPECT_FALSE(fromInterface.isConnectOnDemandEnabled());
}

// Addresses and CA URLs short and long, each replaced by every other one and
// carried through copies and moves: none loses, mixes or shares its text.
TEST_F(HostProfileTest, AddressAndCaUrlOfAnyLengthSurviveCopiesMovesAndReplacement)
{
    // The lengths 39, 40 and 41 lie just below, on and just above 40. Six texts give 36 pairs,
    // including each text replaced by an equal one.
    const std::vector<std::string> texts = {"", "a", std::string(39, 'b'), std::string(40, 'c'),
                                            std::string(41, 'd'), "https://" + std::string(300, 'e') + "/scep"};
    for (const std::string& first : texts) {
        for (const std::string& second : texts) {
            SCOPED_TRACE("first " + std::to_string(first.size()) + ", second " + std::to_string(second.size()));
            HostProfile host(true);
            Set(host, "HostName", "name");
            Set(host, "HostAddress", first);
            // The suffix keeps the CA URL from being empty and makes it differ from the address,
            // so a mix-up of the two fields would show.
            Set(host, "CAURL", first + "/ca");
            // The copy is taken before the host changes, so it has to keep the first texts while
            // the host takes the second.
            HostProfile copy(host);
            host.setHostAddress(second);
            Set(host, "CAURL", second + "/ca");
            EXPECT_EQ(host.getHostAddress(), second.empty() ? "name" : second);
            EXPECT_EQ(host.getCAURL(), second + "/ca");
            EXPECT_EQ(copy.getHostAddress(), first.empty() ? "name" : first);
            EXPECT_EQ(copy.getCAURL(), first + "/ca");

            HostProfile moved(std::move(copy));
            // The copy has just been moved from, so nothing is read from it until this assignment
            // gives it a full value again.
            copy = host;
            EXPECT_EQ(moved.getCAURL(), first + "/ca");
            EXPECT_EQ(copy.getCAURL(), second + "/ca");
            moved = std::move(copy);
            EXPECT_EQ(moved.getCAURL(), second + "/ca");
            EXPECT_EQ(moved.GetDescription(), host.GetDescription());
            // Replaced by its own text.
            moved.setHostAddress(moved.getHostAddress());
            // If the second text is empty, the getter returned "name" and that is now stored as
            // the address. Both hosts still report the same address although their fields differ.
            EXPECT_EQ(moved.getHostAddress(), host.getHostAddress());
        }
    }
}

TEST_F(HostProfileTest, HostEntryKeepsItsArgumentsDespiteTheirOrder)
{
    // Many arguments are plain strings, so each gets a text of its own; two swapped ones would
    // compile but fail here. Reading from the copy covers both constructors.
    const HostEntry entry("Corp VPN", "vpn.example.com", "Staff", "/p/a.xml", CERT_AUTH_MODE_MANUAL, "HASH", "cn",
                          true, PROTOCOL_TYPE_IPSEC, USER_AUTH_METHOD_EAP_MD5, "ike-id");
    const HostEntry copy(entry);
    EXPECT_EQ(copy.getName(), "Corp VPN");
    EXPECT_EQ(copy.getHost(), "vpn.example.com");
    EXPECT_EQ(copy.getUserGroup(), "Staff");
    EXPECT_EQ(copy.getProfileName(), "/p/a.xml");
    EXPECT_EQ(copy.getCertAuthMode(), CERT_AUTH_MODE_MANUAL);
    EXPECT_EQ(copy.getCertHash(), "HASH");
    EXPECT_EQ(copy.getCertCommonName(), "cn");
    EXPECT_TRUE(copy.isActiveOnImport());
    EXPECT_EQ(copy.getConnectionProtocol(), PROTOCOL_TYPE_IPSEC);
    EXPECT_EQ(copy.getIPsecAuthMethod(), USER_AUTH_METHOD_EAP_MD5);
    EXPECT_EQ(copy.getIKEIdentity(), "ike-id");
}

} // namespace
