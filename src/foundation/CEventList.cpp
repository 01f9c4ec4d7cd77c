/*
 * Keeps an ordered list of events, waits on them with a single poll and runs those that are ready.
 * WaitOnEvents builds a poll set from each participating event's pipe and optional outside
 * descriptor, turns the results into a table indexed by descriptor number, then walks the live
 * list and looks each event up there. Callbacks may change the list or wait on it again, so the
 * walk relies on no stored positions. The list does not own its events; it only sets and clears
 * their link back to it.
 */
#include "foundation/CEventList.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CTimeVal.h"
#include "foundation/qrn_select.h"

namespace {
constexpr unsigned int kInfiniteWait = 0xFFFFFFFFU;

bool TakesPart(const CCEvent* event, size_t index, uint32_t type1Count)
{
    // Events in the leading part of the list join every wait; those behind them join only while an
    // operation is pending.
    return index < type1Count || event->IsOperationPending();
}

// The poll direction an event's outside descriptor is watched in, or 0 when
// it takes part in no wait.
short DescriptorEvents(const CCEvent* event)
{
    // Zero counts as no descriptor, just like a negative number.
    if (event->GetDescriptor() <= 0)
        return 0;
    switch (event->GetHandleType()) {
    case CCEvent::EVENT_HANDLE_READ:
        return POLLIN;
    case CCEvent::EVENT_HANDLE_WRITE:
        return POLLOUT;
    default:
        return 0;
    }
}
} // namespace

CEventList::~CEventList()
{
    if (m_events.empty())
        return;
    HVX_LOG_DEBUG('E', "Deletion of event list containing '%zu' events", m_events.size());
    // The events can outlive the list, so their links are cleared to keep them from pointing at a
    // destroyed object.
    for (CCEvent* event : m_events)
        if (event != nullptr)
            event->setEventList(nullptr);
}

long CEventList::AddEvent(CCEvent* event)
{
    if (m_events.size() >= MAX_EVENTS)
        return EVENTLIST_ERROR_LIMIT_EXCEEDED;
    if (event == nullptr)
        return EVENTLIST_ERROR_BAD_PARAMETER;
    // Linking comes before insertion, so an event that refuses the link leaves the list unchanged.
    const long rc = event->setEventList(this);
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::setEventList", rc);
        return rc;
    }
    if (event->GetEventType() == CCEvent::EVENT_TYPE_ALWAYS) {
        // Inserting at the count keeps the leading part together and in order: with A B x and a
        // count of 2, adding C gives A B C x and a count of 3.
        m_events.insert(m_events.begin() + m_uiType1Count, event);
        ++m_uiType1Count;
    } else {
        m_events.push_back(event);
    }
    return 0;
}

long CEventList::RemoveEvent(CCEvent* event)
{
    if (event == nullptr)
        return EVENTLIST_ERROR_BAD_PARAMETER;
    auto found = std::find(m_events.begin(), m_events.end(), event);
    if (found == m_events.end())
        return EVENTLIST_ERROR_EVENT_NOT_FOUND;
    // Taken before the erase, which invalidates the iterator. The index tells whether the event
    // stood in the leading part, whose count must then shrink.
    const size_t index = static_cast<size_t>(found - m_events.begin());
    m_events.erase(found);
    event->setEventList(nullptr);
    if (index < m_uiType1Count)
        --m_uiType1Count;
    return 0;
}

long CEventList::WaitOnEvents(unsigned int timeoutMs, bool)
{
    if (m_events.empty()) {
        if (timeoutMs == kInfiniteWait) {
            HVX_LOG_DEBUG('E', "Cannot do an infinite wait with no events on which to wait");
            return EVENTLIST_ERROR_BAD_PARAMETER;
        }
        // With no events the call still lasts for the timeout, so a caller's loop keeps its pace.
        // It returns 0 here, not the time-out code.
        milliseconds_sleep(timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs), 0);
        return 0;
    }

    // A wait nested inside a callback of this list must not reuse the outer
    // wait's table, which the outer walk still reads.
    WaitScratch nested;
    WaitScratch& scratch = m_waiting ? nested : m_scratch;
    const bool outer = !m_waiting;
    m_waiting = true;
    // Resets the flag on every way out, but only for the outermost wait. A nested wait must leave
    // it set, because the outer walk is still using m_scratch.
    struct WaitingFlag {
        bool& flag;
        bool outer;
        ~WaitingFlag()
        {
            if (outer)
                flag = false;
        }
    } waitingFlag{m_waiting, outer};

    scratch.pollSet.clear();
    // The largest descriptor number in the poll set. The readiness table needs one slot more, so a
    // highest number of 12 asks for 13 slots.
    int highest = -1;
    for (size_t i = 0; i < m_events.size(); ++i) {
        const CCEvent* event = m_events[i];
        if (event == nullptr)
            return EVENTLIST_ERROR_NULL_POINTER;
        if (!TakesPart(event, i, m_uiType1Count))
            continue;
        const int pipe = event->GetReadDescriptor();
        if (pipe < 0)
            return EVENTLIST_ERROR_BAD_EVENT_PIPE;
        scratch.pollSet.push_back({pipe, POLLIN, 0});
        highest = std::max(highest, pipe);
        const int descriptor = event->GetDescriptor();
        if (descriptor <= 0)
            continue;
        const short direction = DescriptorEvents(event);
        if (direction == 0)
            return EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE;
        scratch.pollSet.push_back({descriptor, direction, 0});
        highest = std::max(highest, descriptor);
    }

    CTimeVal timeout = CTimeVal::FromMilliseconds(timeoutMs);
    const int ready = qrn_poll(scratch.pollSet.data(), scratch.pollSet.size(), &timeout);
    if (ready == 0)
        return EVENT_ERROR_WAIT_TIMEOUT;
    if (ready < 0)
        return EVENT_ERROR_WAIT_FAILED;

    // Readiness by descriptor number, as select() reports it: callbacks may
    // add or remove events, so the walk below finds each event's descriptors
    // by number rather than by position.
    if (scratch.ready.size() < static_cast<size_t>(highest) + 1)
        scratch.ready.resize(static_cast<size_t>(highest) + 1, 0);
    // Bits are combined with OR because one descriptor may have two entries, one event reading and
    // another writing; plain assignment would lose the first result.
    for (const pollfd& entry : scratch.pollSet) {
        if (entry.events == POLLIN && (entry.revents & QRN_POLL_READABLE) != 0)
            scratch.ready[entry.fd] |= READY_READ;
        else if (entry.events == POLLOUT && (entry.revents & QRN_POLL_WRITABLE) != 0)
            scratch.ready[entry.fd] |= READY_WRITE;
    }

    long result = 0;
    // Callbacks may add or remove events: the size is read again at every step.
    for (size_t i = 0; i < m_events.size(); ++i) {
        CCEvent* event = m_events[i];
        if (event == nullptr)
            continue;
        // An event added by a callback may have a descriptor beyond the table, for which
        // readiness() gives 0.
        const int pipe = event->GetReadDescriptor();
        const bool pipeReady = (scratch.readiness(pipe) & READY_READ) != 0;
        const short direction = DescriptorEvents(event);
        const uint8_t wanted = direction == POLLIN ? READY_READ : direction == POLLOUT ? READY_WRITE : 0;
        const int descriptor = event->GetDescriptor();
        const bool descriptorReady = wanted != 0 && (scratch.readiness(descriptor) & wanted) != 0;
        if (!pipeReady && !descriptorReady)
            continue;
        // Bits are cleared before the callback runs. If the callback inserts an event ahead of
        // this one, this one moves to the next index and is met again, but does not run twice for
        // one signal.
        if (pipeReady)
            scratch.ready[pipe] &= static_cast<uint8_t>(~READY_READ);
        if (descriptorReady)
            scratch.ready[descriptor] &= static_cast<uint8_t>(~wanted);
        result = event->processSignaledEvent(true, pipeReady);
        if (result != 0) {
            HVX_LOG_ERROR("CCEvent::processSignaledEvent", result);
            break;
        }
    }
    // Leave the table clear for the next wait.
    for (const pollfd& entry : scratch.pollSet)
        scratch.ready[entry.fd] = 0;
    return result;
}
