// label: foundation
// Message catalogue files are outside input: any bytes placed where a catalogue
// is expected must be refused or used without reading outside the file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/hvx_gettext.h"

namespace {

// A private folder "<root>/xx/LC_MESSAGES", removed at exit.
struct CatalogRoot {
    CatalogRoot()
    {
        char pattern[] = "/tmp/hvx-fuzz-mo.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr)
            abort();
        path = made;
        std::filesystem::create_directories(path + "/xx/LC_MESSAGES");
        hvx_textdomain("Fuzz");
    }
    ~CatalogRoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const CatalogRoot catalogRoot;
    const std::string& root = catalogRoot.path;
    const std::string path = root + "/xx/LC_MESSAGES/Fuzz.mo";
    // Let go of the last mapping before its file is rewritten.
    unmapdb("Fuzz");
    // A fresh file each time: truncating one in place makes some file systems
    // flush on close, which slows every run down to disk speed.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);

    hvx_bindtextdomain("Fuzz", root.c_str());
    // The header, a common key, and keys built from the input's own bytes so
    // that the binary search meets matching and near-matching strings.
    const std::string tail(reinterpret_cast<const char*>(data) + size / 2, size - size / 2);
    const char* keys[] = {"", "Connect", "%d file", tail.c_str()};
    for (const char* key : keys) {
        const char* result = hvx_dcngettext("Fuzz", key, "plural", 1, HVX_LC_MESSAGES, "xx");
        if (result == nullptr || std::strlen(result) > size + std::strlen(key))
            abort();
    }
    (void)hvx_dcngettext("Fuzz", "one", "%d files", 2, HVX_LC_MESSAGES, "xx-yy");
    (void)std::strlen(getCharset());
    return 0;
}
