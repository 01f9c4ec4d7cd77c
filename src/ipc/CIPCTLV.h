#pragma once
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/IDataCrypt.h"
#include "foundation/CAppLog.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CIpcResponseInfo.h"
#include "ipc/CTLV.h"
#include "ipc/IIpcResponseCB.h"
#include "ipc/IpcField.h"
#include "ipc/IpcMessageIds.h"

// The body of one message exchanged with the agent: id, type, routing, the
// attribute list and, for the protected messages, per-value encryption under
// the session key. Every read and add goes through the overrides below, so
// callers see plain values whether or not the body is protected.
class CIPCTLV : protected CTLV, public CIpcResponseInfo {
public:
    using PFDataCryptCreate = IDataCrypt::PFDataCryptCreate;

    // Unsolicited message.
    CIPCTLV(long& result, IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type, PFDataCryptCreate factory = nullptr);
    // Request whose response goes to requester (IPC_RESPONSE_AS_MESSAGE for the ordinary callback).
    CIPCTLV(long& result, IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type, IIpcResponseCB* requester,
            PFDataCryptCreate factory = nullptr);
    // Response to a received request: its routing travels back, type bit 7 set.
    CIPCTLV(long& result, IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type, const CIpcResponseInfo& request,
            PFDataCryptCreate factory = nullptr);
    // Received frame.
    CIPCTLV(long& result, const CIpcMessage& frame, PFDataCryptCreate factory = nullptr);
    ~CIPCTLV() override;

    long getIpcMessage(CIpcMessage*& frame) const;

    IPC_MESSAGE_ID GetMessageId() const { return m_messageId; }
    IPC_MESSAGE_TYPE GetMessageType() const { return m_messageType; }
    bool IsResponse() const { return m_isResponse; }
    bool IsProtected() const { return m_pDataCrypt != nullptr; }

    // The one adder; checkFrameSize refuses an element that would make the frame too large.
    long AddAttribute(unsigned short type, unsigned short length, const unsigned char* data, bool checkFrameSize);
    long AddAttribute(unsigned short type, unsigned short length, const unsigned char* data) override;
    long AddAttribute(unsigned short type, unsigned short value) override;
    long GetAttribute(unsigned index, unsigned short& type, unsigned short& length,
                      unsigned char* buffer) const override;
    long GetAttribute(unsigned index, unsigned short& type, unsigned short& value) const override;
    long GetAttribute(unsigned index, unsigned short& type, unsigned short& length,
                      const unsigned char** view) const override;

    long addStringValue(unsigned short type, const std::string& value);
    long addStringValue(unsigned short type, const std::wstring& value);
    long addVectorValue(unsigned short type, const std::vector<unsigned char>& value);
    long getStringValue(unsigned type, std::string& value, unsigned occurrence = 0) const;
    long getStringValue(unsigned type, std::wstring& value, unsigned occurrence = 0) const;
    long getVectorValue(unsigned short type, std::vector<unsigned char>& value, unsigned occurrence = 0) const;

    // Reachable by number for the agent interface, which reads some attributes directly.
    using CTLV::GetAttributeCount;
    using CTLV::GetInfoByType;
    using CTLV::GetTLV;
    using CTLV::HasAttribute;

protected:
    // The message classes' accessors: one attribute table row each.
    template <typename T>
    long setField(const IpcField<T>& field, const T& value);
    long setField(const IpcField<std::string>& field, const char* text);
    long setBytes(const IpcField<std::vector<unsigned char>>& field, const unsigned char* data, unsigned length);
    template <typename T>
    long getField(const IpcField<T>& field, T& value, unsigned occurrence = 0) const;
    // Two-phase copy into the caller's buffer: TLV_ERROR_INSUFFICIENT_BUFFER and the needed size.
    long getBytes(const IpcField<std::vector<unsigned char>>& field, unsigned char* buffer, unsigned& length,
                  unsigned occurrence = 0) const;

    // Received-frame check of the message classes: TLV_ERROR_BAD_PARAMETER on another id or type.
    long checkIdAndType(IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type) const;
    // A class that serves several ids refuses any other (TLV_ERROR_BAD_PARAMETER).
    static long validateMessageId(IPC_MESSAGE_ID id, std::span<const IPC_MESSAGE_ID> served);
    // Its received-frame check: expected must be served and the frame of that id and type.
    long checkIdAndType(std::span<const IPC_MESSAGE_ID> served, IPC_MESSAGE_ID expected, IPC_MESSAGE_TYPE type) const;

    // The end of every accessor: no-more-data counts as success; a getter's
    // failure is logged when its row names a callee.
    static long finishSet(long rc) { return rc == TLV_ERROR_NO_MORE_DATA ? 0 : rc; }
    template <typename T>
    static long finishGet(const IpcField<T>& field, long rc);

    // Text of length characters followed by one NUL.
    long addText(unsigned short type, const char* text, size_t length);

private:
    long createDataCrypt(PFDataCryptCreate factory);
    long decryptElement(unsigned index, unsigned short& type, const unsigned char*& plain,
                        unsigned& plainLength) const;

    IPC_MESSAGE_ID m_messageId;
    IPC_MESSAGE_TYPE m_messageType;
    bool m_isResponse = false;
    IDataCrypt* m_pDataCrypt = nullptr;
};

template <typename T>
long CIPCTLV::finishGet(const IpcField<T>& field, long rc)
{
    rc = finishSet(rc);
    if (rc != 0 && field.rules.logAs != nullptr)
        HVX_LOG_RC('E', field.rules.logAs, rc, "attribute %u", static_cast<unsigned>(field.number));
    return rc;
}

template <typename T>
long CIPCTLV::setField(const IpcField<T>& field, const T& value)
{
    long rc = 0;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring> ||
                  std::is_same_v<T, std::vector<unsigned char>>) {
        // The text up to its first NUL, read in place: no copy of a secret is made.
        if constexpr (std::is_same_v<T, std::string>) {
            if (field.rules.cutAtNul)
                return setField(field, value.c_str());
        }
        if (field.rules.skipEmpty && value.empty())
            return 0;
        if (field.rules.refuseEmpty && value.empty())
            rc = TLV_ERROR_BAD_PARAMETER;
        else if constexpr (std::is_same_v<T, std::vector<unsigned char>>)
            rc = addVectorValue(field.number, value);
        else
            rc = addStringValue(field.number, value);
    } else {
        static_assert(std::is_trivially_copyable_v<T>, "scalar attribute");
        if (field.rules.hasMax && static_cast<unsigned long long>(value) > field.rules.max) {
            rc = TLV_ERROR_BAD_PARAMETER;
        } else if (field.encoding == IpcEncoding::Basic16) {
            rc = AddAttribute(field.number, static_cast<unsigned short>(value));
        } else if (field.encoding == IpcEncoding::Bool8) {
            const unsigned char byte = value ? 1 : 0;
            rc = AddAttribute(field.number, 1, &byte);
        } else {
            rc = AddAttribute(field.number, static_cast<unsigned short>(sizeof(T)),
                              reinterpret_cast<const unsigned char*>(&value));
        }
    }
    return finishSet(rc);
}

template <typename T>
long CIPCTLV::getField(const IpcField<T>& field, T& value, unsigned occurrence) const
{
    long rc = 0;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) {
        rc = getStringValue(field.number, value, occurrence);
    } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
        rc = getVectorValue(field.number, value, occurrence);
    } else {
        static_assert(std::is_trivially_copyable_v<T>, "scalar attribute");
        if (field.rules.hasPreset)
            value = static_cast<T>(field.rules.preset);
        if (field.encoding == IpcEncoding::Basic16) {
            unsigned short basic = 0;
            rc = GetInfoByType(field.number, basic, occurrence);
            if (rc == 0) {
                if constexpr (std::is_same_v<T, bool>)
                    value = basic != 0;
                else
                    value = static_cast<T>(basic);
            }
        } else if constexpr (std::is_same_v<T, bool>) {
            unsigned char byte = 0;
            unsigned length = 1;
            rc = GetInfoByType(field.number, &byte, length, occurrence);
            if (rc == 0)
                value = byte != 0;
        } else {
            // A shorter stored value fills only its own bytes.
            unsigned length = sizeof(T);
            rc = GetInfoByType(field.number, reinterpret_cast<unsigned char*>(&value), length, occurrence);
        }
    }
    return finishGet(field, rc);
}
