/*
 * Builds the entries that the event queue holds, with the constructors setting the fields of their
 * kind and leaving the rest at the class defaults. Notices go through the message catalogue first,
 * while states keep the text they are given.
 */
#include "api/EventInst.h"

#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"

namespace {
// Moves a translated text into the wiped field and wipes the working copy.
void TakeText(SecureString<std::string>& field, std::string& translated)
{
    field = SecureString<std::string>(translated);
    // Otherwise the plain string would leave the text behind in released memory.
    SecureString<std::string>::Reset(translated);
}
} // namespace

EventInst::EventInst(const std::string& text, MessageType type, bool sensitive)
    : m_messageType(type), m_sensitive(sensitive)
{
    std::string translated;
    MsgCatalog::getMessage(text.c_str(), translated);
    TakeText(m_text, translated);
}

EventInst::EventInst(MsgWithArg& message, MessageType type, bool sensitive) : m_messageType(type), m_sensitive(sensitive)
{
    std::string translated;
    MsgCatalog::getMessage(message, translated, true);
    TakeText(m_text, translated);
}

EventInst::EventInst(VPNState state, VPNSubState subState, const std::string& text)
    : m_text(text), m_state(state), m_subState(subState)
{
}

EventInst::EventInst(WMHint hint, WMHintReason reason) : m_hint(hint), m_hintReason(reason) {}
