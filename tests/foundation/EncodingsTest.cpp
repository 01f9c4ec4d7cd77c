/*
 * Checks the Base64 and hexadecimal converters against base64, openssl and xxd, run as separate
 * programs on the same input. SampleInputs supplies texts around the padding and line boundaries,
 * while Encode and Decode wrap the stream interface in strings. Tables of malformed text check
 * that refusal leaves the output untouched, and one test uses FreedMemoryProbe to see that
 * decoding leaves no plain copy in released memory.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ExternalTool.h"
#include "FreedMemoryProbe.h"
#include "foundation/CAppLog.h"
#include "foundation/CBinHex.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/lBase64.h"

namespace {

// A line length of 0 means one unbroken line.
std::string Encode(const std::string& bytes, int lineLength)
{
    std::istringstream in(bytes);
    std::ostringstream out;
    lBase64::Encode(in, out, lineLength);
    return out.str();
}

long Decode(const std::string& text, std::string& bytes)
{
    std::istringstream in(text);
    std::ostringstream out;
    const long rc = lBase64::Decode(in, out);
    // Copied even when decoding fails, so the tests can see whether anything was written.
    bytes = out.str();
    return rc;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// Inputs around every padding length and the 64/76 line boundaries.
std::vector<std::string> SampleInputs()
{
    std::vector<std::string> inputs = {"", "a", "ab", "abc", "abcd"};
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    inputs.push_back(all);
    // 48 bytes make exactly one line of 64 characters and 57 make one of 76, as three bytes become
    // four characters; 58 spills one byte into a second line.
    for (size_t n : {48u, 57u, 58u, 1000u})
        inputs.push_back(RandomBytes(n, static_cast<unsigned>(n)));
    return inputs;
}

TEST(lBase64Test, EncodeMatchesCoreutilsAndOpenssl)
{
    for (const auto& input : SampleInputs()) {
        SCOPED_TRACE(input.size());
        for (int width : {0, 64, 76}) {
            std::string ours = Encode(input, width);
            // With lines, the tool ends every non-empty text with a line end;
            // ours only when the last line is full.
            if (width != 0 && !ours.empty() && ours.back() != '\n')
                ours += '\n';
            const ToolResult ref = RunTool("base64 -w " + std::to_string(width), input);
            ASSERT_EQ(ref.status, 0);
            EXPECT_EQ(ours, ref.output) << "width " << width;
        }
        // Breaks its output after 64 characters by default, hence the same width for ours.
        const ToolResult ssl = RunTool("openssl base64", input);
        ASSERT_EQ(ssl.status, 0);
        std::string ours = Encode(input, 64);
        if (!ours.empty() && ours.back() != '\n')
            ours += '\n';
        EXPECT_EQ(ours, ssl.output);
    }
}

TEST(lBase64Test, PaddingAndLineEndsStayWithTheLastCharacter)
{
    EXPECT_EQ(Encode("ab", 0), "YWI=");
    // A width that is no multiple of four: the break falls inside the group, yet the padding
    // follows its last character and no line end comes after it.
    EXPECT_EQ(Encode("ab", 2), "YW\nI=");
    EXPECT_EQ(Encode("abc", 0), "YWJj");
    EXPECT_EQ(Encode("", 76), "");
}

TEST(lBase64Test, RoundTripsEveryLengthAndWidth)
{
    for (size_t n = 0; n < 80; ++n) {
        const std::string input = RandomBytes(n, 7);
        // 4 breaks after every group, and 91 splits groups across lines, so decoding must carry a
        // partly read group over a line end.
        for (int width : {0, 4, 64, 76, 91}) {
            std::string back;
            ASSERT_EQ(Decode(Encode(input, width), back), 0) << n << " " << width;
            EXPECT_EQ(back, input) << n << " " << width;
        }
    }
}

struct DecodeCase {
    std::string text;
    bool valid;
};

TEST(lBase64Test, DecodeAgreesWithToolsAndRefusesWhatIsNotBase64)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    // In YWJ= the letter J has the value 9, binary 001001. Two bytes need only its first four
    // bits, so the last two, 01, are filler; YWI= has 00 there, and both decode to ab.
    const std::vector<DecodeCase> cases = {
        {"", true},
        {"YQ==", true},
        {"YWI=", true},
        {"YWJj", true},
        {"YWJjZA==", true},
        {"YWJ=", true},            // unused filler bits are not checked
        {"YW\nI=\n", true},
        {"YWI=\r\n", true},        // a CR ends a line, it is no data
        {"YW JjZA ==\t", true},
        {Encode(RandomBytes(300, 3), 76), true},
        {"YWI", false},            // not padded
        {"YQ", false},
        {"Y", false},
        {"YQ=", false},
        {"YQ===", false},
        {"=", false},
        {"====", false},
        {"YW*=", false},
        {"YW\x80=", false},
        {"YQ==YQ==", false},       // text after the padding
        {"Y=Q=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string ours;
        const long result = Decode(c.text, ours);
        // The added line feed is for the tool only; our decoder gets the text as it stands in the
        // table.
        const ToolResult ssl = RunTool("openssl base64 -d", c.text + "\n");
        if (c.valid) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(ours, ssl.output);
            // coreutils takes only line feeds between the characters.
            std::string plain;
            for (char ch : c.text)
                if (ch != '\r' && ch != ' ' && ch != '\t')
                    plain += ch;
            const ToolResult ref = RunTool("base64 -d", plain);
            EXPECT_EQ(ref.status, 0);
            EXPECT_EQ(ours, ref.output);
        } else {
            EXPECT_EQ(result, GLOBAL_ERROR_BAD_PARAMETER);
            // Not even the good part before the fault is delivered: YQ==YQ== yields nothing,
            // although its first half is valid.
            EXPECT_EQ(ours, "");
            EXPECT_EQ(ssl.output, "");
        }
    }
    EXPECT_TRUE(capture->Contains("invalid Base64 text"));
}

// Writes into a caller's fixed array, so the test's own output needs no heap.
class ArraySink : public std::streambuf {
public:
    // The whole array is the put area and overflow is not overridden, so writing beyond the end
    // fails the stream instead of growing anything.
    ArraySink(char* bytes, size_t size) { setp(bytes, bytes + size); }
};

// Decoded bytes may be a secret: no block the decoder gives back holds them.
TEST(lBase64Test, DecodingLeavesNoUnwipedCopy)
{
    const std::string secret = "Base64-Secret-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJ";
    const std::string text = Encode(secret, 64);
    char bytes[128] = {};
    {
        // Created after the encoding, so the buffers released there are not counted. The Base64
        // text itself does not match, as the probe looks for the decoded bytes.
        FreedMemoryProbe probe(secret);
        {
            // The inner scope destroys the streams before the count is taken.
            ArraySink sink(bytes, sizeof bytes);
            std::ostream out(&sink);
            std::istringstream in(text);
            EXPECT_EQ(0, lBase64::Decode(in, out));
        }
        EXPECT_EQ(0u, probe.BlocksWithPattern());
    }
    // Compared only after the probe is gone, because this temporary string puts the text on the
    // heap and releases it unwiped.
    EXPECT_EQ(secret, std::string(bytes, secret.size()));
    CWipedBuffer::Wipe(bytes, sizeof bytes);
}

TEST(CBinHexTest, MatchesXxdBothWays)
{
    for (const auto& input : SampleInputs()) {
        SCOPED_TRACE(input.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
        unsigned size = 0;
        // A null output asks for the size: two digits a byte and the terminating zero.
        ASSERT_EQ(CBinHex::bin2hex(bytes, static_cast<unsigned>(input.size()), nullptr, size), 0);
        ASSERT_EQ(size, 2 * input.size() + 1);
        // Filled with a byte other than zero, so the final zero must come from the call.
        std::string text(size, '\x7f');
        ASSERT_EQ(CBinHex::bin2hex(bytes, static_cast<unsigned>(input.size()), text.data(), size), 0);
        ASSERT_EQ(text.back(), '\0');
        text.pop_back();
        // xxd breaks plain output into lines, which tr joins again.
        const ToolResult upper = RunTool("xxd -p -u | tr -d '\\n'", input);
        ASSERT_EQ(upper.status, 0);
        EXPECT_EQ(text, upper.output);

        const ToolResult lower = RunTool("xxd -p | tr -d '\\n'", input);
        // Digits must be accepted in both cases, though bin2hex writes capitals only.
        for (const std::string& hex : {upper.output, lower.output}) {
            unsigned outSize = static_cast<unsigned>(hex.size() / 2);
            std::string back(outSize, '\0');
            ASSERT_EQ(CBinHex::hex2bin(hex.data(), static_cast<unsigned>(hex.size()),
                                       reinterpret_cast<unsigned char*>(back.data()), outSize),
                      0);
            EXPECT_EQ(back, input);
            const ToolResult ref = RunTool("xxd -r -p", hex);
            EXPECT_EQ(back, ref.output);
        }
    }
}

TEST(CBinHexTest, SizesAndBadDigits)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    const unsigned char bytes[] = {0x0A, 0xFF};
    char text[5];
    unsigned size = 5;
    ASSERT_EQ(CBinHex::bin2hex(bytes, 2, text, size), 0);
    EXPECT_STREQ(text, "0AFF");
    EXPECT_EQ(size, 5u);
    // One short: the four digits would fit, but not the terminating zero.
    size = 4;
    EXPECT_EQ(CBinHex::bin2hex(bytes, 2, text, size), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_EQ(CBinHex::bin2hex(nullptr, 2, text, size), GLOBAL_ERROR_BAD_PARAMETER);

    unsigned char out[4] = {0x55, 0x55, 0x55, 0x55};
    unsigned outSize = 4;
    ASSERT_EQ(CBinHex::hex2bin("0aFF", 4, out, outSize), 0);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);

    // A size query must already pass a size of at least length / 2.
    outSize = 1;
    EXPECT_EQ(CBinHex::hex2bin("0aFF", 4, nullptr, outSize), GLOBAL_ERROR_BAD_PARAMETER);
    outSize = 2;
    EXPECT_EQ(CBinHex::hex2bin("0aFF", 4, nullptr, outSize), 0);
    EXPECT_EQ(outSize, 2u);

    struct Bad {
        const char* text;
        bool logged;
    };
    // An odd length is refused before any digit is looked at, so "abc" logs nothing about digits.
    // "00zz" starts with a good pair, and still no byte of the sink may change.
    for (const Bad& bad : {Bad{"abc", false}, Bad{"0g", true}, Bad{"00zz", true}, Bad{"12 4", true}}) {
        SCOPED_TRACE(bad.text);
        // Otherwise a message from an earlier row would satisfy the check below.
        capture->Clear();
        unsigned char sink[4] = {0x55, 0x55, 0x55, 0x55};
        unsigned sinkSize = 4;
        EXPECT_EQ(CBinHex::hex2bin(bad.text, static_cast<unsigned>(strlen(bad.text)), sink, sinkSize),
                  GLOBAL_ERROR_BAD_PARAMETER);
        // Nothing is written from text that is not hexadecimal.
        for (unsigned char b : sink)
            EXPECT_EQ(b, 0x55);
        EXPECT_EQ(capture->Contains("CBinHex::hexCharToInt"), bad.logged);
    }
}

} // namespace
