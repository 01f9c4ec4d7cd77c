/*
 * Lists network interfaces by reading a sysfs folder and wraps each name in a reference-counted
 * object. SCNetworkInterfaceCopyAll collects the names that have a device entry, sorts them and
 * returns the objects in an array that owns them. The folder path is shared by all threads under a
 * lock, and a test build can replace it.
 */
#include "platform/SCNetworkInterface.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CFRuntime.h"

struct HvxSCNetworkInterface : HvxCFObject {
    explicit HvxSCNetworkInterface(const std::string& bsdName)
        : HvxCFObject(SCNetworkInterfaceGetTypeID()), name(CFStringCreateWithCString(nullptr, bsdName.c_str(),
                                                                                       kCFStringEncodingUTF8))
    {
    }
    ~HvxSCNetworkInterface() override { CFRelease(name); }
    // Compares by name, so objects from two separate listings are equal when they stand for the
    // same interface.
    bool Equals(const HvxCFObject& other) const override
    {
        return CFEqual(name, static_cast<const HvxSCNetworkInterface&>(other).name);
    }

    CFStringRef name;
};

namespace {

std::mutex& FolderLock()
{
    static std::mutex lock;
    return lock;
}
std::string& ClassFolder()
{
    static std::string folder = "/sys/class/net";
    return folder;
}

} // namespace

CFTypeID SCNetworkInterfaceGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

CFArrayRef SCNetworkInterfaceCopyAll()
{
    std::string folder;
    {
        // The path is copied so that the lock is not held while the folder is read.
        std::lock_guard<std::mutex> guard(FolderLock());
        folder = ClassFolder();
    }
    std::error_code error;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        // A separate error code, so a failed check of one entry skips that entry without ending
        // the loop or failing the list.
        std::error_code ignored;
        if (std::filesystem::exists(entry->path() / "device", ignored))
            names.push_back(entry->path().filename().string());
    }
    // An error also ends the loop, so a partly read list is dropped here instead of being returned
    // as complete.
    if (error)
        return nullptr;
    // Directory order is unspecified. The sort compares characters, so "eth10" comes before
    // "eth2".
    std::sort(names.begin(), names.end());
    CFMutableArrayRef all = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const std::string& name : names) {
        auto* interface = new HvxSCNetworkInterface(name);
        if (interface->name != nullptr)
            CFArrayAppendValue(all, interface);
        // The array holds its own reference, so the one from new is given up.
        CFRelease(interface);
    }
    return all;
}

CFStringRef SCNetworkInterfaceGetBSDName(SCNetworkInterfaceRef interface)
{
    const auto* object = HvxCFCast<HvxSCNetworkInterface>(interface, SCNetworkInterfaceGetTypeID());
    return object == nullptr ? nullptr : object->name;
}

#ifdef HVX_TEST_HOOKS
void HvxSCNetworkInterfaceSetClassFolderForTesting(const char* folder)
{
    std::lock_guard<std::mutex> guard(FolderLock());
    ClassFolder() = folder != nullptr ? folder : "/sys/class/net";
}
#endif
