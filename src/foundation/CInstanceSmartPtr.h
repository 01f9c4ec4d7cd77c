#pragma once
#include "foundation/CManualLock.h"

// Holds one counted acquisition of a process-wide singleton and gives it back
// with releaseInstance() when it goes. A null pointer means the singleton does
// not exist now; users test for it before use.
template <class T>
class CInstanceSmartPtr {
public:
    CInstanceSmartPtr() = default;
    explicit CInstanceSmartPtr(T* instance) : m_pInstance(instance) {}
    virtual ~CInstanceSmartPtr()
    {
        if (m_pInstance != nullptr)
            m_pInstance->releaseInstance();
    }
    CInstanceSmartPtr(const CInstanceSmartPtr&) = delete;
    CInstanceSmartPtr& operator=(const CInstanceSmartPtr&) = delete;

    // Takes over an acquisition its producer already counted.
    void AttachInstance(T* instance)
    {
        T* previous = m_pInstance;
        m_pInstance = nullptr;
        if (previous != nullptr)
            previous->releaseInstance();
        m_pInstance = instance;
    }

    T* operator->() const { return m_pInstance; }
    T& operator*() const { return *m_pInstance; }
    operator T*() const { return m_pInstance; }
    T* get() const { return m_pInstance; }

private:
    T* m_pInstance = nullptr;
};

// The counted-singleton convention shared by the classes that CInstanceSmartPtr
// holds: a class lock, the registered instance and its acquisition count.
// Derived (CRTP) classes write their own create function, which registers the
// object under the lock with registerInstance().
template <class T>
class CRefCountedSingleton {
public:
    static T* acquireInstance()
    {
        CManualLockGuard guard(sm_instanceLock);
        if (sm_pInstance == nullptr)
            return nullptr;
        ++sm_uiAcquisitionCount;
        return sm_pInstance;
    }

    void releaseInstance()
    {
        T* self = static_cast<T*>(this);
        bool destroy = false;
        {
            CManualLockGuard guard(sm_instanceLock);
            if (self != sm_pInstance) {
                destroy = true;
            } else {
                if (sm_uiAcquisitionCount > 0)
                    --sm_uiAcquisitionCount;
                if (sm_uiAcquisitionCount == 0) {
                    sm_pInstance = nullptr;
                    destroy = true;
                }
            }
        }
        // Destroyed after the class lock is given back: callers acquire while
        // holding the instance's own lock, so a destructor that takes that lock
        // under the class lock would invert the order.
        if (destroy)
            delete self;
    }

    static unsigned int GetAcquisitionCount()
    {
        CManualLockGuard guard(sm_instanceLock);
        return sm_uiAcquisitionCount;
    }

protected:
    CRefCountedSingleton() = default;
    ~CRefCountedSingleton() = default;

    // True when neither an instance nor an acquisition is registered; call
    // with sm_instanceLock held.
    static bool isFree() { return sm_pInstance == nullptr && sm_uiAcquisitionCount == 0; }
    // Registers instance with one acquisition; call with sm_instanceLock held.
    static void registerInstance(T* instance)
    {
        sm_pInstance = instance;
        sm_uiAcquisitionCount = 1;
    }

    static inline CManualLock sm_instanceLock;
    static inline T* sm_pInstance = nullptr;
    static inline unsigned int sm_uiAcquisitionCount = 0;
};
