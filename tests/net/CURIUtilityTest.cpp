/*
 * Checks percent-encoding, decoding and host name validation against fixed tables, and encoding
 * and decoding also against libcurl as an independent reference. AllBytes and Inputs supply
 * strings that cover each byte value, including NUL. Output strings are often preset to "stale" to
 * show that a call replaces the old content, on failure too.
 */
#include "net/CURIUtility.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {

// The counter is an int because it has to reach 256 to end the loop, which an 8-bit char cannot
// hold. Starting at 1 leaves out NUL, which URIDecode refuses.
std::string AllBytes(int first)
{
    std::string s;
    for (int c = first; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

// The string with an inner NUL is built with its length, 10; without it the constructor would stop
// after "nul".
const std::vector<std::string>& Inputs()
{
    static const std::vector<std::string> inputs = {
        "", "a b&d", "~-._", "100%", "key=val&x=y", "/path?q=1#frag", "user@example.com", "\xC3\xBC\xE2\x82\xAC",
        "tab\tnew\nline", std::string("nul\0inside", 10), AllBytes(0),
    };
    return inputs;
}

// libcurl's escaping keeps exactly the unreserved set, like URIEncode.
TEST(CURIUtilityTest, EncodeAgreesWithCurlEscape)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    ASSERT_NE(curl, nullptr);
    for (const std::string& in : Inputs()) {
        // libcurl takes a length of 0 to mean strlen. For the empty input that still gives 0, as
        // data() ends in a NUL.
        char* escaped = curl_easy_escape(curl.get(), in.data(), static_cast<int>(in.size()));
        ASSERT_NE(escaped, nullptr);
        // Copied first, because the buffer belongs to libcurl and is released on the next line.
        const std::string reference = escaped;
        curl_free(escaped);
        std::string out = "stale";
        CURIUtility::URIEncode(in, out);
        EXPECT_EQ(out, reference);
        EXPECT_EQ(CURIUtility::URIEncoder(in), reference);
    }
}

// The full-path form keeps the characters that give a URI its structure, such as / ? & = and #,
// but still encodes the percent sign, square brackets, control bytes and bytes from 0x80 up.
TEST(CURIUtilityTest, FullPathEncodingKeepsStructure)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a b&d", "a%20b&d"},
        {"!#$&'()*+,-./:;=?@_~", "!#$&'()*+,-./:;=?@_~"},
        {" \"%<>[\\]^`{|}", "%20%22%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
        {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
        {"/a/b?x=1&y=\xC3\xA9", "/a/b?x=1&y=%C3%A9"},
    };
    for (const Case& c : cases) {
        std::string out;
        CURIUtility::URIEncodeFullPath(c.in, out);
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out;
    // The contrast with the first row above: the plain form also encodes the ampersand, as %26.
    CURIUtility::URIEncode("a b&d", out);
    EXPECT_EQ(out, "a%20b%26d");
    // Where char is signed this value is negative, so the digits must come from the unsigned byte,
    // without sign extension.
    EXPECT_EQ(CURIUtility::percentEncode('\xAB'), "%AB");
    EXPECT_EQ(CURIUtility::percentEncode(' '), "%20");
    EXPECT_EQ(CURIUtility::hex2Dec('f'), 15);
    EXPECT_EQ(CURIUtility::hex2Dec('A'), 10);
    EXPECT_EQ(CURIUtility::hex2Dec('9'), 9);
    // A character that is not a hex digit gives 0, just like '0', so the result alone does not
    // show an error. "%4G" in the decode table therefore becomes 0x40, which is "@".
    EXPECT_EQ(CURIUtility::hex2Dec('g'), 0);
}

TEST(CURIUtilityTest, Decode)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    // A failure gives an empty result, never the part decoded so far: "ab%00cd" yields "", not
    // "ab". "%zz" combines to 0 and is refused with the same message as "%00". The raw NUL is
    // reported under its own message; in "%2\0" it would otherwise count as digit 0 and turn into
    // 0x20, a space.
    struct Case {
        std::string in;
        long rc;
        const char* out;
        const char* logged;
    } cases[] = {
        {"a%20b", 0, "a b", nullptr},
        {"%41%42c", 0, "ABc", nullptr},
        {"%e2%82%AC", 0, "\xE2\x82\xAC", nullptr},
        {"a+b", 0, "a+b", nullptr},  // '+' stays
        {"%4G", 0, "@", nullptr},    // only the combined value is checked
        {"", 0, "", nullptr},
        {"a%2", GLOBAL_ERROR_UNEXPECTED, "", "Unexpected end of string after %"},
        {"%", GLOBAL_ERROR_UNEXPECTED, "", "Unexpected end of string after %"},
        {"%zz", GLOBAL_ERROR_UNEXPECTED, "", "Non-hex characters after % for URI Decoding (unexpected)."},
        {"ab%00cd", GLOBAL_ERROR_UNEXPECTED, "", "Non-hex characters after % for URI Decoding (unexpected)."},
        // A raw NUL is refused like an encoded one, never a cut-off result.
        {std::string("ab\0cd", 5), GLOBAL_ERROR_UNEXPECTED, "", "NUL byte in text for URI Decoding"},
        {std::string("%2\0", 3), GLOBAL_ERROR_UNEXPECTED, "", "NUL byte in text for URI Decoding"},
    };
    for (const Case& c : cases) {
        // Keeps a message from an earlier row from satisfying this one.
        capture->Clear();
        std::string out = "stale";
        EXPECT_EQ(CURIUtility::URIDecode(c.in, out), c.rc) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture->Contains(c.logged)) << c.in << "\n" << capture->All();
        }
    }
}

// Decoding must restore the exact input, and must agree with libcurl on the same encoded text.
TEST(CURIUtilityTest, DecodeUndoesEncodeAndAgreesWithCurl)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    ASSERT_NE(curl, nullptr);
    for (const std::string& in : {std::string("a b&d"), std::string("/p?q=\xC3\xA9"), AllBytes(1)}) {
        std::string encoded;
        CURIUtility::URIEncode(in, encoded);
        std::string decoded;
        ASSERT_EQ(CURIUtility::URIDecode(encoded, decoded), 0);
        EXPECT_EQ(decoded, in);
        int length = 0;
        char* reference = curl_easy_unescape(curl.get(), encoded.data(), static_cast<int>(encoded.size()), &length);
        ASSERT_NE(reference, nullptr);
        // Built from the returned length rather than up to the first NUL, so the whole of
        // libcurl's result is compared.
        EXPECT_EQ(decoded, std::string(reference, static_cast<size_t>(length)));
        curl_free(reference);
    }
}

TEST(CURIUtilityTest, ValidateFQDN)
{
    const std::string l63(63, 'a');
    // Three labels of 63 with their dots make 192, and 61 more give 253, the longest name
    // accepted. One more "d" makes the last label 62, still within the label limit, so only the
    // total length can refuse that row.
    const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'd');
    ASSERT_EQ(name253.size(), 253u);
    // The refused rows cover a single label, a hyphen at either end of a label, a digit in the
    // last label, a trailing dot, an underscore and an IPv4 address. Upper case and inner hyphens
    // or digits are accepted.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"vpn.example.com", true},
        {"ab.cd", true},
        {"VPN-1.Example.COM", true},
        {l63 + ".example.com", true},
        {name253, true},
        {name253 + "d", false},  // 254 characters
        {std::string(64, 'a') + ".example.com", false},
        {"localhost", false},
        {"-a.example.com", false},
        {"a-.example.com", false},
        {"a.b", false},
        {"example.c0m", false},
        {"vpn.example.com.", false},
        {"vpn_gw.example.com", false},
        {"1.2.3.4", false},
        {"", false},
        {std::string(100000, 'a'), false},
    };
    // The failure text is cut to 80 characters because one of the names is 100000 long.
    for (const Case& c : cases)
        EXPECT_EQ(CURIUtility::ValidateFQDN(c.name), c.valid) << c.name.substr(0, 80);
}

} // namespace
