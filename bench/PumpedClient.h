#pragma once
// A benchmark's application: the event model with its events delivered on the
// measuring thread as soon as the library says they wait, and every callback
// that a benchmark does not care about left empty.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "api/ClientIfc.h"
#include "apitypes/ApiUtil.h"

class PumpedClient : public ClientIfc {
public:
    // Delivers what is waiting once the library said so.
    void Pump()
    {
        bool waiting;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            waiting = m_available;
            m_available = false;
        }
        if (waiting)
            ClientIfc::ProcessEvents();
    }
    // Pumps until done() holds; false once the limit has passed. Woken as
    // the library says events wait, as an application would be, rather than
    // polling on a timer: a timer's wake-ups would cost this process
    // processor time the baseline does not pay. Only a done() that no event
    // marks asks to be checked every pollEvery as well.
    template <class Done>
    bool PumpUntil(Done&& done, std::chrono::seconds limit = std::chrono::seconds(10),
                   std::chrono::milliseconds pollEvery = std::chrono::milliseconds::zero())
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline)
                return false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_announced.wait_until(lock, pollEvery.count() > 0 ? std::min(deadline, now + pollEvery) : deadline,
                                       [this] { return m_available; });
            }
            Pump();
        }
        return true;
    }

protected:
    void StatsCB(VPNStats&) override {}
    void StateCB(VPNState, VPNSubState, std::string) override {}
    void BannerCB(const std::string&) override { setBannerResponse(true); }
    void NoticeCB(const std::string&, MessageType, bool) override {}
    void ExitNoticeCB(const std::string&, int) override {}
    void ServiceReadyCB() override {}
    void UserPromptCB(ConnectPromptInfo&) override {}
    void CertBlockedCB(const std::string&) override { setCertBlockedResponse(false); }
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override
    {
        setCertWarningResponse(false, false);
    }
    void EventAvailable() override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_available = true;
        }
        m_announced.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_announced;
    bool m_available = false;
};
