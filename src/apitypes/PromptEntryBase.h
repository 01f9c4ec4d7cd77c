#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_set>

#include <hvx/foundation/LibraryExport.h>

// The kinds of prompt entry. Values outside 0 to 7 accept nothing, are never
// wiped and are not read-only.
enum PromptType : int32_t {
    PROMPT_INPUT = 0,    // text
    PROMPT_PASSWORD = 1,
    PROMPT_BANNER = 2,
    PROMPT_COMBO = 3,    // one of fixed options
    PROMPT_LABEL = 4,    // read-only text
    PROMPT_HIDDEN = 5,
    PROMPT_CHECKBOX = 6, // "true" or "false"
    PROMPT_SSO = 7,      // single-sign-on token
};

// One input of a prompt set: its name, label, kind and value, the options of a
// combo box or checkbox (key shown -> true value submitted), and the rules of
// the tunnel groups and of single sign-on. The values of the secret-bearing
// kinds (text, password, hidden, single-sign-on token) are zeroed before they
// are replaced or released.
class HVX_EXPORT PromptEntryBase {
public:
    // One tunnel group's rules for the credential entries.
    struct GroupAttributes {
        GroupAttributes() = default;
        GroupAttributes(bool authRequired, bool sdiAuth, bool usernameEditable, std::string user,
                        bool secondaryUsernameEditable, std::string secondaryUser, bool secondAuth);
        void deepCopy(const GroupAttributes& other);

        bool bAuthRequired = true;
        bool bSDIAuth = false; // a software-token group
        bool bUsernameEditable = true;
        std::string username; // prefilled into "username"
        bool bSecondaryUsernameEditable = true;
        std::string secondaryUsername; // prefilled into "secondary_username"
        bool bSecondAuth = false;
    };

    // One entry's own attributes; the texts and hosts only for single sign-on.
    struct SingleAttributes {
        // Replaces every field; the host set becomes a copy of the other's.
        void deepCopy(const SingleAttributes& other);

        bool bSecondAuth = false; // the entry belongs to the second authentication
        std::string ssoLoginURL;  // the logout URL in a logout prompt
        std::string ssoLoginFinalURL;
        std::string ssoTokenCookieName;
        std::string ssoErrorCookieName;
        int32_t kind = 0; // 0 login entries, 5 the logout entry
        std::string userAgent;
        bool bExternalBrowser = false; // the token comes back encoded, for the agent to decode
        std::unordered_set<std::string> allowedHosts;
    };

    static const std::string EmptyString;
    static const std::list<std::string> EmptyList;
    static const std::map<std::string, std::string> EmptyLabelValues;
    static const GroupAttributes DefaultGroupAttributes;

    // The value is stored as given, even when it is not an option key. Options
    // are kept only for combo boxes and checkboxes; a checkbox always offers
    // exactly "false" and "true".
    PromptEntryBase(std::string name, std::string label, PromptType type, const std::string& value,
                    std::map<std::string, std::string> options);
    PromptEntryBase(const PromptEntryBase& other);
    PromptEntryBase& operator=(const PromptEntryBase& other);
    virtual ~PromptEntryBase();

    // false, value unchanged, when the kind refuses it (see the type table).
    bool setValue(const std::string& value);
    // Zeroes and empties the value of the secret-bearing kinds; false when
    // there was nothing to clear or the kind keeps its value.
    bool clearValue();
    const std::string& getValue() const { return m_value; }
    // The true value of the option whose key is the value, else the value.
    const std::string& getTrueValue() const;

    const std::string& getPromptName() const { return m_name; }
    const std::string& getPromptLabel() const { return m_label; }
    void setPromptLabel(std::string label) { m_label = std::move(label); }
    PromptType getPromptType() const { return m_type; }
    const std::list<std::string>& getValueOptions() const { return m_valueOptions; }

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isVisible() const { return m_visible; }
    void setVisible(bool visible) { m_visible = visible; }
    bool isEntryGroup() const { return m_entryGroup; }
    void setEntryGroup(bool entryGroup) { m_entryGroup = entryGroup; }
    bool isReadOnly() const;

    // The group's record, or DefaultGroupAttributes when it has none.
    const GroupAttributes& getGroupAttributes(const std::string& group) const;
    void setGroupAttributesMap(const std::map<std::string, GroupAttributes>& groups);
    size_t GetGroupAttributesCount() const { return m_groupAttributes.size(); }
    const SingleAttributes& getSingleAttributes() const { return m_singleAttributes; }
    void setSingleAttributes(const SingleAttributes& attributes) { m_singleAttributes.deepCopy(attributes); }

    void deepCopy(const PromptEntryBase& other);
    static void copyGroupAttributesMap(const std::map<std::string, GroupAttributes>& source,
                                       std::map<std::string, GroupAttributes>& target);

private:
    std::string m_name;
    std::string m_label;
    PromptType m_type;
    std::string m_value;
    std::map<std::string, std::string> m_options;
    std::list<std::string> m_valueOptions; // option keys in ascending order
    bool m_entryGroup = false;             // the combo box that selects the tunnel group
    bool m_enabled = true;
    bool m_visible = true;
    std::map<std::string, GroupAttributes> m_groupAttributes;
    SingleAttributes m_singleAttributes;
};
