#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "foundation/CManualLock.h"

class ProtocolInfo;
class CSessionInfoTlv;
class CStateTlv;
class CStatisticsTlv;
enum STATE : uint32_t;
enum VPNCON_SUBSTATE : uint32_t;
enum NETENV_STATE : uint32_t;
enum NETCTRL_STATE : uint32_t;
enum NETWORK_TYPE : uint32_t;

// The library's picture of the VPN session as the agent reports it: every
// value a display text under its label. Copies go to the application.
class VPNStatsBase {
public:
    VPNStatsBase();
    VPNStatsBase(const VPNStatsBase& other);
    VPNStatsBase& operator=(const VPNStatsBase& other);
    virtual ~VPNStatsBase();

    bool setStateInfo(CStateTlv* tlv, STATE& state, VPNCON_SUBSTATE& subState, STATE& mgmtState,
                      VPNCON_SUBSTATE& mgmtSubState, NETENV_STATE& netEnv, NETCTRL_STATE& netCtrl,
                      NETWORK_TYPE& netType);
    void setConnectionStatistics(CStatisticsTlv* tlv);
    void setSessionInfo(CSessionInfoTlv* tlv);
    void setTNDInfo(CSessionInfoTlv& tlv);
    bool ClearVPNSessionStats();
    void setDisconnected();
    bool hasSessionInfo() const;

    // The statistics value of the label (even when empty), else its non-empty
    // session value, else "Not Available". A copy: another thread may change
    // the record meanwhile.
    std::string getStatValue(const std::string& label) const;
    // Into the statistics map.
    void setStatValue(const std::string& label, const std::string& value);
    // Into the given map (the session map, for the classes that fill it).
    static void setStatValue(std::map<std::string, std::string>& map, const std::string& label,
                             const std::string& value);

    // One record per tunnel, owned by the statistics; copies are deep and a
    // null record is skipped by every reader.
    std::list<ProtocolInfo*>& getProtocolInfo();
    void clearProtocolInfo();

protected:
    std::map<std::string, std::string> m_statisticsMap;
    std::map<std::string, std::string> m_sessionMap;
    std::list<ProtocolInfo*> m_protocolInfo;

    // One recursive lock for every statistics object of the process.
    static CManualLock& statsLock();
};
