#pragma once

// Owns one file descriptor and closes it when it goes. -1 means none.
// Move-only; release() hands the descriptor over without closing it.
class CScopedFd {
public:
    CScopedFd() noexcept = default;
    explicit CScopedFd(int fd) noexcept : m_fd(fd) {}
    ~CScopedFd() { reset(); }
    CScopedFd(CScopedFd&& other) noexcept : m_fd(other.release()) {}
    CScopedFd& operator=(CScopedFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    CScopedFd(const CScopedFd&) = delete;
    CScopedFd& operator=(const CScopedFd&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and takes fd.
    void reset(int fd = -1) noexcept;
    // Closes now: 0, or the errno of a failed close. The descriptor is
    // forgotten either way: after a failed close it may already be reused,
    // so closing it again could close someone else's.
    int close() noexcept;

    // A close-on-exec pipe, with any further pipe2 flags (O_NONBLOCK); 0 or
    // the errno of the failure.
    static int MakePipe(CScopedFd& readEnd, CScopedFd& writeEnd, int extraFlags = 0) noexcept;

private:
    int m_fd = -1;
};
