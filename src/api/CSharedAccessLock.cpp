/*
 * Grants, queues or refuses requests for a re-entrant lock, using a state, a count of levels per
 * holding thread and a list of waiters, all guarded by m_lock. Lock repeats acquireLock until the
 * request is granted or refused. acquireLock picks a handler by state, and a handler that cannot
 * decide at once passes the request to queueRequest, which lists it as waiting or refuses it. The
 * last Unlock wakes the sleeping threads, and each goes through the same decision again. The
 * private helpers expect m_lock to be held.
 */
#include "api/CSharedAccessLock.h"

#include "foundation/CAppLog.h"
#include "foundation/ResultCodes.h"

namespace {
constexpr CUST_LOG_COMPONENT kComponent = CUST_LOG_COMPONENT_SHARED_ACCESS_LOCK;

// Everything that is not one of the two exclusive kinds counts as shared, PRIORITY_SHARED
// included, so a new kind has to be sorted in here.
bool isExclusiveKind(CSharedAccessLock::LockRequestType type)
{
    return type == CSharedAccessLock::EXCLUSIVE || type == CSharedAccessLock::EXCLUSIVE_FAIL_IF_EXCLUSIVE;
}

bool isFailFastKind(CSharedAccessLock::LockRequestType type)
{
    return type == CSharedAccessLock::EXCLUSIVE_FAIL_IF_EXCLUSIVE ||
           type == CSharedAccessLock::SHARED_FAIL_IF_EXCLUSIVE;
}

// Thread identities are logged whole: a pthread_t cut to an int would make
// different threads look alike.
unsigned long idText(pthread_t thread)
{
    return static_cast<unsigned long>(thread);
}
} // namespace

// Takes over the caller's wait object and leaves that pointer null. The object must exist, because
// Lock and Unlock use it without a check.
CSharedAccessLock::CSharedAccessLock(const std::string& name, ThreadIdFunction threadId,
                                     std::unique_ptr<CWaitNotify>& waitNotify)
    : m_name(name), m_threadId(threadId), m_lock(500), m_waitNotify(std::move(waitNotify))
{
    HVX_LOG_DEBUG('I', "Shared Access Lock '%s' created", m_name.c_str());
}

// Nothing here wakes or waits for blocked threads, so no thread may still be inside Lock when the
// object is destroyed.
CSharedAccessLock::~CSharedAccessLock()
{
    HVX_LOG_DEBUG('I', "Shared Access Lock '%s' destroyed", m_name.c_str());
    m_pendingRequests.clear();
    m_possessors.clear();
    m_waitNotify.reset();
}

std::string CSharedAccessLock::GetLockRequestTypeStr(LockRequestType type)
{
    switch (type) {
    case EXCLUSIVE:
        return "EXCLUSIVE";
    case SHARED:
        return "SHARED";
    case PRIORITY_SHARED:
        return "PRIORITY_SHARED";
    case EXCLUSIVE_FAIL_IF_EXCLUSIVE:
        return "EXCLUSIVE_FAIL_IF_EXCLUSIVE";
    case SHARED_FAIL_IF_EXCLUSIVE:
        return "SHARED_FAIL_IF_EXCLUSIVE";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "UNKNOWN";
}

std::string CSharedAccessLock::GetLockStateStr(LockState state)
{
    switch (state) {
    case UNLOCKED:
        return "UNLOCKED";
    case HELD_EXCLUSIVE:
        return "HELD_EXCLUSIVE";
    case HELD_SHARED:
        return "HELD_SHARED";
    }
    return "UNKNOWN";
}

long CSharedAccessLock::Lock(LockRequestType type)
{
    // This identity is the key in both the possessor map and the waiting list, so a level has to
    // be given back on the thread that took it.
    const pthread_t thread = m_threadId();
    // m_lock covers the bookkeeping only: it is released on return, and a granted caller owns the
    // lock through its entry in m_possessors.
    std::unique_lock<CManualLock> guard(m_lock);
    // The enum is unsigned, so this one comparison catches every invalid value; without it,
    // isExclusiveKind would let 5 pass as a shared request.
    if (type > SHARED_FAIL_IF_EXCLUSIVE) {
        HVX_LOG_DEBUG('E', "'%s': thread '%lu' requested invalid Lock Request Type '%d'", m_name.c_str(),
                      idText(thread), static_cast<int>(type));
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    for (;;) {
        long result = 0;
        if (acquireLock(result, thread, type)) {
            HVX_LOG_VERBOSE(kComponent, 3, "'%s': thread '%lu' granted Lock Request Type '%s'", m_name.c_str(),
                            idText(thread), GetLockRequestTypeStr(type).c_str());
            return 0;
        }
        if (result != 0) {
            HVX_LOG_RC('E', "CSharedLockAccess::acquireLock", result, "'%s': thread '%lu'", m_name.c_str(),
                       idText(thread));
            return result;
        }
        HVX_LOG_VERBOSE(kComponent, 3, "'%s': thread '%lu' waiting on lock", m_name.c_str(), idText(thread));
        // Releases m_lock while asleep and holds it again on return. Waking proves nothing, as it
        // may be spurious or another thread may have taken the lock first, so the loop decides
        // afresh from the current state.
        m_waitNotify->wait(guard);
    }
}

long CSharedAccessLock::Unlock()
{
    const pthread_t thread = m_threadId();
    std::unique_lock<CManualLock> guard(m_lock);
    auto possessor = m_possessors.find(thread);
    if (m_state != UNLOCKED && possessor != m_possessors.end()) {
        // Copied, since the entry may be erased before the log reads the count. A thread that
        // locked twice goes from 2 to 1 and stays a possessor; its second Unlock reaches 0 and
        // removes it.
        const uint32_t count = --possessor->second;
        if (count == 0)
            m_possessors.erase(possessor);
        // Other shared holders keep the state at HELD_SHARED; only an empty map frees the lock.
        if (m_possessors.empty())
            m_state = UNLOCKED;
        HVX_LOG_VERBOSE(kComponent, 2,
                        "'%s': thread '%lu' '%s', Ref Count '%u', state '%s', '%zu' threads holding lock, Pending "
                        "Requests List size '%zu'",
                        m_name.c_str(), idText(thread), m_state == UNLOCKED ? "fully releases lock" : "gives up lock",
                        count, GetLockStateStr(m_state).c_str(), m_possessors.size(), m_pendingRequests.size());
        if (m_state == UNLOCKED) {
            // m_lock is dropped first so that woken threads do not run straight into it. All are
            // woken because the condition variable knows nothing of the list order: threads in the
            // front entry can take the lock, the others find their own entry and sleep again.
            guard.unlock();
            m_waitNotify->notify_all();
        }
        return 0;
    }
    // Held, but not by this thread: nothing is changed, so a stray Unlock cannot take a level from
    // a real holder.
    if (m_state != UNLOCKED) {
        HVX_LOG_DEBUG('E',
                      "'%s': thread '%lu' ATTEMPTED RELEASE OF LOCK IT DOES NOT HOLD, state '%s', '%zu' threads "
                      "holding lock, Pending Requests List size '%zu'",
                      m_name.c_str(), idText(thread), GetLockStateStr(m_state).c_str(), m_possessors.size(),
                      m_pendingRequests.size());
        return GLOBAL_ERROR_RESOURCE_NOT_ALLOCATED;
    }
    // The state is UNLOCKED from here on, so a possessor entry contradicts it and is dropped. The
    // three cases differ in what they log and share one return code.
    if (possessor != m_possessors.end()) {
        m_possessors.erase(possessor);
        HVX_LOG_DEBUG('E',
                      "'%s': thread '%lu' IN LOCK POSSESSORS MAP during state '%s', '%zu' threads are holding lock, "
                      "Pending Requests List size is '%zu'",
                      m_name.c_str(), idText(thread), GetLockStateStr(m_state).c_str(), m_possessors.size(),
                      m_pendingRequests.size());
    } else if (!m_possessors.empty()) {
        HVX_LOG_DEBUG('E',
                      "'%s': thread '%lu', state '%s', '%zu' THREADS REMAIN IN LOCK POSSESSORS MAP, Pending "
                      "Requests List size is '%zu'",
                      m_name.c_str(), idText(thread), GetLockStateStr(m_state).c_str(), m_possessors.size(),
                      m_pendingRequests.size());
    } else {
        HVX_LOG_DEBUG('E',
                      "'%s': thread '%lu' ATTEMPTED RELEASE OF UNHELD LOCK, State '%s', '%zu' threads holding lock, "
                      "Pending Requests List size is '%zu'",
                      m_name.c_str(), idText(thread), GetLockStateStr(m_state).c_str(), m_possessors.size(),
                      m_pendingRequests.size());
    }
    return GLOBAL_ERROR_UNEXPECTED;
}

// The handlers share one contract: true means granted, false with a result of 0 means the request
// is listed and the thread should wait, and false with another result is a final refusal. The
// result is cleared first because the handlers set it only when they refuse.
bool CSharedAccessLock::acquireLock(long& result, pthread_t thread, LockRequestType type)
{
    result = 0;
    switch (m_state) {
    case HELD_SHARED:
        return acquireWhenHeldShared(result, thread, type);
    case HELD_EXCLUSIVE:
        return acquireWhenHeldExclusive(result, thread, type);
    case UNLOCKED:
        break;
    }
    return acquireWhenUnlocked(result, thread, type);
}

bool CSharedAccessLock::acquireWhenHeldShared(long& result, pthread_t thread, LockRequestType type)
{
    // A holder's re-entry comes before any look at the queue, so a waiting
    // thread never holds another level of this lock.
    auto possessor = m_possessors.find(thread);
    if (possessor != m_possessors.end()) {
        // Waiting would never end, because the lock cannot become free until this thread gives up
        // its own shared level. That holds even when it is the only holder.
        if (isExclusiveKind(type)) {
            // A shared holder can never upgrade.
            HVX_LOG_DEBUG('E',
                          "'%s': EXCLUSIVE RE-ENTRANT REQUEST by thread '%lu' FOR LOCK HELD SHARED, State '%s', "
                          "'%zu' threads holding lock, Pending Requests list size '%zu'",
                          m_name.c_str(), idText(thread), GetLockStateStr(m_state).c_str(), m_possessors.size(),
                          m_pendingRequests.size());
            result = GLOBAL_ERROR_UNEXPECTED;
            return false;
        }
        ++possessor->second;
        HVX_LOG_VERBOSE(kComponent, 2,
                        "'%s': Re-entrant Shared Access granted to thread '%lu', Ref Count '%u', State '%s', '%zu' "
                        "threads holding lock, Pending Requests list size '%zu'",
                        m_name.c_str(), idText(thread), possessor->second, GetLockStateStr(m_state).c_str(),
                        m_possessors.size(), m_pendingRequests.size());
        return true;
    }
    if (isExclusiveKind(type))
        return queueRequest(result, thread, type);

    bool granted = false;
    // A plain SHARED newcomer joins the holders only when nobody waits, which keeps a stream of
    // readers from starving an exclusive waiter. With A holding shared and B waiting for exclusive
    // access, C asking SHARED is queued behind B, while D asking PRIORITY_SHARED is granted beside
    // A, ahead of B.
    if (m_pendingRequests.empty()) {
        granted = true;
    } else if (isFrontMember(thread)) {
        // Lock retries with the type it queued, so a shared request that finds its own thread in
        // an exclusive entry means that request and list disagree.
        if (m_pendingRequests.front().m_exclusive)
            return refuseIncompatible(result, thread, type, m_pendingRequests.front(), ",");
        removeFromFront(thread);
        granted = true;
    } else if (type == PRIORITY_SHARED) {
        granted = true;
    }
    if (granted) {
        grant(thread);
        HVX_LOG_VERBOSE(kComponent, 2,
                        "'%s': '%s' access request granted to thread '%lu', State '%s', '%zu' threads holding lock, "
                        "Pending Requests List size '%zu'",
                        m_name.c_str(), GetLockRequestTypeStr(type).c_str(), idText(thread),
                        GetLockStateStr(m_state).c_str(), m_possessors.size(), m_pendingRequests.size());
        return true;
    }
    HVX_LOG_VERBOSE(kComponent, 3,
                    "'%s': Thread '%lu' not at front of pending list and shared request is not a priority request, "
                    "State '%s', '%zu' threads holding lock, Pending Requests list size '%zu'",
                    m_name.c_str(), idText(thread), GetLockStateStr(m_state).c_str(), m_possessors.size(),
                    m_pendingRequests.size());
    return queueRequest(result, thread, type);
}

bool CSharedAccessLock::acquireWhenHeldExclusive(long& result, pthread_t thread, LockRequestType type)
{
    auto possessor = m_possessors.find(thread);
    if (possessor != m_possessors.end()) {
        if (!isExclusiveKind(type)) {
            HVX_LOG_VERBOSE(kComponent, 3,
                            "'%s': Shared re-entrant request by thread '%lu' for lock held exclusively, State '%s', "
                            "'%zu' threads holding lock, Pending Requests list size '%zu'",
                            m_name.c_str(), idText(thread), GetLockStateStr(m_state).c_str(), m_possessors.size(),
                            m_pendingRequests.size());
        }
        // Re-entry of either kind adds a level and leaves the state exclusive; there is no
        // downgrade. EXCLUSIVE followed by SHARED gives a count of 2, and the first Unlock leaves
        // 1, still HELD_EXCLUSIVE.
        ++possessor->second;
        HVX_LOG_VERBOSE(kComponent, 2,
                        "'%s': Re-entrant Exclusive Access granted to thread '%lu', Ref Count '%u', State '%s', '%zu' "
                        "threads holding lock, Pending Requests list size '%zu'",
                        m_name.c_str(), idText(thread), possessor->second, GetLockStateStr(m_state).c_str(),
                        m_possessors.size(), m_pendingRequests.size());
        return true;
    }
    // Tested after re-entry, so a fail-fast request by the holder itself is granted; from another
    // thread it is refused without entering the list.
    if (isFailFastKind(type)) {
        HVX_LOG_VERBOSE(kComponent, 3, "'%s': thread '%lu',request type '%s', lock held exclusively", m_name.c_str(),
                        idText(thread), GetLockRequestTypeStr(type).c_str());
        result = GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE;
        return false;
    }
    return queueRequest(result, thread, type);
}

bool CSharedAccessLock::acquireWhenUnlocked(long& result, pthread_t thread, LockRequestType type)
{
    bool granted = false;
    // An unlocked lock can still have waiters: between the last Unlock and the moment they run, a
    // newcomer may get here first. The checks below keep it from overtaking an exclusive waiter.
    if (m_pendingRequests.empty()) {
        granted = true;
    } else if (isFrontMember(thread)) {
        const PendingRequests& front = m_pendingRequests.front();
        // An exclusive entry holds exactly one thread and a retry keeps its type, so either
        // condition signals an inconsistent list.
        if (front.m_exclusive != isExclusiveKind(type) || (front.m_exclusive && front.m_threads.size() != 1))
            return refuseIncompatible(result, thread, type, front, ".");
        // May destroy the entry that the local reference names, so that reference must not be read
        // after this.
        removeFromFront(thread);
        granted = true;
    } else if (!isExclusiveKind(type) && m_pendingRequests.size() == 1 && !m_pendingRequests.front().m_exclusive) {
        // Joins the lone waiting group's share at once; the group's members are
        // granted as they wake.
        granted = true;
    }
    if (granted) {
        // The state is set here because grant only counts levels; both change under the same hold
        // of m_lock, so no other thread sees one without the other.
        m_state = isExclusiveKind(type) ? HELD_EXCLUSIVE : HELD_SHARED;
        grant(thread);
        HVX_LOG_VERBOSE(kComponent, 2,
                        "'%s': '%s' Access granted to thread '%lu', State '%s', '%zu' threads holding lock, Pending "
                        "Requests list size '%zu'",
                        m_name.c_str(), GetLockRequestTypeStr(type).c_str(), idText(thread),
                        GetLockStateStr(m_state).c_str(), m_possessors.size(), m_pendingRequests.size());
        return true;
    }
    HVX_LOG_VERBOSE(kComponent, 3,
                    "'%s': Thread '%lu' not at front of pending list, State '%s', '%zu' threads holding lock, Pending "
                    "Requests list size '%zu'",
                    m_name.c_str(), idText(thread), GetLockStateStr(m_state).c_str(), m_possessors.size(),
                    m_pendingRequests.size());
    return queueRequest(result, thread, type);
}

// Returns false in every case; the result tells Lock whether to sleep or give up. A woken thread
// that still cannot be granted comes through here again, so one that is already listed keeps its
// place and is not added twice.
bool CSharedAccessLock::queueRequest(long& result, pthread_t thread, LockRequestType type)
{
    const bool exclusive = isExclusiveKind(type);
    bool exclusivePending = false;
    for (PendingRequests& entry : m_pendingRequests) {
        if (entry.m_threads.count(thread) != 0) {
            if (entry.m_exclusive != exclusive || (exclusive && entry.m_threads.size() > 1))
                return refuseIncompatible(result, thread, type, entry, ",");
            HVX_LOG_VERBOSE(kComponent, 3, "'%s': thread '%lu' request continues pending", m_name.c_str(),
                            idText(thread));
            return false;
        }
        // A priority request enters the first shared group, not the last entry. With the list {B
        // shared}, {C exclusive}, D asking PRIORITY_SHARED joins B ahead of C, while D asking
        // SHARED would start a third entry behind C.
        if (type == PRIORITY_SHARED && !entry.m_exclusive) {
            entry.m_threads.insert(thread);
            HVX_LOG_VERBOSE(kComponent, 3, "'%s': thread '%lu' request continues pending", m_name.c_str(),
                            idText(thread));
            return false;
        }
        exclusivePending = exclusivePending || entry.m_exclusive;
    }
    // The loop has seen the whole list by now, so an exclusive request at any position counts.
    // EXCLUSIVE_FAIL_IF_EXCLUSIVE with only shared requests ahead passes this test and waits
    // behind them.
    if (isFailFastKind(type) && exclusivePending) {
        HVX_LOG_VERBOSE(kComponent, 3, "'%s': thread '%lu',request type '%s', an exclusive request is already pending",
                        m_name.c_str(), idText(thread), GetLockRequestTypeStr(type).c_str());
        result = GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE;
        return false;
    }
    if (type == SHARED_FAIL_IF_EXCLUSIVE) {
        HVX_LOG_DEBUG('E', "'%s': SHARED_FAIL_IF_EXCLUSIVE request type not expected here", m_name.c_str());
        result = GLOBAL_ERROR_UNEXPECTED;
        return false;
    }
    // Only the last entry takes in a plain shared request, since joining an earlier group would
    // pass the exclusive request behind it. A new shared entry therefore follows an exclusive one
    // or starts the list, and two shared groups never stand side by side.
    if (!exclusive && !m_pendingRequests.empty() && !m_pendingRequests.back().m_exclusive) {
        m_pendingRequests.back().m_threads.insert(thread);
        HVX_LOG_VERBOSE(kComponent, 2,
                        "'%s': Thread '%lu', bundled Request Type '%s' in Pending Requests List shared requests, "
                        "State '%s', '%zu' threads holding lock, Pending Requests list size '%zu'",
                        m_name.c_str(), idText(thread), GetLockRequestTypeStr(type).c_str(),
                        GetLockStateStr(m_state).c_str(), m_possessors.size(), m_pendingRequests.size());
        return false;
    }
    m_pendingRequests.emplace_back(exclusive, thread);
    HVX_LOG_VERBOSE(kComponent, 2,
                    "'%s': Thread '%lu', added Request Type '%s' to Pending Requests List, State '%s', '%zu' threads "
                    "holding lock, Pending Requests list size '%zu'",
                    m_name.c_str(), idText(thread), GetLockRequestTypeStr(type).c_str(),
                    GetLockStateStr(m_state).c_str(), m_possessors.size(), m_pendingRequests.size());
    return false;
}

bool CSharedAccessLock::grant(pthread_t thread)
{
    // A missing entry is created with a count of 0, so the first level becomes 1.
    ++m_possessors[thread];
    return true;
}

bool CSharedAccessLock::isFrontMember(pthread_t thread) const
{
    // The empty test must come first, as front() on an empty list is undefined.
    return !m_pendingRequests.empty() && m_pendingRequests.front().m_threads.count(thread) != 0;
}

// The caller must have checked isFrontMember. An entry is removed with its last thread, so none
// stays empty: from {B, C}, B's grant leaves {C}, and C's grant brings the next entry to the
// front.
void CSharedAccessLock::removeFromFront(pthread_t thread)
{
    PendingRequests& front = m_pendingRequests.front();
    front.m_threads.erase(thread);
    if (front.m_threads.empty())
        m_pendingRequests.pop_front();
}

// Always false with an error result, so callers can return it directly. The separator only alters
// the log text, and the possessors, the state and the list are left as they were.
bool CSharedAccessLock::refuseIncompatible(long& result, pthread_t thread, LockRequestType type,
                                           const PendingRequests& entry, const char* separator)
{
    HVX_LOG_DEBUG('E',
                  "'%s': Internal Error: REQUEST TYPE INCOMPATIBILITY%s Thread '%lu', Request Type '%s', Pending Type "
                  "'%s', Pending Count '%zu', State '%s', '%zu' threads holding lock, Pending Requests list size "
                  "'%zu'",
                  m_name.c_str(), separator, idText(thread), GetLockRequestTypeStr(type).c_str(),
                  entry.m_exclusive ? "EXCLUSIVE" : "SHARED", entry.m_threads.size(),
                  GetLockStateStr(m_state).c_str(), m_possessors.size(), m_pendingRequests.size());
    result = GLOBAL_ERROR_UNEXPECTED;
    return false;
}
