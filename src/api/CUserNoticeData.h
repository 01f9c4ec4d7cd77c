#pragma once
#include <string>

#include "apitypes/ApiTypes.h"

class MsgWithArg;

// One notice on its way to the application: a text, or a catalogued message
// with arguments that is translated when the notice is queued.
class CUserNoticeData {
public:
    CUserNoticeData(const std::string& text, MessageType type, bool clearLastMsg, bool force, bool stateMsg,
                    bool sensitiveMsg)
        : m_text(text), m_type(type), m_clearLastMsg(clearLastMsg), m_force(force), m_stateMsg(stateMsg),
          m_sensitiveMsg(sensitiveMsg)
    {
    }

    std::string m_text;
    MsgWithArg* m_pMsgWithArg = nullptr; // not owned
    MessageType m_type;
    bool m_clearLastMsg;
    bool m_force;
    bool m_stateMsg;
    bool m_sensitiveMsg;
};
