#pragma once
// The network state behind the dynamic-store stand-in, read from Linux and
// laid out under the store's keys:
//   Setup:/Network/Service/<if>/Interface  DeviceName
//   State:/Network/Service/<if>/IPv4|IPv6  InterfaceName, Router (when a
//                                          default route leaves through <if>)
//   State:/Network/Service/<if>/DNS        DomainName, ServerAddresses
//   State:/Network/Global/IPv4|IPv6        Router, PrimaryInterface,
//                                          PrimaryService (the preferred
//                                          default route)
//   State:/Network/Global/DNS              DomainName, ServerAddresses
// A network service is an interface other than loopback; its service id is
// the interface name. Addresses come from getifaddrs, routes from rtnetlink,
// DNS from /etc/resolv.conf, and per interface from systemd-resolved's link
// state where it keeps one (every other interface gets the global settings).
#include <string>
#include <vector>

#include "platform/CFDictionary.h"

// One resolver configuration: search domain and server texts as written.
struct HvxResolverSettings {
    std::string domain;
    std::vector<std::string> servers;
};

// resolv.conf: "nameserver" lines in order (a "%zone" suffix dropped); the
// domain from the last "domain" line or the first name of the last "search"
// line, whichever comes later.
HvxResolverSettings HvxParseResolvConf(const std::string& text);
// systemd-resolved's link state: SERVERS= (a port, zone or "#name" suffix
// dropped) and the first DOMAINS= entry that is a search domain (not "~...").
HvxResolverSettings HvxParseResolvedLinkState(const std::string& text);

// A new dictionary from key to entity dictionary; never null.
CFDictionaryRef HvxNetworkStateCopy();

#ifdef HVX_TEST_HOOKS
// Test build only: the resolver file and systemd-resolved's link-state folder
// read in place of the system's (null restores each).
void HvxNetworkStateSetResolverSourcesForTesting(const char* resolvConf, const char* resolvedLinkFolder);
#endif
