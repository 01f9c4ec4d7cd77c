#pragma once
// State of the aggregate-authentication dialogue with the gateway. So far
// only its text utility for logging documents.
#include <string>

class AggAuth {
public:
    // A copy of an XML text with the session token and session id hidden,
    // so the text can go to the log.
    static std::string Mask(const std::string& text);
};
