#pragma once
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <hvx/config/PreferenceBase.h>
#include <hvx/foundation/LibraryExport.h>

class Preference;
class PreferenceInfo;

// An ordered tree of preference nodes that owns them: the top-level nodes in
// display order, each with its nested nodes below it. At most one node per
// id, only preferences valid on this platform, never a nested node without its
// parent. No lock: the holder serialises every use.
class HVX_EXPORT PreferenceInfoBase {
public:
    // The parent name of addNewPreference when callers give none.
    static const std::string EmptyString;

    PreferenceInfoBase() = default;
    PreferenceInfoBase(const PreferenceInfoBase& other);
    PreferenceInfoBase& operator=(const PreferenceInfoBase& other) = delete;
    virtual ~PreferenceInfoBase();

    // Replaces the whole set with copies of other's nodes, in the same order.
    PreferenceInfoBase& deepCopy(const PreferenceInfoBase& other);
    // Every preference valid here with its table defaults, owned by the
    // caller; null on failure.
    static PreferenceInfo* createDefaultPreferenceInfo();

    // Top-level and nested nodes.
    unsigned int countPreferences() const { return static_cast<unsigned int>(m_nodes.size()); }
    bool getPreference(PreferenceId id, Preference*& out) const;
    const std::vector<Preference*>& getListPreferences() const { return m_topLevel; }
    // Every node in ascending id order.
    std::vector<Preference*> getAllPreferences() const;
    // Every node with its depth (0 for top level), depth first: each top-level
    // node followed by its subtree, a node's children last to first.
    void getAllPreferencesSorted(std::list<std::pair<Preference*, unsigned int>>& out) const;
    PreferenceScope getPreferencesType() const { return m_preferencesType; }
    void setPreferencesType(PreferenceScope type) { m_preferencesType = type; }
    std::string getPreferenceHeading() const { return m_heading; }
    // Stores the translation of text.
    void setPreferenceHeading(const std::string& text);
    // "name:value " per top-level node, in list order.
    std::string getString() const;

    // On success the set owns node; on failure the caller still does.
    bool addPreference(Preference* node);
    // Creates the node from the definition table (options come from there;
    // the argument is unused), gives it value and adds it. A refused value
    // keeps the table default. A non-empty parentName must be the table's
    // parent of the node.
    bool addNewPreference(const std::string& name, const std::string& value,
                          std::map<std::string, std::string>& options, const std::string& parentName);
    // Moves a top-level node to position; for a nested node, sets position to
    // its top-level ancestor's.
    bool movePreference(Preference* node, unsigned int& position);
    // Removes and deletes the node and its descendants; parentGoing is true
    // only for descendants whose parent goes in the same operation.
    bool removeAndDeletePreference(const PreferenceId& id, bool parentGoing);
    // Forgets every node without deleting it.
    void removeAllPreferences();

private:
    HVX_HIDDEN void deleteAllPreferences();

    std::vector<Preference*> m_topLevel;
    std::map<PreferenceId, unsigned int> m_positions;
    std::map<PreferenceId, Preference*> m_nodes; // owned
    PreferenceScope m_preferencesType = PREF_SCOPE_USER;
    std::string m_heading;
};
