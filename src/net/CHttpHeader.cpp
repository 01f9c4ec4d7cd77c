/*
 * Turns a header block into a multimap from lower-cased names to trimmed values and answers
 * queries on it. Parsing cuts the block at line feeds and hands each piece to SplitView, the one
 * place where a line becomes a name and a value. Lookups lower-case their argument too, which is
 * what makes them case-insensitive. Both set methods parse into a local map first, then wipe and
 * replace the stored fields, so a refused block leaves the old state intact. The response class
 * adds the status line and builds its checks on the same lookups.
 */
#include "net/CHttpHeader.h"

#include <cctype>
#include <iterator>
#include <string_view>

#include "foundation/SecureString.h"

std::string MakeLowercase(std::string s)
{
    // The cast matters: std::tolower is undefined for a negative char, which bytes above 0x7F can
    // be.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

namespace {

// The carriage return counts as blank because blocks are cut at '\n' alone, so a CRLF line still
// ends in '\r'.
bool isBlank(char c) { return c == ' ' || c == '\r'; }

std::string firstWord(const std::string& s)
{
    const size_t space = s.find(' ');
    return space == std::string::npos ? s : s.substr(0, space);
}

std::string firstLine(const std::string& block)
{
    // The '\r' of a CRLF block stays on the result; the status line readers trim it.
    const size_t end = block.find('\n');
    return end == std::string::npos ? block : block.substr(0, end);
}

std::string_view Trimmed(std::string_view s)
{
    // The result is a window into the caller's buffer and must not outlive it.
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Header values carry cookies and tokens: they are zeroed before they go.
void WipeValues(std::multimap<std::string, std::string>& fields)
{
    for (auto& field : fields)
        SecureString<std::string>::Reset(field.second);
    // Must come after the loop: clear() frees the strings, and their buffers could no longer be
    // reached.
    fields.clear();
}

// Name and value of one line, read from the line in place: no copy of it is made.
bool SplitView(std::string_view line, std::string& name, std::string& value)
{
    line = Trimmed(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    name.assign(Trimmed(line.substr(0, colon)));
    // Wiped before the assignment, which may release the old buffer when the new value needs a
    // larger one.
    SecureString<std::string>::Reset(value);
    value.assign(Trimmed(line.substr(colon + 1)));
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // False can come with value filled in: ": abc" leaves an empty name and "abc". That is why
    // callers wipe value on failure.
    return !name.empty() && !value.empty();
}

} // namespace

void CHttpHeader::TrimWhiteSpace(std::string& s)
{
    size_t begin = 0;
    while (begin < s.size() && isBlank(s[begin]))
        ++begin;
    size_t end = s.size();
    while (end > begin && isBlank(s[end - 1]))
        --end;
    // In place: no shorter copy is made and the old buffer is not released.
    s.erase(end);
    // The tail is cut first because erasing the front would shift end. For "  ab " begin is 2 and
    // end is 4. An all-blank string stops with begin equal to end and becomes empty.
    s.erase(0, begin);
}

bool CHttpHeader::IsSafeFieldValue(const std::string& text)
{
    // The length 3 is given explicitly, since a view built from the bare literal would stop at the
    // NUL and not search for it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool CHttpHeader::splitLine(std::string line, std::string& name, std::string& value)
{
    const bool split = SplitView(line, name, value);
    // line is this function's own copy, so the caller's string is not wiped; name and value hold
    // their own text by now.
    SecureString<std::string>::Reset(line);
    return split;
}

bool CHttpHeader::parseFields(const std::string& block, std::multimap<std::string, std::string>& fields)
{
    if (block.empty())
        return false;
    size_t start = 0;
    // The bound includes size() so that a block ending in '\n' is handled: "a: 1\n" sets start to
    // 5, the view is empty, nothing is stored and the loop ends.
    while (start <= block.size()) {
        const size_t end = block.find('\n', start);
        const std::string_view line = std::string_view(block).substr(
            start, end == std::string::npos ? std::string_view::npos : end - start);
        std::string name, value;
        // A line that does not split is skipped without failing the block. The status line
        // "HTTP/1.1 200 OK" passes through here that way, as it has no colon.
        if (SplitView(line, name, value))
            fields.emplace(std::move(name), std::move(value));
        else
            SecureString<std::string>::Reset(value);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

bool CHttpHeader::set(const std::string& block)
{
    std::multimap<std::string, std::string> fields;
    if (!parseFields(block, fields))
        return false;
    // Wiped first because the move assignment would free the old values as they are.
    WipeValues(m_fields);
    m_fields = std::move(fields);
    return true;
}

void CHttpHeader::clear() { WipeValues(m_fields); }

bool CHttpHeader::empty() const { return m_fields.empty(); }

size_t CHttpHeader::getFieldCount(const std::string& name) const { return m_fields.count(MakeLowercase(name)); }

std::string CHttpHeader::getFieldValueUnique(const std::string& name) const
{
    if (name.empty())
        return {};
    const auto range = m_fields.equal_range(MakeLowercase(name));
    // A repeated field gives an empty string just as a missing one does; getFieldCount tells the
    // two apart.
    if (range.first == range.second || std::next(range.first) != range.second)
        return {};
    return range.first->second;
}

std::vector<std::string> CHttpHeader::getFieldValues(const std::string& name) const
{
    std::vector<std::string> values;
    if (name.empty())
        return values;
    const auto range = m_fields.equal_range(MakeLowercase(name));
    // Sized once: a vector that grows moves short values out of buffers it releases.
    values.reserve(static_cast<size_t>(std::distance(range.first, range.second)));
    for (auto it = range.first; it != range.second; ++it)
        values.push_back(it->second);
    return values;
}

bool CHttpHeader::addField(std::string name, std::string value)
{
    TrimWhiteSpace(name);
    TrimWhiteSpace(value);
    name = MakeLowercase(name);
    if (name.empty() || value.empty())
        return false;
    // Adds beside any field of the same name. To replace one, call removeField first.
    m_fields.emplace(std::move(name), std::move(value));
    return true;
}

bool CHttpHeader::addField(std::string line)
{
    std::string name, value;
    const bool split = SplitView(line, name, value);
    SecureString<std::string>::Reset(line);
    if (!split) {
        SecureString<std::string>::Reset(value);
        return false;
    }
    m_fields.emplace(std::move(name), std::move(value));
    return true;
}

bool CHttpHeader::removeField(std::string name)
{
    TrimWhiteSpace(name);
    name = MakeLowercase(name);
    if (name.empty())
        return false;
    return m_fields.erase(name) > 0;
}

std::string CHttpHeaderResponse::getHttpVersionFromLine(std::string line)
{
    TrimWhiteSpace(line);
    const std::string word = firstWord(line);
    const size_t slash = word.find('/');
    // Keeps what stands before the slash: "HTTP/1.1 200 OK" gives "HTTP".
    return slash == std::string::npos ? word : word.substr(0, slash);
}

std::string CHttpHeaderResponse::getHttpResponseCodeFromLine(std::string line)
{
    TrimWhiteSpace(line);
    const size_t space = line.find(' ');
    if (space == std::string::npos)
        return {};
    // For "HTTP/1.1 200 OK" the first space is at 8 and the first word of the rest is "200". Two
    // spaces in a row give an empty code, which set refuses.
    return firstWord(line.substr(space + 1));
}

// Hides the base method, which is not virtual: a call through a CHttpHeader reference loads the
// fields but leaves version and code alone.
bool CHttpHeaderResponse::set(const std::string& block)
{
    if (block.empty())
        return false;
    const std::string status = firstLine(block);
    std::string version = getHttpVersionFromLine(status);
    std::string code = getHttpResponseCodeFromLine(status);
    if (version.empty() || code.empty())
        return false;
    std::multimap<std::string, std::string> fields;
    // The result can be ignored: parseFields fails for an empty block only, and that was refused
    // above.
    parseFields(block, fields);
    WipeValues(m_fields);
    m_fields = std::move(fields);
    m_version = std::move(version);
    m_responseCode = std::move(code);
    return true;
}

bool CHttpHeaderResponse::isResponseCode(const std::string& pattern) const
{
    if (pattern.size() != m_responseCode.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A lower-case 'x' in the pattern matches any character, so "3xx" accepts "302". The equal
        // sizes checked above keep the index in range.
        if (pattern[i] != 'x' && pattern[i] != m_responseCode[i])
            return false;
    }
    return true;
}

bool CHttpHeaderResponse::isProxyAuthRequest() const
{
    return isResponseCode("407") && getFieldCount("Proxy-Authenticate") > 0;
}

bool CHttpHeaderResponse::isContentTypeText() const { return getContentType().rfind("text/", 0) == 0; }

bool CHttpHeaderResponse::contentTypeHas(const char* part) const
{
    // Searches the whole value so that parameters do not matter, as in "text/html; charset=utf-8".
    return getContentType().find(part) != std::string::npos;
}

bool CHttpHeaderResponse::hasVeltraneHeader() const
{
    return getFieldCount("X-Corvane-Version") == 1 || getFieldCount("X-Aggregate-Auth") == 1;
}

std::vector<std::string> CHttpHeaderResponse::getProxyAuthSchemes() const
{
    std::vector<std::string> schemes;
    if (!isProxyAuthRequest())
        return schemes;
    for (const std::string& challenge : getProxyAuthStrings()) {
        std::string scheme = firstWord(challenge);
        if (!scheme.empty())
            schemes.push_back(std::move(scheme));
    }
    return schemes;
}

std::string CHttpHeaderResponse::getProxyAuthParams(const std::string& scheme) const
{
    if (!isProxyAuthRequest())
        return {};
    for (const std::string& challenge : getProxyAuthStrings()) {
        const size_t space = challenge.find(' ');
        // The scheme must equal the whole first word. A challenge with no space has no parameters
        // and is passed over, so a later one may still answer.
        if (space == std::string::npos || challenge.compare(0, space, scheme) != 0 || space != scheme.size())
            continue;
        if (space + 1 < challenge.size())
            return challenge.substr(space + 1);
    }
    return {};
}

std::string CHttpHeaderResponse::getProxyAuthRealm(const std::string& scheme) const
{
    const std::string params = getProxyAuthParams(scheme);
    std::string realm;
    size_t start = 0;
    while (!params.empty() && start <= params.size()) {
        const size_t comma = params.find(',', start);
        const std::string token = params.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (token.rfind("realm=", 0) == 0) {
            if (token.size() == 6)
                break;
            // Six is the length of "realm=". Quotes stay: realm="corp" returns "corp" with its
            // quotes. If several tokens match, the last one wins.
            realm = token.substr(6);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return realm;
}
