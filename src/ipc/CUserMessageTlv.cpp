/*
 * Builds and reads user notices made of numbered attributes. A list entry is spread over two of
 * them, text and translate flag, which are matched only by their position among the attributes of
 * the same number. AddMessage therefore writes one of each per entry, and GetMessage reads both
 * with the same index.
 */
#include "ipc/CUserMessageTlv.h"

namespace {
constexpr IpcField<USER_MESSAGE_TYPE> kMessageType{1, IpcEncoding::Basic16};
constexpr IpcField<std::string> kMessageText{2, IpcEncoding::Text};
constexpr IpcField<std::string> kMessageArg{3, IpcEncoding::Text};
constexpr IpcField<unsigned short> kArgumentCount{4, IpcEncoding::Basic16};
constexpr IpcField<std::string> kListText{5, IpcEncoding::Text};
constexpr IpcField<bool> kListTranslate{6, IpcEncoding::Basic16};
constexpr IpcField<unsigned short> kMessageCount{7, IpcEncoding::Basic16};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CUserMessageTlv::MESSAGE_ID);
} // namespace

CUserMessageTlv::CUserMessageTlv(long& result, USER_MESSAGE_TYPE type) : CIPCTLV(result, MESSAGE_ID, kType)
{
    if (result != 0)
        return;
    // The enum names only its two ends, so the range is checked by value: 1 and 10 pass, 0 and 11
    // are refused before any attribute is added.
    if (type < USER_MESSAGE_TYPE_FIRST || type > USER_MESSAGE_TYPE_LAST) {
        result = TLV_ERROR_BAD_PARAMETER;
        return;
    }
    result = setField(kMessageType, type);
    if (result != 0)
        HVX_LOG_ERROR("CIPCTLV::AddAttribute", result);
}

CUserMessageTlv::CUserMessageTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // Checked only after the frame was parsed successfully, so a parse error reaches the caller
    // unchanged.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CUserMessageTlv::AddMessage(const std::string& text, bool translate)
{
    long rc = setField(kListText, text);
    if (rc != 0) {
        HVX_LOG_ERROR("CIPCTLV::addStringValue", rc);
        return rc;
    }
    rc = setField(kListTranslate, translate);
    if (rc != 0)
        HVX_LOG_ERROR("CIPCTLV::AddAttribute", rc);
    return rc;
}

long CUserMessageTlv::GetMessage(unsigned index, std::string& text, bool& translate) const
{
    // Occurrences count from 0, so index 1 reads the second attribute 5 and, below, the second
    // attribute 6. The text is read first and may already be filled when reading the flag fails.
    long rc = getField(kListText, text, index);
    if (rc != 0) {
        HVX_LOG_ERROR("CIPCTLV::getStringValue", rc);
        return rc;
    }
    bool flag = false;
    rc = getField(kListTranslate, flag, index);
    if (rc != 0) {
        HVX_LOG_ERROR("CTLV::GetInfoByType", rc);
        return rc;
    }
    translate = flag;
    return 0;
}

long CUserMessageTlv::getMessageType(USER_MESSAGE_TYPE& type) const { return getField(kMessageType, type); }
long CUserMessageTlv::GetMessageCount(unsigned short& count) const { return getField(kMessageCount, count); }
long CUserMessageTlv::getMessageText(std::string& text) const { return getField(kMessageText, text); }
long CUserMessageTlv::getArgumentCount(unsigned short& count) const { return getField(kArgumentCount, count); }
long CUserMessageTlv::getMessageArg(unsigned index, std::string& argument) const
{
    // Arguments repeat under one number; index picks the occurrence, starting at 0.
    return getField(kMessageArg, argument, index);
}
