/*
 * Answers questions about the system's proxy settings from one dictionary copied at construction,
 * so a later change in the settings is seen only by a new object. The on/off queries share one
 * lookup that accepts a numeric 1 and nothing else, and the two PAC file queries combine it with
 * the start of the PAC URL. GetMacSystemProxyStrings reads the same dictionary directly to build
 * its two texts. The copy may have failed, so the dictionary is tested for null before it is read.
 */
#include "net/CMacProxyUtility.h"

#include <cstdint>
#include <vector>

#include "foundation/CAppLog.h"
#include "platform/CFArray.h"
#include "platform/CFNumber.h"
#include "platform/CFString.h"
#include "platform/SCDynamicStore.h"

namespace {

const char* const kFileScheme = "file://";

// The text of a string value in encoding; false when value is not a string
// or does not convert.
bool TextOf(const void* value, CFStringEncoding encoding, std::string& out)
{
    // Dictionary values are untyped, so the type id must match before the cast; a CFString call on
    // a number or array would be undefined.
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID())
        return false;
    const auto* text = static_cast<CFStringRef>(value);
    // The maximum size leaves out the terminating NUL, hence the extra byte: three ASCII
    // characters need a buffer of 4.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), encoding) + 1;
    std::vector<char> buffer(static_cast<size_t>(size));
    if (!CFStringGetCString(text, buffer.data(), size, encoding))
        return false;
    out = buffer.data();
    return true;
}

bool Int32Of(const void* value, int32_t& out)
{
    // When CFNumberGetValue returns false, that is passed on, and callers must not use out.
    return value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &out);
}

} // namespace

// A Copy function hands over ownership, which m_proxies takes. A null result is not reported here;
// the methods test for it.
CMacProxyUtility::CMacProxyUtility() : m_proxies(SCDynamicStoreCopyProxies(nullptr)) {}

bool CMacProxyUtility::isMacProxySettingEnabled(const void* key)
{
    if (m_proxies.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CMacProxyUtility::isMacProxySettingDetect failed to acquire instance of system settings "
                           "dictionary");
        return false;
    }
    if (key == nullptr) {
        HVX_LOG_DEBUG('E', "CMacProxyUtility::isMacProxySettingDetect parameter key should not be NULL");
        return false;
    }
    const void* value = CFDictionaryGetValue(m_proxies.get(), key);
    if (value == nullptr) {
        HVX_LOG_DEBUG('W', "CMacProxyUtility::isMacProxySettingDetect cfnrKeyVal was null.");
        return false;
    }
    int32_t number = 0;
    // Any other number, such as 2, and any value that is not a CFNumber count as off.
    return Int32Of(value, number) && number == 1;
}

bool CMacProxyUtility::IsMacProxySettingFixedLocal() { return isMacProxySettingEnabled(kSCPropNetProxiesHTTPSEnable); }

bool CMacProxyUtility::IsMacProxySettingAutodetect()
{
    return isMacProxySettingEnabled(kSCPropNetProxiesProxyAutoDiscoveryEnable);
}

std::string CMacProxyUtility::macGetPACUrl()
{
    if (m_proxies.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CMacProxyUtility::macGetPACUrl failed to acquire instance of system settings dictionary");
        return std::string();
    }
    const void* value = CFDictionaryGetValue(m_proxies.get(), kSCPropNetProxiesProxyAutoConfigURLString);
    if (value == nullptr) {
        HVX_LOG_DEBUG('W', "CMacProxyUtility::macGetPACUrl Failed to extract PAC url from system configuration");
        return std::string();
    }
    std::string url;
    // A URL that does not convert to ASCII gives the same empty string as a missing one.
    return TextOf(value, kCFStringEncodingASCII, url) ? url : std::string();
}

// rfind from position 0 can match only at the start, which makes it a case-sensitive prefix test.
bool CMacProxyUtility::IsMacProxySettingLocalPacFile()
{
    return isMacProxySettingEnabled(kSCPropNetProxiesProxyAutoConfigEnable) &&
           macGetPACUrl().rfind(kFileScheme, 0) == 0;
}

// While PAC use is enabled, this is the exact complement of the local test: one of the two is
// true.
bool CMacProxyUtility::IsMacProxySettingRemotePacFile()
{
    return isMacProxySettingEnabled(kSCPropNetProxiesProxyAutoConfigEnable) &&
           macGetPACUrl().rfind(kFileScheme, 0) != 0;
}

long CMacProxyUtility::GetMacSystemProxyStrings(std::string& proxies, std::string& exceptions)
{
    // proxies is assigned but exceptions is appended to, so callers should pass both in empty.
    if (m_proxies.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CMacProxyUtility::GetMacSystemProxyStrings failed to acquire instance of system settings "
                           "dictionary");
        return MACPROXYUTILITY_ERROR_SYS_CONF_FAILED;
    }
    const void* host = CFDictionaryGetValue(m_proxies.get(), kSCPropNetProxiesHTTPSProxy);
    const void* port = CFDictionaryGetValue(m_proxies.get(), kSCPropNetProxiesHTTPSPort);
    // With only one of the two keys present, no proxy is built and no error is returned.
    if (host != nullptr && port != nullptr) {
        std::string name;
        // The proxy string separates entries with ";" (and blanks, once
        // read): a host holding one would turn into further proxies.
        if (!TextOf(host, kCFStringEncodingUTF8, name) || name.find_first_of("; \t\r\n") != std::string::npos) {
            HVX_LOG_DEBUG('E', "CMacProxyUtility::GetMacSystemProxyStrings failed to extract HTTPS proxy string.");
            return MACPROXYUTILITY_ERROR_NO_PROXY_STRING;
        }
        int32_t number = 0;
        if (!Int32Of(port, number)) {
            HVX_LOG_DEBUG('E', "CMacProxyUtility::GetMacSystemProxyStrings failed to extract proxy port.");
            return MACPROXYUTILITY_ERROR_NO_PROXY_PORT;
        }
        // An IPv6 address would run into the port without its brackets.
        if (name.find(':') != std::string::npos && name.front() != '[')
            name = "[" + name + "]";
        // Host "::1" with port 8080 gives "https=[::1]:8080;", and a plain name stays without
        // brackets.
        proxies = "https=" + name + ":" + std::to_string(number) + ";";
    }
    if (proxies.empty())
        return 0;

    const void* list = CFDictionaryGetValue(m_proxies.get(), kSCPropNetProxiesExceptionsList);
    if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID())
        return 0;
    const auto* entries = static_cast<CFArrayRef>(list);
    for (CFIndex i = 0; i < CFArrayGetCount(entries); ++i) {
        std::string entry;
        // One unreadable entry ends the call with an error. proxies is already set by then and
        // exceptions holds the earlier entries, so callers must go by the return code.
        if (!TextOf(CFArrayGetValueAtIndex(entries, i), kCFStringEncodingUTF8, entry)) {
            HVX_LOG_DEBUG('E', "CMacProxyUtility::GetMacSystemProxyStrings failed to extract proxy bypass strings.");
            return MACPROXYUTILITY_ERROR_NO_PROXY_BYPASS;
        }
        if (!exceptions.empty())
            exceptions += " ";
        exceptions += entry;
    }
    return 0;
}
