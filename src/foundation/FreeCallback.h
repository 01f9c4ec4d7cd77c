#pragma once

// The free function handed to libcurl: zeroes the whole allocated block before
// freeing it. Null does nothing.
void free_callback(void* block);
