/*
 * Holds a message key and its arguments, in the order added, as strings that wipe themselves, and
 * gives readers a pointer or reference into that storage.
 */
#include "foundation/MsgWithArg.h"

MsgWithArg::MsgWithArg(const char* message) : m_message(message) {}

// The members wipe themselves.
MsgWithArg::~MsgWithArg() = default;

void MsgWithArg::setMessage(const char* text)
{
    m_message = SecureString<std::string>(text);
}

const char* MsgWithArg::getMessage() const
{
    // The pointer is good only until the next setMessage or the end of this object.
    return m_message.c_str();
}

bool MsgWithArg::isMessageEmpty() const
{
    return m_message.length() == 0;
}

void MsgWithArg::addArgument(const char* text)
{
    m_arguments.emplace_back(text);
}

void MsgWithArg::addArgument(const std::string& text)
{
    m_arguments.emplace_back(text);
}

const std::vector<SecureString<std::string>>& MsgWithArg::getArguments() const
{
    return m_arguments;
}
