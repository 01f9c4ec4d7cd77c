// Parsing a client profile of 5,000 host entries through the XML layer (empty
// sink, trimming on, as profiles are read) beside plain libxml2 SAX with empty
// callbacks on the same file, the parses interleaved in one run.
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "XmlBenchSupport.h"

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
        text += BenchHostEntry(n);
    }
    text += "</ServerList>\n</Profile>\n";
    return text;
}

// Writes the profile to a new temporary file; its path, or empty on failure.
std::string MakeProfileFile(int hosts)
{
    char pattern[] = "/tmp/hvx-bench-profile-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        return std::string();
    close(fd);
    std::ofstream out(pattern, std::ios::binary);
    out << MakeProfile(hosts);
    out.flush();
    return out.good() ? std::string(pattern) : std::string();
}

} // namespace

int main()
{
    const Comparison what{"xml_profile", "XML layer parse", "plain libxml2 SAX", Comparison::MeasuredAtMost, 1.5};
    xmlInitParser();
    const std::string path = MakeProfileFile(5000);
    if (path.empty())
        return Report(what, {}, false);
    EmptySink sink;
    XmlParser parser(&sink, true);
    Samples samples;
    const bool completed = Interleave(
        61, 3,
        [&] {
            bool ok = true;
            const double ns = TimeBatch(1, [&] { ok = parser.parseFile(path) == 0; });
            return ok ? ns : -1;
        },
        [&] {
            bool ok = true;
            const double ns = TimeBatch(1, [&] { ok = PlainLibxml2Sax(path); });
            return ok ? ns : -1;
        },
        samples);
    std::remove(path.c_str());
    return Report(what, samples, completed);
}
