#pragma once
// A reader of GNU message catalogue files (.mo) with a gettext-style interface.
// Text domains are bound to directories; a catalogue is found as
// "<dir>/<locale>/<category>/<domain>.mo", mapped read-only and searched by
// binary search.
//
// The reader has no lock and shares process-wide buffers between calls: its one
// user (MsgCatalog) serialises every call. Returned translations point into the
// mapping and stay valid until that catalogue is unmapped.
//
// The domain functions carry the hvx_ prefix too: the C library declares
// textdomain, bindtextdomain and bind_textdomain_codeset, and its gettext state
// stays untouched for the rest of the process.
#include <cstddef>
#include <cstdint>

// Category numbers as the catalogues' home platform numbers them; the name is
// the folder name in the catalogue path.
enum : int {
    HVX_LC_COLLATE = 1,
    HVX_LC_CTYPE = 2,
    HVX_LC_MONETARY = 3,
    HVX_LC_NUMERIC = 4,
    HVX_LC_TIME = 5,
    HVX_LC_MESSAGES = 6,
};

constexpr uint32_t HVX_MO_MAGIC = 0x950412DE;
constexpr uint32_t HVX_MO_MAGIC_SWAPPED = 0xDE120495;
// Larger catalogue files are ignored.
constexpr uint64_t HVX_MO_MAX_FILE_SIZE = 1048576;

// The only function that translates: the singular text when n is 1, else the
// plural text, looked up in domain (null: the current domain) for the locale
// (a ":"-separated list; "fr-ca" falls back to "fr"). Returns the translation,
// or the looked-up text itself, or null when that text is null.
const char* hvx_dcngettext(const char* domain, const char* singular, const char* plural, unsigned long n,
                           int category, const char* locale);
// hvx_dcngettext in the current domain, category HVX_LC_MESSAGES, n = 1.
const char* hvx_gettextl(const char* text, const char* locale);

// These take no locale and so read no catalogue: they return their text (or
// the singular text when n is 1, the plural text otherwise).
const char* hvx_gettext(const char* text);
const char* hvx_dgettext(const char* domain, const char* text);
const char* hvx_dcgettext(const char* domain, const char* text, int category);
const char* hvx_ngettext(const char* singular, const char* plural, unsigned long n);
const char* hvx_dngettext(const char* domain, const char* singular, const char* plural, unsigned long n);

// Null: returns the current domain. Empty: resets it to "messages". Otherwise
// sets it (cut to 1023 characters) and returns it.
const char* hvx_textdomain(const char* domain);
// Binds domain to an absolute directory (shorter than 1024 characters) and
// makes the next lookup load afresh. Returns domain, or null when refused.
const char* hvx_bindtextdomain(const char* domain, const char* dir);
// Does nothing; returns null.
const char* hvx_bind_textdomain_codeset(const char* domain, const char* codeset);
// The character set (lower-cased) of the catalogue loaded for the current
// domain, or "".
const char* getCharset();
// Unmaps the domain's catalogue; the binding and its directory stay.
void unmapdb(const char* domain);
// 0 when buffer starts with either magic and revision 0; stores the first word.
int check_ver_magic(const void* buffer, size_t length, uint32_t* magic);
// Lower-cases an ASCII text in place (independent of the process locale).
void tolowercase(char* text);

// A number that changes whenever a lookup may answer differently than before:
// a catalogue mapped or unmapped, a domain bound or made current, or a change
// its user reports (hvx_catalog_changed). Readable from any thread.
uint64_t hvx_catalog_generation();
void hvx_catalog_changed();
