/*
 * Checks how typed values become message bytes and how they are read back. Most tests fill a
 * CIPCTLV, turn it into a frame and compare the result with hand-built bytes, or go the other way
 * and parse hand-built bytes into a CIPCTLV. The limits of one value and of one frame are probed
 * right at their edges. Tests on SessionKeyFixture have a session key, so there values pass
 * through a crypt object and appear on the wire as encrypted records. The last test covers
 * CSmartTLV, which lays out text differently.
 */
#include "ipc/CIPCTLV.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "CapturingLogSink.h"
#include "IpcTestSupport.h"
#include "foundation/CAppLog.h"
#include "ipc/CSmartTLV.h"

namespace {
// Shared by the factory and the test that passes it; the test resets it before counting.
int g_factoryCalls = 0;
// Reports success without supplying a crypt object, so the message stays unprotected while the
// counter shows whether the constructor asked for one.
long CountingFactory(IDataCrypt*& crypt)
{
    ++g_factoryCalls;
    crypt = nullptr;
    return 0;
}

TEST(CIPCTLV, ConstructorFormsSetTheRouting)
{
    long rc = -1;
    CIPCTLV unsolicited(rc, IPC_MSG_STATE, IPC_MESSAGE_TYPE(4));
    ASSERT_EQ(0, rc);
    EXPECT_EQ(Header(0, 0, 0, 0, 4, 15), FrameBytes(FrameOf(unsolicited).get()));

    g_factoryCalls = 0;
    // A null requester is refused before the factory is asked, hence the count of 0. The cast
    // picks the constructor overload that takes a requester.
    CIPCTLV noRequester(rc, IPC_MSG_STATE, IPC_MESSAGE_TYPE(4), static_cast<IIpcResponseCB*>(nullptr),
                        CountingFactory);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
    EXPECT_EQ(0, g_factoryCalls);

    CIPCTLV request(rc, IPC_MSG_STATE, IPC_MESSAGE_TYPE(4), IPC_RESPONSE_AS_MESSAGE, CountingFactory);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(1, g_factoryCalls);
    // IPC_RESPONSE_AS_MESSAGE travels as a cookie with all 64 bits set, which tells it apart from
    // the cookie 0 of an unsolicited message.
    EXPECT_EQ(Header(0, ~uint64_t{0}, 0, 0, 4, 15), FrameBytes(FrameOf(request).get()));

    // A received request with its routing; the answer carries it back with bit 7.
    Frame received = FrameFromBytes(Header(0, 0xCAFE, 41, 9, 0x04, 15));
    CIPCTLV incoming(rc, *received);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(4u, incoming.GetMessageType());
    EXPECT_FALSE(incoming.IsResponse());
    // Cookie 0xCAFE, request id 41 and peer id 9 are taken over from the incoming message, and the
    // type byte becomes 0x04 | 0x80 = 0x84.
    CIPCTLV answer(rc, IPC_MSG_STATE, IPC_MESSAGE_TYPE(4), incoming);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(Header(0, 0xCAFE, 41, 9, 0x84, 15), FrameBytes(FrameOf(answer).get()));

    // The response mark is not kept as part of the type.
    Frame response = FrameFromBytes(Header(0, 0xCAFE, 41, 9, 0x84, 15));
    CIPCTLV parsedResponse(rc, *response);
    EXPECT_EQ(4u, parsedResponse.GetMessageType());
}

TEST(CIPCTLV, ValueEncodingsAreGoldenBytes)
{
    long rc = -1;
    CIPCTLV body(rc, IPC_MSG_STATE, IPC_MESSAGE_TYPE(4));
    ASSERT_EQ(0, body.addStringValue(1, std::string("ab")));
    ASSERT_EQ(0, body.addStringValue(2, std::string()));
    ASSERT_EQ(0, body.addStringValue(3, std::wstring(L"A")));
    ASSERT_EQ(0, body.addStringValue(4, std::wstring()));
    ASSERT_EQ(0, body.addVectorValue(5, {0xDE, 0xAD}));
    ASSERT_EQ(0, body.AddAttribute(6, 0x0102));
    // Text carries its NUL inside the counted length, so an empty string still has a payload of 1
    // byte, or 4 when wide. Wide characters take 4 bytes each, which makes L"A" 8 bytes long. The
    // number becomes a basic element with no payload.
    const Bytes expected = Concat({Element(1, {'a', 'b', 0}), Element(2, {0}), Element(3, Concat({LE32('A'), LE32(0)})),
                                   Element(4, LE32(0)), Element(5, {0xDE, 0xAD}), Basic(6, 0x0102)});
    const Bytes wire = BodyBytes(body);
    EXPECT_EQ(expected, wire);

    Frame frame = FrameFromBytes(Concat({Header(static_cast<uint16_t>(wire.size()), 0, 0, 0, 4, 15), wire}));
    CIPCTLV parsed(rc, *frame);
    ASSERT_EQ(0, rc);
    // Starts with old content, so the later reads show that it is replaced, even by an empty
    // value.
    std::string text = "old";
    EXPECT_EQ(0, parsed.getStringValue(1, text));
    EXPECT_EQ("ab", text);
    EXPECT_EQ(0, parsed.getStringValue(2, text));
    EXPECT_EQ("", text);
    std::wstring wide;
    EXPECT_EQ(0, parsed.getStringValue(3, wide));
    EXPECT_EQ(L"A", wide);
    std::vector<unsigned char> bytes;
    EXPECT_EQ(0, parsed.getVectorValue(5, bytes));
    EXPECT_EQ(Bytes({0xDE, 0xAD}), bytes);
    text = "old";
    // A missing attribute is an error and also empties the output, so a caller that ignores the
    // code does not go on with the previous text.
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, parsed.getStringValue(9, text));
    EXPECT_EQ("", text);
}

TEST(CIPCTLV, TextFromThePeerStopsAtItsFirstNulOrItsEnd)
{
    // The last byte counts as the terminator's place whatever it holds, so 'a', 'b', 'c' reads as
    // "ab". The second value ends at its inner NUL. The third has 3 bytes, less than one 4-byte
    // wide character, and reads as empty without an error.
    const Bytes wire = Concat({Element(1, {'a', 'b', 'c'}), Element(2, {'x', 0, 'y', 0}), Element(3, {'q', 0, 0})});
    Frame frame = FrameFromBytes(Concat({Header(static_cast<uint16_t>(wire.size()), 0, 0, 0, 4, 15), wire}));
    long rc = -1;
    CIPCTLV parsed(rc, *frame);
    ASSERT_EQ(0, rc);
    std::string text;
    EXPECT_EQ(0, parsed.getStringValue(1, text));
    EXPECT_EQ("ab", text);
    EXPECT_EQ(0, parsed.getStringValue(2, text));
    EXPECT_EQ("x", text);
    std::wstring wide = L"old";
    EXPECT_EQ(0, parsed.getStringValue(3, wide));
    EXPECT_EQ(L"", wide);
}

TEST(CIPCTLV, ValueAndFrameLimits)
{
    long rc = -1;
    CIPCTLV body(rc, IPC_MSG_STATE, IPC_MESSAGE_TYPE(4));
    struct Case {
        const char* what;
        long result;
    };
    // The limit is 65535 bytes including the terminator. Narrow text of 65534 needs 65535 and
    // fits. Wide text of 16382 needs 16383 * 4 = 65532 and fits, while 16383 needs 65536 and does
    // not. Raw bytes have no terminator, so all 65535 are usable. The initializers run in order
    // and all work on the same body.
    const Case cases[] = {
        {"text of 65534", body.addStringValue(1, std::string(65534, 'a'))},
        {"text of 65535", body.addStringValue(1, std::string(65535, 'a'))},
        {"wide text of 16382", body.addStringValue(1, std::wstring(16382, L'a'))},
        {"wide text of 16383", body.addStringValue(1, std::wstring(16383, L'a'))},
        {"bytes 65535", body.addVectorValue(1, std::vector<unsigned char>(65535))},
        {"bytes 65536", body.addVectorValue(1, std::vector<unsigned char>(65536))},
    };
    const long expected[] = {0, TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, 0, TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, 0,
                             TLV_ERROR_MAX_VALUE_LEN_EXCEEDED};
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(expected[i], cases[i].result) << cases[i].what;

    // Such a body no longer fits one frame: nothing is built.
    ScopedLogCapture capture;
    long logRc = 0;
    CAppLog front(logRc, "hvx_tunapi");
    // A non-null start value shows that the failed build resets the pointer instead of leaving it
    // as it was. The value is only compared, not dereferenced.
    CIpcMessage* frame = reinterpret_cast<CIpcMessage*>(1);
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, body.getIpcMessage(frame));
    EXPECT_EQ(nullptr, frame);
    EXPECT_TRUE(capture->Contains("CIpcMessage::buildIpcMessage"));
}

TEST(CIPCTLV, CheckedAddStopsAtTheLargestFrame)
{
    long rc = -1;
    CIPCTLV body(rc, IPC_MSG_SESSION_INFO, IPC_MESSAGE_TYPE(8));
    const Bytes first(100, 1);
    // The last argument asks for the check against the frame size. ValueAndFrameLimits adds its
    // values without it, and there the excess shows only when the frame is built.
    ASSERT_EQ(0, body.AddAttribute(1, 100, first.data(), true));
    // 26 + 104 + 4 + L = 65535 exactly.
    const Bytes big(65401, 2);
    // One byte more would give 26 + 104 + 4 + 65402 = 65536. The refusal must leave the body as it
    // was, so the count stays 1 and the next add still fits.
    EXPECT_EQ(TLV_ERROR_IPC_MSG_MAX_SIZE_EXCEEDED, body.AddAttribute(2, 65402, Bytes(65402).data(), true));
    EXPECT_EQ(1u, body.GetAttributeCount());
    ASSERT_EQ(0, body.AddAttribute(2, static_cast<unsigned short>(big.size()), big.data(), true));
    Frame frame = FrameOf(body);
    ASSERT_TRUE(frame);
    EXPECT_EQ(65535u, frame->frameLength());
}

TEST_F(SessionKeyFixture, ProtectedValuesTravelEncryptedAndReadPlain)
{
    long rc = -1;
    CIPCTLV body(rc, IPC_MSG_CONNECTIFCDATA, IPC_MESSAGE_TYPE(1), IPC_RESPONSE_AS_MESSAGE,
                 CDataCrypt::CreateDataCrypt);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, body.addStringValue(1, std::string("top secret")));
    ASSERT_EQ(0, body.AddAttribute(2, 0x1234));
    // An empty vector cannot be protected. The refusal adds nothing, which is why the raw view
    // below finds two attributes.
    EXPECT_EQ(DATACRYPT_ERROR_BAD_PARAMETER, body.addVectorValue(3, {}));

    Frame frame = FrameOf(body);
    ASSERT_TRUE(frame);
    const Bytes wire = FrameBytes(frame.get());
    const std::string secret = "top secret";
    // std::search returns the end iterator when the plain text occurs nowhere in the frame.
    EXPECT_EQ(wire.end(), std::search(wire.begin(), wire.end(), secret.begin(), secret.end()));

    // On the wire: length-carrying elements of plain length + 44, no basic ones.
    CTLV raw;
    ASSERT_EQ(0, raw.SetTLV(frame->body(), frame->bodyLength));
    ASSERT_EQ(2u, raw.GetAttributeCount());
    const unsigned char* view = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, raw.GetInfoByType(1, view, length));
    // The plain length is 11, ten letters and the NUL. The record is 28 bytes plus a capacity of
    // 11 + 16 = 27, together 55.
    EXPECT_EQ(11u + 44u, length);
    uint32_t head[3];
    // The record starts with the key reference, the capacity and the ciphertext length, 4 bytes
    // each. They are copied out because the view into the frame need not be aligned. The
    // ciphertext length is 16, since 11 plain bytes fill one 16-byte block.
    std::memcpy(head, view, sizeof(head));
    EXPECT_EQ(m_keyRef, head[0]);
    EXPECT_EQ(27u, head[1]);
    EXPECT_EQ(16u, head[2]);
    EXPECT_FALSE(raw.IsBasicValue(1));
    ASSERT_EQ(0, raw.GetInfoByType(2, view, length));
    EXPECT_EQ(2u + 44u, length);

    CIPCTLV parsed(rc, *frame, CDataCrypt::CreateDataCrypt);
    ASSERT_EQ(0, rc);
    std::string text;
    EXPECT_EQ(0, parsed.getStringValue(1, text));
    EXPECT_EQ(secret, text);
    unsigned short value = 0;
    EXPECT_EQ(0, parsed.GetInfoByType(2, value));
    EXPECT_EQ(0x1234, value);
    // The protected value has to be exactly as long as the number asked for; 11 bytes of text are
    // not a short.
    EXPECT_EQ(TLV_ERROR_NOT_TV_FIELD, parsed.GetInfoByType(1, value));
    // A raw view would point at the encrypted record, so this form is refused for protected
    // messages.
    EXPECT_EQ(TLV_ERROR_NOT_IMPLEMENTED, parsed.GetInfoByType(1, view, length));
    EXPECT_TRUE(parsed.HasAttribute(1));
}

// Records in a received protected message come from the peer: a damaged one
// is an error for that value, never a read past the element.
TEST_F(SessionKeyFixture, DamagedProtectedRecordsAreErrors)
{
    // Makes a record of total zero bytes and lays the three head fields over its start. A keyRef
    // of 0 stands for the fixture's own key. std::min keeps the copy inside a buffer that is
    // shorter than the fields.
    auto record = [&](uint32_t capacity, uint32_t cipher, size_t total, uint32_t keyRef = 0) {
        Bytes bytes(total, 0);
        const uint32_t fields[3] = {keyRef == 0 ? m_keyRef : keyRef, capacity, cipher};
        std::memcpy(bytes.data(), fields, std::min(total, sizeof(fields)));
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes payload;
        long expected;
    };
    // A sound record has 28 bytes plus its capacity. 20 is less than 28, and 28 + 400 exceeds the
    // 44 present. 28 + 0xFFFFFFFF wraps to 27 in 32 bits, so a check by a 32-bit sum would let it
    // pass. 64 exceeds the capacity 16, and 17 is no multiple of 16. The last record is well
    // formed and differs only in one bit of the key reference.
    const Case cases[] = {
        {"empty", {}, DATACRYPT_ERROR_BAD_PARAMETER},
        {"shorter than a head", record(16, 16, 20), OBFUSCATIONMGR_ERROR_BAD_PARAMETER},
        {"capacity past the element", record(400, 16, 28 + 16), OBFUSCATIONMGR_ERROR_BAD_PARAMETER},
        {"capacity wrapping", record(0xFFFFFFFFu, 16, 28 + 16), OBFUSCATIONMGR_ERROR_BAD_PARAMETER},
        {"ciphertext past the capacity", record(16, 64, 28 + 16), OBFUSCATIONMGR_ERROR_BAD_PARAMETER},
        {"ciphertext not whole blocks", record(32, 17, 28 + 32), OBFUSCATIONMGR_ERROR_BAD_PARAMETER},
        {"key never exchanged", record(32, 16, 28 + 32, m_keyRef ^ 1), OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND},
    };
    for (const Case& c : cases) {
        const Bytes wire = Element(1, c.payload);
        Frame frame = FrameFromBytes(Concat({Header(static_cast<uint16_t>(wire.size()), 0, 0, 0, 1, 19), wire}));
        long rc = -1;
        CIPCTLV parsed(rc, *frame, CDataCrypt::CreateDataCrypt);
        // Parsing the message succeeds even with a damaged record; the error appears when the
        // value is read.
        ASSERT_EQ(0, rc);
        std::string text = "untouched";
        EXPECT_EQ(c.expected, parsed.getStringValue(1, text)) << c.what;
        EXPECT_EQ("", text) << c.what;
    }
}

TEST(CIPCTLV, ProtectionNeedsTheManager)
{
    ScopedLogCapture capture;
    long logRc = 0;
    CAppLog front(logRc, "hvx_tunapi");
    long rc = -1;
    // The same construction succeeds under SessionKeyFixture. Without that fixture the factory's
    // error has to reach the caller through rc.
    CIPCTLV body(rc, IPC_MSG_CONNECTIFCDATA, IPC_MESSAGE_TYPE(1), IPC_RESPONSE_AS_MESSAGE,
                 CDataCrypt::CreateDataCrypt);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_NULL_POINTER, rc);
    EXPECT_TRUE(capture->Contains("IDataCrypt::PFDataCryptCreate"));
}

TEST(CIPCTLV, OnlyConnectDataAndUserAuthenticationAreProtected)
{
    // Comparing the two truth values checks both directions: these two ids are protected, and no
    // other entry in the catalogue is.
    for (const IpcCatalogueEntry& entry : g_ipcCatalogue)
        EXPECT_EQ(entry.id == IPC_MSG_CONNECTIFCDATA || entry.id == IPC_MSG_USER_AUTHENTICATION,
                  entry.protectedValues)
            << entry.id;
    EXPECT_EQ(5u, IpcCatalogueType(IPC_MSG_MESSAGE_TYPE_BITMAP));
    EXPECT_EQ(12u, IpcCatalogueType(IPC_MSG_KEY_EXCHANGE));
    EXPECT_EQ(5u, IpcCatalogueType(IPC_MSG_IPC_CLOSING));
    EXPECT_EQ(nullptr, IpcCatalogueFind(47));
}

TEST(CSmartTLV, TypedValuesWithoutNul)
{
    ScopedLogCapture capture;
    long logRc = 0;
    CAppLog front(logRc, "hvx_tunapi");
    CSmartTLV blob;
    // Unlike addStringValue, this class stores text without a terminator: "ab" takes 2 bytes, and
    // an empty string is an element of length 0.
    EXPECT_EQ(0, blob.SetData<std::string>(1, "ab"));
    EXPECT_EQ(0, blob.SetData<unsigned int>(2, 4));
    EXPECT_EQ(0, blob.SetData<bool>(7, true));
    EXPECT_EQ(0, blob.SetData<unsigned long>(8, 0x0102030405060708UL));
    EXPECT_EQ(0, blob.SetData<std::string>(9, ""));
    unsigned size = 0;
    // With no buffer the call only reports the size needed; the second call fills a buffer of that
    // size.
    blob.GetTLV(nullptr, size);
    Bytes wire(size);
    ASSERT_EQ(0, blob.GetTLV(wire.data(), size));
    EXPECT_EQ(Concat({Element(1, {'a', 'b'}), Element(2, LE32(4)), Element(7, {1}),
                      Element(8, LE64(0x0102030405060708)), Element(9, {})}),
              wire);

    std::string text;
    EXPECT_EQ(0, blob.getVariableData(1, text));
    EXPECT_EQ("ab", text);
    EXPECT_EQ(0, blob.getVariableData(9, text));
    EXPECT_EQ("", text);
    unsigned int store = 0;
    EXPECT_EQ(0, blob.getFixedData(2, store));
    EXPECT_EQ(4u, store);
    bool smartcard = false;
    EXPECT_EQ(0, blob.GetData(7, smartcard));
    EXPECT_TRUE(smartcard);
    unsigned long wide = 0;
    EXPECT_EQ(0, blob.getFixedData(8, wide));
    EXPECT_EQ(0x0102030405060708UL, wide);

    CSmartTLV shortValue;
    const unsigned char two[2] = {1, 2};
    shortValue.AddAttribute(2, 2, two);
    // The attribute holds 2 bytes and an unsigned int needs 4, so the read fails instead of
    // widening the value or reading past it.
    EXPECT_EQ(GLOBAL_ERROR_UNEXPECTED, shortValue.getFixedData(2, store));
    EXPECT_TRUE(capture->Contains("Invalid size"));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, shortValue.getVariableData(3, text));
    EXPECT_TRUE(capture->Contains("CAbstractDataSerializer::getVariableData"));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, shortValue.setDataHelper(3, nullptr, 1));
    EXPECT_TRUE(capture->Contains("Buffer is NULL"));
}
} // namespace
