#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

class CByteReader;

// Which manifest: the legacy install root, or (any other value) the install root.
enum eManifestDataPath : uint32_t {
    MANIFEST_DATA_PATH_INSTALL_ROOT = 0,
    MANIFEST_DATA_PATH_LEGACY = 1,
};

// The record type of a manifest entry, 0 to 18.
typedef uint32_t ManifestFileType;

// The installer's binary manifest of installed components ("VPNManifest.dat":
// a major and a minor format number, then records of a type followed, for the
// types that carry data, by a version and a name string), and the installed
// package version kept in "update.txt". A snapshot of the file from
// construction; WriteFile is the only way changes reach the disk.
class CInstalledManifestInfo {
public:
    struct InstalledManifestEntry {
        std::string name; // unique within the list
        ManifestFileType type;
        std::string version;
    };

    explicit CInstalledManifestInfo(eManifestDataPath which);

    // Replaces the type and version of an entry of that name, else appends one.
    void AddInstalledEntry(const std::string& name, ManifestFileType type, const std::string& version);
    void RemoveInstalledEntry(const std::string& name);
    // (name, version) pairs in list order.
    std::list<std::pair<std::string, std::string>> GetInstalledEntries() const;
    std::string GetInstalledVersion(const std::string& name) const;
    ManifestFileType GetInstalledType(const std::string& name) const;
    // Writes the kept types (deletes the file when there are no entries); the
    // file is replaced as a whole.
    long WriteFile() const;

    // The first line of "update.txt" in the install root, ',' read as '.';
    // empty when it holds a NUL byte.
    static std::string GetLocalUpdateTxtVersion();
    // Whether an older install under the legacy root lists a "VPNCore" version.
    static bool IsInstalledVersionDravikOrEarlier();

private:

    void loadInstalledFileData();
    bool readManifestData(CByteReader& reader, uint32_t& value) const;
    bool readManifestData(CByteReader& reader, std::string& text) const;
    void writeManifestData(std::vector<unsigned char>& out, uint32_t value) const;
    bool writeManifestData(std::vector<unsigned char>& out, const std::string& text) const;

    std::string m_path;
    std::list<InstalledManifestEntry> m_entries;
};
