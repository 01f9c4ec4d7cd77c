#pragma once
#include <string>

#include "apitypes/ApiTypes.h"
#include "foundation/SecureString.h"

class MsgWithArg;

// One queued notice, state or window-manager hint. The text is wiped when the
// instance goes: notices can carry what the gateway said about the user.
class EventInst {
public:
    // A notice: the text as the message catalogue translates it.
    EventInst(const std::string& text, MessageType type, bool sensitive);
    // A notice from a catalogued message with its arguments.
    EventInst(MsgWithArg& message, MessageType type, bool sensitive);
    // A state; the text is taken as it is.
    EventInst(VPNState state, VPNSubState subState, const std::string& text);
    EventInst(WMHint hint, WMHintReason reason);
    virtual ~EventInst() = default;

    SecureString<std::string> m_text;
    MessageType m_messageType = MSGTYPE_STATUS;
    VPNState m_state = VPNSTATE_UNKNOWN;
    VPNSubState m_subState = VPNSS_NORMAL;
    WMHint m_hint = static_cast<WMHint>(0);
    WMHintReason m_hintReason = static_cast<WMHintReason>(6);
    bool m_sensitive = false;
};
