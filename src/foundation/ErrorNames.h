#pragma once
#include <cstdint>

// One row per facility number: the names of its codes, indexed by code.
struct ErrorTableRow {
    uint32_t count;
    const char* const* names;
};

extern const ErrorTableRow g_errorTables[];
extern const uint32_t g_errorTablesCount;
