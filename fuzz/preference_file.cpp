// label: config
// A preference file's text from outside: the reader fills the automatic
// values and the preference tree, and whatever it accepted is a consistent
// tree that a copy reproduces node for node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/Preference.h"
#include "config/PreferenceInfo.h"
#include "config/UserPreferences.h"
#include "config/XmlParser.h"
#include "config/XmlPrefMgr.h"

namespace {

std::vector<int> ChildIds(const Preference& node)
{
    std::vector<int> ids;
    for (const Preference* child : node.getChildren())
        ids.push_back(child->getPreferenceId());
    return ids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // No install paths exist here, so the file object reads and writes nothing
    // by itself; the reader is driven directly.
    UserPreferences file(PREF_SCOPE_USER, std::vector<bool>(6, false), "");
    XmlPrefMgr reader(file);
    XmlParser(&reader, true).parseXml(text);
    std::string cache;
    if (reader.getHeadendSelectionCache(cache))
        file.setAHSCacheXML(cache);

    // Every node of the copy matches its original: value, place and children.
    const PreferenceInfo& tree = *file.getPendingPreferences();
    const PreferenceInfo copy(tree);
    if (copy.countPreferences() != tree.countPreferences() || copy.getString() != tree.getString())
        std::abort();
    for (const Preference* node : tree.getAllPreferences()) {
        Preference* copied = nullptr;
        if (!copy.getPreference(node->getPreferenceId(), copied) ||
            copied->getPreferenceValue() != node->getPreferenceValue() || ChildIds(*copied) != ChildIds(*node))
            std::abort();
    }
    return 0;
}
