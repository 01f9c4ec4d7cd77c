// Secrets that pass through the codec, the frames and the value protection
// leave no readable copy in heap memory that is given back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FreedMemoryProbe.h"
#include "IpcTestSupport.h"
#include "crypto/CObfuscationMgr.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/SecureString.h"

namespace {
// Longer than any value kept inside an element, so payloads go to the heap.
const std::string kSecret = "Wiped-IPC-S3cret-0123456789-abcdefghijklmnopqrstuvwxyz";

class IpcWiping : public SessionKeyFixture {};

// What a caller does with a secret it read: use it, then wipe it.
void Forget(std::string& text) { SecureString<std::string>::Reset(text); }
// Overwrites the bytes in place and keeps the size. Calling clear() instead would leave them in
// the block that the vector later gives back, and the probe would count the test's own copy.
void Forget(std::vector<unsigned char>& bytes) { CWipedBuffer::Wipe(bytes.data(), bytes.size()); }

TEST_F(IpcWiping, PlainBodiesFramesAndPayloads)
{
    // Created before the inner scope, so that objects in it are released under the probe's watch
    // and before the counts are read.
    FreedMemoryProbe probe(kSecret);
    {
        long rc = -1;
        auto body = std::make_unique<CIPCTLV>(rc, IPC_MSG_STATE, IPC_MESSAGE_TYPE(4));
        ASSERT_EQ(0, body->addStringValue(1, kSecret));
        std::vector<unsigned char> value(kSecret.begin(), kSecret.end());
        ASSERT_EQ(0, body->addVectorValue(2, value));
        Forget(value);
        Frame frame = FrameOf(*body);
        ASSERT_TRUE(frame);
        // The body goes while the frame lives on; the frame is still copied and parsed below, so
        // it must not depend on the body.
        body.reset();
        CIpcMessage* copy = nullptr;
        ASSERT_EQ(0, frame->copyIpcMessage(copy));
        copy->destroyIpcMessage();

        CIPCTLV parsed(rc, *frame);
        ASSERT_EQ(0, rc);
        std::string text;
        ASSERT_EQ(0, parsed.getStringValue(1, text));
        // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings and so
        // make further heap copies of the secret.
        EXPECT_TRUE(text == kSecret);
        Forget(text);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(0, parsed.getVectorValue(2, bytes));
        Forget(bytes);

        CTLV list;
        ASSERT_EQ(0, list.SetTLV(frame->body(), frame->bodyLength));
        CTLV copied;
        ASSERT_EQ(0, copied.SetTLV(list));
        // One list is emptied by Clear and the other is left to its destructor, so both ways of
        // giving up elements are covered.
        list.Clear();
    }
    // Guards the check after it: zero blocks with the pattern means nothing unless blocks were
    // really seen being released.
    EXPECT_GT(probe.ReleasedBlocks(), 5u);
    EXPECT_EQ(0u, probe.BlocksWithPattern());
}

TEST_F(IpcWiping, DecryptedProtectedValues)
{
    FreedMemoryProbe probe(kSecret);
    {
        long rc = -1;
        // Both this body and the parsed one get the CDataCrypt factory, so the values pass through
        // protection on the way in and out, as narrow text, wide text and bytes.
        CIPCTLV body(rc, IPC_MSG_CONNECTIFCDATA, IPC_MESSAGE_TYPE(1), IPC_RESPONSE_AS_MESSAGE,
                     CDataCrypt::CreateDataCrypt);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, body.addStringValue(1, kSecret));
        const std::wstring wide(kSecret.begin(), kSecret.end());
        ASSERT_EQ(0, body.addStringValue(2, wide));
        std::vector<unsigned char> value(kSecret.begin(), kSecret.end());
        ASSERT_EQ(0, body.addVectorValue(3, value));
        Forget(value);
        Frame frame = FrameOf(body);
        ASSERT_TRUE(frame);

        CIPCTLV parsed(rc, *frame, CDataCrypt::CreateDataCrypt);
        ASSERT_EQ(0, rc);
        std::string text;
        ASSERT_EQ(0, parsed.getStringValue(1, text));
        EXPECT_TRUE(text == kSecret);
        Forget(text);
        std::wstring wideText;
        ASSERT_EQ(0, parsed.getStringValue(2, wideText));
        EXPECT_TRUE(wideText == wide);
        SecureString<std::wstring>::Reset(wideText);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(0, parsed.getVectorValue(3, bytes));
        Forget(bytes);
        // This buffer is on the stack, outside the heap the probe watches; the call is here for
        // the heap memory used while it runs. All 128 bytes are wiped, not just the part the value
        // filled.
        unsigned char buffer[128];
        unsigned length = sizeof buffer;
        ASSERT_EQ(0, parsed.GetInfoByType(1, buffer, length));
        CWipedBuffer::Wipe(buffer, sizeof buffer);
    }
    EXPECT_GT(probe.ReleasedBlocks(), 3u);
    EXPECT_EQ(0u, probe.BlocksWithPattern());
}

// The session key as it is unwrapped and kept: every copy is wiped when it
// leaves the key table, the unwrapping buffer or the manager.
TEST(IpcKeyWiping, UnwrappedAndStoredKeys)
{
    const std::string keyBytes = "Session-Key-Bytes-0123456789abcd";
    // The text has to fill the key exactly, 32 characters, since KEY_SIZE bytes are copied from it
    // below.
    ASSERT_EQ(KeyData::KEY_SIZE, keyBytes.size());
    FreedMemoryProbe probe(keyBytes);
    {
        long rc = -1;
        // Held by pointer so that it can be destroyed at a chosen point inside the scope. The
        // agent owns the key pair; the library gets only its public key and wraps the session key
        // with it.
        auto agent = std::make_unique<CObfuscationMgr>(rc);
        ASSERT_EQ(0, rc);
        CObfuscationMgr library(rc);
        ASSERT_EQ(0, rc);
        unsigned length = 0;
        // A null buffer with length 0 is a size query: it fails with this error and sets the
        // length needed. PublicEncrypt is used in the same way below.
        ASSERT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER, agent->GetPublicKey(nullptr, length));
        std::vector<unsigned char> publicKey(length);
        ASSERT_EQ(0, agent->GetPublicKey(publicKey.data(), length));
        ASSERT_EQ(0, library.SetPublicKey(publicKey.data(), length));

        KeyData key{};
        key.keyReference = 0x1234;
        std::memcpy(key.key, keyBytes.data(), KeyData::KEY_SIZE);
        unsigned wrappedLength = 0;
        // The whole KeyData is wrapped, reference included, which is how the agent can report
        // 0x1234 after unwrapping.
        ASSERT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER,
                  library.PublicEncrypt(reinterpret_cast<unsigned char*>(&key), sizeof key, nullptr, wrappedLength));
        std::vector<unsigned char> wrapped(wrappedLength);
        ASSERT_EQ(0, library.PublicEncrypt(reinterpret_cast<unsigned char*>(&key), sizeof key, wrapped.data(),
                                           wrappedLength));
        CWipedBuffer::Wipe(&key, sizeof key);

        unsigned reference = 0;
        ASSERT_EQ(0, agent->AddEncrSymmetricKey(wrapped.data(), wrappedLength, reference));
        EXPECT_EQ(0x1234u, reference);
        ASSERT_EQ(0, agent->GenerateSymmetricKey(reference));
        // The literal is needed because GenerateSymmetricKey has just overwritten reference with
        // that of the new key. The known key leaves the table here, and the generated ones go with
        // the agent.
        ASSERT_EQ(0, agent->RemoveSymmetricKey(0x1234));
        ASSERT_EQ(0, agent->GenerateSymmetricKey(reference));
        agent.reset();
    }
    EXPECT_GT(probe.ReleasedBlocks(), 2u);
    EXPECT_EQ(0u, probe.BlocksWithPattern());
}
} // namespace
