#pragma once
// Stand-in for the SystemConfiguration dynamic store, for its network keys
// (see NetworkStateLinux.h for what is answered). A session takes a snapshot
// of the network state when it is created and answers every query from it;
// it never reports changes.
#include <map>
#include <string>

#include "platform/CFArray.h"
#include "platform/CFDictionary.h"
#include "platform/CFPropertyList.h"
#include "platform/CFString.h"

struct HvxSCDynamicStore;
typedef const HvxSCDynamicStore* SCDynamicStoreRef;

typedef void (*SCDynamicStoreCallBack)(SCDynamicStoreRef store, CFArrayRef changedKeys, void* info);
struct SCDynamicStoreContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
};

// Domains, entities and property names of the network keys.
#define kSCDynamicStoreDomainState CFSTR("State:")
#define kSCDynamicStoreDomainSetup CFSTR("Setup:")
#define kSCEntNetIPv4 CFSTR("IPv4")
#define kSCEntNetIPv6 CFSTR("IPv6")
#define kSCEntNetDNS CFSTR("DNS")
#define kSCEntNetInterface CFSTR("Interface")
#define kSCPropInterfaceName CFSTR("InterfaceName")
#define kSCPropNetInterfaceDeviceName CFSTR("DeviceName")
#define kSCPropNetIPv4Router CFSTR("Router")
#define kSCPropNetIPv6Router CFSTR("Router")
#define kSCPropNetDNSDomainName CFSTR("DomainName")
#define kSCPropNetDNSServerAddresses CFSTR("ServerAddresses")
#define kSCDynamicStorePropNetPrimaryInterface CFSTR("PrimaryInterface")
#define kSCDynamicStorePropNetPrimaryService CFSTR("PrimaryService")

// Keys of the system proxy dictionary (SCDynamicStoreCopyProxies).
#define kSCPropNetProxiesHTTPSEnable CFSTR("HTTPSEnable")
#define kSCPropNetProxiesHTTPSProxy CFSTR("HTTPSProxy")
#define kSCPropNetProxiesHTTPSPort CFSTR("HTTPSPort")
#define kSCPropNetProxiesExceptionsList CFSTR("ExceptionsList")
#define kSCPropNetProxiesProxyAutoConfigEnable CFSTR("ProxyAutoConfigEnable")
#define kSCPropNetProxiesProxyAutoConfigURLString CFSTR("ProxyAutoConfigURLString")
#define kSCPropNetProxiesProxyAutoDiscoveryEnable CFSTR("ProxyAutoDiscoveryEnable")

// SCError() values.
enum : int {
    kSCStatusOK = 0,
    kSCStatusFailed = 1001,
    kSCStatusInvalidArgument = 1002,
    kSCStatusNoKey = 1004,
};

CFTypeID SCDynamicStoreGetTypeID();
// callout and context are accepted and never called. Null (SCError set) when
// name is null.
SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name, SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context);
// The keys that pattern, a POSIX extended regular expression, matches as a
// whole, in the store's order. Null (SCError set) for a bad pattern.
CFArrayRef SCDynamicStoreCopyKeyList(SCDynamicStoreRef store, CFStringRef pattern);
// The value under key, retained for the caller; null (SCError kSCStatusNoKey) when absent.
CFPropertyListRef SCDynamicStoreCopyValue(SCDynamicStoreRef store, CFStringRef key);
// domain + "/Network/Global/" + entity, e.g. "State:/Network/Global/IPv4".
CFStringRef SCDynamicStoreKeyCreateNetworkGlobalEntity(CFAllocatorRef allocator, CFStringRef domain,
                                                       CFStringRef entity);
// The status of this thread's last failed store call.
int SCError();

// The system proxy settings, retained for the caller (store is not used and
// may be null). On Linux they come from the environment, as
// HvxProxiesCreateFromEnvironment (ProxyEnvironment.h) reads it; there is no
// automatic configuration or discovery.
CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);

#ifdef HVX_TEST_HOOKS
// Test build only: sessions created from now on answer from contents (key to
// value) instead of the system; null goes back to the system.
void HvxSCDynamicStoreSetContentsForTesting(CFDictionaryRef contents);
// Test build only: SCDynamicStoreCopyProxies reads these variables instead
// of the process environment (null goes back to the environment).
void HvxSCDynamicStoreSetProxyEnvironmentForTesting(const std::map<std::string, std::string>* environment);
#endif
