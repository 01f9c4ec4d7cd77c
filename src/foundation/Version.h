#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A dotted version ("10.15.7") as integer components, most significant first.
// Comparisons treat a missing component as 0, so 1.2 equals 1.2.0.
class Version {
public:
    Version() = default;
    // Splits text at every character of separators; each piece counts as the
    // number it starts with (0 when it starts with none). The text after the
    // last separator, even when empty, is the last component.
    Version(const std::string& text, const std::string& separators);

    // 1 when this version is greater than other, -1 when smaller, 0 when equal.
    int compare(const Version& other) const;
    // True when the components both have are equal (or either has none).
    bool HaveCommonPrefix(const Version& other) const;
    // The components from index first on, joined by separator.
    std::string ToString(size_t first, const std::string& separator) const;

    const std::vector<int32_t>& GetComponents() const { return m_components; }
    bool IsEmpty() const { return m_components.empty(); }

private:
    std::vector<int32_t> m_components;
};
