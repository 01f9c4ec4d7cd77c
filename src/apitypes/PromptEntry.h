/*
 * Gives applications their own type over PromptEntryBase, adding only shared name constants and
 * constructors and no data, so converting a base entry loses nothing.
 */
#pragma once
#include <map>
#include <string>

#include <hvx/apitypes/PromptEntryBase.h>
#include <hvx/foundation/LibraryExport.h>

// The prompt entry an application sees; the operations are PromptEntryBase's.
class HVX_EXPORT PromptEntry : public PromptEntryBase {
public:
    // The names of the well-known entries.
    static const std::string Username;
    static const std::string Password;
    static const std::string SecondaryUsername;
    static const std::string SecondaryPassword;
    static const std::string GroupList;
    static const std::string Banner;
    static const std::string Pin;
    static const std::string VerifyPin;
    static const std::string NetAccess;

    PromptEntry(std::string name, std::string label, PromptType type, const std::string& value,
                std::map<std::string, std::string> options);
    // Explicit, so that a base entry becomes a PromptEntry only where the code asks for it. The
    // base copy constructor does the work, and the new entry has its own value, options and group
    // rules.
    explicit PromptEntry(const PromptEntryBase& other) : PromptEntryBase(other) {}
    PromptEntry(const PromptEntry& other) = default;
    PromptEntry& operator=(const PromptEntry& other) = default;
    ~PromptEntry() override = default;
};
