/*
 * Turns the configuration cookie into a map of decoded fields and a list of module names. Parsing
 * splits the text into pieces, looks up each short key, decodes the value and stores it; the
 * modules field goes both into the map and, split up, into the list. The readers then answer from
 * those two, so they have nothing to give until a cookie has been parsed. The unescaping routine
 * uses no object state and can be called on its own.
 */
#include "gateway/CConfigCookie.h"

#include <algorithm>

#include "foundation/CAppLog.h"
#include "foundation/CBinHex.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"

namespace {

// Module names that stand for another one.
const std::map<std::string, std::string>& ModuleAliases()
{
    // The alias works one way: asking for "sbl" succeeds when the list holds "vpngina", but asking
    // for "vpngina" does not match a listed "sbl".
    static const std::map<std::string, std::string> aliases{{"sbl", "vpngina"}};
    return aliases;
}

} // namespace

CConfigCookie::CConfigCookie()
    : m_keys{{"p", QRN_CFG_COOKIE_PKG},
             {"m", QRN_CFG_COOKIE_MODULES},
             {"bu", QRN_CFG_COOKIE_BASE_URL},
             {"fu", QRN_CFG_COOKIE_PROFILE_URL},
             {"fh", QRN_CFG_COOKIE_PROFILE_HASH},
             {"iu", QRN_CFG_COOKIE_IMAGE_URL},
             {"ch", QRN_CFG_COOKIE_CLIENT_CERT_HASH},
             {"sh", QRN_CFG_COOKIE_SERVER_CERT_HASH},
             {"lu", QRN_CFG_COOKIE_LOCALIZATION_URL},
             {"lh", QRN_CFG_COOKIE_LOCALIZATION_HASH}}
{
}

long CConfigCookie::ParseConfigCookie(const std::string& cookie)
{
    if (cookie.empty())
        return GLOBAL_ERROR_BAD_PARAMETER;
    // Fields and modules from an earlier call are not cleared, so a second cookie would add to the
    // first; use one object per cookie.
    m_cookie = cookie;
    StripSurroundingQuotes(m_cookie);

    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. For "p:a&m:b", of 7 characters,
    // the pieces start at 0 and 4 and start then becomes 8. After a trailing "&" start equals the
    // size, and the empty piece is skipped for want of a colon.
    while (start <= m_cookie.size()) {
        size_t end = m_cookie.find('&', start);
        if (end == std::string::npos)
            end = m_cookie.size();
        const std::string piece = m_cookie.substr(start, end - start);
        start = end + 1;

        // The first colon ends the key, so a value may contain colons itself: "bu:a:b" gives the
        // value "a:b".
        const size_t colon = piece.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        const std::string name = piece.substr(0, colon);
        const auto key = m_keys.find(name);
        if (key == m_keys.end())
            continue;
        std::string value = piece.substr(colon + 1);
        if (value.empty()) {
            HVX_LOG_RC('I', "CTokenParser::RestOfStr", GLOBAL_ERROR_BAD_PARAMETER, "No value for name: %s",
                       name.c_str());
            continue;
        }
        // Decoding comes after the split, so an escaped "&" (%26) in a value is data and does not
        // end the piece.
        const long rc = UnescapeCookie(value);
        if (rc != 0) {
            HVX_LOG_ERROR("CConfigCookie::UnescapeCookie", rc);
            continue;
        }
        // Quotes are stripped after decoding, so a pair written as %22 goes too.
        StripSurroundingQuotes(value);
        m_values[key->second] = value;
        // SetModuleList appends, so with two "m" pieces the map holds the last value while the
        // module list holds the names from both.
        if (key->second == QRN_CFG_COOKIE_MODULES)
            SetModuleList(value);
    }
    return 0;
}

std::string CConfigCookie::GetCfgCookieValue(QRN_CFG_COOKIE_NAME field) const
{
    const auto found = m_values.find(field);
    return found != m_values.end() ? found->second : std::string();
}

bool CConfigCookie::HasModule(const std::string& module) const
{
    if (std::find(m_moduleList.begin(), m_moduleList.end(), module) != m_moduleList.end())
        return true;
    const auto alias = ModuleAliases().find(module);
    return alias != ModuleAliases().end() &&
           std::find(m_moduleList.begin(), m_moduleList.end(), alias->second) != m_moduleList.end();
}

void CConfigCookie::SetModuleList(const std::string& list)
{
    size_t start = 0;
    while (start < list.size()) {
        // Either character ends a name, and empty stretches are passed over: "a, b" gives "a" at
        // 0, nothing between the comma and the space, then "b" at 3.
        size_t end = list.find_first_of(", ", start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start) {
            m_moduleList.push_back(list.substr(start, end - start));
            HVX_LOG_DEBUG('I', "Module: '%s' (%u)", m_moduleList.back().c_str(),
                          static_cast<unsigned>(m_moduleList.size()));
        }
        start = end + 1;
    }
}

void CConfigCookie::StripSurroundingQuotes(std::string& text)
{
    if (!text.empty() && text.front() == '"')
        text.erase(0, 1);
    // Emptiness is tested again because the first step may have removed the only character, and
    // back() needs a non-empty string.
    if (!text.empty() && text.back() == '"')
        text.pop_back();
}

long CConfigCookie::UnescapeCookie(std::string& text)
{
    // Sized once and never regrown, so no unwiped copy of a secret is left.
    std::string decoded;
    decoded.reserve(text.size());
    enum { PLAIN, FIRST_DIGIT, SECOND_DIGIT } state = PLAIN;
    unsigned char high = 0;
    for (const char c : text) {
        if (state == PLAIN) {
            if (c == '%')
                state = FIRST_DIGIT;
            else
                decoded += c;
            continue;
        }
        unsigned char digit = 0;
        if (CBinHex::hexCharToInt(c, digit) != 0) {
            SecureString<std::string>::Reset(decoded);
            return GLOBAL_ERROR_BAD_PARAMETER;
        }
        if (state == FIRST_DIGIT) {
            // The first digit becomes the upper half of the byte: for "%41", 4 becomes 0x40, and
            // the second digit completes it to 0x41, "A".
            high = static_cast<unsigned char>(digit << 4);
            state = SECOND_DIGIT;
        } else {
            decoded += static_cast<char>(high | digit);
            state = PLAIN;
        }
    }
    // Text that ends inside an escape, such as "ab%4", is malformed as well.
    if (state != PLAIN) {
        SecureString<std::string>::Reset(decoded);
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    const size_t nul = decoded.find('\0');
    if (nul != std::string::npos) {
        // Shortening a string leaves the bytes behind its new end in the buffer, so the tail is
        // wiped first.
        explicit_bzero(decoded.data() + nul, decoded.size() - nul);
        decoded.resize(nul);
    }
    // The decoded text is never longer, so it fits the old buffer.
    SecureString<std::string>::Reset(text);
    text.assign(decoded);
    SecureString<std::string>::Reset(decoded);
    return 0;
}
