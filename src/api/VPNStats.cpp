#include "api/VPNStats.h"

#include "foundation/MsgCatalog.h"

const std::string VPNStats::State = "Connection State: ";
const std::string VPNStats::TunnelingMode = "Connection Mode (IPv4):";
const std::string VPNStats::TimeConnected = "Time Connected: ";
const std::string VPNStats::BytesSent = "Bytes Sent: ";
const std::string VPNStats::BytesReceived = "Bytes Received: ";

std::string VPNStats::getTranslatedLabel(const std::string& label)
{
    std::string translated;
    MsgCatalog::getMessage(label.c_str(), translated);
    return translated;
}
