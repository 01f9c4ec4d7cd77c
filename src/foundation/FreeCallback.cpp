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
