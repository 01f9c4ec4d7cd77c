#pragma once
#include <cstddef>

// The free function handed to libcurl and libxml2: zeroes the whole allocated
// block before freeing it. Null does nothing.
void free_callback(void* block);

// The matching realloc: a block that has to move is copied to a new one and
// the old one is zeroed before it is freed, so no copy of its contents is left
// behind in released memory.
void* realloc_callback(void* block, size_t size);
