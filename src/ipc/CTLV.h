#pragma once
#include <cstddef>
#include <new>

#include "foundation/ResultCodes.h"
#include "ipc/CSingleTLV.h"

HVX_DECLARE_COMMON_CODES(TLV);
constexpr long TLV_ERROR_INVALID_BUFFER = MakeResultCode(FACILITY_TLV, 0x0A);
constexpr long TLV_ERROR_NO_MORE_DATA = MakeResultCode(FACILITY_TLV, 0x0B);
constexpr long TLV_ERROR_NOT_TV_FIELD = MakeResultCode(FACILITY_TLV, 0x0C);
constexpr long TLV_ERROR_NOT_TLV_FIELD = MakeResultCode(FACILITY_TLV, 0x0D);
constexpr long TLV_ERROR_INVALID_TYPE = MakeResultCode(FACILITY_TLV, 0x0E);
constexpr long TLV_ERROR_INVALID_HANDLE = MakeResultCode(FACILITY_TLV, 0x0F);
constexpr long TLV_ERROR_NO_ATTRIBUTE = MakeResultCode(FACILITY_TLV, 0x10);
constexpr long TLV_ERROR_MAX_VALUE_LEN_EXCEEDED = MakeResultCode(FACILITY_TLV, 0x11);
constexpr long TLV_ERROR_IPC_MSG_MAX_SIZE_EXCEEDED = MakeResultCode(FACILITY_TLV, 0x12);
constexpr long TLV_ERROR_UNKNOWN = MakeResultCode(FACILITY_TLV, 0x13);

// An ordered list of elements: message bodies, the certificate-information
// blob and the code-sign block. Types may repeat; occurrences of one type are
// counted from 0 in list order. Every read and add goes through the virtual
// operations, so a subclass that protects values is honoured by all lookups.
class CTLV {
public:
    static constexpr unsigned MAX_VALUE_LENGTH = 0xFFFF;

    CTLV() = default;
    virtual ~CTLV();
    CTLV(const CTLV&) = delete;
    CTLV& operator=(const CTLV&) = delete;

    virtual long GetAttribute(unsigned index, unsigned short& type, unsigned short& length,
                              unsigned char* buffer) const;
    virtual long GetAttribute(unsigned index, unsigned short& type, unsigned short& value) const;
    virtual long GetAttribute(unsigned index, unsigned short& type, unsigned short& length,
                              const unsigned char** view) const;
    virtual long AddAttribute(unsigned short type, unsigned short length, const unsigned char* data);
    virtual long AddAttribute(unsigned short type, unsigned short value);

    // Replaces the list by the elements of a whole body: all or nothing.
    long SetTLV(const unsigned char* data, unsigned length);
    long SetTLV(const CTLV& other);
    long GetTLV(unsigned char* buffer, unsigned& length) const;

    long AddSingleTLV(CSingleTLV* element);
    unsigned GetAttributeCount() const { return m_count; }
    long GetType(unsigned index, unsigned short& type) const;
    bool IsBasicValue(unsigned index) const;
    bool IsValidHandle(unsigned index) const { return index < GetAttributeCount(); }
    long GetSingleTLV(unsigned index, CSingleTLV** element) const;
    long GetSingleTLVByType(unsigned type, CSingleTLV** element) const;

    long GetInfoByType(unsigned type, unsigned char* buffer, unsigned& length, unsigned occurrence = 0) const;
    long GetInfoByType(unsigned type, const unsigned char*& view, unsigned& length, unsigned occurrence = 0) const;
    long GetInfoByType(unsigned type, unsigned short& value, unsigned occurrence = 0) const;
    bool HasAttribute(unsigned type) const;

    long NextTLV(unsigned& index) const;
    long NextTLV(unsigned& index, unsigned short& type) const;
    long GetNextAttribute(unsigned& index, unsigned short& type, unsigned short& value) const;
    long GetNextAttribute(unsigned& index, unsigned short& type, unsigned short& length, unsigned char* buffer) const;
    long GetNextAttribute(unsigned& index, unsigned short& type, unsigned short& length,
                          const unsigned char** view) const;
    long GetNextAttribute(unsigned& index, bool& isBasic, unsigned short& type, unsigned short& value,
                          unsigned short& length, unsigned char* buffer) const;

    void Clear();
    // Drops every element of that type (their payloads are wiped) and returns
    // how many; elements borrowed earlier are no longer valid.
    unsigned RemoveAttribute(unsigned type);

private:
    // The list index of the element with that type and occurrence, or -1.
    long findByType(unsigned type, unsigned occurrence) const;
    long afterRead(long result, unsigned& index) const;

    // Elements live in segments that never move, so appending keeps borrowed
    // elements and views valid. Segment k holds FIRST_SEGMENT << k elements:
    // a message of up to 32 elements costs one allocation, and finding an
    // element by index is a little bit arithmetic.
    static constexpr unsigned FIRST_SEGMENT_SHIFT = 5;
    static constexpr unsigned FIRST_SEGMENT = 1u << FIRST_SEGMENT_SHIFT;
    // Enough segments for more elements than an unsigned count can reach.
    static constexpr unsigned MAX_SEGMENTS = 32 - FIRST_SEGMENT_SHIFT;
    static unsigned segmentOf(unsigned index);
    static unsigned segmentStart(unsigned segment) { return FIRST_SEGMENT * ((1u << segment) - 1); }
    static unsigned segmentSize(unsigned segment) { return FIRST_SEGMENT << segment; }
    // Most lists fit the first segment: that case is inline, the rest is not.
    CSingleTLV& at(unsigned index) const
    {
        if (index < FIRST_SEGMENT) [[likely]]
            return m_segments[0][index];
        return atLater(index);
    }
    CSingleTLV& atLater(unsigned index) const;
    // A new default element at the end, or null when memory is exhausted.
    CSingleTLV* append()
    {
        if (m_count < FIRST_SEGMENT && m_segments[0] != nullptr) [[likely]]
            return new (m_segments[0] + m_count++) CSingleTLV();
        return appendLater();
    }
    CSingleTLV* appendLater();
    // Destroys the last element; its segment stays for later appends.
    void dropLast();
    // Calls f on every element in list order until it returns true; the index
    // of that element, or -1.
    template <class F>
    long scan(F&& f) const;

    CSingleTLV* m_segments[MAX_SEGMENTS] = {};
    unsigned m_count = 0;
};
