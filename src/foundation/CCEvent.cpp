/*
 * Implements an event as a pipe: signalling writes to one end, and waiting polls the other,
 * together with an optional descriptor. Handling a signal drains the pipe, clears the pending flag
 * and may then run the callback. An event is either waited on alone through WaitEvent or attached
 * to a CEventList, which the destructor detaches it from before the pipe closes.
 */
#include "foundation/CCEvent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/CAppLog.h"
#include "foundation/CEventList.h"
#include "foundation/CTimeVal.h"
#include "foundation/qrn_select.h"

namespace {
// Bounds how many interrupted reads ResetEvent repeats before it gives up with an error.
constexpr int kMaxReadRetries = 100;
constexpr char kSignal[2] = {'x', '\0'};
} // namespace

CCEvent::CCEvent(long& result, CEventList* list, EVENT_TYPE type, Callback callback, void* context,
                 unsigned long id, int descriptor, EVENT_HANDLE_TYPE handleType, const char* name)
    : m_eventType(type), m_pCallbackFunction(callback), m_pContext(context), m_id(id)
{
    // A constructor has no return value, so the outcome goes to result. The object exists even on
    // failure, and the caller must check result before using it.
    result = callbackConstructor(list, descriptor, handleType, name);
}

CCEvent::CCEvent(long& result, CEventList* list, EVENT_TYPE type, IEventCB* callback, void* context,
                 unsigned long id, int descriptor, EVENT_HANDLE_TYPE handleType, const char* name)
    : m_eventType(type), m_pCallbackObject(callback), m_pContext(context), m_id(id)
{
    result = callbackConstructor(list, descriptor, handleType, name);
}

CCEvent::CCEvent(long& result, int descriptor, EVENT_HANDLE_TYPE handleType, const char* name)
    : m_eventType(EVENT_TYPE_STANDALONE)
{
    result = basicConstructor(nullptr, descriptor, handleType, name);
}

long CCEvent::callbackConstructor(CEventList* list, int descriptor, EVENT_HANDLE_TYPE handleType, const char* name)
{
    const long rc = basicConstructor(list, descriptor, handleType, name);
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::basicConstructor", rc);
        return rc;
    }
    return hasCallback() ? 0 : EVENT_ERROR_BAD_PARAMETER;
}

long CCEvent::basicConstructor(CEventList* list, int descriptor, EVENT_HANDLE_TYPE handleType, const char*)
{
    // A standalone event must not come with a list, and a type outside the enum is refused before
    // any descriptor is created.
    if (m_eventType < EVENT_TYPE_STANDALONE || m_eventType > EVENT_TYPE_WHILE_PENDING ||
        (m_eventType == EVENT_TYPE_STANDALONE && list != nullptr))
        return EVENT_ERROR_BAD_PARAMETER;
    m_descriptor = descriptor;
    m_handleType = handleType;
    // The pipe is made before the event joins the list, so the list receives an event whose read
    // descriptor is already valid.
    long rc = createPipe();
    if (rc != 0) {
        HVX_LOG_ERROR("createPipe", rc);
        return rc;
    }
    if (list != nullptr) {
        rc = list->AddEvent(this);
        if (rc != 0) {
            HVX_LOG_ERROR("CEventList::AddEvent", rc);
            return rc;
        }
    }
    return 0;
}

// Both ends are non-blocking, so a signaller never stalls on a full pipe, and
// close-on-exec, so no child inherits them.
long CCEvent::createPipe()
{
    const int err = CScopedFd::MakePipe(m_pipe[0], m_pipe[1], O_NONBLOCK);
    if (err != 0) {
        HVX_LOG_ERROR("::pipe", err);
        return EVENT_ERROR_CREATE_FAILED;
    }
    return 0;
}

void CCEvent::closePipe()
{
    for (CScopedFd& end : m_pipe)
        end.reset();
}

CCEvent::~CCEvent()
{
    // Leaving the list comes first, so the list does not hold an event whose descriptors are
    // closed.
    if (m_pEventList != nullptr) {
        const long rc = m_pEventList->RemoveEvent(this);
        if (rc != 0)
            HVX_LOG_ERROR("CEventList::RemoveEvent", rc);
    }
    closePipe();
}

long CCEvent::setEventList(CEventList* list)
{
    // Null detaches the event and skips the checks. Moving to another list therefore takes two
    // calls, because an attached event is refused.
    if (list != nullptr) {
        if (m_pEventList != nullptr)
            return EVENT_ERROR_EVENT_IS_ALREADY_ON_A_LIST;
        if (!hasCallback())
            return EVENT_ERROR_NO_CALLBACK;
        if (m_eventType != EVENT_TYPE_ALWAYS && m_eventType != EVENT_TYPE_WHILE_PENDING)
            return EVENT_ERROR_EVENT_TYPE_INVALID_FOR_LISTS;
    }
    m_pEventList = list;
    return 0;
}

long CCEvent::Signal()
{
    for (;;) {
        // Two bytes are far below PIPE_BUF, so the write goes in whole or not at all, even with
        // several threads signalling at once.
        const ssize_t written = write(m_pipe[1].get(), kSignal, sizeof(kSignal));
        if (written >= 0)
            return written;
        if (errno == EAGAIN)
            return 0; // full: the waiter has a signal to drain already
        // An interrupted write has stored nothing, so the loop tries again; other errors end it.
        if (errno != EINTR)
            return -1;
    }
}

long CCEvent::SetEvent(bool logFailure)
{
    // Zero from Signal means a full pipe, which still wakes the waiter, so it counts as success.
    if (Signal() >= 0)
        return 0;
    if (logFailure)
        HVX_LOG_ERROR("::write", errno);
    return EVENT_ERROR_SET_FAILED;
}

long CCEvent::ResetEvent()
{
    // Cleared before the read, so the event stops being pending even if draining fails.
    m_operationPending = false;
    char buffer[16];
    int interrupts = 0;
    for (;;) {
        const ssize_t got = read(m_pipe[0].get(), buffer, sizeof(buffer));
        // A pipe read returns all it holds up to the size asked: a short read drained it.
        if (got > 0 && static_cast<size_t>(got) < sizeof(buffer))
            return 0;
        // A full buffer may have left more behind. Ten signals are 20 bytes: the first read takes
        // 16, the second takes 4 and ends the loop.
        if (got > 0)
            continue;
        // An empty pipe is no error: resetting an event that was not signalled succeeds.
        if (got == 0 || errno == EAGAIN)
            return 0;
        if (errno == EINTR && ++interrupts <= kMaxReadRetries)
            continue;
        HVX_LOG_ERROR("::read", errno);
        return EVENT_ERROR_RESET_FAILED;
    }
}

long CCEvent::processSignaledEvent(bool invokeCallback, bool pipeSignalled)
{
    // A wait woken by the descriptor alone found the pipe empty: reading it
    // would only spend a call on every message.
    if (!pipeSignalled) {
        // Both branches clear the flag before the callback runs, so a callback that starts a new
        // operation can set it again and have it last.
        m_operationPending = false;
    } else if (const long rc = ResetEvent(); rc != 0) {
        HVX_LOG_ERROR("CCEvent::ResetEvent", rc);
        return rc;
    }
    if (!invokeCallback)
        return 0;
    // The callback may delete this event: nothing of it is touched afterwards.
    if (m_pCallbackObject != nullptr)
        m_pCallbackObject->OnEventSignaled(m_pContext, m_id);
    else if (m_pCallbackFunction != nullptr)
        m_pCallbackFunction(m_pContext, static_cast<int>(m_id));
    else
        return EVENT_ERROR_NO_CALLBACK;
    return 0;
}

// Waits for the pipe or the descriptor, whichever is ready first. Success consumes the signal:
// several SetEvent calls made before the wait are drained together and satisfy just one wait.
long CCEvent::WaitEvent(unsigned int timeoutMs, bool, bool invokeCallback)
{
    if (m_pipe[0].get() < 0) {
        HVX_LOG_ERROR("CCEvent::WaitEvent", EVENT_ERROR_NOT_INITIALIZED);
        return EVENT_ERROR_NOT_INITIALIZED;
    }
    // Descriptor 0 counts as none, in line with SetDescriptor, which refuses it.
    const bool watchDescriptor =
        m_descriptor > 0 && (m_handleType == EVENT_HANDLE_READ || m_handleType == EVENT_HANDLE_WRITE);
    pollfd watched[2] = {{m_pipe[0].get(), POLLIN, 0}, {m_descriptor, 0, 0}};
    if (watchDescriptor)
        watched[1].events = m_handleType == EVENT_HANDLE_READ ? POLLIN : POLLOUT;
    CTimeVal timeout = CTimeVal::FromMilliseconds(timeoutMs);
    // The second entry is passed only when the descriptor is watched; otherwise its -1 or unused
    // value stays out of the poll.
    const int ready = qrn_poll(watched, watchDescriptor ? 2 : 1, &timeout);
    if (ready == 0)
        return EVENT_ERROR_WAIT_TIMEOUT;
    if (ready < 0) {
        HVX_LOG_ERROR("qrn_poll", errno);
        return EVENT_ERROR_WAIT_FAILED;
    }
    const bool signalled =
        (watched[0].revents & QRN_POLL_READABLE) != 0 ||
        (watchDescriptor &&
         (watched[1].revents & (m_handleType == EVENT_HANDLE_READ ? QRN_POLL_READABLE : QRN_POLL_WRITABLE)) != 0);
    // The poll woke for a condition that is neither readable nor writable in the sense asked for,
    // so it is reported as a failed wait and the callback does not run.
    if (!signalled)
        return EVENT_ERROR_WAIT_FAILED;
    // Uses the default pipeSignalled of true even when only the descriptor was ready; the drain
    // then finds the pipe empty and succeeds. The callback may delete this event, so only the
    // local rc is used from here on.
    const long rc = processSignaledEvent(invokeCallback);
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::processSignaledEvent", rc);
    return rc;
}

long CCEvent::SetDescriptor(int descriptor, EVENT_HANDLE_TYPE handleType)
{
    // EVENT_HANDLE_NONE is refused, so this call can change the watched descriptor but not stop
    // the watching. On failure the former descriptor and type stay in force.
    if ((handleType != EVENT_HANDLE_READ && handleType != EVENT_HANDLE_WRITE) || descriptor <= 0)
        return EVENT_ERROR_BAD_PARAMETER;
    m_descriptor = descriptor;
    m_handleType = handleType;
    return 0;
}
