#include "foundation/EnvVar.h"

#include <cstdlib>

std::string EnvVar::Get(std::string name)
{
    if (!name.empty() && name[0] == '$')
        name.erase(0, 1);
    if (name.empty())
        return std::string();
    const char* value = getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
}
