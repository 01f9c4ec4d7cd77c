/*
 * Reads and writes bit fields over byte streams, highest bit first. Input passes through a 16-bit
 * window that fill tops up by one byte and LeftShift consumes from the top; output collects in a
 * single byte that PutBits sends once it is full. Flush has to end the output, or a partly filled
 * last byte is lost.
 */
#include "foundation/lBitStream.h"

const int lBitStream::m_CharSize = 8;
const unsigned char lBitStream::m_BitMask[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

bool lIBitStream::fill()
{
    char c;
    if (!m_in.get(c))
        return false;
    // The new byte goes right below the bits still in the window.
    m_window = static_cast<unsigned short>(m_window | (static_cast<unsigned char>(c) << (m_CharSize - m_available)));
    m_available += m_CharSize;
    return true;
}

bool lIBitStream::EndOfStream()
{
    return m_available == 0 && m_in.peek() == std::istream::traits_type::eof();
}

void lIBitStream::LeftShift(int n)
{
    m_window = static_cast<unsigned short>(m_window << n);
    m_available -= n;
}

int lIBitStream::GetBits(int count, char& out)
{
    if (count < 0 || count > m_CharSize)
        return 0;
    // One byte is enough because count is at most 8; at the end of the input fewer bits than asked
    // for are delivered.
    if (m_available < count)
        fill();
    const int n = m_available < count ? m_available : count;
    out = 0;
    if (n == 0)
        return 0;
    out = static_cast<char>((m_window >> (m_CharSize * 2 - n)) & m_BitMask[n]);
    LeftShift(n);
    return n;
}

void lOBitStream::PutBits(unsigned bits, int count)
{
    if (count <= 0 || count > m_CharSize)
        return;
    bits &= m_BitMask[count];
    const int room = m_CharSize - m_bitsUsed;
    if (count <= room) {
        m_current = static_cast<unsigned char>(m_current | (bits << (room - count)));
        m_bitsUsed += count;
    } else {
        // With 6 bits used and a count of 5, room is 2 and rest is 3: the upper two bits complete
        // this byte, the lower three open the next.
        const int rest = count - room;
        m_current = static_cast<unsigned char>(m_current | (bits >> rest));
        m_bitsUsed = m_CharSize;
        m_out.put(static_cast<char>(m_current));
        m_current = static_cast<unsigned char>((bits & m_BitMask[rest]) << (m_CharSize - rest));
        m_bitsUsed = rest;
    }
    if (m_bitsUsed == m_CharSize) {
        m_out.put(static_cast<char>(m_current));
        m_current = 0;
        m_bitsUsed = 0;
    }
}

void lOBitStream::Flush()
{
    if (m_bitsUsed > 0)
        m_out.put(static_cast<char>(m_current));
    m_current = 0;
    m_bitsUsed = 0;
}
