#pragma once
// What the login tests against the simulators share: pumping a test
// application's events until the expected callbacks were delivered.
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "apitypes/PromptEntry.h"

namespace loginsim {
// Whether every text is found in the deliveries, in that order.
inline bool HeardAll(const std::vector<std::string>& delivered, const std::vector<std::string>& texts)
{
    size_t next = 0;
    for (const std::string& item : delivered)
        if (next < texts.size() && item.find(texts[next]) != std::string::npos)
            ++next;
    return next == texts.size();
}

// Pumps the client's events until every text was delivered, in that order;
// with pump false the library delivers them itself (no event model).
inline bool HeardInOrder(apitest::RecordingClient& client, const std::vector<std::string>& texts, int timeoutMs,
                         bool pump = true)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pump)
            client.ProcessEvents();
        if (HeardAll(client.delivered.What(), texts))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The same for a whole login, whose length follows the machine's speed: the
// wait goes on while the login keeps delivering and ends when nothing new
// came for quietMs (a stuck login), the texts heard, or at limitMs.
inline bool HeardInOrderWhileDelivering(apitest::RecordingClient& client, const std::vector<std::string>& texts,
                                        int quietMs, int limitMs)
{
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::milliseconds(limitMs);
    auto quietUntil = start + std::chrono::milliseconds(quietMs);
    size_t seen = 0;
    for (auto now = start; now < limit && now < quietUntil; now = std::chrono::steady_clock::now()) {
        client.ProcessEvents();
        const std::vector<std::string> delivered = client.delivered.What();
        if (HeardAll(delivered, texts))
            return true;
        if (delivered.size() != seen) {
            seen = delivered.size();
            quietUntil = now + std::chrono::milliseconds(quietMs);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Connects as a user does who heard Disconnected: while the ended attempt's
// clean-up still runs, the library refuses with "Please wait." and the user
// asks again. Any other refusal ends the wait (false).
inline bool ConnectWhenReady(apitest::RecordingClient& client, const std::string& host, int timeoutMs)
{
    const auto waits = [&client] {
        size_t count = 0;
        for (const std::string& item : client.delivered.What())
            count += item.rfind("notice Connect already in progress. Please wait.", 0) == 0 ? 1 : 0;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t before = waits();
        if (client.connect(host))
            return true;
        client.ProcessEvents();
        if (waits() == before || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// What each path finds in the gateway-logged document of that type at index
// (negative counts from the end), the number of such documents first.
inline std::vector<std::string> LoggedDocument(const std::string& log, const std::string& type, int index,
                                               const std::vector<std::string>& paths)
{
    std::string command = HVX_PYTHON3 " '" HVX_AUTH_REPLY_XPATH "' --type " + type + " '" + log + "' " +
                          std::to_string(index);
    for (const std::string& path : paths)
        command += " \"" + path + "\"";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return lines;
    char buffer[4096];
    std::string line;
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        line += buffer;
        if (line.back() != '\n')
            continue;
        line.pop_back();
        lines.push_back(line);
        line.clear();
    }
    pclose(pipe);
    return lines;
}

inline std::string AllDelivered(apitest::RecordingClient& client)
{
    std::string all;
    for (const std::string& item : client.delivered.What())
        all += item + "\n";
    return all;
}
// Answers every form with one user's credentials.
class CredentialClient : public apitest::RecordingClient {
public:
    CredentialClient(std::string user, std::string password)
        : m_user(std::move(user)), m_password(std::move(password))
    {
    }
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        RecordingClient::UserPromptCB(prompt);
        if (PromptEntry* user = prompt.getPromptEntry("username"))
            user->setValue(m_user);
        if (PromptEntry* password = prompt.getPromptEntry("password"))
            password->setValue(m_password);
        UserSubmit();
    }

private:
    std::string m_user;
    std::string m_password;
};
} // namespace loginsim
