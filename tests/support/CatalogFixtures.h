#pragma once
// Test catalogues compiled by msgfmt at build time (HVX_TEST_CATALOGS_DIR, see
// hvx_test_catalogs in tests/CMakeLists.txt) and helpers that lay them out as
// "<dir>/<locale>/LC_MESSAGES/<domain>.mo".
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
