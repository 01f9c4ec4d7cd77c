// The posture module the gateway may demand before it completes a login: the
// version check against the cached copy, the download (into the cache, else a
// fresh temporary folder), the decompression of the library, the signature
// check, and the launch as a loaded library or as a legacy stub script. Runs
// on the connect thread; only the progress callback comes from the module's
// own threads.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "config/CStoragePath.h"
#include "connect/ConnectMgr.h"
#include "config/CVerifyFileSignatureCollective.h"
#include "foundation/CAppLog.h"
#include "foundation/CBinaryFile.h"
#include "foundation/CCEvent.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CProcessApi.h"
#include "foundation/FileTests.h"
#include "foundation/FileUtility.h"
#include "foundation/SecureString.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfc.h"
#include "net/CIPAddr.h"
#include "proxy/ProxyIfc.h"
#include "net/URL.h"
#include "platform/CAtomicFile.h"
#include "platform/CSealedMemoryFile.h"

#ifndef HVX_SIGNING_TEAM_ID
// This value and the signer below apply when the build defines none. The team id is checked
// against the library's signature and is the first signer for the stub; the other name is used for
// the stub alone.
#define HVX_SIGNING_TEAM_ID "HVX7Q2LM4K"
#endif
#ifndef HVX_POSTURE_SIGNER
#define HVX_POSTURE_SIGNER "Veltrane Posture"
#endif

// Static members, so the process has one posture library for all managers. The five entry points
// are set together by doQdkApiLaunch and cleared together by unloadQdkLibrary. sm_qdkOwner names
// the manager that unloads the library when it goes away.
CHModuleMgr ConnectMgr::sm_QDKMod;
ConnectMgr::QdkNoArgFn ConnectMgr::sm_qdk_init = nullptr;
ConnectMgr::QdkSetArgFn ConnectMgr::sm_qdk_setarg = nullptr;
ConnectMgr::QdkNoArgFn ConnectMgr::sm_qdk_prelogin = nullptr;
ConnectMgr::QdkNoArgFn ConnectMgr::sm_qdk_run = nullptr;
ConnectMgr::QdkFreeFn ConnectMgr::sm_qdk_free = nullptr;
std::atomic<ConnectMgr*> ConnectMgr::sm_qdkOwner{nullptr};

namespace {
constexpr const char* kTeamId = HVX_SIGNING_TEAM_ID;
constexpr const char* kStubSigner = HVX_POSTURE_SIGNER;

// getQdkDllFileInformation returns this name or the next one and sets the record's UseQdkApi flag
// to match. The two must agree, because doQdkLaunch picks the form by the flag and not by the file
// name.
constexpr const char* kLibraryFile = "libqdk.dylib";
constexpr const char* kStubFile = "inst.sh";
constexpr const char* kCacheSubfolder = "/.veltrane/vpn/cache/lib64_appid/";
constexpr const char* kVersionFile = "update.txt";
constexpr size_t kVersionFileLimit = 65536;
constexpr const char* kPlatformKey = "darwin_x64_appid";
constexpr const char* kCompressedSuffix = ".gz";
// The platform's code signature lies beside the module; it is fetched with it.
constexpr const char* kSignatureSuffix = ".sig";
// mkdtemp replaces the six X characters in place, so the template is copied into a string before
// each use.
constexpr const char* kTempFolderTemplate = "/tmp/vpnXXXXXX";
// Never looked up through the search path.
constexpr const char* kGunzip = "/bin/gunzip";
constexpr const char* kShell = "/bin/sh";
constexpr const char* kGuiClientPath = "/Applications/Veltrane/Veltrane Halvex.app/Contents/MacOS/Veltrane Halvex";
constexpr const char* kProtection = " -protection posturon";
constexpr size_t kStubPathLimit = 1023;
constexpr size_t kStubTokenLimit = 17;
constexpr const char* kHidden = "********";

constexpr const char* kNoticeRequired = "Posture Assessment: Required for access";
constexpr const char* kNoticeChecking = "Posture Assessment: Checking for updates...";
constexpr const char* kNoticeUpdating = "Posture Assessment: Updating...";
constexpr const char* kNoticeInitiating = "Posture Assessment: Initiating...";
constexpr const char* kNoticeActive = "Posture Assessment: Active";
constexpr const char* kNoticeFailed = "Posture Assessment: Failed";

constexpr const char* kSignatureFailedText = "QDK library signature verification failed.";
constexpr const char* kRunFailedText = "Posturon failed to complete without errors.";

// Argument ids the library form is given.
enum QdkArgId : int {
    QDK_ARG_CALLBACK = 30,
    QDK_ARG_GATEWAY_URL = 34,
    QDK_ARG_TICKET = 37,
    QDK_ARG_PROTECTION = 39,
    QDK_ARG_PROXY = 42,
    QDK_ARG_CONTEXT = 45,
    QDK_ARG_LANGUAGE = 48,
    QDK_ARG_ZERO = 49,
    QDK_ARG_GROUP = 50,
    QDK_ARG_CLIENT_COMMAND = 51,
    QDK_ARG_START_URL = 52,
    QDK_ARG_SERVER_HASH = 53,
    QDK_ARG_CLIENT_HASH = 54,
    QDK_ARG_HOST_NAME = 56,
    QDK_ARG_FIPS = 57,
};

constexpr int kPreloginNetworkProblem = -503;

#ifdef HVX_TEST_HOOKS
std::function<void()> g_qdkCallbackHookForTesting;
#endif

// Strips trailing CR and LF in any mix and leaves inner ones. "abc\r\n" becomes "abc", and a text
// of line ends alone becomes empty.
void TrimLineEnd(std::string& text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The stub's line is split at blanks into its arguments, so a gateway value
// holding one would add arguments of the gateway's choosing.
// The posture library's sealed copy; it stays open while the library is
// loaded, so no other descriptor path can name the loaded object.
CSealedMemoryFile& QdkSealedCopy()
{
    // Created at the first call and shared by all managers, just as the loaded library is. It is
    // closed after the library is unloaded, or at once when the check or the load fails.
    static CSealedMemoryFile copy;
    return copy;
}

// Reads the whole file and creates the sealed copy under the file's absolute path. Returns 0 on
// success; a path that cannot be made absolute gives GLOBAL_ERROR_BAD_PARAMETER without a read.
long SealedCopyOf(const std::string& path, CSealedMemoryFile& copy)
{
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(path, error).string();
    unsigned char* data = nullptr;
    unsigned size = 0;
    long rc = error ? GLOBAL_ERROR_BAD_PARAMETER : CBinaryFile::Read(absolute, data, size);
    if (rc != 0) {
        HVX_LOG_RC('E', "CBinaryFile::Read", rc, "%s", path.c_str());
        return rc;
    }
    // Takes over the array that Read allocated, so both returns below free it.
    const std::unique_ptr<unsigned char[]> bytes(data);
    const int status = copy.Create(absolute.c_str(), bytes.get(), size);
    if (status != 0) {
        HVX_LOG_RC('E', "CSealedMemoryFile::Create", CONNECTMGR_ERROR_UNEXPECTED, "%s: %s", path.c_str(),
                   strerror(status));
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    return 0;
}

// Covers more than the single space that Split cuts at: tabs and line ends count as well.
bool HasBlank(const std::string& text) { return text.find_first_of(" \t\r\n\v\f") != std::string::npos; }

// Secrets in a text meant for the log are replaced.
std::string Masked(std::string text, const std::string& secret)
{
    // An empty secret would match at every position, and each match would insert the mask and
    // lengthen the text, so the loop below would not end.
    if (secret.empty())
        return text;
    // The search goes on behind the inserted mask. A secret such as "*" would otherwise be found
    // again inside its own replacement.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + strlen(kHidden)))
        text.replace(at, secret.size(), kHidden);
    return text;
}

// Gives an empty text when there is no certificate or the getter returns null. buildQDKStubCmdLine
// then leaves the argument out.
std::string ClientCertThumbprint(const ConnectIfcData& record)
{
    CertObj* certificate = record.hasClientAuthCert() ? record.getClientAuthCert() : nullptr;
    return certificate != nullptr ? certificate->getCertThumbprint() : std::string();
}

std::string ProxyHostData(const ConnectIfcData& record)
{
    return record.hasProxy() ? record.getProxy()->getProxyHostData() : std::string();
}
} // namespace

// ============================================================================
// The sequence
// ============================================================================

bool ConnectMgr::processQDKData()
{
    HVX_LOG_DEBUG('I', "QDK detected, launching QDK.");
    m_ClientCallsCB.notice(kNoticeRequired, MSGTYPE_INFO);
    if (m_ConnectIfcData.getQDKEvent() == nullptr)
        m_ConnectIfcData.createQDKEvent();
    const bool launched = launchQDKStub();
    const ResponseType response = m_ConnectIfcData.getResponseType();
    // Both the return value and the response type set by launchQDKStub have to show success. True
    // means that the module was launched; the gateway has still to validate the token.
    if (launched && response == RESPONSE_QDK_STUB_SUCCESS) {
        HVX_LOG_DEBUG('I', "QDK launched, continuing until token is validated.");
        m_ClientCallsCB.notice(kNoticeInitiating, MSGTYPE_INFO);
        return true;
    }
    HVX_LOG_RC('W', "launchQDKStub", CONNECTMGR_ERROR_UNEXPECTED, "returned %d and response %d",
               launched ? 1 : 0, static_cast<int>(response));
    return false;
}

// Learns the version and the form from the gateway, tries the cached module if its version is the
// same, and downloads one if there is no match or the cached launch failed. On each return the
// response type is set, which processQDKData reads together with the result.
bool ConnectMgr::launchQDKStub()
{
    HVX_LOG_DEBUG('I', "Gathering QDK version information.");
    m_ClientCallsCB.notice(kNoticeChecking, MSGTYPE_INFO);
    std::string version;
    const long rc = getQDKAvailableVersion(version);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::getQDKVersionAvailable", rc);
        m_ConnectIfcData.setQdkErrorText("Unable to get the available QDK version from the secure gateway.");
        m_ConnectIfcData.setResponseType(RESPONSE_QDK_FAILED);
        return false;
    }
    // Has to come before the cache check and the launch: besides giving the file name it sets the
    // UseQdkApi flag and, for the library form, the download address.
    const std::string moduleFile = getQdkDllFileInformation();

    bool launched = false;
    if (!version.empty() && useCachedQDKStub(version, moduleFile)) {
        HVX_LOG_DEBUG('I', "Launching QDK using the locally installed version.");
        m_ClientCallsCB.notice(kNoticeInitiating, MSGTYPE_INFO);
        launched = launchCachedQDKStub(moduleFile);
    }
    if (!launched) {
        bool unloaded = true;
        // doQdkApiLaunch loads a file just when no library is loaded. Without the unload here, the
        // freshly downloaded library would be ignored and the old one called again.
        if (isQdkLibraryLoaded()) {
            // The free function lives in the library, so it has to be called before the unload. If
            // launchCachedQDKStub has already freed it, this call does nothing.
            freeQdkApi("QDK update required");
            HVX_LOG_DEBUG('I', "Unloading QDK DLL for update.");
            unloaded = unloadQdkLibrary();
            if (!unloaded) {
                m_ConnectIfcData.setQdkErrorText("Unable to unload the QDK library for updating.");
            } else {
                // Removes the text a failed cached launch may have left, so it is not taken for
                // the outcome of the download that follows.
                m_ConnectIfcData.resetQdkErrorText();
                HVX_LOG_DEBUG('I', "Done unloading QDK DLL for update.");
            }
        }
        if (unloaded) {
            HVX_LOG_DEBUG('I', "Downloading and launching QDK.");
            launched = launchRemoteQDKStub(version, moduleFile);
        }
    }
    if (launched) {
        HVX_LOG_DEBUG('I', "QDK successfully launched.");
        m_ConnectIfcData.setResponseType(RESPONSE_QDK_STUB_SUCCESS);
        m_ClientCallsCB.notice(kNoticeActive, MSGTYPE_INFO);
        return true;
    }
    HVX_LOG_DEBUG('E', "QDK failed to launch.");
    m_ConnectIfcData.setResponseType(RESPONSE_QDK_FAILED);
    m_ClientCallsCB.notice(kNoticeFailed, MSGTYPE_INFO);
    return false;
}

long ConnectMgr::getQDKAvailableVersion(std::string& version)
{
    version.clear();
    // A reply that is not text leaves the last one in place; it is no version.
    m_ConnectIfcData.clearResponseString();
    ConnectIfc* gateway = getConnectIfc();
    const long rc =
        gateway != nullptr ? gateway->getQDKUpdateFileContent(m_ConnectIfcData) : CONNECTMGR_ERROR_NULL_POINTER;
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc::getQDKUpdateFileContent", rc);
        return rc;
    }
    version = m_ConnectIfcData.getResponseString();
    // Emptiness is tested twice to tell two cases apart: no text at all gives
    // CONNECTMGR_ERROR_UNKNOWN, while a text of nothing but line ends is empty after the trim and
    // gives CONNECTMGR_ERROR_UNEXPECTED. A return of 0 therefore comes with a version that is not
    // empty.
    if (version.empty()) {
        HVX_LOG_RC('E', "ConnectMgr::getQDKAvailableVersion", CONNECTMGR_ERROR_UNKNOWN,
                   "No QDK version string available");
        return CONNECTMGR_ERROR_UNKNOWN;
    }
    TrimLineEnd(version);
    if (version.empty()) {
        HVX_LOG_RC('E', "ConnectMgr::getQDKAvailableVersion", CONNECTMGR_ERROR_UNEXPECTED,
                   "Invalid QDK version string");
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    return 0;
}

std::string ConnectMgr::getQdkDllFileInformation()
{
    // Each failure below ends here, so a gateway without a usable paths file leads to the legacy
    // stub and not to an error. The flag is cleared because an earlier login may have set it.
    const auto stubForm = [this](const char* why) {
        if (why != nullptr)
            HVX_LOG_RC('E', "ConnectMgr::getQdkDllFileInformation", CONNECTMGR_ERROR_UNEXPECTED, "%s", why);
        m_ConnectIfcData.clearUseQdkApi();
        return std::string(kStubFile);
    };
    // The record still holds the version text of the previous request, which would otherwise be
    // read as the paths file if this reply brought no text.
    m_ConnectIfcData.clearResponseString();
    ConnectIfc* gateway = getConnectIfc();
    const long rc =
        gateway != nullptr ? gateway->getQdkDllFileContent(m_ConnectIfcData) : CONNECTMGR_ERROR_NULL_POINTER;
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc::getQdkDllFileContent", rc);
        return stubForm(nullptr);
    }
    const std::string paths = m_ConnectIfcData.getResponseString();
    if (paths.empty())
        return stubForm("Empty paths file");
    const size_t key = paths.find(kPlatformKey);
    if (key == std::string::npos)
        return stubForm("Unable to find platform in paths file");
    const size_t colon = paths.find(':', key);
    const size_t end = colon == std::string::npos ? std::string::npos : paths.find('\n', colon + 1);
    if (end == std::string::npos)
        return stubForm("Invalid format in paths file");
    // Takes what lies between the colon after the platform key and the line end. From
    // "darwin_x64_appid:/a/lib.gz" and a newline the result is "/a/lib.gz". The newline is
    // required; without one the check above has already chosen the stub form.
    m_ConnectIfcData.m_qdkStubURL = paths.substr(colon + 1, end - colon - 1);
    m_ConnectIfcData.setUseQdkApi();
    return kLibraryFile;
}

std::string ConnectMgr::getQDKCacheDir()
{
    CInstanceSmartPtr<CStoragePath> paths(CStoragePath::acquireInstance());
    if (paths.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return {};
    }
    // The path ends in a slash, so callers append a file name directly. An empty result means that
    // there is no folder, and they have to test for it before appending.
    return paths->GetUserProgramDataPath("") + kCacheSubfolder;
}

std::string ConnectMgr::getQdkUpdateTextPath()
{
    const std::string folder = getQDKCacheDir();
    return folder.empty() ? std::string() : folder + kVersionFile;
}

std::string ConnectMgr::getQDKInstalledVersion()
{
    const std::string path = getQdkUpdateTextPath();
    return path.empty() ? std::string() : FileUtility(path).readFirstLine(kVersionFileLimit);
}

// The module must exist as a regular file under its final name, which for the library is the one
// without the compression suffix, and the stored version must equal the gateway's.
bool ConnectMgr::useCachedQDKStub(std::string version, std::string moduleFile)
{
    if (version.empty())
        return false;
    const std::string folder = getQDKCacheDir();
    struct stat info {};
    if (folder.empty() || stat((folder + moduleFile).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Compared as text and not by order, so an older version on the gateway also replaces the
    // cached module. An installed version that reads as empty cannot match, since an empty version
    // was refused above.
    return getQDKInstalledVersion() == version;
}

bool ConnectMgr::launchCachedQDKStub(const std::string& moduleFile)
{
    const bool launched = doQdkLaunch(getQDKCacheDir() + moduleFile);
    // The launch may have failed after qdk_init had succeeded, so the library is freed before the
    // caller turns to the download.
    if (!launched)
        freeQdkApi("QDK scan failure");
    return launched;
}

// Downloads into the cache folder and, if that fails, once more into a new temporary folder. The
// library form then has to be unpacked; the stub is launched as it was fetched.
bool ConnectMgr::launchRemoteQDKStub(const std::string& version, const std::string& moduleFile)
{
    m_ClientCallsCB.notice(kNoticeUpdating, MSGTYPE_INFO);
    const std::string folder = getQDKCacheDir();
    if (folder.empty() || !MakeSureDirectoryPathExists(folder.c_str())) {
        HVX_LOG_RC('E', "MakeSureDirectoryPathExists", CONNECTMGR_ERROR_UNEXPECTED, "%s", folder.c_str());
        m_ConnectIfcData.setQdkErrorText("Error locating the Posturon QDK cache directory.");
        return false;
    }
    const bool library = m_ConnectIfcData.getUseQdkApi();
    // For the library, modulePath ends in "libqdk.dylib" and downloadPath in "libqdk.dylib.gz".
    // For the stub the suffix is empty and both paths are the same.
    const std::string suffix = library ? kCompressedSuffix : "";
    std::string modulePath = folder + moduleFile;
    std::string downloadPath = modulePath + suffix;
    HVX_LOG_DEBUG('I', "Downloading QDK update.");
    const bool cached = fetchQdkModule(downloadPath, modulePath) == 0;
    if (!cached) {
        std::string temp = kTempFolderTemplate;
        if (mkdtemp(temp.data()) == nullptr) {
            const int err = errno;
            HVX_LOG_RC('E', "mkdtemp", CONNECTMGR_ERROR_UNEXPECTED, "%d: %s", err, strerror(err));
            m_ConnectIfcData.setQdkErrorText("Error locating the Posturon QDK temp download directory.");
            return false;
        }
        modulePath = temp + "/" + moduleFile;
        downloadPath = modulePath + suffix;
        if (fetchQdkModule(downloadPath, modulePath) != 0)
            return false;
    }
    // A module in the temporary folder must not update the version file: the file would then
    // announce a version that the cache does not hold, and the next login would launch the old
    // module as the new one.
    if (cached && !version.empty()) {
        // A version file that cannot be written only costs a download next time.
        const int err = CAtomicFile::WriteWhole(getQdkUpdateTextPath(), version.data(), version.size(),
                                                CAtomicFile::REPLACE_LINK, 0644);
        if (err != 0)
            HVX_LOG_RC('W', "CAtomicFile::WriteWhole", CONNECTMGR_ERROR_UNEXPECTED, "QDK version file: %s",
                       strerror(err));
    }
    if (library && !decompressQdkLibrary(downloadPath))
        return false;
    m_ClientCallsCB.notice(kNoticeInitiating, MSGTYPE_INFO);
    return doQdkLaunch(downloadPath);
}

// Fetches the module and then its signature; both must arrive. getQDKStub takes its source and its
// target from the record, so the second download works by changing those two fields for a moment.
long ConnectMgr::fetchQdkModule(const std::string& downloadPath, const std::string& modulePath)
{
    ConnectIfc* gateway = getConnectIfc();
    if (gateway == nullptr) {
        HVX_LOG_ERROR("ConnectMgr::getConnectIfc", CONNECTMGR_ERROR_NULL_POINTER);
        return CONNECTMGR_ERROR_NULL_POINTER;
    }
    m_ConnectIfcData.setDestFilePath(downloadPath);
    long rc = gateway->getQDKStub(m_ConnectIfcData);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc::getQDKStub", rc);
        return rc;
    }
    // The module's detached signature, from beside it on the gateway.
    const std::string moduleURL = m_ConnectIfcData.m_qdkStubURL;
    m_ConnectIfcData.m_qdkStubURL = moduleURL + kSignatureSuffix;
    m_ConnectIfcData.setDestFilePath(modulePath + kSignatureSuffix);
    rc = gateway->getQDKStub(m_ConnectIfcData);
    // Put back before rc is looked at. The second attempt, into the temporary folder, reads the
    // same field and would otherwise ask for the signature in place of the module.
    m_ConnectIfcData.m_qdkStubURL = moduleURL;
    m_ConnectIfcData.setDestFilePath(downloadPath);
    if (rc != 0)
        HVX_LOG_RC('E', "ConnectIfc::getQDKStub", rc, "the module's signature");
    return rc;
}

// On success downloadPath is changed to the name of the unpacked file, which the caller then
// launches. On failure it keeps the compressed name.
bool ConnectMgr::decompressQdkLibrary(std::string& downloadPath)
{
    const auto failed = [this] {
        m_ConnectIfcData.setQdkErrorText("Error decompressing the Posturon QDK library.");
        return false;
    };
    CProcessApi process;
    CProcessApi::ProcessAttributes attributes;
    // The -f option lets gunzip overwrite the library that an earlier update left under the same
    // name.
    long rc = process.Launch(attributes, {kGunzip, "-f", downloadPath.c_str(), nullptr});
    if (rc != 0) {
        HVX_LOG_RC('E', "ProcessApi::Launch", rc, "Failed to launch gunzip");
        return failed();
    }
    unsigned exitCode = 1;
    rc = waitForQdkChild(process, attributes.pid, exitCode);
    if (rc != 0) {
        HVX_LOG_RC('E', "ProcessApi::WaitForProcess", rc, "Failure in waiting for gunzip");
        return failed();
    }
    if (exitCode != 0) {
        HVX_LOG_RC('E', "ConnectMgr::launchRemoteQDKStub", CONNECTMGR_ERROR_UNEXPECTED,
                   "Failed to decrompress QDK library, gunzip return code: %d", static_cast<int>(exitCode));
        return failed();
    }
    // gunzip writes its output under the same name without the suffix. The search runs from the
    // end, so a ".gz" in a folder name further up is not hit: "/x.gz/libqdk.dylib.gz" becomes
    // "/x.gz/libqdk.dylib".
    downloadPath.erase(downloadPath.rfind(kCompressedSuffix));
    return true;
}

// A stop of the connect thread or a cancel ends the wait; the child itself goes on.
long ConnectMgr::waitForQdkChild(CProcessApi& process, int pid, unsigned& exitCode)
{
    // Starts as a failure, so a wait that ends early cannot be read as a child that succeeded.
    exitCode = 1;
    CCEvent* cancel = getCancelWaitEvent();
    // This code stands when there is no cancel event and the attempt refuses waits, so no wait is
    // begun at all. With no event and no refusal the wait runs without a way to cancel it.
    long rc = PROCESS_API_ERROR_WAIT_INTERRUPTED;
    if (cancel != nullptr || !isAttemptWaitRefused())
        rc = process.WaitForProcess(pid, exitCode, cancel, false, CProcessApi::kInfinite);
    deleteCancelWaitEvent();
    return rc;
}

bool ConnectMgr::doQdkLaunch(const std::string& modulePath)
{
    if (m_ConnectIfcData.getUseQdkApi()) {
        HVX_LOG_DEBUG('I', "Launching QDK.");
        return doQdkApiLaunch(modulePath);
    }
    HVX_LOG_DEBUG('I', "Launching legacy QDK stub.");
    return doQDKStubLaunch(modulePath);
}

// ============================================================================
// Library form
// ============================================================================

bool ConnectMgr::unloadQdkLibrary()
{
    // If the unload fails, everything stays as it was: owner, entry points and sealed copy still
    // belong to a loaded library. After a success the copy is closed, and the pointers are cleared
    // so that none leads into unmapped code.
    const long rc = sm_QDKMod.STFreeLibrary();
    if (rc != 0) {
        HVX_LOG_RC('W', "CHModuleMgr::STFreeLibrary", rc, nullptr);
        return false;
    }
    QdkSealedCopy().Close();
    sm_qdkOwner = nullptr;
    sm_qdk_init = nullptr;
    sm_qdk_setarg = nullptr;
    sm_qdk_prelogin = nullptr;
    sm_qdk_run = nullptr;
    sm_qdk_free = nullptr;
    return true;
}

void ConnectMgr::unloadQdkForDealloc()
{
    freeQdkApi("Deallocating");
    // The library is shared, so a manager that has since lost it to another one must leave it
    // loaded.
    if (!isQdkLibraryLoaded() || sm_qdkOwner.load() != this)
        return;
    HVX_LOG_DEBUG('I', "Unloading QDK DLL for dealloc.");
    unloadQdkLibrary();
}

// Loads and checks the library if none is loaded, then calls qdk_init, passes the arguments, and
// runs qdk_prelogin and qdk_run in that order. With a library already loaded, libraryPath is not
// looked at. True means that the scan was started; its progress arrives in handleQdkApiStateCB.
bool ConnectMgr::doQdkApiLaunch(const std::string& libraryPath)
{
    ConnectIfcData& record = m_ConnectIfcData;
    const auto fail = [&record](const char* text) {
        record.setQdkErrorText(text);
        return false;
    };
    if (!isQdkLibraryLoaded()) {
        if (!fileIsReadable(libraryPath))
            return false;
        // The bytes checked are the bytes loaded: a sealed copy, named after
        // the file so that the file's signature is the one it is checked with,
        // verified and then loaded through its descriptor. A file swapped or
        // rewritten meanwhile changes neither.
        CSealedMemoryFile& copy = QdkSealedCopy();
        long rc = SealedCopyOf(libraryPath, copy);
        if (rc != 0)
            return fail("Unable to load the QDK library.");
        CVerifyFileSignatureCollective verifier;
        // The check has to come before the load, because loading a library already runs its
        // initialisers.
        rc = verifier.IsValid(copy.Path().c_str(), kTeamId, CProcessApi::kDefaultKillDate, nullptr, nullptr);
        if (rc != 0) {
            HVX_LOG_RC('E', "VerifyCollective::IsValid", rc, "QDK module signature verification failed.");
            copy.Close();
            return fail(kSignatureFailedText);
        }
        rc = sm_QDKMod.STLoadLibrary(copy.Path().c_str(), false);
        if (rc != 0) {
            copy.Close();
            HVX_LOG_RC('E', "Unable to load QDK DLL", rc, "%s", libraryPath.c_str());
            return fail("Unable to load the QDK library.");
        }
        // Both arrays and the five casts below go by position, so a change in one has to be made
        // in all. The static pointers are set after the last lookup has succeeded, so they never
        // hold part of a set.
        void* symbols[5] = {};
        const char* names[5] = {"qdk_init", "qdk_setarg", "qdk_prelogin", "qdk_run", "qdk_free"};
        for (size_t i = 0; i < 5; ++i) {
            rc = sm_QDKMod.STGetProcAddress(symbols[i], names[i], false);
            if (rc != 0 || symbols[i] == nullptr) {
                HVX_LOG_RC('E', "CHModuleMgr::STGetProcAddress", rc != 0 ? rc : CONNECTMGR_ERROR_NULL_POINTER, "%s",
                           names[i]);
                // An incomplete library is never called; it goes at once.
                unloadQdkLibrary();
                return fail("QDK initialization incomplete, required function is unavailable.");
            }
        }
        sm_qdk_init = reinterpret_cast<QdkNoArgFn>(symbols[0]);
        sm_qdk_setarg = reinterpret_cast<QdkSetArgFn>(symbols[1]);
        sm_qdk_prelogin = reinterpret_cast<QdkNoArgFn>(symbols[2]);
        sm_qdk_run = reinterpret_cast<QdkNoArgFn>(symbols[3]);
        sm_qdk_free = reinterpret_cast<QdkFreeFn>(symbols[4]);
    }
    // A library another manager left loaded is this one's to unload from now on.
    ConnectMgr* const previous = sm_qdkOwner.exchange(this);
    if (previous != nullptr && previous != this)
        HVX_LOG_DEBUG('W', "Taking over the QDK library another connection manager loaded.");

    HVX_LOG_DEBUG('I', "Initializing QDK");
    int result = sm_qdk_init();
    if (result != 0) {
        HVX_LOG_RC('E', "qdk_init()", CONNECTMGR_ERROR_UNEXPECTED, "%d", result);
        return fail("Posturon Initialize error.");
    }
    // Set directly after qdk_init succeeds, because freeQdkApi calls qdk_free just while this flag
    // is set. The failure returns below leave it set, so the library can still be freed.
    record.setQdkApiInitialized();
    if (record.m_qdkTicket.empty()) {
        HVX_LOG_RC('E', "ConnectMgr::doQdkApiLaunch", CONNECTMGR_ERROR_UNEXPECTED, "No QDK Ticket");
        return fail("No QDK Ticket.");
    }

    const auto text = [](const std::string& value) { return static_cast<void*>(const_cast<char*>(value.c_str())); };
    {
        // The block ends the life of this copy of the ticket right after the one call that needs
        // it. The command with the token further down is handled the same way.
        SecureString<std::string> ticket(record.m_qdkTicket);
        sm_qdk_setarg(QDK_ARG_TICKET, text(ticket));
    }
    static const std::string kProtectionValue = "posturon";
    static const std::string kOne = "1";
    static const std::string kZero = "0";
    static const std::string kLanguage = "langselen";
    const bool startedBeforeLogon = m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON);
    if (startedBeforeLogon)
        sm_qdk_setarg(QDK_ARG_PROTECTION, text(kProtectionValue));
    if (m_ClientCallsCB.isOperatingMode(OM_FIPS))
        sm_qdk_setarg(QDK_ARG_FIPS, text(kOne));
    const std::string proxy = ProxyHostData(record);
    if (!proxy.empty())
        sm_qdk_setarg(QDK_ARG_PROXY, text(proxy));
    const std::string gatewayURL = qdkGatewayAddressURL();
    sm_qdk_setarg(QDK_ARG_GATEWAY_URL, text(gatewayURL));
    const std::string host = record.getHost();
    // The host name is passed when the record holds a real name. If the user connected to a
    // literal IPv4 or IPv6 address, the argument is left out.
    if (!CIPAddr::IsIPv6Address(host.c_str()) && !CIPAddr::IsIPv4Address(host.c_str()))
        sm_qdk_setarg(QDK_ARG_HOST_NAME, text(host));
    sm_qdk_setarg(QDK_ARG_ZERO, text(kZero));
    const std::string group = qdkGroupPath();
    sm_qdk_setarg(QDK_ARG_GROUP, text(group));
    // The server's thumbprint is required and its absence ends the launch, while a client
    // certificate is optional and merely adds one more argument.
    if (!record.hasServerCertHash()) {
        HVX_LOG_RC('E', "ConnectMgr::doQdkApiLaunch", CONNECTMGR_ERROR_UNEXPECTED,
                   "Unable to find SSL server certificate thumbprint");
        return fail("SSL certificate thumbprint unavailable.");
    }
    const std::string serverHash = "sha1:" + record.getServerCertThumbprint();
    sm_qdk_setarg(QDK_ARG_SERVER_HASH, text(serverHash));
    if (record.hasClientAuthCert()) {
        const std::string clientHash = "sha1:" + ClientCertThumbprint(record);
        sm_qdk_setarg(QDK_ARG_CLIENT_HASH, text(clientHash));
    }
    sm_qdk_setarg(QDK_ARG_LANGUAGE, text(kLanguage));
    {
        // The finished text is the client's path, " -connect " with the gateway URL, "
        // -connectparam #qdktoken=" and the token. When started before logon, " -protection
        // posturon" follows; that constant brings its own leading blank.
        SecureString<std::string> command(std::string(kGuiClientPath) + " -connect " + gatewayURL +
                                          " -connectparam #qdktoken=");
        command += record.m_qdkToken;
        if (startedBeforeLogon)
            command += std::string(kProtection);
        sm_qdk_setarg(QDK_ARG_CLIENT_COMMAND, text(command));
    }
    const std::string startURL = record.m_qdkStartURL.empty() ? std::string() : qdkStartURL();
    if (!startURL.empty())
        sm_qdk_setarg(QDK_ARG_START_URL, text(startURL));
    // The context goes in before the callback, and both before qdk_prelogin, so a report made
    // during the prelogin finds its manager. The handler drops reports with a null context.
    sm_qdk_setarg(QDK_ARG_CONTEXT, this);
    sm_qdk_setarg(QDK_ARG_CALLBACK, reinterpret_cast<void*>(&ConnectMgr::handleQdkApiStateCB));

    HVX_LOG_DEBUG('I', "Performing QDK prelogin verification.");
    result = sm_qdk_prelogin();
    HVX_LOG_DEBUG('I', "QDK prelogin verification finished with return code %d", result);
    if (result != 0) {
        HVX_LOG_RC('E', "qdk_prelogin", CONNECTMGR_ERROR_UNEXPECTED, "%d", result);
        // The value -503 gets a text that asks the user to try again. Other failures get the
        // general one, and the number itself goes to the log.
        return fail(result == kPreloginNetworkProblem
                        ? "Posture Assessment: Connection attempt has failed due to a slow network connection or "
                          "network related issue. Please retry the connection."
                        : "Posturon QDK prelogin verification failed.");
    }
    HVX_LOG_DEBUG('I', "Starting QDK system scan.");
    result = sm_qdk_run();
    if (result != 0) {
        HVX_LOG_RC('E', "qdk_run", CONNECTMGR_ERROR_UNEXPECTED, "%d", result);
        return fail(kRunFailedText);
    }
    return true;
}

// The primary peer address is used if it is set and the record says to use it, else the secondary
// one if set, else the host name. With a primary address set, its flag off and no secondary
// address, the URL is therefore built from the host name. A port is appended just when the record
// has one.
std::string ConnectMgr::qdkGatewayAddressURL() const
{
    const ConnectIfcData& record = m_ConnectIfcData;
    std::string address;
    if (!record.getPeerPrimaryAddr().isZero() && record.m_bUsePeerPrimaryAddr)
        address = record.getPeerPrimaryAddr().getIPAddrStr();
    else if (record.getPeerSecondaryAddr().isZero())
        address = record.getHost();
    else
        address = record.getPeerSecondaryAddr().getIPAddrStr();
    std::string url = "https://" + address;
    if (record.hasPort())
        url += ":" + record.getPort();
    return url;
}

// Cuts the first character, so the location is expected to begin with a slash: "/sales" gives
// "sales", while "/" and an empty location give an empty group.
std::string ConnectMgr::qdkGroupPath() const
{
    const std::string location = m_ConnectIfcData.getOrigLocation();
    return location.empty() || location == "/" ? std::string() : location.substr(1);
}

std::string ConnectMgr::qdkStartURL() const
{
    // Works on a local URL object, so the record's own URL keeps its location. The result is
    // always built for HTTPS.
    URL url(m_ConnectIfcData.getURL());
    url.setLocation(m_ConnectIfcData.m_qdkStartURL);
    return url.getURL(URL::PROTOCOL_HTTPS);
}

// Called on the module's threads, with the manager registered as QDK_ARG_CONTEXT. It handles the
// message first and the scan state afterwards, so a report with an unlisted message type still
// moves the state.
void ConnectMgr::handleQdkApiStateCB(void* context, qdk_state* state)
{
    if (context == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::handleQdkApiStateCB", CONNECTMGR_ERROR_NULL_POINTER, "Invalid argument: ptr null");
        return;
    }
    if (state == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::handleQdkApiStateCB", CONNECTMGR_ERROR_NULL_POINTER,
                   "Invalid argument: state null");
        return;
    }
    auto* mgr = static_cast<ConnectMgr*>(context);
    ConnectIfcData& record = mgr->m_ConnectIfcData;
    // The module's text is bounded by its record, terminated or not.
    const std::string text(state->text, strnlen(state->text, sizeof(state->text)));
    // Types 1 and 16 keep their text in the record, types 2 and 4 are just logged. Type 16 is also
    // the one that can reach the user, as a progress notice while the gateway's token check is
    // active.
    switch (state->messageType) {
    case 1:
        CAppLog::LogMessage(MID_QRNAPI_W_POSTURON_ERROR, text.c_str());
        record.setPosturonText(text);
        break;
    case 2:
        CAppLog::LogMessage(MID_QRNAPI_W_POSTURON_WARN, text.c_str());
        break;
    case 4:
        CAppLog::LogMessage(MID_QRNAPI_I_POSTURON_INFO, text.c_str());
        break;
    case 16: {
        record.setPosturonText(text);
        bool tokenCheckActive = false;
        {
            // The connect thread may drop the exchange at any time; it waits for this read.
            CManualLockGuard guard(mgr->m_connectIfcLock);
            ConnectIfc* gateway = mgr->m_pConnectIfc.load();
#ifdef HVX_TEST_HOOKS
            if (gateway != nullptr && g_qdkCallbackHookForTesting)
                g_qdkCallbackHookForTesting();
#endif
            tokenCheckActive = gateway != nullptr && gateway->isTokenCheckActive();
        }
        // Sent after the lock is released, so the connect thread does not wait for the client's
        // handling of the notice before it can drop the exchange.
        if (tokenCheckActive)
            mgr->m_ClientCallsCB.notice(text, MSGTYPE_INFO);
        break;
    }
    default:
        break;
    }
    // Values 1 and 10 both end a scan. An end counts only after a report of scanning, and a
    // finished scan does not go back: the values 3, 10, 3 lead to scanning, finished, finished,
    // while a 10 that comes first changes nothing. Reading and setting the state share one lock so
    // that two reports cannot mix.
    const bool finished = state->state == 1 || state->state == 10;
    CManualLockGuard guard(ConnectIfcData::sm_ConnectIfcDataLock);
    const QDKApiStateType current = record.getQDKApiState();
    if (!finished && current != QDK_API_STATE_SCAN_FINISHED)
        record.setQDKApiState(QDK_API_STATE_SCANNING);
    else if (finished && current == QDK_API_STATE_SCANNING)
        record.setQDKApiState(QDK_API_STATE_SCAN_FINISHED);
}

// May be called at any time and more than once: without an initialised and loaded library it does
// nothing and returns 0. The lock makes a second caller wait, and that caller then finds the flag
// cleared.
long ConnectMgr::freeQdkApi(const std::string& reason)
{
    CManualLockGuard guard(m_qdkApiLock);
    if (!m_ConnectIfcData.isQdkApiInitialized() || !isQdkLibraryLoaded() || sm_qdk_free == nullptr)
        return 0;
    if (reason.empty())
        HVX_LOG_DEBUG('I', "Freeing QDK.");
    else
        HVX_LOG_DEBUG('I', "Freeing QDK: %s", reason.c_str());
    // Cleared before qdk_free is called, so the library already counts as not initialised while it
    // is shutting down.
    m_ConnectIfcData.clearQdkApiInitialized();
    sm_qdk_free();
    HVX_LOG_DEBUG('I', "Done freeing QDK.");
    return 0;
}

#ifdef HVX_TEST_HOOKS
void ConnectMgr::SetQdkCallbackHookForTesting(std::function<void()> hook)
{
    g_qdkCallbackHookForTesting = std::move(hook);
}
#endif

// ============================================================================
// Legacy stub form
// ============================================================================

std::string ConnectMgr::buildQDKStubCmdLine()
{
    // An empty line is this method's way to report failure, and doQDKStubLaunch then starts
    // nothing. That happens without a storage path instance, posture data or a start URL, and when
    // a gateway value holds a blank.
    CInstanceSmartPtr<CStoragePath> paths(CStoragePath::acquireInstance());
    if (paths.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return {};
    }
    const ConnectIfcData& record = m_ConnectIfcData;
    if (!record.hasQDKData())
        return {};
    const std::string startURL = qdkStartURL();
    if (startURL.empty())
        return {};
    const std::string group = qdkGroupPath();
    // The first member of each pair is a label for the log. A refused value is reported by its
    // label and not by its content, since the ticket and the token are secrets.
    const std::pair<const char*, const std::string*> gatewayValues[] = {
        {"ticket", &record.m_qdkTicket}, {"token", &record.m_qdkToken}, {"group", &group}, {"start URL", &startURL}};
    for (const auto& [name, value] : gatewayValues) {
        if (HasBlank(*value)) {
            HVX_LOG_RC('E', "ConnectMgr::buildQDKStubCmdLine", CONNECTMGR_ERROR_UNEXPECTED,
                       "The gateway's posture %s holds a blank; the stub is not started", name);
            return {};
        }
    }
    std::string protection;
    if (m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON)) {
        protection = kProtection;
        HVX_LOG_RC('I', "ConnectMgr::buildQDKStubCmdLine", 0, "Starting QDK in SBL Mode");
    }
    const std::string serverThumb = record.getServerCertThumbprint();
    const std::string clientThumb = ClientCertThumbprint(record);
    // Empty values are still written as a pair of quotes, so "-group" keeps an argument after it.
    // A missing certificate hash drops its option and leaves an extra blank, which Split passes
    // over.
    std::string line = "-ticket " + Quoted(record.m_qdkTicket) + " ";
    line += "-stub " + Quoted("0") + " ";
    line += "-group " + Quoted(group) + " ";
    line += (serverThumb.empty() ? std::string() : "-server-certhash " + Quoted("sha1:" + serverThumb)) + " ";
    line += (clientThumb.empty() ? std::string() : "-client-certhash " + Quoted("sha1:" + clientThumb)) + " ";
    line += "-url " + Quoted(startURL) + " ";
    // The protection text goes in twice, inside the quoted client command and again behind it as
    // an argument of the stub itself. It is empty unless the client was started before logon.
    line += "-vpnclient " + Quoted(std::string(kGuiClientPath) + " -connect " + record.getURL() +
                                   " -connectparam #qdktoken=" + record.m_qdkToken + protection);
    line += protection;
    const std::string proxy = ProxyHostData(record);
    if (!proxy.empty())
        line += " -proxy " + Quoted(proxy);
    // Joined without a blank, so the stub gets the single argument "-langselen".
    line += " -langsel" + std::string("en");
    return line;
}

// Appends to tokens without clearing it first. Runs of delimiters, also at the start and the end,
// make no empty tokens: "a  b " split at blanks gives "a" and "b".
void ConnectMgr::Split(std::string& text, std::string& delimiters, std::vector<std::string>& tokens)
{
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        const size_t end = text.find_first_of(delimiters, start);
        // With no further delimiter the rest of the text is the last token; start then becomes
        // npos and ends the loop.
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
}

// Builds the command line, has the stub's signature checked as part of the launch, and waits for
// the script to end. Unlike the library form, true here means that the script has finished with
// exit code 0.
bool ConnectMgr::doQDKStubLaunch(const std::string& stubPath)
{
    ConnectIfcData& record = m_ConnectIfcData;
    if (stubPath.empty()) {
        record.setQdkErrorText("Invalid QDK stub path.");
        return false;
    }
    SecureString<std::string> commandLine(buildQDKStubCmdLine());
    std::string& line = commandLine;
    if (line.empty()) {
        record.setQdkErrorText("Posturon command line did not build.");
        return false;
    }
    // The ticket and the posture token never reach the log.
    HVX_LOG_RC('I', "ConnectMgr::launchQDKStub", 0, "QDK Command Line: %s",
               Masked(Masked(line, record.m_qdkTicket), record.m_qdkToken).c_str());

    CProcessApi::ProcessAttributes attributes;
    attributes.verifySignature = true;
    attributes.firstSigner = kTeamId;
    attributes.secondSigner = kStubSigner;
    // The stub is what is verified, and the very file checked is the one the shell reads.
    attributes.verifyArgument = 1;
    // Declared before process, which is given its address, so it is destroyed after process.
    CVerifyFileSignatureCollective verifier;
    CProcessApi process;
    long rc = process.SetVerifyFileSignature(&verifier);
    if (rc != 0) {
        HVX_LOG_ERROR("SetVerifyFileSignature", rc);
        record.setQdkErrorText(kSignatureFailedText);
        return false;
    }
    HVX_LOG_DEBUG('I', "Executing legacy QDK stub.");
    const std::string path = stubPath.substr(0, kStubPathLimit);
    std::vector<std::string> tokens;
    std::string delimiters = " ";
    Split(line, delimiters, tokens);
    // The shell is argument 0 and the stub is argument 1, the index set as verifyArgument above; a
    // new argument between them would move the check to the wrong file. The array holds pointers
    // into path and tokens, so neither may change before Launch returns.
    std::vector<const char*> arguments = {kShell, path.c_str()};
    for (size_t i = 0; i < tokens.size() && i < kStubTokenLimit; ++i)
        arguments.push_back(tokens[i].c_str());
    arguments.push_back(nullptr);
    rc = process.Launch(attributes, arguments);
    // Split made plain copies of the ticket and the token. They are reset as soon as the launch no
    // longer needs them, before rc is looked at, so a failed launch clears them too.
    for (std::string& token : tokens)
        SecureString<std::string>::Reset(token);
    if (rc != 0) {
        HVX_LOG_RC('E', "ProcessApi::Launch", rc, "Failed to launch the QDK Stub");
        record.setQdkErrorText("Failed to Launch the Posturon QDK stub.");
        return false;
    }
    HVX_LOG_DEBUG('I', "Successfully launched the QDK Stub");
    unsigned exitCode = 1;
    rc = waitForQdkChild(process, attributes.pid, exitCode);
    if (rc != 0) {
        HVX_LOG_RC('E', "ProcessApi::WaitForProcess", rc, "Failure in waiting for QDK Stub");
        record.setQdkErrorText("Error while waiting for Posturon QDK stub to complete.");
        // A failed wait must not pass as success even if the exit code came back as 0, so it is
        // raised to 1 and the check below ends the launch.
        exitCode = exitCode == 0 ? 1 : exitCode;
    }
    if (exitCode != 0) {
        HVX_LOG_RC('E', "ConnectMgr::doQDKStubLaunch", CONNECTMGR_ERROR_UNEXPECTED,
                   "QDK Stub terminated abnormally (%u)", exitCode);
        record.setQdkErrorText(kRunFailedText);
        return false;
    }
    HVX_LOG_DEBUG('I', "QDK Stub terminated normally");
    return true;
}

// Sends fixed endpoint values to the gateway through the credentials map in place of a scan
// result. Returns true when the request succeeds, and false also when there is no gateway exchange
// to send it with.
bool ConnectMgr::bypassQDKVerification()
{
    ConnectIfcData& record = m_ConnectIfcData;
    record.clearCredentialsMap();
    // The quotes and the closing semicolon are part of the value itself, here and in the OS
    // version.
    record.addCredential("endpoint.feature", "\"failure\";");
    const std::string osVersion = "\"MacOS\";";
    record.addCredential("endpoint.os.version", osVersion);
    HVX_LOG_DEBUG('I', "QDK Bypass - adding OS version = %s", osVersion.c_str());
    ConnectIfc* gateway = getConnectIfc();
    const long rc = gateway != nullptr ? gateway->doQDKBypass(record) : CONNECTMGR_ERROR_NULL_POINTER;
    if (rc != 0)
        HVX_LOG_ERROR("ConnectIfc::doQDKBypass", rc);
    // Cleared after a failure as well, so the endpoint values do not go out with a later request.
    // Whatever the map held before this method is gone too, because of the clear at its start.
    record.clearCredentialsMap();
    return rc == 0;
}
