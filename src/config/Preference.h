#pragma once
#include <map>
#include <string>

#include <hvx/config/PreferenceBase.h>
#include <hvx/foundation/LibraryExport.h>

// The preference node every set holds and every caller receives.
class HVX_EXPORT Preference : public PreferenceBase {
public:
    // Appends the new node to parent's children when parent is not null.
    Preference(PreferenceId id, const std::string& label, PromptType type, const std::string& value,
               std::map<std::string, std::string>* options, Preference* parent);
    Preference(const Preference& other) : PreferenceBase(other) {}
    explicit Preference(const PreferenceBase& other) : PreferenceBase(other) {}
    ~Preference() override = default;
};
