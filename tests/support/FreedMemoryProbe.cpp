/*
 * Replaces the global operator new and delete with versions over malloc and free, and searches
 * released blocks for a byte pattern while armed. The constructor sets the pattern, clears the
 * counters and arms the search; the destructor disarms it. This state is shared by the whole
 * process, so probes must not overlap: a second one would overwrite the pattern and counts of the
 * first.
 */
#include "FreedMemoryProbe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr size_t kMaxPattern = 128;

std::atomic<bool> g_armed{false};
// A fixed array, so keeping the pattern takes no heap block that would itself be searched on
// release.
char g_pattern[kMaxPattern];
size_t g_patternLength = 0;
std::atomic<size_t> g_released{0};
std::atomic<size_t> g_withPattern{0};

void Inspect(void* block, size_t size)
{
    if (block == nullptr || !g_armed.load(std::memory_order_acquire))
        return;
    g_released.fetch_add(1);
    // Unsized deletes pass 0, so the whole usable block is searched, which may exceed the size
    // requested.
    if (size == 0)
        size = malloc_usable_size(block);
    if (size >= g_patternLength && memmem(block, size, g_pattern, g_patternLength) != nullptr)
        g_withPattern.fetch_add(1);
}

void* Allocate(size_t size)
{
    // malloc(0) may return null, which would look like exhaustion here.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void Release(void* block, size_t size)
{
    Inspect(block, size);
    std::free(block);
}
} // namespace

FreedMemoryProbe::FreedMemoryProbe(const std::string& pattern)
{
    // Longer patterns are cut: of 200 bytes, only the first 128 are searched for.
    g_patternLength = pattern.size() < kMaxPattern ? pattern.size() : kMaxPattern;
    std::memcpy(g_pattern, pattern.data(), g_patternLength);
    g_released = 0;
    g_withPattern = 0;
    // Armed last, so a thread that sees true also sees the finished pattern and length.
    g_armed.store(true, std::memory_order_release);
}

FreedMemoryProbe::~FreedMemoryProbe() { g_armed.store(false, std::memory_order_release); }

size_t FreedMemoryProbe::ReleasedBlocks() const { return g_released.load(); }
size_t FreedMemoryProbe::BlocksWithPattern() const { return g_withPattern.load(); }

// Every non-aligned form is replaced, so no block crosses between this
// allocator and another one (the sanitizers check that pairing).
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void operator delete(void* block) noexcept { Release(block, 0); }
void operator delete[](void* block) noexcept { Release(block, 0); }
void operator delete(void* block, size_t size) noexcept { Release(block, size); }
void operator delete[](void* block, size_t size) noexcept { Release(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block, 0); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block, 0); }
