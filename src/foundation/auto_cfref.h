#pragma once

// How auto_cfref retains and releases a reference of type T. The default finds
// CFRetain and CFRelease by argument-dependent lookup on T; a reference type
// without an associated namespace (a plain pointer typedef) specialises this.
template <class T>
struct auto_cfref_traits {
    static void retain(T ref) { CFRetain(ref); }
    static void release(T ref) { CFRelease(ref); }
};

// Holds one reference of a CoreFoundation-style type: adopts the reference it
// is built from (a Create or Copy result), retains on copy, releases when it
// goes.
template <class T, class Traits = auto_cfref_traits<T>>
class auto_cfref {
public:
    auto_cfref() = default;
    auto_cfref(T ref) : m_ref(ref) {}
    auto_cfref(const auto_cfref& other) : m_ref(other.m_ref) { retain(); }
    ~auto_cfref() { release(); }

    auto_cfref& operator=(const auto_cfref& other)
    {
        if (this != &other) {
            // Retain first so that a holder of the same object never drops it to zero.
            T previous = m_ref;
            m_ref = other.m_ref;
            retain();
            if (previous != nullptr)
                Traits::release(previous);
        }
        return *this;
    }

    void retain()
    {
        if (m_ref != nullptr)
            Traits::retain(m_ref);
    }
    // Does not clear the member: the destructor and assignment are its users.
    void release()
    {
        if (m_ref != nullptr)
            Traits::release(m_ref);
    }

    // Gives up the held reference and adopts ref, for functions that fill a holder.
    void adopt(T ref)
    {
        release();
        m_ref = ref;
    }

    T get() const { return m_ref; }
    operator T() const { return m_ref; }
    T& ref() { return m_ref; }

private:
    T m_ref = nullptr;
};
