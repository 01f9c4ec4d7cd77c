#pragma once
// Test catalogues compiled by msgfmt at build time (HVX_TEST_CATALOGS_DIR, see
// hvx_test_catalogs in tests/CMakeLists.txt) and helpers that lay them out as
// "<dir>/<locale>/LC_MESSAGES/<domain>.mo".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ScopedTempDir.h"
#include "foundation/IMsgCatalogConfigCB.h"
#include "foundation/MsgCatalog.h"

inline std::string CompiledCatalog(const std::string& domain, const std::string& locale,
                                   const std::string& order = "little")
{
    return std::string(HVX_TEST_CATALOGS_DIR) + "/" + domain + "." + locale + "." + order + ".mo";
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string CatalogPath(const std::string& dir, const std::string& locale, const std::string& domain)
{
    return dir + "/" + locale + "/LC_MESSAGES/" + domain + ".mo";
}

// Copies the compiled catalogue of domain for sourceLocale to where a lookup
// for locale finds it under dir.
inline void InstallCatalog(const std::string& dir, const std::string& locale, const std::string& domain,
                           const std::string& order = "little", const std::string& sourceLocale = "")
{
    WriteBytes(CatalogPath(dir, locale, domain),
               ReadBytes(CompiledCatalog(domain, sourceLocale.empty() ? locale : sourceLocale, order)));
}

// Little-endian header and table words of a catalogue image.
inline uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, bytes.data() + offset, sizeof(word));
    return word;
}

inline void SetWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t word)
{
    std::memcpy(bytes.data() + offset, &word, sizeof(word));
}

// Stands in for the configuration layer: install root and resources folder in
// a temporary folder, and a local policy that may be absent. Register it with
// MsgCatalog::SetConfigCB, or let Bind do everything for one locale.
class TestCatalogConfig : public IMsgCatalogConfigCB {
public:
    ~TestCatalogConfig() override
    {
        if (MsgCatalog::GetConfigCB() == this)
            MsgCatalog::SetConfigCB(nullptr);
    }
    long GetMainPath(std::string& path) override
    {
        path = root.path() + "/";
        return 0;
    }
    long GetUIResourcesPath(std::string& path) override
    {
        path = resources.path() + "/";
        return 0;
    }
    bool GetBypassDefaultLocalization(bool& bypass) override
    {
        bypass = bypassDefault;
        return policyPresent;
    }

    std::string MainDir() const { return root.path() + "/l10n"; }
    std::string DefaultDir() const { return resources.path() + "/l10n"; }

    // Installs the compiled main catalogue of locale and binds it.
    void Bind(const std::string& locale)
    {
        unsetenv("HVX_BYPASS_LOCALIZATION");
        InstallCatalog(MainDir(), locale, "Pellion");
        MsgCatalog::SetConfigCB(this);
        MsgCatalog::init("Pellion", "HalvexDefault", locale);
    }

    ScopedTempDir root;
    ScopedTempDir resources;
    bool policyPresent = true;
    bool bypassDefault = false;
};
