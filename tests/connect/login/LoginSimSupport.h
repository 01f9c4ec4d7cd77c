#pragma once
// What the login tests against the simulators share: pumping a test
// application's events until the expected callbacks were delivered.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"

namespace loginsim {
// Pumps the client's events until every text was delivered, in that order.
inline bool HeardInOrder(apitest::RecordingClient& client, const std::vector<std::string>& texts, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        client.ProcessEvents();
        size_t next = 0;
        for (const std::string& item : client.delivered.What())
            if (next < texts.size() && item.find(texts[next]) != std::string::npos)
                ++next;
        if (next == texts.size())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline std::string AllDelivered(apitest::RecordingClient& client)
{
    std::string all;
    for (const std::string& item : client.delivered.What())
        all += item + "\n";
    return all;
}
} // namespace loginsim
