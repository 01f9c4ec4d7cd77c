/*
 * Runs ProfileMgr against real profile files and compares its lists, lookups and settings, and
 * often its log text, with what the files hold. A case first places files in a folder and then
 * builds a manager, because construction already reads that folder. Cases that go on to change
 * files ask the manager to look again through loadProfile, loadProfiles or
 * enforceSingleAlwaysOnProfile. The recording callback keeps the actions a manager reports. The
 * log capture gathers text across steps, so a case clears it before checking what one step alone
 * wrote.
 */
#include "config/ProfileMgr.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ProfileTestSupport.h"
#include "foundation/CStringUtils.h"

namespace profile_mgr_test {

namespace {

// Keeps the arguments of each call in call order, so back() is the most recent load. The fixture
// owns the object through a shared_ptr, since a manager can be built from a weak_ptr and so need
// not keep its callback alive.
class RecordingProfilesCB : public IProfilesCB {
public:
    // The answer is RESTART whatever the reason. The single Always On case relies on this value:
    // it expects the reload after the deletions to report the same action.
    ProfileMgr::PROFILE_MONITOR_ACTION PrepForInBandProfileFileChanges(int reason) override
    {
        prepReasons.push_back(reason);
        return ProfileMgr::RESTART;
    }
    void OnLoadingProfiles(ProfileMgr::PROFILE_MONITOR_ACTION action) override { loadActions.push_back(action); }

    std::vector<int> prepReasons;
    std::vector<ProfileMgr::PROFILE_MONITOR_ACTION> loadActions;
};

// For comparisons where the order of the files must not matter. A set also merges repeats, so a
// path listed twice would look the same as one listed once.
std::set<std::string> AsSet(const std::list<std::string>& items) { return {items.begin(), items.end()}; }

// Owned copies of a manager's list, which views the manager's storage.
std::list<std::string> Copied(const ProfileMgr::Texts& texts) { return {texts.begin(), texts.end()}; }

// Reads one preference as text. Both ways of failing, a false return and a null result, give
// "<missing>", so a comparison fails with a readable value instead of a null dereference.
std::string Value(const HostInitSettings* settings, PreferenceId id)
{
    Preference* preference = nullptr;
    if (!settings->getPreferenceInfo()->getPreference(id, preference) || preference == nullptr)
        return "<missing>";
    return preference->getPreferenceValue();
}

// Adds the recording callback and the loading helper to the folder fixture. GoogleTest builds a
// new fixture object for each test, so the recorded actions start empty every time.
class ProfileMgrTest : public ProfileFolderTest {
protected:
    // Files must be in place before this call, as the constructor does the first load, with action
    // NONE. Every manager made here gets the same callback, so a second Load in one test shares
    // its record with the first.
    std::unique_ptr<ProfileMgr> Load(VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_USER)
    {
        return std::make_unique<ProfileMgr>(callback, scope, ProfileMgr::NONE);
    }
    // The path of whichever of two profiles the folder lists later.
    static std::string ListedLater(const std::string& a, const std::string& b)
    {
        // The first of the two met in the listing is the earlier one, so the other is returned:
        // with second.xml listed before corp.xml the answer is corp.xml. Meeting one is enough;
        // the scan does not confirm that the other is listed. The result is empty if neither is.
        for (const auto& path : ProfileMgr::getProfileList(VPN_TUNNEL_SCOPE_USER))
            if (path == a || path == b)
                return path == a ? b : a;
        return "";
    }

    std::shared_ptr<RecordingProfilesCB> callback = std::make_shared<RecordingProfilesCB>();
};

// Pins down which files count for each scope. In the user folder the ending must be ".xml" in
// lower case, so "b.XML" and "notes.txt" stay out, while a name that is nothing but the ending is
// accepted. The management scope lists VpnMgmtTunProfile.xml and leaves out other.xml beside it.
TEST_F(ProfileMgrTest, FolderLoadsExactlyTheQualifyingFiles)
{
    const std::string corp = AddFixture("corp.xml");
    const std::string second = AddFixture("second.xml");
    AddFixture("b.XML");
    AddFixture("notes.txt");
    const std::string dotOnly = AddProfile(".xml", "<Profile><HostEntry><HostName>Dot Only</HostName></HostEntry></Profile>");
    const std::string management = AddFixture("mgmttun/VpnMgmtTunProfile.xml", "VpnMgmtTunProfile.xml", managementFolder);
    AddFixture("mgmttun/other.xml", "other.xml", managementFolder);

    // Compared as a set, because the case makes no claim about the order in which the folder is
    // listed.
    EXPECT_EQ(AsSet(ProfileMgr::getProfileList(VPN_TUNNEL_SCOPE_USER)), (std::set<std::string>{corp, second, dotOnly}));
    EXPECT_EQ(ProfileMgr::getProfileList(VPN_TUNNEL_SCOPE_MANAGEMENT), std::list<std::string>{management});
    EXPECT_EQ(ProfileMgr::getProfileDir(VPN_TUNNEL_SCOPE_USER), userFolder);

    // Seven names are expected from three files: four from corp.xml, two new ones from second.xml,
    // whose third repeats "Corp VPN", and one from ".xml". Lower-casing makes the result
    // independent of which file's spelling of the repeated name survives.
    const auto user = Load();
    // One of the two files names "Corp VPN" again, in another case.
    std::set<std::string> names;
    for (const auto& name : user->getHostNames())
        names.insert(CStringUtils::toLower(std::string(name)));
    EXPECT_EQ(names, (std::set<std::string>{"corp vpn", "ipsec gate", "wild", "name-only.example.com", "lab",
                                            "lab ssl", "dot only"}));
    EXPECT_TRUE(capture->Contains("Loaded profiles: ")) << capture->All();
    // The space after the path makes the match end at the file name, so a longer path that merely
    // begins the same way does not satisfy it.
    for (const auto& path : {corp, second, dotOnly})
        EXPECT_TRUE(capture->Contains(path + " ")) << path;
    // Exactly one report, from construction. It is compared before the management manager is
    // built, because that one is given the same callback.
    EXPECT_EQ(callback->loadActions, std::vector<ProfileMgr::PROFILE_MONITOR_ACTION>{ProfileMgr::NONE});

    const auto mgmt = Load(VPN_TUNNEL_SCOPE_MANAGEMENT);
    EXPECT_EQ(Copied(mgmt->getHostNames()), std::list<std::string>{"Management"});
    // The name is stored as "Management", so this also shows that lookup by name ignores case in
    // the management scope.
    EXPECT_EQ(mgmt->GetHostAddressFromName("management"), "mgmt.example.com");
}

// Takes one file through every index the manager builds: names, server addresses, load balancing
// servers, the flat list of hosts and the lookup from address to name.
TEST_F(ProfileMgrTest, HostsAreIndexedByNameAddressAndUrl)
{
    const std::string corp = AddFixture("corp.xml");
    const auto profiles = Load();

    EXPECT_EQ(Copied(profiles->getHostNames()),
              (std::list<std::string>{"Corp VPN", "IPsec Gate", "Wild", "name-only.example.com"}));
    // The entry without name and address is dropped with its message; the one
    // without an address takes its name.
    EXPECT_TRUE(capture->Contains("Invalid <HostEntry> in profile for <HostName> '': <HostAddress> is empty."))
        << capture->All();
    EXPECT_EQ(profiles->GetHostAddressFromName("name-only.example.com"), "name-only.example.com");
    ASSERT_NE(profiles->getProfileHostList(corp), nullptr);
    // The file's own list counts 5 entries where the list of names above holds 4, so neither size
    // can stand in for the other.
    EXPECT_EQ(profiles->getProfileHostList(corp)->size(), 5u);

    // Found despite the different case. The assertion on isHostInProfile matters because an
    // unknown name also yields a usable profile, the default one, and the checks below would then
    // compare the wrong host.
    const HostProfile* host = profiles->getHostProfile("CORP vpn");
    ASSERT_TRUE(host->isHostInProfile());
    EXPECT_EQ(host->getHostAddress(), "vpn.example.com");
    EXPECT_EQ(host->getUserGroup(), "Staff");
    EXPECT_EQ(host->getCertificatePinList(), (std::list<std::string>{"pin-host-1", "pin-host-2"}));
    EXPECT_EQ(host->getBackupServerList(), (std::list<std::string>{"vpn-b1.example.com", "vpn-b2.example.com"}));
    EXPECT_EQ(host->getLoadBalancingServerList(), std::list<std::string>{"vpn-lb.example.com"});
    EXPECT_EQ(host->getCAThumbprint(), "ABCDEF");
    EXPECT_TRUE(host->getPromptForChallengePW());
    EXPECT_EQ(*host->getAlwaysConnectDomainList(), std::list<std::string>{"always.example.com"});
    // Outside the mobile block only the list's own text is a domain.
    EXPECT_EQ(*host->getNeverConnectDomainList(), std::list<std::string>{"never.example.com"});
    EXPECT_TRUE(profiles->getHostProfile("IPsec Gate")->getAdditionalKeyExchange(3));

    // Main and backup servers belong here; the load balancing server does not and has its own
    // list. The https address is expected in lower case although the profile writes IPSEC in
    // capitals, while "Backup.example.com" keeps its capital.
    std::list<std::string> servers = {"vpn.example.com",       "vpn-b1.example.com",
                                      "vpn-b2.example.com",    "https://ipsec.example.com:8443/group",
                                      "*.wild.example.com",    "name-only.example.com",
                                      "Backup.example.com"};
    // The manager's list is in plain byte order, which sort() reproduces: "*.wild" comes first,
    // "Backup" precedes "https" because capitals sort before small letters, and "vpn-b1" precedes
    // "vpn.example.com" because '-' sorts before '.'.
    servers.sort();
    EXPECT_EQ(Copied(profiles->getServerAddresses()), servers);
    EXPECT_EQ(Copied(profiles->getLoadBalancingServers()), std::list<std::string>{"vpn-lb.example.com"});

    std::vector<std::string> listed;
    // Here each backup and load balancing server is a host of its own, with its address as its
    // name, placed right after the host that names it. So "Corp VPN" is followed by three such
    // entries before "IPsec Gate". Addresses keep the spelling of the profile, unlike in the
    // server list.
    for (const auto& profile : profiles->getHostProfiles())
        listed.push_back(profile.getHostName() + "|" + profile.getHostAddress() + "|" + profile.getPrimaryProtocol());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "Corp VPN|vpn.example.com|SSL", "vpn-b1.example.com|vpn-b1.example.com|SSL",
                          "vpn-b2.example.com|vpn-b2.example.com|SSL", "vpn-lb.example.com|vpn-lb.example.com|SSL",
                          "IPsec Gate|https://IPSEC.example.com:8443/group|IPsec", "Wild|*.wild.example.com|SSL",
                          "name-only.example.com|name-only.example.com|SSL"}));
    EXPECT_TRUE(profiles->getHostEntries().empty());

    // Addresses: lower-cased, and the URL form of each as well.
    EXPECT_EQ(profiles->GetHostNameFromAddress("VPN.example.COM", PROTOCOL_TYPE_UNKNOWN), "Corp VPN");
    // The profile gives this address with its scheme, yet it is found without one; port and path
    // still have to be part of the question.
    EXPECT_EQ(profiles->GetHostNameFromAddress("ipsec.example.com:8443/group", PROTOCOL_TYPE_UNKNOWN), "IPsec Gate");
    EXPECT_EQ(profiles->GetHostNameFromAddress("https://ipsec.example.com:8443/group", PROTOCOL_TYPE_IPSEC),
              "IPsec Gate");
    // The entry at this address is an IPsec host, so asking for SSL finds nothing, and the address
    // itself comes back unchanged. A caller cannot tell a miss from a hit by looking for an empty
    // string.
    EXPECT_EQ(profiles->GetHostNameFromAddress("https://ipsec.example.com:8443/group", PROTOCOL_TYPE_SSL),
              "https://ipsec.example.com:8443/group");
    // This variant does answer a miss with an empty string.
    EXPECT_EQ(profiles->getHostNameOrEmtpyFromAddress("nowhere.example.com", PROTOCOL_TYPE_UNKNOWN), "");
    EXPECT_EQ(profiles->getProtocolType("ipsec gate"), PROTOCOL_TYPE_IPSEC);
    EXPECT_EQ(profiles->getProtocolType("Corp VPN"), PROTOCOL_TYPE_SSL);
}

// Names are unique across files without regard to case, and the file listed first keeps the name.
// The listing order is not fixed by the test, so the expected values are worked out from the order
// actually found.
TEST_F(ProfileMgrTest, DuplicateNameFromTheLaterFileIsDiscarded)
{
    const std::string corp = AddFixture("corp.xml");
    const std::string second = AddFixture("second.xml");
    const std::string later = ListedLater(corp, second);
    const auto profiles = Load();

    // If second.xml is listed later, its "corp vpn" is dropped and the name leads to
    // vpn.example.com. In the other order corp.xml loses "Corp VPN" and the name leads to
    // duplicate.example.com.
    const std::string discardedName = later == second ? "corp vpn" : "Corp VPN";
    EXPECT_TRUE(capture->Contains("Duplicate host <" + discardedName + "> found in the profile <" + later +
                                  ">. Host discarded."))
        << capture->All();
    EXPECT_EQ(profiles->GetHostAddressFromName("Corp VPN"),
              later == second ? "vpn.example.com" : "duplicate.example.com");
    // The file's own list keeps every entry.
    EXPECT_EQ(profiles->getProfileHostList(second)->size(), 3u);
    // std::count compares exact spelling, so only the discarded form has to be absent; the
    // surviving form differs in case and is not counted.
    EXPECT_EQ(std::count(profiles->getHostNames().begin(), profiles->getHostNames().end(), discardedName), 0);

    // Two hosts at one address: the protocol picks.
    EXPECT_EQ(profiles->GetHostNameFromAddress("lab.example.com", PROTOCOL_TYPE_IPSEC), "Lab");
    EXPECT_EQ(profiles->GetHostNameFromAddress("lab.example.com", PROTOCOL_TYPE_SSL), "Lab SSL");
    // Without a protocol to choose by, the answer is "Lab", the IPsec host, and not an empty or
    // ambiguous result.
    EXPECT_EQ(profiles->GetHostNameFromAddress("lab.example.com", PROTOCOL_TYPE_UNKNOWN), "Lab");
}

// Enough hosts to grow the lookup tables several times, split over three
// files whose servers interleave, so each later file's servers land between
// the earlier ones'; one name far longer than the usual.
TEST_F(ProfileMgrTest, ManyHostsAcrossFilesStayIndexedAndSorted)
{
    // Hosts are numbered 0 to 399 and dealt out in turn, so the first file gets 134 of them (0, 3,
    // 6 and so on) and the other two 133 each.
    constexpr int kHosts = 400;
    const std::string longName(10000, 'L');
    std::string texts[3] = {"<Profile><ServerList>", "<Profile><ServerList>", "<Profile><ServerList>"};
    // The expected servers are gathered in a std::set because it sorts by bytes and drops repeats,
    // which is the form the manager's lists must have.
    std::set<std::string> servers{"long.example.com"};
    std::set<std::string> balancers;
    for (int n = 0; n < kHosts; ++n) {
        const std::string id = std::to_string(n);
        // The address is written "Srv-" in the file but expected as "srv-" in the server list.
        // Taking n % 7 gives just seven load balancing servers shared by all hosts, so that list
        // must hold each one once rather than 400 entries.
        texts[n % 3] += "<HostEntry><HostName>Host " + id + "</HostName><HostAddress>Srv-" + id +
                        ".Example.com</HostAddress><BackupServerList><HostAddress>backup-" + id +
                        ".example.com</HostAddress></BackupServerList><LoadBalancingServerList><HostAddress>lb-" +
                        std::to_string(n % 7) + ".example.com</HostAddress></LoadBalancingServerList></HostEntry>";
        servers.insert("srv-" + id + ".example.com");
        servers.insert("backup-" + id + ".example.com");
        balancers.insert("lb-" + std::to_string(n % 7) + ".example.com");
    }
    // The long name goes into the second file, which is why the owner check at the end expects
    // files[1].
    texts[1] +=
        "<HostEntry><HostName>" + longName + "</HostName><HostAddress>long.example.com</HostAddress></HostEntry>";
    // The folder may list these three in any order: no host name occurs twice, so no entry is
    // discarded and the expected results stay the same.
    const std::string files[3] = {AddProfile("first.xml", texts[0] + "</ServerList></Profile>"),
                                  AddProfile("second.xml", texts[1] + "</ServerList></Profile>"),
                                  AddProfile("third.xml", texts[2] + "</ServerList></Profile>")};
    const auto profiles = Load();

    EXPECT_EQ(profiles->getHostNames().size(), static_cast<size_t>(kHosts + 1));
    // 801 addresses in all: 400 main servers, 400 backups and the one of the long-named host.
    EXPECT_EQ(Copied(profiles->getServerAddresses()), std::list<std::string>(servers.begin(), servers.end()));
    EXPECT_EQ(Copied(profiles->getLoadBalancingServers()), std::list<std::string>(balancers.begin(), balancers.end()));
    for (int n = 0; n < kHosts; ++n) {
        const std::string id = std::to_string(n);
        SCOPED_TRACE(id);
        // The answer keeps the profile's spelling, "Srv-7.Example.com" for "HOST 7", although both
        // the name lookup and the address lookup below ignore case.
        EXPECT_EQ(profiles->GetHostAddressFromName("HOST " + id), "Srv-" + id + ".Example.com");
        EXPECT_EQ(profiles->GetHostNameFromAddress("SRV-" + id + ".example.com", PROTOCOL_TYPE_UNKNOWN), "Host " + id);
        EXPECT_EQ(profiles->getProfileNameFromHost("host " + id), files[n % 3]);
    }
    EXPECT_EQ(profiles->GetHostAddressFromName(CStringUtils::toLower(longName)), "long.example.com");
    EXPECT_EQ(profiles->GetHostNameFromAddress("long.example.com", PROTOCOL_TYPE_UNKNOWN), longName);
    EXPECT_EQ(profiles->getProfileNameFromHost(longName), files[1]);
    // One past the last number used. It must come back as the default profile and not as a
    // neighbouring entry.
    EXPECT_FALSE(profiles->getHostProfile("Host 400")->isHostInProfile());
}

// Refreshing one file replaces its settings and entries; the lists must not
// view the texts those owned.
TEST_F(ProfileMgrTest, RefreshingOneFileKeepsTheListsReadable)
{
    std::string corp = AddFixture("corp.xml");
    const auto profiles = Load();
    const std::list<std::string> names = Copied(profiles->getHostNames());
    const std::list<std::string> servers = Copied(profiles->getServerAddresses());
    // Makes sure that the server list holds this address before the refresh, so that the
    // comparison afterwards covers it as well.
    ASSERT_EQ(std::count(servers.begin(), servers.end(), "Backup.example.com"), 1);

    // The content stays as it was; the moved modification time alone makes loadProfile read the
    // file again.
    ShiftModificationTime(corp, 10);
    ASSERT_TRUE(profiles->loadProfile(corp));
    // Every name in the reread file is already taken by its first load, yet the list must show
    // each name once, as before.
    EXPECT_EQ(Copied(profiles->getHostNames()), names);
    EXPECT_EQ(Copied(profiles->getServerAddresses()), servers);
    EXPECT_EQ(Copied(profiles->getLoadBalancingServers()), std::list<std::string>{"vpn-lb.example.com"});
}

// A lookup of an unknown host does not return null. It gives a profile with the asked text as both
// name and address and SSL as the protocol, so isHostInProfile is the way to tell it from a real
// entry.
TEST_F(ProfileMgrTest, UnknownHostsGetTheDefaultProfileCarryingTheirName)
{
    AddFixture("corp.xml");
    const auto profiles = Load();
    const HostProfile* host = profiles->getHostProfile("gw.other.example");
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(host->isHostInProfile());
    EXPECT_EQ(host->getHostName(), "gw.other.example");
    EXPECT_EQ(host->getHostAddress(), "gw.other.example");
    EXPECT_EQ(profiles->GetHostAddressFromName("gw.other.example"), "gw.other.example");
    EXPECT_EQ(profiles->getProtocolType("gw.other.example"), PROTOCOL_TYPE_SSL);
}

// Each accepted way of writing a host must lead to the file that defines it. The result is the
// full path, and an empty string means that no file was found.
TEST_F(ProfileMgrTest, ProfileFoundByNameUrlFormFragmentOrAddress)
{
    const std::string corp = AddFixture("corp.xml");
    const std::string edge =
        AddProfile("edge.xml", "<Profile><HostEntry><HostName>Edge.example.com:8443/sales</HostName>"
                               "<HostAddress>edge.example.com</HostAddress></HostEntry></Profile>");
    const auto profiles = Load();

    EXPECT_EQ(profiles->getProfileNameFromHost("corp vpn"), corp);
    // Differs from the stored name in its scheme and its case; neither may keep it from being
    // found.
    EXPECT_EQ(profiles->getProfileNameFromHost("https://EDGE.example.com:8443/sales"), edge);
    // The profile names this host without a port; asking with ":443" still finds it.
    EXPECT_EQ(profiles->getProfileNameFromHost("name-only.example.com:443"), corp);
    EXPECT_EQ(profiles->getProfileNameFromHost("https://VPN.example.com"), corp);
    EXPECT_EQ(profiles->getProfileNameFromHost(""), "");
    capture->Clear();
    EXPECT_EQ(profiles->getProfileNameFromHost("https://nowhere.example.com/x"), "");
    EXPECT_TRUE(capture->Contains("No profile available for host nowhere.example.com.")) << capture->All();
}

// An entry whose address carries a port is found by that address too, port
// and all, whatever its name; another port of the same host is not it.
TEST_F(ProfileMgrTest, ProfileFoundByAnAddressWithItsPort)
{
    const std::string office =
        AddProfile("office.xml", "<Profile><ClientInitialization><CertificatePinning>true</CertificatePinning>"
                                 "</ClientInitialization><HostEntry><HostName>Office</HostName>"
                                 "<HostAddress>gw.office.example:8443</HostAddress></HostEntry></Profile>");
    const auto profiles = Load();
    // Four spellings of one address: as written, in another case, with a scheme, and with a path
    // behind the port. The host name "Office" appears in none of them, so the match can come only
    // from the address.
    for (const std::string host : {"gw.office.example:8443", "GW.Office.example:8443", "https://gw.office.example:8443",
                                   "gw.office.example:8443/Staff"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(profiles->getProfileNameFromHost(host), office);
        // With false as the second argument the text is taken as a host, so the settings must be
        // reached by the same spellings as the file name.
        EXPECT_TRUE(profiles->getHostInitSettings(host, false)->isEnabled(PREF_CERTIFICATE_PINNING));
    }
    // The same host on port 9443 finds no file, so the port is part of the comparison and is not
    // simply cut off.
    EXPECT_EQ(profiles->getProfileNameFromHost("gw.office.example:9443"), "");
}

// Checks membership for a parsed URL. Main, backup and load balancing servers all count, and so
// does a host that has only a name.
TEST_F(ProfileMgrTest, HostInProfileByAddressPatternOrName)
{
    AddFixture("corp.xml");
    const auto profiles = Load();
    // The pattern "*.wild.example.com" accepts gw.wild.example.com but not wild.example.com
    // itself, because a label is required in front. Case, a path and the port 443 do not prevent a
    // match.
    const struct {
        const char* url;
        bool in;
    } cases[] = {
        {"https://VPN.Example.com", true},         {"https://gw.wild.example.com/x", true},
        {"https://wild.example.com", false},       {"https://vpn-lb.example.com", true},
        {"https://backup.example.com:443", true},  {"https://vpn-b2.example.com", true},
        {"https://other.example.com", false},      {"https://name-only.example.com", true},
    };
    for (const auto& c : cases) {
        // URL reports a parse failure through this variable, so it must be 0 before the object is
        // used. The ASSERT ends the whole test at the first bad row.
        long result = 0;
        const URL url(result, c.url);
        ASSERT_EQ(result, 0) << c.url;
        EXPECT_EQ(profiles->IsHostInProfile(url), c.in) << c.url;
    }
}

// Follows one manager through four states of the folder: unchanged, one file touched, one added
// and one removed. A change to any file leads to a reload of all of them.
TEST_F(ProfileMgrTest, TouchingOneProfileReloadsThemAll)
{
    const std::string corp = AddFixture("corp.xml");
    const std::string second = AddFixture("second.xml");
    const auto profiles = Load();
    const std::list<std::string> namesBefore = Copied(profiles->getHostNames());

    // Starts as true so that the EXPECT_FALSE below shows that loadProfiles sets the flag itself
    // when nothing has changed.
    bool changed = true;
    capture->Clear();
    EXPECT_EQ(profiles->loadProfiles(changed, ProfileMgr::NONE), 0);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(capture->Contains("Cached profile data is obsolete")) << capture->All();

    // Only second.xml is touched, but the log afterwards must name corp.xml too, because the
    // manager unloads everything before it reads again.
    ShiftModificationTime(second, 10);
    capture->Clear();
    EXPECT_EQ(profiles->loadProfiles(changed, ProfileMgr::RESTART), 0);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(capture->Contains("Cached profile data is obsolete, will force reload.")) << capture->All();
    EXPECT_TRUE(capture->Contains("Not first time profiles loaded, unloaded profiles"));
    EXPECT_TRUE(capture->Contains(corp + " ") && capture->Contains(second + " "));
    EXPECT_EQ(Copied(profiles->getHostNames()), namesBefore);
    // The action given to loadProfiles is the one passed on to the callback.
    EXPECT_EQ(callback->loadActions.back(), ProfileMgr::RESTART);

    // A new file and a removed one are changes too.
    AddProfile("third.xml", "<Profile><HostEntry><HostName>Third</HostName></HostEntry></Profile>");
    EXPECT_EQ(profiles->loadProfiles(changed, ProfileMgr::NONE), 0);
    EXPECT_TRUE(changed);
    // The new entry has no address, so its name "Third" serves as the address.
    EXPECT_EQ(profiles->GetHostAddressFromName("third"), "Third");
    std::filesystem::remove(second);
    EXPECT_EQ(profiles->loadProfiles(changed, ProfileMgr::NONE), 0);
    EXPECT_TRUE(changed);
    // The hosts of the removed file are gone from the index, while those of the file added a step
    // earlier remain.
    EXPECT_FALSE(profiles->getHostProfile("Lab")->isHostInProfile());
    EXPECT_TRUE(profiles->getHostProfile("Third")->isHostInProfile());
}

TEST_F(ProfileMgrTest, RereadingOneFileAloneKeepsTheIndexedHosts)
{
    // The manager always unloads before it rereads; a file reread on its own
    // replaces only the file's own list, and its names still count as taken.
    std::string corp = AddFixture("corp.xml");
    const auto profiles = Load();
    // Writes over corp.xml with a single entry that reuses an indexed name under a new address.
    AddProfile("corp.xml", "<Profile><HostEntry><HostName>Corp VPN</HostName>"
                           "<HostAddress>new.example.com</HostAddress></HostEntry></Profile>");
    // Moves the time explicitly, so the rewrite counts as a change even if both writes fell within
    // one tick of the file clock.
    ShiftModificationTime(corp, 10);
    capture->Clear();
    // Succeeds although the only entry is discarded from the index: a duplicate name is logged and
    // is not a failure to load.
    ASSERT_TRUE(profiles->loadProfile(corp));
    EXPECT_TRUE(capture->Contains("Duplicate host <Corp VPN> found in the profile <" + corp + ">. Host discarded."))
        << capture->All();
    // The index and the file's own list now disagree on purpose: the name still leads to
    // vpn.example.com, while the list holds new.example.com.
    EXPECT_EQ(profiles->GetHostAddressFromName("Corp VPN"), "vpn.example.com");
    ASSERT_EQ(profiles->getProfileHostList(corp)->size(), 1u);
    EXPECT_EQ(profiles->getProfileHostList(corp)->front()->getHostAddress(), "new.example.com");
    // Unchanged, the file is not read again.
    capture->Clear();
    // True here means that the cached data is still good, not that anything was read.
    EXPECT_TRUE(profiles->loadProfile(corp));
    EXPECT_FALSE(capture->Contains("Duplicate host"));
}

// Damage stays confined to its own file. A file that cannot be parsed and an empty one are refused
// with different messages, and the hosts of corp.xml remain available.
TEST_F(ProfileMgrTest, DamagedProfileIsRefusedAndTheOthersStay)
{
    AddFixture("corp.xml");
    const std::string broken = AddFixture("broken.xml");
    const std::string empty = AddProfile("empty.xml", "");
    const auto profiles = Load();

    EXPECT_TRUE(capture->Contains("Unable to parse the profile (" + broken + "). Host data may not available."))
        << capture->All();
    EXPECT_TRUE(capture->Contains("Profile is unreadable: " + empty));
    EXPECT_TRUE(capture->Contains("Invoked Function: ProfileMgr::loadProfile Return Code: "));
    EXPECT_TRUE(capture->Contains("(0xFE720009)"));
    EXPECT_TRUE(profiles->getHostProfile("Corp VPN")->isHostInProfile());
    EXPECT_FALSE(profiles->getHostProfile("Broken")->isHostInProfile());
    // A refused file has no host list at all, which is a null pointer and not an empty list, so
    // callers have to check before using it.
    EXPECT_EQ(profiles->getProfileHostList(broken), nullptr);

    // While it stays broken, every load counts it as new and rereads all.
    bool changed = false;
    // The return value is 0 even with refused files present, so it does not say that every file
    // was loaded.
    EXPECT_EQ(profiles->loadProfiles(changed, ProfileMgr::NONE), 0);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(profiles->getHostProfile("Corp VPN")->isHostInProfile());
}

// A profile, or the folder it lies in, that another user could have changed
// is not read: its hosts stay unknown and the refusal is logged.
TEST_F(ProfileMgrTest, ProfilesOthersCouldChangeAreRefused)
{
    // Changing a file's owner to another user fails without root, so the case is skipped rather
    // than failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root (the sandbox)";
    // Each row applies one change to a correctly placed profile. The function returns the result
    // of chown or chmod, so 0 means that the change took hold, and the loop asserts this before
    // loading. An empty refusal marks the row that must load.
    const struct {
        const char* what;
        std::function<int(const std::string&)> plant; // given the profile's path
        std::string refusal;                          // the log's reason; empty: read
    } rows[] = {
        {"as placed", [](const std::string&) { return 0; }, ""},
        {"owned by another user", [](const std::string& file) { return chown(file.c_str(), 4321, 4321); },
         "it belongs to another user"},
        {"writable by its group", [](const std::string& file) { return chmod(file.c_str(), 0664); },
         "it is writable by group or others"},
        {"its folder writable by all", [&](const std::string&) { return chmod(userFolder.c_str(), 0777); },
         "Refused the profile folder " + userFolder + ": it is writable by group or others"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Folder mode, file owner and file mode are all set again for each row, so what an earlier
        // row planted cannot cause the refusal in a later one.
        ASSERT_EQ(chmod(userFolder.c_str(), 0755), 0);
        const std::string corp = AddFixture("corp.xml");
        ASSERT_EQ(chown(corp.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(corp.c_str(), 0644), 0);
        ASSERT_EQ(row.plant(corp), 0);
        capture->Clear();
        const auto profiles = Load();
        // The host is known exactly when the row expects no refusal; otherwise the lookup falls
        // back to the default profile.
        EXPECT_EQ(profiles->getHostProfile("Corp VPN")->isHostInProfile(), row.refusal.empty()) << capture->All();
        if (!row.refusal.empty()) {
            EXPECT_TRUE(capture->Contains(row.refusal)) << capture->All();
        }
    }
    // The last row leaves the folder at 0777, so its mode is put back before the fixture ends.
    ASSERT_EQ(chmod(userFolder.c_str(), 0755), 0);
}

TEST_F(ProfileMgrTest, EmptyFolderLeavesOnlyDefaults)
{
    const auto profiles = Load();
    EXPECT_TRUE(capture->Contains("No profile is available.")) << capture->All();
    EXPECT_TRUE(profiles->getHostNames().empty());
    // Compares pointers: with no files loaded, an empty host and an unknown file name must give
    // the very same settings object.
    EXPECT_EQ(profiles->getHostInitSettings("", false), profiles->getHostInitSettings("corp.xml", true));
    // A value other than empty, so that the check below shows that a failed search clears the
    // path.
    std::string path = "x";
    EXPECT_EQ(profiles->GetProfileNameFromAddress("vpn.example.com", PROTOCOL_TYPE_SSL, path),
              PROFILEMGR_ERROR_HOST_ADDRESS_NOT_FOUND_IN_ANY_PROFILE);
    EXPECT_EQ(path, "");
}

// Finds the file for an address and a protocol. A backup server leads to the file that lists it,
// as vpn-b2.example.com does to corp.xml.
TEST_F(ProfileMgrTest, ProfileFromAddressByHostOrBackupServer)
{
    const std::string corp = AddFixture("corp.xml");
    const std::string second = AddFixture("second.xml");
    const auto profiles = Load();

    std::string path;
    EXPECT_EQ(profiles->GetProfileNameFromAddress("vpn-b2.example.com", PROTOCOL_TYPE_SSL, path), 0);
    EXPECT_EQ(path, corp);
    // The URL's host is compared as written in the profile.
    EXPECT_EQ(profiles->GetProfileNameFromAddress("IPSEC.example.com", PROTOCOL_TYPE_IPSEC, path), 0);
    EXPECT_EQ(path, corp);
    EXPECT_EQ(profiles->GetProfileNameFromAddress("lab.example.com", PROTOCOL_TYPE_IPSEC, path), 0);
    EXPECT_EQ(path, second);

    capture->Clear();
    // An unknown protocol is no wildcard here: the address is in second.xml, yet no entry matches.
    // GetHostNameFromAddress differs, answering "Lab" for the same input. The error code also
    // differs from the one given when no profile is loaded.
    EXPECT_EQ(profiles->GetProfileNameFromAddress("lab.example.com", PROTOCOL_TYPE_UNKNOWN, path),
              PROFILEMGR_ERROR_HOST_PROFILE_NOT_FOUND);
    // The path still held second.xml from the previous call and must be cleared by the failure.
    EXPECT_EQ(path, "");
    for (const auto& file : {corp, second})
        EXPECT_TRUE(capture->Contains("Host entry lab.example.com not found in " + file + " profile.")) << capture->All();

    // Starts at a real host so that the null check shows that the search resets its output. The
    // list passed first is null, which has to count as not found.
    HostProfile* found = profiles->getHostProfile("Corp VPN");
    EXPECT_EQ(ProfileMgr::GetHostProfileFromList(nullptr, "vpn.example.com", PROTOCOL_TYPE_SSL, found),
              PROFILEMGR_ERROR_HOST_PROFILE_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(ProfileMgr::GetHostProfileFromList(profiles->getProfileHostList(corp), "vpn.example.com",
                                                 PROTOCOL_TYPE_SSL, found),
              0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getHostName(), "Corp VPN");
}

TEST_F(ProfileMgrTest, SettingsPerProfileAndMergedDefaults)
{
    const std::string corp = AddFixture("corp.xml");
    const std::string second = AddFixture("second.xml");
    const auto profiles = Load();

    // With true as the second argument the text is a file name, and its folder is ignored:
    // "/elsewhere/corp.xml" gives the settings of the loaded corp.xml.
    HostInitSettings* corpSettings = profiles->getHostInitSettings("/elsewhere/corp.xml", true);
    EXPECT_EQ(corpSettings->getCertificatePins(), std::list<std::string>{"pin-global-1"});
    EXPECT_EQ(profiles->getHostInitSettings("Lab", false)->getCertificatePins(),
              std::list<std::string>{"pin-global-2"});
    // Pointer equality: the host and the file name must reach one shared object, not two equal
    // copies.
    EXPECT_EQ(profiles->getHostInitSettings("https://name-only.example.com", false), corpSettings);

    // An empty name gives the settings merged from all profiles. An unknown file name falls back
    // to the same object, with a message.
    HostInitSettings* merged = profiles->getHostInitSettings("", true);
    capture->Clear();
    EXPECT_EQ(profiles->getHostInitSettings("missing.xml", true), merged);
    EXPECT_TRUE(capture->Contains("Profile (" + userFolder + "missing.xml) not found. Using default settings."))
        << capture->All();

    // One profile without the service disabled keeps it enabled.
    EXPECT_EQ(Value(merged, PREF_SERVICE_DISABLE), "false");
    EXPECT_EQ(Value(merged, PREF_ENABLE_AUTOMATIC_SERVER_SELECTION), "true");
    EXPECT_EQ(Value(merged, PREF_AUTO_SERVER_SELECTION_IMPROVEMENT), "30");
    // With two profiles, automatic selection becomes the user's to control,
    // in the merge and in the profile that said otherwise.
    EXPECT_TRUE(merged->isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, PREF_ATTR_USER_CONTROLLABLE));
    EXPECT_TRUE(profiles->getHostInitSettings("second.xml", true)
                    ->isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, PREF_ATTR_USER_CONTROLLABLE));
    // Servers are separated by commas and their three fields by '!'. A server with nothing in the
    // last two fields keeps both marks, hence "tnd2.example.com!!".
    EXPECT_EQ(Value(merged, PREF_TRUSTED_HTTPS_SERVER_LIST), "tnd.example.com!8443!ABCD,tnd2.example.com!!");
}

TEST_F(ProfileMgrTest, EnforceSingleAlwaysOnProfileKeepsOnlyTheNamedFile)
{
    AddFixture("corp.xml");
    // The name to keep starts with "Corp.xml", so it tests whether names are compared whole and
    // not just by their beginning.
    const std::string keep = AddFixture("second.xml", "Corp.xml.xml");
    AddProfile("third.xml", "<Profile/>");
    const auto profiles = Load();

    // With no name given, nothing may be deleted. The count of 2 below confirms it: all three
    // files were still there for the next call.
    profiles->enforceSingleAlwaysOnProfile("");
    EXPECT_TRUE(capture->Contains("name of profile to preserve is empty")) << capture->All();

    // A file whose name only begins keep's name is deleted too.
    profiles->enforceSingleAlwaysOnProfile("corp.XML.xml");
    EXPECT_EQ(ProfileMgr::getProfileList(VPN_TUNNEL_SCOPE_USER), std::list<std::string>{keep});
    EXPECT_TRUE(capture->Contains("'2' profile(s) deleted to enforce single Always On profile, reloading profile"));
    // A single call with reason 1: the earlier call with an empty name did not announce any change
    // of files.
    EXPECT_EQ(callback->prepReasons, std::vector<int>{1});
    EXPECT_EQ(callback->loadActions.back(), ProfileMgr::RESTART);
    // "Wild" came from the deleted corp.xml and is now unknown, so the manager did reload after
    // deleting.
    EXPECT_FALSE(profiles->getHostProfile("Wild")->isHostInProfile());
    EXPECT_TRUE(profiles->getHostProfile("Lab")->isHostInProfile());

    // With one file left nothing happens.
    profiles->enforceSingleAlwaysOnProfile("other.xml");
    EXPECT_EQ(ProfileMgr::getProfileList(VPN_TUNNEL_SCOPE_USER), std::list<std::string>{keep});
}

TEST_F(ProfileMgrTest, WithoutCallbackOrStoragePaths)
{
    AddFixture("corp.xml");
    AddFixture("second.xml");
    // An empty weak_ptr stands for a missing callback. The manager has to load and work without
    // it, logging the skipped call instead of making it.
    ProfileMgr profiles(std::weak_ptr<IProfilesCB>(), VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE);
    profiles.enforceSingleAlwaysOnProfile("corp.xml");
    EXPECT_TRUE(capture->Contains("No registered profiles callback, skipping PrepForInBandProfileFileChanges call"))
        << capture->All();

    // After the release the fixture's pointer is cleared too, so it no longer refers to the
    // released instance.
    paths->releaseInstance();
    paths = nullptr;
    // getProfileDir is static and needs the storage paths on each call. Without them it logs the
    // failure and returns an empty string.
    EXPECT_EQ(ProfileMgr::getProfileDir(VPN_TUNNEL_SCOPE_USER), "");
    EXPECT_TRUE(capture->Contains("Invoked Function: CInstanceSmartPtr<StoragePath>"));
}

// Needs no folder, so it uses no fixture. With true the text is the bare name; with false the
// number follows in brackets, as in "RESTART(1)". A value without a name still gives its number.
TEST(ProfileMgrNames, MonitorActionTexts)
{
    EXPECT_EQ(ProfileMgr::ProfileMonitorActionToString(ProfileMgr::NONE, true), "NONE");
    EXPECT_EQ(ProfileMgr::ProfileMonitorActionToString(ProfileMgr::RESTART, false), "RESTART(1)");
    EXPECT_EQ(ProfileMgr::ProfileMonitorActionToString(static_cast<ProfileMgr::PROFILE_MONITOR_ACTION>(5), false),
              "UNKNOWN(5)");
}

} // namespace

}  // namespace profile_mgr_test
