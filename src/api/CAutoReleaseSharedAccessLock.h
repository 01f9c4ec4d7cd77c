#pragma once
#include <memory>

#include "api/CSharedAccessLock.h"

// Scope guard over a CSharedAccessLock: releases what its Lock took. The
// shared pointer keeps the lock alive for as long as the guard exists.
class CAutoReleaseSharedAccessLock {
public:
    explicit CAutoReleaseSharedAccessLock(std::shared_ptr<CSharedAccessLock> lock);
    virtual ~CAutoReleaseSharedAccessLock();
    CAutoReleaseSharedAccessLock(const CAutoReleaseSharedAccessLock&) = delete;
    CAutoReleaseSharedAccessLock& operator=(const CAutoReleaseSharedAccessLock&) = delete;

    // 0 when granted; the caller logs a refusal.
    long Lock(CSharedAccessLock::LockRequestType type);

private:
    std::shared_ptr<CSharedAccessLock> m_lock;
    bool m_locked = false;
};
