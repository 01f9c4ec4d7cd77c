/*
 * Builds a login request as a stream of start, text and end calls on the base SAX writer.
 * startDocument opens the root and writes the common head; the caller then adds the parts its
 * request needs. The version argument decides what is written: several parts appear only in
 * version 2 and are left out without an error otherwise. The device attributes and MAC addresses
 * come from static members, so they have to be filled before a version 2 document is started. The
 * machine id is read from disk while the head is written.
 */
#include "gateway/XmlAggAuthWriter.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "foundation/CAppLog.h"
#include "ipc/CCertificateInfoTlv.h"
#include "net/PXUserAgent.h"
#include "platform/PosixFile.h"

#ifdef HVX_TEST_HOOKS
#include <mutex>
#endif

XmlAttributeList XmlAggAuthWriter::sm_deviceIDAttribs;
std::map<std::string, bool> XmlAggAuthWriter::sm_macAddressMap;

namespace {

// Where the network-monitoring agent keeps its machine id, first found wins.
const char* const kMachineIdFiles[] = {
    "/Library/Application Support/Veltrane/Veltrane Halvex/Vistrel Endpoint Agent/machine.json",
    "/Library/Application Support/Vistrel/Endpoint Agent/machine.json",
};
// A machine.json is a few hundred bytes; anything far larger is not one.
constexpr size_t kMachineIdFileLimit = 1024 * 1024;

// Sent in this order, one "auth-method" element each, as the capabilities of a version 2 request.
const char* const kAuthMethods[] = {"multiple-cert", "single-sign-on", "single-sign-on-v2",
                                    "single-sign-on-external-browser"};

#ifdef HVX_TEST_HOOKS
std::mutex g_machineIdRootLock;
std::string g_machineIdRoot;
#endif

std::string MachineIdFile(const char* path)
{
#ifdef HVX_TEST_HOOKS
    std::lock_guard<std::mutex> lock(g_machineIdRootLock);
    return g_machineIdRoot + path;
#else
    return path;
#endif
}

// Overwrites the values only; the attribute names stay.
void WipeValues(XmlAttributeList& attributes)
{
    for (auto& attribute : attributes)
        SecureString<std::string>::Reset(attribute.second);
}

} // namespace

#ifdef HVX_TEST_HOOKS
void XmlAggAuthWriter::SetMachineIdRootForTesting(const std::string& root)
{
    std::lock_guard<std::mutex> lock(g_machineIdRootLock);
    g_machineIdRoot = root;
}
#endif

XmlAggAuthWriter::XmlAggAuthWriter() : QRNSaxWriter("", "", "config-auth") {}

XmlAggAuthWriter::~XmlAggAuthWriter() = default;

long XmlAggAuthWriter::startDocument(const std::string& client, const std::string& type, AGGAUTH_VERSION version)
{
    XmlAttributeList attributes{{"client", client}, {"type", type}};
    if (version == AGGAUTH_VERSION_2)
        attributes.emplace_back("aggregate-auth-version", "2");
    // The root has to be open before the head elements can go inside it. Only the result of
    // opening it is returned; the additions below report nothing.
    const long result = startDocument(&attributes);
    addVersion("vpn", PXUserAgent::GetLibraryVersion());
    addDeviceId(version);
    addMacAddressList(version);
    return result;
}

void XmlAggAuthWriter::addVersion(const std::string& who, const std::string& version)
{
    XmlAttributeList attributes{{"who", who}};
    addChildlessElement("version", version, &attributes);
}

void XmlAggAuthWriter::addDeviceId(AGGAUTH_VERSION version)
{
    if (version != AGGAUTH_VERSION_2) {
        addChildlessElement("device-id", "mac-intel");
        return;
    }
    // Works on a copy, so the machine id added below does not pile up in the shared list from one
    // document to the next.
    XmlAttributeList attributes = sm_deviceIDAttribs;
    std::string machineId;
    // A missing machine id is no obstacle: the element is then written with the shared attributes
    // alone.
    if (identifyZovMachineId(machineId) == 0)
        attributes.emplace_back("zov-machine-id", machineId);
    addChildlessElement("device-id", "mac-intel", &attributes);
}

void XmlAggAuthWriter::addMacAddressList(AGGAUTH_VERSION version)
{
    if (version != AGGAUTH_VERSION_2 || sm_macAddressMap.empty())
        return;
    startElement("mac-address-list", nullptr);
    // The map is ordered by address text, so the same set of addresses gives the same order in
    // each document.
    for (const auto& [address, isPublic] : sm_macAddressMap) {
        XmlAttributeList attributes;
        if (isPublic)
            attributes.emplace_back("public-interface", "true");
        addChildlessElement("mac-address", address, &attributes);
    }
    endElement("mac-address-list");
}

void XmlAggAuthWriter::addCapabilities(AGGAUTH_VERSION version)
{
    if (version != AGGAUTH_VERSION_2)
        return;
    startElement("capabilities", nullptr);
    for (const char* method : kAuthMethods)
        addChildlessElement("auth-method", method);
    endElement("capabilities");
}

void XmlAggAuthWriter::addChildlessElement(const std::string& name, const std::string& text,
                                           XmlAttributeList* attributes)
{
    // Start, text and end must come in this order and in one go, so that the element closes before
    // the next one opens.
    startElement(name, attributes);
    characters(text);
    endElement(name);
}

void XmlAggAuthWriter::addElement(const XmlHierarchicalElement& element)
{
    XmlAttributeList attributes;
    element.getAttributesList(attributes);
    startElement(element.getElementName(), &attributes);
    // The tree may hold secrets such as session tokens, so this copy of the values is wiped as
    // soon as the start tag has been handed over.
    WipeValues(attributes);
    SecureString<std::string> text(element.getElementValue());
    characters(text);
    // Recurses once per level of the tree. The element's text goes out ahead of all its children,
    // so text that stood between two children in the source moves to the front.
    for (const XmlHierarchicalElement* child : element.getChildElements())
        addElement(*child);
    endElement(element.getElementName());
}

void XmlAggAuthWriter::addClientCertChain(const std::vector<const CCertificateInfoTlv*>& certificates,
                                          AGGAUTH_VERSION version)
{
    if (version != AGGAUTH_VERSION_2)
        return;
    typedef CCertificateInfoTlv Info;
    for (const Info* info : certificates) {
        if (info == nullptr)
            continue;
        // One required item of the entry; a missing one is logged.
        const auto item = [info](bool (Info::*has)() const, long (Info::*get)(std::string&) const,
                                 std::string& value, const char* missing) {
            if ((info->*has)() && (info->*get)(value) == 0)
                return true;
            HVX_LOG_DEBUG('E', "%s", missing);
            return false;
        };
        // Stays false when the entry does not carry the flag, so such an entry takes the full form
        // with certificate and signature. A flag that is present but unreadable skips the entry.
        bool viaProtocol = false;
        if (info->HasCertExchangedViaProtocol() && info->GetCertExchangedViaProtocol(viaProtocol) != 0) {
            HVX_LOG_DEBUG('W', "Failed to retrieve the value for client-cert-exchanged-via-protocol. Will continue.");
            continue;
        }
        std::string store;
        if (!item(&Info::HasCertStoreMultiCertAuth, &Info::GetCertStoreMultiCertAuth, store,
                  "cert-store attribute is required for the client-cert-chain."))
            continue;
        XmlAttributeList chainAttributes{{"cert-store", store}};
        // A certificate already exchanged by the protocol itself is only mentioned by an empty
        // marker element. Neither certificate nor signature is required of such an entry.
        if (viaProtocol) {
            startElement("client-cert-chain", &chainAttributes);
            addChildlessElement("client-cert-sent-via-protocol", "");
            endElement("client-cert-chain");
            continue;
        }
        // All four items are fetched before the start tag is written. An entry that turns out
        // incomplete can then be skipped without leaving a half-written element in the document.
        // The checks stop at the first missing item, so one message is logged per skipped entry.
        std::string certificate, format, signature, algorithm;
        if (!item(&Info::HasCertBase64, &Info::GetCertBase64, certificate,
                  "client-cert is required for the client-cert-chain") ||
            !item(&Info::HasCertFormat, &Info::GetCertFormat, format,
                  "cert-format attribute is required for the client-cert") ||
            !item(&Info::HasCertAuthSignatureBase64, &Info::GetCertAuthSignatureBase64, signature,
                  "client-cert-auth-signature is required for the client-cert-chain") ||
            !item(&Info::HasCertAuthSignatureHashAlg, &Info::GetCertAuthSignatureHashAlg, algorithm,
                  "hash-algorithm-chosen attribute is required for the client-cert-auth-signature"))
            continue;
        startElement("client-cert-chain", &chainAttributes);
        XmlAttributeList certificateAttributes{{"cert-format", format}};
        addChildlessElement("client-cert", certificate, &certificateAttributes);
        XmlAttributeList signatureAttributes{{"hash-algorithm-chosen", algorithm}};
        addChildlessElement("client-cert-auth-signature", signature, &signatureAttributes);
        endElement("client-cert-chain");
    }
}

long XmlAggAuthWriter::identifyZovMachineId(std::string& id)
{
    id.clear();
    std::string path;
    std::string json;
    for (const char* location : kMachineIdFiles) {
        const std::string candidate = MachineIdFile(location);
        const int rc = ReadWholeFile(candidate, json, kMachineIdFileLimit);
        // Only these three codes move on to the next location. Another read error ends the search,
        // and so does a file that is read but proves unusable below: the second location is not a
        // fallback for a damaged first one.
        if (rc == ENOENT || rc == ENOTDIR || rc == EINVAL)
            continue; // absent, or not a regular file: try the next one
        if (rc != 0) {
            HVX_LOG_DEBUG('E', "Vistrel machine ID file doesn't exist or is corrupted: %s",
                          (candidate + ": " + strerror(rc)).c_str());
            return GLOBAL_ERROR_UNEXPECTED;
        }
        path = candidate;
        break;
    }
    // path is set only after a successful read, so an empty one means that no location had a file.
    if (path.empty()) {
        HVX_LOG_DEBUG('I', "Vistrel machine ID not found");
        return GLOBAL_ERROR_UNEXPECTED;
    }

    std::string machineId;
    try {
        std::istringstream in(json);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(in, tree);
        // Throws when the key is missing, which the handler below treats like malformed JSON.
        machineId = tree.get<std::string>("machineId");
    } catch (const std::exception& e) {
        HVX_LOG_DEBUG('E', "Failed to parse Vistrel machine JSON: %s", e.what());
        return GLOBAL_ERROR_UNEXPECTED;
    }
    if (!isValidUuid(machineId)) {
        HVX_LOG_DEBUG('W', "Not a valid UUID retrieved from Vistrel.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    // Assigned only after every check has passed, so the id cleared at the start stays empty on
    // failure. The text is passed on as the file spells it, not in a normalised form.
    id = machineId;
    return 0;
}

bool XmlAggAuthWriter::isValidUuid(const std::string& text)
{
    try {
        // The generator throws on text it cannot read, hence the handler; the nil UUID parses
        // without error and has to be ruled out separately.
        const boost::uuids::uuid uuid = boost::uuids::string_generator()(text);
        return !uuid.is_nil();
    } catch (const std::exception& e) {
        HVX_LOG_DEBUG('W', "Invalid Vistrel UUID string '%s' threw error: %s", text.c_str(), e.what());
        return false;
    }
}
