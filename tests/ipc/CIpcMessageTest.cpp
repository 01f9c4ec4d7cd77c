/*
 * Pins the byte layout and the limits of CIpcMessage frames, which are a 26-byte header followed
 * by the body. Frames come from the two buildIpcMessage() overloads, are copied or parsed, and are
 * then compared byte for byte with frames the test helpers assemble. The refusal tests check the
 * error code and, for the builders, that the output pointer stays null. Log capture is set up only
 * in tests that also read the logged text.
 */
#include "ipc/CIpcMessage.h"

#include <gtest/gtest.h>

#include <memory>

#include "IpcTestSupport.h"
#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {
// The type byte 0x8C is type 12 with the response bit 0x80 added, and messageType() gives back 12
// without that bit. The three body bytes asked for come out as zeros.
TEST(CIpcMessage, HeaderIsHostOrderGoldenBytes)
{
    auto* requester = reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x1122334455667788});
    const CIpcResponseInfo info(requester, 0xA1B2C3D4, 7);
    CIpcMessage* built = nullptr;
    ASSERT_EQ(0, CIpcMessage::buildIpcMessage(built, 3, IPC_MSG_KEY_EXCHANGE, IPC_MESSAGE_TYPE(12), info, true));
    Frame frame(built);
    EXPECT_EQ(Concat({Header(3, 0x1122334455667788, 0xA1B2C3D4, 7, 0x8C, 29), {0, 0, 0}}), FrameBytes(built));
    EXPECT_TRUE(built->isResponse());
    EXPECT_EQ(12u, built->messageType());

    const CIpcResponseInfo routing = built->responseInfo();
    EXPECT_EQ(requester, routing.GetResponseCB());
    EXPECT_EQ(0xA1B2C3D4u, routing.GetRequestId());
    EXPECT_EQ(7u, routing.GetPeerId());
}

// The builder refuses whatever the reader at the other end would refuse:
// header plus body stays within 65535 bytes.
TEST(CIpcMessage, BuilderLimitsMatchTheReader)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    const CIpcResponseInfo info;
    struct Case {
        unsigned body, id, type;
        bool builds;
    };
    // The 26-byte header leaves 65535 - 26 = 65509 for the body, so 65510 is the first size
    // refused. Ids end at 255 and types at 31; one more of either is refused and not truncated.
    for (const Case& c : {Case{65509, 0, 0, true}, Case{65510, 0, 0, false}, Case{65535, 0, 0, false},
                          Case{0, 255, 31, true}, Case{0, 256, 0, false}, Case{0, 0, 32, false}}) {
        CIpcMessage* built = nullptr;
        const long result = CIpcMessage::buildIpcMessage(built, c.body, IPC_MESSAGE_ID(c.id),
                                                         IPC_MESSAGE_TYPE(c.type), info, false);
        EXPECT_EQ(c.builds ? 0 : GLOBAL_ERROR_BAD_PARAMETER, result) << c.body << " " << c.id << " " << c.type;
        EXPECT_EQ(c.builds, built != nullptr);
        if (built != nullptr) {
            EXPECT_EQ(0, built->validateHeader());
            built->destroyIpcMessage();
        }
    }
    EXPECT_TRUE(capture->Contains("Invalid IPC message: id 0, type 0, size 65510 (max 65509)"));
}

TEST(CIpcMessage, EmptyBodyFrameAndItsCopyAre26Bytes)
{
    CIpcMessage* built = nullptr;
    ASSERT_EQ(0, CIpcMessage::buildIpcMessage(built, 0, IPC_MSG_IPC_CLOSING, IPC_MESSAGE_TYPE(5), {}, false));
    Frame frame(built);
    CIpcMessage* copied = nullptr;
    ASSERT_EQ(0, built->copyIpcMessage(copied));
    Frame copy(copied);
    EXPECT_EQ(Header(0, 0, 0, 0, 5, 13), FrameBytes(copied));
}

TEST(CIpcMessage, ReaderBuilderNeedsAHeaderThatAnnouncesTheTotal)
{
    // The header announces one body byte, so the only total accepted is 26 + 1 = 27; 26 and 28 are
    // both refused.
    const Bytes oneByteBody = Header(1, 0, 0, 0, 4, 15);
    CIpcMessage* built = nullptr;
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, CIpcMessage::buildIpcMessage(built, oneByteBody.data(), 26, 26));
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, CIpcMessage::buildIpcMessage(built, nullptr, 26, 27));
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, CIpcMessage::buildIpcMessage(built, oneByteBody.data(), 0, 27));
    // A total the header does not announce would make the later wipe and copy miss the block.
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, CIpcMessage::buildIpcMessage(built, oneByteBody.data(), 26, 28));
    EXPECT_EQ(nullptr, built);
    // Only the header bytes are supplied, so the body byte that follows them is expected to be
    // zero.
    ASSERT_EQ(0, CIpcMessage::buildIpcMessage(built, oneByteBody.data(), 26, 27));
    Frame frame(built);
    EXPECT_EQ(Concat({oneByteBody, {0}}), FrameBytes(built));
}

TEST(CIpcMessage, ReceivedHeadersAreCheckedBeforeTheBody)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    // Byte 4 holds the header length, which must be exactly 26; 25 and 27 both give the bad-tag
    // code.
    auto withHeaderLength = [](unsigned headerLength) {
        Bytes h = Header(0, 0, 0, 0, 5, 13);
        h[4] = static_cast<unsigned char>(headerLength);
        return h;
    };
    Bytes badMagic = Header(0, 0, 0, 0, 5, 13);
    badMagic[0] = 'X';
    struct Case {
        const char* what;
        Bytes bytes;
        long expected;
    };
    const Case cases[] = {
        {"bad magic", badMagic, IPCTRANSPORT_ERROR_BAD_ID_TAG},
        {"header length 25", withHeaderLength(25), IPCTRANSPORT_ERROR_BAD_ID_TAG},
        {"header length 27", withHeaderLength(27), IPCTRANSPORT_ERROR_BAD_ID_TAG},
        {"header plus body 65536", Header(65510, 0, 0, 0, 4, 15), IPCTRANSPORT_ERROR_INVALID_MESSAGE_LENGTH},
        {"header plus body 65535", Header(65509, 0, 0, 0, 4, 15), 0},
    };
    for (const Case& c : cases) {
        CIpcMessage header;
        // Nothing but a header is available here, so validateHeader() has to judge the frame
        // without touching a body. The copy relies on the object being exactly as long as the
        // header bytes.
        std::memcpy(&header, c.bytes.data(), sizeof(header));
        EXPECT_EQ(c.expected, header.validateHeader()) << c.what;
    }
    EXPECT_TRUE(capture->Contains("Message too large (65536, maximum expected 65535)"));
}

TEST(CIpcMessage, WholeReceivedFramesMustBeExact)
{
    const Bytes frame = Concat({Header(4, 0, 0, 0, 12, 29), Basic(3, 1)});
    struct Case {
        size_t length;
        long expected;
    };
    // The frame is 26 + 4 = 30 bytes. With 25 not even the header is complete, which has its own
    // code; with 29 the header is whole but announces one byte more than arrived.
    for (const Case& c : {Case{25, IPCTRANSPORT_ERROR_TOO_FEW_BYTES_READ},
                          Case{29, IPCTRANSPORT_ERROR_MISMATCHED_BYTES_READ}, Case{30, 0}}) {
        Bytes input(frame.begin(), frame.begin() + static_cast<long>(std::min(c.length, frame.size())));
        input.resize(c.length, 0);
        CIpcMessage* parsed = nullptr;
        EXPECT_EQ(c.expected, CIpcMessage::parseIpcMessage(input.data(), static_cast<unsigned>(input.size()), parsed))
            << c.length;
        if (parsed != nullptr) {
            EXPECT_EQ(frame, FrameBytes(parsed));
            parsed->destroyIpcMessage();
        }
    }
    // One surplus byte makes 31 and is refused too, so trailing data is not dropped silently.
    Bytes longer = Concat({frame, {0}});
    CIpcMessage* parsed = nullptr;
    EXPECT_EQ(IPCTRANSPORT_ERROR_MISMATCHED_BYTES_READ,
              CIpcMessage::parseIpcMessage(longer.data(), static_cast<unsigned>(longer.size()), parsed));
}
} // namespace
