#pragma once
// Security stand-in: keychains. A keychain is a folder (locations in
// SecBase.h):
//   certs/<name>.pem   one PEM certificate per item
//   keys/<name>.key    the PEM (PKCS #8) private key of certs/<name>.pem, which
//                      makes that item an identity
// and, in the system keychain only:
//   anchors/*.pem      trusted anchors (self-signed CA certificates) of every
//                      trust evaluation but code signing
//   distrusted/*.pem   certificates no evaluation accepts
// Imported items are named by the upper-case SHA-1 hexadecimal of their DER
// bytes; an administrator may name the files of a pair as he likes.
//
// Safe forms: a keychain of the user's (login, token, dynamic) is a 0700
// folder of the user's, its keys 0600 files of the user's in a 0700 keys/;
// the system keychain and the code-signing anchors are root's, no folder or
// file of them writable by group or others, keys as above. Every folder from
// <home>/.veltrane (or the install root) down must be its owner's and not
// writable by group or others. Anything else is refused and a record written
// to the unified log: a refused keychain answers errSecInvalidKeychain, a
// refused file is left out.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/CFArray.h"
#include "platform/SecBase.h"

typedef uint32_t SecPreferencesDomain;
enum : SecPreferencesDomain {
    kSecPreferencesDomainUser = 0,
    kSecPreferencesDomainSystem = 1,
    kSecPreferencesDomainCommon = 2,
    kSecPreferencesDomainDynamic = 3,
};

typedef uint32_t SecKeychainEvent;
typedef uint32_t SecKeychainEventMask;
struct SecKeychainCallbackInfo {
    uint32_t version;
    SecKeychainItemRef item;
    SecKeychainRef keychain;
    pid_t pid;
};
typedef OSStatus (*SecKeychainCallback)(SecKeychainEvent keychainEvent, SecKeychainCallbackInfo* info,
                                        void* context);

CFTypeID SecKeychainGetTypeID();
// The keychains of a domain, retained for the caller: user, the login
// keychain; system, the system keychain; dynamic, every folder of
// <home>/.veltrane/keychains/dynamic/ in name order (none: an empty list).
// The common domain has none. Keychains that do not exist yet are listed.
OSStatus SecKeychainCopyDomainSearchList(SecPreferencesDomain domain, CFArrayRef* searchList);
// The user's login keychain (the user of the real user id).
OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain);
// The keychain folder at pathName (it need not exist yet). Its owner is root
// under the install root, else the owner of the home folder for a folder
// under <home>/.veltrane/keychains/, else the real user; errSecInvalidKeychain
// when it exists and is not safe.
OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain);
// Copies the folder's path with a terminating NUL; *ioPathLength is the
// buffer's size on entry and the path's length on return.
// errSecBufferTooSmall when it does not fit.
OSStatus SecKeychainGetPath(SecKeychainRef keychain, uint32_t* ioPathLength, char* pathName);
// Registers a callback for keychain events. Keychains on this platform raise
// no events: the callback is never called.
OSStatus SecKeychainAddCallback(SecKeychainCallback callbackFunction, SecKeychainEventMask eventMask,
                                void* userContext);

// The path of the login keychain in the home folder home, for a caller that
// opens another user's login keychain.
std::string HvxSecLoginKeychainPath(const std::string& home);

#ifdef HVX_TEST_HOOKS
// Test build only: the home folder of the current user and the install root
// the keychains are found under (empty: the real ones).
void HvxSecSetRootsForTesting(const std::string& home, const std::string& installRoot);
#endif
