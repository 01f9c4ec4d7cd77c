// The key exchange and value protection cross-checked with the openssl
// command standing in for the agent's half.
#include <gtest/gtest.h>

#include <algorithm>

#include "IpcTestSupport.h"
#include "OpensslCli.h"
#include "ipc/CKeyExchangeTLV.h"

namespace {
class KeyExchangeOpenssl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_cli.Ready());
        ASSERT_TRUE(m_cli.MakeRsaKey(2048));
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_mgr));
    }
    void TearDown() override
    {
        // Null when SetUp stopped at one of the openssl steps, since TearDown runs even then.
        if (m_mgr != nullptr)
            m_mgr->releaseInstance();
    }

    // The library's answer to the agent's request, step by step as the agent
    // interface drives it; the answer's frame bytes.
    Bytes AnswerKeyExchange(const Bytes& requestFrame, unsigned& keyRef)
    {
        Frame frame = FrameFromBytes(requestFrame);
        long rc = -1;
        CKeyExchangeTLV request(rc, *frame);
        EXPECT_EQ(0, rc);
        VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_UNDEFINED;
        EXPECT_EQ(0, request.GetVpnTunnelScope(scope));
        EXPECT_EQ(VPN_TUNNEL_SCOPE_USER, scope);

        unsigned length = 0;
        unsigned char* none = nullptr;
        // Asks without a buffer to learn the size, then reads into one of exactly that size; the
        // error is the expected answer here.
        EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, request.GetPublicKey(none, length));
        Bytes key(length);
        unsigned char* buffer = key.data();
        EXPECT_EQ(0, request.GetPublicKey(buffer, length));
        EXPECT_EQ(0, m_mgr->SetPublicKey(key.data(), length));
        EXPECT_EQ(0, m_mgr->GenerateSymmetricKey(keyRef));

        // The buffer offered first is as long as the DER key, more than the 256 bytes of the
        // wrapped key, and is still expected to be refused. The call leaves the needed size in
        // wrappedLength, which then sizes the real buffer.
        unsigned wrappedLength = static_cast<unsigned>(key.size());
        EXPECT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER,
                  m_mgr->GetEncrKeyData(key.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY));
        Bytes wrapped(wrappedLength);
        EXPECT_EQ(0, m_mgr->GetEncrKeyData(wrapped.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY));

        // Built from the request, so the answer takes over its cookie and request id and can be
        // routed back.
        CKeyExchangeTLV answer(rc, request);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, answer.SetEncryptedKey(wrapped.data(), wrappedLength));
        EXPECT_EQ(0, answer.SetVpnTunnelScope(VPN_TUNNEL_SCOPE_USER));
        Frame out = FrameOf(answer);
        return out ? FrameBytes(out.get()) : Bytes{};
    }

    OpensslCli m_cli;
    CSingletonObfuscationMgr* m_mgr = nullptr;
};

TEST_F(KeyExchangeOpenssl, WrappedKeyAndProtectedValuesOpenWithOpenssl)
{
    // The agent's request: its public key and the connection's scope.
    const Bytes der = m_cli.Read("pub.der");
    // A 2048-bit modulus alone takes 256 bytes, and the DER form adds the exponent and the
    // structure around both.
    ASSERT_GT(der.size(), 256u);
    long rc = -1;
    auto* agentCookie = reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x7000});
    CKeyExchangeTLV request(rc, agentCookie);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, request.SetPublicKey(der.data(), static_cast<unsigned>(der.size())));
    ASSERT_EQ(0, request.SetVpnTunnelScope(VPN_TUNNEL_SCOPE_USER));
    Frame requestFrame = FrameOf(request);
    // Stamped straight into the frame header, so that the answer can be shown to bring the same 42
    // back.
    requestFrame->requestId = 42;

    unsigned keyRef = 0;
    const Bytes answerBytes = AnswerKeyExchange(FrameBytes(requestFrame.get()), keyRef);
    ASSERT_FALSE(answerBytes.empty());

    // The agent reads the answer: routing back, the wrapped key of modulus size.
    Frame answerFrame = FrameFromBytes(answerBytes);
    EXPECT_EQ(0x8C, answerFrame->type);
    EXPECT_EQ(29, answerFrame->messageId);
    EXPECT_EQ(0x7000u, answerFrame->responseCookie);
    EXPECT_EQ(42u, answerFrame->requestId);
    CKeyExchangeTLV answer(rc, *answerFrame);
    ASSERT_EQ(0, rc);
    Bytes wrapped(256);
    unsigned char* buffer = wrapped.data();
    unsigned length = 256;
    ASSERT_EQ(0, answer.GetEncryptedKey(buffer, length));
    EXPECT_EQ(256u, length);
    m_cli.Write("wrapped.bin", wrapped);
    ASSERT_TRUE(m_cli.Run("pkeyutl -decrypt -inkey key.pem -pkeyopt rsa_padding_mode:pkcs1 -in wrapped.bin "
                          "-out keydata.bin"));
    const Bytes keyData = m_cli.Read("keydata.bin");
    // The unwrapped block is the key reference in 4 little-endian bytes followed by the 32 bytes
    // of the AES-256 key: 4 + 32 = 36.
    ASSERT_EQ(36u, keyData.size());
    EXPECT_EQ(LE32(keyRef), Bytes(keyData.begin(), keyData.begin() + 4));
    EXPECT_NE(LE32(0xFFFFFFFF), Bytes(keyData.begin(), keyData.begin() + 4));
    const std::string keyHex = OpensslCli::Hex(keyData.data() + 4, 32);

    // A value the library protects opens with the exchanged key.
    CIPCTLV protectedBody(rc, IPC_MSG_CONNECTIFCDATA, IPC_MESSAGE_TYPE(1), IPC_RESPONSE_AS_MESSAGE,
                          CDataCrypt::CreateDataCrypt);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, protectedBody.addStringValue(7, std::string("config-cookie=abc123")));
    Frame protectedFrame = FrameOf(protectedBody);
    // A plain CTLV is given no data crypt, so it yields the protected record just as it stands in
    // the frame.
    CTLV raw;
    ASSERT_EQ(0, raw.SetTLV(protectedFrame->body(), protectedFrame->bodyLength));
    const unsigned char* record = nullptr;
    ASSERT_EQ(0, raw.GetInfoByType(7, record, length));
    // The record opens with three 32-bit fields: the key reference, the size of the data area and
    // the cipher length. Another 16 bytes follow them, so the data area starts at 12 + 16 = 28.
    uint32_t head[3];
    std::memcpy(head, record, sizeof(head));
    EXPECT_EQ(keyRef, head[0]);
    EXPECT_EQ(length, 28 + head[1]);
    // The cut at head[2] matters, because bytes of the data area beyond the cipher would upset
    // openssl's padding check. The text and its terminator are 21 bytes, which padding brings to
    // 32.
    m_cli.Write("cipher.bin", Bytes(record + 28, record + 28 + head[2]));
    ASSERT_TRUE(m_cli.Run("enc -d -aes-256-ecb -K " + keyHex + " -in cipher.bin -out plain.bin"));
    EXPECT_EQ(Text("config-cookie=abc123"), m_cli.Read("plain.bin"));

    // And the agent's half: a value openssl protects under that key reads plain here.
    m_cli.Write("reply.bin", Text("agent says hello"));
    ASSERT_TRUE(m_cli.Run("enc -e -aes-256-ecb -K " + keyHex + " -in reply.bin -out reply.enc"));
    const Bytes cipher = m_cli.Read("reply.enc");
    const uint32_t plainLength = 17;
    // The text has 16 characters and a terminator, so plainLength is 17 and the data area 17 + 16
    // = 33 bytes. Padding makes the cipher 32 bytes, which leaves one filler byte. The subtraction
    // is unsigned and relies on padding adding at most 16 bytes.
    const Bytes agentRecord = Concat({LE32(keyRef), LE32(plainLength + 16), LE32(static_cast<uint32_t>(cipher.size())),
                                      Bytes(16, 0), cipher, Bytes(plainLength + 16 - cipher.size(), 0xEE)});
    const Bytes body = Element(7, agentRecord);
    Frame reply = FrameFromBytes(Concat({Header(static_cast<uint16_t>(body.size()), ~uint64_t{0}, 3, 0, 0x81, 19), body}));
    CIPCTLV parsed(rc, *reply, CDataCrypt::CreateDataCrypt);
    ASSERT_EQ(0, rc);
    std::string text;
    EXPECT_EQ(0, parsed.getStringValue(7, text));
    EXPECT_EQ("agent says hello", text);
}
} // namespace
