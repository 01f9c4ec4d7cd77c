/*
 * Tries a list of candidate files in order and returns the first usable id as a new CFString that
 * the caller releases. The list is shared and guarded by a mutex; it is copied under the lock, so
 * the file reads run without it.
 */
#include "platform/IOPlatformExpert.h"

#include <mutex>

#include "platform/PosixFile.h"

namespace {

std::mutex g_lock;

std::vector<std::string>& Files()
{
    static std::vector<std::string> files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return files;
}

// The first line when it is a plausible id: 1 to 64 printable ASCII characters.
bool ReadId(const std::string& file, std::string& id)
{
    if (ReadWholeFile(file, id, 4096) != 0)
        return false;
    id = id.substr(0, id.find('\n'));
    while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t'))
        id.pop_back();
    if (id.empty() || id.size() > 64)
        return false;
    // The range starts above the space, so an id with a blank inside is refused. Bytes from 0x80
    // up fail whether char is signed or not.
    for (char c : id)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

} // namespace

CFStringRef HvxIOPlatformCopySerialNumber()
{
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        files = Files();
    }
    std::string id;
    for (const auto& file : files)
        if (ReadId(file, id))
            return CFStringCreateWithCString(nullptr, id.c_str(), kCFStringEncodingASCII);
    return nullptr;
}

#ifdef HVX_TEST_HOOKS
void HvxSetMachineIdFilesForTesting(const std::vector<std::string>& files)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Files() = files.empty() ? std::vector<std::string>{"/etc/machine-id", "/var/lib/dbus/machine-id"} : files;
}
#endif
