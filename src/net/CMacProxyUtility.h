#pragma once
// The system's proxy settings: a snapshot of the system proxy dictionary
// taken when the object is made, and the HTTPS proxy and exception strings
// built from it.
#include <string>

#include "foundation/ResultCodes.h"
#include "foundation/auto_cfref.h"
#include "platform/CFDictionary.h"

HVX_DECLARE_COMMON_CODES(MACPROXYUTILITY);
constexpr long MACPROXYUTILITY_ERROR_SYS_CONF_FAILED = MakeResultCode(FACILITY_MACPROXYUTILITY, 0x0B);
constexpr long MACPROXYUTILITY_ERROR_NO_PROXY_STRING = MakeResultCode(FACILITY_MACPROXYUTILITY, 0x0C);
constexpr long MACPROXYUTILITY_ERROR_NO_PROXY_PORT = MakeResultCode(FACILITY_MACPROXYUTILITY, 0x0D);
constexpr long MACPROXYUTILITY_ERROR_NO_PROXY_BYPASS = MakeResultCode(FACILITY_MACPROXYUTILITY, 0x0E);

class CMacProxyUtility {
public:
    CMacProxyUtility();
    CMacProxyUtility(const CMacProxyUtility&) = delete;
    CMacProxyUtility& operator=(const CMacProxyUtility&) = delete;

    // Borrowed; null when the settings could not be read.
    CFDictionaryRef getSystemConfigurationStore() const { return m_proxies.get(); }

    // True when the key's value is a number whose 32-bit value is 1.
    bool isMacProxySettingEnabled(const void* key);
    bool IsMacProxySettingFixedLocal();
    bool IsMacProxySettingAutodetect();
    std::string macGetPACUrl();
    bool IsMacProxySettingLocalPacFile();
    bool IsMacProxySettingRemotePacFile();

    // proxies: "https=<host>:<port>;" (an IPv6 host in brackets), or empty
    // when no fixed HTTPS proxy is set; exceptions: the exception list joined
    // by spaces (read only when there is a proxy). A host holding ";" or a
    // blank is refused with NO_PROXY_STRING: it would read as more proxies.
    long GetMacSystemProxyStrings(std::string& proxies, std::string& exceptions);

private:
    auto_cfref<CFDictionaryRef> m_proxies;
};
