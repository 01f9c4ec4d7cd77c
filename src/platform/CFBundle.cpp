/*
 * Finds application bundles on disk by identifier and answers questions about them from their
 * loaded Info.plist. A lookup tries the bundles already loaded, then reads candidate folders until
 * one matches, keeping each bundle it loads on the way. All of this state sits in one registry
 * behind a mutex. The returned pointers are borrowed from the registry, and the getters read them
 * without the lock because a bundle's fields are const.
 */
#include "platform/CFBundle.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "platform/CFPropertyList.h"
#include "platform/CFRuntime.h"

struct HvxCFBundle : HvxCFObject {
    // Takes over one reference to bundleIdentifier and one to information, and the destructor
    // gives both back. The caller must not release them afterwards.
    HvxCFBundle(std::string folder, CFStringRef bundleIdentifier, CFDictionaryRef information)
        : HvxCFObject(kHvxCFBundleTypeID, true), path(std::move(folder)), identifier(bundleIdentifier),
          info(information)
    {
    }
    ~HvxCFBundle() override
    {
        CFRelease(identifier);
        CFRelease(info);
    }
    const std::string path;
    const CFStringRef identifier;
    const CFDictionaryRef info;
};

namespace {

// The lock guards both lists. Bundles are held through unique_ptr so that pointers already handed
// out stay valid when the vector grows and moves its elements.
struct BundleRegistry {
    std::mutex lock;
    std::vector<std::string> folders{"/Applications", "/Applications/Veltrane"};
    std::vector<std::unique_ptr<HvxCFBundle>> found;
};

BundleRegistry& Registry()
{
    static BundleRegistry* registry = new BundleRegistry(); // lives until exit: bundles are never released
    return *registry;
}

HvxCFBundle* BundleOf(CFTypeRef ref) { return HvxCFCast<HvxCFBundle>(ref, kHvxCFBundleTypeID); }

// The bundle in folder, or null when folder holds no readable Info.plist dictionary.
std::unique_ptr<HvxCFBundle> LoadBundle(const std::string& folder)
{
    // From here on each early return must first release what has been created so far. The path is
    // needed only to build the URL, and the data only to parse the list.
    CFStringRef path = CFStringCreateWithCString(nullptr, (folder + "/Contents/Info.plist").c_str(),
                                                 kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false);
    CFRelease(path);
    CFDataRef data = nullptr;
    SInt32 error = 0;
    const bool read = url != nullptr && CFURLCreateDataAndPropertiesFromResource(nullptr, url, &data, nullptr,
                                                                                  nullptr, &error);
    CFRelease(url);
    if (!read)
        return nullptr;
    CFPropertyListRef plist = CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, nullptr);
    CFRelease(data);
    // The null test has to come first, because a parsed list may also have a root that is not a
    // dictionary. Both cases leave through the same release.
    if (plist == nullptr || CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        CFRelease(plist);
        return nullptr;
    }
    auto info = static_cast<CFDictionaryRef>(plist);
    const void* identifier = CFDictionaryGetValue(info, CFSTR("CFBundleIdentifier"));
    if (identifier == nullptr || CFGetTypeID(identifier) != CFStringGetTypeID()) {
        CFRelease(info);
        return nullptr;
    }
    // The identifier is borrowed from info, so it is retained to give the bundle a reference of
    // its own. The reference to info passes to the bundle unchanged.
    return std::make_unique<HvxCFBundle>(folder, static_cast<CFStringRef>(CFRetain(identifier)), info);
}

} // namespace

CFTypeID CFBundleGetTypeID() { return kHvxCFBundleTypeID; }

// Returns a copy, so the caller can walk the list after the lock is released.
std::vector<std::string> HvxCFBundleSearchFolders()
{
    BundleRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    return registry.folders;
}

#ifdef HVX_TEST_HOOKS
void HvxCFBundleSetSearchFoldersForTesting(const std::vector<std::string>& folders)
{
    BundleRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.folders = folders.empty() ? std::vector<std::string>{"/Applications", "/Applications/Veltrane"} : folders;
    // Test code holds no bundle across this call.
    registry.found.clear();
}
#endif

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier)
{
    if (identifier == nullptr)
        return nullptr;
    BundleRegistry& registry = Registry();
    // Held through the whole search, disk reads included, so two threads cannot load the same
    // folder twice. Other lookups wait meanwhile.
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const auto& bundle : registry.found)
        if (CFEqual(bundle->identifier, identifier))
            return bundle.get();
    // Only folders not seen before are read: a bundle installed later is found
    // on the next call.
    for (const std::string& folder : registry.folders) {
        // A search folder that cannot be opened, for example because it does not exist, is passed
        // over and the next one is tried.
        DIR* directory = opendir(folder.c_str());
        if (directory == nullptr)
            continue;
        while (const dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string candidate = folder + "/" + name;
            struct stat info;
            // stat follows symbolic links, so a link to a folder counts as a folder. Plain files
            // are skipped.
            if (stat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                continue;
            bool known = false;
            // Folders are recognised by full path, not by identifier. If two folders carry the
            // same identifier, the one loaded first answers, as the search stops at the first
            // match.
            for (const auto& bundle : registry.found)
                known = known || bundle->path == candidate;
            if (known)
                continue;
            std::unique_ptr<HvxCFBundle> bundle = LoadBundle(candidate);
            // Nothing is remembered about a folder that fails to load, so it is tried again on the
            // next search that gets this far. "/Applications/Veltrane" is such a candidate when it
            // only groups other bundles.
            if (bundle == nullptr)
                continue;
            // Stored even when it is not the one asked for, so a later lookup can find it without
            // touching the disk. The comparison below uses back() because the local pointer is
            // empty after the move.
            registry.found.push_back(std::move(bundle));
            if (CFEqual(registry.found.back()->identifier, identifier)) {
                closedir(directory);
                return registry.found.back().get();
            }
        }
        closedir(directory);
    }
    return nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle)
{
    const HvxCFBundle* object = BundleOf(bundle);
    return object == nullptr ? nullptr : object->identifier;
}

// Builds a new URL on each call, which the caller must release. The final true marks the path as a
// directory.
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle)
{
    const HvxCFBundle* object = BundleOf(bundle);
    if (object == nullptr)
        return nullptr;
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(object->path.c_str()),
                                                   static_cast<CFIndex>(object->path.size()), true);
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle)
{
    const HvxCFBundle* object = BundleOf(bundle);
    if (object == nullptr)
        return nullptr;
    const std::string resources = object->path + "/Contents/Resources";
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(resources.c_str()),
                                                   static_cast<CFIndex>(resources.size()), true);
}

// Answers from the dictionary read when the bundle was loaded, so later edits to Info.plist are
// not seen. The value belongs to the bundle and is not retained for the caller.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key)
{
    const HvxCFBundle* object = BundleOf(bundle);
    return object == nullptr ? nullptr : CFDictionaryGetValue(object->info, key);
}
