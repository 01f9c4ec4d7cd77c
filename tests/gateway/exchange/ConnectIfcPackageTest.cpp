// The package search after the login: slots walked from the configuration
// cookie until the platform folder is found, and the bounds that keep a
// gateway answering in circles from holding the search.
#include <algorithm>

#include "ExchangeFixture.h"

#include "gateway/XmlAggAuthMgr.h"

namespace connect_ifc_package_test {

namespace {

const char* const kSessionToken = "PKG-SESSION-0c7b";

class ConnectIfcPackageTest : public ExchangeFixture {
protected:
    // An exchange brought to the authenticated state by the login dialogue.
    void LogIn(ConnectIfc& exchange, ConnectIfcData& data)
    {
        Prepare(data, "/");
        AggAuth documents;
        data.m_aggAuthRequest = static_cast<const std::string&>(documents.CreateInitXML(AGGAUTH_VERSION_2));
        ASSERT_EQ(exchange.connect(data), 0);
        XmlAggAuthMgr form;
        ASSERT_EQ(documents.processXML(data.getResponseString(), form, false), 0);
        AggAuth::Document reply;
        documents.CreateAuthReplyXML({{"username", "alice"}, {"password", "any"}}, reply);
        data.m_aggAuthRequest = static_cast<const std::string&>(reply);
        ASSERT_EQ(exchange.send(data), 0);
        ASSERT_EQ(exchange.getState(), ConnectIfc::STATE_AUTHENTICATED);
    }
};

TEST_F(ConnectIfcPackageTest, SlotsAreSearchedWithinBounds)
{
    Secret(kSessionToken);
    ASSERT_TRUE(StartSim(R"({"routes": [
        {"when": {"path_suffix": "/index.html", "path_prefix": "/loop/"},
         "reply": {"location": "https://gw.test:{port}/loop/1/index.html"}},
        {"when": {"path_suffix": "/index.html"}, "reply": {"body": "<html>index</html>", "content_type": "text/html"}},
        {"when": {"path": "/pkg/2/Darwin_i386"}, "reply": {"body": "<html>found</html>", "content_type": "text/html"}},
        {"when": {"path_prefix": "/empty/", "path_suffix": "/Darwin_i386"}, "reply": {"status": 204}},
        {"when": {"path_suffix": "/Darwin_i386"}, "reply": {"status": 404}}]})",
                         {"--login", "--session-token", kSessionToken, "--config-cookie", "bu:/pkg&iu:1"}));
    auto exchange = NewExchange();
    ConnectIfcData data;
    LogIn(*exchange, data);
    // The configuration cookie names the package base, not the aggregate configuration.
    data.m_aggAuthFlag = "";

    // Slot 1 lacks the platform folder, slot 2 has it.
    EXPECT_EQ(exchange->getPackageURL(data), Url("/pkg/2"));
    EXPECT_EQ(data.m_lastErrorCode, 0);
    const auto indexes = Requests({Path("/pkg/1/index.html")});
    ASSERT_EQ(indexes.size(), 1u);
    EXPECT_NE(indexes[0].find(std::string("[\"gatrel\",\"") + kSessionToken + "\"]"), std::string::npos)
        << indexes[0];
    EXPECT_EQ(Requests({Path("/pkg/2/Darwin_i386")}).size(), 1u);

    const struct {
        const char* name;
        const char* cookie;
        const char* basePackageUri;
        const char* prefix;
        size_t indexRequests;
        long code;
    } cases[] = {
        // Every folder answers 204: not there; the search ends after its bound.
        {"no content anywhere", "bu:/empty&iu:1", nullptr, "/empty/", 16, 0},
        // The aggregate configuration's base ignores the slot: asked once.
        {"slot ignored", "bu:/pkg&iu:1", "/agg", "/agg/", 1, CTRANSPORT_ERROR_HTTP_RETURNED_ERROR},
        // The index sends the search back to the slot it came from.
        {"index loops", "bu:/loop&iu:1", nullptr, "/loop/", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data.setConfigCookie(c.cookie);
        data.m_aggAuthFlag = c.basePackageUri != nullptr ? "1" : "";
        data.m_basePackageURI = c.basePackageUri != nullptr ? c.basePackageUri : "";
        EXPECT_EQ(exchange->getPackageURL(data), "");
        EXPECT_EQ(data.m_lastErrorCode, c.code);
        const auto asked = Requests({"\"path\":\"" + std::string(c.prefix), "/index.html\""});
        EXPECT_EQ(asked.size(), c.indexRequests);
        // Never the same folder twice.
        std::vector<std::string> paths;
        for (const std::string& line : asked)
            paths.push_back(JsonText(line, "path"));
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
    }
}

} // namespace

}  // namespace connect_ifc_package_test
