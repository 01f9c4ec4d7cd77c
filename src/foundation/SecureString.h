#pragma once
#include <cstddef>
#include <string>
#include <string.h>

// A string that zeroes its characters before it lets go of them: on Reset, on
// copy assignment, on destruction and when += has to move to a bigger buffer.
// Passwords, tokens, cookies and credentials live in one. The only state is the
// wrapped string, so it is exactly as large as T.
template <class T>
class SecureString {
public:
    using CharT = typename T::value_type;

    SecureString() = default;
    SecureString(const CharT* text)
    {
        if (text != nullptr)
            m_str.assign(text);
    }
    SecureString(const CharT* text, size_t count)
    {
        if (text != nullptr)
            m_str.assign(text, count);
    }
    SecureString(const T& text) { m_str.assign(text.c_str()); }
    SecureString(const SecureString& other) { m_str.assign(other.m_str.c_str()); }
    ~SecureString() { Reset(m_str); }

    SecureString& operator=(const SecureString& other)
    {
        if (this != &other) {
            Reset(m_str);
            m_str.assign(other.m_str.c_str());
        }
        return *this;
    }

    // Grows without leaving an unwiped copy of the old text in a released buffer.
    SecureString& operator+=(const T& more)
    {
        const CharT* tail = more.c_str();
        const size_t tailLength = std::char_traits<CharT>::length(tail);
        if (m_str.length() + tailLength < m_str.capacity()) {
            m_str.append(tail, tailLength);
            return *this;
        }
        {
            SecureString saved(m_str.c_str(), m_str.length());
            Reset(m_str);
            // The zeroed old buffer is released here; the spare room keeps later
            // appends in place.
            m_str.reserve(saved.length() + tailLength + 256);
            m_str.assign(saved.c_str(), saved.length());
        }
        m_str.append(tail, tailLength);
        return *this;
    }

    const CharT* c_str() const { return m_str.c_str(); }
    size_t length() const { return m_str.length(); }
    // Whatever a caller does through this reference is wiped only by Reset and
    // the destructor.
    operator T&() { return m_str; }
    operator const T&() const { return m_str; }

    // Zeroes the characters up to the current length, then empties the string
    // keeping its buffer. Also used on plain strings that held a secret.
    template <class S>
    static void Reset(S& text)
    {
        if (text.empty())
            return;
        explicit_bzero(text.data(), text.length() * sizeof(typename S::value_type));
        text.clear();
    }

    // Copies a temporary plain text into a secure string and zeroes the source.
    static SecureString GetAndClear(CharT* text)
    {
        if (text == nullptr)
            return SecureString();
        SecureString result(text);
        explicit_bzero(text, result.length() * sizeof(CharT));
        return result;
    }

private:
    T m_str;
};
