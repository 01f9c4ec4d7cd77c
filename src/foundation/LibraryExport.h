#pragma once
// The shared library is built with hidden visibility: only what carries
// HVX_EXPORT (the classes and functions the installed headers declare) is
// visible to programs that load it. Internal code and test seams stay hidden.
#define HVX_EXPORT __attribute__((visibility("default")))
// For a member of an exported class that must stay inside the library.
#define HVX_HIDDEN __attribute__((visibility("hidden")))
