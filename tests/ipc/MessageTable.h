#pragma once
// A message class against its attribute table: each row names a setter, the
// element it must write (as plain bytes) and the getter check that reads it
// back from the parsed frame.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "IpcTestSupport.h"

template <typename Message> struct Row {
    const char* name;
    std::function<long(Message&)> set;
    Bytes wire;
    std::function<void(const Message&)> check;
};

// Row checks: a getter reads the expected value (strings are emptied first).
template <typename M>
std::function<void(const M&)> Reads(long (M::*get)(std::string&) const, const std::string& expected)
{
    return [get, expected](const M& m) {
        std::string v = "stale";
        EXPECT_EQ(0, (m.*get)(v));
        EXPECT_EQ(expected, v);
    };
}

template <typename M, typename T> std::function<void(const M&)> ReadsValue(long (M::*get)(T&) const, T expected)
{
    return [get, expected](const M& m) {
        T v{};
        EXPECT_EQ(0, (m.*get)(v));
        EXPECT_EQ(expected, v);
    };
}

// The body length the rows' golden elements make together.
template <typename Message> uint16_t BodySize(const std::vector<Row<Message>>& rows)
{
    size_t size = 0;
    for (const auto& row : rows)
        size += row.wire.size();
    return static_cast<uint16_t>(size);
}

// A text attribute's row: its setter, the text and its NUL, its getter.
template <typename M>
Row<M> TextRow(const char* name, unsigned number, long (M::*set)(const std::string&),
               long (M::*get)(std::string&) const, const std::string& value)
{
    return {name, [set, value](M& m) { return (m.*set)(value); }, Element(number, Text(value)), Reads(get, value)};
}

// The body element by element with every value in plain form: protected
// values decrypted (they all travel as length-carrying elements).
inline Bytes PlainBody(const CIPCTLV& body)
{
    Bytes plain;
    for (unsigned index = 0; index < body.GetAttributeCount(); ++index) {
        unsigned short type = 0;
        unsigned short length = 0;
        long rc = body.GetAttribute(index, type, length, static_cast<unsigned char*>(nullptr));
        if (rc == TLV_ERROR_NOT_TLV_FIELD) {
            unsigned short value = 0;
            EXPECT_EQ(0, body.GetAttribute(index, type, value));
            plain = Concat({plain, Basic(type, value)});
            continue;
        }
        Bytes value(length);
        if (rc == TLV_ERROR_INSUFFICIENT_BUFFER)
            rc = body.GetAttribute(index, type, length, value.data());
        EXPECT_EQ(0, rc) << "element " << index;
        plain = Concat({plain, Element(type, value)});
    }
    return plain;
}

template <typename Message> Bytes SetRows(Message& built, const std::vector<Row<Message>>& rows)
{
    Bytes expected;
    for (const auto& row : rows) {
        EXPECT_EQ(0, row.set(built)) << row.name;
        expected.insert(expected.end(), row.wire.begin(), row.wire.end());
    }
    return expected;
}

template <typename Message> void CheckRows(const Message& parsed, const std::vector<Row<Message>>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.check(parsed);
    }
}

// Builds the message with every row's setter, compares the frame with the
// header and the rows' golden elements, parses it back and runs every getter.
template <typename Message, typename Parse>
void CheckTable(Message& built, const std::vector<Row<Message>>& rows, const Bytes& header, Parse parse)
{
    const Bytes expected = SetRows(built, rows);
    Frame frame = FrameOf(built);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Concat({header, expected}), FrameBytes(frame.get()));
    long rc = -1;
    std::unique_ptr<Message> parsed = parse(rc, *frame);
    ASSERT_EQ(0, rc);
    CheckRows(*parsed, rows);
}

template <typename Message> void CheckTable(Message& built, const std::vector<Row<Message>>& rows, const Bytes& header)
{
    CheckTable(built, rows, header, [](long& rc, CIpcMessage& frame) { return std::make_unique<Message>(rc, frame); });
}

// The same for a protected message, read by a receiver with its own
// protection: the decrypted elements are compared, since the bytes on the
// wire differ with every encryption.
template <typename Message, typename Parse>
void CheckProtectedTable(Message& built, const std::vector<Row<Message>>& rows, Parse parse)
{
    const Bytes expected = SetRows(built, rows);
    Frame frame = FrameOf(built);
    ASSERT_TRUE(frame);
    long rc = -1;
    std::unique_ptr<Message> parsed = parse(rc, *frame);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(expected, PlainBody(*parsed));
    CheckRows(*parsed, rows);
}
