/*
 * Small stateless string helpers: bounded formatting, container copies that replace the target,
 * and names for client types.
 */
#include "apitypes/ApiUtil.h"

#include <cstdarg>

#include "foundation/CStringUtils.h"

const std::string ApiUtil::EmptyString;

std::string ApiUtil::format(const char* fmt, ...)
{
    char buffer[128] = {};
    va_list args;
    va_start(args, fmt);
    safe_vsnprintfA(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

void ApiUtil::ApiStringMapCopy(const std::map<std::string, std::string>& source,
                               std::map<std::string, std::string>& target)
{
    // Copying a map onto itself must stop here, or clear() would empty the source before the loop
    // reads it.
    if (&source == &target)
        return;
    target.clear();
    for (const auto& pair : source)
        target.insert(pair);
}

void ApiUtil::ApiStringListCopy(const std::list<std::string>& source, std::list<std::string>& target)
{
    if (&source == &target)
        return;
    target.clear();
    // Going through c_str() ends each copy at its first NUL character, unlike the map copy, which
    // keeps whole strings.
    for (const auto& text : source)
        target.push_back(text.c_str());
}

std::string ApiUtil::getClientTypeStr(ClientType type)
{
    switch (type) {
    case CLIENT_TYPE_GUI: return "Client Type GUI";
    case CLIENT_TYPE_GUI_SBL: return "Client Type SBL GUI";
    case CLIENT_TYPE_CLI: return "Client Type CLI";
    case CLIENT_TYPE_MGMT: return "Client Type Management";
    }
    // Reached by values outside the enumeration, such as a cast integer.
    return "Client Type Unknown";
}
