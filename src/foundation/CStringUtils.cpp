/*
 * Trims, compares, replaces, splits, escapes and parses strings, turns enumeration values into log
 * names, and wraps C-string calls with bounds. The trims that return a new string and toLower
 * first cut their text at the first NUL through CView, which is why tryParseBool refuses a NUL
 * before it calls them. The naming methods pick a name, mostly from constant tables, and leave the
 * number to WithValue. formatString and safe_snprintfA both format through safe_vsnprintfA.
 * Nothing here keeps changing state, so calls need no order among themselves.
 */
#include "foundation/CStringUtils.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {
// These are the six characters isspace accepts in the "C" locale, so these trims and the
// isspace-based methods agree there on what white space is.
constexpr const char* kWhitespace = " \t\f\v\n\r";
constexpr const char* kLineEnds = "\n\r";

// The operations below work on the C-string view, so a NUL ends the text.
std::string CView(const std::string& text) { return std::string(text.c_str()); }

std::string TrimRight(const std::string& text, const char* set)
{
    std::string view = CView(text);
    const size_t last = view.find_last_not_of(set);
    // npos means the view is empty or holds only characters of the set, and erasing from 0 empties
    // it. Otherwise "ab \n" with kWhitespace gives last = 1, and erasing from 2 leaves "ab".
    view.erase(last == std::string::npos ? 0 : last + 1);
    return view;
}

std::string TrimBoth(const std::string& text)
{
    // Text of white space only is already empty after this step, so the search below returns npos
    // and the result is an empty string.
    const std::string view = TrimRight(text, kWhitespace);
    const size_t first = view.find_first_not_of(kWhitespace);
    return first == std::string::npos ? std::string() : view.substr(first);
}

// isspace is defined only for unsigned char values and EOF; a plain char of 0x80 or above may be
// negative, hence the cast.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// For the name CONNECTED and the value 1 this gives "CONNECTED(1)", or "CONNECTED" with nameOnly.
// The name must not be null, since a std::string is built from it.
std::string WithValue(const char* name, uint32_t value, bool nameOnly)
{
    std::string text(name);
    if (!nameOnly) {
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        text += "(" + std::to_string(value) + ")";
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
    return text;
}

// Indexed by the numeric state, so the order is part of the meaning: 0 is CONNECTING and 9 is
// UNDEFINED. Inserting a name in the middle renames all states after it.
const char* const kStateNames[] = {
    "CONNECTING", "CONNECTED", "RECONNECTING",   "DISCONNECTING", "DISCONNECTED",
    "PAUSING",    "PAUSED",    "AUTHENTICATING", "SSOPOLLING",    "UNDEFINED",
};

struct SubstateName {
    uint32_t value;
    const char* name;
};
// Looked up by equality, not by testing bits: 3 is not split into 1 and 2 but comes out as
// UNKNOWN.
const SubstateName kSubstateNames[] = {
    {0, "NORMAL"},
    {1, "INDEFINITE_DELAY"},
    {2, "SESSION_EXPIRING"},
    {4, "MT_DISCONNECTED_DISABLED"},
    {8, "MT_DISCONNECTED_TRUSTED_NW"},
    {16, "MT_DISCONNECTED_USER_TUNNEL_ACTIVE"},
    {32, "MT_DISCONNECTED_LAUNCH_FAILED"},
    {64, "MT_DISCONNECTED_CONNECT_FAILED"},
    {128, "MT_DISCONNECTED_BAD_VPN_CONFIG"},
    {256, "MT_DISCONNECTED_SW_UP_PENDING"},
    {512, "MTU_ADJUSTMENT_PENDING"},
};

// Indexed by the id; 46 and up have no name.
const char* const kIpcMessageNames[] = {
    "MESSAGE_TYPE_BITMAP",
    "STARTPARMS",
    "LAUNCH_CLIENT_APP",
    "ACK_AGENT_PRETUNNEL_RESULT",
    "STATISTICS",
    "USER_MESSAGE",
    "PROXYAUTH",
    "LOCALLAN",
    "BAD_VPN_CONFIG",
    "ACK_DOWNLOADERRESULT",
    "CMD_RESETSTATS",
    "CMD_DISCONNECT",
    "ACK_DEPOT_INCAPABLE",
    "IPC_CLOSING",
    "CERTIFICATE_AUTH",
    "STATE",
    "SESSION_INFO",
    "PREFERENCE_UPDATE",
    "ACK_AGENT_PREFUPDT_RESULT",
    "CONNECTIFCDATA",
    "API_CMD_INITIATE_CONNECT",
    "NAPT_CONNECT_FAILURE",
    "API_CMD_HOST_SELECTION",
    "NAPT_CONNECT_HOST",
    "USER_AUTHENTICATION",
    "REQUEST_DNLDR_ARGS",
    "DOWNLOADER_ARGS",
    "SCEP",
    "REDIRECT",
    "KEY_EXCHANGE",
    "CONNECT_FAILURE",
    "NAAT_SCEP_INITIATE",
    "NAPT_CONNECT_CANCELED",
    "DOWNLOADER_PROGRESS",
    "API_CMD_WARN_CERT_EXPIRY",
    "RETIRED_001",
    "RETIRED_002",
    "NAPT_LOCAL_POLICY_UPDATE",
    "REQUEST_DNLDR_ARGS_MGMT",
    "DOWNLOADER_PROMPT",
    "DOWNLOADER_PROMPT_RESPONSE",
    "MINOR_DOWNLOADER_OP_REQUEST",
    "MINOR_DOWNLOADER_OP_RESPONSE",
    "NAPT_EXTERNAL_SSO_TOKEN",
    "NAPT_SERVER_CERT_ACCEPTABLE",
    "EVENT_NOTIFICATION",
};
} // namespace

bool CStringUtils::containsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Characters before the first star must match one to one. After it, the pattern is handled as
// segments between stars, with t and p marking how much of text and pattern is used up. For
// "a.b.com" and "a*com", "a" moves both to 1, and the last segment "com" is then compared with the
// final three characters.
bool CStringUtils::compareWithWildStr(const std::string& text, const std::string& pattern)
{
    size_t t = 0;
    size_t p = 0;
    while (t < text.size()) {
        // Text is left but the pattern is used up without a star to absorb it, as with "abc"
        // against "ab".
        if (p >= pattern.size())
            return false;
        if (pattern[p] != '*') {
            if (pattern[p] != text[t])
                return false;
            ++t;
            ++p;
            continue;
        }
        // A run of stars counts as one. If nothing follows the run, it takes the rest of the text.
        p = pattern.find_first_not_of('*', p);
        if (p == std::string::npos)
            return true;
        const size_t nextStar = pattern.find('*', p);
        if (nextStar == std::string::npos) {
            // The last segment must end the text without reusing matched characters.
            const size_t length = pattern.size() - p;
            // The check against t keeps the tail from overlapping what is already matched: "aba"
            // fails against "ab*ba", because t is 2 and two more characters are needed but only
            // one is left. It also keeps the subtraction from wrapping.
            return text.size() >= t + length && text.compare(text.size() - length, length, pattern, p, length) == 0;
        }
        // A middle segment takes its first occurrence and is never retried.
        const size_t found = text.find(pattern.data() + p, t, nextStar - p);
        if (found == std::string::npos)
            return false;
        t = found + (nextStar - p);
        p = nextStar;
    }
    // The text is used up, so only stars may remain: "ab" matches "ab**" but not "ab*c". Empty
    // text matches an empty pattern for the same reason.
    p = pattern.find_first_not_of('*', p);
    return p == std::string::npos;
}

std::string CStringUtils::removeLeadingAndTrailingWhitespaces(const std::string& text) { return TrimBoth(text); }

std::string CStringUtils::removeLeadingAndTrailingWhitespacesA(const std::string& text) { return TrimBoth(text); }

std::string CStringUtils::removeTrailingWhitespaces(const std::string& text, bool lineEndsOnly)
{
    // With lineEndsOnly, "a \n" becomes "a " because the space stops the trimming; without it the
    // result is "a".
    return TrimRight(text, lineEndsOnly ? kLineEnds : kWhitespace);
}

std::string CStringUtils::removeTrailingWhitespacesA(const std::string& text, bool lineEndsOnly)
{
    return removeTrailingWhitespaces(text, lineEndsOnly);
}

// Looks at the full length, and a NUL counts as non-white-space. Text holding just a NUL gives
// true here although the copying trims return an empty string for it.
bool CStringUtils::hasAnyNonWhitespace(const std::string& text)
{
    for (char c : text)
        if (!IsSpace(c))
            return true;
    return false;
}

std::string& CStringUtils::removeLeadingAndTrailingWhitespacesNoCopy(std::string& text)
{
    // The end goes first, so white-space-only text is already empty when the front is examined,
    // and erasing the front moves fewer characters.
    size_t end = text.size();
    while (end > 0 && IsSpace(text[end - 1]))
        --end;
    text.erase(end);
    size_t begin = 0;
    while (begin < text.size() && IsSpace(text[begin]))
        ++begin;
    text.erase(0, begin);
    return text;
}

std::string CStringUtils::toLower(const std::string& text)
{
    std::string lower = CView(text);
    // Works byte by byte under the current C locale, so it does not map multi-byte characters as
    // units. The cast keeps tolower's argument in its defined range.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string CStringUtils::formatString(const char* format, ...)
{
    // Zeroed because safe_vsnprintfA leaves the buffer alone when format is null; the result is
    // then an empty string. The returned length is dropped, so the caller is not told of a cut.
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    safe_vsnprintfA(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

bool CStringUtils::beginsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool CStringUtils::endsWith(const std::string& text, const std::string& suffix)
{
    // The size test must come first: with a longer suffix the subtraction would wrap and compare
    // would throw out_of_range. An empty suffix matches any text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string CStringUtils::stringReplace(std::string text, const std::string& search, const std::string& replacement)
{
    // An empty search string is found at every position, so the loop below would never end.
    if (search.empty())
        return text;
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Stepping over the inserted text keeps a replacement that contains the search string from
        // being replaced again: "a" by "aa" turns "aba" into "aabaa" and stops.
        pos += replacement.size();
    }
    return text;
}

void CStringUtils::stringReplace(std::string& result, const std::string& text, const std::string& search,
                                 const std::string& replacement)
{
    // The other overload works on its own copy of text and finishes before the assignment, so
    // result may be the same object as any of the inputs.
    result = stringReplace(text, search, replacement);
}

std::vector<std::string> CStringUtils::tokenize(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        if (end == std::string::npos) {
            // After a trailing separator begin equals the size, for which substr returns an empty
            // piece instead of throwing. "a,,b" gives "a", "" and "b"; empty text gives one empty
            // piece.
            pieces.push_back(text.substr(begin));
            return pieces;
        }
        pieces.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

void CStringUtils::EscapeXML(std::string& text)
{
    // Building a second string in one pass means the ampersands of inserted entities are never
    // visited themselves.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '\'': escaped += "&apos;"; break;
        case '"': escaped += "&quot;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    text.swap(escaped);
}

bool CStringUtils::tryParseBool(const std::string& text, bool& value)
{
    // Trimming stops at a NUL, so "1" followed by a NUL and anything would pass.
    if (containsNul(text))
        return false;
    // " TRUE\n" becomes "true" and passes. The comparison is with whole words, so "01" and "yes"
    // fail.
    const std::string word = toLower(removeLeadingAndTrailingWhitespaces(text));
    if (word == "true" || word == "1") {
        value = true;
        return true;
    }
    if (word == "false" || word == "0") {
        value = false;
        return true;
    }
    return false;
}

std::string CStringUtils::VpnSessionStateToString(STATE state, bool nameOnly)
{
    const auto value = static_cast<uint32_t>(state);
    // The value is unsigned, so one comparison covers the whole range: 1 gives "CONNECTED(1)" and
    // 10 gives "UNKNOWN(10)".
    return WithValue(value < std::size(kStateNames) ? kStateNames[value] : "UNKNOWN", value, nameOnly);
}

std::string CStringUtils::VpnSessionSubstateToString(VPNCON_SUBSTATE substate, bool nameOnly)
{
    const auto value = static_cast<uint32_t>(substate);
    const char* name = "UNKNOWN";
    // The table's values are distinct, so at most one entry matches and running on after a match
    // changes nothing.
    for (const SubstateName& entry : kSubstateNames)
        if (entry.value == value)
            name = entry.name;
    return WithValue(name, value, nameOnly);
}

std::string CStringUtils::IpcMessageIdToString(IPC_MESSAGE_ID id, bool nameOnly)
{
    const auto value = static_cast<uint32_t>(id);
    // The position in the table is the id, so 4 gives "STATISTICS(4)". The RETIRED entries must
    // stay, or the names after them would shift.
    return WithValue(value < std::size(kIpcMessageNames) ? kIpcMessageNames[value] : "UNKNOWN", value, nameOnly);
}

std::string CStringUtils::TunnelScopeToString(VPN_TUNNEL_SCOPE scope, bool nameOnly)
{
    const auto value = static_cast<uint32_t>(scope);
    // The fallback differs from the other naming methods: 2 gives "Undefined(2)", not UNKNOWN.
    const char* name = value == 0 ? "User" : value == 1 ? "Management" : "Undefined";
    return WithValue(name, value, nameOnly);
}

size_t safe_strnlenA(const char* text, size_t limit)
{
    if (text == nullptr || limit == 0)
        return 0;
    // Reads at most limit bytes, so the text needs no terminator within them.
    return strnlen(text, limit);
}

// With source "abcdef" and size 4 the length is measured as 4, "abc" is copied and 4 is returned,
// which tells the caller of the cut. A null destination only measures. The two ranges must not
// overlap because of memcpy.
size_t safe_strlcpyA(char* destination, const char* source, size_t size)
{
    if (source == nullptr || size == 0)
        return 0;
    const size_t length = strnlen(source, size);
    if (destination != nullptr) {
        const size_t copied = length < size ? length : size - 1;
        memcpy(destination, source, copied);
        destination[copied] = '\0';
    }
    return length;
}

size_t safe_strlcatA(char* destination, const char* source, size_t size)
{
    if (destination == nullptr || source == nullptr)
        return size;
    const size_t current = strnlen(destination, size);
    // No NUL within size bytes means there is no end to append to. This also catches size 0, for
    // which the room computed below would wrap.
    if (current == size)
        return size;
    const size_t length = strnlen(source, size);
    // One byte is kept for the terminator. With "ab" in 5 bytes and source "cdef", room is 2, the
    // destination becomes "abcd", and the returned 6 shows that the text did not fit.
    const size_t room = size - current - 1;
    const size_t copied = length < room ? length : room;
    memcpy(destination + current, source, copied);
    destination[current + copied] = '\0';
    return current + length;
}

const char* safe_strlcspnA(const char* text, const char* set, size_t limit)
{
    if (text == nullptr || set == nullptr || limit == 0)
        return nullptr;
    // The NUL test must precede strchr, which would otherwise match the set's own terminator and
    // report the end of the text as a hit.
    for (size_t i = 0; i < limit && text[i] != '\0'; ++i)
        if (strchr(set, text[i]) != nullptr)
            return text + i;
    return nullptr;
}

size_t safe_vsnprintfA(char* buffer, size_t size, const char* format, va_list args)
{
    if (buffer == nullptr || size == 0 || format == nullptr)
        return size;
    const int length = vsnprintf(buffer, size, format, args);
    buffer[size - 1] = '\0';
    // vsnprintf returns the length the full output would have had: 12345 printed into 4 bytes
    // leaves "123" and returns 5. A negative result is an error and becomes size, so it too reads
    // as not fitting.
    return length < 0 ? size : static_cast<size_t>(length);
}

size_t safe_snprintfA(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const size_t length = safe_vsnprintfA(buffer, size, format, args);
    va_end(args);
    return length;
}
