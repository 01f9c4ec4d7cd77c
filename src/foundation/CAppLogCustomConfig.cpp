/*
 * Builds a table of verbose levels, one per log component, from a JSON file in the install root.
 * The constructor fills the name and number maps and the all-zero defaults from the static
 * component list, then loads the file over a copy of those defaults. Loading opens the file
 * through a checked descriptor, reads it up to a size cap and parses it as pairs of component name
 * and level. A missing, unreadable or malformed file leaves every component at level 0 and does
 * not stop construction.
 */
#include "foundation/CAppLogCustomConfig.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <stdexcept>
#include <sstream>

#include "foundation/CAppLog.h"
#include "foundation/FileTests.h"
#include "foundation/InstallRoot.h"
#include "foundation/ProtectedPath.h"
#include "platform/PosixFile.h"

namespace {
// Far above any real level list; a larger file is not read into memory.
constexpr size_t kMaxConfigFileSize = 1 << 20;

// A decimal signed 32-bit integer, blanks around it allowed; independent of the
// process locale. Anything else is a malformed file.
int ParseLevel(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    // Text that is empty or all blanks has no first character to parse, so it fails here before
    // the offsets are used.
    if (begin == std::string::npos)
        throw std::runtime_error("conversion of data to type \"int\" failed");
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand: " +2
    // " leaves just "2" to convert.
    if (text[begin] == '+')
        ++begin;
    int value = 0;
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Stopping short of last means trailing text, so "2x" and "1.5" are refused instead of being
    // read as 2 and 1. A number too large for int sets ec.
    if (ec != std::errc() || ptr != last || first == last)
        throw std::runtime_error("conversion of data to type \"int\" failed");
    return value;
}
} // namespace

// Names and numbers are both map keys and must stay unique: a repeated number would replace the
// earlier entry's name. The numbers follow no order and skip 14 and 15. Zero must stay unused,
// because GetComponentID returns it for an unknown name.
const CAppLogCustomConfig::Component CAppLogCustomConfig::sm_componentsList[] = {
    {"vpn_ipsec_ikev2", 1},
    {"vpn_android_ani", 4},
    {"vpn_pbr", 5},
    {"skyrel_config", 6},
    {"vpn_strap", 2},
    {"vpn_network_env", 7},
    {"vpn_curl", 8},
    {"vpn_dtls_mtu", 3},
    {"vpn_saml", 9},
    {"vpn_state", 10},
    {"web_helper", 11},
    {"px_local_policy", 12},
    {"vpn_api", 13},
    {"px_profiles", 16},
    {"shared_access_lock", 17},
    {"vpn_proxy", 18},
    {"file_watcher", 19},
    {"tun_fetcher", 20},
    {"vpn_ipc", 21},
    {"virtual_adapter_mgr", 22},
    {"virtual_adapter_hostbndq", 23},
    {"virtual_adapter_ntwkbndq", 24},
    {"vpn_plap", 25},
    {"certificate", 26},
    {"vpn_impersonate", 27},
    {"process_control", 28},
};
const size_t CAppLogCustomConfig::sm_componentsCount = std::size(CAppLogCustomConfig::sm_componentsList);

CAppLogCustomConfig::CAppLogCustomConfig()
{
    // These maps must be complete before the file is loaded, since loading copies m_defaults and
    // looks names up in m_nameToId.
    for (const Component& c : sm_componentsList) {
        m_nameToId[c.name] = c.number;
        m_idToName[c.number] = c.name;
        m_defaults[c.number] = 0;
    }
    initConfigurationMap();
}

CUST_LOG_COMPONENT CAppLogCustomConfig::GetComponentID(const std::string& name) const
{
    auto it = m_nameToId.find(name);
    return it == m_nameToId.end() ? 0 : it->second;
}

std::string CAppLogCustomConfig::GetComponentName(CUST_LOG_COMPONENT component) const
{
    auto it = m_idToName.find(component);
    return it == m_idToName.end() ? std::string("unknown") : it->second;
}

void CAppLogCustomConfig::initConfigurationMap()
{
    // Both outcomes below leave one entry per component in m_levels, so a second call returns here
    // and the file is not read again.
    if (!m_levels.empty())
        return;
    const long rc = loadConfigurationFromFile(m_levels);
    if (rc == 0) {
        logConfigurationMap();
        return;
    }
    // A missing file is the ordinary case of no customization, so it is not logged as an error;
    // every other failure is.
    if (rc != APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_FOUND)
        HVX_LOG_ERROR("CAppLogCustomConfig::loadConfigurationFromFile", rc);
    m_levels = m_defaults;
}

long CAppLogCustomConfig::getConfigurationFilePath(std::string& path)
{
    path = HvxInstallRoot() + "/" + "debuglogconfig.json";
    return 0;
}

long CAppLogCustomConfig::getConfigurationFileContents(std::string& text)
{
    // Cleared first, so the early error returns hand back no text from an earlier call.
    text.clear();
    std::string path;
    getConfigurationFilePath(path);
    if (!fileExists(path))
        return APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_FOUND;
    if (!fileIsReadable(path)) {
        HVX_LOG_DEBUG('E', "The configuration file for customizing debug logs is empty or is not readable.");
        return APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_READABLE;
    }
    // It raises what the log records: only a file no other user could have
    // written is read, through the descriptor that was checked.
    CScopedFd file;
    // Tells a file that vanished after the fileExists check from one that was refused, so the
    // first still counts as not found.
    bool missing = false;
    if (!OpenCheckedPath(path, false, "debug log configuration", file, &missing))
        return missing ? APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_FOUND
                       : APPLOGCUSTOMCONFIG_ERROR_UNABLE_TO_OPEN_CONFIG_FILE;
    std::vector<unsigned char> bytes;
    const int readRc = ReadWholeFile(file.get(), bytes, kMaxConfigFileSize);
    // The text is filled before the read result is tested, so a caller must go by the return code
    // and not by whether text is empty.
    text.assign(bytes.begin(), bytes.end());
    if (readRc != 0) {
        HVX_LOG_DEBUG('E', "Unable to open the configuration file for customizing debug logs.");
        return APPLOGCUSTOMCONFIG_ERROR_UNABLE_TO_OPEN_CONFIG_FILE;
    }
    return 0;
}

long CAppLogCustomConfig::loadConfigurationFromFile(std::map<CUST_LOG_COMPONENT, CUST_LOG_LEVEL>& levels)
{
    // Starting from the defaults gives level 0 to any component the file does not mention.
    levels = m_defaults;
    std::string text;
    const long rc = getConfigurationFileContents(text);
    if (rc == APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_FOUND) {
        HVX_LOG_DEBUG('I', "Custom debug logging is disabled. Configuration json file is not present.");
        return rc;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("CAppLogCustomConfig::getConfigurationFileContents", rc);
        return rc;
    }
    // An empty file counts as success with all defaults; the JSON parser would throw on it.
    if (text.empty())
        return 0;
    try {
        boost::property_tree::ptree tree;
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
        // The tree stores each scalar as text, so 2 and "2" are read alike. A nested object under
        // a known name has no text of its own, so ParseLevel throws and the whole file is
        // rejected.
        for (const auto& [name, value] : tree) {
            auto it = m_nameToId.find(name);
            // The name is tested before the value is parsed, so a bad value under an unknown name
            // does not reject the file.
            if (it == m_nameToId.end()) {
                HVX_LOG_DEBUG('E', "Skipping entry because of unknown component: %s.", name.c_str());
                continue;
            }
            const int level = ParseLevel(value.data());
            // A number out of range costs only its own component: {"vpn_api": 7, "vpn_ipc": 2}
            // gives component 13 level 0 and component 21 level 2.
            if (level >= 0 && level <= 3) {
                levels[it->second] = level;
            } else {
                HVX_LOG_DEBUG('E', "Unexpected value for component \"%s\". Default value will be used.", name.c_str());
                // The explicit 0 matters when a name occurs twice: it replaces a valid level
                // stored by the earlier entry.
                levels[it->second] = 0;
            }
        }
    } catch (const std::exception& e) {
        HVX_LOG_DEBUG('E', "Failed to parse configuration file (%s).", e.what());
        // Entries ahead of the bad one are already stored, so the map is reset: a malformed file
        // applies as a whole or not at all.
        levels = m_defaults;
        return APPLOGCUSTOMCONFIG_ERROR_UNEXPECTED;
    }
    return 0;
}

void CAppLogCustomConfig::logConfigurationMap()
{
    std::string settings;
    // Walks the static list, so the output keeps that order and not the numeric one. Components at
    // level 0 are left out, as in "vpn_api : 2, vpn_ipc : 1"; with none raised the quotes stay
    // empty.
    for (const Component& c : sm_componentsList) {
        auto it = m_levels.find(c.number);
        if (it == m_levels.end() || it->second < 1 || it->second > 3)
            continue;
        if (!settings.empty())
            settings += ", ";
        settings += c.name;
        settings += " : ";
        settings += std::to_string(it->second);
    }
    HVX_LOG_DEBUG('I', "Custom debug log configuration file settings '%s'", settings.c_str());
}
