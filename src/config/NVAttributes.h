#pragma once
#include <list>
#include <map>
#include <string>

#include "foundation/SecureString.h"

// The attributes of one XML element: values in wiping strings, and a
// user-override flag per name. Names are kept in byte order.
class NVAttributes {
public:
    NVAttributes() = default;

    void addNVPair(const std::string& name, const std::string& value);
    // The flag is stored only for a new name: a later call keeps the first flag.
    void addNVPair(const std::string& name, const std::string& value, bool userOverride);

    std::string getAttributeValue(const std::string& name) const;
    bool hasAttribute(const std::string& name) const;
    bool userOverrideAllowed(const std::string& name) const;
    size_t numAttributes() const { return m_values.size(); }
    // Appends every name in ascending order (not document order).
    void getAttributeList(std::list<std::string>& names) const;
    void clear();

    bool operator==(const NVAttributes& other) const;
    bool operator!=(const NVAttributes& other) const { return !(*this == other); }

private:
    std::map<std::string, SecureString<std::string>> m_values;
    std::map<std::string, bool> m_userOverride;
};
