/*
 * Works out which folder a keychain is, who must own it and from which folder downwards it is
 * checked, and wraps the answer in a keychain object. The paths hang on two roots, the user's home
 * and the install root; both can be overridden through shared state behind a mutex.
 * SecKeychainOpen is the one function here that checks the folder before handing it out. The
 * others return the object unchecked, so a missing or refused keychain shows only when it is used.
 */
#include "platform/SecKeychain.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/PosixFile.h"
#include "platform/RealUser.h"
#include "platform/SecRuntime.h"

namespace {

const char* const kDefaultInstallRoot = "/opt/veltrane/halvex";
const char* const kUserKeychains = "/.veltrane/keychains/";

// Overrides for the two roots, where an empty string means none. Both strings are read and written
// under the lock.
struct Roots {
    std::mutex lock;
    std::string home;
    std::string installRoot;
};
Roots& TheRoots()
{
    // Never freed, so code that still runs during process exit finds a valid mutex.
    static Roots* roots = new Roots();
    return *roots;
}

std::string InstallRoot()
{
    Roots& roots = TheRoots();
    std::lock_guard<std::mutex> guard(roots.lock);
    // The copy is made while the lock is held, so the caller can use it without locking.
    return roots.installRoot.empty() ? std::string(kDefaultInstallRoot) : roots.installRoot;
}

// The install root as its keychains are checked: it may be reached through
// links (a versioned folder, /opt elsewhere), the folders inside it may not.
std::string ResolvedInstallRoot() { return ResolvedPath(InstallRoot()); }

// The home folder of the real user, from the password database.
bool CurrentHome(std::string& home)
{
    {
        // The inner block ends the lock before the password database is asked.
        Roots& roots = TheRoots();
        std::lock_guard<std::mutex> guard(roots.lock);
        if (!roots.home.empty()) {
            home = roots.home;
            return true;
        }
    }
    std::string found;
    // A relative home folder would make every keychain path depend on the working directory.
    if (!RealUserHome(found) || found.empty() || found[0] != '/')
        return false;
    home = found;
    return true;
}

// A keychain of the current user's under <home>/.veltrane/keychains/.
SecKeychainRef UserKeychain(const std::string& home, const std::string& relative)
{
    // The required owner is the real user id, even where the effective one differs. Checking
    // starts at .veltrane, so the home folder itself is not held to these rules.
    return new HvxSecKeychain(CKeychainFolder(home + kUserKeychains + relative, getuid(), home + "/.veltrane", true));
}

// The current user's keychains in the folder relative (tokens, dynamic), in
// name order.
CFArrayRef CopyUserKeychainsIn(const std::string& relative)
{
    std::string home;
    if (!CurrentHome(home))
        return nullptr;
    std::vector<std::string> names;
    const std::string folder = home + kUserKeychains + relative;
    // A folder that cannot be opened gives an empty list. Null is kept for an unknown home folder,
    // and callers turn it into errSecNoDefaultKeychain.
    if (DIR* directory = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            struct stat info;
            const std::string name = entry->d_name;
            // lstat does not follow links, so a link to a folder is left out and only real folders
            // are listed.
            if (CKeychainFolder::IsItemName(name) && lstat((folder + "/" + name).c_str(), &info) == 0 &&
                S_ISDIR(info.st_mode))
                names.push_back(name);
        }
        closedir(directory);
    }
    // readdir promises no order. Sorting keeps it stable which keychain is searched first, and so
    // which item a single-result query returns.
    std::sort(names.begin(), names.end());
    CFMutableArrayRef keychains = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const std::string& name : names) {
        SecKeychainRef keychain = UserKeychain(home, relative + "/" + name);
        CFArrayAppendValue(keychains, keychain);
        CFRelease(keychain);
    }
    return keychains;
}

} // namespace

CFTypeID SecKeychainGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

const HvxSecKeychain* HvxSecKeychainOf(CFTypeRef ref) { return HvxCFCast<HvxSecKeychain>(ref, SecKeychainGetTypeID()); }

std::string HvxSecLoginKeychainPath(const std::string& home) { return home + kUserKeychains + "login"; }

SecKeychainRef HvxSecCopySystemKeychain()
{
    // The resolved root serves both as the start of the path and as the folder checking begins at.
    // Using the unresolved one for either would bring links back into the checked path.
    const std::string root = ResolvedInstallRoot();
    return new HvxSecKeychain(CKeychainFolder(root + "/keychains/system", 0, root, false));
}

CFArrayRef HvxSecCopyTokenKeychains() { return CopyUserKeychainsIn("tokens"); }

CKeychainFolder HvxSecCodeSigningAnchors()
{
    const std::string root = ResolvedInstallRoot();
    return CKeychainFolder(root + "/keychains/codesigning", 0, root, false);
}

OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain)
{
    if (keychain == nullptr)
        return errSecParam;
    *keychain = nullptr;
    std::string home;
    if (!CurrentHome(home))
        return errSecNoDefaultKeychain;
    *keychain = UserKeychain(home, "login");
    return errSecSuccess;
}

OSStatus HvxSecCopyKeychainOrDefault(SecKeychainRef keychain, SecKeychainRef* copy)
{
    *copy = nullptr;
    if (keychain == nullptr)
        return SecKeychainCopyDefault(copy);
    if (HvxSecKeychainOf(keychain) == nullptr)
        return errSecParam;
    *copy = static_cast<SecKeychainRef>(CFRetain(keychain));
    return errSecSuccess;
}

OSStatus SecKeychainCopyDomainSearchList(SecPreferencesDomain domain, CFArrayRef* searchList)
{
    if (searchList == nullptr)
        return errSecParam;
    *searchList = nullptr;
    SecKeychainRef only = nullptr;
    switch (domain) {
    case kSecPreferencesDomainUser: {
        const OSStatus status = SecKeychainCopyDefault(&only);
        if (status != errSecSuccess)
            return status;
        break;
    }
    case kSecPreferencesDomainSystem: only = HvxSecCopySystemKeychain(); break;
    case kSecPreferencesDomainCommon: break;
    // This domain can hold several keychains, so it fills the list itself and leaves the function
    // here.
    case kSecPreferencesDomainDynamic:
        *searchList = CopyUserKeychainsIn("dynamic");
        return *searchList != nullptr ? errSecSuccess : errSecNoDefaultKeychain;
    default: return errSecParam;
    }
    // For the common domain the pointer is still null, and the count of 0 gives an empty array
    // without reading it.
    const void* values[] = {only};
    *searchList = CFArrayCreate(nullptr, values, only != nullptr ? 1 : 0, &kCFTypeArrayCallBacks);
    CFRelease(only);
    return errSecSuccess;
}

// The owner follows from the text of the path, tried in a fixed order: the install root as
// configured, the install root with links resolved, a user's keychain folder, and finally a folder
// anywhere else.
OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain)
{
    if (pathName == nullptr || pathName[0] != '/' || keychain == nullptr)
        return errSecParam;
    *keychain = nullptr;
    std::string path = pathName;
    // "/a/b//" becomes "/a/b", while "/" alone stays. The tests below add one slash again so that
    // a path ending in "/.." is caught as well.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // The folder is found by its name: no step may lead elsewhere.
    if ((path + "/").find("/../") != std::string::npos || (path + "/").find("/./") != std::string::npos)
        return errSecParam;
    const std::string root = InstallRoot();
    const size_t user = path.find(kUserKeychains);
    HvxSecKeychain* opened = nullptr;
    const std::string resolved = ResolvedInstallRoot();
    // 11 is the length of "/keychains/". The part after the configured root is put onto the
    // resolved one: if the root is a link to /srv/h2, its "/keychains/system" is opened as
    // /srv/h2/keychains/system.
    if (path.compare(0, root.size() + 11, root + "/keychains/") == 0) {
        opened = new HvxSecKeychain(CKeychainFolder(resolved + path.substr(root.size()), 0, resolved, false));
    } else if (path.compare(0, resolved.size() + 11, resolved + "/keychains/") == 0) {
        opened = new HvxSecKeychain(CKeychainFolder(path, 0, resolved, false));
    } else if (user != std::string::npos && user > 0) {
        // For "/home/u1/.veltrane/keychains/login" the marker is found at 8, which leaves
        // "/home/u1". The owner of that folder becomes the required owner, so a process of another
        // user can open this keychain. Position 0 is excluded because the home would be empty.
        const std::string home = path.substr(0, user);
        struct stat info;
        if (stat(home.c_str(), &info) != 0)
            return errSecNoSuchKeychain;
        opened = new HvxSecKeychain(CKeychainFolder(path, info.st_uid, home + "/.veltrane", true));
    } else {
        // Nothing is known about the folders above such a path, so checking starts at the folder
        // itself.
        opened = new HvxSecKeychain(CKeychainFolder(path, getuid(), path, true));
    }
    // A missing folder passes. For other failures the object is released and *keychain stays null.
    const OSStatus status = opened->folder.Check();
    if (status != errSecSuccess && status != errSecNoSuchKeychain) {
        CFRelease(opened);
        return status;
    }
    *keychain = opened;
    return errSecSuccess;
}

OSStatus SecKeychainGetPath(SecKeychainRef keychain, uint32_t* ioPathLength, char* pathName)
{
    const HvxSecKeychain* object = HvxSecKeychainOf(keychain);
    if (object == nullptr || ioPathLength == nullptr || pathName == nullptr)
        return errSecParam;
    const std::string& path = object->folder.Path();
    // The NUL needs room too: a path of 4 characters takes a buffer of 5 and then reports 4. When
    // it does not fit, *ioPathLength keeps its value.
    if (path.size() + 1 > *ioPathLength)
        return errSecBufferTooSmall;
    std::memcpy(pathName, path.c_str(), path.size() + 1);
    *ioPathLength = static_cast<uint32_t>(path.size());
    return errSecSuccess;
}

OSStatus SecKeychainAddCallback(SecKeychainCallback callbackFunction, SecKeychainEventMask, void*)
{
    // Nothing is stored; the answer only tells whether a function was given.
    return callbackFunction != nullptr ? errSecSuccess : errSecParam;
}

#ifdef HVX_TEST_HOOKS
void HvxSecSetRootsForTesting(const std::string& home, const std::string& installRoot)
{
    // Keychain objects made earlier keep the paths they were built with; only later lookups see
    // the new roots.
    Roots& roots = TheRoots();
    std::lock_guard<std::mutex> guard(roots.lock);
    roots.home = home;
    roots.installRoot = installRoot;
}
#endif
