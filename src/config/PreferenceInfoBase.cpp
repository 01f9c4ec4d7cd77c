/*
 * Keeps a set of preference nodes that it owns, indexed by id and arranged as a tree. m_nodes maps
 * an id to its node at any depth, m_topLevel holds the top-level nodes in order, and m_positions
 * maps each top-level id to its index in that list; the three must change together. Nodes enter
 * through addPreference, which needs a nested node's parent to be there first, and copies, the
 * default set and additions by name all go through it. Pointers handed out stay the property of
 * the set and die with it or with their removal.
 */
#include "config/PreferenceInfoBase.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "config/Preference.h"
#include "config/PreferenceInfo.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgCatalog.h"

namespace {
// Its result is more than log text: addNewPreference compares it with a parent's name and
// getString prints it.
std::string NameOf(PreferenceId id) { return PreferenceBase::getPreferenceNameFromId(id); }
} // namespace

const std::string PreferenceInfoBase::EmptyString;

// The containers start out empty here, so the clearing that deepCopy does first has nothing to
// free.
PreferenceInfoBase::PreferenceInfoBase(const PreferenceInfoBase& other) { deepCopy(other); }

PreferenceInfoBase::~PreferenceInfoBase() { deleteAllPreferences(); }

// m_nodes lists nested nodes beside top-level ones, so one pass over it frees the whole tree.
// Following the children lists as well would free nodes twice.
void PreferenceInfoBase::deleteAllPreferences()
{
    for (auto& entry : m_nodes)
        delete entry.second;
    removeAllPreferences();
}

// Forgets the nodes without freeing them, so whoever calls this must already have deleted them or
// hold their pointers. Heading and type are kept.
void PreferenceInfoBase::removeAllPreferences()
{
    m_nodes.clear();
    m_positions.clear();
    m_topLevel.clear();
}

PreferenceInfoBase& PreferenceInfoBase::deepCopy(const PreferenceInfoBase& other)
{
    // Without this test, copying a set onto itself would delete the very nodes it is about to
    // read.
    if (this == &other)
        return *this;
    deleteAllPreferences();
    // Parents before children, children first to last: every copy finds its
    // parent and every children list keeps its order.
    std::list<const Preference*> work(other.m_topLevel.begin(), other.m_topLevel.end());
    while (!work.empty()) {
        const Preference* source = work.front();
        work.pop_front();
        if (source == nullptr)
            continue;
        auto* copy = new Preference(*source);
        // A refused copy still belongs to this method, hence the delete. The children of its
        // source are queued all the same and are refused in turn if their parent id is not in
        // m_nodes.
        if (!addPreference(copy)) {
            HVX_LOG_RC('E', "PreferenceInfo::addPreference", GLOBAL_ERROR_UNEXPECTED, "%s",
                       NameOf(source->getPreferenceId()).c_str());
            delete copy;
        }
        // Going to the front makes the walk depth first: with A and B queued and A having children
        // a1 and a2, the order is A, a1, a2, B.
        work.insert(work.begin(), source->getChildren().begin(), source->getChildren().end());
    }
    m_preferencesType = other.m_preferencesType;
    m_heading = other.m_heading;
    return *this;
}

// Returns a new set that the caller must delete, or null if one of the nodes could not be made.
PreferenceInfo* PreferenceInfoBase::createDefaultPreferenceInfo()
{
    const auto make = []() -> PreferenceInfo* {
        auto* set = new PreferenceInfo();
        // Ids are walked upwards, so a parent needs a lower id than its children; otherwise the
        // lookup below misses it and the child is dropped.
        for (uint32_t value = 0; value < PREF_UNKNOWN; ++value) {
            const auto id = static_cast<PreferenceId>(value);
            if (!PreferenceBase::isValidPreference(id))
                continue;
            Preference* node = PreferenceBase::createPreferenceFromId(id);
            if (node == nullptr) {
                HVX_LOG_RC('E', "Preference::createPreferenceFromId", GLOBAL_ERROR_NULL_POINTER, "preference %d",
                           static_cast<int>(id));
                // Deleting the set also frees the nodes added to it so far.
                delete set;
                return nullptr;
            }
            if (!PreferenceBase::isParentPreference(id)) {
                Preference* parent = nullptr;
                const auto found = set->m_nodes.find(PreferenceBase::getParentId(id));
                if (found != set->m_nodes.end())
                    parent = found->second;
                if (parent != nullptr)
                    parent->addChildPreference(node);
                else
                    HVX_LOG_DEBUG('E', "Unable to add child preference, parent not found");
            }
            // The child may already hang on its parent from the step above; addPreference checks
            // for that and does not link it twice.
            if (!set->addPreference(node))
                delete node;
        }
        return set;
    };
    // Every profile file and preference load makes this set, and making it
    // translates every label: a copy of one made under the same translations
    // is the same set for half the work.
    struct Made {
        std::mutex lock;
        std::unique_ptr<PreferenceInfo> set;
        uint64_t generation = 0;
    };
    // Deliberately not freed, so the lock and the set stay usable for code that still runs during
    // process exit. The language makes the first initialisation of a local static thread-safe.
    static Made* made = new Made();
    // Read before making: a change of translations meanwhile makes it again next time.
    const uint64_t generation = MsgCatalog::Generation();
    // Held through the copy in the return statement too, because another thread could otherwise
    // replace the shared set while it is being read.
    std::lock_guard<std::mutex> guard(made->lock);
    if (!made->set || made->generation != generation) {
        made->set.reset(make());
        made->generation = generation;
        // The generation is already recorded, but the empty set pointer makes the next call try
        // again.
        if (!made->set)
            return nullptr;
    }
    return new PreferenceInfo(*made->set);
}

// On every false return out is null. On success it points to a node the set still owns, so the
// caller must not delete it.
bool PreferenceInfoBase::getPreference(PreferenceId id, Preference*& out) const
{
    out = nullptr;
    if (id >= PREF_UNKNOWN) {
        HVX_LOG_DEBUG('E', "Invalid preference %i", static_cast<int>(id));
        return false;
    }
    const auto found = m_nodes.find(id);
    if (found == m_nodes.end())
        return false;
    if (found->second == nullptr) {
        HVX_LOG_RC('E', "Preference map value", GLOBAL_ERROR_NULL_POINTER, "for preference %d", static_cast<int>(id));
        return false;
    }
    if (found->second->getPreferenceId() != id) {
        HVX_LOG_DEBUG('E', "Got preference %i instead of %i", static_cast<int>(found->second->getPreferenceId()),
                      static_cast<int>(id));
        return false;
    }
    out = found->second;
    return true;
}

std::vector<Preference*> PreferenceInfoBase::getAllPreferences() const
{
    std::vector<Preference*> all;
    all.reserve(m_nodes.size());
    for (const auto& entry : m_nodes)
        all.push_back(entry.second);
    return all;
}

// Pairs each node with its depth, 0 for the top level. With A holding a1 and a2, followed by B,
// the result is A 0, a2 1, a1 1, B 0.
void PreferenceInfoBase::getAllPreferencesSorted(std::list<std::pair<Preference*, unsigned int>>& out) const
{
    out.clear();
    std::list<std::pair<Preference*, unsigned int>> work;
    for (Preference* node : m_topLevel)
        work.emplace_back(node, 0);
    while (!work.empty()) {
        const auto item = work.front();
        work.pop_front();
        if (item.first == nullptr)
            continue;
        out.push_back(item);
        // Each child goes in front of the one before it: the last child comes first.
        for (Preference* child : item.first->getChildren())
            work.emplace_front(child, item.second + 1);
    }
}

void PreferenceInfoBase::setPreferenceHeading(const std::string& text) { MsgCatalog::getMessage(text.c_str(), m_heading); }

// Writes top-level nodes only, each followed by a space, so the text ends with one:
// "AutoReconnect:true ProxySettings:Native ". Nested preferences do not appear.
std::string PreferenceInfoBase::getString() const
{
    std::string text;
    for (const Preference* node : m_topLevel)
        text += NameOf(node->getPreferenceId()) + ":" + node->getPreferenceValue() + " ";
    return text;
}

// On true the set takes ownership of the node; on false the caller keeps it and has to free it.
// The id is entered in m_nodes last, so a refused node is never found by lookup.
bool PreferenceInfoBase::addPreference(Preference* node)
{
    if (node == nullptr) {
        HVX_LOG_ERROR("PreferenceInfoBase::addPreference", GLOBAL_ERROR_NULL_POINTER);
        return false;
    }
    const PreferenceId id = node->getPreferenceId();
    if (!PreferenceBase::isValidPreference(id)) {
        HVX_LOG_DEBUG('E', "Invalid preference %d", static_cast<int>(id));
        return false;
    }
    if (m_nodes.count(id) != 0) {
        HVX_LOG_DEBUG('W', "Trying to add an existing preference: %s.", NameOf(id).c_str());
        return false;
    }
    if (PreferenceBase::isParentPreference(id)) {
        // The size before the push is the new node's index: the first one gets 0.
        m_positions[id] = static_cast<unsigned int>(m_topLevel.size());
        m_topLevel.push_back(node);
    } else {
        const auto parent = m_nodes.find(PreferenceBase::getParentId(id));
        if (parent == m_nodes.end() || parent->second == nullptr) {
            HVX_LOG_DEBUG('E', "Parent of %s has not been added", NameOf(id).c_str());
            return false;
        }
        const auto& siblings = parent->second->getChildren();
        if (std::find(siblings.begin(), siblings.end(), node) == siblings.end())
            parent->second->addChildPreference(node);
    }
    m_nodes[id] = node;
    return true;
}

bool PreferenceInfoBase::addNewPreference(const std::string& name, const std::string& value,
                                          std::map<std::string, std::string>& /*options*/,
                                          const std::string& parentName)
{
    const PreferenceId id = PreferenceBase::getPreferenceIdFromName(name);
    Preference* node = PreferenceBase::createPreferenceFromId(id);
    if (node == nullptr) {
        HVX_LOG_RC('E', "Preference::createPreferenceFromId", GLOBAL_ERROR_NULL_POINTER, "preference '%s'",
                   name.c_str());
        return false;
    }
    // A refused value is only logged; the node is still added, with whatever value it then holds.
    if (!node->setPreferenceValue(value))
        HVX_LOG_RC('E', "Preference::setPreferenceValue", GLOBAL_ERROR_UNEXPECTED, "preference '%s'", name.c_str());
    // The parent name is checked only for nested preferences and only when given. AlwaysOn with
    // parent name "ProxySettings" is refused, since the table puts it under AutomaticVPNPolicy.
    if (!PreferenceBase::isParentPreference(id) && !parentName.empty() && NameOf(PreferenceBase::getParentId(id)) != parentName) {
        HVX_LOG_DEBUG('E', "Invalid structure. The allowed structure is %s parent of %s",
                      NameOf(PreferenceBase::getParentId(id)).c_str(), name.c_str());
        delete node;
        return false;
    }
    if (!addPreference(node)) {
        HVX_LOG_RC('E', "PreferenceInfoBase::addPreference", GLOBAL_ERROR_UNEXPECTED, "preference '%s'",
                   name.c_str());
        delete node;
        return false;
    }
    return true;
}

// For a nested node nothing moves: position is overwritten with the index of its top-level
// ancestor. A top-level node is really moved, and position stays as passed.
bool PreferenceInfoBase::movePreference(Preference* node, unsigned int& position)
{
    const PreferenceId id = node != nullptr ? node->getPreferenceId() : PREF_UNKNOWN;
    if (!PreferenceBase::isValidPreference(id) || position > m_topLevel.size()) {
        HVX_LOG_DEBUG('W', "Trying to add preference %i to position %i", static_cast<int>(id),
                      static_cast<int>(position));
        return false;
    }
    if (!PreferenceBase::isParentPreference(id)) {
        // A nested node's place is its top-level ancestor's.
        PreferenceId ancestor = id;
        // The depth limit ends the climb even if parent links formed a loop.
        for (uint32_t depth = 0; depth < PREF_UNKNOWN && !PreferenceBase::isParentPreference(ancestor); ++depth)
            ancestor = PreferenceBase::getParentId(ancestor);
        const auto found = m_positions.find(ancestor);
        if (found == m_positions.end()) {
            HVX_LOG_DEBUG('W', "Position of parent (%s) not found.", NameOf(ancestor).c_str());
            return false;
        }
        position = found->second;
        return true;
    }
    const auto current = m_positions.find(id);
    if (current == m_positions.end()) {
        HVX_LOG_DEBUG('E', "Preference not found. Add it first");
        return false;
    }
    // The first check lets position equal the size, which is harmless for nested nodes as it gets
    // overwritten; as a target index it would be one past the end.
    if (position >= m_topLevel.size()) {
        HVX_LOG_DEBUG('W', "Trying to add preference %i to position %i", static_cast<int>(id),
                      static_cast<int>(position));
        return false;
    }
    const unsigned int from = current->second;
    if (from != position) {
        m_topLevel.erase(m_topLevel.begin() + from);
        m_topLevel.insert(m_topLevel.begin() + position, node);
        const unsigned int low = std::min(from, position);
        const unsigned int high = std::max(from, position);
        // Only indexes between the old and new place shift. Moving D from 3 to 1 in A, B, C, D
        // gives A, D, B, C: B goes from 1 to 2 and C from 2 to 3. Moving A from 0 to 2 instead
        // lowers B and C by one.
        for (auto& entry : m_positions) {
            if (entry.second >= low && entry.second <= high)
                entry.second = position < from ? entry.second + 1 : entry.second - 1;
        }
        // The loop shifted the moved node's own entry as well, so it has to be set after the loop.
        m_positions[id] = position;
    }
    return true;
}

// Removes the node with its whole subtree, children first. parentGoing tells a nested call that
// its parent is about to be deleted, so unlinking from it is skipped.
bool PreferenceInfoBase::removeAndDeletePreference(const PreferenceId& id, bool parentGoing)
{
    if (!PreferenceBase::isValidPreference(id)) {
        HVX_LOG_DEBUG('W', "Preference::isValidPreference %s", NameOf(id).c_str());
        return false;
    }
    const auto found = m_nodes.find(id);
    if (found == m_nodes.end()) {
        HVX_LOG_DEBUG('W', "%s not found", NameOf(id).c_str());
        return false;
    }
    Preference* node = found->second;
    if (node != nullptr) {
        const std::list<Preference*> children = node->getChildren();
        for (Preference* child : children) {
            if (child != nullptr)
                removeAndDeletePreference(child->getPreferenceId(), true);
        }
    }
    // The recursion erased other entries only, which leaves this map iterator valid.
    m_nodes.erase(found);
    if (PreferenceBase::isParentPreference(id)) {
        const auto position = m_positions.find(id);
        if (position == m_positions.end()) {
            HVX_LOG_DEBUG('W', "Parent preference %i not found", static_cast<int>(id));
            return false;
        }
        const unsigned int removed = position->second;
        m_positions.erase(position);
        if (removed < m_topLevel.size())
            m_topLevel.erase(m_topLevel.begin() + removed);
        delete node;
        // Closes the gap in the indexes: after removing 1 from A, B, C, the entry of C drops from
        // 2 to 1.
        for (auto& entry : m_positions) {
            if (entry.second > removed)
                --entry.second;
        }
        return true;
    }
    // When the parent stays, it must drop its pointer before the node is deleted, or its children
    // list would point to freed memory.
    if (!parentGoing) {
        const auto parent = m_nodes.find(PreferenceBase::getParentId(id));
        if (parent != m_nodes.end() && parent->second != nullptr)
            parent->second->removeChildPreference(node);
    }
    delete node;
    return true;
}
