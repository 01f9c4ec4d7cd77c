/*
 * Reads, deletes and searches keychain certificates through C-style calls that return an OSStatus.
 * Deleting and copying both start at CertificateOfItem, so an identity is treated as the
 * certificate it carries. A search collects its results up front into one object, and
 * SecKeychainSearchCopyNext then walks that list with a stored position, so a later change to a
 * keychain does not alter what the search hands out. Returned items carry their own reference, and
 * copied bytes are malloc memory.
 */
#include "platform/SecKeychainItem.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/SecKeychain.h"
#include "platform/SecRuntime.h"

struct HvxSecKeychainSearch : HvxCFObject {
    HvxSecKeychainSearch() : HvxCFObject(SecKeychainSearchGetTypeID()) {}
    // The search owns one reference to each collected certificate; items already handed out live
    // on through the caller's own reference.
    ~HvxSecKeychainSearch() override
    {
        for (CFTypeRef certificate : found)
            CFRelease(certificate);
    }
    std::vector<CFTypeRef> found;
    // Index in found of the next certificate to hand out; it equals found.size() once the list is
    // used up.
    size_t next = 0;
};

namespace {

// The certificate an item stands for.
const HvxSecCertificate* CertificateOfItem(SecKeychainItemRef item)
{
    if (const HvxSecIdentity* identity = HvxSecIdentityOf(item))
        return HvxSecCertificateOf(identity->certificate);
    return HvxSecCertificateOf(item);
}

} // namespace

CFTypeID SecKeychainSearchGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef)
{
    const HvxSecCertificate* certificate = CertificateOfItem(itemRef);
    if (certificate == nullptr)
        return errSecParam;
    if (certificate->keychain == nullptr)
        return errSecInvalidItemRef;
    const CKeychainFolder& folder = certificate->keychain->folder;
    // If the folder fails its check, nothing is removed and that status is returned.
    const OSStatus status = folder.Check();
    return status != errSecSuccess ? status : folder.RemoveItem(certificate->itemName);
}

OSStatus SecKeychainItemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                    SecKeychainAttributeList* attrList, uint32_t* length, void** outData)
{
    const HvxSecCertificate* certificate = CertificateOfItem(itemRef);
    if (certificate == nullptr || attrList != nullptr)
        return errSecParam;
    if (itemClass != nullptr)
        *itemClass = kSecCertificateItemClass;
    // Class and length are written before the allocation, so they are already set when
    // errSecAllocate is returned.
    if (length != nullptr)
        *length = static_cast<uint32_t>(certificate->der.size());
    if (outData != nullptr) {
        *outData = std::malloc(certificate->der.size());
        if (*outData == nullptr)
            return errSecAllocate;
        std::memcpy(*outData, certificate->der.data(), certificate->der.size());
    }
    return errSecSuccess;
}

OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList*, void* data)
{
    // Must match the std::malloc in SecKeychainItemCopyContent; free also accepts null.
    std::free(data);
    return errSecSuccess;
}

OSStatus SecKeychainSearchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                               const SecKeychainAttributeList* attrList,
                                               SecKeychainSearchRef* searchRef)
{
    if (searchRef == nullptr)
        return errSecParam;
    *searchRef = nullptr;
    if (itemClass != kSecCertificateItemClass || (attrList != nullptr && attrList->count != 0))
        return errSecUnimplemented;
    // Each entry holds its own reference whichever branch adds it, so the loop below can release
    // them all alike.
    std::vector<SecKeychainRef> keychains;
    if (keychainOrArray == nullptr) {
        SecKeychainRef keychain = nullptr;
        const OSStatus status = SecKeychainCopyDefault(&keychain);
        if (status != errSecSuccess)
            return status;
        keychains.push_back(keychain);
    } else if (CFGetTypeID(keychainOrArray) == CFArrayGetTypeID()) {
        const auto array = static_cast<CFArrayRef>(keychainOrArray);
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
            keychains.push_back(static_cast<SecKeychainRef>(CFRetain(CFArrayGetValueAtIndex(array, i))));
    } else {
        keychains.push_back(static_cast<SecKeychainRef>(CFRetain(keychainOrArray)));
    }
    auto* search = new HvxSecKeychainSearch();
    OSStatus status = errSecSuccess;
    bool refused = false;
    // After a failure the loop goes on without collecting, because the remaining keychains still
    // have to be released.
    for (SecKeychainRef keychain : keychains) {
        if (status == errSecSuccess)
            status = HvxSecCollectItems(keychain, false, search->found, refused);
        CFRelease(keychain);
    }
    if (status != errSecSuccess) {
        // Destroying the search also releases the certificates gathered before the failure.
        CFRelease(search);
        return status;
    }
    *searchRef = search;
    return errSecSuccess;
}

OSStatus SecKeychainSearchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef)
{
    HvxSecKeychainSearch* search = HvxCFCast<HvxSecKeychainSearch>(searchRef, SecKeychainSearchGetTypeID());
    if (search == nullptr || itemRef == nullptr)
        return errSecParam;
    *itemRef = nullptr;
    // The position does not move past the end, so further calls give errSecItemNotFound again,
    // with *itemRef null.
    if (search->next >= search->found.size())
        return errSecItemNotFound;
    *itemRef = CFRetain(search->found[search->next++]);
    return errSecSuccess;
}
