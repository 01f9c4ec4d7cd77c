#pragma once
// Percent-encoding and decoding of URI text, and host-name checks.
#include <string>

class CURIUtility {
public:
    // Every byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
    static void URIEncode(const std::string& in, std::string& out);
    static std::string URIEncoder(const std::string& in);
    // As URIEncode, but a path with its query keeps its structure:
    // ! # $ & ' ( ) * + , / : ; = ? @ stay as they are too.
    static void URIEncodeFullPath(const std::string& in, std::string& out);
    static std::string percentEncode(const char& c);
    // 0-15 for a hexadecimal digit, 0 for anything else.
    static int hex2Dec(const char& c);
    // 0, or GLOBAL_ERROR_UNEXPECTED (out empty) for a truncated or %00 escape
    // or a NUL byte in the input.
    static long URIDecode(const std::string& in, std::string& out);
    // A fully qualified name: labels of letters, digits and '-' (not at either
    // end), a final label of 2-63 letters, 4 to 253 characters in all.
    static bool ValidateFQDN(const std::string& name);
};
