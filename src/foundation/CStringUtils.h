#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The agent's enumerations that the log shows by name. Declared opaque here so
// the foundation needs none of their enumerators; whoever defines them must
// keep the 32-bit unsigned underlying type.
enum STATE : uint32_t;
enum VPNCON_SUBSTATE : uint32_t;
enum IPC_MESSAGE_ID : uint32_t;
enum VPN_TUNNEL_SCOPE : uint32_t;

// String operations shared by the whole system. No state; every operation is
// static and nothing creates an instance.
//
// Embedded NUL bytes: the trimming operations and toLower work on the C-string
// view of their text, so their result ends before the first NUL and says
// nothing about what follows it. A caller that compares, lower-cases or trims
// text from outside refuses text for which containsNul holds, instead of
// taking its part before the NUL for the whole. Every other operation treats a
// NUL as an ordinary byte.
class CStringUtils {
public:
    virtual ~CStringUtils() = default;

    // True when a NUL byte stands anywhere in text.
    static bool containsNul(const std::string& text);

    // "*" stands for any run of characters (also none); everything else for itself.
    static bool compareWithWildStr(const std::string& text, const std::string& pattern);

    // Trimming. The set is space, tab, form feed, vertical tab, line feed and
    // carriage return; a NUL inside the text ends the result.
    static std::string removeLeadingAndTrailingWhitespaces(const std::string& text);
    static std::string removeLeadingAndTrailingWhitespacesA(const std::string& text);
    // Trailing line feeds and carriage returns; without lineEndsOnly also the
    // other white space.
    static std::string removeTrailingWhitespaces(const std::string& text, bool lineEndsOnly);
    static std::string removeTrailingWhitespacesA(const std::string& text, bool lineEndsOnly);
    static bool hasAnyNonWhitespace(const std::string& text);
    // Trims in place by isspace and returns the same string; a NUL is kept (it is
    // not white space).
    static std::string& removeLeadingAndTrailingWhitespacesNoCopy(std::string& text);
    // A NUL inside the text ends the result.
    static std::string toLower(const std::string& text);

    // At most 1023 characters; longer output is cut.
    static std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

    static bool beginsWith(const std::string& text, const std::string& prefix);
    static bool endsWith(const std::string& text, const std::string& suffix);
    // Every occurrence, left to right; inserted text is never searched again.
    static std::string stringReplace(std::string text, const std::string& search, const std::string& replacement);
    static void stringReplace(std::string& result, const std::string& text, const std::string& search,
                              const std::string& replacement);
    // n separators give n + 1 pieces, empty ones included.
    static std::vector<std::string> tokenize(const std::string& text, char separator);
    // Replaces & ' " < > by their entities, in place; existing entities are escaped again.
    static void EscapeXML(std::string& text);
    // "true"/"1" and "false"/"0" after trimming and lower-casing; anything else,
    // also text holding a NUL, fails and leaves value alone.
    static bool tryParseBool(const std::string& text, bool& value);

    // Name of the value, followed by "(value)" unless nameOnly.
    static std::string VpnSessionStateToString(STATE state, bool nameOnly);
    static std::string VpnSessionSubstateToString(VPNCON_SUBSTATE substate, bool nameOnly);
    static std::string IpcMessageIdToString(IPC_MESSAGE_ID id, bool nameOnly);
    static std::string TunnelScopeToString(VPN_TUNNEL_SCOPE scope, bool nameOnly);
};

// Bounded C-string functions. Every one takes null pointers without harm; size
// is the destination's size in bytes. A result that is not below size means
// the text did not fit.

// Characters before the first NUL, at most limit.
size_t safe_strnlenA(const char* text, size_t limit);
// Copies at most size - 1 characters and terminates; returns the source length
// measured up to size.
size_t safe_strlcpyA(char* destination, const char* source, size_t size);
// Appends what fits and terminates; returns the current length plus the source
// length measured up to size, or size when the destination holds no NUL.
size_t safe_strlcatA(char* destination, const char* source, size_t size);
// The first of the text's first limit characters that is in set, or null.
const char* safe_strlcspnA(const char* text, const char* set, size_t limit);
// Formats, always terminates; returns the full output's length, or size when
// nothing could be formatted.
size_t safe_vsnprintfA(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
size_t safe_snprintfA(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
