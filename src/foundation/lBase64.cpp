#include "foundation/lBase64.h"

#include <ostream>
#include <streambuf>
#include <string>

#include "foundation/CAppLog.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/lBitStream.h"

namespace {
bool IsSkippedSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Collects what is written in a wiped buffer: decoded bytes may be a secret,
// and a string stream would give its grown-out buffers back unwiped.
class WipedSink : public std::streambuf {
public:
    explicit WipedSink(CWipedBuffer& to) : m_to(to) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return m_to.append(&byte, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        return m_to.append(bytes, static_cast<size_t>(count)) ? count : 0;
    }

private:
    CWipedBuffer& m_to;
};
} // namespace

void lBase64::Encode(std::istream& in, std::ostream& out, int lineLength)
{
    lIBitStream bits(in);
    unsigned long count = 0;
    for (;;) {
        char value = 0;
        const int got = bits.GetBits(6, value);
        if (got == 0)
            break;
        if (got < 6) {
            // The last 1 to 5 bits, filled up with zeros; never followed by a line end.
            out.put(BCTable[static_cast<unsigned char>(value << (6 - got)) & 0x3F]);
            ++count;
            break;
        }
        out.put(BCTable[static_cast<unsigned char>(value) & 0x3F]);
        ++count;
        if (lineLength > 0 && count % static_cast<unsigned long>(lineLength) == 0)
            out << std::endl;
    }
    out << Pad[count % 4];
}

long lBase64::Decode(std::istream& in, std::ostream& out)
{
    // Decoded into a buffer first so that text which turns out to be invalid
    // yields no bytes at all.
    CWipedBuffer decodedBytes;
    WipedSink sink(decodedBytes);
    std::ostream decoded(&sink);
    lOBitStream bits(decoded);
    unsigned long groups = 0;   // 6-bit groups taken
    unsigned padding = 0;
    const char* fault = nullptr;
    char c;
    while (fault == nullptr && in.get(c)) {
        if (IsSkippedSpace(c))
            continue;
        if (c == '=') {
            // Padding may only complete a group of four after two or three characters.
            ++padding;
            const unsigned long inGroup = groups % 4;
            if (inGroup < 2 || inGroup + padding > 4)
                fault = "misplaced padding";
            continue;
        }
        const unsigned char value = CBTable[static_cast<unsigned char>(c)];
        if (value == NotBase64)
            fault = "character outside the alphabet";
        else if (padding != 0)
            fault = "text after the padding";
        else {
            bits.PutBits(value, 6);
            ++groups;
        }
    }
    if (fault == nullptr && (groups + padding) % 4 != 0)
        fault = padding == 0 ? "text not padded to a group of four" : "incomplete padding";
    if (fault != nullptr) {
        HVX_LOG_RC('E', "lBase64::Decode", GLOBAL_ERROR_BAD_PARAMETER, "invalid Base64 text: %s", fault);
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    // The bits that do not fill a whole byte are only the filler of the last group.
    out.write(reinterpret_cast<const char*>(decodedBytes.data()), static_cast<std::streamsize>(decodedBytes.size()));
    return 0;
}
