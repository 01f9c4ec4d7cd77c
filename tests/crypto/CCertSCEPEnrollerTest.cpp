// The enrollment driver's subject-name builder: NAME=value attributes in,
// DER out, checked by decoding the DER with OpenSSL.
#include "crypto/CCertSCEPEnroller.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {

std::string OneLine(const std::vector<unsigned char>& der)
{
    const unsigned char* cursor = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size()));
    if (name == nullptr)
        return "(undecodable)";
    char text[512];
    X509_NAME_oneline(name, text, sizeof(text));
    X509_NAME_free(name);
    return text;
}

TEST(CCertSCEPEnroller, AttributesBuildTheNameInOrder)
{
    struct Row {
        const char* pair;
        long result;
    } rows[] = {
        {"CN=user", 0},
        {"o=Org", 0},        // names in any case
        {"SP=State", 0},     // the second name of stateOrProvinceName
        {"EA=a@b.test", 0},
        {"T=a=b", 0},        // the value is everything after the first '='
        {"XX=1", CERTSCEPENROLLER_ERROR_UNKNOWN},
        {"CN", CERTSCEPENROLLER_ERROR_UNKNOWN},
        {"C=TooLong", CERTSCEPENROLLER_ERROR_UNKNOWN}, // OpenSSL refuses a three-letter country
        {"GENQ=Jr", 0},
    };
    CCertSCEPEnroller enroller;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pair);
        EXPECT_EQ(row.result, enroller.AddDistNameAttribute(std::string(row.pair)));
    }
    std::vector<unsigned char> der;
    ASSERT_EQ(0, enroller.GetDistNameDER(der));
    EXPECT_EQ("/CN=user/O=Org/ST=State/emailAddress=a@b.test/title=a=b/generationQualifier=Jr", OneLine(der));
}

TEST(CCertSCEPEnroller, NoNameGivesNoDer)
{
    CCertSCEPEnroller enroller;
    std::vector<unsigned char> der{1, 2, 3};
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_NULL_POINTER, enroller.GetDistNameDER(der));
    EXPECT_TRUE(der.empty());

    ASSERT_EQ(0, enroller.AddDistNameAttribute(std::string("CN"), std::string("first")));
    enroller.ClearDistName();
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_NULL_POINTER, enroller.GetDistNameDER(der));
    ASSERT_EQ(0, enroller.AddDistNameAttribute(std::string("CN"), std::string("second")));
    ASSERT_EQ(0, enroller.GetDistNameDER(der));
    EXPECT_EQ("/CN=second", OneLine(der));
}

} // namespace
