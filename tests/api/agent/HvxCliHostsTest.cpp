// hvxcli hosts and hvxcli defaultHost, the real program in the sandbox: the
// whole standard output for the installed profiles and the user's file.
#include <gtest/gtest.h>

#include "HvxCliTestSupport.h"
#include "config/CStoragePath.h"

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI)
using hvxclitest::CliRun;
using hvxclitest::kRoot;

namespace {

// Asks the library for the folder, so the tests track its storage layout instead of a fixed path.
// When creation returns non-zero, acquireInstance supplies the pointer; the one releaseInstance
// below balances whichever call did.
std::string UserFile()
{
    CStoragePath* paths = nullptr;
    if (CStoragePath::CreateSingletonInstance(paths) != 0)
        paths = CStoragePath::acquireInstance();
    const std::string file = paths->GetPreferencePath(true, PREFERENCE_SUBPATH_VPN, "", false) + ".pellion";
    paths->releaseInstance();
    return file;
}

class HvxCliHosts : public hvxclitest::HvxCliTest {
protected:
    // Entries keep the order of the list, which the expected output relies on. Names and addresses
    // go into the XML unescaped, so they must hold no markup characters.
    static void WriteHosts(const std::string& file, const std::vector<std::pair<std::string, std::string>>& hosts)
    {
        std::string entries;
        for (const auto& [name, address] : hosts)
            entries += "<HostEntry><HostName>" + name + "</HostName><HostAddress>" + address +
                       "</HostAddress></HostEntry>";
        const std::string folder = kRoot + "/vpn/profile";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "/" + file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ServerList>" +
                                               entries + "</ServerList>\n</Profile>\n");
    }
    // The group is written along with the host so that the test can see both being forgotten
    // together.
    static void WriteDefaultHost(const std::string& host)
    {
        const std::string file = UserFile();
        // The folder may not exist yet, as no client need have run in this home.
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        WriteTextFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionPreferences>\n<DefaultHostName>" +
                                host + "</DefaultHostName>\n<DefaultGroup>staff</DefaultGroup>\n"
                                       "<ControllablePreferences></ControllablePreferences>\n"
                                       "</PellionPreferences>\n");
    }
};

// Neither command needs the agent: none runs here.
TEST_F(HvxCliHosts, PrintTheHostsOfTheInstalledProfiles)
{
    struct Case {
        const char* name;
        bool profile;       // Corp and Lab installed
        const char* stored; // the user's default host, null: no user file
        // Each host adds its name, a newline and a tab after the heading's own tab, so Corp and
        // Lab give "\tCorp\n\tLab\n\t\n" and an empty list still gives "\t\n".
        const char* hosts;
        // A stored "lab" matches Lab and is printed as stored; "Gone" matches neither host, so the
        // first one, Corp, is printed. Without profiles the stored host stands.
        const char* defaultHost;
        bool forgotten; // the stored host and group are gone from the user's file
    } cases[] = {
        {"no profiles", false, nullptr, "Host List:\n\t\n", "Default host: \n", false},
        {"no profiles, a remembered host", false, "old.example.com", "Host List:\n\t\n",
         "Default host: old.example.com\n", false},
        {"first profile host", true, nullptr, "Host List:\n\tCorp\n\tLab\n\t\n", "Default host: Corp\n", false},
        {"user's host in another case", true, "lab", "Host List:\n\tCorp\n\tLab\n\t\n", "Default host: lab\n",
         false},
        {"user's host in no profile", true, "Gone", "Host List:\n\tCorp\n\tLab\n\t\n", "Default host: Corp\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one install root and home, so leftovers of the previous case go first.
        // Removing a missing path is no error.
        std::filesystem::remove_all(kRoot + "/vpn/profile");
        std::filesystem::remove(UserFile());
        if (c.profile)
            WriteHosts("corp.xml", {{"Corp", "vpn.example.com"}, {"Lab", "lab.example.com"}});
        if (c.stored != nullptr)
            WriteDefaultHost(c.stored);

        // Both commands run on the same user file, hosts first, so defaultHost sees whatever that
        // run changed.
        const CliRun hosts = Run({"hosts"});
        EXPECT_EQ(c.hosts, hosts.out) << hosts.err;
        EXPECT_EQ(0, hosts.status);
        const CliRun defaultHost = Run({"defaultHost"});
        EXPECT_EQ(c.defaultHost, defaultHost.out) << defaultHost.err;
        EXPECT_EQ(0, defaultHost.status);
        // A null stored host must not reach find.
        if (c.stored != nullptr) {
            const std::string text = ReadTextFileOrEmpty(UserFile());
            EXPECT_EQ(c.forgotten, text.find(c.stored) == std::string::npos) << text;
            EXPECT_EQ(c.forgotten, text.find("staff") == std::string::npos) << text;
        }
    }
}

} // namespace
#endif
