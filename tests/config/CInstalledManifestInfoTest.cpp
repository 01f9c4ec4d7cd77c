/*
 * Checks how the installed manifest is read, queried, written and removed, together with two
 * static version lookups that read files of their own. Byte streams are built by hand with a small
 * builder, put at the fixed install path and loaded through a fresh CInstalledManifestInfo, so the
 * on-disk layout is pinned independently of the class's own writer. The fixture captures the log,
 * because a refused or damaged manifest shows itself as an empty list plus a log record, while a
 * missing one gives an empty list and no record.
 */
#include "config/CInstalledManifestInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "foundation/CAppLog.h"

namespace {

const std::string kManifest = "/opt/veltrane/halvex/VPNManifest.dat";
const std::string kLegacyManifest = "/opt/veltrane/pellion/VPNManifest.dat";

// Manifest bytes as the installer lays them out: little-endian 32-bit numbers,
// strings as a length (NUL included) and the text with its NUL.
class Bytes {
public:
    Bytes& u32(uint32_t value)
    {
        // Shifting rather than copying memory keeps the order little-endian on any host: 18
        // becomes 12 00 00 00.
        for (int i = 0; i < 4; ++i)
            m_bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
        return *this;
    }
    Bytes& str(const std::string& text)
    {
        // The count includes the NUL, so "5.1" is written as length 4 followed by four bytes.
        u32(static_cast<uint32_t>(text.size() + 1));
        m_bytes += text;
        m_bytes += '\0';
        return *this;
    }
    // Adds bytes with no length and no NUL, which lets a case build damaged or cut-off input.
    Bytes& raw(const std::string& bytes)
    {
        m_bytes += bytes;
        return *this;
    }
    // The version comes before the name on disk, the reverse of the name and version pairs in
    // Entries.
    Bytes& record(uint32_t type, const std::string& version, const std::string& name)
    {
        return u32(type).str(version).str(name);
    }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

Bytes Header(uint32_t major = 1, uint32_t minor = 0) { return Bytes().u32(major).u32(minor); }

using Entries = std::list<std::pair<std::string, std::string>>;

class CInstalledManifestInfoTest : public ::testing::Test {
protected:
    // The tests write to absolute paths under /opt, so the sandbox requirement comes before
    // anything else.
    void SetUp() override { HVX_REQUIRE_SANDBOX(); }

    Entries Load(const std::string& bytes)
    {
        WriteFile(kManifest, bytes);
        // Cleared after the file is written, so that whatever is captured afterwards comes from
        // reading the manifest.
        capture->Clear();
        return CInstalledManifestInfo(MANIFEST_DATA_PATH_INSTALL_ROOT).GetInstalledEntries();
    }

    ScopedLogCapture capture;
    TestLogFront front;
};

TEST_F(CInstalledManifestInfoTest, ReadsRecordsByType)
{
    struct Case {
        const char* name;
        std::string bytes;
        Entries entries;
        const char* logged; // a text the log must hold, or null for no record at all
    };
    const std::string cutInName = Header().record(4, "5.1", "VPNCore").u32(1).str("1.0").bytes() + "\x08\0\0\0Dar";
    // Types without data take only their four type bytes, so the record behind them must still be
    // found. The last byte of a string is dropped whatever it is: length 3 with "xyz" reads as
    // "xy", and "n\0m" ends at its inner NUL as "n". Damage after a good record discards that
    // record too, so no partial list is returned.
    const std::vector<Case> cases = {
        {"header only", Header().bytes(), {}, nullptr},
        {"kept record", Header().record(4, "5.1", "VPNCore").bytes(), {{"VPNCore", "5.1"}}, nullptr},
        {"format 0.7 is read", Header(0, 7).record(1, "2.0", "A").bytes(), {{"A", "2.0"}}, nullptr},
        {"format 2.0 refused", Header(2, 0).record(1, "2.0", "A").bytes(), {}, "Unsupported manifest version"},
        {"format 1.1 refused", Header(1, 1).record(1, "2.0", "A").bytes(), {}, "Unsupported manifest version"},
        {"dropped types are read past",
         Header().record(3, "9", "Dropped").record(11, "9", "Also").record(18, "1.2", "B").bytes(), {{"B", "1.2"}},
         nullptr},
        {"types without data are skipped",
         Header().u32(6).u32(0).u32(19).record(2, "3", "C").bytes(), {{"C", "3"}}, "Unknown file type 19"},
        {"the same name twice keeps the later record",
         Header().record(1, "1", "A").record(13, "2", "A").bytes(), {{"A", "2"}}, nullptr},
        {"length 1 is an empty string", Header().u32(17).u32(1).raw(std::string(1, '\0')).str("D").bytes(),
         {{"D", ""}}, nullptr},
        {"last byte ends the text",
         Header().u32(1).u32(3).raw("xyz").u32(3).raw(std::string("n\0m", 3)).bytes(), {{"n", "xy"}}, nullptr},
        {"trailing bytes shorter than a type are ignored", Header().record(1, "1", "A").raw("\x01\x02").bytes(),
         {{"A", "1"}}, nullptr},
        {"length 0 empties the list", Header().record(1, "1", "A").u32(1).u32(0).bytes(), {},
         "CInstalledManifestInfo::readManifestData"},
        {"cut off inside a name", cutInName, {}, "CInstalledManifestInfo::readManifestData"},
        {"cut off inside a header", std::string("\x01\0\0\0\0\0", 6), {},
         "CInstalledManifestInfo::readManifestData"},
        {"length beyond the file refused before allocating",
         Header().record(1, "1", "A").u32(4).u32(0xFFFFFFF0u).raw("abc").bytes(), {}, "exceeds the 3 bytes left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Load(c.bytes), c.entries) << c.name;
        // A null text is the strict case: a manifest that was read normally must not log anything.
        if (c.logged == nullptr) {
            EXPECT_TRUE(capture->Records().empty()) << c.name << ": " << capture->All();
        } else {
            EXPECT_TRUE(capture->Contains(c.logged)) << c.name << ": " << capture->All();
        }
    }
}

TEST_F(CInstalledManifestInfoTest, AnswersVersionAndTypeByName)
{
    WriteFile(kManifest, Header().record(4, "5.1", "VPNCore").record(1, "1.0", "Other").bytes());
    CInstalledManifestInfo manifest(MANIFEST_DATA_PATH_INSTALL_ROOT);
    EXPECT_EQ(manifest.GetInstalledVersion("VPNCore"), "5.1");
    EXPECT_EQ(manifest.GetInstalledType("VPNCore"), 4u);
    // Names are compared with case, and an unknown name answers with an empty version or type 0
    // rather than an error.
    EXPECT_EQ(manifest.GetInstalledVersion("vpncore"), "");
    EXPECT_EQ(manifest.GetInstalledType("Absent"), 0u);
}

TEST_F(CInstalledManifestInfoTest, MissingManifestIsEmptyAndQuiet)
{
    capture->Clear();
    EXPECT_TRUE(CInstalledManifestInfo(MANIFEST_DATA_PATH_INSTALL_ROOT).GetInstalledEntries().empty());
    EXPECT_TRUE(capture->Records().empty()) << capture->All();
}

TEST_F(CInstalledManifestInfoTest, WritesKeptTypesAndReadsThemBack)
{
    std::filesystem::create_directories("/opt/veltrane/halvex");
    CInstalledManifestInfo manifest(MANIFEST_DATA_PATH_INSTALL_ROOT);
    manifest.AddInstalledEntry("A", 1, "1.0");
    manifest.AddInstalledEntry("Dropped", 3, "2.0");
    manifest.AddInstalledEntry("NoVersion", 2, "");
    ASSERT_EQ(manifest.WriteFile(), 0);
    // Only "A" reaches the file: type 3 is not kept, and neither is the entry with an empty
    // version.
    EXPECT_EQ(ReadTextFileOrEmpty(kManifest), Header().record(1, "1.0", "A").bytes());
    EXPECT_TRUE(capture->Contains("CInstalledManifestInfo::writeManifestData"));

    // Adding a name again replaces its type and version, so the file read back holds "A" once, as
    // 1.1.
    manifest.AddInstalledEntry("A", 18, "1.1");
    manifest.AddInstalledEntry("B", 17, "3");
    ASSERT_EQ(manifest.WriteFile(), 0);
    EXPECT_EQ(CInstalledManifestInfo(MANIFEST_DATA_PATH_INSTALL_ROOT).GetInstalledEntries(),
              (Entries{{"A", "1.1"}, {"B", "3"}}));

    for (const char* name : {"A", "Dropped", "NoVersion", "B"})
        manifest.RemoveInstalledEntry(name);
    ASSERT_EQ(manifest.WriteFile(), 0);
    // With no entry left, WriteFile still returns 0 but removes the file instead of leaving a bare
    // header.
    EXPECT_FALSE(std::filesystem::exists(kManifest));
}

TEST_F(CInstalledManifestInfoTest, UpdateTxtGivesItsFirstLine)
{
    EXPECT_EQ(CInstalledManifestInfo::GetLocalUpdateTxtVersion(), "");
    // Commas become dots, blanks around the version and later lines are dropped, and a missing
    // line end does no harm: "5,1,19\r\n" gives "5.1.19".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5,1,19\r\n", "5.1.19"}, {" 4.10.08 \nsecond line\n", "4.10.08"}, {"", ""}, {"7,0", "7.0"},
        {std::string("5.1\0.19\n", 8), ""}};  // never a version cut at a NUL
    for (const auto& [text, version] : cases) {
        WriteFile("/opt/veltrane/halvex/update.txt", text);
        EXPECT_EQ(CInstalledManifestInfo::GetLocalUpdateTxtVersion(), version) << text;
    }
}

TEST_F(CInstalledManifestInfoTest, OlderInstallIsRecognisedByItsCoreEntry)
{
    EXPECT_FALSE(CInstalledManifestInfo::IsInstalledVersionDravikOrEarlier());
    WriteFile(kLegacyManifest, Header().record(1, "3.1", "Other").bytes());
    // A manifest at the older path is not enough; it must hold the VPNCore entry.
    EXPECT_FALSE(CInstalledManifestInfo::IsInstalledVersionDravikOrEarlier());
    WriteFile(kLegacyManifest, Header().record(4, "3.1.14", "VPNCore").bytes());
    EXPECT_TRUE(CInstalledManifestInfo::IsInstalledVersionDravikOrEarlier());
    // The older manifest must not leak into the entries read for the install root.
    EXPECT_TRUE(CInstalledManifestInfo(MANIFEST_DATA_PATH_INSTALL_ROOT).GetInstalledEntries().empty());
}

} // namespace
