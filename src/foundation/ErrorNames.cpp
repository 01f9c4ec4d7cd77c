#include "foundation/ErrorNames.h"

#include <iterator>

namespace {
const char* const kGLOBAL[] = {
    "GLOBAL_SUCCESS",
    "GLOBAL_ERROR_NOT_IMPLEMENTED",
    "GLOBAL_ERROR_BAD_PARAMETER",
    "GLOBAL_ERROR_BAD_HANDLE",
    "GLOBAL_ERROR_MEMALLOC_FAILED",
    "GLOBAL_ERROR_NULL_POINTER",
    "GLOBAL_ERROR_INSUFFICIENT_BUFFER",
    "GLOBAL_ERROR_NOT_INITIALIZED",
    "GLOBAL_ERROR_ALREADY_INITIALIZED",
    "GLOBAL_ERROR_UNEXPECTED",
    "GLOBAL_ERROR_NO_INSTANCE",
    "GLOBAL_ERROR_MGMT_TUNNEL_TERMINATING:used by Agent to signal to user tunnel Downloader that start",
    "GLOBAL_ERROR_RESOURCE_NOT_ALLOCATED:Attempt to free an unheld resource.",
    "GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE:Attempt to allocate or free a resource",
    "GLOBAL_ERROR_UNKNOWN",
};
} // namespace

#define ROW(names) {static_cast<uint32_t>(std::size(names)), names}
#define EMPTY {0, nullptr}

// Rows are filled in facility order; the last row (0x10B) terminates the table.
const ErrorTableRow g_errorTables[0x10C] = {
    ROW(kGLOBAL),
};
const uint32_t g_errorTablesCount = 0x10C;
