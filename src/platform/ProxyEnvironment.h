#pragma once
// The system proxy dictionary as Linux programs describe it: an HTTPS proxy in
// https_proxy (else HTTPS_PROXY) and the hosts to reach directly in no_proxy
// (else NO_PROXY), each used when set and not empty.
//
// https_proxy is "[http://|https://][user[:password]@]host[:port][/...]", the
// host an IPv6 address in brackets where it is one. The dictionary gets
// HTTPSEnable 1, HTTPSProxy (an IPv6 address without its brackets) and
// HTTPSPort; without a port, 443 for https:// and 1080 otherwise, as curl
// reads the variable. A port that is not a number from 1 to 65535 is kept as
// its text, so a reader finds no port number. Credentials are never taken;
// other schemes (socks) are not HTTP proxies and give no proxy.
//
// no_proxy is a list separated by commas or blanks; ExceptionsList gets one
// entry per item, in order: "*" as it stands, ".example.com" as
// "*.example.com", a name as itself and "*.<name>" (its subdomains), an IPv6
// address in brackets, an IPv4 address or a network as it stands.
//
// Automatic configuration and discovery are always off (0).
#include <functional>

#include "platform/CFDictionary.h"

// The variable's value, or null when it is not set.
using HvxEnvironmentLookup = std::function<const char*(const char* name)>;

// A new dictionary (the caller releases it) read through lookup.
CFDictionaryRef HvxProxiesCreateFromEnvironment(const HvxEnvironmentLookup& lookup);
