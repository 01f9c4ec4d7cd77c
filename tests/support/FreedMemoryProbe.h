#pragma once
// Tells whether a secret was still readable in heap memory when it was given
// back. A suite that links FreedMemoryProbe.cpp replaces the global operator
// new and delete; while a FreedMemoryProbe is alive every block released
// through operator delete is searched for its pattern before it is freed.
// std::vector, std::string and new[] all release through operator delete, so
// a secret copied into any of them and released unwiped is found.
#include <cstddef>
#include <string>

class FreedMemoryProbe {
public:
    // The pattern should be at least 8 distinctive bytes.
    explicit FreedMemoryProbe(const std::string& pattern);
    ~FreedMemoryProbe();
    FreedMemoryProbe(const FreedMemoryProbe&) = delete;
    FreedMemoryProbe& operator=(const FreedMemoryProbe&) = delete;

    // Blocks released while the probe was alive, and those holding the pattern.
    size_t ReleasedBlocks() const;
    size_t BlocksWithPattern() const;
};
