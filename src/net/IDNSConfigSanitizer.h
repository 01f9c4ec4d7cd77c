#pragma once
// A sanitiser of the system's DNS configuration that an interface-query object
// can be handed. The interface queries hold it without calling it.
class IDNSConfigSanitizer {
public:
    virtual ~IDNSConfigSanitizer() = default;
};
