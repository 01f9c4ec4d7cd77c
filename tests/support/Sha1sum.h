#pragma once
// A file's SHA-1 as the sha1sum tool writes it (lower-case hexadecimal),
// or upper-cased; empty when the tool gives nothing.
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

inline std::string Sha1sumOf(const std::string& path, bool upper = false)
{
    std::string hex;
    if (FILE* pipe = popen(("sha1sum '" + path + "'").c_str(), "r")) {
        char buffer[128] = {};
        if (fgets(buffer, sizeof(buffer), pipe) != nullptr)
            hex.assign(buffer, std::min<size_t>(40, std::strlen(buffer)));
        pclose(pipe);
    }
    if (upper)
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return hex;
}
