#pragma once
// Security stand-in: status codes and the reference types shared by the
// keychain, certificate, key, policy, trust and code-signing calls. Every
// reference is an object of the CoreFoundation stand-in: CFRetain, CFRelease
// and CFEqual work on it (certificates are equal when their DER bytes are).
//
// Where things live on this platform (the keychains are folders; see
// SecKeychain.h for the layout of one):
//   <home>/.veltrane/keychains/login/          the user's login (default) keychain
//   <home>/.veltrane/keychains/tokens/<name>/  identities offered by token drivers
//   <home>/.veltrane/keychains/dynamic/<name>/ the dynamic keychains
//   /opt/veltrane/halvex/keychains/system/     the system keychain, with its trusted
//                                              anchors (anchors/) and distrusted
//                                              certificates (distrusted/)
//   /opt/veltrane/halvex/keychains/codesigning/ the code-signing anchors
#include <cstdint>

#include "platform/CFString.h"

typedef int32_t OSStatus;

// Status codes (0 success) of the stand-in's calls.
enum : OSStatus {
    errSecSuccess = 0,
    errSecUnimplemented = -4,
    errSecIO = -36,
    errSecParam = -50,
    errSecWrPerm = -61,
    errSecAllocate = -108,
    errSecPolicyNotFound = -25241,
    errSecInvalidTrustSettings = -25262,
    errSecAuthFailed = -25293,
    errSecNoSuchKeychain = -25294,
    errSecInvalidKeychain = -25295,
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
    errSecBufferTooSmall = -25301,
    errSecInvalidItemRef = -25304,
    errSecNoDefaultKeychain = -25307,
    errSecUnknownFormat = -25257,
    errSecDecode = -26275,
    errSecInternalComponent = -2070,
    errSecNotTrusted = -67843,
    errSecUnsupportedAlgorithm = -67848,
};

struct HvxSecKeychain;
struct HvxSecCertificate;
struct HvxSecIdentity;
struct HvxSecKey;
struct HvxSecPolicy;
struct HvxSecTrust;
typedef const HvxSecKeychain* SecKeychainRef;
typedef const HvxSecCertificate* SecCertificateRef;
typedef const HvxSecIdentity* SecIdentityRef;
typedef const HvxSecKey* SecKeyRef;
typedef const HvxSecPolicy* SecPolicyRef;
typedef const HvxSecTrust* SecTrustRef;
// An item of a keychain: a certificate (or an identity, which stands for its
// certificate and key).
typedef CFTypeRef SecKeychainItemRef;

// A text for a status of these calls or of the CSSM layer (cssm.h), retained
// for the caller. reserved is not used.
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);
