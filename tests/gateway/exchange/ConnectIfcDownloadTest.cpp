// Files from the gateway against gateway-sim's static tree: the package's
// downloader script and version file from the slot the search finds, the
// posture module's files with their token cookie, the logout with the
// configuration cookie and its one redirect, and the agent's answers to the
// connect-host notice.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ExchangeFixture.h"

#include "gateway/XmlAggAuthMgr.h"
#include "proxy/ProxyIfc.h"

namespace connect_ifc_download_test {

namespace {

const char* const kSessionToken = "DL-SESSION-91e4";
// With this value the package search asks /pkg/1 first and /pkg/2 next, and the logout goes to
// /pkg/logout. The tree built in SetUp and the paths expected in the tests depend on it, so change
// them together.
const char* const kConfigCookie = "bu:/pkg/&iu:1";
const char* const kPostureToken = "QDK-TOKEN-3b7f";
// Binary on purpose: NUL, high bytes and CR LF must arrive unchanged.
const std::string kScript = std::string("#!/bin/sh\necho fetch\r\n\0\xff\xfe", 22) + std::string(70000, 'x');
// The line end belongs to the expected content: the tests compare the whole response string, so a
// download that trimmed the newline would fail.
const char* const kUpdateFile = "4.10.07012\n";
// The literal is split after \x7f because E is a hexadecimal digit and would otherwise be read as
// part of the escape. The length 7 is given because the NUL after ELF would end the string there:
// one byte, three letters and three more bytes, then 4096 of filling, 4103 in all.
const std::string kStub = std::string("\x7f" "ELF\0\x01\x02", 7) + std::string(4096, '\x90');
const char* const kStubUpdateFile = "posture 4.3.1\n";
const char* const kLibraryList = "libposture.dylib\nlibscan.dylib\n";

// Reads the whole file without any translation of line ends. A file that cannot be opened gives an
// empty string, the same as an empty file, so compare the result with content known not to be
// empty.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Makes the missing parent folders first, since opening a stream for writing creates the file but
// no folder. The stream is a temporary, so the file is flushed and closed when the statement ends
// and the simulator can serve it at once. An existing file is replaced.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives the digest as 64 lower-case hexadecimal digits, or an empty string if the digest cannot be
// computed. Two failed digests would therefore compare equal.
std::string Sha256(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "";
    std::string hex;
    // Room for two digits and the terminating NUL that snprintf writes. The %02x keeps the leading
    // zero, so byte 0x0a becomes "0a" and the text has two digits for each byte.
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

class ConnectIfcDownloadTest : public ExchangeFixture {
protected:
    void SetUp() override
    {
        // The base class goes first: the paths below are built on its m_folder.
        ExchangeFixture::SetUp();
        Secret(kSessionToken);
        Secret(kPostureToken);
        // Slot 1 has an index but no platform folder; slot 2 has both.
        const std::string tree = m_folder / "tree";
        WriteBytes(tree + "/pkg/1/index.html", "<html>1</html>");
        WriteBytes(tree + "/pkg/2/index.html", "<html>2</html>");
        WriteBytes(tree + "/pkg/2/Darwin_i386/index.html", "<html>darwin</html>");
        WriteBytes(tree + "/pkg/2/binaries/tunfetcher.sh", kScript);
        WriteBytes(tree + "/pkg/2/binaries/update.txt", kUpdateFile);
        // The posture files lie under /CACHE/, the prefix that StartTreeSim closes to requests
        // without the token cookie. The version file is in the stub's own folder, the library list
        // one level up.
        WriteBytes(tree + "/CACHE/prelvik/stub/libstub.dylib", kStub);
        WriteBytes(tree + "/CACHE/prelvik/stub/update.txt", kStubUpdateFile);
        WriteBytes(tree + "/CACHE/prelvik/paths.txt", kLibraryList);
        m_downloads = m_folder / "downloads";
        // mkdir fails if the folder already exists, so a passing check means the downloads start
        // in an empty folder open to its owner alone. A fatal failure in SetUp keeps the test body
        // from running.
        ASSERT_EQ(mkdir(m_downloads.c_str(), 0700), 0);
    }

    // The posture files are the gateway's only for the token's holder.
    bool StartTreeSim(const std::string& routes = "")
    {
        // Puts the caller's routes ahead of the fixed one and adds the comma only when there are
        // some, so pass them without a trailing comma; with none the list holds just the 403
        // route. That route matches /CACHE/ requests lacking the prelvik cookie. Requests that no
        // route matches can be answered from the tree given with --files.
        return StartSim(R"({"routes": [)" + routes + (routes.empty() ? "" : ",") +
                            R"({"when": {"path_prefix": "/CACHE/", "cookie": {"prelvik": false}},
                                "reply": {"status": 403}}]})",
                        {"--login", "--session-token", kSessionToken, "--config-cookie", kConfigCookie, "--files",
                         m_folder / "tree"});
    }

    // An exchange after the first request (connected) and, with logIn, after
    // the login (authenticated, the configuration cookie naming the package base).
    void Open(ConnectIfc& exchange, ConnectIfcData& data, bool logIn)
    {
        // The ASSERT macros return from the function they stand in, which must therefore return
        // void. A failure here ends this helper and marks the test as failed, but the calling test
        // body goes on.
        Prepare(data, "/");
        ASSERT_EQ(exchange.connect(data), 0);
        // Stopping here leaves the exchange connected but not authenticated: enough for the
        // posture downloads, too early for the package ones.
        if (!logIn)
            return;
        // One AggAuth object serves both steps: it reads the login form out of the first response,
        // then writes the reply with the user's answers. The reply is sent on the exchange that
        // fetched the form.
        AggAuth documents;
        XmlAggAuthMgr form;
        ASSERT_EQ(documents.processXML(data.getResponseString(), form, false), 0);
        AggAuth::Document reply;
        documents.CreateAuthReplyXML({{"username", "alice"}, {"password", "any"}}, reply);
        data.m_aggAuthRequest = static_cast<const std::string&>(reply);
        ASSERT_EQ(exchange.send(data), 0);
        ASSERT_EQ(exchange.getState(), ConnectIfc::STATE_AUTHENTICATED);
        ASSERT_EQ(data.getConfigCookie(), kConfigCookie);
        // With the flag set, the package base would be taken from the aggregate configuration
        // instead of the cookie, and the search would not walk the slots under /pkg/.
        data.m_aggAuthFlag = "";
    }

    // Fills in what the posture downloads read from the record. The version file is looked for
    // beside stubURL, so the tests steer two of the three downloads with this one argument. The
    // destination path is not set here; the stub download needs it separately.
    void SetPostureData(ConnectIfcData& data, const std::string& stubURL)
    {
        data.m_qdkToken = kPostureToken;
        data.m_qdkTicket = "ticket-1";
        data.m_qdkStubURL = stubURL;
        data.m_qdkStartURL = Url("/CACHE/prelvik/start.html");
    }

    std::string m_downloads;
};

TEST_F(ConnectIfcDownloadTest, PackageFilesComeFromTheSlotTheSearchFinds)
{
    ASSERT_TRUE(StartTreeSim());
    auto exchange = NewExchange();
    ConnectIfcData data;
    Open(*exchange, data, true);
    const std::string script = m_downloads + "/tunfetcher.sh";
    // Needed by getDownloader, which writes to a file. getUpdateFileContent returns its content in
    // the response string and works without a destination.
    data.setDestFilePath(script);

    ASSERT_EQ(exchange->getDownloader(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_DOWNLOADER_SUCCESS);
    EXPECT_EQ(data.m_lastErrorCode, 0);
    // The record is left at the index page of the slot that was found, not at the script's own
    // address. The same is checked after the version file below.
    EXPECT_EQ(data.getURL(), Url("/pkg/2/index.html"));
    EXPECT_EQ(Sha256(ReadBytes(script)), Sha256(ReadBytes(m_folder / "tree/pkg/2/binaries/tunfetcher.sh")));
    // The digests above would also agree if both files were missing, as both would read as empty.
    // Comparing with the constant rules that out.
    EXPECT_EQ(ReadBytes(script), kScript);
    struct stat info {};
    ASSERT_EQ(stat(script.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner, with no execute bit and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Slot 1 was asked for its platform folder and answered 404 before slot 2.
    EXPECT_EQ(Requests({Path("/pkg/1/Darwin_i386")}).size(), 1u);
    EXPECT_EQ(Requests({Path("/pkg/2/Darwin_i386")}).size(), 1u);
    // The single 404 is the one for /pkg/1/Darwin_i386, so the search and the download asked for
    // nothing else that the tree lacks.
    EXPECT_EQ(m_sim.LogLines({GatewaySimProcess::Event("reply"), "\"status\":404"}).size(), 1u);

    ASSERT_EQ(exchange->getUpdateFileContent(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_UPDATE_FILE_SUCCESS);
    EXPECT_EQ(data.getResponseString(), kUpdateFile);
    EXPECT_EQ(data.getURL(), Url("/pkg/2/index.html"));
    EXPECT_EQ(Requests({Path("/pkg/2/binaries/update.txt")}).size(), 1u);
}

TEST_F(ConnectIfcDownloadTest, PackageDownloadsRefusedBeforeAnyFileRequest)
{
    ASSERT_TRUE(StartTreeSim());
    auto connected = NewExchange();
    ConnectIfcData early;
    Open(*connected, early, false);
    // A valid destination is set so that the state is the one reason left for the refusal.
    early.setDestFilePath(m_downloads + "/early.sh");
    EXPECT_EQ(connected->getDownloader(early), CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED);
    EXPECT_EQ(early.m_lastError, "Internal Error (state: not authenticated).");

    auto exchange = NewExchange();
    ConnectIfcData data;
    Open(*exchange, data, true);
    // Someone else's file behind a link in the download folder is never written through it.
    const std::string victim = m_folder / "victim.txt";
    WriteTextFile(victim, "keep");
    // The link sits at a path that the table uses as a destination. Were it followed when the file
    // is opened, the script would overwrite victim.txt, whose content is checked at the end.
    ASSERT_EQ(symlink(victim.c_str(), (m_downloads + "/linked.sh").c_str()), 0);

    // Each row gives the result expected from both package downloads with the same record. A bad
    // destination stops just the downloader, so the version file still gives 0 in the first two
    // rows; a base without a package stops both.
    const struct {
        const char* name;
        const char* destination;
        const char* cookie;
        long downloader;
        long update;
    } cases[] = {
        {"no destination", "", kConfigCookie, CONNECTIFC_ERROR_FILE_NOT_SPECIFIED, 0},
        {"destination is a link", "linked.sh", kConfigCookie, CONNECTIFC_ERROR_FILE_OPEN_FAILED, 0},
        {"no package anywhere", "none.sh", "bu:/none&iu:1", CONNECTIFC_ERROR_DOWNLOADER_NOT_FOUND,
         CONNECTIFC_ERROR_UPDATEFILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty destination stays empty instead of becoming the folder's path with a slash at
        // its end, which would test a different failure.
        data.setDestFilePath(*c.destination != '\0' ? m_downloads + "/" + c.destination : "");
        data.setConfigCookie(c.cookie);
        EXPECT_EQ(exchange->getDownloader(data), c.downloader);
        EXPECT_EQ(data.m_lastErrorCode, c.downloader);
        // Looked at before the version file is asked for, because that call sets a response type
        // of its own.
        EXPECT_EQ(data.getResponseType(), RESPONSE_FAILED);
        EXPECT_EQ(exchange->getUpdateFileContent(data), c.update);
    }
    EXPECT_EQ(ReadBytes(victim), "keep");
    // A destination that cannot be used is refused before the script is requested, so nothing is
    // fetched that could not be stored.
    EXPECT_TRUE(Requests({"tunfetcher.sh"}).empty());
    // Shows that the last row failed after a real search under /none/, not before asking the
    // gateway.
    EXPECT_GE(Requests({"/none/"}).size(), 1u);
}

TEST_F(ConnectIfcDownloadTest, PostureDownloadsCarryTheirCookie)
{
    // The extra route serves one row of the table below: a token with the value "empty" gets a 204
    // for the library list. Other tokens do not match it and get the file from the tree.
    ASSERT_TRUE(StartTreeSim(R"({"when": {"path": "/CACHE/prelvik/paths.txt", "cookie": {"prelvik": "empty"}},
                                  "reply": {"status": 204}})"));
    auto exchange = NewExchange();
    ConnectIfcData data;
    Open(*exchange, data, false);
    SetPostureData(data, Url("/CACHE/prelvik/stub/libstub.dylib"));
    const std::string stub = m_downloads + "/libstub.dylib";
    data.setDestFilePath(stub);

    // The three downloads share one record and the first two put their content into the same
    // response string, so each result is checked before the next call.
    ASSERT_EQ(exchange->getQDKUpdateFileContent(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_UPDATE_FILE_SUCCESS);
    EXPECT_EQ(data.getResponseString(), kStubUpdateFile);
    ASSERT_EQ(exchange->getQdkDllFileContent(data), 0);
    EXPECT_EQ(data.getResponseString(), kLibraryList);
    ASSERT_EQ(exchange->getQDKStub(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_QDK_STUB_SUCCESS);
    EXPECT_EQ(Sha256(ReadBytes(stub)), Sha256(kStub));

    // Each request carried the token once: the header of one never stays for the next.
    const auto asked = Requests({"\"path\":\"/CACHE/"});
    // Three downloads make three requests; a repeated or redirected one would show up here.
    ASSERT_EQ(asked.size(), 3u);
    for (const std::string& line : asked) {
        EXPECT_EQ(CountOf(line, HeaderPair("prelvik", kPostureToken)), 1u) << line;
        EXPECT_EQ(CountOf(line, "[\"Cookie\""), 1u) << line;
    }
    // The version file's address is the stub's with its last part replaced:
    // /CACHE/prelvik/stub/libstub.dylib leads to /CACHE/prelvik/stub/update.txt.
    EXPECT_EQ(Requests({Path("/CACHE/prelvik/stub/update.txt")}).size(), 1u);

    // A second server on a port of its own, there to show that nothing reaches it. Its log must
    // still hold no request after the table has run.
    ASSERT_TRUE(m_secondSim.StartWithScenario("{}", {"--login"})) << m_secondSim.Errors();
    const std::string otherPort = Url("/CACHE/prelvik/stub/libstub.dylib", "gw.test", m_secondSim.Port());
    using Download = long (ConnectIfc::*)(ConnectIfcData&);
    // Each row names the method to call by a member pointer, so one loop covers all three
    // downloads. A null postureError means that the posture error text must stay as it was; of
    // these rows, just the missing stub changes it.
    const struct {
        const char* name;
        std::string stubURL;
        const char* token;
        Download download;
        long result;
        const char* postureError;
    } cases[] = {
        {"stub URL without a folder", "libstub.dylib", kPostureToken, &ConnectIfc::getQDKUpdateFileContent,
         CONNECTIFC_ERROR_NEED_QDK_DATA, nullptr},
        {"missing stub", Url("/CACHE/prelvik/gone/libstub.dylib"), kPostureToken, &ConnectIfc::getQDKStub,
         CTRANSPORT_ERROR_HTTP_RETURNED_ERROR, "Unable to download QDK library. Please try again"},
        {"version file beside a missing stub", Url("/CACHE/prelvik/gone/libstub.dylib"), kPostureToken,
         &ConnectIfc::getQDKUpdateFileContent, CTRANSPORT_ERROR_HTTP_RETURNED_ERROR, nullptr},
        {"library list without content", Url("/CACHE/prelvik/stub/libstub.dylib"), "empty",
         &ConnectIfc::getQdkDllFileContent, CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED, nullptr},
        {"token that would break the header", Url("/CACHE/prelvik/stub/libstub.dylib"), "a;b",
         &ConnectIfc::getQDKStub, CONNECTIFC_ERROR_BAD_PARAMETER, nullptr},
        // The token's cookie goes to the gateway's host only, whatever the gateway names.
        {"stub on another host", Url("/CACHE/prelvik/stub/libstub.dylib", "gw2.test"), kPostureToken,
         &ConnectIfc::getQDKStub, CONNECTIFC_ERROR_HOST_CHANGED, nullptr},
        {"version file beside a stub on another host", Url("/CACHE/prelvik/stub/libstub.dylib", "gw2.test"),
         kPostureToken, &ConnectIfc::getQDKUpdateFileContent, CONNECTIFC_ERROR_HOST_CHANGED, nullptr},
        {"library list after a stub on another host", Url("/CACHE/prelvik/stub/libstub.dylib", "gw2.test"),
         kPostureToken, &ConnectIfc::getQdkDllFileContent, 0, nullptr},
        // Another port is another server, whatever its host's name; that name
        // in other letters is the gateway's.
        {"stub on the gateway's host at another port", otherPort, kPostureToken, &ConnectIfc::getQDKStub,
         CONNECTIFC_ERROR_HOST_CHANGED, nullptr},
        {"version file beside a stub at another port", otherPort, kPostureToken, &ConnectIfc::getQDKUpdateFileContent,
         CONNECTIFC_ERROR_HOST_CHANGED, nullptr},
        {"stub on the gateway's host in capitals", Url("/CACHE/prelvik/stub/libstub.dylib", "GW.TEST"), kPostureToken,
         &ConnectIfc::getQDKStub, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the whole posture data anew for the row. The row's token has to come after it,
        // since the helper puts kPostureToken in.
        SetPostureData(data, c.stubURL);
        data.m_qdkToken = c.token;
        data.resetQdkErrorText();
        // The text after a reset is read and kept instead of being spelled out, so the check holds
        // whatever the default is.
        const std::string untouched = data.getQdkErrorText();
        // The outer parentheses are required: a call binds more tightly than the .* operator.
        EXPECT_EQ(((*exchange).*c.download)(data), c.result);
        EXPECT_EQ(data.m_lastErrorCode, c.result);
        EXPECT_EQ(data.getQdkErrorText(), c.postureError != nullptr ? c.postureError : untouched);
    }
    // The same exchange was used through failures and successes, and still no request gathered a
    // second cookie line.
    for (const std::string& line : Requests({"\"path\":\"/CACHE/"}))
        EXPECT_LE(CountOf(line, "[\"Cookie\""), 1u) << line;
    EXPECT_TRUE(Requests({"gw2.test"}).empty());
    EXPECT_TRUE(m_secondSim.LogLines({GatewaySimProcess::Event("request")}).empty());

    // The stub comes only in the connected state of an SSL connection.
    auto idle = NewExchange();
    // The record still holds the last row's data, which was just accepted on the connected
    // exchange. The refusal can therefore only come from the state of this new exchange.
    EXPECT_EQ(idle->getQDKStub(data), CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED);
}

TEST_F(ConnectIfcDownloadTest, LogoutSendsTheConfigCookieAndFollowsOneRedirect)
{
    ASSERT_TRUE(StartTreeSim());
    auto exchange = NewExchange();
    ConnectIfcData data;
    Open(*exchange, data, true);

    ASSERT_EQ(exchange->requestLogout(data), 0);
    EXPECT_EQ(data.m_lastErrorCode, 0);
    const auto logout = Requests({Path("/pkg/logout")});
    ASSERT_EQ(logout.size(), 1u);
    // The header line of its own; the transport's cookie store may send the gateway's cookies besides.
    const std::string configHeader = HeaderPair("Cookie", std::string("gatrelc=") + kConfigCookie);
    // The configuration cookie must stand in a Cookie line by itself. Were it merged with other
    // cookies into one line, this pair would not be found.
    EXPECT_EQ(CountOf(logout[0], configHeader), 1u) << logout[0];
    EXPECT_NE(logout[0].find("\"method\":\"GET\""), std::string::npos);
    const auto done = Requests({Path("/logout-done")});
    ASSERT_EQ(done.size(), 1u);
    // The configuration cookie is for the logout request alone and must not follow the redirect.
    EXPECT_EQ(done[0].find(configHeader), std::string::npos) << done[0];
    // Unlike the package downloads, the logout leaves the record at the address where the redirect
    // ended.
    EXPECT_EQ(data.getURL(), Url("/logout-done"));

    data.clearConfigCookie();
    EXPECT_EQ(exchange->requestLogout(data), CONNECTIFC_ERROR_NEED_CONFIG_COOKIE);
    EXPECT_EQ(data.m_lastError, "Internal Error (missing config cookie).");
    // The text /logout is found in both /pkg/logout and /logout-done, so 2 is the count from the
    // first logout. The refused second one added no request.
    EXPECT_EQ(Requests({"/logout"}).size(), 2u);
}

TEST_F(ConnectIfcDownloadTest, AgentConnectAnswersMapToTheStopReasons)
{
    using Tlv = CNotifyAgentPreTunnelTlv;
    // No simulator is started in this test: the agent's answer is turned into a result and a
    // record without asking the gateway.
    RecordingOwner owner;
    auto exchange = NewExchange(&owner);
    auto withoutOwner = NewExchange();
    const std::string keep = "untouched";

    // Reasons 0 and 14 lie just outside the accepted range of 1 to 13 and are bad parameters.
    // Reason 13 is accepted and stops the connection, but has no response type or text of its own,
    // so the record's earlier error stays.
    const struct {
        unsigned reason;
        long result;
        ResponseType type;
        const char* text;
        bool display;
    } cases[] = {
        {0, CONNECTIFC_ERROR_BAD_PARAMETER, RESPONSE_FAILED, "untouched", false},
        {1, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_INTERNAL_ERROR,
         "The VPN connection failed due to an unexpected internal error encountered by the VPN client.", false},
        {2, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_DNS_RESOLUTION_FAILED,
         "The VPN connection failed due to unsuccessful domain name resolution.", false},
        {4, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_NOT_SUPPORTED_BY_PROFILE,
         "The IPProtocolSupport profile setting for the specified secure gateway requires an IPv6 connection, but "
         "the secure gateway could only be resolved to an IPv4 address.",
         false},
        {7, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_NO_SOURCE_ADDRESS,
         "The VPN connection to the selected secure gateway requires a routable IPv4 or IPv6 physical adapter "
         "address.",
         false},
        {8, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_IPV6_NOT_SUPPORTED,
         "The IPProtocolSupport profile setting for the selected secure gateway requires an IPv6 connection, which "
         "is not supported on this operating system.",
         false},
        {9, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_NO_NETWORK,
         "Could not connect to server.  Please verify Internet connectivity and server address.", false},
        {10, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_CAPTIVE_PORTAL, "captive portal", true},
        {11, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_LOCAL_PROXY_NOT_ALLOWED,
         "The VPN connection is not allowed via a local proxy. This can be changed through Veltrane Halvex profile "
         "settings.",
         false},
        {12, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_CONNECT_ALREADY_PENDING,
         "Another connection is already pending, the VPN connection is not possible at this time.", false},
        {13, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_FAILED, "untouched", false},
        {14, CONNECTIFC_ERROR_BAD_PARAMETER, RESPONSE_FAILED, "untouched", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ConnectIfcData data;
        // The text and the code 7 are marks that show whether the call wrote an error. The record
        // is new for each row, so nothing carries over from the row before.
        data.setLastError(keep.c_str(), 7, false);
        EXPECT_EQ(exchange->processNotifyAgentConnectResponse(false, static_cast<Tlv::CONNECT_STOP_REASON>(c.reason),
                                                              "", "", "", "PUB", "DH", false, false, false, data),
                  c.result);
        EXPECT_EQ(data.getResponseType(), c.type);
        EXPECT_EQ(data.m_lastError, c.text);
        // An answer with a response type of its own replaces the code: reason 2 gives
        // GLOBAL_ERROR_UNKNOWN. Reasons 0, 13 and 14 leave the 7.
        EXPECT_EQ(data.m_lastErrorCode, c.type != RESPONSE_FAILED ? GLOBAL_ERROR_UNKNOWN : 7);
        EXPECT_EQ(data.m_bLastErrorCaptivePortal, c.display);
        EXPECT_EQ(data.getResponseString(),
                  c.type != RESPONSE_FAILED ? ConnectIfcData::GetResponseTypeString(c.type) : "");
        // The keys are kept in every row, even where the reason is refused as a bad parameter, so
        // storing them does not depend on the outcome.
        EXPECT_EQ(data.m_strapPubKey, "PUB");
        EXPECT_EQ(data.m_strapDHPubKey, "DH");
    }

    // Without an owner the captive portal gets the service provider's text.
    ConnectIfcData portal;
    EXPECT_EQ(withoutOwner->processNotifyAgentConnectResponse(false, Tlv::CONNECT_STOP_REASON_CAPTIVE_PORTAL, "", "",
                                                              "", "", "", false, false, false, portal),
              CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT);
    EXPECT_EQ(portal.m_lastError, "You need to log on with the service provider before you can establish a VPN "
                                     "session. You can try this by visiting any website with your browser.");
    EXPECT_TRUE(portal.m_bLastErrorCaptivePortal);

    // Through a proxy over SSL only a failure the proxy cannot get round stops the connection.
    ConnectIfcData proxied;
    // The calls from here to the end share this record on purpose: each one starts from the proxy
    // and flags that the previous answers left in it.
    proxied.m_protocolType = PROTOCOL_TYPE_SSL;
    EXPECT_EQ(exchange->processNotifyAgentConnectResponse(false, Tlv::CONNECT_STOP_REASON_NAME_RESOLUTION_FAILED, "",
                                                          "", "proxy.test:3128", "", "", true, true, true, proxied),
              0);
    EXPECT_EQ(proxied.getCachedProxyString(), "proxy.test:3128");
    EXPECT_TRUE(proxied.m_bProxyNotAllowedWithAlwaysOn);
    EXPECT_TRUE(proxied.m_bProxyMayBeRequired);
    // The name-resolution stop was passed over, so it leaves no response type behind, although the
    // proxy string and both flags were taken from the same answer.
    EXPECT_EQ(proxied.getResponseType(), RESPONSE_FAILED);
    EXPECT_EQ(exchange->processNotifyAgentConnectResponse(false, Tlv::CONNECT_STOP_REASON_SERVER_UNREACHABLE, "", "",
                                                          "proxy.test:3128", "", "", false, false, true, proxied),
              CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT);
    EXPECT_EQ(proxied.getResponseType(), RESPONSE_NO_NETWORK);

    // The agent found no proxy: the connection goes direct, and the addresses it gives are kept.
    EXPECT_EQ(exchange->processNotifyAgentConnectResponse(true, Tlv::CONNECT_STOP_REASON_INVALID, "192.0.2.7",
                                                          "2001:db8::7", "", "", "", false, false, true, proxied),
              0);
    // The empty proxy string of this answer replaces the one cached by the first call, and the
    // record now holds a proxy object of type none.
    EXPECT_EQ(proxied.getCachedProxyString(), "");
    ASSERT_TRUE(proxied.hasProxy());
    EXPECT_EQ(proxied.getProxy()->getProxyType(), PROXY_TYPE_NONE);
    EXPECT_EQ(proxied.getPeerPrimaryAddr().getIPAddrStr(), std::string("192.0.2.7"));
    // The address comes back parsed and written anew, with its hexadecimal letters in capitals, so
    // it differs from the text that was passed in.
    EXPECT_EQ(proxied.getPeerSecondaryAddr().getIPAddrStr(), std::string("2001:DB8::7"));
    // The flag was set by the first answer and must not outlast later ones that pass false.
    EXPECT_FALSE(proxied.m_bProxyNotAllowedWithAlwaysOn);
    // With the proxy now direct, a name-resolution stop is acted upon.
    EXPECT_EQ(exchange->processNotifyAgentConnectResponse(false, Tlv::CONNECT_STOP_REASON_NAME_RESOLUTION_FAILED, "",
                                                          "", "", "", "", false, false, false, proxied),
              CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT);
    EXPECT_EQ(proxied.getResponseType(), RESPONSE_DNS_RESOLUTION_FAILED);
}

TEST_F(ConnectIfcDownloadTest, ThroughAProxyOnlyFailuresItCannotGetRoundStopTheConnection)
{
    using Tlv = CNotifyAgentPreTunnelTlv;
    RecordingOwner owner;
    auto exchange = NewExchange(&owner);
    // Over SSL through a proxy: internal errors, no network and a captive
    // portal stop it; everything else lets it go on through the proxy.
    for (unsigned reason = 1; reason <= 13; ++reason) {
        SCOPED_TRACE(reason);
        ConnectIfcData data;
        data.m_protocolType = PROTOCOL_TYPE_SSL;
        // These three of the 13 reasons stop the connection; the other ten return 0. Reason 11,
        // for example, is a denial in the table of the test above, where no proxy is given, but
        // not here.
        const bool stops = reason == 1 || reason == 9 || reason == 10;
        EXPECT_EQ(exchange->processNotifyAgentConnectResponse(false, static_cast<Tlv::CONNECT_STOP_REASON>(reason), "",
                                                              "", "proxy.test:3128", "", "", false, false, true, data),
                  stops ? CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT : 0);
        const ResponseType expected = reason == 1    ? RESPONSE_INTERNAL_ERROR
                                      : reason == 9  ? RESPONSE_NO_NETWORK
                                      : reason == 10 ? RESPONSE_CAPTIVE_PORTAL
                                                     : RESPONSE_FAILED;
        EXPECT_EQ(data.getResponseType(), expected);
        // The mark for a captive portal belongs to reason 10 alone and must not appear with the
        // other two stops.
        EXPECT_EQ(data.m_bLastErrorCaptivePortal, reason == 10);
        if (reason == 1) {
            EXPECT_EQ(data.m_lastError, "The VPN connection failed due to an unexpected internal error encountered "
                                        "by the VPN client.");
        }
        if (reason == 10) {
            EXPECT_EQ(data.m_lastError, "captive portal");
        }
    }
    // Over IPsec the proxy changes nothing: a name-resolution stop stops it.
    ConnectIfcData ipsec;
    // The proxy string is the same as in the loop, so the protocol is what makes the difference:
    // over SSL this reason returned 0.
    ipsec.m_protocolType = PROTOCOL_TYPE_IPSEC;
    EXPECT_EQ(exchange->processNotifyAgentConnectResponse(false, Tlv::CONNECT_STOP_REASON_NAME_RESOLUTION_FAILED, "",
                                                          "", "proxy.test:3128", "", "", false, false, true, ipsec),
              CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT);
    EXPECT_EQ(ipsec.getResponseType(), RESPONSE_DNS_RESOLUTION_FAILED);
}

} // namespace

}  // namespace connect_ifc_download_test
