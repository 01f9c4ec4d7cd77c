#pragma once
#include <cstdint>
#include <string>

#include "ipc/CIPCTLV.h"

// The kind of notice, 1 to 10; the values are the agent's.
enum USER_MESSAGE_TYPE : uint32_t {
    USER_MESSAGE_TYPE_FIRST = 1,
    USER_MESSAGE_TYPE_LAST = 10,
};

// A notice for the user: either a list of texts, each with a flag saying
// whether to look it up in the message catalogue (count 7, pairs of 5 and 6),
// or one catalogued text (2) with its arguments (count 4, repeated 3).
class CUserMessageTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_USER_MESSAGE;

    CUserMessageTlv(long& result, USER_MESSAGE_TYPE type);
    CUserMessageTlv(long& result, CIpcMessage& frame);

    long AddMessage(const std::string& text, bool translate);
    // translate is written only when both attributes of the pair were read.
    long GetMessage(unsigned index, std::string& text, bool& translate) const;

    long getMessageType(USER_MESSAGE_TYPE& type) const;
    long GetMessageCount(unsigned short& count) const;
    long getMessageText(std::string& text) const;
    long getArgumentCount(unsigned short& count) const;
    long getMessageArg(unsigned index, std::string& argument) const;
};
