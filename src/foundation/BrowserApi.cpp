/*
 * Opens a web address by running the platform's URL opener as a separate process. The launch call
 * first checks the URL, then fills one attribute set from the opener's folder, the optional user
 * and the caller's text, and hands it with the argument list to a launcher shared by the whole
 * process.
 */
#include "foundation/BrowserApi.h"

#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/CProcessApi.h"
#include "platform/url_opener.h"

namespace {
// The one launcher of the process, made on first use.
CProcessApi& ProcessLauncher()
{
    static CProcessApi launcher;
    return launcher;
}
} // namespace

long getBrowserPathAndFile(bool, std::string& path, std::string& file)
{
    path = kUrlOpenerDirectory;
    file = kUrlOpenerProgram;
    return 0;
}

long BrowserApiLaunchDefault(bool asUser, const std::string& userName, const char* text, const char* url)
{
    if (!url_opener_accepts(url)) {
        HVX_LOG_RC('E', "BrowserApiLaunchDefault", BROWSER_API_ERROR_BAD_PARAMETER,
                   "only an http or https URL is opened");
        return BROWSER_API_ERROR_BAD_PARAMETER;
    }
    std::string path, file;
    getBrowserPathAndFile(false, path, file);
    // The attributes and the argument list hold bare pointers into path, file and userName, so
    // those strings must stay unchanged until Launch returns.
    CProcessApi::ProcessAttributes attributes;
    attributes.runAsUser = asUser;
    if (asUser)
        attributes.userName = userName.c_str();
    attributes.programDirectory = path.c_str();
    attributes.workingDirectory = path.c_str();
    attributes.doubleFork = true;
    attributes.browserFlag = true;
    attributes.browserFlag2 = true;
    attributes.text = text;
    // The URL is one argument of the opener, never part of a command line.
    const std::vector<const char*> arguments = {file.c_str(), url, nullptr};
    const long rc = ProcessLauncher().Launch(attributes, arguments);
    if (rc != 0) {
        // The launcher's own code goes only to the log; callers get one fixed launch error.
        HVX_LOG_ERROR("Failed to open the default browser.", rc);
        return BROWSER_API_ERROR_PROCESSAPILAUNCH_FAILED;
    }
    return 0;
}
