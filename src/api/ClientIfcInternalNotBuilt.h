#pragma once
// Shared by the files of ClientIfcInternal: an operation whose implementation
// does not exist yet refuses loudly instead of pretending to succeed.
#include "foundation/CAppLog.h"
#include "foundation/ResultCodes.h"

namespace hvx_api_detail {
inline void RefuseNotBuilt(const char* function, const char* file, unsigned line)
{
    CAppLog::LogReturnCode(function, file, line, 'E', "ClientIfcInternal", GLOBAL_ERROR_NOT_IMPLEMENTED, nullptr,
                           "%s is not available in this build", function);
}
} // namespace hvx_api_detail

#define HVX_NOT_BUILT(...)                                                        \
    do {                                                                          \
        hvx_api_detail::RefuseNotBuilt(__FUNCTION__, __FILE__, __LINE__);        \
        return __VA_ARGS__;                                                       \
    } while (0)
