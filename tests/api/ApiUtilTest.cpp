/*
 * Checks the small ApiUtil helpers for text formatting, container copies and client type names
 * against exact results.
 */
#include "apitypes/ApiUtil.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

namespace {

TEST(ApiUtilTest, FormatCutsAt127Characters)
{
    EXPECT_EQ(ApiUtil::format("%s=%d", "port", 443), "port=443");
    // Well over the limit: 300 characters go in and 127 come out, with the rest dropped silently.
    const std::string longText(300, 'x');
    EXPECT_EQ(ApiUtil::format("%s", longText.c_str()), std::string(127, 'x'));
}

TEST(ApiUtilTest, CopiesReplaceTheTarget)
{
    std::map<std::string, std::string> mapTarget{{"stale", "1"}};
    ApiUtil::ApiStringMapCopy({{"a", "1"}, {"b", "2"}}, mapTarget);
    EXPECT_EQ(mapTarget, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

    std::list<std::string> listTarget{"stale"};
    // Unsorted and with a repeated "b", so a copy that sorted or removed duplicates would fail.
    ApiUtil::ApiStringListCopy({"b", "a", "b"}, listTarget);
    EXPECT_EQ(listTarget, (std::list<std::string>{"b", "a", "b"}));
    // Copying onto itself keeps the elements.
    ApiUtil::ApiStringListCopy(listTarget, listTarget);
    // A copy that cleared its target before reading the source would leave 0 elements here.
    EXPECT_EQ(listTarget.size(), 3u);
}

TEST(ApiUtilTest, ClientTypeTexts)
{
    EXPECT_EQ(ApiUtil::getClientTypeStr(CLIENT_TYPE_GUI), "Client Type GUI");
    EXPECT_EQ(ApiUtil::getClientTypeStr(CLIENT_TYPE_GUI_SBL), "Client Type SBL GUI");
    EXPECT_EQ(ApiUtil::getClientTypeStr(CLIENT_TYPE_CLI), "Client Type CLI");
    EXPECT_EQ(ApiUtil::getClientTypeStr(CLIENT_TYPE_MGMT), "Client Type Management");
    // A number without a text of its own gets the fallback.
    EXPECT_EQ(ApiUtil::getClientTypeStr(static_cast<ClientType>(4)), "Client Type Unknown");
}

} // namespace
