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
    return index < type1Count || event->IsOperationPending();
}

// The set an event's outside descriptor is watched in, or null when it takes
// part in no wait.
fd_set* DescriptorSet(const CCEvent* event, fd_set* readSet, fd_set* writeSet)
{
    if (event->GetDescriptor() <= 0)
        return nullptr;
    switch (event->GetHandleType()) {
    case CCEvent::EVENT_HANDLE_READ:
        return readSet;
    case CCEvent::EVENT_HANDLE_WRITE:
        return writeSet;
    default:
        return nullptr;
    }
}
} // namespace

CEventList::~CEventList()
{
    if (m_events.empty())
        return;
    HVX_LOG_DEBUG('E', "Deletion of event list containing '%zu' events", m_events.size());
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
    const long rc = event->setEventList(this);
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::setEventList", rc);
        return rc;
    }
    if (event->GetEventType() == CCEvent::EVENT_TYPE_ALWAYS) {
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
        milliseconds_sleep(timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs), 0);
        return 0;
    }

    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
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
        // select() cannot watch a descriptor past its set; refuse rather than write past it.
        if (pipe >= FD_SETSIZE) {
            HVX_LOG_RC('E', "FD_SET", EVENTLIST_ERROR_BAD_EVENT_PIPE, "event pipe beyond FD_SETSIZE");
            return EVENTLIST_ERROR_BAD_EVENT_PIPE;
        }
        FD_SET(pipe, &readSet);
        highest = std::max(highest, pipe);
        const int descriptor = event->GetDescriptor();
        if (descriptor <= 0)
            continue;
        fd_set* set = DescriptorSet(event, &readSet, &writeSet);
        if (set == nullptr)
            return EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE;
        if (descriptor >= FD_SETSIZE) {
            HVX_LOG_RC('E', "FD_SET", EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE, "descriptor beyond FD_SETSIZE");
            return EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE;
        }
        FD_SET(descriptor, set);
        highest = std::max(highest, descriptor);
    }

    CTimeVal timeout = CTimeVal::FromMilliseconds(timeoutMs);
    const int ready = qrn_select(highest + 1, &readSet, &writeSet, nullptr, &timeout);
    if (ready == 0)
        return EVENT_ERROR_WAIT_TIMEOUT;
    if (ready < 0)
        return EVENT_ERROR_WAIT_FAILED;

    // Callbacks may add or remove events: the size is read again at every step.
    for (size_t i = 0; i < m_events.size(); ++i) {
        CCEvent* event = m_events[i];
        if (event == nullptr)
            continue;
        const int pipe = event->GetReadDescriptor();
        const bool pipeReady = pipe >= 0 && pipe < FD_SETSIZE && FD_ISSET(pipe, &readSet);
        fd_set* set = DescriptorSet(event, &readSet, &writeSet);
        const int descriptor = event->GetDescriptor();
        const bool descriptorReady = set != nullptr && descriptor < FD_SETSIZE && FD_ISSET(descriptor, set);
        if (!pipeReady && !descriptorReady)
            continue;
        if (pipeReady)
            FD_CLR(pipe, &readSet);
        if (descriptorReady)
            FD_CLR(descriptor, set);
        const long rc = event->processSignaledEvent(true);
        if (rc != 0) {
            HVX_LOG_ERROR("CCEvent::processSignaledEvent", rc);
            return rc;
        }
    }
    return 0;
}
