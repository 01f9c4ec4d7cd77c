/*
 * Reads a whole file into a newly allocated buffer and replaces a whole file's contents. Read
 * opens the file, checks its size against a limit, allocates, and hands the buffer over only after
 * the read succeeds. Write leaves the replacement to CAtomicFile and reduces its failures to one
 * code.
 */
#include "foundation/CBinaryFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <new>

#include "foundation/CAppLog.h"
#include "platform/CAtomicFile.h"
#include "platform/PosixFile.h"

namespace {
// Logs under the name CBinaryFile::Read whatever the caller, so it suits only failures inside that
// method.
void LogFailure(const char* invoked, long code, const char* description, const std::string& path)
{
    CAppLog::LogReturnCode("CBinaryFile::Read", __FILE__, __LINE__, 'E', invoked, static_cast<unsigned>(code),
                           description, "%s", path.c_str());
}
} // namespace

long CBinaryFile::Read(const std::string& path, unsigned char*& data, unsigned& size)
{
    if (path.empty()) {
        LogFailure("CBinaryFile::Read", GLOBAL_ERROR_BAD_PARAMETER, "tstrFile empty", path);
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    CScopedFd fd;
    struct stat info;
    if (OpenForReading(path, fd) != 0) {
        LogFailure("open", GLOBAL_ERROR_BAD_HANDLE, "file.is_open", path);
        return GLOBAL_ERROR_BAD_HANDLE;
    }
    if (fstat(fd.get(), &info) != 0) {
        LogFailure("fstat", GLOBAL_ERROR_BAD_HANDLE, "file.is_open", path);
        return GLOBAL_ERROR_BAD_HANDLE;
    }
    const auto fileSize = static_cast<unsigned long long>(info.st_size);
    // Clamped so that the reported size does not wrap: a 5 GiB file reports UINT_MAX, not 1 GiB.
    size = fileSize > UINT_MAX ? UINT_MAX : static_cast<unsigned>(fileSize);
    // Tested on the unclamped 64-bit size and before the allocation, so a huge file costs no
    // memory.
    if (fileSize > MAX_FILE_SIZE) {
        HVX_LOG_DEBUG('E', "File size exceeds the limit allowed.");
        return GLOBAL_ERROR_BAD_HANDLE;
    }
    // An empty file still yields a non-null buffer of zero length, which the caller must free as
    // well.
    auto* buffer = new (std::nothrow) unsigned char[size];
    if (buffer == nullptr) {
        size = 0;
        LogFailure("new", GLOBAL_ERROR_MEMALLOC_FAILED, nullptr, path);
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    }
    const int rc = ReadFully(fd.get(), buffer, size);
    fd.reset();
    if (rc != 0) {
        // The buffer has not reached the caller yet, so it is freed here, and data and size are
        // cleared to leave nothing to free.
        delete[] buffer;
        data = nullptr;
        size = 0;
        LogFailure("read", GLOBAL_ERROR_BAD_HANDLE, "file.read", path);
        return GLOBAL_ERROR_BAD_HANDLE;
    }
    data = buffer;
    return GLOBAL_SUCCESS;
}

long CBinaryFile::Write(const std::string& path, const unsigned char* data, unsigned size)
{
    // Null data is accepted with a size of 0, which asks for an empty file.
    if (path.empty() || (data == nullptr && size > 0))
        return GLOBAL_ERROR_BAD_PARAMETER;
    if (CAtomicFile::WriteWhole(path, data, size, CAtomicFile::PRESERVE_EXISTING) != 0)
        return GLOBAL_ERROR_BAD_HANDLE;
    return GLOBAL_SUCCESS;
}
