#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(EVENTLIST);
constexpr long EVENTLIST_ERROR_LIMIT_EXCEEDED = MakeResultCode(FACILITY_EVENTLIST, 0x0A);
constexpr long EVENTLIST_ERROR_EVENT_NOT_FOUND = MakeResultCode(FACILITY_EVENTLIST, 0x0B);
constexpr long EVENTLIST_ERROR_BAD_EVENT_PIPE = MakeResultCode(FACILITY_EVENTLIST, 0x0C);
constexpr long EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE = MakeResultCode(FACILITY_EVENTLIST, 0x0D);
constexpr long EVENTLIST_ERROR_UNKNOWN = MakeResultCode(FACILITY_EVENTLIST, 0x0E);

class CCEvent;

// The events of one execution context, waited with one poll() over their
// pipes and sockets, whatever the descriptors' numbers. Events of type 1
// stand first, in the order added, then those of type 2. No lock: only the
// stepping thread changes or waits on it.
class CEventList {
public:
    static constexpr size_t MAX_EVENTS = 1024;

    CEventList() = default;
    ~CEventList();
    CEventList(const CEventList&) = delete;
    CEventList& operator=(const CEventList&) = delete;

    long AddEvent(CCEvent* event);
    long RemoveEvent(CCEvent* event);
    // Waits up to timeoutMs (0xFFFFFFFF: no limit) and runs the callbacks of
    // the signalled events on this thread, in list order.
    long WaitOnEvents(unsigned int timeoutMs, bool unused = false);

    size_t GetEventCount() const { return m_events.size(); }

private:
    // What one wait works with: the poll entries, and the readiness of each
    // descriptor by number (READY_READ, READY_WRITE) in the direction watched.
    struct WaitScratch {
        std::vector<pollfd> pollSet;
        std::vector<uint8_t> ready;
        uint8_t readiness(int descriptor) const
        {
            return descriptor >= 0 && static_cast<size_t>(descriptor) < ready.size() ? ready[descriptor] : 0;
        }
    };
    static constexpr uint8_t READY_READ = 1;
    static constexpr uint8_t READY_WRITE = 2;

    uint32_t m_uiType1Count = 0;
    std::vector<CCEvent*> m_events;
    // Kept between waits so a pass allocates nothing once it has grown; a
    // wait nested inside a callback of this list uses its own.
    WaitScratch m_scratch;
    bool m_waiting = false;
};
