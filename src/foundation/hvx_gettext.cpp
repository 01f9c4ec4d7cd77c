/*
 * Serves translated texts out of GNU .mo files mapped into memory. A domain is first bound to a
 * directory; a lookup then walks the locale list, maps the matching file, checks its tables and
 * keeps pointers to the strings, which later lookups search. The bindings, the current domain, the
 * locale being split and the key of the last load are process-wide, so calls must not overlap. A
 * lookup that fails on the way gives back the text it was asked for.
 */
#include "foundation/hvx_gettext.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

namespace {

constexpr size_t kNameSize = 1024;
constexpr uint64_t kHeaderSize = 28;
// Two 32-bit words, the string's length and then its offset in the file.
constexpr uint64_t kTableEntrySize = 8;

// Points into the mapping and owns nothing, so it must not outlive it. The length leaves out the
// closing NUL.
struct CatalogString {
    uint32_t length;
    const char* text;
};

// One domain and, once looked up, its loaded catalogue. The string tables and header point into
// mapping, while charset is a heap copy. A mapping with magic 0 is outdated and waits to be
// replaced.
struct TextDomainBinding {
    TextDomainBinding* next = nullptr;
    char domainname[kNameSize] = {};
    char dirname[kNameSize] = {};
    void* mapping = nullptr;
    size_t mappingLength = 0;
    // As stored in the file; 0 means nothing is loaded and forces a load.
    uint32_t magic = 0;
    uint32_t revision = 0;
    uint32_t count = 0;
    std::unique_ptr<CatalogString[]> sources;
    std::unique_ptr<CatalogString[]> translations;
    const char* header = nullptr;
    char* charset = nullptr;
};

// Newest first; a binding lives as long as the process.
TextDomainBinding* g_bindings = nullptr;
char g_currentDomainName[kNameSize] = "messages";
// The locale list of the running lookup, split in place by load_catalog.
char g_localeBuffer[kNameSize];
// Key of the last successful load.
char g_lastDomain[kNameSize];
char g_lastCategory[kNameSize];
char g_lastLocale[kNameSize];

const char* CategoryName(int category)
{
    // Indexed by category minus HVX_LC_COLLATE, so the order must follow the enum: HVX_LC_MESSAGES
    // is 6, which gives index 5, the last name.
    static const char* const names[] = {"LC_COLLATE", "LC_CTYPE", "LC_MONETARY",
                                        "LC_NUMERIC", "LC_TIME",  "LC_MESSAGES"};
    if (category < HVX_LC_COLLATE || category > HVX_LC_MESSAGES)
        return nullptr;
    return names[category - HVX_LC_COLLATE];
}

// Reads a header or table word at an offset the caller has checked.
uint32_t ReadWord(const unsigned char* base, uint64_t offset, bool swapped)
{
    uint32_t word;
    // Offsets come from the file and need not be aligned, so the word is copied rather than read
    // through a uint32_t pointer.
    std::memcpy(&word, base + offset, sizeof(word));
    return swapped ? __builtin_bswap32(word) : word;
}

TextDomainBinding* FindBinding(const char* domain)
{
    for (TextDomainBinding* binding = g_bindings; binding != nullptr; binding = binding->next) {
        if (std::strcmp(binding->domainname, domain) == 0)
            return binding;
    }
    return nullptr;
}

std::atomic<uint64_t> g_generation{0};

// Returns the binding to its unloaded state but keeps its names and its place in the list, so a
// later lookup can load again. load_catalog calls it before mapping a file, so a fresh load raises
// the generation too.
void unmap_binding(TextDomainBinding* binding)
{
    hvx_catalog_changed();
    if (binding->mapping != nullptr)
        munmap(binding->mapping, binding->mappingLength);
    binding->mapping = nullptr;
    binding->mappingLength = 0;
    binding->magic = 0;
    binding->revision = 0;
    binding->count = 0;
    binding->sources.reset();
    binding->translations.reset();
    binding->header = nullptr;
    std::free(binding->charset);
    binding->charset = nullptr;
}

// Binary search, which needs the sources in strcmp order, as the format stores them. low moves to
// middle and not past it, so the search ends when middle repeats: with 3 entries and a key after
// all of them, middle is 1, 2, then 2 again, and the result is null.
const char* find_translation(const char* key, const TextDomainBinding* binding)
{
    if (binding->sources == nullptr || static_cast<int32_t>(binding->count) < 0)
        return nullptr;
    const uint32_t count = binding->count;
    uint32_t low = 0;
    uint32_t high = count;
    uint32_t previous = UINT32_MAX;
    for (;;) {
        const uint32_t middle = low + (high - low) / 2;
        if (middle == previous || middle >= count)
            return nullptr;
        previous = middle;
        const int order = std::strcmp(key, binding->sources[middle].text);
        if (order == 0)
            return binding->translations[middle].text;
        if (order < 0)
            high = middle;
        else
            low = middle;
    }
}

void RefuseCatalog(const char* path, const char* reason)
{
    HVX_LOG_DEBUG('W', "Ignoring message catalogue %s: %s", path, reason);
}

// Fills one of the two string tables. Every offset and length is checked in
// 64-bit arithmetic, and every string must end in a NUL inside the file, so no
// later strcmp or copy can run past the mapping.
bool ReadStringTable(const unsigned char* base, uint64_t size, uint64_t tableOffset, uint32_t count,
                     bool swapped, CatalogString* out)
{
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = tableOffset + i * kTableEntrySize;
        const uint64_t length = ReadWord(base, entry, swapped);
        const uint64_t offset = ReadWord(base, entry + 4, swapped);
        // The 1 is the closing NUL: in a file of 100 bytes, offset 90 with length 9 just fits, and
        // byte 99 must be 0. Both values are below 2^32, so the sum cannot wrap.
        if (offset > size || offset + length + 1 > size || base[offset + length] != '\0')
            return false;
        out[i].length = static_cast<uint32_t>(length);
        out[i].text = reinterpret_cast<const char*>(base + offset);
    }
    return true;
}

// Maps and checks the file at path for binding. Returns false (with nothing
// held) when the file cannot be used.
bool MapCatalog(const char* path, TextDomainBinding* binding)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Checked on the open descriptor, so the size used below is the size mapped.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (size > HVX_MO_MAX_FILE_SIZE) {
        close(fd);
        RefuseCatalog(path, "larger than 1 MiB");
        return false;
    }
    unsigned char head[8];
    uint32_t magic = 0;
    // Read before mapping, so an empty or very short file is refused here and never reaches mmap,
    // which rejects a length of 0.
    if (pread(fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
        check_ver_magic(head, sizeof(head), &magic) != 0) {
        close(fd);
        RefuseCatalog(path, "not a catalogue of a known format and revision");
        return false;
    }
    if (size < kHeaderSize) {
        close(fd);
        RefuseCatalog(path, "truncated header");
        return false;
    }
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapping == MAP_FAILED) {
        HVX_LOG_DEBUG('E', "Failed to map message catalogue %s (errno %d)", path, errno);
        return false;
    }
    const bool swapped = magic == HVX_MO_MAGIC_SWAPPED;
    const auto* base = static_cast<const unsigned char*>(mapping);
    // Stored before the checks below so that their failure paths can leave the cleanup to
    // unmap_binding.
    binding->mapping = mapping;
    binding->mappingLength = size;
    binding->magic = magic;
    binding->revision = ReadWord(base, 4, swapped);
    binding->count = ReadWord(base, 8, swapped);
    const uint64_t count = binding->count;
    const uint64_t sourceTable = ReadWord(base, 12, swapped);
    const uint64_t translationTable = ReadWord(base, 16, swapped);
    // count is held in 64 bits, so the product cannot wrap. The range test that follows also
    // limits the allocations: in a file of at most 1048576 bytes, 8-byte entries fit only for a
    // count up to 131072.
    const uint64_t tableBytes = count * kTableEntrySize;
    if (sourceTable > size || translationTable > size || sourceTable + tableBytes > size ||
        translationTable + tableBytes > size) {
        unmap_binding(binding);
        RefuseCatalog(path, "string table outside the file");
        return false;
    }
    binding->sources.reset(new (std::nothrow) CatalogString[count]);
    binding->translations.reset(new (std::nothrow) CatalogString[count]);
    if (binding->sources == nullptr || binding->translations == nullptr) {
        unmap_binding(binding);
        HVX_LOG_DEBUG('E', "Out of memory loading message catalogue %s", path);
        return false;
    }
    if (!ReadStringTable(base, size, sourceTable, binding->count, swapped, binding->sources.get()) ||
        !ReadStringTable(base, size, translationTable, binding->count, swapped, binding->translations.get())) {
        unmap_binding(binding);
        RefuseCatalog(path, "string outside the file or not terminated");
        return false;
    }
    binding->header = find_translation("", binding);
    if (binding->header != nullptr) {
        const char* charset = std::strstr(binding->header, "charset=");
        if (charset != nullptr) {
            charset += std::strlen("charset=");
            // The name stops at the line end: "charset=UTF-8\n" becomes "utf-8" after the
            // lower-casing below, which needs a copy because the mapping is read-only.
            binding->charset = strndup(charset, std::strcspn(charset, "\n"));
            if (binding->charset == nullptr) {
                unmap_binding(binding);
                return false;
            }
            tolowercase(binding->charset);
        }
    }
    return true;
}

// Walks the ":"-separated locale list in g_localeBuffer (splitting it in place)
// and loads the first catalogue found for binding.
bool load_catalog(char* path, const char* dir, const char* categoryName, const char* domain,
                  TextDomainBinding* binding)
{
    char* cursor = g_localeBuffer;
    while (cursor != nullptr) {
        char* entry = cursor;
        char* separator = std::strchr(cursor, ':');
        if (separator != nullptr) {
            *separator = '\0';
            cursor = separator + 1;
        } else {
            cursor = nullptr;
        }
        if (*entry == '\0')
            continue;
        // These locales ask for the source texts, so the rest of the list is not tried.
        if (std::strcmp(entry, "C") == 0 || std::strcmp(entry, "POSIX") == 0)
            return false;
        // Each name may supply one path component only; a slash would add folder levels.
        if (std::strchr(entry, '/') != nullptr || std::strchr(categoryName, '/') != nullptr ||
            std::strchr(domain, '/') != nullptr)
            continue;
        // A cut path could name another file.
        if (safe_snprintfA(path, kNameSize, "%s/%s/%s/%s.mo", dir, entry, categoryName, domain) >= kNameSize)
            continue;
        struct stat info;
        if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (binding->mapping != nullptr && binding->magic != 0)
            return true;
        // MapCatalog overwrites the binding's fields, so a mapping left from an earlier directory
        // must be released first. If the new file is refused, the next locale is tried.
        unmap_binding(binding);
        if (MapCatalog(path, binding))
            return true;
    }
    return false;
}

// A caller may pass the very buffer to be filled, such as the result of hvx_textdomain(nullptr)
// given back to it; that copy is skipped.
void CopyName(char* target, const char* source)
{
    if (target != source)
        safe_strlcpyA(target, source, kNameSize);
}

} // namespace

// Picks the text, finds the domain's binding, gets a catalogue loaded and searches it. The result
// points into the mapping or is the caller's own argument; no new string is made.
const char* hvx_dcngettext(const char* domain, const char* singular, const char* plural, unsigned long n,
                           int category, const char* locale)
{
    const char* text = n == 1 ? singular : plural;
    if (text == nullptr)
        return nullptr;
    if (domain == nullptr)
        domain = g_currentDomainName;
    const char* categoryName = CategoryName(category);
    if (categoryName == nullptr || locale == nullptr || std::strlen(locale) >= kNameSize)
        return text;
    const bool hasRegion = std::strchr(locale, '-') != nullptr;

    // load_catalog writes NULs into the list, so it works on this copy. Longer locales were
    // refused above, so nothing is cut off.
    CopyName(g_localeBuffer, locale);
    // An unbound domain stays unbound: binding it without a folder is refused.
    TextDomainBinding* binding = FindBinding(domain);
    if (binding == nullptr)
        return text;

    // With the same key and a loaded catalogue the file system is not touched. unmap_binding and
    // hvx_bindtextdomain clear magic, which forces a load even for the same key.
    const bool sameKey = std::strcmp(domain, g_lastDomain) == 0 && std::strcmp(categoryName, g_lastCategory) == 0 &&
                         std::strcmp(locale, g_lastLocale) == 0;
    if (!sameKey || binding->magic == 0) {
        char path[kNameSize];
        bool loaded = load_catalog(path, binding->dirname, categoryName, domain, binding);
        if (!loaded && hasRegion) {
            // The first walk has ended the buffer after its first entry, so the retry concerns
            // that entry alone: "fr-ca" becomes "fr".
            char* dash = std::strchr(g_localeBuffer, '-');
            if (dash == nullptr)
                return text;
            *dash = '\0';
            loaded = load_catalog(path, binding->dirname, categoryName, domain, binding);
        }
        if (!loaded)
            return text;
        CopyName(g_lastDomain, domain);
        CopyName(g_lastCategory, categoryName);
        CopyName(g_lastLocale, g_localeBuffer);
    }
    const char* translation = find_translation(text, binding);
    return translation != nullptr ? translation : text;
}

const char* hvx_gettextl(const char* text, const char* locale)
{
    return hvx_dcngettext(nullptr, text, nullptr, 1, HVX_LC_MESSAGES, locale);
}

const char* hvx_gettext(const char* text)
{
    return text;
}

const char* hvx_dgettext(const char*, const char* text)
{
    return text;
}

const char* hvx_dcgettext(const char*, const char* text, int)
{
    return text;
}

const char* hvx_ngettext(const char* singular, const char* plural, unsigned long n)
{
    return n == 1 ? singular : plural;
}

const char* hvx_dngettext(const char*, const char* singular, const char* plural, unsigned long n)
{
    return n == 1 ? singular : plural;
}

const char* hvx_textdomain(const char* domain)
{
    if (domain == nullptr)
        return g_currentDomainName;
    hvx_catalog_changed();
    CopyName(g_currentDomainName, *domain == '\0' ? "messages" : domain);
    return g_currentDomainName;
}

const char* hvx_bindtextdomain(const char* domain, const char* dir)
{
    // Names that would be cut are refused: a shortened directory is another directory, and
    // FindBinding would not match a shortened domain.
    if (domain == nullptr || *domain == '\0' || dir == nullptr || dir[0] != '/' || std::strlen(dir) >= kNameSize ||
        std::strlen(domain) >= kNameSize)
        return nullptr;
    // Binding a known domain again changes its directory in place, so a domain has one entry at
    // most.
    TextDomainBinding* binding = FindBinding(domain);
    if (binding == nullptr) {
        binding = new (std::nothrow) TextDomainBinding;
        if (binding == nullptr)
            return nullptr;
        binding->next = g_bindings;
        g_bindings = binding;
    }
    hvx_catalog_changed();
    CopyName(binding->dirname, dir);
    CopyName(binding->domainname, domain);
    // The old mapping stays until the next lookup replaces it.
    binding->magic = 0;
    return domain;
}

uint64_t hvx_catalog_generation() { return g_generation.load(std::memory_order_acquire); }

void hvx_catalog_changed() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

const char* hvx_bind_textdomain_codeset(const char*, const char*)
{
    return nullptr;
}

// The result belongs to the binding and is freed by unmap_binding, so it must not be kept across
// an unload.
const char* getCharset()
{
    for (TextDomainBinding* binding = g_bindings; binding != nullptr; binding = binding->next) {
        if (std::strcmp(binding->domainname, g_currentDomainName) == 0 && binding->mapping != nullptr &&
            binding->charset != nullptr)
            return binding->charset;
    }
    return "";
}

void unmapdb(const char* domain)
{
    if (domain == nullptr)
        return;
    TextDomainBinding* binding = FindBinding(domain);
    if (binding != nullptr)
        unmap_binding(binding);
}

// The magic is read unswapped because it tells the byte order in which the revision after it is
// read. It is stored even when it is unknown and the result is -1, but not when the buffer is too
// short.
int check_ver_magic(const void* buffer, size_t length, uint32_t* magic)
{
    if (buffer == nullptr || magic == nullptr || length < 8)
        return -1;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    *magic = ReadWord(bytes, 0, false);
    if (*magic != HVX_MO_MAGIC && *magic != HVX_MO_MAGIC_SWAPPED)
        return -1;
    return ReadWord(bytes, 4, *magic == HVX_MO_MAGIC_SWAPPED) == 0 ? 0 : -1;
}

void tolowercase(char* text)
{
    if (text == nullptr)
        return;
    for (; *text != '\0'; ++text) {
        // Bytes outside A to Z, those of UTF-8 sequences included, stay as they are.
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
    }
}
