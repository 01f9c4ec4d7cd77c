#include "foundation/SecureString.h"

#include <malloc.h>

#include <cstdlib>

void free_callback(void* block)
{
    if (block == nullptr)
        return;
    explicit_bzero(block, malloc_usable_size(block));
    free(block);
}

template class SecureString<std::string>;
template class SecureString<std::wstring>;
