/*
 * Turns text into percent-encoded form and back, and checks the shape of host names. Both encoders
 * run the same byte loop and differ only in the predicate that decides which bytes stay literal;
 * percentEncode produces the three characters for the rest. Decoding goes back through hex2Dec and
 * collects its result in a local buffer, so the output stays empty when an escape is refused
 * halfway.
 */
#include "net/CURIUtility.h"

#include <cstring>
#include <exception>
#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/StdRegex.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool IsPathCharacter(unsigned char c)
{
    // strchr also finds the terminating NUL of its set, so without the explicit test a zero byte
    // would pass as a path character. '%' is not in the set: text that is already encoded is
    // encoded again, "%20" becoming "%2520".
    return IsUnreserved(c) || (c != '\0' && std::strchr("!#$&'()*+,/:;=?@", c) != nullptr);
}

template <typename Keep>
void Encode(const std::string& in, std::string& out, Keep keep)
{
    // in and out must be different strings, because clearing out would empty an aliased input.
    out.clear();
    for (char c : in) {
        if (keep(static_cast<unsigned char>(c)))
            out += c;
        else
            out += CURIUtility::percentEncode(c);
    }
}

} // namespace

void CURIUtility::URIEncode(const std::string& in, std::string& out)
{
    Encode(in, out, IsUnreserved);
}

std::string CURIUtility::URIEncoder(const std::string& in)
{
    std::string out;
    URIEncode(in, out);
    return out;
}

void CURIUtility::URIEncodeFullPath(const std::string& in, std::string& out)
{
    Encode(in, out, IsPathCharacter);
}

std::string CURIUtility::percentEncode(const char& c)
{
    // The unsigned copy keeps the shift from going negative for bytes above 0x7F: 0xE9 gives
    // indexes 14 and 9, hence "%E9".
    const auto byte = static_cast<unsigned char>(c);
    return {'%', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
}

int CURIUtility::hex2Dec(const char& c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

long CURIUtility::URIDecode(const std::string& in, std::string& out)
{
    out.clear();
    if (in.empty())
        return 0;
    // The result is handed on as C text: a NUL anywhere, also where an escape
    // would take it for a digit, is refused rather than cut or passed on.
    if (in.find('\0') != std::string::npos) {
        HVX_LOG_DEBUG('E', "%s", "NUL byte in text for URI Decoding (unexpected).");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    std::vector<char> buffer;
    buffer.reserve(in.size() + 1);
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            buffer.push_back(in[i]);
            continue;
        }
        // An escape needs three characters counted from the '%'; a trailing "%4" leaves two.
        if (in.size() - i < 3) {
            HVX_LOG_DEBUG('E', "%s", "Unexpected end of string after %");
            return GLOBAL_ERROR_UNEXPECTED;
        }
        // Only the combined value is checked: "%4G" reads as 0x40.
        const int value = hex2Dec(in[i + 1]) * 16 + hex2Dec(in[i + 2]);
        // hex2Dec returns 0 for a non-digit, so "%zz" ends here as well as "%00".
        if (value == 0) {
            HVX_LOG_DEBUG('E', "%s", "Non-hex characters after % for URI Decoding (unexpected).");
            return GLOBAL_ERROR_UNEXPECTED;
        }
        buffer.push_back(static_cast<char>(value));
        i += 2;
    }
    buffer.push_back('\0');
    // The copy stops at the first NUL, which is the one just appended, since NULs in the input and
    // zero escapes were refused above.
    out = buffer.data();
    return 0;
}

bool CURIUtility::ValidateFQDN(const std::string& name)
{
    // The pattern's look-ahead refuses anything longer; checking first also
    // keeps a huge input away from the recursive regex engine.
    if (name.size() > 253)
        return false;
    try {
        // Compiled on the first call that gets here and then reused. Up to 62 characters plus a
        // closing letter or digit limit each label before the last to 63.
        static const std::regex fqdn("(?=^.{4,253}$)(^((?!-)[a-zA-Z0-9-]{0,62}[a-zA-Z0-9]\\.)+[a-zA-Z]{2,63}$)",
                                     std::regex::ECMAScript);
        return std::regex_match(name, fqdn);
    } catch (const std::exception& e) {
        HVX_LOG_DEBUG('W', "caught exception for %s [%s]", name.c_str(), e.what());
        return false;
    }
}
