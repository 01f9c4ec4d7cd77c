#pragma once
// What the XML benchmarks share: the host entry their profiles repeat, and
// their baseline, one parse of a file by libxml2 alone with empty callbacks.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstring>
#include <string>

inline bool PlainLibxml2Sax(const std::string& path)
{
    struct Empty {
        static void StartElement(void*, const xmlChar*, const xmlChar**) {}
        static void EndElement(void*, const xmlChar*) {}
        static void Characters(void*, const xmlChar*, int) {}
    };
    xmlParserCtxtPtr ctxt = xmlCreateFileParserCtxt(path.c_str());
    if (ctxt == nullptr)
        return false;
    xmlSAXHandler handler;
    memset(&handler, 0, sizeof(handler));
    handler.startElement = Empty::StartElement;
    handler.endElement = Empty::EndElement;
    handler.characters = Empty::Characters;
    xmlSAXHandlerPtr saved = ctxt->sax;
    ctxt->sax = &handler;
    const bool ok = xmlParseDocument(ctxt) == 0;
    ctxt->sax = saved;
    xmlFreeParserCtxt(ctxt);
    return ok;
}

// One host entry of a benchmark profile; n makes its name and addresses unique.
inline std::string BenchHostEntry(const std::string& n)
{
    return "<HostEntry>\n"
           "  <HostName>Corp VPN " + n + "</HostName>\n"
           "  <HostAddress>vpn" + n + ".example.com</HostAddress>\n"
           "  <UserGroup>Staff</UserGroup>\n"
           "  <PrimaryProtocol>IPsec</PrimaryProtocol>\n"
           "  <CAURL PromptForChallengePW=\"true\" Thumbprint=\"00" + n + "\">http://ca.example.com/scep</CAURL>\n"
           "  <BackupServerList><HostAddress>vpn" + n + "-b.example.com</HostAddress></BackupServerList>\n"
           "  <CertificatePinList><Pin Subject=\"s\">pin-host-" + n + "</Pin></CertificatePinList>\n"
           "</HostEntry>\n";
}
