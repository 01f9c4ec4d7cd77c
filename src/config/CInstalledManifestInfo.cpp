/*
 * Loads a binary list of installed files at construction, lets callers look up and change entries
 * by name, and saves changes only when WriteFile is called. The data is two version numbers
 * followed by records of type, version and name, each string preceded by its length. The loader
 * and WriteFile must agree on that layout and on the kept types. Load failures are logged and
 * leave the list empty; the constructor reports nothing to its caller. Two static helpers answer
 * version questions without needing an existing object.
 */
#include "config/CInstalledManifestInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/CByteReader.h"
#include "foundation/CStringUtils.h"
#include "foundation/FileTests.h"
#include "foundation/InstallRoot.h"
#include "platform/CAtomicFile.h"
#include "platform/PosixFile.h"

namespace {
const char* const kLegacyRoot = "/opt/veltrane/pellion";
const char* const kManifestName = "VPNManifest.dat";
const char* const kUpdateTxtName = "update.txt";

// This pair has to stay within what loadInstalledFileData accepts, or the class could not read
// back its own output.
constexpr uint32_t kWrittenMajor = 1;
constexpr uint32_t kWrittenMinor = 0;
// Far above any real list of installed files; a larger file is not read.
constexpr size_t kMaxManifestSize = 16u << 20;

// Types whose records carry a version and a name, kept in the list.
bool IsKeptType(ManifestFileType type)
{
    // Used on both sides: the loader stores only these types and WriteFile writes only these. An
    // entry added with type 3 stays in the list but never reaches the file.
    return type == 1 || type == 2 || type == 4 || type == 13 || type == 17 || type == 18;
}

// Types whose records carry a version and a name that are read and dropped.
bool IsDroppedType(ManifestFileType type)
{
    // These must still be recognised, because their two strings have to be read past to reach the
    // next record.
    return type == 3 || type == 5 || (type >= 8 && type <= 11);
}
} // namespace

CInstalledManifestInfo::CInstalledManifestInfo(eManifestDataPath which)
    : m_path(std::string(which == MANIFEST_DATA_PATH_LEGACY ? kLegacyRoot : HvxInstallRoot()) + "/" + kManifestName)
{
    // Needs m_path, which the initialiser list has set by now.
    loadInstalledFileData();
}

void CInstalledManifestInfo::AddInstalledEntry(const std::string& name, ManifestFileType type,
                                               const std::string& version)
{
    // Names are unique in the list. A second entry of the same name replaces the type and version
    // but keeps the first one's position, also when a manifest being loaded repeats a name.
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
    // Empty means no such entry, or an entry whose stored version is empty; the result does not
    // tell them apart.
    return std::string();
}

ManifestFileType CInstalledManifestInfo::GetInstalledType(const std::string& name) const
{
    for (const auto& entry : m_entries) {
        if (entry.name == name)
            return entry.type;
    }
    // Zero is not among the kept types, so it cannot be mistaken for the type of a loaded entry.
    return 0;
}

void CInstalledManifestInfo::loadInstalledFileData()
{
    // No manifest is an ordinary state, so it is not logged as an error.
    if (!fileExists(m_path))
        return;
    std::vector<unsigned char> bytes;
    const int rc = ReadWholeFile(m_path, bytes, kMaxManifestSize);
    if (rc != 0) {
        HVX_LOG_RC('E', "fstream::read", rc, "%s", m_path.c_str());
        return;
    }
    CByteReader reader(bytes.data(), bytes.size());

    uint32_t major = 0;
    uint32_t minor = 0;
    if (!readManifestData(reader, major) || !readManifestData(reader, minor)) {
        HVX_LOG_ERROR("CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER);
        return;
    }
    // Accepts 1.0 and major version 0 with any minor; 1.1 and 2.0 are refused, and the list stays
    // empty.
    if (major > 1 || (major == 1 && minor != 0)) {
        HVX_LOG_DEBUG('W', "Unsupported manifest version");
        return;
    }

    for (;;) {
        ManifestFileType type = 0;
        // Fewer bytes than a type left: the manifest has ended.
        if (!readManifestData(reader, type))
            return;
        if (!IsKeptType(type) && !IsDroppedType(type)) {
            // No data follows: the next four bytes are the next record's type.
            HVX_LOG_DEBUG('W', "Unknown file type %d", static_cast<int>(type));
            continue;
        }
        std::string version;
        std::string name;
        // The version comes before the name, the order in which WriteFile stores them.
        if (!readManifestData(reader, version) || !readManifestData(reader, name)) {
            // A damaged manifest yields no entries rather than some.
            HVX_LOG_ERROR("CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER);
            m_entries.clear();
            return;
        }
        // A dropped type has had its strings read by now, so the reader already stands at the next
        // record.
        if (IsKeptType(type))
            AddInstalledEntry(name, type, version);
    }
}

bool CInstalledManifestInfo::readManifestData(CByteReader& reader, uint32_t& value) const
{
    return reader.readHost(value);
}

bool CInstalledManifestInfo::readManifestData(CByteReader& reader, std::string& text) const
{
    uint32_t length = 0;
    if (!readManifestData(reader, length))
        return false;
    // The length counts the closing byte, so even an empty text has length 1. Zero must be refused
    // before the length - 1 below, which would wrap around to a huge count.
    if (length == 0) {
        HVX_LOG_RC('E', "CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER,
                   "string length 0");
        return false;
    }
    std::span<const unsigned char> bytes;
    if (!reader.take(length, bytes)) {
        HVX_LOG_RC('E', "CInstalledManifestInfo::readManifestData", GLOBAL_ERROR_BAD_PARAMETER,
                   "string length %u exceeds the %llu bytes left in %s", length,
                   static_cast<unsigned long long>(reader.remaining()), m_path.c_str());
        return false;
    }
    // The last byte ends the text whatever it holds.
    const auto* chars = reinterpret_cast<const char*>(bytes.data());
    // For length 4 and the bytes of "1.2" plus a NUL, the limit is 3 and the text is "1.2". Were
    // the fourth byte a digit, it would be dropped all the same. A NUL further forward ends the
    // text sooner.
    text.assign(chars, strnlen(chars, length - 1));
    return true;
}

void CInstalledManifestInfo::writeManifestData(std::vector<unsigned char>& out, uint32_t value) const
{
    // Copies the integer as it lies in memory, so the file follows the byte order of the machine
    // that wrote it.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(value));
}

bool CInstalledManifestInfo::writeManifestData(std::vector<unsigned char>& out, const std::string& text) const
{
    // Measured to the first NUL, not by size(), so the stored length matches what a reader will
    // get back. An empty text is refused before anything is appended.
    const size_t length = strlen(text.c_str());
    if (length == 0)
        return false;
    // The added one covers the NUL: "3.1" is stored as the number 4 followed by four bytes, eight
    // in all.
    writeManifestData(out, static_cast<uint32_t>(length + 1));
    out.insert(out.end(), text.c_str(), text.c_str() + length + 1);
    return true;
}

long CInstalledManifestInfo::WriteFile() const
{
    // An empty list is represented by having no file. A failed removal is logged, but the result
    // is still 0.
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
            // A skipped entry does not make the call fail. If all entries are skipped, the file
            // holds just the two version numbers.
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
    // Commit runs only after a complete write, and its error takes the same path as a write error.
    if (rc == 0)
        rc = file.Commit();
    if (rc != 0) {
        HVX_LOG_RC('E', "fstream::write", rc, "%s", m_path.c_str());
        // The specific error code goes to the log only; callers get one general code.
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return 0;
}

std::string CInstalledManifestInfo::GetLocalUpdateTxtVersion()
{
    const std::string path = HvxInstallRoot() + "/" + kUpdateTxtName;
    // The "e" flag closes the descriptor on exec, so a child program does not inherit it.
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return std::string();
    char* line = nullptr;
    size_t capacity = 0;
    // getline allocates the buffer, which has to be freed even when it reads nothing. The length
    // includes the line feed and is -1 at end of file or on error.
    const ssize_t length = getline(&line, &capacity, file);
    fclose(file);
    // Built with the explicit length, so that an embedded NUL survives into the string and the
    // check below can find it.
    std::string version = length > 0 ? std::string(line, static_cast<size_t>(length)) : std::string();
    free(line);
    // Trimming ends at a NUL, which would pass a cut-off version for the whole.
    if (CStringUtils::containsNul(version))
        return std::string();
    // A first line of "4,10,1" with its line feed becomes "4.10.1" once the trimming is done.
    std::replace(version.begin(), version.end(), ',', '.');
    return CStringUtils::removeLeadingAndTrailingWhitespaces(version);
}

bool CInstalledManifestInfo::IsInstalledVersionDravikOrEarlier()
{
    // Reads the manifest under the legacy root anew at each call. The answer is true only if it
    // lists "VPNCore" with a version that is not empty, so a missing or unreadable manifest gives
    // false.
    return !CInstalledManifestInfo(MANIFEST_DATA_PATH_LEGACY).GetInstalledVersion("VPNCore").empty();
}
