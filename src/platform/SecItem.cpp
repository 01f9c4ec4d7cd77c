/*
 * Answers item queries in steps: the dictionary is validated, a list of keychains is chosen, their
 * items are collected, and duplicates are dropped before a list or a single reference is returned.
 * The vector of found items owns a reference to each entry; it is filled keychain by keychain and
 * emptied by the query function. A refused keychain does not stop the search, it is only
 * remembered and decides the error code when nothing was found.
 */
#include "platform/SecItem.h"

#include <vector>

#include "platform/CFArray.h"
#include "platform/CFNumber.h"
#include "platform/SecKeychain.h"
#include "platform/SecRuntime.h"

// Appends to found and never resets refused, so that successive calls for several keychains can
// share both.
OSStatus HvxSecCollectItems(SecKeychainRef keychain, bool identities, std::vector<CFTypeRef>& found, bool& refused)
{
    const HvxSecKeychain* object = HvxSecKeychainOf(keychain);
    if (object == nullptr)
        return errSecParam;
    const CKeychainFolder& folder = object->folder;
    OSStatus status = folder.Check();
    std::vector<CKeychainFolder::Item> items;
    if (status == errSecSuccess)
        status = folder.ReadItems(items);
    // A keychain that does not exist simply holds no items, so the search goes on with the next
    // one.
    if (status == errSecNoSuchKeychain)
        return errSecSuccess;
    if (status == errSecInvalidKeychain) {
        refused = true;
        return errSecSuccess;
    }
    if (status != errSecSuccess)
        return status;
    for (CKeychainFolder::Item& item : items) {
        EvpPkeyPtr key;
        if (identities) {
            // An item whose key cannot be read is no identity and is passed over. Only a refused
            // key is recorded, which lets the caller tell it from an item that has no key.
            const OSStatus keyStatus = folder.ReadKey(item.name, item.x509.get(), key);
            refused = refused || keyStatus == errSecInvalidKeychain;
            if (keyStatus != errSecSuccess)
                continue;
        }
        // Has to follow ReadKey, which still needs item.x509: the moves here empty the item.
        auto* certificate = new HvxSecCertificate(std::move(item.der), std::move(item.x509));
        certificate->keychain = static_cast<SecKeychainRef>(CFRetain(keychain));
        certificate->itemName = item.name;
        if (identities)
            found.push_back(new HvxSecIdentity(certificate, new HvxSecKey(std::move(key))));
        else
            found.push_back(certificate);
    }
    return errSecSuccess;
}

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result)
{
    if (query == nullptr || result == nullptr)
        return errSecParam;
    *result = nullptr;
    const CFTypeRef itemClass = CFDictionaryGetValue(query, kSecClass);
    const bool identities = CFEqual(itemClass, kSecClassIdentity);
    if (!identities && !CFEqual(itemClass, kSecClassCertificate))
        return errSecParam;
    if (!CFEqual(CFDictionaryGetValue(query, kSecReturnRef), kCFBooleanTrue))
        return errSecParam;
    const CFTypeRef limit = CFDictionaryGetValue(query, kSecMatchLimit);
    const bool all = CFEqual(limit, kSecMatchLimitAll);
    if (limit != nullptr && !all && !CFEqual(limit, kSecMatchLimitOne))
        return errSecParam;

    CFArrayRef keychains = nullptr;
    const CFTypeRef searchList = CFDictionaryGetValue(query, kSecMatchSearchList);
    const CFTypeRef group = CFDictionaryGetValue(query, kSecAttrAccessGroup);
    if (searchList != nullptr) {
        if (CFGetTypeID(searchList) != CFArrayGetTypeID())
            return errSecParam;
        // Retained so that the single release after the search fits all three sources of the list.
        keychains = static_cast<CFArrayRef>(CFRetain(searchList));
    } else if (group != nullptr) {
        if (!CFEqual(group, kSecAttrAccessGroupToken))
            return errSecParam;
        keychains = HvxSecCopyTokenKeychains();
        if (keychains == nullptr)
            return errSecNoDefaultKeychain;
    } else {
        SecKeychainRef keychain = nullptr;
        const OSStatus status = SecKeychainCopyDefault(&keychain);
        if (status != errSecSuccess)
            return status;
        const void* values[] = {keychain};
        keychains = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
        // The array holds its own reference by now.
        CFRelease(keychain);
    }

    std::vector<CFTypeRef> found;
    bool refused = false;
    OSStatus status = errSecSuccess;
    for (CFIndex i = 0; i < CFArrayGetCount(keychains) && status == errSecSuccess; ++i)
        status = HvxSecCollectItems(static_cast<SecKeychainRef>(CFArrayGetValueAtIndex(keychains, i)), identities, found,
                                    refused);
    CFRelease(keychains);

    // One answer per certificate, however many keychains hold it.
    CFMutableArrayRef unique = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    // Runs after a failed search too, because every collected reference must be given up. On
    // success the array has retained what it keeps.
    for (CFTypeRef item : found) {
        bool seen = false;
        // The earliest match stays: a certificate held by the first and the third keychain is
        // answered with the object of the first.
        for (CFIndex i = 0; i < CFArrayGetCount(unique) && !seen; ++i)
            seen = CFEqual(CFArrayGetValueAtIndex(unique, i), item);
        if (!seen && status == errSecSuccess)
            CFArrayAppendValue(unique, item);
        CFRelease(item);
    }
    if (status == errSecSuccess && CFArrayGetCount(unique) == 0)
        status = refused ? errSecInvalidKeychain : errSecItemNotFound;
    if (status != errSecSuccess) {
        CFRelease(unique);
        return status;
    }
    // For a single result the item is retained before the array goes, since the array may hold its
    // last reference.
    if (all) {
        *result = unique;
    } else {
        *result = CFRetain(CFArrayGetValueAtIndex(unique, 0));
        CFRelease(unique);
    }
    return errSecSuccess;
}
