#pragma once
// Security stand-in: keychain items (certificates; an identity stands for its
// certificate and key), their contents, deletion and search.
#include <cstdint>

#include "platform/SecBase.h"

typedef uint32_t SecItemClass;
enum : SecItemClass {
    kSecCertificateItemClass = 0x80001000,
};

typedef uint32_t SecKeychainAttrType;
struct SecKeychainAttribute {
    SecKeychainAttrType tag;
    uint32_t length;
    void* data;
};
struct SecKeychainAttributeList {
    uint32_t count;
    SecKeychainAttribute* attr;
};

struct HvxSecKeychainSearch;
typedef const HvxSecKeychainSearch* SecKeychainSearchRef;

// Removes the item from its keychain: a certificate's private key goes with
// it. errSecInvalidItemRef for a certificate that is no keychain item.
OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef);
// A certificate's class and DER bytes (attrList must be null); the bytes
// belong to the caller, who frees them with SecKeychainItemFreeContent.
OSStatus SecKeychainItemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                    SecKeychainAttributeList* attrList, uint32_t* length, void** outData);
OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data);

CFTypeID SecKeychainSearchGetTypeID();
// A search of the certificates of one keychain or an array of keychains (the
// default keychain when null), taken at this moment. Only the certificate
// class is searched, without attributes (attrList null or empty).
OSStatus SecKeychainSearchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                               const SecKeychainAttributeList* attrList,
                                               SecKeychainSearchRef* searchRef);
// The next certificate, retained for the caller; errSecItemNotFound after the
// last.
OSStatus SecKeychainSearchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef);
