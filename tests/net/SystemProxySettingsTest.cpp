// The system proxy settings (read from the environment on Linux), the proxy
// and exception strings built from them, the gateway bypass test and the
// choice of settings from the preferences.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ParseAddress.h"
#include "net/CMacProxyUtility.h"
#include "proxy/CPublicProxies.h"
#include "platform/CFArray.h"
#include "platform/CFNumber.h"
#include "platform/CFString.h"
#include "platform/ProxyEnvironment.h"
#include "platform/SCDynamicStore.h"

namespace system_proxy_settings_test {

namespace {

using Environment = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// The system settings answer from env for as long as the object lives.
class SystemSettings {
public:
    explicit SystemSettings(Environment env) : m_env(std::move(env))
    {
        HvxSCDynamicStoreSetProxyEnvironmentForTesting(&m_env);
    }
    ~SystemSettings() { HvxSCDynamicStoreSetProxyEnvironmentForTesting(nullptr); }
    SystemSettings(const SystemSettings&) = delete;
    SystemSettings& operator=(const SystemSettings&) = delete;

private:
    Environment m_env;
};

std::string Text(const void* value)
{
    if (value == nullptr)
        return "<none>";
    if (CFGetTypeID(value) == CFStringGetTypeID())
        return "'" + HvxCFStringText(static_cast<CFStringRef>(value)) + "'";
    int32_t number = -1;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number);
    return std::to_string(number);
}

Strings Entries(const void* value)
{
    Strings out;
    if (value == nullptr)
        return out;
    const auto* list = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i)
        out.push_back(HvxCFStringText(static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i))));
    return out;
}

TEST(ProxyEnvironmentTest, VariablesBecomeTheSystemProxyDictionary)
{
    struct Case {
        Environment env;
        const char* enabled;
        const char* host;
        const char* port;
        Strings exceptions;
    } cases[] = {
        {{}, "0", "<none>", "<none>", {}},
        {{{"https_proxy", "http://Proxy.Corp.Lan:3128"}}, "1", "'Proxy.Corp.Lan'", "3128", {}},
        {{{"HTTPS_PROXY", "proxy.corp.lan:8080"}}, "1", "'proxy.corp.lan'", "8080", {}},
        // The lower-case name wins; an empty value counts as unset.
        {{{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}}, "1", "'lower'", "1", {}},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "upper:2"}}, "1", "'upper'", "2", {}},
        // Credentials and path are dropped; default ports as curl takes them.
        {{{"https_proxy", "http://user:s3cret@proxy:8080/path?x=1"}}, "1", "'proxy'", "8080", {}},
        {{{"https_proxy", "https://proxy"}}, "1", "'proxy'", "443", {}},
        {{{"https_proxy", "proxy"}}, "1", "'proxy'", "1080", {}},
        {{{"https_proxy", "http://[2001:db8::1]:3128/"}}, "1", "'2001:db8::1'", "3128", {}},
        {{{"https_proxy", "[2001:db8::1]"}}, "1", "'2001:db8::1'", "1080", {}},
        // Not a port number: kept as text, so no reader takes it for one.
        {{{"https_proxy", "proxy:http"}}, "1", "'proxy'", "'http'", {}},
        {{{"https_proxy", "proxy:70000"}}, "1", "'proxy'", "'70000'", {}},
        // Not an HTTP proxy at all.
        {{{"https_proxy", "socks5://proxy:1080"}}, "0", "<none>", "<none>", {}},
        {{{"https_proxy", "http://:8080"}}, "0", "<none>", "<none>", {}},
        {{{"https_proxy", "[2001:db8::1"}}, "0", "<none>", "<none>", {}},
        {{{"https_proxy", "p:1"}, {"no_proxy", "*.local, 169.254/16"}}, "1", "'p'", "1", {"*.local", "169.254/16"}},
        {{{"NO_PROXY", ".corp.lan,host1 ::1,[2001:db8::5],10.1.2.3,,*"}},
         "0",
         "<none>",
         "<none>",
         {"*.corp.lan", "host1", "*.host1", "[::1]", "[2001:db8::5]", "10.1.2.3", "*"}},
        {{{"no_proxy", "a.lan"}, {"NO_PROXY", "b.lan"}}, "0", "<none>", "<none>", {"a.lan", "*.a.lan"}},
    };
    for (const Case& c : cases) {
        CFDictionaryRef proxies = HvxProxiesCreateFromEnvironment([&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        const std::string label = c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second;
        EXPECT_EQ(Text(CFDictionaryGetValue(proxies, kSCPropNetProxiesHTTPSEnable)), c.enabled) << label;
        EXPECT_EQ(Text(CFDictionaryGetValue(proxies, kSCPropNetProxiesHTTPSProxy)), c.host) << label;
        EXPECT_EQ(Text(CFDictionaryGetValue(proxies, kSCPropNetProxiesHTTPSPort)), c.port) << label;
        EXPECT_EQ(Entries(CFDictionaryGetValue(proxies, kSCPropNetProxiesExceptionsList)), c.exceptions) << label;
        // No automatic configuration or discovery here.
        EXPECT_EQ(Text(CFDictionaryGetValue(proxies, kSCPropNetProxiesProxyAutoConfigEnable)), "0") << label;
        EXPECT_EQ(Text(CFDictionaryGetValue(proxies, kSCPropNetProxiesProxyAutoDiscoveryEnable)), "0") << label;
        EXPECT_EQ(CFDictionaryGetValue(proxies, kSCPropNetProxiesProxyAutoConfigURLString), nullptr) << label;
        CFRelease(proxies);
    }
}

TEST(CMacProxyUtilityTest, SystemProxyStringsAndSettings)
{
    struct Case {
        Environment env;
        long rc;
        const char* proxies;
        const char* exceptions;
        bool fixed;
    } cases[] = {
        {{{"https_proxy", "http://Proxy.Corp.Lan:3128"}, {"no_proxy", "*.local,169.254/16"}},
         0,
         "https=Proxy.Corp.Lan:3128;",
         "*.local 169.254/16",
         true},
        // An IPv6 host stays apart from its port.
        {{{"https_proxy", "[2001:db8::1]:3128"}}, 0, "https=[2001:db8::1]:3128;", "", true},
        // Without a proxy the exceptions are not read.
        {{{"no_proxy", "a.lan"}}, 0, "", "", false},
        {{{"https_proxy", "proxy:http"}, {"no_proxy", "a.lan"}}, MACPROXYUTILITY_ERROR_NO_PROXY_PORT, "", "", true},
        // A host that would read as more than one proxy.
        {{{"https_proxy", "http://a;https=b:1"}}, MACPROXYUTILITY_ERROR_NO_PROXY_STRING, "", "", true},
        {{{"https_proxy", "http://a b:1"}}, MACPROXYUTILITY_ERROR_NO_PROXY_STRING, "", "", true},
    };
    for (const Case& c : cases) {
        SystemSettings settings(c.env);
        CMacProxyUtility system;
        ASSERT_NE(system.getSystemConfigurationStore(), nullptr);
        std::string proxies;
        std::string exceptions;
        EXPECT_EQ(system.GetMacSystemProxyStrings(proxies, exceptions), c.rc) << c.env.begin()->second;
        EXPECT_EQ(proxies, c.proxies);
        EXPECT_EQ(exceptions, c.exceptions);
        EXPECT_EQ(system.IsMacProxySettingFixedLocal(), c.fixed);
        EXPECT_FALSE(system.IsMacProxySettingAutodetect());
        EXPECT_FALSE(system.IsMacProxySettingLocalPacFile());
        EXPECT_FALSE(system.IsMacProxySettingRemotePacFile());
        EXPECT_EQ(system.macGetPACUrl(), "");
        EXPECT_FALSE(system.isMacProxySettingEnabled(nullptr));
    }
}

// A proxy list that reaches the settings and answers the protocol query itself.
class SettingsProbe : public CProxyCommonInfo {
public:
    SettingsProbe() : CProxyCommonInfo(m_rc) {}
    long GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) override
    {
        first = ADDR_FAMILY_IPV4;
        second = ADDR_FAMILY_IPV6;
        return 0;
    }
    PROXY_SETTINGS_TYPE SettingsType() const { return m_settingsType; }
    PROXY_PREFERENCE Preference() const { return m_preference; }
    const std::string& Setting() const { return m_proxySetting; }

private:
    long m_rc = 0;
};

TEST(SystemProxySettingsTest, ExceptionStringsBecomeWildcardLists)
{
    struct Case {
        const char* given;
        const char* converted;
    } cases[] = {
        {"a.lan,.corp.lan", "a.lan;*.corp.lan"},
        {".first,b", ".first;b"}, // only a "." after a comma
        {"a,,.b,", "a;;*.b;"},
        {"no-commas", "no-commas"},
    };
    for (const Case& c : cases) {
        std::string text = c.given;
        EXPECT_EQ(CProxyCommonInfo::convertNoProxyStringFormat(text), 0);
        EXPECT_EQ(text, c.converted);
    }

    // The system's strings, lower-cased, blanks as separators.
    SystemSettings settings(
        Environment{{"https_proxy", "http://Proxy.Corp.Lan:3128"}, {"no_proxy", "*.Local 169.254/16"}});
    SettingsProbe probe;
    ASSERT_EQ(probe.ObtainProxySettings("", CProxyCommonInfo::PROXY_PREFERENCE_SYSTEM, false), 0);
    std::string proxies = "stale";
    std::string exceptions = "stale";
    EXPECT_EQ(probe.getProxyStrings(nullptr, proxies, exceptions), 0);
    EXPECT_EQ(proxies, "https=proxy.corp.lan:3128;");
    EXPECT_EQ(exceptions, "*.local;169.254/16");
}

TEST(SystemProxySettingsTest, PreferencesChooseWhereTheProxiesComeFrom)
{
    struct Case {
        const char* name;
        Environment env;
        CProxyCommonInfo::PROXY_PREFERENCE preference;
        const char* given;
        long obtained;
        CProxyCommonInfo::PROXY_SETTINGS_TYPE type;
        long determined;
        const char* servers;
    } cases[] = {
        {"no proxy", {{"https_proxy", "p:1"}}, CProxyCommonInfo::PROXY_PREFERENCE_NO_PROXY, "x:2", 0,
         CProxyCommonInfo::PROXY_SETTINGS_NONE, 0, ""},
        {"given string", {{"https_proxy", "p:1"}}, CProxyCommonInfo::PROXY_PREFERENCE_STRING, "10.0.0.1:8080;x", 0,
         CProxyCommonInfo::PROXY_SETTINGS_FIXED, 0, "10.0.0.1:8080;x:80;"},
        {"empty string means the system's", {{"https_proxy", "p:1"}}, CProxyCommonInfo::PROXY_PREFERENCE_STRING, "",
         0, CProxyCommonInfo::PROXY_SETTINGS_FIXED, 0, "p:1;"},
        {"system", {{"https_proxy", "[2001:db8::1]:3128"}}, CProxyCommonInfo::PROXY_PREFERENCE_SYSTEM, "", 0,
         CProxyCommonInfo::PROXY_SETTINGS_FIXED, 0, "[2001:DB8::1]:3128;"},
        {"system without a proxy", {}, CProxyCommonInfo::PROXY_PREFERENCE_SYSTEM, "", 0,
         CProxyCommonInfo::PROXY_SETTINGS_NO_FIXED_PROXY, PROXYCOMMON_ERROR_NO_PROXY_SERVER, ""},
        {"system with a bad port", {{"https_proxy", "p:x"}}, CProxyCommonInfo::PROXY_PREFERENCE_SYSTEM, "", 0,
         CProxyCommonInfo::PROXY_SETTINGS_FIXED, MACPROXYUTILITY_ERROR_NO_PROXY_PORT, ""},
        {"system proxy holding a separator", {{"https_proxy", "http://a;https=b:1"}},
         CProxyCommonInfo::PROXY_PREFERENCE_SYSTEM, "", 0, CProxyCommonInfo::PROXY_SETTINGS_FIXED,
         MACPROXYUTILITY_ERROR_NO_PROXY_STRING, ""},
        {"unknown preference", {{"https_proxy", "p:1"}}, static_cast<CProxyCommonInfo::PROXY_PREFERENCE>(3), "x:2",
         PROXYCOMMON_ERROR_BAD_PARAMETER, CProxyCommonInfo::PROXY_SETTINGS_NONE, 0, ""},
    };
    for (const Case& c : cases) {
        SystemSettings settings(c.env);
        SettingsProbe probe;
        EXPECT_EQ(probe.ObtainProxySettings(c.given, c.preference, false), c.obtained) << c.name;
        EXPECT_EQ(probe.SettingsType(), c.type) << c.name;
        if (c.obtained != 0) {
            EXPECT_EQ(probe.Preference(), CProxyCommonInfo::PROXY_PREFERENCE_NO_PROXY) << c.name;
            EXPECT_EQ(probe.Setting(), "") << c.name;
        }
        EXPECT_EQ(probe.DetermineProxyServers(nullptr, false), c.determined) << c.name;
        EXPECT_EQ(probe.GetProxyServerList(), c.servers) << c.name;
        EXPECT_NE(probe.GetState(), CProxyCommonInfo::STATE_GATEWAY_BYPASSED) << c.name;
    }
}

CHostLocator Gateway(const char* url, const char* ipv4 = nullptr, const char* ipv6 = nullptr)
{
    long rc = 0;
    const CIPAddr v4 = ipv4 != nullptr ? Parse(ipv4) : CIPAddr();
    const CIPAddr v6 = ipv6 != nullptr ? Parse(ipv6) : CIPAddr();
    CHostLocator gateway(rc, url, ipv4 != nullptr ? &v4 : nullptr, ipv6 != nullptr ? &v6 : nullptr, false, nullptr,
                         ADDR_FAMILY_ANY, 5000);
    EXPECT_EQ(rc, 0) << url;
    return gateway;
}

TEST(GatewayBypassTest, ExceptionEntriesThatSendTheGatewayAroundTheProxies)
{
    struct Case {
        const char* exceptions;
        const char* gateway;
        const char* ipv4;
        const char* ipv6;
        bool bypassed;
    } cases[] = {
        // A plain name is local when the list ends with <local>.
        {"*.other;<local>", "https://vpngw", nullptr, nullptr, true},
        {"<local>", "https://vpngw", nullptr, nullptr, true},
        {"*.other;<local>", "https://vpngw.corp.lan", nullptr, nullptr, false},
        {"*.corp.lan;<local>", "https://vpngw.corp.lan", nullptr, nullptr, true},
        {"<local>;*.other", "https://vpngw", nullptr, nullptr, false},
        // A gateway given as an address has no local name.
        {"<local>", "https://[2001:db8::1]", nullptr, nullptr, false},
        // Wildcards and names, with and without ports (the gateway's is 443 or its own).
        {"*.corp.lan", "https://vpngw.corp.lan", nullptr, nullptr, true},
        {"vpngw.corp.lan:8443", "https://vpngw.corp.lan", nullptr, nullptr, false},
        {"vpngw.corp.lan:443", "https://vpngw.corp.lan", nullptr, nullptr, true},
        {"vpngw.corp.lan:8443", "https://vpngw.corp.lan:8443", nullptr, nullptr, true},
        {"https://vpngw.corp.lan", "https://vpngw.corp.lan", nullptr, nullptr, true},
        {"VPNGW.Corp.Lan", "https://vpngw.corp.lan", nullptr, nullptr, true},
        {"corp.lan", "https://vpngw.corp.lan", nullptr, nullptr, false},
        // Addresses match the gateway's addresses.
        {"192.0.2.10", "https://vpngw.corp.lan", "192.0.2.10", nullptr, true},
        {"192.0.2.11", "https://vpngw.corp.lan", "192.0.2.10", nullptr, false},
        {"[2001:db8::7]", "https://vpngw.corp.lan", "192.0.2.10", "2001:db8::7", true},
        {"[2001:db8::7]:8443", "https://vpngw.corp.lan", nullptr, "2001:db8::7", false},
        // An entry that does not parse is skipped, the next one still counts.
        {"a.lan:noport;;*.lan", "https://vpngw.lan", nullptr, nullptr, true},
        // Networks hold the gateway's addresses as curl reads them: a prefix
        // length it cannot read compares the whole address, a longer one than
        // the family has matches nothing.
        {"192.0.2.0/24", "https://vpngw.corp.lan", "192.0.2.10", nullptr, true},
        {"*.other;10.0.0.0/8", "https://vpngw.corp.lan", "10.200.1.1", nullptr, true},
        {"192.0.2.0/28", "https://vpngw.corp.lan", "192.0.2.17", nullptr, false},
        {"192.0.2.0/24", "https://vpngw.corp.lan", nullptr, "2001:db8::7", false},
        {"192.0.2.0/24", "https://vpngw.corp.lan", nullptr, nullptr, false},
        {"192.0.2.0/0", "https://vpngw.corp.lan", "192.0.2.10", nullptr, false},
        {"192.0.2.10/x", "https://vpngw.corp.lan", "192.0.2.10", nullptr, true},
        {"192.0.2.10/33", "https://vpngw.corp.lan", "192.0.2.10", nullptr, false},
        {"2001:db8::/32", "https://vpngw.corp.lan", "192.0.2.10", "2001:db8:1::7", true},
        {"2001:db8:8000::/33", "https://vpngw.corp.lan", nullptr, "2001:db8:1::7", false},
    };
    for (const Case& c : cases) {
        const CHostLocator gateway = Gateway(c.gateway, c.ipv4, c.ipv6);
        SettingsProbe probe;
        std::string exceptions = c.exceptions;
        EXPECT_EQ(probe.determineSGProxyBypass(gateway, exceptions), 0) << c.exceptions << " / " << c.gateway;
        EXPECT_EQ(probe.GetState() == CProxyCommonInfo::STATE_GATEWAY_BYPASSED, c.bypassed)
            << c.exceptions << " / " << c.gateway;
    }

    SettingsProbe probe;
    std::string empty;
    EXPECT_EQ(probe.determineSGProxyBypass(Gateway("https://vpngw"), empty), PROXYCOMMON_ERROR_BAD_PARAMETER);
    std::string any = "*";
    EXPECT_EQ(probe.determineSGProxyBypass(CHostLocator(), any), HOSTLOCATOR_ERROR_DOMAIN_NAME_NOT_PRESENT);
    EXPECT_NE(probe.GetState(), CProxyCommonInfo::STATE_GATEWAY_BYPASSED);
}

// The name a reverse lookup finds for an address is only shown: the bypass
// test goes by the address the gateway was given as.
long ReverseToCorpName(const CIPAddr&, unsigned short, std::string& name)
{
    name = "vpngw.corp.lan";
    return 0;
}
long NoForward(const char*, CIPAddr&, bool) { return -1; }

TEST(GatewayBypassTest, NameFromReverseLookupIsNotCompared)
{
    const CHostLocator::Resolver resolver{&NoForward, &ReverseToCorpName};
    CHostLocator::SetResolverForTesting(&resolver);
    long rc = 0;
    CHostLocator gateway(rc, "https://192.0.2.10", nullptr, nullptr, true, nullptr, ADDR_FAMILY_ANY, 5000);
    CHostLocator::SetResolverForTesting(nullptr);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(gateway.getKind(), CHostLocator::KIND_REVERSE_NAME);
    ASSERT_EQ(gateway.getURL().m_host, "vpngw.corp.lan");

    SettingsProbe probe;
    std::string exceptions = "*.corp.lan;<local>";
    EXPECT_EQ(probe.determineSGProxyBypass(gateway, exceptions), 0);
    EXPECT_NE(probe.GetState(), CProxyCommonInfo::STATE_GATEWAY_BYPASSED);
}

TEST(GatewayBypassTest, SystemExceptionsDecideAfterTheListIsFilled)
{
    SystemSettings settings(Environment{{"https_proxy", "10.0.0.1:3128"}, {"no_proxy", ".corp.lan,other"}});
    SettingsProbe probe;
    ASSERT_EQ(probe.ObtainProxySettings("", CProxyCommonInfo::PROXY_PREFERENCE_SYSTEM, false), 0);
    const CHostLocator inside = Gateway("https://vpngw.corp.lan");
    EXPECT_EQ(probe.DetermineProxyServers(&inside, false), 0);
    EXPECT_EQ(probe.GetProxyServerList(), "10.0.0.1:3128;");
    EXPECT_EQ(probe.GetState(), CProxyCommonInfo::STATE_GATEWAY_BYPASSED);

    const CHostLocator outside = Gateway("https://vpngw.example");
    EXPECT_EQ(probe.DetermineProxyServers(&outside, false), 0);
    EXPECT_EQ(probe.GetState(), CProxyCommonInfo::STATE_SERVERS_FOUND);

    // A network in no_proxy, as curl takes the variable.
    SystemSettings networks(Environment{{"https_proxy", "10.0.0.1:3128"}, {"no_proxy", "localhost,192.0.2.0/24"}});
    SettingsProbe reread;
    ASSERT_EQ(reread.ObtainProxySettings("", CProxyCommonInfo::PROXY_PREFERENCE_SYSTEM, false), 0);
    const CHostLocator addressed = Gateway("https://vpngw.example", "192.0.2.10");
    EXPECT_EQ(reread.DetermineProxyServers(&addressed, false), 0);
    EXPECT_EQ(reread.GetState(), CProxyCommonInfo::STATE_GATEWAY_BYPASSED);
}

// What the preference manager answers the public proxies.
struct PreferenceAnswers {
    std::string settings;
    bool settingsValidHere = true;
    long settingsRc = 0;
    std::string address;
    bool userControllable = false;
    long addressRc = 0;
    std::string userHost;
    std::string userPort;
    long protocolsRc = 0;
};

PreferenceAnswers Answers(const std::string& settings, bool validHere = true, long settingsRc = 0,
                          const std::string& address = "", bool userControllable = false, long addressRc = 0,
                          const std::string& userHost = "", const std::string& userPort = "")
{
    return {settings, validHere, settingsRc, address, userControllable, addressRc, userHost, userPort, 0};
}

class FakePreferences : public IPublicProxiesPreferences {
public:
    explicit FakePreferences(const PreferenceAnswers& answers) : m_answers(answers) {}
    long GetSupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) override
    {
        first = ADDR_FAMILY_IPV4;
        second = ADDR_FAMILY_IPV6;
        return m_answers.protocolsRc;
    }
    long GetProxySettings(std::string& value, bool& validHere) override
    {
        value = m_answers.settings;
        validHere = m_answers.settingsValidHere;
        return m_answers.settingsRc;
    }
    long GetPublicProxyServerAddress(std::string& value, bool& controllable) override
    {
        value = m_answers.address;
        controllable = m_answers.userControllable;
        return m_answers.addressRc;
    }
    void GetUserProxyHostAndPort(std::string& host, std::string& port) override
    {
        host = m_answers.userHost;
        port = m_answers.userPort;
    }

private:
    PreferenceAnswers m_answers;
};

TEST(PublicProxiesSettingsTest, ProxySettingsPreferenceChoosesTheSource)
{
    const long notFound = PUBLICPROXIES_PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND;
    struct Case {
        const char* name;
        PreferenceAnswers answers;
        long obtained;
        long determined;
        const char* servers;
    } cases[] = {
        {"ignore", Answers("IgnoreProxy"), 0, 0, ""},
        {"not on this platform", Answers("", false, notFound), 0, 0, ""},
        {"not found", Answers("", true, notFound), notFound, 0, ""},
        {"override", Answers("Override", true, 0, "10.0.0.9:8080"), 0, 0, "10.0.0.9:8080;"},
        {"override from the user file", Answers("Override", true, 0, "", true, 0, "[2001:db8::9]", "3128"), 0, 0,
         "[2001:DB8::9]:3128;"},
        {"override, user host without port", Answers("Override", true, 0, "", true, 0, "proxy.lan", ""), 0, 0,
         "proxy.lan:80;"},
        {"override, user host that is no host", Answers("Override", true, 0, "", true, 0, "proxy.lan:port", ""),
         URL_ERROR_BAD_URL_PORT, 0, ""},
        // Not user-controllable: the user file is not consulted; the system's settings are.
        {"override without an address", Answers("Override", true, 0, "", false, 0, "proxy.lan", "1"), 0, 0,
         "sys:3128;"},
        {"override address unreadable", Answers("Override", true, 0, "", false, notFound), notFound, 0, ""},
        {"anything else is the system", Answers("Native"), 0, 0, "sys:3128;"},
    };
    SystemSettings settings(Environment{{"https_proxy", "sys:3128"}});
    for (const Case& c : cases) {
        CPublicProxies* proxies = nullptr;
        ASSERT_EQ(CPublicProxies::CreateSingletonInstance(proxies, nullptr), 0);
        FakePreferences preferences(c.answers);
        CPublicProxies::SetPreferenceSource(&preferences);
        EXPECT_EQ(proxies->ObtainProxySettings(false), c.obtained) << c.name;
        EXPECT_EQ(proxies->DetermineProxyServers(nullptr, false), c.determined) << c.name;
        EXPECT_EQ(proxies->GetProxyServerList(), c.servers) << c.name;
        CPublicProxies::SetPreferenceSource(nullptr);
        proxies->releaseInstance();
    }
}

TEST(PublicProxiesSettingsTest, WithoutAPreferenceManager)
{
    CPublicProxies* proxies = nullptr;
    ASSERT_EQ(CPublicProxies::CreateSingletonInstance(proxies, nullptr), 0);
    EXPECT_EQ(proxies->ObtainProxySettings(false), PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE);
    PreferenceAnswers none;
    none.protocolsRc = none.settingsRc = PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE;
    FakePreferences gone(none);
    CPublicProxies::SetPreferenceSource(&gone);
    EXPECT_EQ(proxies->ObtainProxySettings(false), PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE);
    ADDR_FAMILY first;
    ADDR_FAMILY second;
    EXPECT_EQ(proxies->GetProxySupportedIPProtocols(first, second), PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE);
    CPublicProxies::SetPreferenceSource(nullptr);
    proxies->releaseInstance();
}

} // namespace

}  // namespace system_proxy_settings_test
