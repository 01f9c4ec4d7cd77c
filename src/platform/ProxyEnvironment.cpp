/*
 * Turns the proxy variables of an environment into the dictionary that SCDynamicStoreCopyProxies
 * returns and its caller owns. A lookup function supplies each variable, so the same code serves
 * the process environment and a map set by a test. ParseProxy splits the HTTPS proxy value into
 * host and port, ExceptionEntries expands the exclusion list, and the results are stored as
 * strings, numbers and an array. The pointer to the test map is shared state, used and set under
 * one mutex.
 */
#include "platform/ProxyEnvironment.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CFArray.h"
#include "platform/CFNumber.h"
#include "platform/CFString.h"
#include "platform/SCDynamicStore.h"

namespace {

constexpr const char* kBlanks = " \t\r\n";
constexpr int kHttpsDefaultPort = 443;
// What curl takes for a proxy given without a port.
constexpr int kProxyDefaultPort = 1080;

std::string Lower(std::string text)
{
    // tolower is defined only for unsigned char values and EOF, so the lambda takes an unsigned
    // char; a negative char must not reach it.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The lower-case variable when set and not empty, else the upper-case one.
std::string Variable(const HvxEnvironmentLookup& lookup, const char* lower, const char* upper)
{
    for (const char* name : {lower, upper}) {
        const char* value = lookup(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return std::string();
}

// Accepts a bare address only; brackets or a port make it fail, and ExceptionEntries relies on
// that.
bool IsIPv6(const std::string& text)
{
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool IsIPv4(const std::string& text)
{
    in_addr address;
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// 1 to 65535 in decimal digits only, else 0.
int PortNumber(const std::string& text)
{
    // Five digits at most keep the value well within int for atoi. "70000" passes this test and is
    // refused by the range check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int port = std::atoi(text.c_str());
    return port <= 65535 ? port : 0;
}

struct ProxySetting {
    std::string host;
    std::string port; // as given; empty when not given
    int defaultPort = kProxyDefaultPort;
};

// False when the value names no HTTP proxy.
bool ParseProxy(const std::string& value, ProxySetting& out)
{
    std::string rest = Trimmed(value);
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string name = Lower(rest.substr(0, scheme));
        // The scheme affects only the default port: https gives 443, while http keeps 1080, as
        // does a value without a scheme.
        if (name == "https")
            out.defaultPort = kHttpsDefaultPort;
        else if (name != "http")
            return false;
        rest = rest.substr(scheme + 3);
    }
    // The path is cut before the credentials: "user:pw@[::1]:8080/x" becomes "user:pw@[::1]:8080"
    // and then "[::1]:8080". Searching for the last '@' allows one inside the credentials.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        // For "[::1]:8080" close is 4, so the host is "::1" and ":8080" remains. Only a port may
        // follow the bracket.
        out.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
        out.port = rest.empty() ? std::string() : rest.substr(1);
    } else if (std::count(rest.begin(), rest.end(), ':') > 1) {
        out.host = rest; // an IPv6 address written without brackets or port
    } else {
        const size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        out.port = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
    return !out.host.empty();
}

// Rewrites each item as one or two patterns: ".example.com" becomes "*.example.com", "::1" becomes
// "[::1]", and "example.com" gives both itself and "*.example.com". IPv4 addresses and items with
// a bracket, port, slash or star stay as written.
std::vector<std::string> ExceptionEntries(const std::string& list)
{
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < list.size()) {
        // A comma and a blank each end an item, so "a, b" yields an empty item in between, which
        // is skipped below.
        const size_t end = list.find_first_of(std::string(",") + kBlanks, start);
        const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? list.size() : end + 1;
        if (item.empty())
            continue;
        if (item[0] == '.') {
            entries.push_back("*" + item);
        } else if (item[0] != '[' && IsIPv6(item)) {
            // This case must come before the colon test below, or a bare IPv6 address would be
            // stored without its brackets.
            entries.push_back("[" + item + "]");
        } else if (item[0] == '[' || IsIPv4(item) || item.find_first_of(":/*") != std::string::npos) {
            entries.push_back(item);
        } else {
            entries.push_back(item);
            entries.push_back("*." + item);
        }
    }
    return entries;
}

void SetString(CFMutableDictionaryRef dictionary, CFStringRef key, const std::string& text)
{
    CFStringRef value = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    CFDictionarySetValue(dictionary, key, value);
    CFRelease(value);
}

void SetNumber(CFMutableDictionaryRef dictionary, CFStringRef key, int number)
{
    CFNumberRef value = CFNumberCreate(nullptr, kCFNumberSInt32Type, &number);
    CFDictionarySetValue(dictionary, key, value);
    CFRelease(value);
}

std::mutex& TestEnvironmentLock()
{
    static std::mutex lock;
    return lock;
}
// Returns a reference to the pointer so that the test hook can replace it. The map is not copied,
// so it must stay alive while it is set.
const std::map<std::string, std::string>*& TestEnvironment()
{
    static const std::map<std::string, std::string>* environment = nullptr;
    return environment;
}

} // namespace

CFDictionaryRef HvxProxiesCreateFromEnvironment(const HvxEnvironmentLookup& lookup)
{
    CFMutableDictionaryRef proxies =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Both switches are written as 0 whatever the environment holds.
    SetNumber(proxies, kSCPropNetProxiesProxyAutoConfigEnable, 0);
    SetNumber(proxies, kSCPropNetProxiesProxyAutoDiscoveryEnable, 0);

    ProxySetting proxy;
    const bool enabled = ParseProxy(Variable(lookup, "https_proxy", "HTTPS_PROXY"), proxy);
    SetNumber(proxies, kSCPropNetProxiesHTTPSEnable, enabled ? 1 : 0);
    if (enabled) {
        SetString(proxies, kSCPropNetProxiesHTTPSProxy, proxy.host);
        const int port = proxy.port.empty() ? proxy.defaultPort : PortNumber(proxy.port);
        if (port != 0)
            SetNumber(proxies, kSCPropNetProxiesHTTPSPort, port);
        else
            SetString(proxies, kSCPropNetProxiesHTTPSPort, proxy.port);
    }

    const std::vector<std::string> entries = ExceptionEntries(Variable(lookup, "no_proxy", "NO_PROXY"));
    if (!entries.empty()) {
        CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (const std::string& entry : entries) {
            CFStringRef value = CFStringCreateWithCString(nullptr, entry.c_str(), kCFStringEncodingUTF8);
            CFArrayAppendValue(list, value);
            CFRelease(value);
        }
        CFDictionarySetValue(proxies, kSCPropNetProxiesExceptionsList, list);
        CFRelease(list);
    }
    return proxies;
}

CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef)
{
    std::lock_guard<std::mutex> guard(TestEnvironmentLock());
    if (const auto* environment = TestEnvironment()) {
        // The pointer refers to a string inside the map. The lock is held until the dictionary is
        // built, so the hook cannot switch maps halfway.
        return HvxProxiesCreateFromEnvironment([environment](const char* name) -> const char* {
            const auto found = environment->find(name);
            return found == environment->end() ? nullptr : found->second.c_str();
        });
    }
    return HvxProxiesCreateFromEnvironment([](const char* name) { return std::getenv(name); });
}

#ifdef HVX_TEST_HOOKS
void HvxSCDynamicStoreSetProxyEnvironmentForTesting(const std::map<std::string, std::string>* environment)
{
    std::lock_guard<std::mutex> guard(TestEnvironmentLock());
    TestEnvironment() = environment;
}
#endif
