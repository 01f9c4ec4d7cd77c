#pragma once
// libcurl's result codes share their small numbers with errno's, which the
// logger would describe with the C library's text: a failed libcurl call is
// described with libcurl's own.
#include <curl/curl.h>

#include "foundation/CAppLog.h"

#define HVX_LOG_CURL(importance, invoked, curlCode, ...)                                                            \
    CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, importance, invoked, static_cast<unsigned>(curlCode), \
                           curl_easy_strerror(curlCode), __VA_ARGS__)
