/*
 * Builds and reads the registration message on top of CIPCTLV. Each attribute has one IpcField
 * constant holding its number, value type and encoding, and both the writing and the reading side
 * go through that constant, so the two cannot drift apart. The sending constructor stores the
 * message types at once, while the other attributes are added by later calls. The receiving
 * constructor takes a frame and then checks its id and type. Failures are nonzero codes;
 * constructors hand theirs out through result, which the caller must test before using the object.
 */
#include "ipc/CMessageTypeBitmapTlv.h"

namespace {
constexpr IpcField<unsigned> kMessageTypes{1, IpcEncoding::Fixed};
constexpr IpcField<std::string> kApplicationName{2, IpcEncoding::Text};
// The one field here with options, a preset of false. It is encoded as Basic16, so changing the
// encoding breaks peers that still use this one.
constexpr IpcField<bool> kNotification{3, IpcEncoding::Basic16, {.hasPreset = true, .preset = false}};
constexpr IpcField<int> kPid{4, IpcEncoding::Fixed};
constexpr IpcField<unsigned> kOperatingMode{5, IpcEncoding::Fixed};
constexpr IpcField<unsigned> kActiveClientPolicy{6, IpcEncoding::Fixed};
constexpr IpcField<unsigned> kSameAppRegistrations{7, IpcEncoding::Fixed};
constexpr IpcField<std::string> kToken{8, IpcEncoding::Text};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CMessageTypeBitmapTlv::MESSAGE_ID);
} // namespace

CMessageTypeBitmapTlv::CMessageTypeBitmapTlv(long& result, const unsigned& messageTypes)
    : CIPCTLV(result, MESSAGE_ID, kType)
{
    // Keeps the base class's error: going on would overwrite it with the code from setField.
    if (result != 0)
        return;
    result = setField(kMessageTypes, messageTypes);
    if (result != 0)
        HVX_LOG_ERROR("CIPCTLV::AddAttribute", result);
}

CMessageTypeBitmapTlv::CMessageTypeBitmapTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // The check needs a frame that the base accepted, and it must not replace an earlier error
    // with its own result.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CMessageTypeBitmapTlv::GetMessageTypeBitmap(unsigned& messageTypes) const
{
    return getField(kMessageTypes, messageTypes);
}
long CMessageTypeBitmapTlv::SetApplicationName(const std::string& name) { return setField(kApplicationName, name); }
// Hands the pointer straight to setField, so no std::string is built here for a literal.
long CMessageTypeBitmapTlv::SetApplicationName(const char* name) { return setField(kApplicationName, name); }
long CMessageTypeBitmapTlv::GetApplicationName(std::string& name) const { return getField(kApplicationName, name); }
long CMessageTypeBitmapTlv::SetNotificationFlag(bool notification) { return setField(kNotification, notification); }
long CMessageTypeBitmapTlv::GetNotificationFlag(bool& notification) const
{
    return getField(kNotification, notification);
}
long CMessageTypeBitmapTlv::SetPID(const int& pid) { return setField(kPid, pid); }
long CMessageTypeBitmapTlv::GetPID(int& pid) const { return getField(kPid, pid); }
long CMessageTypeBitmapTlv::SetAppOperatingMode(unsigned mode) { return setField(kOperatingMode, mode); }
long CMessageTypeBitmapTlv::GetAppOperatingMode(unsigned& mode) const { return getField(kOperatingMode, mode); }
long CMessageTypeBitmapTlv::SetActiveClientPolicy(unsigned policy) { return setField(kActiveClientPolicy, policy); }
long CMessageTypeBitmapTlv::GetActiveClientPolicy(unsigned& policy) const
{
    return getField(kActiveClientPolicy, policy);
}
long CMessageTypeBitmapTlv::SetNumSameAppRegistration(unsigned count)
{
    return setField(kSameAppRegistrations, count);
}
long CMessageTypeBitmapTlv::GetNumSameAppRegistration(unsigned& count) const
{
    return getField(kSameAppRegistrations, count);
}
long CMessageTypeBitmapTlv::SetToken(const std::string& token) { return setField(kToken, token); }
long CMessageTypeBitmapTlv::SetToken(const char* token) { return setField(kToken, token); }
long CMessageTypeBitmapTlv::GetToken(std::string& token) const { return getField(kToken, token); }
