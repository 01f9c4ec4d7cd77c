#pragma once
// A message class checked against its attribute table: each row's setter,
// the golden element it must put on the wire, and its getter read back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "IpcTestSupport.h"

template <typename Message>
struct Row {
    const char* name;
    std::function<long(Message&)> set;
    Bytes wire;
    std::function<void(const Message&)> check;
};

// A row's check: the getter succeeds and reads back the value.
template <typename Message, typename T>
std::function<void(const Message&)> Reads(long (Message::*get)(T&) const, T expected)
{
    return [=](const Message& m) {
        T value{};
        EXPECT_EQ(0, (m.*get)(value));
        EXPECT_EQ(expected, value);
    };
}

// The body length the rows' golden elements make together.
template <typename Message>
uint16_t BodySize(const std::vector<Row<Message>>& rows)
{
    size_t size = 0;
    for (const auto& row : rows)
        size += row.wire.size();
    return static_cast<uint16_t>(size);
}

template <typename Message>
std::unique_ptr<Message> ParseAs(CIpcMessage& frame, long& rc)
{
    return std::make_unique<Message>(rc, frame);
}

// Builds the message with every row's setter and compares its frame with the
// header and the rows' golden elements; then parses those golden bytes (not
// the built frame) and runs every getter on them.
template <typename Message, typename Parse = std::unique_ptr<Message> (*)(CIpcMessage&, long&)>
void CheckTable(Message& built, const std::vector<Row<Message>>& rows, const Bytes& header,
                Parse parse = &ParseAs<Message>)
{
    Bytes golden = header;
    for (const auto& row : rows) {
        EXPECT_EQ(0, row.set(built)) << row.name;
        golden.insert(golden.end(), row.wire.begin(), row.wire.end());
    }
    Frame frame = FrameOf(built);
    ASSERT_TRUE(frame);
    EXPECT_EQ(golden, FrameBytes(frame.get()));
    Frame received = FrameFromBytes(golden);
    ASSERT_TRUE(received);
    long rc = -1;
    std::unique_ptr<Message> parsed = parse(*received, rc);
    ASSERT_EQ(0, rc);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.check(*parsed);
    }
}
