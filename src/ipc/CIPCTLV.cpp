/*
 * Ties a list of type-length-value elements to the IPC frame that carries it, with optional
 * protection of each value. The constructors fix the message's id, type and reply details, or take
 * them from a received frame and parse its body. Setters pass through AddAttribute, which encrypts
 * when a protection object exists; the GetAttribute overloads undo this on reading. getIpcMessage
 * finally measures the list and writes it into a newly built frame. Whether m_pDataCrypt is null
 * decides between the plain and protected paths throughout, so it must be settled before any
 * element is added or read.
 */
#include "ipc/CIPCTLV.h"

#include "foundation/CWipedBuffer.h"

namespace {
// The frame header plus the head of the element being added.
constexpr unsigned kFrameOverhead = CIpcMessage::HEADER_SIZE + CSingleTLV::HEAD_SIZE;

// The cookie is a pointer carried as a number, so it has meaning only in the process that created
// it.
IIpcResponseCB* CookieOf(const CIpcMessage& frame)
{
    return reinterpret_cast<IIpcResponseCB*>(static_cast<uintptr_t>(frame.responseCookie));
}
} // namespace

CIPCTLV::CIPCTLV(long& result, IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type, PFDataCryptCreate factory)
    : m_messageId(id), m_messageType(type)
{
    result = createDataCrypt(factory);
}

CIPCTLV::CIPCTLV(long& result, IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type, IIpcResponseCB* requester,
                 PFDataCryptCreate factory)
    : CIpcResponseInfo(requester, 0, 0), m_messageId(id), m_messageType(type)
{
    // A request needs someone to receive the answer. This return comes before createDataCrypt, so
    // no protection object is made.
    if (requester == nullptr) {
        result = TLV_ERROR_BAD_PARAMETER;
        return;
    }
    result = createDataCrypt(factory);
}

// Copies the callback, request id and peer id from the request so that the answer can be matched
// to it. m_isResponse is later handed to buildIpcMessage.
CIPCTLV::CIPCTLV(long& result, IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type, const CIpcResponseInfo& request,
                 PFDataCryptCreate factory)
    : CIpcResponseInfo(request.GetResponseCB(), request.GetRequestId(), request.GetPeerId()),
      m_messageId(id),
      m_messageType(type),
      m_isResponse(true)
{
    result = createDataCrypt(factory);
}

CIPCTLV::CIPCTLV(long& result, const CIpcMessage& frame, PFDataCryptCreate factory)
    : CIpcResponseInfo(CookieOf(frame), frame.requestId, frame.peerId),
      m_messageId(static_cast<IPC_MESSAGE_ID>(frame.messageId)),
      m_messageType(frame.messageType())
{
    result = createDataCrypt(factory);
    // A frame without a body is valid and gives a message with no elements; its header length is
    // then not examined.
    if (result != 0 || frame.bodyLength == 0)
        return;
    // The body lies behind our fixed header; a frame that claims another
    // header size is not one of ours.
    if (frame.headerLength != CIpcMessage::HEADER_SIZE) {
        result = TLV_ERROR_INVALID_BUFFER;
        HVX_LOG_RC('E', "CTLV::SetTLV", result, "header length %u", static_cast<unsigned>(frame.headerLength));
        return;
    }
    result = SetTLV(frame.body(), frame.bodyLength);
    if (result != 0)
        HVX_LOG_ERROR("CTLV::SetTLV", result);
}

CIPCTLV::~CIPCTLV()
{
    // Payloads are wiped by the list itself; the protection object goes its own way.
    Clear();
    if (m_pDataCrypt != nullptr)
        m_pDataCrypt->DestroyDataCrypt();
}

long CIPCTLV::createDataCrypt(PFDataCryptCreate factory)
{
    if (factory == nullptr)
        return 0;
    const long rc = factory(m_pDataCrypt);
    if (rc != 0) {
        // Drops whatever the failed factory left behind, so the destructor does not call
        // DestroyDataCrypt on it.
        m_pDataCrypt = nullptr;
        HVX_LOG_ERROR("IDataCrypt::PFDataCryptCreate", rc);
    }
    return rc;
}

long CIPCTLV::checkIdAndType(IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type) const
{
    return (m_messageId == id && m_messageType == type) ? 0 : TLV_ERROR_BAD_PARAMETER;
}

long CIPCTLV::validateMessageId(IPC_MESSAGE_ID id, std::span<const IPC_MESSAGE_ID> served)
{
    // An empty list serves nothing, so every id is then refused.
    for (IPC_MESSAGE_ID one : served)
        if (one == id)
            return 0;
    return TLV_ERROR_BAD_PARAMETER;
}

long CIPCTLV::checkIdAndType(std::span<const IPC_MESSAGE_ID> served, IPC_MESSAGE_ID expected,
                             IPC_MESSAGE_TYPE type) const
{
    // The expected id must be one the class serves before the message's own id and type are
    // compared with it. Both failures give the same code.
    const long rc = validateMessageId(expected, served);
    return rc != 0 ? rc : checkIdAndType(expected, type);
}

long CIPCTLV::getIpcMessage(CIpcMessage*& frame) const
{
    frame = nullptr;
    unsigned size = 0;
    // A first call without a buffer only measures: the insufficient-buffer code is the normal
    // answer and leaves the needed size in size.
    long rc = GetTLV(nullptr, size);
    if (rc != 0 && rc != TLV_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_ERROR("CTLV::GetTLV", rc);
        return rc;
    }
    CIpcMessage* built = nullptr;
    rc = CIpcMessage::buildIpcMessage(built, size, m_messageId, m_messageType, *this, m_isResponse);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcMessage::buildIpcMessage", rc);
        return rc;
    }
    if (size != 0) {
        rc = GetTLV(built->body(), size);
        if (rc != 0) {
            HVX_LOG_ERROR("CTLV::GetTLV", rc);
            // The caller has not been given the frame yet, so it must be released here; frame
            // stays null.
            built->destroyIpcMessage();
            return rc;
        }
    }
    // Set only once the body is complete, so a caller never receives a half-filled frame. From
    // here on the caller holds it.
    frame = built;
    return 0;
}

long CIPCTLV::AddAttribute(unsigned short type, unsigned short length, const unsigned char* data,
                           bool checkFrameSize)
{
    unsigned body = 0;
    if (checkFrameSize) {
        const long rc = GetTLV(nullptr, body);
        if (rc != 0 && rc != TLV_ERROR_INSUFFICIENT_BUFFER) {
            HVX_LOG_ERROR("CTLV::GetTLV", rc);
            return rc;
        }
    }
    if (m_pDataCrypt == nullptr) {
        // Adds the elements so far, the new value and the header and element head. A sum equal to
        // MAX_FRAME_SIZE still fits. The arithmetic is done in unsigned, so a 16-bit length cannot
        // wrap it.
        if (checkFrameSize && body + length + kFrameOverhead > CIpcMessage::MAX_FRAME_SIZE)
            return TLV_ERROR_IPC_MSG_MAX_SIZE_EXCEEDED;
        return CTLV::AddAttribute(type, length, data);
    }

    unsigned char* block = nullptr;
    unsigned blockLength = 0;
    long rc = m_pDataCrypt->EncryptDataAlloc(data, length, block, blockLength);
    if (rc != 0) {
        HVX_LOG_ERROR("IDataCrypt::EncryptDataAlloc", rc);
        return rc;
    }
    // Encryption may lengthen a value, so the block is measured again before its length is
    // narrowed to 16 bits. A block of 65552 bytes would otherwise be stored with length 16.
    if (blockLength > MAX_VALUE_LENGTH) {
        rc = TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
        HVX_LOG_RC('E', "AddAttribute", rc, "Obfuscated value is greater 64K");
    } else if (checkFrameSize && body + blockLength + kFrameOverhead > CIpcMessage::MAX_FRAME_SIZE) {
        rc = TLV_ERROR_IPC_MSG_MAX_SIZE_EXCEEDED;
    } else {
        // The qualified call stores the block as it is; this class's own overload would encrypt it
        // a second time.
        rc = CTLV::AddAttribute(type, static_cast<unsigned short>(blockLength), block);
        if (rc != 0)
            HVX_LOG_ERROR("CTLV::AddAttribute", rc);
    }
    // Reached on success and on both size refusals, so the block is released on each of these
    // paths.
    m_pDataCrypt->CryptMemFree(block, false);
    return rc;
}

long CIPCTLV::AddAttribute(unsigned short type, unsigned short length, const unsigned char* data)
{
    return AddAttribute(type, length, data, false);
}

long CIPCTLV::AddAttribute(unsigned short type, unsigned short value)
{
    if (m_pDataCrypt == nullptr)
        return CTLV::AddAttribute(type, value);
    // Protected messages carry no basic elements: the value's two bytes are protected instead.
    unsigned char bytes[sizeof(value)];
    // The bytes are copied in host order, and the matching GetAttribute copies them back the same
    // way.
    std::memcpy(bytes, &value, sizeof(value));
    return AddAttribute(type, sizeof(value), bytes, false);
}

long CIPCTLV::decryptElement(unsigned index, unsigned short& type, const unsigned char*& plain,
                             unsigned& plainLength) const
{
    unsigned short storedLength = 0;
    const unsigned char* view = nullptr;
    // Calls the base directly, because this class's view overload refuses protected messages. On
    // success the caller owns plain and must release it with CryptMemFree.
    long rc = CTLV::GetAttribute(index, type, storedLength, &view);
    if (rc != 0) {
        HVX_LOG_ERROR("CTLV::GetAttribute", rc);
        return rc;
    }
    unsigned char* copy = nullptr;
    rc = m_pDataCrypt->DecryptDataAlloc(view, storedLength, copy, plainLength);
    if (rc != 0) {
        HVX_LOG_ERROR("IDataCrypt::DecryptData", rc);
        return rc;
    }
    plain = copy;
    return 0;
}

long CIPCTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& length,
                           unsigned char* buffer) const
{
    if (m_pDataCrypt == nullptr)
        return CTLV::GetAttribute(index, type, length, buffer);
    // Decrypts into a local type, so the caller's type and length stay untouched if decryption
    // fails.
    unsigned short storedType = 0;
    const unsigned char* plain = nullptr;
    unsigned plainLength = 0;
    long rc = decryptElement(index, storedType, plain, plainLength);
    if (rc != 0)
        return rc;
    // length is the capacity on entry and the size on return. For a 10-byte value, a null buffer
    // with length 0 yields the insufficient-buffer code and length 10; a second call with 10 bytes
    // succeeds. An empty value succeeds even without a buffer.
    if (length >= plainLength && (buffer != nullptr || plainLength == 0)) {
        if (plainLength != 0)
            std::memcpy(buffer, plain, plainLength);
        type = storedType;
        length = static_cast<unsigned short>(plainLength);
    } else if (plainLength > MAX_VALUE_LENGTH) {
        rc = TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
        HVX_LOG_RC('E', "GetAttribute", rc, "unobfuscated value is greater 64K");
    } else {
        length = static_cast<unsigned short>(plainLength);
        rc = TLV_ERROR_INSUFFICIENT_BUFFER;
    }
    m_pDataCrypt->CryptMemFree(const_cast<unsigned char*>(plain), true);
    return rc;
}

long CIPCTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& value) const
{
    if (m_pDataCrypt == nullptr)
        return CTLV::GetAttribute(index, type, value);
    unsigned char bytes[sizeof(value)] = {};
    unsigned short length = sizeof(bytes);
    const long rc = GetAttribute(index, type, length, bytes);
    // A value longer than two bytes cannot be a basic one, so the size complaint is turned into
    // the code for a wrong kind of element.
    if (rc == TLV_ERROR_INSUFFICIENT_BUFFER)
        return TLV_ERROR_NOT_TV_FIELD;
    if (rc == 0)
        std::memcpy(&value, bytes, sizeof(value));
    return rc;
}

long CIPCTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& length,
                           const unsigned char** view) const
{
    // Only protected bytes are held: there is no plain value to point at.
    if (m_pDataCrypt != nullptr)
        return TLV_ERROR_NOT_IMPLEMENTED;
    return CTLV::GetAttribute(index, type, length, view);
}

long CIPCTLV::addText(unsigned short type, const char* text, size_t length)
{
    // The terminator is sent too, so text[length] must be readable; c_str() and strlen both ensure
    // that.
    if (length + 1 > MAX_VALUE_LENGTH)
        return TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
    return AddAttribute(type, static_cast<unsigned short>(length + 1), reinterpret_cast<const unsigned char*>(text),
                        false);
}

long CIPCTLV::addStringValue(unsigned short type, const std::string& value)
{
    return addText(type, value.c_str(), value.size());
}

long CIPCTLV::addStringValue(unsigned short type, const std::wstring& value)
{
    static_assert(sizeof(wchar_t) == 4, "wide text travels in 4-byte units");
    // Counts bytes, terminator included: three characters take 4 * (3 + 1) = 16. The check must
    // precede the cast to 16 bits below.
    if (sizeof(wchar_t) * (value.size() + 1) > MAX_VALUE_LENGTH)
        return TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
    return AddAttribute(type, static_cast<unsigned short>(sizeof(wchar_t) * (value.size() + 1)),
                        reinterpret_cast<const unsigned char*>(value.c_str()), false);
}

long CIPCTLV::addVectorValue(unsigned short type, const std::vector<unsigned char>& value)
{
    if (value.size() > MAX_VALUE_LENGTH)
        return TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
    return AddAttribute(type, static_cast<unsigned short>(value.size()), value.data(), false);
}

namespace {
// Asks for the value's size, then reads it into a wiped buffer of that size.
long FetchPlain(const CIPCTLV& tlv, unsigned type, unsigned occurrence, CWipedBuffer& out)
{
    unsigned length = 0;
    long rc = tlv.GetInfoByType(type, static_cast<unsigned char*>(nullptr), length, occurrence);
    // Any other code ends the fetch before out is touched, including 0, which means there was
    // nothing to copy. Callers therefore test for an empty buffer as well as for an error.
    if (rc != TLV_ERROR_INSUFFICIENT_BUFFER)
        return rc;
    if (!out.resize(length))
        return TLV_ERROR_MEMALLOC_FAILED;
    rc = tlv.GetInfoByType(type, out.data(), length, occurrence);
    // The second read sets length again, so the buffer is fitted to what was actually delivered.
    if (rc == 0 && !out.resize(length))
        rc = TLV_ERROR_MEMALLOC_FAILED;
    return rc;
}
} // namespace

long CIPCTLV::getStringValue(unsigned type, std::string& value, unsigned occurrence) const
{
    value.clear();
    if (m_pDataCrypt == nullptr) {
        // Plain values are read where they lie: no intermediate copy.
        const unsigned char* view = nullptr;
        unsigned length = 0;
        const long rc = GetInfoByType(type, view, length, occurrence);
        // The empty case must leave here, since length - 1 below would wrap to a huge number.
        if (rc != 0 || length == 0)
            return rc;
        // The text ends at its first NUL; the last byte is always taken as one.
        const char* text = reinterpret_cast<const char*>(view);
        // Four stored bytes "abcd" without a NUL give "abc"; "ab" followed by two NULs gives "ab".
        value.assign(text, strnlen(text, length - 1));
        return 0;
    }
    CWipedBuffer text;
    long rc = FetchPlain(*this, type, occurrence, text);
    if (rc != 0 || text.empty())
        return rc;
    // The text ends at its first NUL; the last byte is always taken as one.
    text[text.size() - 1] = 0;
    value.assign(reinterpret_cast<const char*>(text.data()));
    return 0;
}

long CIPCTLV::getStringValue(unsigned type, std::wstring& value, unsigned occurrence) const
{
    value.clear();
    CWipedBuffer text;
    long rc = FetchPlain(*this, type, occurrence, text);
    if (rc != 0 || text.size() < sizeof(wchar_t))
        return rc;
    // Leftover bytes that fill no whole unit are ignored. Ten bytes make two units, and the second
    // becomes the terminator, so at most one character is returned. The size test above keeps
    // units at 1 or more.
    const size_t units = text.size() / sizeof(wchar_t);
    // The buffer's storage is aligned for any scalar.
    auto* wide = reinterpret_cast<wchar_t*>(text.data());
    wide[units - 1] = L'\0';
    value.assign(wide);
    return 0;
}

long CIPCTLV::getVectorValue(unsigned short type, std::vector<unsigned char>& value, unsigned occurrence) const
{
    value.clear();
    unsigned length = 0;
    long rc = GetInfoByType(type, static_cast<unsigned char*>(nullptr), length, occurrence);
    if (rc != TLV_ERROR_INSUFFICIENT_BUFFER)
        return rc;
    value.resize(length);
    rc = GetInfoByType(type, value.data(), length, occurrence);
    // The vector was already resized, so it is emptied again rather than returned with contents
    // that were not read.
    if (rc != 0)
        value.clear();
    return rc;
}

long CIPCTLV::setField(const IpcField<std::string>& field, const char* text)
{
    long rc;
    const size_t length = text == nullptr ? 0 : std::strlen(text);
    // The order of tests matters: null is refused whatever the rules say, and refuseEmpty wins
    // over skipEmpty. Under skipEmpty an empty text reports success but adds no element; with
    // neither rule it is sent as a single NUL byte.
    if (text == nullptr || (field.rules.refuseEmpty && length == 0))
        rc = TLV_ERROR_BAD_PARAMETER;
    else if (length + 1 > MAX_VALUE_LENGTH)
        rc = TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
    else if (field.rules.skipEmpty && length == 0)
        rc = 0;
    else
        rc = addText(field.number, text, length);
    return finishSet(rc);
}

long CIPCTLV::setBytes(const IpcField<std::vector<unsigned char>>& field, const unsigned char* data,
                       unsigned length)
{
    long rc;
    // Null with length 0 counts as an empty value and is refused only under refuseEmpty. Null with
    // a length gives the buffer error, unless refuseEmpty has already answered with the parameter
    // error.
    if (field.rules.refuseEmpty && (data == nullptr || length == 0))
        rc = TLV_ERROR_BAD_PARAMETER;
    else if (data == nullptr && length != 0)
        rc = TLV_ERROR_INVALID_BUFFER;
    else if (length > MAX_VALUE_LENGTH)
        rc = TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
    else if (field.rules.skipEmpty && length == 0)
        rc = 0;
    else
        rc = AddAttribute(field.number, static_cast<unsigned short>(length), data, false);
    return finishSet(rc);
}

long CIPCTLV::getBytes(const IpcField<std::vector<unsigned char>>& field, unsigned char* buffer, unsigned& length,
                       unsigned occurrence) const
{
    // The raw code goes through finishGet together with the field, so the code the caller sees is
    // the one finishGet returns.
    return finishGet(field, GetInfoByType(field.number, buffer, length, occurrence));
}
