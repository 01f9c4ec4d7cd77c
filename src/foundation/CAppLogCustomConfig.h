/*
 * Maps log components to verbose levels, filled from a JSON file while the object is constructed.
 * A component name resolves to a number, and that number is the key of the level map that
 * GetConfiguration returns. No public method changes the levels afterwards, so an edited file
 * takes effect only in a newly constructed object.
 */
#pragma once
#include <map>
#include <string>

#include "foundation/ResultCodes.h"

using CUST_LOG_COMPONENT = int;
using CUST_LOG_LEVEL = int;

// Components the library asks about.
enum : CUST_LOG_COMPONENT {
    // Each value must equal the number of its entry in sm_componentsList, because levels are
    // stored under the list's numbers; nothing here checks that the two agree.
    CUST_LOG_COMPONENT_STRAP = 2,
    CUST_LOG_COMPONENT_CURL = 8,
    CUST_LOG_COMPONENT_SAML = 9,
    CUST_LOG_COMPONENT_STATE = 10,
    CUST_LOG_COMPONENT_LOCAL_POLICY = 12,
    CUST_LOG_COMPONENT_API = 13,
    CUST_LOG_COMPONENT_PROFILES = 16,
    CUST_LOG_COMPONENT_SHARED_ACCESS_LOCK = 17,
    CUST_LOG_COMPONENT_IPC = 21,
    CUST_LOG_COMPONENT_CERTIFICATE = 26,
};

// Per-component verbose levels, read once from "debuglogconfig.json" in the
// install root.
class CAppLogCustomConfig {
public:
    struct Component {
        const char* name;
        CUST_LOG_COMPONENT number;
    };
    static const Component sm_componentsList[];
    // The array is declared without a bound, so code that sees only this header needs this count
    // to walk it.
    static const size_t sm_componentsCount;

    CAppLogCustomConfig();

    CUST_LOG_COMPONENT GetComponentID(const std::string& name) const;
    std::string GetComponentName(CUST_LOG_COMPONENT component) const;
    // Returns a reference into this object, valid only as long as the object lives.
    const std::map<CUST_LOG_COMPONENT, CUST_LOG_LEVEL>& GetConfiguration() const { return m_levels; }

private:
    void initConfigurationMap();
    long loadConfigurationFromFile(std::map<CUST_LOG_COMPONENT, CUST_LOG_LEVEL>& levels);
    void logConfigurationMap();
    long getConfigurationFilePath(std::string& path);
    long getConfigurationFileContents(std::string& text);

    std::map<std::string, CUST_LOG_COMPONENT> m_nameToId;
    std::map<CUST_LOG_COMPONENT, std::string> m_idToName;
    std::map<CUST_LOG_COMPONENT, CUST_LOG_LEVEL> m_defaults;
    std::map<CUST_LOG_COMPONENT, CUST_LOG_LEVEL> m_levels;
};

HVX_DECLARE_COMMON_CODES(APPLOGCUSTOMCONFIG);
constexpr long APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_READABLE = MakeResultCode(FACILITY_APPLOGCUSTOMCONFIG, 10);
constexpr long APPLOGCUSTOMCONFIG_ERROR_UNABLE_TO_OPEN_CONFIG_FILE = MakeResultCode(FACILITY_APPLOGCUSTOMCONFIG, 11);
// The loader treats this code as "customization is off" and logs it as information, unlike the two
// above.
constexpr long APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_FOUND = MakeResultCode(FACILITY_APPLOGCUSTOMCONFIG, 12);
