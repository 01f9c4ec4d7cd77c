#include "config/CInstalledManifestInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/FileTests.h"
#include "foundation/InstallRoot.h"
#include "platform/CAtomicFile.h"
#include "platform/PosixFile.h"

namespace {
const char* const kLegacyRoot = "/opt/veltrane/pellion";
const char* const kManifestName = "VPNManifest.dat";
const char* const kUpdateTxtName = "update.txt";

constexpr uint32_t kWrittenMajor = 1;
constexpr uint32_t kWrittenMinor = 0;

// Types whose records carry a version and a name, kept in the list.
bool IsKeptType(ManifestFileType type)
{
    return type == 1 || type == 2 || type == 4 || type == 13 || type == 17 || type == 18;
}

// Types whose records carry a version and a name that are read and dropped.
bool IsDroppedType(ManifestFileType type)
{
    return type == 3 || type == 5 || (type >= 8 && type <= 11);
}
} // namespace

// Sequential reads of the manifest that know how much of the file is left.
class CInstalledManifestInfo::Reader {
public:
    explicit Reader(int fd) : m_fd(fd)
    {
        struct stat info;
        m_left = fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    }
    ~Reader() { close(m_fd); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // 0, or the errno of the read; EIO with atEnd() when the file ended first.
    int read(void* buffer, size_t size)
    {
        size_t got = 0;
        const int rc = ReadFully(m_fd, buffer, size, &got);
        m_left -= std::min<uint64_t>(m_left, got);
        m_atEnd = rc == EIO && got < size;
        return rc;
    }
    bool atEnd() const { return m_atEnd; }
    uint64_t left() const { return m_left; }

private:
    int m_fd;
    uint64_t m_left = 0;
    bool m_atEnd = false;
};

CInstalledManifestInfo::CInstalledManifestInfo(eManifestDataPath which)
    : m_path(std::string(which == MANIFEST_DATA_PATH_LEGACY ? kLegacyRoot : HvxInstallRoot()) + "/" + kManifestName)
{
    loadInstalledFileData();
}

void CInstalledManifestInfo::AddInstalledEntry(const std::string& name, ManifestFileType type,
                                               const std::string& version)
{
    for (auto& entry : m_entries) {
        if (entry.name == name) {
            entry.type = type;
            entry.version = version;
            return;
        }
    }
    m_entries.push_back({name, type, version});
}

void CInstalledManifestInfo::RemoveInstalledEntry(const std::string& name)
{
    m_entries.remove_if([&name](const InstalledManifestEntry& entry) { return entry.name == name; });
}

std::list<std::pair<std::string, std::string>> CInstalledManifestInfo::GetInstalledEntries() const
{
    std::list<std::pair<std::string, std::string>> entries;
    for (const auto& entry : m_entries)
        entries.emplace_back(entry.name, entry.version);
    return entries;
}

std::string CInstalledManifestInfo::GetInstalledVersion(const std::string& name) const
{
    for (const auto& entry : m_entries) {
        if (entry.name == name)
            return entry.version;
    }
    return std::string();
}

ManifestFileType CInstalledManifestInfo::GetInstalledType(const std::string& name) const
{
    for (const auto& entry : m_entries) {
        if (entry.name == name)
            return entry.type;
    }
    return 0;
}

void CInstalledManifestInfo::loadInstalledFileData()
{
    if (!fileExists(m_path))
        return;
    int fd = -1;
    const int rc = OpenForReading(m_path, fd);
    if (rc != 0) {
        HVX_LOG_RC('E', "fstream::open", rc, "%s", m_path.c_str());
        return;
    }
    Reader reader(fd);

    uint32_t major = 0;
    uint32_t minor = 0;
    if (!readManifestData(reader, major) || !readManifestData(reader, minor)) {
        HVX_LOG_ERROR("CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER);
        return;
    }
    if (major > 1 || (major == 1 && minor != 0)) {
        HVX_LOG_DEBUG('W', "Unsupported manifest version");
        return;
    }

    for (;;) {
        ManifestFileType type = 0;
        if (!readManifestData(reader, type)) {
            if (!reader.atEnd()) {
                HVX_LOG_ERROR("CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER);
                m_entries.clear();
            }
            return;
        }
        if (!IsKeptType(type) && !IsDroppedType(type)) {
            // No data follows: the next four bytes are the next record's type.
            HVX_LOG_DEBUG('W', "Unknown file type %d", static_cast<int>(type));
            continue;
        }
        std::string version;
        std::string name;
        if (!readManifestData(reader, version) || !readManifestData(reader, name)) {
            // A damaged manifest yields no entries rather than some.
            HVX_LOG_ERROR("CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER);
            m_entries.clear();
            return;
        }
        if (IsKeptType(type))
            AddInstalledEntry(name, type, version);
    }
}

bool CInstalledManifestInfo::readManifestData(Reader& reader, uint32_t& value) const
{
    uint32_t raw = 0;
    const int rc = reader.read(&raw, sizeof(raw));
    if (rc != 0) {
        if (!reader.atEnd())
            HVX_LOG_RC('E', "fstream::read", rc, "%s", m_path.c_str());
        return false;
    }
    value = raw;
    return true;
}

bool CInstalledManifestInfo::readManifestData(Reader& reader, std::string& text) const
{
    uint32_t length = 0;
    if (!readManifestData(reader, length)) {
        if (!reader.atEnd())
            HVX_LOG_ERROR("CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER);
        return false;
    }
    if (length == 0) {
        HVX_LOG_RC('E', "CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER,
                   "string length 0");
        return false;
    }
    // Checked before anything is allocated: a damaged length cannot ask for
    // more memory than the file could fill.
    if (length > reader.left()) {
        HVX_LOG_RC('E', "CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER,
                   "string length %u exceeds the %llu bytes left in %s", length,
                   static_cast<unsigned long long>(reader.left()), m_path.c_str());
        return false;
    }
    std::vector<char> bytes(length, '\0');
    const int rc = reader.read(bytes.data(), length);
    if (rc != 0) {
        HVX_LOG_RC('E', "fstream::read", rc, "%s", m_path.c_str());
        return false;
    }
    bytes[length - 1] = '\0'; // the last byte ends the text whatever it holds
    text = bytes.data();
    return true;
}

void CInstalledManifestInfo::writeManifestData(std::vector<unsigned char>& out, uint32_t value) const
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(value));
}

bool CInstalledManifestInfo::writeManifestData(std::vector<unsigned char>& out, const std::string& text) const
{
    const size_t length = strlen(text.c_str());
    if (length == 0)
        return false;
    writeManifestData(out, static_cast<uint32_t>(length + 1));
    out.insert(out.end(), text.c_str(), text.c_str() + length + 1);
    return true;
}

long CInstalledManifestInfo::WriteFile() const
{
    if (m_entries.empty()) {
        if (remove(m_path.c_str()) != 0) {
            const int error = errno;
            HVX_LOG_RC('E', "remove", error, "%s", m_path.c_str());
        }
        return 0;
    }

    std::vector<unsigned char> bytes;
    writeManifestData(bytes, kWrittenMajor);
    writeManifestData(bytes, kWrittenMinor);
    for (const auto& entry : m_entries) {
        if (!IsKeptType(entry.type))
            continue;
        // A record is written whole or not at all, never without its strings.
        std::vector<unsigned char> record;
        writeManifestData(record, entry.type);
        if (!writeManifestData(record, entry.version) || !writeManifestData(record, entry.name)) {
            HVX_LOG_RC('E', "CInstalledManifestInfo::writeManifestData", GLOBAL_ERROR_BAD_PARAMETER,
                       "entry without a version or a name");
            continue;
        }
        bytes.insert(bytes.end(), record.begin(), record.end());
    }

    // Replaced as a whole: a failed write leaves the former manifest intact.
    CAtomicFile file;
    int rc = file.Open(m_path, CAtomicFile::PRESERVE_EXISTING);
    if (rc != 0) {
        HVX_LOG_RC('E', "fstream::open", rc, "%s", m_path.c_str());
        return GLOBAL_ERROR_UNEXPECTED;
    }
    rc = file.Write(bytes.data(), bytes.size());
    if (rc == 0)
        rc = file.Commit();
    if (rc != 0) {
        HVX_LOG_RC('E', "fstream::write", rc, "%s", m_path.c_str());
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return 0;
}

std::string CInstalledManifestInfo::GetLocalUpdateTxtVersion()
{
    const std::string path = HvxInstallRoot() + "/" + kUpdateTxtName;
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return std::string();
    char* line = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&line, &capacity, file);
    fclose(file);
    std::string version = length > 0 ? std::string(line, static_cast<size_t>(length)) : std::string();
    free(line);
    // Trimming ends at a NUL, which would pass a cut-off version for the whole.
    if (CStringUtils::containsNul(version))
        return std::string();
    std::replace(version.begin(), version.end(), ',', '.');
    return CStringUtils::removeLeadingAndTrailingWhitespaces(version);
}

bool CInstalledManifestInfo::IsInstalledVersionDravikOrEarlier()
{
    return !CInstalledManifestInfo(MANIFEST_DATA_PATH_LEGACY).GetInstalledVersion("VPNCore").empty();
}
