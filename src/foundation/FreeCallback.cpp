/*
 * Wipes heap blocks before they are released, measuring each with malloc_usable_size because the
 * callers pass no old size.
 */
#include "foundation/FreeCallback.h"

#include <malloc.h>
#include <string.h>

#include <cstdlib>

void free_callback(void* block)
{
    if (block == nullptr)
        return;
    explicit_bzero(block, malloc_usable_size(block));
    free(block);
}

void* realloc_callback(void* block, size_t size)
{
    if (block == nullptr)
        return malloc(size);
    if (size == 0) {
        free_callback(block);
        return nullptr;
    }
    const size_t old = malloc_usable_size(block);
    if (size <= old)
        return block;
    // When malloc fails, the old block stays valid and still belongs to the caller, as with
    // realloc.
    void* grown = malloc(size);
    if (grown == nullptr)
        return nullptr;
    memcpy(grown, block, old);
    free_callback(block);
    return grown;
}
