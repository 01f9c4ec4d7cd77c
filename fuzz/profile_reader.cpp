// label: config
// The client-profile reader on arbitrary bytes: host entries and the
// client-initialization section with its certificate blocks and trusted
// servers, then everything a profile feeds: the merge into default settings,
// the certificate filters, host descriptions and trusted-server entries.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/SecureTNDServerList.h"
#include "config/XmlParser.h"
#include "config/XmlProfMgr.h"
#include "foundation/CStringUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XmlProfMgr reader;
    XmlParser(&reader, true).parseXml(std::string(reinterpret_cast<const char*>(data), size));
    const std::unique_ptr<HostInitSettings> section(reader.takeHostInitSettings());
    for (const HostProfile& host : reader.takeHostProfiles()) {
        const HostProfile copy(host);
        copy.GetDescription();
    }
    if (const CertificateMatch* match = section->getCertificateMatch()) {
        match->getFormattedMatchKey();
        match->getFormattedExtendedMatchKey();
        match->getFormattedDistinguishedName();
        match->getFormattedTemplateIdentifierMatching();
        match->dump();
    }
    if (const SecureTNDServerList* servers = section->getSecureTNDServerList()) {
        for (const auto& entry : CStringUtils::tokenize(servers->getFormattedPrefValue(), ',')) {
            std::string address;
            unsigned short port = 0;
            std::string hash;
            SecureTNDServerList::getTrustedServerDetails(entry, address, port, hash);
        }
    }
    // Twice, as the profile manager merges every profile into what came before.
    HostInitSettings merged;
    merged.mergeWith(*section);
    merged.mergeWith(*section);
    return 0;
}
