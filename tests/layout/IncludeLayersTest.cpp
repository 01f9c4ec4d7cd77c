// Every `#include "folder/..."` under src/ must follow the layer table of the
// house plan: a lower folder never includes a higher one, except for the few
// files named below. An upward include is a decision written here, never an
// accident; the test names each include it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
const std::set<std::string> kBelowConfig = {"ipc", "net", "crypto", "foundation", "platform"};
const std::set<std::string> kBelowApi = {"api",    "gateway", "connect", "config",
                                         "ipc",    "net",     "crypto",  "foundation", "platform"};

// The folders each folder may include (its own always).
const std::map<std::string, std::set<std::string>> kLayers = {
    {"platform", {}},
    {"foundation", {"platform"}},
    {"net", {"foundation", "platform"}},
    {"crypto", {"foundation", "platform"}},
    {"ipc", {"net", "crypto", "foundation", "platform"}},
    {"config", kBelowConfig},
    {"api", kBelowApi},
    {"gateway", kBelowApi},
    {"connect", kBelowApi},
};

// Files of a higher folder that config may include, because the preferences
// and profiles hold them; they themselves stay low.
const std::set<std::string> kPromptModel = {"api/ConnectPromptInfoBase", "api/ConnectPromptInfo",
                                            "api/PromptEntryBase",       "api/PromptEntry",
                                            "api/ApiUtil"};
// The proxy layer of net speaks the agent's messages, protects credentials and
// builds prompt sets: it is a library of its own above ipc (hvx_net_proxy).
// The certificate facade's distribution points, made as host locators, build
// with it.
const std::set<std::string> kNetProxyLayer = {"net/ProxyIfc",          "net/CHostLocator",
                                              "net/CProxyServer",      "net/CProxyCommonInfo",
                                              "net/CPublicProxies",    "crypto/CCertHelperCDPs"};
// The HTTP transports ask the certificate layer inside each TLS handshake and
// read the preferences and local policy, and the gateway layer's signing
// provider, which calls the transport back, compiles with them: a library of
// their own (hvx_net_transport) above the proxy layer and config, which may
// include what the proxy layer may, plus config and of the gateway layer only
// the provider. Nothing below api includes them.
const std::set<std::string> kNetTransportLayer = {"net/CTransport",   "net/CTransportCurlStatic",
                                                  "net/CHttpSessionCurl", "net/IHttpSession",
                                                  "net/HttpProbe",    "gateway/CryptoProvider"};
// File-signature verification reads signed scripts and XML files through the
// configuration layer's signed-file reader: a library of its own
// (hvx_crypto_filesign) above config, which nothing below api includes.
const std::set<std::string> kFileSignatureLayer = {"crypto/CVerifyFileSignatureCollective",
                                                   "crypto/CVerifyFileSignatureMac",
                                                   "crypto/CVerifyFileSignatureOpenSSL"};
const std::set<std::string> kProfileSections = {"gateway/CertificateMatch", "gateway/CertificateEnrollment"};

std::string Stem(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

struct Include {
    std::string file; // relative to src/
    int line;
    std::string target;
};

// The target of an include line as a path under src/ ("folder/..."), or
// empty: quoted, or <hvx/folder/...> as the public headers include each other.
std::string QuotedInclude(const std::string& line)
{
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#')
        return {};
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0)
        return {};
    at = line.find_first_not_of(" \t", at + 7);
    if (at != std::string::npos && line.compare(at, 5, "<hvx/") == 0) {
        const size_t end = line.find('>', at);
        return end == std::string::npos ? std::string() : line.substr(at + 5, end - at - 5);
    }
    if (at == std::string::npos || line[at] != '"')
        return {};
    const size_t end = line.find('"', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
}

std::vector<Include> IncludesUnder(const fs::path& src, const std::set<std::string>& folders)
{
    std::vector<Include> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file())
            continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".c" && ext != ".inc")
            continue;
        std::ifstream in(entry.path());
        std::string text;
        int line = 0;
        while (std::getline(in, text)) {
            ++line;
            const std::string target = QuotedInclude(text);
            const size_t slash = target.find('/');
            if (slash != std::string::npos && folders.count(target.substr(0, slash)) != 0)
                found.push_back({fs::relative(entry.path(), src).string(), line, target});
        }
    }
    return found;
}

std::string FolderOf(const std::string& path)
{
    return path.substr(0, path.find('/'));
}

// Empty when allowed; otherwise why not.
std::string Refusal(const Include& include)
{
    const std::string from = FolderOf(include.file);
    const std::string to = FolderOf(include.target);
    const std::string fromStem = Stem(include.file);
    const std::string toStem = Stem(include.target);

    if (kNetTransportLayer.count(toStem) != 0 && kNetTransportLayer.count(fromStem) == 0 &&
        (from == "net" || kBelowConfig.count(from) != 0 || from == "config"))
        return "the HTTP transports lie above config: nothing below api includes them";
    if (kNetTransportLayer.count(fromStem) != 0) {
        if (to == "net" || to == "ipc" || to == "crypto" || to == "config" || to == "foundation" ||
            to == "platform" || kPromptModel.count(toStem) != 0 || kNetTransportLayer.count(toStem) != 0)
            return {};
        return "the HTTP transports include nothing above config but the signing provider";
    }
    if (kFileSignatureLayer.count(toStem) != 0 && kFileSignatureLayer.count(fromStem) == 0 &&
        (kBelowConfig.count(from) != 0 || from == "config"))
        return "file-signature verification lies above config: nothing below api includes it";
    if (kFileSignatureLayer.count(fromStem) != 0) {
        if (to == "config" || kBelowConfig.count(to) != 0)
            return {};
        return "file-signature verification includes nothing above config";
    }
    // The prompt model includes nothing above foundation (but itself).
    if (kPromptModel.count(fromStem) != 0) {
        if (to == "foundation" || to == "platform" || kPromptModel.count(toStem) != 0)
            return {};
        return "the prompt model and ApiUtil include nothing above foundation";
    }
    if (kNetProxyLayer.count(fromStem) != 0) {
        if (to == "net" || to == "ipc" || to == "crypto" || to == "foundation" || to == "platform" ||
            kPromptModel.count(toStem) != 0)
            return {};
        return "the net proxy layer includes nothing above ipc but the prompt model";
    }
    // The two profile sections include nothing above config.
    if (kProfileSections.count(fromStem) != 0) {
        if (to == "config" || kBelowConfig.count(to) != 0 || kPromptModel.count(toStem) != 0 ||
            kProfileSections.count(toStem) != 0)
            return {};
        return "CertificateMatch and CertificateEnrollment include nothing above config";
    }
    auto layer = kLayers.find(from);
    if (layer == kLayers.end())
        return "src/" + from + " has no place in the layer table";
    if (to == from || layer->second.count(to) != 0)
        return {};
    if (from == "config" && (kPromptModel.count(toStem) != 0 || kProfileSections.count(toStem) != 0))
        return {};
    if (kLayers.count(to) == 0)
        return "src/" + to + " has no place in the layer table";
    return from + " may not include " + to;
}
} // namespace

TEST(IncludeLayersTest, EverySourceIncludeFollowsTheLayerTable)
{
    const fs::path src = fs::path(HVX_SOURCE_DIR) / "src";
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(src))
        if (entry.is_directory())
            folders.insert(entry.path().filename().string());
    ASSERT_TRUE(folders.count("foundation")) << "no source tree at " << src;

    const std::vector<Include> includes = IncludesUnder(src, folders);
    EXPECT_GT(includes.size(), 100u);
    for (const Include& include : includes) {
        const std::string why = Refusal(include);
        EXPECT_TRUE(why.empty()) << "src/" << include.file << ":" << include.line << " includes \""
                                 << include.target << "\": " << why;
    }
}

TEST(IncludeLayersTest, TheTableRefusesUpwardIncludes)
{
    struct Case {
        const char* file;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"foundation/CAppLog.cpp", "platform/os_log.h", true},
        {"foundation/CProcessApi.cpp", "crypto/IVerifyFileSignature.h", false},
        {"net/URL.cpp", "ipc/CTLV.h", false},
        {"net/ProxyIfc.cpp", "ipc/CStartParameters.h", true},
        {"net/ProxyIfc.cpp", "api/PromptEntry.h", true},
        {"net/CHostLocator.cpp", "config/PreferenceMgr.h", false},
        {"ipc/CTLV.cpp", "net/CIPAddr.h", true},
        {"config/PreferenceInfo.cpp", "api/PromptEntry.h", true},
        {"config/PreferenceInfo.cpp", "api/ClientIfc.h", false},
        {"config/HostInitSettings.cpp", "gateway/CertificateMatch.h", true},
        {"config/HostInitSettings.cpp", "gateway/ConnectIfc.h", false},
        {"api/PromptEntry.cpp", "foundation/SecureString.h", true},
        {"api/PromptEntry.cpp", "config/PreferenceBase.h", false},
        {"gateway/CertificateMatch.cpp", "config/XmlHierarchicalElement.h", true},
        {"gateway/CertificateMatch.cpp", "api/ClientIfc.h", false},
        {"api/ClientIfcInternal.cpp", "connect/ConnectMgr.h", true},
        {"connect/ConnectMgr.cpp", "gateway/ConnectIfc.h", true},
        {"extra/Thing.cpp", "foundation/CAppLog.h", false},
        {"crypto/CCertHelper.cpp", "extra/Thing.h", false},
        {"net/CTransportCurlStatic.cpp", "crypto/CCertHelper.h", true},
        {"net/CTransportCurlStatic.cpp", "gateway/CryptoProvider.h", true},
        {"net/CTransport.cpp", "config/PreferenceMgr.h", true},
        {"net/HttpProbe.cpp", "net/CHttpSessionCurl.h", true},
        {"net/CTransportCurlStatic.cpp", "gateway/ConnectIfc.h", false},
        {"net/CHttpSessionCurl.cpp", "api/ClientIfc.h", false},
        {"gateway/CryptoProvider.cpp", "net/CTransportCurlStatic.h", true},
        {"gateway/CryptoProvider.cpp", "gateway/ConnectIfcData.h", false},
        {"net/URL.cpp", "net/CTransport.h", false},
        {"net/ProxyIfc.cpp", "net/CTransport.h", false},
        {"config/PreferenceMgr.cpp", "net/HttpProbe.h", false},
        {"gateway/ConnectIfc.cpp", "net/CTransportCurlStatic.h", true},
        {"crypto/CVerifyFileSignatureOpenSSL.cpp", "config/CSignFile.h", true},
        {"crypto/CVerifyFileSignatureOpenSSL.cpp", "ipc/CCodeSignTlv.h", true},
        {"crypto/CVerifyFileSignatureCollective.cpp", "crypto/CVerifyFileSignatureMac.h", true},
        {"crypto/CVerifyFileSignatureMac.cpp", "api/ClientIfc.h", false},
        {"crypto/CCertHelper.cpp", "config/CSignFile.h", false},
        {"crypto/CCertHelper.cpp", "net/CHostLocator.h", false},
        {"crypto/CCertHelperCDPs.cpp", "net/CHostLocator.h", true},
        {"crypto/CCertHelperCDPs.cpp", "config/PreferenceMgr.h", false},
        {"config/CSignFile.cpp", "crypto/CVerifyFileSignatureCollective.h", false},
        {"foundation/CProcessApi.cpp", "crypto/CVerifyFileSignatureCollective.h", false},
        {"api/ClientIfcInternalAttach.cpp", "crypto/CVerifyFileSignatureCollective.h", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Refusal({c.file, 1, c.target}).empty(), c.allowed) << c.file << " -> " << c.target;
}
