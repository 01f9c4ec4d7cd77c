// The package downloader that brings the tunnel up: the copy installed with the
// client, or a script fetched from the gateway for this one run. Either is run
// only after its code signature has been verified, with the user's own rights,
// and waited for on the connect thread. Every end of the attempt (a cancel, a
// disconnect, a detach, the agent's loss) ends the wait and stops the
// downloader: none outlives its attempt.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config/CInstalledProgram.h"
#include "config/CStoragePath.h"
#include "config/CVerifyFileSignatureCollective.h"
#include "config/PreferenceMgr.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CProcessApi.h"
#include "foundation/FileUtility.h"
#include "foundation/Version.h"
#include "gateway/ConnectIfc.h"

#ifndef HVX_SIGNING_TEAM_ID
#define HVX_SIGNING_TEAM_ID "HVX7Q2LM4K"
#endif
#ifndef HVX_DOWNLOADER_SIGNER
#define HVX_DOWNLOADER_SIGNER "Veltrane Downloader"
#endif

namespace {
// The team whose signature both copies must carry, and the signer the
// fetched script must name.
constexpr const char* kTeamId = HVX_SIGNING_TEAM_ID;
constexpr const char* kRemoteSigner = HVX_DOWNLOADER_SIGNER;

constexpr const char* kCachedDownloader = "tunfetcher.app/Contents/MacOS/tunfetcher";
constexpr const char* kInstalledVersionFile = "update.txt";
constexpr const char* kTempFolderTemplate = "/tmp/vpnXXXXXX";
constexpr const char* kRemoteScriptName = "/tunfetcher.sh";
constexpr const char* kShell = "/bin/sh";
constexpr size_t kScriptPathLimit = 1023;

constexpr unsigned kExitOk = 0;
constexpr unsigned kExitGetNewDownloader = 2;
constexpr unsigned kExitNotRun = 1;
// No process exits with it: the end of the attempt (or of its tunnel) ended the run.
constexpr unsigned kExitInterrupted = 256;
// Nor with this: the agent had the session for the whole bound and reported nothing.
constexpr unsigned kExitTunnelBound = 257;

void TrimLineEnd(std::string& text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
}

// A downloaded script runs with the rights of the user who runs us, never
// with raised ones: when the effective user is not the real one, the child
// becomes the real user. False (logged) when that user cannot be named.
bool RunAsRealUser(CProcessApi::ProcessAttributes& attributes, std::string& userName)
{
    if (geteuid() == getuid())
        return true;
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> storage(16384);
    if (getpwuid_r(getuid(), &entry, storage.data(), storage.size(), &found) != 0 || found == nullptr) {
        HVX_LOG_RC('E', "getpwuid_r", CONNECTMGR_ERROR_UNEXPECTED, "no account for user id %u",
                   static_cast<unsigned>(getuid()));
        return false;
    }
    userName = entry.pw_name;
    attributes.runAsUser = true;
    attributes.userName = userName.c_str();
    return true;
}

// The fetched script's folder and everything in it go when the launch ends,
// whichever way it ends.
class TempFolder {
public:
    explicit TempFolder(std::string path) : m_path(std::move(path)) {}
    ~TempFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
        if (error)
            HVX_LOG_RC('W', "std::filesystem::remove_all", CONNECTMGR_ERROR_UNEXPECTED, "%s: %s", m_path.c_str(),
                       error.message().c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

private:
    std::string m_path;
};
} // namespace

void ConnectMgr::noteDownloaderRefusal(const char* which, bool installRootRule, long launchResult)
{
    // What the launcher itself failed at is no refusal; the signature check's
    // codes are its verifier's.
    const std::string what = std::string("The ") + which;
    if (installRootRule)
        m_downloaderRefusal = what + " was refused: another user could change it or a folder above it. The log says "
                                     "why in the record \"Refused the installed downloader\".";
    else if (launchResult == EACCES || launchResult == EPERM)
        m_downloaderRefusal = what + " could not be started: this system refuses to run programs from memory files "
                                     "(vm.memfd_noexec). The log says so in the record \"The verified copy\".";
    else if (((static_cast<unsigned long>(launchResult) >> 16) & 0xFF) != FACILITY_PROCESS_API)
        m_downloaderRefusal = what + " was refused: its code signature did not check out. The log names the check "
                                     "that failed before the record \"VerifyFileSignature IsValid\".";
}

long ConnectMgr::launchDownloader()
{
    m_downloaderRefusal.clear();
    unsigned exitCode = kExitGetNewDownloader;
    if (useCachedDownloader()) {
        exitCode = launchCachedDownloader();
        if (exitCode == kExitOk)
            return 0;
        if (exitCode == kExitInterrupted || isAttemptEnded())
            return PROCESS_API_ERROR_WAIT_INTERRUPTED;
        if (exitCode == kExitTunnelBound)
            return EVENT_ERROR_WAIT_TIMEOUT;
        if (exitCode != kExitGetNewDownloader)
            return CONNECTMGR_ERROR_UNEXPECTED;
    }
    if (!m_ConnectIfcData.m_aggAuthFlag.empty() && m_ConnectIfcData.m_basePackageURI.empty())
        return CONNECTMGR_ERROR_NO_REMOTE_DOWNLOADER;
    const long rc = launchRemoteDownloader(exitCode);
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::launchRemoteDownloader", rc);
    return rc;
}

bool ConnectMgr::useCachedDownloader()
{
    if (!m_ConnectIfcData.m_aggAuthFlag.empty() && m_ConnectIfcData.m_basePackageURI.empty())
        return true;

    std::string available;
    if (m_ConnectIfcData.hasAvailableVersion()) {
        available = m_ConnectIfcData.getAvailableVersion();
    } else {
        ConnectIfc* gateway = getConnectIfc();
        const long rc = gateway != nullptr ? gateway->getUpdateFileContent(m_ConnectIfcData)
                                           : CONNECTMGR_ERROR_NULL_POINTER;
        if (rc != 0) {
            HVX_LOG_ERROR("ConnectIfc::getUpdateFileContent", rc);
            return false;
        }
        available = m_ConnectIfcData.getResponseString();
    }

    {
        CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
        if (preferences.get() == nullptr) {
            HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        } else {
            std::string autoUpdate;
            const long rc = preferences->getPreferenceValue(PREF_AUTO_UPDATE, autoUpdate);
            if (rc != 0)
                HVX_LOG_RC('E', "PreferenceMgr::getPreference", rc, "AutoUpdate");
            else if (autoUpdate == "false")
                return true;
        }
    }

    TrimLineEnd(available);
    if (available.empty())
        return false;
    CInstanceSmartPtr<CStoragePath> paths(CStoragePath::acquireInstance());
    if (paths.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return false;
    }
    // The installed package's version: the first line of its version file.
    const std::string installed = FileUtility(paths->GetMainPath() + kInstalledVersionFile).readFirstLine(65536);
    if (installed.empty())
        return false;
    return Version(available, ".,").compare(Version(installed, ".,")) <= 0;
}

std::string ConnectMgr::buildDownloaderCmdLine(bool cachedDownloader)
{
    if (m_ConnectIfcData.getURL().empty() || m_ConnectIfcData.getAuthCookie().empty() ||
        (m_ConnectIfcData.m_aggAuthFlag.empty() && m_ConnectIfcData.getConfigCookie().empty()))
        return {};
    std::string line = "\"-ipc\t" + getInvokedByCode();
    if (cachedDownloader)
        line += "\t-cd";
    line += '"';
    return line;
}

std::string ConnectMgr::getInvokedByCode()
{
    if (m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON))
        return "vg";
    if (m_ClientCallsCB.isOperatingMode(OM_GUI))
        return "gc";
    if (m_ClientCallsCB.isOperatingMode(OM_CLI))
        return "tc";
    return "mc";
}

unsigned ConnectMgr::launchCachedDownloader()
{
    CInstanceSmartPtr<CStoragePath> paths(CStoragePath::acquireInstance());
    if (paths.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return kExitNotRun;
    }
    const std::string path = paths->GetBinariesPath() + kCachedDownloader;
    // It runs as this process: only where no other user could have changed it.
    CInstalledProgram program(path, "installed downloader");
    if (!program.Open()) {
        if (program.Missing())
            HVX_LOG_RC('E', "tchar.h::_tstat", CONNECTMGR_ERROR_UNEXPECTED, "%d: %s (%s)", ENOENT, strerror(ENOENT),
                       path.c_str());
        else
            noteDownloaderRefusal("installed VPN downloader", true, 0);
        return kExitNotRun;
    }
    const std::string commandLine = buildDownloaderCmdLine(true);
    if (commandLine.empty()) {
        HVX_LOG_RC('E', "ConnectMgr::buildDownloaderCmdLine", CONNECTMGR_ERROR_UNEXPECTED,
                   "the connection lacks what the downloader needs");
        return kExitNotRun;
    }

    CProcessApi::ProcessAttributes attributes;
    CProcessApi process;
    long rc = program.PrepareLaunch(process, attributes, kTeamId);
    if (rc != 0) {
        HVX_LOG_ERROR("SetVerifyFileSigner", rc);
        return kExitNotRun;
    }
    HVX_LOG_DEBUG('W', "Launching Cached Downloader:\npath: '%s'\ncmd:  '%s'", path.c_str(), commandLine.c_str());
    CCEvent* cancel = getCancelWaitEvent();
    if (!beginDownloaderLaunch(cancel))
        return kExitNotRun;
    rc = spawnDownloader(process, attributes, {path.c_str(), commandLine.c_str(), nullptr});
    if (rc == PROCESS_API_ERROR_WAIT_INTERRUPTED)
        return kExitInterrupted;
    if (rc != 0) {
        HVX_LOG_RC('E', "ProcessApi::Launch", rc, "Failed to launch the cached downloader");
        noteDownloaderRefusal("installed VPN downloader", false, rc);
        return kExitNotRun;
    }
    HVX_LOG_DEBUG('I', "Successfully launched the cached downloader");

    unsigned exitCode = kExitNotRun;
    rc = waitForDownloader(process, attributes.pid, cancel, exitCode);
    if (rc == PROCESS_API_ERROR_WAIT_INTERRUPTED) {
        HVX_LOG_RC('I', "ProcessApi::WaitForProcess", rc, "Cached downloader wait interrupted.");
        return kExitInterrupted;
    }
    if (rc == EVENT_ERROR_WAIT_TIMEOUT)
        return kExitTunnelBound;
    if (rc != 0) {
        HVX_LOG_RC('E', "ProcessApi::WaitForProcess", rc, "Failure in waiting for cached downloader, pid: %d",
                   attributes.pid);
        exitCode = kExitNotRun;
    }
    if (exitCode == kExitOk)
        HVX_LOG_RC('I', "ConnectMgr::launchCachedDownloader", 0, "Cached Downloader terminated normally");
    else if (exitCode == kExitGetNewDownloader)
        HVX_LOG_RC('I', "ConnectMgr::launchCachedDownloader", exitCode,
                   "Cached Downloader terminated - get new Downloader");
    else
        HVX_LOG_RC('E', "ConnectMgr::launchCachedDownloader", exitCode, "Cached Downloader terminated abnormally");
    return exitCode;
}

long ConnectMgr::launchRemoteDownloader(unsigned& exitCode)
{
    exitCode = kExitNotRun;
    CInstanceSmartPtr<CStoragePath> paths(CStoragePath::acquireInstance());
    if (paths.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return CSTORAGEPATH_ERROR_NO_INSTANCE;
    }
    ConnectIfc* gateway = getConnectIfc();
    if (gateway == nullptr) {
        HVX_LOG_ERROR("ConnectMgr::getConnectIfc", CONNECTMGR_ERROR_NULL_POINTER);
        return CONNECTMGR_ERROR_NULL_POINTER;
    }
    if (gateway->isHttpNotAllowed())
        return CONNECTMGR_ERROR_HTTPS_NOT_ALLOWED;

    std::string folder = kTempFolderTemplate;
    if (mkdtemp(folder.data()) == nullptr) {
        const int err = errno;
        HVX_LOG_RC('E', "mkdtemp", GLOBAL_ERROR_UNEXPECTED, "%d: %s", err, strerror(err));
        return GLOBAL_ERROR_UNEXPECTED;
    }
    const TempFolder cleanup(folder);
    std::string script = folder + kRemoteScriptName;
    if (script.size() > kScriptPathLimit)
        script.resize(kScriptPathLimit);
    m_ConnectIfcData.setDestFilePath(script);
    long rc = gateway->getDownloader(m_ConnectIfcData);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc::getDownloader", rc);
        return rc;
    }
    HVX_LOG_DEBUG('I', "Successfully downloaded the downloader.");
    script = m_ConnectIfcData.getDestFilePath();

    const std::string commandLine = buildDownloaderCmdLine(false);
    if (commandLine.empty()) {
        HVX_LOG_RC('E', "ConnectMgr::buildDownloaderCmdLine", CONNECTMGR_ERROR_UNEXPECTED,
                   "the connection lacks what the downloader needs; '%s' is not launched", script.c_str());
        return CONNECTMGR_ERROR_UNEXPECTED;
    }

    CProcessApi::ProcessAttributes attributes;
    attributes.verifySignature = true;
    attributes.firstSigner = kTeamId;
    attributes.secondSigner = kRemoteSigner;
    // The script is what is verified, and the very file checked is the one the shell reads.
    attributes.verifyArgument = 1;
    std::string userName;
    if (!RunAsRealUser(attributes, userName))
        return CONNECTMGR_ERROR_UNEXPECTED;
    CVerifyFileSignatureCollective verifier;
    CProcessApi process;
    rc = process.SetVerifyFileSignature(&verifier);
    if (rc != 0) {
        HVX_LOG_ERROR("SetVerifyFileSignature", rc);
        return rc;
    }
    HVX_LOG_DEBUG('W', "Launching Remote Downloader:\npath: '%s'\ncmd:  '%s'", script.c_str(), commandLine.c_str());
    CCEvent* cancel = getCancelWaitEvent();
    if (!beginDownloaderLaunch(cancel))
        return PROCESS_API_ERROR_WAIT_INTERRUPTED;
    rc = spawnDownloader(process, attributes, {kShell, script.c_str(), commandLine.c_str(), nullptr});
    if (rc == PROCESS_API_ERROR_WAIT_INTERRUPTED)
        return rc;
    if (rc != 0) {
        HVX_LOG_RC('E', "CProcessApi::Launch", rc, "Failed to launch the downloader.");
        noteDownloaderRefusal("VPN downloader fetched from the secure gateway", false, rc);
        return rc;
    }
    HVX_LOG_DEBUG('I', "Successfully launched the downloader.");

    rc = waitForDownloader(process, attributes.pid, cancel, exitCode);
    if (rc == PROCESS_API_ERROR_WAIT_INTERRUPTED) {
        HVX_LOG_RC('I', "CProcessApi::WaitForProcess", rc, "Downloader wait interrupted.");
        return rc;
    }
    if (rc != 0) {
        HVX_LOG_RC('E', "CProcessApi::WaitForProcess", rc, "Failure in waiting for downloader.");
        return rc;
    }
    if (exitCode != kExitOk) {
        HVX_LOG_RC('E', "ConnectMgr::launchRemoteDownloader", CONNECTMGR_ERROR_DOWNLOADER_ABNORMAL_EXIT,
                   "Downloader terminated abnormally (exit code %u)", exitCode);
        return CONNECTMGR_ERROR_DOWNLOADER_ABNORMAL_EXIT;
    }
    HVX_LOG_DEBUG('I', "Downloader terminated normally.");
    return 0;
}

long ConnectMgr::spawnDownloader(CProcessApi& process, CProcessApi::ProcessAttributes& attributes,
                                 const std::vector<const char*>& arguments)
{
    class WindowGate final : public CProcessApi::SpawnGate {
    public:
        explicit WindowGate(ConnectMgr& manager) : m_manager(manager) {}
        bool Enter() override
        {
            m_manager.m_dnldrArgsMutex.lock();
            if (m_manager.m_bDnldrArgsWindow) {
                std::lock_guard<std::mutex> running(m_manager.m_downloaderRunMutex);
                m_manager.m_downloaderWaiter = std::this_thread::get_id();
                return true;
            }
            m_manager.m_dnldrArgsMutex.unlock();
            return false;
        }
        void Leave() override { m_manager.m_dnldrArgsMutex.unlock(); }

    private:
        ConnectMgr& m_manager;
    } gate(*this);
    attributes.spawnGate = &gate;
    const long rc = process.Launch(attributes, arguments);
    attributes.spawnGate = nullptr;
    if (rc != 0)
        endDownloaderLaunch();
    if (rc == PROCESS_API_ERROR_WAIT_INTERRUPTED)
        HVX_LOG_DEBUG('I', "The connect attempt has ended; the downloader is not started.");
    return rc;
}

long ConnectMgr::waitForDownloader(CProcessApi& process, int pid, CCEvent* cancel, unsigned& exitCode)
{
    exitCode = kExitNotRun;
    long rc = 0;
    bool boundPassed = false;
    if (cancel == nullptr && isAttemptWaitRefused()) {
        rc = PROCESS_API_ERROR_WAIT_INTERRUPTED;
    } else {
        // Without the event model this wait may run inside a callback (a form
        // answered in UserPromptCB), which holds every other delivery: what
        // the agent reports meanwhile, its Connected first, goes out from here.
        const bool deliver = !m_ClientCallsCB.isUsingEventModel();
        process.SetWaitPause([this, deliver, &boundPassed] {
            if (deliver)
                m_ClientCallsCB.deliverEventsWhileWaiting();
            // An agent that took the session and never reports on it ends
            // the wait, whatever the downloader waits for itself.
            if (!boundPassed && isTunnelBoundPassed()) {
                boundPassed = true;
                setCancelWaitEvent();
            }
        });
        rc = process.WaitForProcess(pid, exitCode, cancel, false, CProcessApi::kInfinite);
        process.SetWaitPause(nullptr);
    }
    if (rc == PROCESS_API_ERROR_WAIT_INTERRUPTED && boundPassed && !isAttemptOver()) {
        HVX_LOG_DEBUG('W', "The agent did not report the session it was handed in time; its downloader (pid %d) "
                           "is stopped.",
                      pid);
        const long stopRc = process.Terminate(pid, DOWNLOADER_STOP_GRACE_MS);
        if (stopRc != 0)
            HVX_LOG_RC('W', "CProcessApi::Terminate", stopRc, "downloader pid %d", pid);
        rc = EVENT_ERROR_WAIT_TIMEOUT;
    } else if (rc == PROCESS_API_ERROR_WAIT_INTERRUPTED) {
        const STATE agent = m_AgentIfc.getCurrentState();
        if (agent == STATE_CONNECTED || agent == STATE_RECONNECTING || agent == STATE_PAUSED) {
            // Its work is done: what it still does after the tunnel came up it may finish.
            HVX_LOG_DEBUG('I', "The downloader (pid %d) has brought the tunnel up; it ends by itself.", pid);
        } else {
            HVX_LOG_DEBUG('I', "The connect attempt has ended; its downloader (pid %d) is stopped.", pid);
            const long stopRc = process.Terminate(pid, DOWNLOADER_STOP_GRACE_MS);
            if (stopRc != 0)
                HVX_LOG_RC('W', "CProcessApi::Terminate", stopRc, "downloader pid %d", pid);
        }
    }
    endDownloaderLaunch();
    return rc;
}

bool ConnectMgr::beginDownloaderLaunch(CCEvent* cancel)
{
    // The last look before the spawn: a cancel or stop that came first
    // starts no downloader, and the window for its arguments opens only
    // for an attempt that goes on.
    if ((cancel == nullptr && isAttemptWaitRefused()) || !openDnldrArgsWindow()) {
        deleteCancelWaitEvent();
        HVX_LOG_DEBUG('I', "The connect attempt has ended; the downloader is not started.");
        return false;
    }
    std::lock_guard<std::mutex> running(m_downloaderRunMutex);
    m_handedOverAt.reset();
    return true;
}

void ConnectMgr::endDownloaderLaunch()
{
    deleteCancelWaitEvent();
    // An answer in flight is out before the connect thread goes on.
    closeDnldrArgsWindow();
    std::lock_guard<std::mutex> running(m_downloaderRunMutex);
    m_downloaderWaiter = std::thread::id();
    m_downloaderStopped.notify_all();
}

void ConnectMgr::stopDownloaderOfEndedTunnel()
{
    std::unique_lock<std::mutex> running(m_downloaderRunMutex);
    // None runs, or this thread waits for it (a callback delivered during that wait).
    if (m_downloaderWaiter == std::thread::id() || m_downloaderWaiter == std::this_thread::get_id())
        return;
    running.unlock();
    HVX_LOG_DEBUG('I', "The agent ended the attempt's tunnel while its downloader runs; the downloader is stopped.");
    setCancelWaitEvent();
    running.lock();
    // Bounded: the stop's grace and the collection of the child.
    if (!m_downloaderStopped.wait_for(running, std::chrono::milliseconds(DOWNLOADER_STOP_GRACE_MS + 1000),
                                      [this] { return m_downloaderWaiter == std::thread::id(); }))
        HVX_LOG_DEBUG('W', "The downloader of the ended tunnel was not stopped in time.");
}

CCEvent* ConnectMgr::getCancelWaitEvent()
{
    CManualLockGuard guard(m_connectMgrLock);
    delete m_pCancelWaitEvent;
    m_pCancelWaitEvent = nullptr;
    // A stop or cancel that came first is not missed: the wait then does not begin.
    if (isAttemptWaitRefused())
        return nullptr;
    long rc = 0;
    m_pCancelWaitEvent = new CCEvent(rc, -1, CCEvent::EVENT_HANDLE_NONE, "ConnectMgr cancel wait");
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::CCEvent", rc);
        delete m_pCancelWaitEvent;
        m_pCancelWaitEvent = nullptr;
    }
    return m_pCancelWaitEvent;
}

void ConnectMgr::deleteCancelWaitEvent()
{
    CManualLockGuard guard(m_connectMgrLock);
    delete m_pCancelWaitEvent;
    m_pCancelWaitEvent = nullptr;
}
