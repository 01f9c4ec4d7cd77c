#pragma once
#include <string>

class EnvVar {
public:
    // The value of the environment variable name (a leading "$" is dropped);
    // empty when the name is empty or the variable is not set.
    static std::string Get(std::string name);
};
