/*
 * Exercises message lookup in binary catalogues: byte order, plural entries, locale lists, domain
 * bindings, and damaged or oversized files. The tests put catalogues into a temporary folder, bind
 * the Pellion domain to it and look texts up under a given locale. Bindings and the loaded
 * catalogue are state kept between calls, so a test binds again, or calls unmapdb, before it
 * expects a different catalogue to be read.
 */
#include "foundation/hvx_gettext.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "CatalogFixtures.h"
#include "ScopedTempDir.h"
#include "foundation/CAppLog.h"

namespace {

// Looks up the singular form, n 1 with no plural text, and turns a null result into visible text,
// since a std::string must not be built from null.
std::string Lookup(const char* domain, const char* text, const char* locale)
{
    const char* result = hvx_dcngettext(domain, text, nullptr, 1, HVX_LC_MESSAGES, locale);
    return result != nullptr ? result : "<null>";
}

TEST(hvx_gettext, TranslatesFromCatalogsInEitherByteOrder)
{
    for (const char* order : {"little", "big"}) {
        SCOPED_TRACE(order);
        ScopedTempDir dir;
        InstallCatalog(dir.path(), "fr", "Pellion", order);
        ASSERT_NE(hvx_bindtextdomain("Pellion", dir.path().c_str()), nullptr);

        EXPECT_EQ(Lookup("Pellion", "Connect", "fr"), "Connexion");
        // The translation swaps the two arguments by position, so its %1$s and %2$s must come back
        // untouched.
        EXPECT_EQ(Lookup("Pellion", "Host %s, user %s", "fr"), "Utilisateur %2$s sur l'hôte %1$s");
        // The last and first keys of the sorted table.
        EXPECT_EQ(Lookup("Pellion", "Server %s refused %d", "fr"), "Le serveur %s a refusé %d");
        EXPECT_EQ(Lookup("Pellion", "%d file", "fr"), "%d fichier");
        // A missing key comes back as the very text given.
        const char* missing = "Not in any catalogue";
        // EXPECT_EQ on two char pointers compares addresses, which shows that the caller's own
        // pointer is returned and not a copy.
        EXPECT_EQ(hvx_dcngettext("Pellion", missing, nullptr, 1, HVX_LC_MESSAGES, "fr"), missing);
    }
}

TEST(hvx_gettext, PluralEntriesAreKeyedByTheSingularText)
{
    ScopedTempDir dir;
    InstallCatalog(dir.path(), "de", "Pellion", "big");
    hvx_bindtextdomain("Pellion", dir.path().c_str());

    // n == 1 looks up the singular text and gets the first translated form.
    EXPECT_STREQ(hvx_dcngettext("Pellion", "%d file", "%d files", 1, HVX_LC_MESSAGES, "de"), "%d Datei");
    // Any other n looks up the plural text, which is no key of its own.
    const char* plural = "%d files";
    // Again a pointer comparison: the plural argument itself comes back, for 2 and for 0 alike.
    EXPECT_EQ(hvx_dcngettext("Pellion", "%d file", plural, 2, HVX_LC_MESSAGES, "de"), plural);
    EXPECT_EQ(hvx_dcngettext("Pellion", "%d file", plural, 0, HVX_LC_MESSAGES, "de"), plural);
    // Without a plural text the fallback for n 3 is the null that was passed.
    EXPECT_EQ(hvx_dcngettext("Pellion", "%d file", nullptr, 3, HVX_LC_MESSAGES, "de"), nullptr);
}

TEST(hvx_gettext, LocaleListsAndRegionFallback)
{
    ScopedTempDir dir;
    InstallCatalog(dir.path(), "fr", "Pellion");
    hvx_bindtextdomain("Pellion", dir.path().c_str());

    struct Case {
        const char* locale;
        const char* expected;
    } cases[] = {
        {"fr-ca", "Connexion"},  // only fr exists: the region is cut
        {"xx:fr", "Connexion"},  // the first list entry with a catalogue
        {"::fr", "Connexion"},   // empty entries are skipped
        {"C", "Connect"},        // C ends the walk
        {"POSIX:fr", "Connect"}, // so does POSIX, even before a usable entry
        {"../fr", "Connect"},    // an entry with "/" is skipped
        {"xx:fr-ca", "Connect"}, // only the first entry is cut, and xx has no region
        {"", "Connect"},
        {"de", "Connect"},
    };
    for (const auto& c : cases) {
        // Drops the catalogue an earlier row loaded; otherwise the de row could be answered from a
        // French one still held for the domain.
        hvx_bindtextdomain("Pellion", dir.path().c_str());
        EXPECT_EQ(Lookup("Pellion", "Connect", c.locale), c.expected) << c.locale;
    }
    // A full-locale catalogue wins over the language's.
    InstallCatalog(dir.path(), "fr-ca", "Pellion");
    // Starts the search afresh, so that the newly installed fr-ca file is found before the region
    // is cut.
    hvx_bindtextdomain("Pellion", dir.path().c_str());
    EXPECT_EQ(Lookup("Pellion", "Connect", "fr-ca"), "Se brancher");
}

TEST(hvx_gettext, CatalogLoadedForADomainStaysUntilRebound)
{
    ScopedTempDir dir;
    InstallCatalog(dir.path(), "fr", "Pellion");
    InstallCatalog(dir.path(), "de", "Pellion");
    hvx_bindtextdomain("Pellion", dir.path().c_str());
    EXPECT_EQ(Lookup("Pellion", "Connect", "fr"), "Connexion");
    // The locale no longer matters once a catalogue is loaded, so the German request still gets
    // French.
    EXPECT_EQ(Lookup("Pellion", "Connect", "de"), "Connexion");
    hvx_bindtextdomain("Pellion", dir.path().c_str());
    EXPECT_EQ(Lookup("Pellion", "Connect", "de"), "Verbinden");
    // After unmapdb the binding stays and the next lookup loads again.
    unmapdb("Pellion");
    EXPECT_EQ(Lookup("Pellion", "Connect", "fr"), "Connexion");
}

TEST(hvx_gettext, DomainsAndBindings)
{
    ScopedTempDir dir;
    InstallCatalog(dir.path(), "fr", "Pellion");

    // The chosen domain and the bindings last beyond one call, so these first checks count on a
    // process where neither has been set yet.
    EXPECT_STREQ(hvx_textdomain(nullptr), "messages");
    EXPECT_EQ(Lookup("Pellion", "Connect", "fr"), "Connect") << "unbound domain";

    // At 1024 characters this is one more than the 1023 that the last check of this test sees
    // kept.
    const std::string tooLong(1024, 'a');
    EXPECT_EQ(hvx_bindtextdomain("Pellion", "relative/dir"), nullptr);
    EXPECT_EQ(hvx_bindtextdomain("Pellion", ""), nullptr);
    EXPECT_EQ(hvx_bindtextdomain("Pellion", nullptr), nullptr);
    EXPECT_EQ(hvx_bindtextdomain("", dir.path().c_str()), nullptr);
    EXPECT_EQ(hvx_bindtextdomain(nullptr, dir.path().c_str()), nullptr);
    EXPECT_EQ(hvx_bindtextdomain("Pellion", ("/" + tooLong).c_str()), nullptr);
    EXPECT_EQ(hvx_bindtextdomain(tooLong.c_str(), dir.path().c_str()), nullptr);
    EXPECT_EQ(Lookup("Pellion", "Connect", "fr"), "Connect") << "refused bindings leave it unbound";

    const char* domain = "Pellion";
    // On success the domain pointer passed in is returned, not the folder.
    EXPECT_EQ(hvx_bindtextdomain(domain, dir.path().c_str()), domain);
    EXPECT_STREQ(hvx_textdomain("Pellion"), "Pellion");
    // Names no domain and so uses Pellion, chosen by the call above; the null domain in the next
    // line means the same.
    EXPECT_STREQ(hvx_gettextl("Connect", "fr"), "Connexion");
    EXPECT_STREQ(hvx_dcngettext(nullptr, "Connect", nullptr, 1, HVX_LC_MESSAGES, "fr"), "Connexion");
    EXPECT_STREQ(getCharset(), "utf-8");
    EXPECT_EQ(hvx_bind_textdomain_codeset("Pellion", "utf-8"), nullptr);

    // Categories other than 1 to 6 and unusable locales translate nothing.
    EXPECT_STREQ(hvx_dcngettext(nullptr, "Connect", nullptr, 1, HVX_LC_TIME, "fr"), "Connect");
    // The French catalogue is loaded by now, so getting the plain text back shows that a bad
    // category or locale stops the lookup before that catalogue is consulted.
    EXPECT_STREQ(hvx_dcngettext(nullptr, "Connect", nullptr, 1, 7, "fr"), "Connect");
    EXPECT_STREQ(hvx_dcngettext(nullptr, "Connect", nullptr, 1, 0, "fr"), "Connect");
    EXPECT_STREQ(hvx_dcngettext(nullptr, "Connect", nullptr, 1, HVX_LC_MESSAGES, nullptr), "Connect");
    EXPECT_STREQ(hvx_dcngettext(nullptr, "Connect", nullptr, 1, HVX_LC_MESSAGES, tooLong.c_str()), "Connect");

    // The locale-free forms read no catalogue.
    EXPECT_STREQ(hvx_gettext("Connect"), "Connect");
    EXPECT_STREQ(hvx_dgettext("Pellion", "Connect"), "Connect");
    EXPECT_STREQ(hvx_dcgettext("Pellion", "Connect", HVX_LC_MESSAGES), "Connect");
    EXPECT_STREQ(hvx_ngettext("a", "b", 1), "a");
    EXPECT_STREQ(hvx_dngettext("Pellion", "a", "b", 2), "b");

    unmapdb("Pellion");
    // The charset belongs to the loaded catalogue and goes with it: utf-8 above, empty after
    // unmapdb.
    EXPECT_STREQ(getCharset(), "");
    EXPECT_STREQ(hvx_textdomain(""), "messages");
    // An overlong name is not refused here, as it is by hvx_bindtextdomain, but cut to its first
    // 1023 characters.
    EXPECT_STREQ(hvx_textdomain(tooLong.c_str()), tooLong.substr(0, 1023).c_str());
}

TEST(hvx_gettext, CheckVerMagicAndLowerCase)
{
    // Four bytes of magic, then four of revision in the same byte order. Revision 0 is accepted in
    // both orders, revision 1 in neither.
    const unsigned char little[] = {0xDE, 0x12, 0x04, 0x95, 0, 0, 0, 0};
    const unsigned char big[] = {0x95, 0x04, 0x12, 0xDE, 0, 0, 0, 0};
    const unsigned char bigRevision1[] = {0x95, 0x04, 0x12, 0xDE, 0, 0, 0, 1};
    const unsigned char littleRevision1[] = {0xDE, 0x12, 0x04, 0x95, 1, 0, 0, 0};
    const unsigned char other[] = {1, 2, 3, 4, 0, 0, 0, 0};
    uint32_t magic = 0;
    EXPECT_EQ(check_ver_magic(little, 8, &magic), 0);
    EXPECT_EQ(magic, HVX_MO_MAGIC);
    EXPECT_EQ(check_ver_magic(big, 8, &magic), 0);
    EXPECT_EQ(magic, HVX_MO_MAGIC_SWAPPED);
    EXPECT_EQ(check_ver_magic(bigRevision1, 8, &magic), -1);
    EXPECT_EQ(check_ver_magic(littleRevision1, 8, &magic), -1);
    EXPECT_EQ(check_ver_magic(other, 8, &magic), -1);
    EXPECT_EQ(check_ver_magic(little, 7, &magic), -1);
    EXPECT_EQ(check_ver_magic(little, 8, nullptr), -1);

    // A writable array, because tolowercase changes the text in place; the hyphen and the space
    // stay as they are.
    char text[] = "UTF-8 Text";
    tolowercase(text);
    EXPECT_STREQ(text, "utf-8 text");
}

// The new size must not exceed the present length, or the first iterator would lie past the end.
void Truncate(std::vector<uint8_t>& bytes, size_t size)
{
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end());
}

// Damaged copies of a msgfmt catalogue are refused with a record and the walk
// goes on with the next locale; nothing is read outside the file.
TEST(hvx_gettext, DamagedCatalogsAreRefused)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");

    const std::vector<uint8_t> good = ReadBytes(CompiledCatalog("Pellion", "fr"));
    // The header is seven 32-bit words, 28 bytes, so this also covers the reads at offsets 8, 12
    // and 16 below.
    ASSERT_GT(good.size(), 28u);
    const uint32_t size = static_cast<uint32_t>(good.size());
    const uint32_t count = WordAt(good, 8);
    const uint32_t sources = WordAt(good, 12);
    const uint32_t translations = WordAt(good, 16);
    // The translation table entry whose string lies last in the file.
    uint32_t lastEntry = translations;
    // A table entry takes 8 bytes: the string's length, then its offset at +4. The entry with the
    // highest offset is kept, because changing its length moves the string's end against the end
    // of the file.
    for (uint32_t i = 0; i < count; ++i) {
        if (WordAt(good, translations + i * 8 + 4) > WordAt(good, lastEntry + 4))
            lastEntry = translations + i * 8;
    }

    using Patch = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* name;
        Patch patch;
    } cases[] = {
        {"wrong magic", [](auto& b) { SetWord(b, 0, 0x12345678); }},
        {"revision 1", [](auto& b) { SetWord(b, 4, 1); }},
        {"empty", [](auto& b) { b.clear(); }},
        {"cut in the magic", [](auto& b) { Truncate(b, 3); }},
        {"cut in the header", [](auto& b) { Truncate(b, 20); }},
        {"cut in the tables", [&](auto& b) { Truncate(b, translations + 4); }},
        {"cut in the strings", [&](auto& b) { Truncate(b, b.size() - 10); }},
        {"source table past the end", [&](auto& b) { SetWord(b, 12, size + 8); }},
        {"translation table across the end", [&](auto& b) { SetWord(b, 16, size - 4); }},
        // N * 8 wraps to 8 in 32 bits.
        {"count that wraps the table size", [](auto& b) { SetWord(b, 8, 0x20000001); }},
        {"count with its top bit set", [](auto& b) { SetWord(b, 8, 0x80000001); }},
        {"string offset past the end", [&](auto& b) { SetWord(b, sources + 4, size + 10); }},
        // offset + length + 1 wraps to 1 in 32 bits.
        {"string length that wraps", [&](auto& b) {
             // Offset 1 by itself lies inside the file, so it is the length that has to be caught.
             SetWord(b, sources, 0xFFFFFFFF);
             SetWord(b, sources + 4, 1);
         }},
        {"string running to the last byte", [&](auto& b) {
             // Makes the string end exactly where the file ends. With size 1000 and offset 990 the
             // length becomes 10, and the closing NUL would have to be at 1000, outside the file.
             const uint32_t offset = WordAt(b, lastEntry + 4);
             SetWord(b, lastEntry, size - offset);
         }},
        {"string without its NUL", [&](auto& b) { SetWord(b, lastEntry, WordAt(b, lastEntry) - 1); }},
        {"one byte over 1 MiB", [](auto& b) { b.resize(HVX_MO_MAX_FILE_SIZE + 1, 0); }},
    };

    ScopedTempDir dir;
    InstallCatalog(dir.path(), "fr", "Pellion");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.patch(bytes);
        // The row before ended with the good French catalogue loaded; it is dropped before the xx
        // file is replaced.
        unmapdb("Pellion");
        WriteBytes(CatalogPath(dir.path(), "xx", "Pellion"), bytes);
        // Only a record made for this row may satisfy the check below.
        capture->Clear();

        hvx_bindtextdomain("Pellion", dir.path().c_str());
        EXPECT_EQ(Lookup("Pellion", "Connect", "xx"), "Connect");
        EXPECT_TRUE(capture->Contains("Ignoring message catalogue " + CatalogPath(dir.path(), "xx", "Pellion")))
            << capture->All();
        // Binding again makes the walk start over; the refused xx file must not keep fr, the next
        // entry, from being used.
        hvx_bindtextdomain("Pellion", dir.path().c_str());
        EXPECT_EQ(Lookup("Pellion", "Connect", "xx:fr"), "Connexion");
    }
}

TEST(hvx_gettext, CatalogOfExactlyOneMiBIsUsed)
{
    std::vector<uint8_t> bytes = ReadBytes(CompiledCatalog("Pellion", "fr"));
    // Zero bytes at the end do not disturb the reader, because the tables are found by offsets
    // from the start. One byte more is the refused case in the test above.
    bytes.resize(HVX_MO_MAX_FILE_SIZE, 0);
    ScopedTempDir dir;
    WriteBytes(CatalogPath(dir.path(), "fr", "Pellion"), bytes);
    hvx_bindtextdomain("Pellion", dir.path().c_str());
    EXPECT_EQ(Lookup("Pellion", "Connect", "fr"), "Connexion");
}

} // namespace
