#pragma once
#include <string>
#include <vector>

#include "foundation/SecureString.h"

// A translatable message key with its arguments, the form in which notices and
// errors travel to the application before MsgCatalog translates them. The key
// and the arguments are wiped when they go.
class MsgWithArg {
public:
    MsgWithArg() = default;
    explicit MsgWithArg(const char* message);
    virtual ~MsgWithArg();

    void setMessage(const char* text);
    const char* getMessage() const;
    bool isMessageEmpty() const;

    // Appends a copy at the end of the argument list.
    void addArgument(const char* text);
    void addArgument(const std::string& text);
    const std::vector<SecureString<std::string>>& getArguments() const;

private:
    SecureString<std::string> m_message;
    std::vector<SecureString<std::string>> m_arguments;
};
