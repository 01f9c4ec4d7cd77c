/*
 * Builds, checks, copies and frees IPC frames, each a 26-byte header and its body in one heap
 * block. Senders get a zeroed frame with the header filled in. A reader first checks the header,
 * then has a block made that already holds it and reads the body in behind. The body length in the
 * header is the only record of the block's size, so the builders accept only lengths that agree
 * with it, and wiping and copying rely on that.
 */
#include "ipc/CIpcMessage.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "foundation/CAppLog.h"
#include "foundation/CByteReader.h"
#include "foundation/CWipedBuffer.h"

namespace {
// Received bytes are copied straight onto the struct, so its layout is the wire format:
// 4+2+2+8+4+4+1+1 = 26 bytes without padding. Moving or resizing a field breaks the exchange with
// the peer.
static_assert(offsetof(CIpcMessage, headerLength) == 4 && offsetof(CIpcMessage, bodyLength) == 6 &&
              offsetof(CIpcMessage, responseCookie) == 8 && offsetof(CIpcMessage, requestId) == 16 &&
              offsetof(CIpcMessage, peerId) == 20 && offsetof(CIpcMessage, type) == 24 &&
              offsetof(CIpcMessage, messageId) == 25);

// Allocated as an unsigned char array because destroyIpcMessage releases it with delete[] on that
// type. Failure comes back as null, not as an exception.
CIpcMessage* AllocateFrame(unsigned size)
{
    auto* block = new (std::nothrow) unsigned char[size];
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, size);
    return reinterpret_cast<CIpcMessage*>(block);
}
} // namespace

long CIpcMessage::buildIpcMessage(CIpcMessage*& out, unsigned bodyLength, IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type,
                                  const CIpcResponseInfo& info, bool isResponse)
{
    // The largest body is 65535 - 26 = 65509 bytes, so the narrowing to 16 bits below loses
    // nothing. On refusal out stays untouched.
    if (bodyLength > MAX_BODY_SIZE || id > IPC_MSG_ID_MAX || type > IPC_MSG_TYPE_MAX) {
        HVX_LOG_DEBUG('E', "Invalid IPC message: id %u, type %u, size %u (max %u)", static_cast<unsigned>(id),
                      static_cast<unsigned>(type), bodyLength, MAX_BODY_SIZE);
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    CIpcMessage* frame = AllocateFrame(HEADER_SIZE + bodyLength);
    if (frame == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    frame->magic = MAGIC;
    frame->headerLength = HEADER_SIZE;
    frame->bodyLength = static_cast<uint16_t>(bodyLength);
    frame->messageId = static_cast<uint8_t>(id);
    // The top bit marks a response and the low five bits hold the type: type 5 is sent as 0x05 in
    // a request and 0x85 in a response, and messageType() gives 5 for both.
    frame->type = static_cast<uint8_t>(type | (isResponse ? RESPONSE_BIT : 0));
    // The requester's address travels as an opaque number that the peer hands back in its
    // response.
    frame->responseCookie = reinterpret_cast<uintptr_t>(info.GetResponseCB());
    frame->requestId = info.GetRequestId();
    frame->peerId = info.GetPeerId();
    out = frame;
    return 0;
}

long CIpcMessage::buildIpcMessage(CIpcMessage*& out, const unsigned char* received, unsigned length, unsigned total)
{
    // A total equal to length is refused too, so this builder serves only frames that still have
    // bytes to come.
    if (received == nullptr || length == 0 || total <= length)
        return GLOBAL_ERROR_BAD_PARAMETER;
    // The frame is later wiped and copied by its own length fields, so they
    // must describe exactly the block allocated here.
    CByteReader reader(received, length);
    CIpcMessage header;
    // With a body length of 100 only a total of 126 passes. Fewer than 26 received bytes fail at
    // the read.
    if (!reader.read(&header, HEADER_SIZE) || header.headerLength != HEADER_SIZE || total != header.frameLength())
        return GLOBAL_ERROR_BAD_PARAMETER;
    auto* block = reinterpret_cast<unsigned char*>(AllocateFrame(total));
    if (block == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    std::memcpy(block, received, length);
    out = reinterpret_cast<CIpcMessage*>(block);
    return 0;
}

long CIpcMessage::validateHeader() const
{
    // A header length other than ours would move the body: refuse it like a
    // foreign magic rather than read at the offset it names.
    if (magic != MAGIC || headerLength != HEADER_SIZE)
        return IPCTRANSPORT_ERROR_BAD_ID_TAG;
    // Added in unsigned, since 16 bits would wrap: 26 + 65535 gives 65561, which is refused, where
    // a wrapped sum would be 25 and pass.
    const unsigned total = static_cast<unsigned>(headerLength) + bodyLength;
    if (total > MAX_FRAME_SIZE) {
        HVX_LOG_DEBUG('W', "Message too large (%u, maximum expected %u)", total, MAX_FRAME_SIZE);
        return IPCTRANSPORT_ERROR_INVALID_MESSAGE_LENGTH;
    }
    return 0;
}

long CIpcMessage::parseIpcMessage(const unsigned char* bytes, unsigned length, CIpcMessage*& out)
{
    CByteReader reader(bytes, length);
    CIpcMessage header;
    if (!reader.read(&header, HEADER_SIZE))
        return IPCTRANSPORT_ERROR_TOO_FEW_BYTES_READ;
    const long rc = header.validateHeader();
    if (rc != 0)
        return rc;
    // Truncated frames and frames with trailing bytes are both refused, so length equals header
    // plus body when it sizes the copy.
    if (reader.remaining() != header.bodyLength)
        return IPCTRANSPORT_ERROR_MISMATCHED_BYTES_READ;
    CIpcMessage* frame = AllocateFrame(length);
    if (frame == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    std::memcpy(frame, bytes, length);
    out = frame;
    return 0;
}

long CIpcMessage::copyIpcMessage(CIpcMessage*& out) const
{
    const unsigned size = HEADER_SIZE + bodyLength;
    CIpcMessage* frame = AllocateFrame(size);
    if (frame == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    std::memcpy(frame, this, size);
    out = frame;
    return 0;
}

void CIpcMessage::destroyIpcMessage()
{
    // Frames are only built with a 26-byte header, so the two length fields
    // give the whole block.
    auto* block = reinterpret_cast<unsigned char*>(this);
    CWipedBuffer::Wipe(block, HEADER_SIZE + bodyLength);
    delete[] block;
}

CIpcResponseInfo CIpcMessage::responseInfo() const
{
    // In a received frame the cookie is whatever the peer sent. Compare this pointer with a stored
    // one, as takeResponseInfo does, and don't call through it.
    return CIpcResponseInfo(reinterpret_cast<IIpcResponseCB*>(static_cast<uintptr_t>(responseCookie)), requestId,
                            peerId);
}
