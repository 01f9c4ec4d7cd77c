/*
 * Maps each value of the session state message to a numbered attribute and moves it in or out
 * through the base class. The table at the top fixes number, C++ type and encoding once; a setter
 * and its getter name the same entry, so the two directions cannot drift apart. Attributes 4 to 7
 * repeat, one per tunnel, and their getters take the tunnel index as the occurrence to read. A
 * constructor reports through its result argument, which has to be checked before the object is
 * used.
 */
#include "ipc/CStateTlv.h"

namespace {
// These numbers identify the attributes in the message, so sender and receiver must agree on them.
// Give a new field an unused number; renumbering an old one would make a peer with the former
// table miss the value or read it as another field.
constexpr IpcField<STATE> kSessionState{1, IpcEncoding::Fixed};
constexpr IpcField<unsigned> kTunnelCount{2, IpcEncoding::Fixed};
constexpr IpcField<unsigned> kActiveTunnelIndex{3, IpcEncoding::Fixed};
// Fields 4 to 7 form parallel lists: occurrence 0 of each belongs to tunnel 0, occurrence 1 to
// tunnel 1. The values do not name their tunnel, so the order of adding is the only link.
constexpr IpcField<STATE> kTunnelState{4, IpcEncoding::Fixed};
constexpr IpcField<ProtocolVersion> kTunnelProtocolVersion{5, IpcEncoding::Fixed};
constexpr IpcField<ProtocolCipher> kTunnelProtocolCipher{6, IpcEncoding::Fixed};
constexpr IpcField<COMPR_ALGORITHM> kTunnelComprAlgorithm{7, IpcEncoding::Fixed};
constexpr IpcField<STATE> kAggregateTunnelState{8, IpcEncoding::Fixed};
constexpr IpcField<NETENV_STATE> kNetEnvState{9, IpcEncoding::Fixed};
constexpr IpcField<NETCTRL_STATE> kNetCtrlState{10, IpcEncoding::Fixed};
constexpr IpcField<NETWORK_TYPE> kNetType{11, IpcEncoding::Fixed};
constexpr IpcField<MUS_STATUS> kMusStatus{12, IpcEncoding::Fixed};
// With refuseEmpty an empty host is an error rather than an attribute without content, so skip the
// setter when there is no host.
constexpr IpcField<std::string> kMusHostAddr{13, IpcEncoding::Text, {.refuseEmpty = true}};
constexpr IpcField<VPNCON_SUBSTATE> kSessionSubState{14, IpcEncoding::Fixed};
constexpr IpcField<STATE> kMgmtTunSessionState{15, IpcEncoding::Fixed};
constexpr IpcField<VPNCON_SUBSTATE> kMgmtTunSessionSubState{16, IpcEncoding::Fixed};
constexpr IpcField<bool> kUserTunnelStateOnly{17, IpcEncoding::Bool8};
constexpr IpcField<std::string> kMgmtTunSGHostName{18, IpcEncoding::Text, {.refuseEmpty = true}};
constexpr IpcField<bool> kBrowserForCPRemediation{19, IpcEncoding::Bool8};

// Taken from the catalogue entry for this message id, so building a message and checking a
// received one use the same type.
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CStateTlv::MESSAGE_ID);
} // namespace

CStateTlv::CStateTlv(long& result) : CIPCTLV(result, MESSAGE_ID, kType) {}

CStateTlv::CStateTlv(long& result, IIpcResponseCB* requester) : CIPCTLV(result, MESSAGE_ID, kType, requester) {}

CStateTlv::CStateTlv(long& result, const CIpcResponseInfo& request) : CIPCTLV(result, MESSAGE_ID, kType, request) {}

CStateTlv::CStateTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // Check the id only when the base class accepted the frame; otherwise its error code would be
    // overwritten, possibly with success. A frame of another message kind is refused here, since
    // its attribute numbers would mean other things.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CStateTlv::setSessionState(STATE state) { return setField(kSessionState, state); }
long CStateTlv::getSessionState(STATE& state) const { return getField(kSessionState, state); }
long CStateTlv::setTunnelCount(unsigned count) { return setField(kTunnelCount, count); }
long CStateTlv::getTunnelCount(unsigned& count) const { return getField(kTunnelCount, count); }
long CStateTlv::setActiveTunnelIndex(unsigned index) { return setField(kActiveTunnelIndex, index); }
long CStateTlv::getActiveTunnelIndex(unsigned& index) const { return getField(kActiveTunnelIndex, index); }
// Called once per tunnel, in tunnel order. With two tunnels, the second call supplies what
// getTunnelState(1, state) reads.
long CStateTlv::addTunnelState(STATE state) { return setField(kTunnelState, state); }
long CStateTlv::getTunnelState(unsigned tunnel, STATE& state) const { return getField(kTunnelState, state, tunnel); }
long CStateTlv::addTunnelProtocolVersion(ProtocolVersion version) { return setField(kTunnelProtocolVersion, version); }
long CStateTlv::getTunnelProtocolVersion(unsigned tunnel, ProtocolVersion& version) const
{
    return getField(kTunnelProtocolVersion, version, tunnel);
}
// A tunnel skipped here shifts the later ones: if tunnels 0 and 2 add a cipher and tunnel 1 does
// not, the cipher of tunnel 2 is read back as that of tunnel 1.
long CStateTlv::addTunnelProtocolCipher(ProtocolCipher cipher) { return setField(kTunnelProtocolCipher, cipher); }
long CStateTlv::getTunnelProtocolCipher(unsigned tunnel, ProtocolCipher& cipher) const
{
    return getField(kTunnelProtocolCipher, cipher, tunnel);
}
long CStateTlv::addTunnelComprAlgorithm(COMPR_ALGORITHM algorithm)
{
    return setField(kTunnelComprAlgorithm, algorithm);
}
long CStateTlv::getTunnelComprAlgorithm(unsigned tunnel, COMPR_ALGORITHM& algorithm) const
{
    return getField(kTunnelComprAlgorithm, algorithm, tunnel);
}
long CStateTlv::setAggregateTunnelState(STATE state) { return setField(kAggregateTunnelState, state); }
long CStateTlv::getAggregateTunnelState(STATE& state) const { return getField(kAggregateTunnelState, state); }
long CStateTlv::setNetEnvState(NETENV_STATE state) { return setField(kNetEnvState, state); }
long CStateTlv::getNetEnvState(NETENV_STATE& state) const { return getField(kNetEnvState, state); }
long CStateTlv::setNetCtrlState(NETCTRL_STATE state) { return setField(kNetCtrlState, state); }
long CStateTlv::getNetCtrlState(NETCTRL_STATE& state) const { return getField(kNetCtrlState, state); }
long CStateTlv::setNetType(NETWORK_TYPE type) { return setField(kNetType, type); }
long CStateTlv::getNetType(NETWORK_TYPE& type) const { return getField(kNetType, type); }
long CStateTlv::SetMUSStatus(MUS_STATUS status) { return setField(kMusStatus, status); }
long CStateTlv::GetMUSStatus(MUS_STATUS& status) const { return getField(kMusStatus, status); }
long CStateTlv::SetMUSHostAddr(const std::string& host) { return setField(kMusHostAddr, host); }
long CStateTlv::GetMUSHostAddr(std::string& host) const { return getField(kMusHostAddr, host); }
long CStateTlv::setSessionSubState(VPNCON_SUBSTATE subState) { return setField(kSessionSubState, subState); }
long CStateTlv::getSessionSubState(VPNCON_SUBSTATE& subState) const { return getField(kSessionSubState, subState); }
// The management tunnel has its own attributes, 15 and 16, of the same types as 1 and 14, so one
// report can carry both sessions side by side.
long CStateTlv::setMgmtTunSessionState(STATE state) { return setField(kMgmtTunSessionState, state); }
long CStateTlv::getMgmtTunSessionState(STATE& state) const { return getField(kMgmtTunSessionState, state); }
long CStateTlv::setMgmtTunSessionSubState(VPNCON_SUBSTATE subState)
{
    return setField(kMgmtTunSessionSubState, subState);
}
long CStateTlv::getMgmtTunSessionSubState(VPNCON_SUBSTATE& subState) const
{
    return getField(kMgmtTunSessionSubState, subState);
}
long CStateTlv::setUserTunnelStateOnly(bool userTunnelOnly) { return setField(kUserTunnelStateOnly, userTunnelOnly); }
long CStateTlv::getUserTunnelStateOnly(bool& userTunnelOnly) const
{
    return getField(kUserTunnelStateOnly, userTunnelOnly);
}
long CStateTlv::setMgmtTunSGHostName(const std::string& host) { return setField(kMgmtTunSGHostName, host); }
long CStateTlv::getMgmtTunSGHostName(std::string& host) const { return getField(kMgmtTunSGHostName, host); }
long CStateTlv::setACBrowserForCPRemediation(bool useOwnBrowser)
{
    return setField(kBrowserForCPRemediation, useOwnBrowser);
}
long CStateTlv::getACBrowserForCPRemediation(bool& useOwnBrowser) const
{
    return getField(kBrowserForCPRemediation, useOwnBrowser);
}
