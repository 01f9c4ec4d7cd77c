#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/QRNSaxWriter.h"
#include "config/XmlHierarchicalElement.h"

class CCertificateInfoTlv;

// Protocol version of the gateway login dialogue; every request is written
// for one of them.
enum AGGAUTH_VERSION : uint32_t {
    AGGAUTH_VERSION_1 = 1,
    AGGAUTH_VERSION_2 = 2,
};

// Writes one request document of the gateway login dialogue (root
// "config-auth") with the head every request shares: the client's version,
// the device identity and, in version 2, the MAC addresses. One writer per
// document. Attribute values are escaped by the base writer, so values echoed
// from the gateway or taken from the agent never change a document's shape.
class XmlAggAuthWriter : public QRNSaxWriter {
public:
    XmlAggAuthWriter();
    ~XmlAggAuthWriter() override;

    using QRNSaxWriter::startDocument;
    // The declaration, the root start tag and the common head.
    long startDocument(const std::string& client, const std::string& type, AGGAUTH_VERSION version);
    void addVersion(const std::string& who, const std::string& version);
    void addDeviceId(AGGAUTH_VERSION version);
    void addMacAddressList(AGGAUTH_VERSION version);
    void addCapabilities(AGGAUTH_VERSION version);
    void addChildlessElement(const std::string& name, const std::string& text,
                             XmlAttributeList* attributes = nullptr);
    // The element whole: attributes, text and children.
    void addElement(const XmlHierarchicalElement& element);
    // Version 2 only: one "client-cert-chain" per usable entry; null entries
    // and entries missing a required item are skipped (logged).
    void addClientCertChain(const std::vector<const CCertificateInfoTlv*>& certificates, AGGAUTH_VERSION version);

    // The network-monitoring agent's machine id from its machine.json, read
    // anew on every call; GLOBAL_ERROR_UNEXPECTED and an empty id when there
    // is no usable one.
    long identifyZovMachineId(std::string& id);
    // A UUID that boost's string generator reads and that is not the nil UUID.
    static bool isValidUuid(const std::string& text);

    // Written by AggAuth::SetPXIdexParameters on the connect thread, read by
    // every version 2 document on the same thread; no lock.
    static XmlAttributeList sm_deviceIDAttribs;
    // MAC address text to "is the public interface", ordered by text.
    static std::map<std::string, bool> sm_macAddressMap;

#ifdef HVX_TEST_HOOKS
    // Test build only: the machine.json locations are looked up below root
    // (their absolute paths appended to it); an empty root restores them.
    static void SetMachineIdRootForTesting(const std::string& root);
#endif
};
