#pragma once
#include "platform/CScopedFd.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(EVENT);
constexpr long EVENT_ERROR_NO_CALLBACK = MakeResultCode(FACILITY_EVENT, 0x0A);
constexpr long EVENT_ERROR_EVENT_IS_ALREADY_ON_A_LIST = MakeResultCode(FACILITY_EVENT, 0x0B);
constexpr long EVENT_ERROR_WAIT_TIMEOUT = MakeResultCode(FACILITY_EVENT, 0x0C);
constexpr long EVENT_ERROR_WAIT_FAILED = MakeResultCode(FACILITY_EVENT, 0x0D);
constexpr long EVENT_ERROR_DUPLICATE_FAILED = MakeResultCode(FACILITY_EVENT, 0x0E);
constexpr long EVENT_ERROR_CREATE_FAILED = MakeResultCode(FACILITY_EVENT, 0x0F);
constexpr long EVENT_ERROR_SET_FAILED = MakeResultCode(FACILITY_EVENT, 0x10);
constexpr long EVENT_ERROR_RESET_FAILED = MakeResultCode(FACILITY_EVENT, 0x11);
constexpr long EVENT_ERROR_EVENT_TYPE_INVALID_FOR_LISTS = MakeResultCode(FACILITY_EVENT, 0x12);
constexpr long EVENT_ERROR_UNKNOWN = MakeResultCode(FACILITY_EVENT, 0x13);

class CEventList;

class ISignalable {
public:
    virtual long Signal() = 0;
    virtual ~ISignalable() = default;
};

class IEventCB {
public:
    virtual void OnEventSignaled(void* context, unsigned long id) = 0;
    virtual ~IEventCB() = default;
};

// An event on a self-pipe, optionally tied to a socket whose readiness also
// counts as a signal. SetEvent may be called from any thread; everything else
// happens on the thread that owns the event (or steps its list).
class CCEvent : public ISignalable {
public:
    enum EVENT_TYPE : int {
        EVENT_TYPE_STANDALONE = 0,   // waited alone, never on a list
        EVENT_TYPE_ALWAYS = 1,       // waited on every pass of its list
        EVENT_TYPE_WHILE_PENDING = 2 // waited by its list only while an operation is pending
    };
    enum EVENT_HANDLE_TYPE : int {
        EVENT_HANDLE_NONE = -1, // the descriptor takes part in no wait
        EVENT_HANDLE_READ = 0,
        EVENT_HANDLE_WRITE = 1
    };
    using Callback = void (*)(void* context, int id);

    CCEvent(long& result, CEventList* list, EVENT_TYPE type, Callback callback, void* context, unsigned long id,
            int descriptor, EVENT_HANDLE_TYPE handleType, const char* name);
    CCEvent(long& result, CEventList* list, EVENT_TYPE type, IEventCB* callback, void* context, unsigned long id,
            int descriptor, EVENT_HANDLE_TYPE handleType, const char* name);
    // A standalone event: no list, no callback.
    CCEvent(long& result, int descriptor, EVENT_HANDLE_TYPE handleType, const char* name);
    ~CCEvent() override;
    CCEvent(const CCEvent&) = delete;
    CCEvent& operator=(const CCEvent&) = delete;

    // Never blocks: a full pipe already means "signalled".
    long SetEvent(bool logFailure = true);
    long ResetEvent();
    // The byte count written (0 when the pipe is already full), or -1.
    long Signal() override;

    long WaitEvent(unsigned int timeoutMs, bool unused = false, bool invokeCallback = false);
    // pipeSignalled: whether the wait saw the event's own pipe readable
    // (false when only its descriptor was ready).
    long processSignaledEvent(bool invokeCallback, bool pipeSignalled = true);

    EVENT_TYPE GetEventType() const { return m_eventType; }
    void SetOperationPending() { m_operationPending = true; }
    bool IsOperationPending() const { return m_operationPending; }
    long SetDescriptor(int descriptor, EVENT_HANDLE_TYPE handleType);
    long setEventList(CEventList* list);

    int GetReadDescriptor() const { return m_pipe[0].get(); }
    int GetDescriptor() const { return m_descriptor; }
    EVENT_HANDLE_TYPE GetHandleType() const { return m_handleType; }
    CEventList* GetEventList() const { return m_pEventList; }

private:
    long basicConstructor(CEventList* list, int descriptor, EVENT_HANDLE_TYPE handleType, const char* name);
    // The callback-taking constructors' common part.
    long callbackConstructor(CEventList* list, int descriptor, EVENT_HANDLE_TYPE handleType, const char* name);
    long createPipe();
    void closePipe();
    bool hasCallback() const { return m_pCallbackObject != nullptr || m_pCallbackFunction != nullptr; }

    CEventList* m_pEventList = nullptr;
    EVENT_TYPE m_eventType;
    IEventCB* m_pCallbackObject = nullptr;
    Callback m_pCallbackFunction = nullptr;
    void* m_pContext = nullptr;
    unsigned long m_id = 0;
    bool m_operationPending = false;
    CScopedFd m_pipe[2];
    int m_descriptor = -1;
    EVENT_HANDLE_TYPE m_handleType = EVENT_HANDLE_NONE;
};
