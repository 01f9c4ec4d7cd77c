/*
 * Keeps file URLs as immutable objects that hold an absolute path and a directory flag, and reads,
 * writes and tests the files they name. Both ways of creating one end in MakeUrl, which makes the
 * path absolute and trims it, so the later calls can use the stored path as it is. The resource
 * calls turn errno values into CFURL error codes or an error object, and they clear their outputs
 * before doing anything that can fail.
 */
#include "platform/CFURL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/CAtomicFile.h"
#include "platform/CFRuntime.h"
#include "platform/PosixFile.h"

struct HvxCFURL : HvxCFObject {
    HvxCFURL(std::string filePath, bool directory)
        : HvxCFObject(kHvxCFURLTypeID), path(std::move(filePath)), isDirectory(directory)
    {
    }
    bool Equals(const HvxCFObject& other) const override
    {
        const auto& b = static_cast<const HvxCFURL&>(other);
        return path == b.path && isDirectory == b.isDirectory;
    }
    // Leaving isDirectory out keeps the rule that equal objects hash alike; "/tmp" as a file and
    // "/tmp" as a folder merely share a hash.
    CFHashCode Hash() const override { return std::hash<std::string>()(path); }
    const std::string path;
    const bool isDirectory;
};

namespace {

// The result can be null, and each caller tests it before touching the path.
const HvxCFURL* UrlOf(CFTypeRef ref) { return HvxCFCast<HvxCFURL>(ref, kHvxCFURLTypeID); }

CFURLRef MakeUrl(std::string path, bool isDirectory)
{
    if (path.empty())
        return nullptr;
    // With "/home/u" as the working folder, "a/b" becomes "/home/u/a/b"; under "/" the separator
    // is left out, giving "/a/b" and not "//a/b". A later chdir does not move the URL.
    if (path[0] != '/') {
        // getcwd allocates the buffer itself here, so it must be freed once copied.
        char* cwd = getcwd(nullptr, 0);
        if (cwd == nullptr)
            return nullptr;
        std::string base = cwd;
        free(cwd);
        path = base + (base.back() == '/' ? "" : "/") + path;
    }
    // Makes "/tmp//" and "/tmp" the same path for Equals and Hash, while "/" keeps its only slash.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return new HvxCFURL(std::move(path), isDirectory);
}

SInt32 UrlErrorOf(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return kCFURLResourceNotFoundError;
    case EACCES:
    case EPERM:
    case EROFS: return kCFURLResourceAccessViolationError;
    case EINVAL:
    case EISDIR:
    case EFBIG: return kCFURLImproperArgumentsError;
    default: return kCFURLUnknownError;
    }
}

void SetCode(SInt32* errorCode, SInt32 code)
{
    if (errorCode != nullptr)
        *errorCode = code;
}

} // namespace

CFTypeID CFURLGetTypeID() { return kHvxCFURLTypeID; }

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle style, Boolean isDirectory)
{
    if (path == nullptr || style != kCFURLPOSIXPathStyle)
        return nullptr;
    return MakeUrl(HvxCFStringText(path), isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex length,
                                                 Boolean isDirectory)
{
    if (buffer == nullptr || length <= 0)
        return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    // The stored path is later passed on through c_str(), where an embedded NUL would cut it short
    // and name another file.
    if (path.find('\0') != std::string::npos)
        return nullptr;
    return MakeUrl(std::move(path), isDirectory);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex size)
{
    const HvxCFURL* object = UrlOf(url);
    // The terminating NUL counts: "/tmp" needs a size of 5, and with 4 nothing is written.
    if (object == nullptr || buffer == nullptr || size <= 0 || object->path.size() + 1 > static_cast<size_t>(size))
        return false;
    memcpy(buffer, object->path.c_str(), object->path.size() + 1);
    return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style)
{
    const HvxCFURL* object = UrlOf(url);
    if (object == nullptr || style != kCFURLPOSIXPathStyle)
        return nullptr;
    return CFStringCreateWithCString(nullptr, object->path.c_str(), kCFStringEncodingUTF8);
}

Boolean CFURLHasDirectoryPath(CFURLRef url)
{
    const HvxCFURL* object = UrlOf(url);
    return object != nullptr && object->isDirectory;
}

Boolean CFURLResourceIsReachable(CFURLRef url, CFErrorRef* error)
{
    if (error != nullptr)
        *error = nullptr;
    const HvxCFURL* object = UrlOf(url);
    if (object == nullptr)
        return false;
    struct stat info;
    if (stat(object->path.c_str(), &info) == 0)
        return true;
    if (error != nullptr)
        *error = HvxCFErrorCreateWithErrno(errno, object->path);
    return false;
}

Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef, CFURLRef url, CFDataRef* data,
                                                 CFDictionaryRef* properties, CFArrayRef, SInt32* errorCode)
{
    SetCode(errorCode, 0);
    if (data != nullptr)
        *data = nullptr;
    if (properties != nullptr)
        *properties = nullptr;
    const HvxCFURL* object = UrlOf(url);
    if (object == nullptr) {
        SetCode(errorCode, kCFURLImproperArgumentsError);
        return false;
    }
    // Without a place for the data the file is not touched, so true here does not mean that it
    // exists.
    if (data == nullptr)
        return true;
    std::vector<UInt8> bytes;
    const int rc = ReadWholeFile(object->path, bytes, kHvxCFURLMaxResourceSize);
    if (rc != 0) {
        SetCode(errorCode, UrlErrorOf(rc));
        return false;
    }
    *data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    return true;
}

Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef data, CFDictionaryRef, SInt32* errorCode)
{
    SetCode(errorCode, 0);
    const HvxCFURL* object = UrlOf(url);
    if (object == nullptr || data == nullptr) {
        SetCode(errorCode, kCFURLImproperArgumentsError);
        return false;
    }
    const int rc = CAtomicFile::WriteWhole(object->path, CFDataGetBytePtr(data),
                                           static_cast<size_t>(CFDataGetLength(data)), CAtomicFile::PRESERVE_EXISTING);
    if (rc != 0) {
        SetCode(errorCode, UrlErrorOf(rc));
        return false;
    }
    return true;
}
