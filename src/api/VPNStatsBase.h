#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <ostream>
#include <string>

#include <hvx/foundation/LibraryExport.h>

class CExtensibleStats;
class CManualLock;
class CSessionInfoTlv;
class CStateTlv;
class CStatisticsTlv;
class FirewallInfo;
class ProtocolInfo;
class RouteInfo;
enum STATE : uint32_t;
enum VPNCON_SUBSTATE : uint32_t;
enum NETENV_STATE : uint32_t;
enum NETCTRL_STATE : uint32_t;
enum NETWORK_TYPE : uint32_t;

// The library's picture of the VPN session as the agent reports it: every
// value a display text under its label, plus the tunnels' protocol records,
// the secured and non-secured routes and the firewall rules. The IPC thread
// fills one object; every other reader works on a copy. Applications read;
// what fills and clears the record stays inside the library (HVX_HIDDEN).
class HVX_EXPORT VPNStatsBase {
public:
    using StatMap = std::map<std::string, std::string>;

    VPNStatsBase();
    VPNStatsBase(const VPNStatsBase& other);
    VPNStatsBase& operator=(const VPNStatsBase& other);
    virtual ~VPNStatsBase();

    // A state message: state texts, network status, appliance status and one
    // protocol record per tunnel. The out-parameters get the decoded values.
    // False when reading the last tunnel record failed.
    HVX_HIDDEN bool setStateInfo(CStateTlv* tlv, STATE& state, VPNCON_SUBSTATE& subState, STATE& mgmtState,
                      VPNCON_SUBSTATE& mgmtSubState, NETENV_STATE& netEnv, NETCTRL_STATE& netCtrl,
                      NETWORK_TYPE& netType);
    // A statistics message: time connected, session disconnect, the counters.
    HVX_HIDDEN void setConnectionStatistics(CStatisticsTlv* tlv);
    HVX_HIDDEN void setIndividualStats(CExtensibleStats* stats);
    // A user-tunnel session-info message: addresses, proxy, modes, routes,
    // firewall rules, quarantine and the policy texts.
    HVX_HIDDEN void setSessionInfo(CSessionInfoTlv* tlv);
    // A management-tunnel session-info message: trusted network detection and Always On.
    HVX_HIDDEN void setTNDInfo(CSessionInfoTlv& tlv);
    HVX_HIDDEN void setClientOperatingMode(unsigned mode);
    HVX_HIDDEN bool IsFirewallInfoEqual(VPNStatsBase& other);

    // Time connected 00:00:00, session disconnect "None", every counter 0.
    HVX_HIDDEN bool ClearConnectionStatistics();
    // The counters as above, and the session's addresses, modes, routes and
    // rules forgotten; the gateway name, the states and the modes stay.
    HVX_HIDDEN bool ClearVPNSessionStats();
    // No session: its information is gone and the state reads Disconnected.
    HVX_HIDDEN void setDisconnected();
    bool hasSessionInfo() const;

    // The statistics value of the label (even when empty), else its non-empty
    // session value, else "Not Available". A copy: another thread may change
    // the record meanwhile.
    std::string getStatValue(const std::string& label) const;
    // Into the statistics map.
    HVX_HIDDEN void setStatValue(const std::string& label, const std::string& value);
    // Into the given map (the session map, for the classes that fill it).
    HVX_HIDDEN static void setStatValue(StatMap& map, const std::string& label, const std::string& value);
    // Copies, for the same reason as getStatValue.
    StatMap getStatsMap() const;
    StatMap getSessionStatsMap() const;

    // The records are owned by the statistics; copies are deep and a null
    // record is skipped by every reader.
    std::list<RouteInfo*>& getSecureRoutes();
    std::list<RouteInfo*>& getNonsecureRoutes();
    std::list<ProtocolInfo*>& getProtocolInfo();
    std::list<FirewallInfo*>& getFirewallInfo();
    HVX_HIDDEN void clearProtocolInfo();
    HVX_HIDDEN void clearSecureRoutes();
    HVX_HIDDEN void clearNonSecureRoutes();
    HVX_HIDDEN void clearFirewallInfo();

    // The 47 label texts in table order, ending with a null entry.
    static const char* const* getVpnStatsStringTable();

    // The short report: header and the statistics map.
    void StreamStats(std::ostream& out);
    // The full report.
    friend std::ostream& operator<<(std::ostream& out, VPNStatsBase& stats);

    static const std::string EmptyString;

protected:
    HVX_HIDDEN void init();
    // The translated "Not Available"; looked up on use, so no shared text is
    // written while other threads read it.
    HVX_HIDDEN static std::string NotAvailable();
    // One recursive lock for every statistics object of the process.
    HVX_HIDDEN static CManualLock& statsLock();

    StatMap m_statisticsMap;
    StatMap m_sessionMap;
    std::string m_lastStateText;
    std::string m_lastMgmtStateText;
    bool m_bHasSessionInfo = false;
    std::list<RouteInfo*> m_secureRoutes;
    uint16_t m_appliedSecureRoutesV4 = 0;
    uint16_t m_appliedSecureRoutesV6 = 0;
    std::list<RouteInfo*> m_nonsecureRoutes;
    uint16_t m_appliedNonsecureRoutesV4 = 0;
    uint16_t m_appliedNonsecureRoutesV6 = 0;
    std::list<ProtocolInfo*> m_protocolInfo;
    std::list<FirewallInfo*> m_firewallInfo;

private:
    HVX_HIDDEN void synchronizeLists(const VPNStatsBase& other);
    HVX_HIDDEN void readRoutes(CSessionInfoTlv& tlv, bool secured);
    HVX_HIDDEN void readFirewallRules(CSessionInfoTlv& tlv);
};

// Writes the statistics report.
HVX_EXPORT std::ostream& operator<<(std::ostream& out, VPNStatsBase& stats);
