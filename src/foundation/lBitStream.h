#pragma once
#include <istream>
#include <ostream>

// Bit streams over standard streams, most significant bit first.
class lBitStream {
public:
    static const int m_CharSize;              // bits per character
    static const unsigned char m_BitMask[9];  // mask of the n lowest bits
};

class lIBitStream : public lBitStream {
public:
    explicit lIBitStream(std::istream& in) : m_in(in) {}
    virtual ~lIBitStream() = default;

    // True when the stream has nothing more and no bits are left.
    virtual bool EndOfStream();
    // Delivers up to count (1..8) bits right-aligned in out; returns how many.
    virtual int GetBits(int count, char& out);

    void LeftShift(int n);

private:
    bool fill();

    unsigned short m_window = 0;  // the byte being consumed and the next one, top-aligned
    int m_available = 0;           // valid bits at the top of the window
    std::istream& m_in;
};

class lOBitStream : public lBitStream {
public:
    explicit lOBitStream(std::ostream& out) : m_out(out) {}
    virtual ~lOBitStream() = default;

    // Writes a partly filled byte (its low bits zero) and starts a new one.
    virtual void Flush();
    // Appends the count (0..8) low bits of bits.
    virtual void PutBits(unsigned bits, int count);

private:
    unsigned char m_current = 0;
    int m_bitsUsed = 0;
    std::ostream& m_out;
};
