#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>

// The fields of the gateway's configuration cookie, by the key that names
// each in the cookie.
enum QRN_CFG_COOKIE_NAME : uint32_t {
    QRN_CFG_COOKIE_PKG = 0,             // "p"
    QRN_CFG_COOKIE_MODULES = 1,         // "m": optional modules, "," or space separated
    QRN_CFG_COOKIE_BASE_URL = 2,        // "bu": base location of downloads
    QRN_CFG_COOKIE_PROFILE_URL = 3,     // "fu": profile location, relative to the base
    QRN_CFG_COOKIE_PROFILE_HASH = 4,    // "fh"
    QRN_CFG_COOKIE_IMAGE_URL = 5,       // "iu"
    QRN_CFG_COOKIE_CLIENT_CERT_HASH = 6, // "ch"
    QRN_CFG_COOKIE_SERVER_CERT_HASH = 7, // "sh"
    QRN_CFG_COOKIE_LOCALIZATION_URL = 8, // "lu"
    QRN_CFG_COOKIE_LOCALIZATION_HASH = 9, // "lh"
};

// The configuration cookie the gateway hands over after a login: pieces
// "key:value" joined by "&", each value percent-escaped. Built on the stack
// by each reader, parsed once, read field by field; one thread per object.
class CConfigCookie {
public:
    CConfigCookie();

    // GLOBAL_ERROR_BAD_PARAMETER for an empty cookie; otherwise 0, also when
    // single pieces were skipped (an unknown key, no ":", an empty or badly
    // escaped value). A later piece of the same key replaces the earlier value.
    long ParseConfigCookie(const std::string& cookie);
    // The decoded value, empty when the field was not given.
    std::string GetCfgCookieValue(QRN_CFG_COOKIE_NAME field) const;
    // Whether the module list names module or its alias.
    bool HasModule(const std::string& module) const;
    // Appends every non-empty piece between "," and " " to the module list.
    void SetModuleList(const std::string& list);

    // Drops one leading and one trailing double quote, each on its own.
    static void StripSurroundingQuotes(std::string& text);
    // Decodes "%XX" escapes in place, cutting the result at a decoded NUL.
    // A malformed escape gives GLOBAL_ERROR_BAD_PARAMETER and leaves text as
    // it was. The old text and every working copy are overwritten with zeros,
    // so the call also serves secret cookies.
    static long UnescapeCookie(std::string& text);

private:
    std::string m_cookie;
    std::list<std::string> m_moduleList;
    std::map<std::string, QRN_CFG_COOKIE_NAME> m_keys;
    std::map<QRN_CFG_COOKIE_NAME, std::string> m_values;
};
