/*
 * Holds one tunnel's state, protocol, cipher and compression as display texts in a map keyed by
 * label. The translation is done once, in the constructor, so later lookups only read the map.
 */
#include "api/ProtocolInfo.h"

#include "api/AgentIfc.h"
#include "api/ClientIfcBase.h"
#include "api/VPNStats.h"
#include "ipc/CStateTlv.h"
#include "net/CProtocolTranslator.h"

// These strings are the map's keys and are set up at run time, so a ProtocolInfo with static
// storage in another source file could be constructed before them.
const std::string ProtocolInfo::State = "Protocol State: ";
const std::string ProtocolInfo::Protocol = "Protocol: ";
const std::string ProtocolInfo::Cipher = "Protocol Cipher: ";
const std::string ProtocolInfo::Compression = "Protocol Compression: ";
const std::string ProtocolInfo::EmptyString;

namespace {
// The same texts as the label constants above, in the same order. Change both together, or a label
// taken from this table no longer finds its value in the map.
const char* const kStringTable[] = {"Protocol State: ", "Protocol: ", "Protocol Cipher: ", "Protocol Compression: ",
                                    nullptr};
constexpr auto kNetworkAccessible = static_cast<NETENV_STATE>(32);
} // namespace

ProtocolInfo::ProtocolInfo(STATE state, ProtocolVersion version, ProtocolCipher cipher, COMPR_ALGORITHM compression,
                           bool active)
    : m_active(active)
{
    m_protocolMap[State] = ClientIfcBase::getStateText(AgentIfc::convertToVPNState(state), VPNSS_NORMAL,
                                                       kNetworkAccessible, std::string());
    m_protocolMap[Protocol] = VPNStats::getTranslatedLabel(CProtocolTranslator::ProtocolVersionToString(version));
    // Cipher names stay as they are; only the unknown cipher's text is translated.
    const std::string cipherText = CProtocolTranslator::ProtocolCipherToString(cipher);
    m_protocolMap[Cipher] = cipher == 0 ? VPNStats::getTranslatedLabel(cipherText) : cipherText;
    m_protocolMap[Compression] = VPNStats::getTranslatedLabel(CProtocolTranslator::CompressionToString(compression));
}

// A null source gives an inactive tunnel with an empty map, for which each lookup returns
// EmptyString.
ProtocolInfo::ProtocolInfo(const ProtocolInfo* other)
    : m_active(other != nullptr && other->m_active),
      m_protocolMap(other != nullptr ? other->m_protocolMap : std::map<std::string, std::string>())
{
}

const std::string& ProtocolInfo::getProtocolValue(const std::string& label) const
{
    // A lookup with find leaves the map unchanged when the label is unknown.
    const auto found = m_protocolMap.find(label);
    return found != m_protocolMap.end() ? found->second : EmptyString;
}

const char* const* ProtocolInfo::getProtocolInfoStringTable()
{
    return kStringTable;
}
