#pragma once
#include <string>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(BROWSER_API);
constexpr long BROWSER_API_ERROR_PROCESSAPILAUNCH_FAILED = MakeResultCode(FACILITY_BROWSER_API, 0x0D);

// Opens an http or https url with the default browser, detached, optionally as
// another user. Any other URL is refused with BROWSER_API_ERROR_BAD_PARAMETER.
long BrowserApiLaunchDefault(bool asUser, const std::string& userName, const char* text, const char* url);
// The folder and file of the program that opens URLs.
long getBrowserPathAndFile(bool unused, std::string& path, std::string& file);
