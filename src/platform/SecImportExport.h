#pragma once
// Security stand-in: import of PKCS #12 files into a keychain.
#include <cstdint>

#include "platform/CFArray.h"
#include "platform/CFData.h"
#include "platform/SecBase.h"

typedef uint32_t SecExternalFormat;
enum : SecExternalFormat {
    kSecFormatUnknown = 0,
    kSecFormatPKCS12 = 12,
};
typedef uint32_t SecExternalItemType;
enum : SecExternalItemType {
    kSecItemTypeUnknown = 0,
    kSecItemTypePrivateKey = 1,
    kSecItemTypePublicKey = 2,
    kSecItemTypeSessionKey = 3,
    kSecItemTypeCertificate = 4,
    kSecItemTypeAggregate = 5,
};
typedef uint32_t SecItemImportExportFlags;
typedef uint32_t SecKeyImportExportFlags;
typedef uint32_t CSSM_KEYUSE;
typedef uint32_t CSSM_KEYATTR_FLAGS;
enum : CSSM_KEYUSE {
    CSSM_KEYUSE_ANY = 0x80000000,
};
enum : CSSM_KEYATTR_FLAGS {
    CSSM_KEYATTR_PERMANENT = 0x1,
    CSSM_KEYATTR_SENSITIVE = 0x8,
};
typedef CFTypeRef SecAccessRef;

struct SecKeyImportExportParameters {
    uint32_t version;
    SecKeyImportExportFlags flags;
    // The password: a CFString (or CFData of its UTF-8 bytes), or null.
    CFTypeRef passphrase;
    CFStringRef alertTitle;
    CFStringRef alertPrompt;
    SecAccessRef accessRef;
    CSSM_KEYUSE keyUsage;
    CSSM_KEYATTR_FLAGS keyAttributes;
};

// Imports a PKCS #12 file (inputFormat kSecFormatPKCS12, or unknown with the
// extension "p12" or "pfx") into importKeychain (the default keychain when
// null): its certificate with its key becomes an identity, further
// certificates become certificate items. Items already present are kept as
// they are. *outItems (when given) lists the identities, then the
// certificates, retained for the caller. errSecAuthFailed for a wrong
// password, errSecDecode for data that is no PKCS #12 file; nothing is
// stored then.
OSStatus SecKeychainItemImport(CFDataRef importedData, CFStringRef fileNameOrExtension,
                               SecExternalFormat* inputFormat, SecExternalItemType* itemType,
                               SecItemImportExportFlags flags, const SecKeyImportExportParameters* keyParams,
                               SecKeychainRef importKeychain, CFArrayRef* outItems);
