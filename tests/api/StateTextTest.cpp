// The texts of states and network conditions, in English and through a
// catalogue compiled by msgfmt. Each test runs in its own process: the
// catalogue is bound once, at the first translation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CatalogFixtures.h"
#include "api/ClientIfcInternal.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"
#include "ipc/CStateTlv.h"

namespace {

// Gives each test a catalogue configuration of its own and starts in English; a test that wants
// Dutch calls UseDutch before it asks for its first text.
class StateTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value inherited from the calling shell must not influence the texts.
        unsetenv("HVX_BYPASS_LOCALIZATION");
        MsgCatalog::SetConfigCB(&config);
    }
    // The catalogue was given a pointer to a member of this fixture, so the pointer is withdrawn
    // before that member is destroyed.
    void TearDown() override { MsgCatalog::SetConfigCB(nullptr); }
    void UseDutch()
    {
        InstallCatalog(config.MainDir(), "nl", "Pellion");
        // LC_ALL takes precedence over LANG and the other LC_ variables, and the 1 replaces a
        // value that is already set.
        setenv("LC_ALL", "nl_NL.UTF-8", 1);
    }

    // Declared before `front` because members are initialised in declaration order and the log's
    // constructor is handed this variable.
    long rc = 0;
    CAppLog front{rc, "hvx_tunapi"};
    TestCatalogConfig config;
};

NETENV_STATE Env(unsigned value)
{
    return static_cast<NETENV_STATE>(value);
}

// Plain numbers rather than enumerators, so that rows can hold values such as -1 and 7, which must
// read "Unknown". The environment changes the text only where a row shows it: state 2 with
// sub-state 1 waits for a usable interface under 2, for connectivity under 1, and has an empty
// text under 32. Sub-state 2 adds its expiry note to state 1 but leaves state 4 at plain
// "Disconnected".
struct StateRow {
    int state;
    int subState;
    unsigned environment;
    const char* english;
    const char* dutch; // the English text where the catalogue has none
};

// Every state, the sub-states that change the text, and the environments that
// matter for Reconnecting while waiting for the network.
const std::vector<StateRow> kStateRows = {
    {0, 0, 32, "Connecting", "Verbinding maken"},
    {1, 0, 32, "Connected", "Verbonden"},
    {1, 2, 32, "Connected (session expiring soon)", "Verbonden (sessie verloopt binnenkort)"},
    {2, 0, 32, "Reconnecting", "Reconnecting"},
    {2, 512, 32, "Reconnecting (optimizing connection)", "Reconnecting (optimizing connection)"},
    {2, 1, 2, "Reconnecting (waiting for a usable network interface)",
     "Reconnecting (waiting for a usable network interface)"},
    {2, 1, 1, "Reconnecting (waiting for network connectivity)", "Opnieuw verbinden (wachten op netwerk)"},
    {2, 1, 32, "", ""},
    {3, 0, 32, "Disconnecting", "Disconnecting"},
    {4, 0, 32, "Disconnected", "Disconnected"},
    {4, 4, 32, "Disconnected (disabled)", "Disconnected (disabled)"},
    {4, 8, 32, "Disconnected (trusted network)", "Verbroken (vertrouwd netwerk)"},
    {4, 16, 32, "Disconnected (user tunnel active)", "Disconnected (user tunnel active)"},
    {4, 32, 32, "Disconnected (process launch failed)", "Disconnected (process launch failed)"},
    {4, 64, 32, "Disconnected (connect failed)", "Disconnected (connect failed)"},
    {4, 128, 32, "Disconnected (invalid VPN configuration)", "Disconnected (invalid VPN configuration)"},
    {4, 256, 32, "Disconnected (software update pending)", "Disconnected (software update pending)"},
    {4, 2, 32, "Disconnected", "Disconnected"},
    {5, 0, 32, "Pausing", "Pausing"},
    {6, 0, 32, "Paused", "Paused"},
    {8, 0, 32, "Single sign-on waiting", "Wachten op eenmalige aanmelding"},
    {-1, 0, 32, "Unknown", "Onbekend"},
    {7, 0, 32, "Unknown", "Onbekend"},
};

struct NetRow {
    unsigned environment;
    const char* longText;
    const char* brief;
};

// Values are matched whole, not bit by bit: 1 and 2 both mean no connectivity, yet 3, which
// combines them, reads as unknown. 64 shares its texts with 32.
const std::vector<NetRow> kEnvironmentRows = {
    {1, "No Network Connectivity", "Unavailable"},
    {2, "No Network Connectivity", "Unavailable"},
    {4, "Limited Access - DNS Failure", "No DNS"},
    {8, "Web Authentication Required", "Web Auth"},
    {16, "Authenticating Proxy Detected", "Auth Proxy"},
    {32, "Network Accessible", "Available"},
    {64, "Network Accessible", "Available"},
    {0, "Network Access: Unknown", "Unknown"},
    {3, "Network Access: Unknown", "Unknown"},
};

// The flag only picks the column to compare with; installing the catalogue is up to the caller.
// The detail is left empty here, so a parenthesis in a text comes from the sub-state alone.
void ExpectStateTexts(bool dutch)
{
    for (const auto& row : kStateRows) {
        EXPECT_EQ(ClientIfcInternal::getStateText(static_cast<VPNState>(row.state),
                                                  static_cast<VPNSubState>(row.subState), Env(row.environment), ""),
                  dutch ? row.dutch : row.english)
            << "state " << row.state << " sub-state " << row.subState << " environment " << row.environment;
    }
}
} // namespace

TEST_F(StateTextTest, StateTextsInEnglish)
{
    ExpectStateTexts(false);
    EXPECT_EQ(ClientIfcInternal::getStateText(VPNSTATE_CONNECTED, VPNSS_NORMAL, Env(32), "split"), "Connected (split)");
    // A detail and a sub-state note share one pair of parentheses, joined by a dash, with the
    // detail first.
    EXPECT_EQ(ClientIfcInternal::getStateText(VPNSTATE_CONNECTED, VPNSS_SESSION_EXPIRING, Env(32), "split"),
              "Connected (split - session expiring soon)");
}

TEST_F(StateTextTest, NetworkTextsInEnglish)
{
    for (const auto& row : kEnvironmentRows) {
        EXPECT_EQ(ClientIfcInternal::getNetEnvText(Env(row.environment), false), row.longText) << row.environment;
        EXPECT_EQ(ClientIfcInternal::getNetEnvText(Env(row.environment), true), row.brief) << row.environment;
    }
    const std::vector<std::pair<unsigned, const char*>> control = {{0, "Network Access: Restricted"},
                                                                   {1, "Network Access: Blocked"},
                                                                   {2, "Network Access: Available"},
                                                                   {7, "Network Access: Unknown"}};
    for (const auto& [value, text] : control)
        EXPECT_EQ(ClientIfcInternal::getNetCtrlText(static_cast<NETCTRL_STATE>(value)), text) << value;
    // 2 has a text of its own, "Undefined", while an unlisted number such as 9 falls back to
    // "Unknown".
    const std::vector<std::pair<unsigned, const char*>> types = {
        {0, "Trusted"}, {1, "Untrusted"}, {2, "Undefined"}, {9, "Unknown"}};
    for (const auto& [value, text] : types)
        EXPECT_EQ(ClientIfcInternal::getNetTypeText(static_cast<NETWORK_TYPE>(value)), text) << value;
    EXPECT_EQ(ClientIfcInternal::getQuarantinedStatusText(), "Remediation Required");
    // The simple status: the brief environment while the network is available, else the control text.
    EXPECT_EQ(ClientIfcInternal::getNetworkStatusSimpleText(Env(8), NETCTRL_AVAILABLE), "Web Auth");
    // The environment is the same 8 as in the call above, so the control state alone decides which
    // text appears.
    EXPECT_EQ(ClientIfcInternal::getNetworkStatusSimpleText(Env(8), NETCTRL_BLOCKED), "Network Access: Blocked");
}

TEST_F(StateTextTest, TextsFollowTheCompiledCatalogue)
{
    // Has to come before the first text is requested, since the catalogue cannot be exchanged once
    // it is bound.
    UseDutch();
    ExpectStateTexts(true);
    EXPECT_EQ(ClientIfcInternal::getNetEnvText(Env(1), false), "Geen netwerkverbinding");
    EXPECT_EQ(ClientIfcInternal::getNetEnvText(Env(8), true), "Webaanmelding");
    // The long and the brief text are separate catalogue entries. Only the brief one is translated
    // for this environment, so the long one falls back to English.
    EXPECT_EQ(ClientIfcInternal::getNetEnvText(Env(8), false), "Web Authentication Required");
    EXPECT_EQ(ClientIfcInternal::getNetCtrlText(NETCTRL_RESTRICTED), "Netwerktoegang: beperkt");
    EXPECT_EQ(ClientIfcInternal::getNetTypeText(NETWORK_TYPE_UNTRUSTED), "Niet vertrouwd");
    EXPECT_EQ(ClientIfcInternal::getQuarantinedStatusText(), "Herstel vereist");
    EXPECT_EQ(ClientIfcInternal::getNetworkStatusSimpleText(Env(8), NETCTRL_AVAILABLE), "Webaanmelding");

    // The numbered directive is part of the text that is looked up, and the argument goes in after
    // translation. "Connected to %1$s." becomes the Dutch sentence first and then receives the
    // host name.
    MsgWithArg connected("Connected to %1$s.");
    connected.addArgument("gw.example.com");
    std::string text;
    MsgCatalog::getMessage(connected, text);
    EXPECT_EQ(text, "Verbonden met gw.example.com.");
}

// A detail is put into the translated text as it is: directives in it are
// never interpreted.
TEST_F(StateTextTest, TheDetailIsNeverAFormat)
{
    UseDutch();
    // Each directive would show itself if the detail were used as a format: printf's %n even
    // writes through a pointer argument. The Dutch catalogue makes the test take the translated
    // path.
    EXPECT_EQ(ClientIfcInternal::getStateText(VPNSTATE_CONNECTED, VPNSS_NORMAL, Env(32), "%s%n%x"),
              "Verbonden (%s%n%x)");
}
