#pragma once
#include <string>

// A cursor over a copy of one text that hands out tokens. The usual loop is
// NextToken while it succeeds, then RestOfStr for the last piece. Every
// operation empties its output first.
template <typename CharT>
class TTokenParser {
public:
    using String = std::basic_string<CharT>;

    explicit TTokenParser(const String& text) : m_text(text) {}

    // The text up to the first character of delimiters at or after the
    // position; fails at the end, for an empty set and when no delimiter
    // follows (the position then stays).
    bool NextToken(String& token, String delimiters)
    {
        token.clear();
        if (m_position >= m_text.size() || delimiters.empty())
            return false;
        const size_t found = m_text.find_first_of(delimiters, m_position);
        return take(token, found, 1);
    }

    // The same with the whole delimiter string as the separator.
    bool NextTokenStr(String& token, const String& delimiter)
    {
        token.clear();
        if (m_position >= m_text.size() || delimiter.empty())
            return false;
        const size_t found = m_text.find(delimiter, m_position);
        return take(token, found, delimiter.size());
    }

    // Everything from the position to the end.
    bool RestOfStr(String& rest)
    {
        rest.clear();
        if (m_position >= m_text.size())
            return false;
        rest = m_text.substr(m_position);
        m_position = m_text.size();
        return true;
    }

private:
    bool take(String& token, size_t found, size_t separatorLength)
    {
        if (found == String::npos)
            return false;
        token = m_text.substr(m_position, found - m_position);
        m_position = found + separatorLength;
        return true;
    }

    String m_text;
    size_t m_position = 0;
};
