/*
 * Moves messages between their three test forms: a TLV body, an owned frame and plain bytes.
 * FrameOf and FrameFromBytes check for success and hand over a Frame, which destroys the message
 * when it goes out of scope and is null if the call gave none. The fixture holds the process-wide
 * key manager for the length of one test.
 */
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "ByteHelpers.h"
#include "crypto/CDataCrypt.h"
#include "ipc/CIPCTLV.h"

struct FrameDeleter {
    void operator()(CIpcMessage* frame) const
    {
        if (frame != nullptr)
            frame->destroyIpcMessage();
    }
};
using Frame = std::unique_ptr<CIpcMessage, FrameDeleter>;

inline Frame FrameOf(const CIPCTLV& body)
{
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(0, body.getIpcMessage(frame));
    return Frame(frame);
}

inline Bytes FrameBytes(const CIpcMessage* frame)
{
    // The header and body lie in one block, so the frame's own memory is its wire image.
    auto* p = reinterpret_cast<const unsigned char*>(frame);
    return Bytes(p, p + frame->frameLength());
}

inline Bytes BodyBytes(const CIPCTLV& body)
{
    Frame frame = FrameOf(body);
    return frame ? Bytes(frame->body(), frame->body() + frame->bodyLength) : Bytes{};
}

inline Frame FrameFromBytes(const Bytes& bytes)
{
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(0, CIpcMessage::parseIpcMessage(bytes.data(), static_cast<unsigned>(bytes.size()), frame));
    return Frame(frame);
}

// The process-wide manager with one session key, as after a key exchange.
class SessionKeyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_mgr));
        ASSERT_EQ(0, m_mgr->GenerateSymmetricKey(m_keyRef));
    }
    void TearDown() override
    {
        if (m_mgr != nullptr)
            m_mgr->releaseInstance();
    }
    CSingletonObfuscationMgr* m_mgr = nullptr;
    unsigned m_keyRef = 0;
};
