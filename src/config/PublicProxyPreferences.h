#pragma once
// The public proxies' preference questions, answered by the preference
// manager of the moment (acquired per question, so the answerer outlives any
// one manager).
#include "proxy/CPublicProxies.h"

class PublicProxyPreferences : public IPublicProxiesPreferences {
public:
    // Makes the one answerer the public proxies' preference source.
    static void Register();

    long GetSupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) override;
    long GetProxySettings(std::string& value, bool& validHere) override;
    long GetPublicProxyServerAddress(std::string& value, bool& userControllable) override;
    void GetUserProxyHostAndPort(std::string& host, std::string& port) override;
};
