// Parsing a client profile of 5,000 host entries through the XML layer (empty
// sink, trimming on, as profiles are read) beside plain libxml2 SAX with empty
// callbacks on the same file, and the ratio of the two.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/XmlMgr.h"
#include "config/XmlParser.h"

namespace {

class EmptySink : public XmlMgr {
public:
    void addElement(const std::string&) override {}
    void endElement(const std::string&) override {}
    void setElementValue(const std::string&) override {}
    void addAttribute(const std::string&, const std::string&) override {}
};

std::string MakeProfile(int hosts)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n"
                       "<AutoConnectOnStart UserControllable=\"true\">false</AutoConnectOnStart>\n"
                       "<ProxySettings>Native</ProxySettings>\n</ClientInitialization>\n<ServerList>\n";
    for (int i = 0; i < hosts; ++i) {
        const std::string n = std::to_string(i);
        text += "<HostEntry>\n"
                "  <HostName>Corp VPN " + n + "</HostName>\n"
                "  <HostAddress>vpn" + n + ".example.com</HostAddress>\n"
                "  <UserGroup>Staff</UserGroup>\n"
                "  <PrimaryProtocol>IPsec</PrimaryProtocol>\n"
                "  <CAURL PromptForChallengePW=\"true\" Thumbprint=\"00" + n + "\">http://ca.example.com/scep</CAURL>\n"
                "  <BackupServerList><HostAddress>vpn" + n + "-b.example.com</HostAddress></BackupServerList>\n"
                "  <CertificatePinList><Pin Subject=\"s\">pin-host-" + n + "</Pin></CertificatePinList>\n"
                "</HostEntry>\n";
    }
    text += "</ServerList>\n</Profile>\n";
    return text;
}

const std::string& ProfilePath()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/hvx-bench-profile-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0)
            std::abort();
        close(fd);
        std::ofstream(pattern, std::ios::binary) << MakeProfile(5000);
        return std::string(pattern);
    }();
    return path;
}

void XmlLayer(benchmark::State& state)
{
    EmptySink sink;
    XmlParser parser(&sink, true);
    for (auto _ : state) {
        if (parser.parseFile(ProfilePath()) != 0)
            state.SkipWithError("parse failed");
    }
}

void StartElement(void*, const xmlChar*, const xmlChar**) {}
void EndElement(void*, const xmlChar*) {}
void Characters(void*, const xmlChar*, int) {}

void PlainLibxml2Sax(benchmark::State& state)
{
    xmlInitParser();
    for (auto _ : state) {
        xmlParserCtxtPtr ctxt = xmlCreateFileParserCtxt(ProfilePath().c_str());
        xmlSAXHandler handler;
        memset(&handler, 0, sizeof(handler));
        handler.startElement = StartElement;
        handler.endElement = EndElement;
        handler.characters = Characters;
        xmlSAXHandlerPtr saved = ctxt->sax;
        ctxt->sax = &handler;
        if (xmlParseDocument(ctxt) != 0)
            state.SkipWithError("parse failed");
        ctxt->sax = saved;
        xmlFreeParserCtxt(ctxt);
    }
}

BENCHMARK(XmlLayer)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(PlainLibxml2Sax)->Unit(benchmark::kMillisecond)->MinTime(0.3);

// Keeps the fastest repetition of each benchmark: on a shared machine the
// minimum is the measure least disturbed by other load.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.run_name.function_name;
            const double time = run.GetAdjustedCPUTime();
            if (best.count(name) == 0 || time < best[name])
                best[name] = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> best;
};

} // namespace

int main(int argc, char** argv)
{
    // Repeated and interleaved unless the command line says otherwise, so both
    // sides see the same load.
    std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=15"),
                            const_cast<char*>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double layer = reporter.best["XmlLayer"];
    const double plain = reporter.best["PlainLibxml2Sax"];
    if (layer > 0 && plain > 0)
        std::printf("fastest CPU time per parse: XML layer %.3f ms, plain libxml2 SAX %.3f ms, ratio %.3f "
                    "(target at most 1.5)\n",
                    layer, plain, layer / plain);
    std::remove(ProfilePath().c_str());
    benchmark::Shutdown();
    return 0;
}
