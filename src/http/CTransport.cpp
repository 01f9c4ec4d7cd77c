/*
 * Keeps the state around an HTTPS request and its reply: peer URL and address, header lines,
 * timeouts, proxy, reply buffers and the download file. Nothing here sends anything; the setters
 * store values for later use, and a few calls give only a fixed answer. Before a request,
 * PreparePeerUrlAndHeaderForRequest combines the stored URL, address and proxy choice, so these
 * must be set first. Header lines carry a persistent flag that shields them from the removal
 * calls. Methods returning long use 0 for success.
 */
#include "http/CTransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/PreferenceBase.h"
#include "config/PreferenceMgr.h"
#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CStringUtils.h"
#include "proxy/ProxyIfc.h"

namespace {
// Certificate-layer verdicts that only this translation names.
constexpr long CERTIFICATE_ERROR_USER_DECLINED_UNTRUSTED_CERT = MakeResultCode(FACILITY_CERTIFICATE, 0x2C);

// The entry of a header line list that names this header: "Name: ".
bool NamesHeader(const std::string& line, const std::string& name)
{
    // The size test keeps the second compare within the line. The match is case-sensitive and
    // needs the space: for "Host", the line "Host: a" matches, while "Hostess: a" and the bare
    // "Host:" stored by clearRequestHeader do not.
    return line.size() >= name.size() + 2 && line.compare(0, name.size(), name) == 0 &&
           line.compare(name.size(), 2, ": ") == 0;
}

// A last path component that names a file in its folder and nothing else.
bool IsPlainFileName(const std::string& name)
{
    // An empty name is what a path ending in a slash yields. NAME_MAX counts bytes, not
    // characters.
    if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX)
        return false;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // fall below 0x20 and get the name refused.
    for (const char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}
} // namespace

void ITransportCB::OnPeerCertRefused(const std::string&, unsigned int) {}

CTransport::CTransport() = default;

CTransport::~CTransport()
{
    clearResponseBuffers();
    m_requestBuffer.release();
    m_peerCert.reset();
    m_httpUserAgent.clear();
    m_httpVersion.clear();
    m_requestHeaders.clear();
    SecureString<std::string>::Reset(static_cast<std::string&>(m_requestString));
    // Only the pointer is dropped: the certificate is not owned here and must outlive its use by
    // the transport.
    m_pClientCert = nullptr;
    m_localPolicy.reset();
    m_proxy.reset();
    m_certificatePins.clear();
    CloseFileDownloader();
}

long CTransport::SetPeerURL(const std::string& url, bool cacheAsOrigURL)
{
    if (url.empty())
        return CTRANSPORT_ERROR_BAD_PARAMETER;
    m_peerURL.setURL(url);
    // m_origURL preserves the URL as first given. The rewrite to a numeric address passes false,
    // so the host name stays available there.
    if (cacheAsOrigURL)
        m_origURL = m_peerURL;
    return 0;
}

void CTransport::SetPeerAddress(const CIPAddr& address) { m_peerAddress = address; }

long CTransport::SetConnectTimeout(const int& seconds)
{
    m_connectTimeout = seconds;
    return 0;
}

long CTransport::SetReceiveTimeout(const int& seconds)
{
    m_receiveTimeout = seconds;
    return 0;
}

long CTransport::SetSendTimeout(const int& seconds)
{
    m_sendTimeout = seconds;
    return 0;
}

long CTransport::SetHttpUserAgent(const std::string& agent)
{
    m_httpUserAgent = agent;
    return 0;
}

long CTransport::SetRequestString(const std::string& request)
{
    m_requestString = SecureString<std::string>(request);
    return 0;
}

long CTransport::SetUseHttpGet(bool useGet)
{
    m_useGet = useGet;
    return 0;
}

long CTransport::SetHttpVersion(const std::string& version)
{
    m_httpVersion = version;
    return 0;
}

long CTransport::AddRequestHeader(const std::string& name, const std::string& value, bool persistent)
{
    // Appends without looking for duplicates, so adding a name twice leaves two lines.
    m_requestHeaders.emplace_back(name + ": " + value, persistent);
    return 0;
}

// Drops every non-persistent line of this name; persistent ones stay. OnRequestHeaderRemoved runs
// once after the loop, however many lines went, and not at all if none did.
long CTransport::RemoveRequestHeader(const std::string& name)
{
    bool removed = false;
    for (auto entry = m_requestHeaders.begin(); entry != m_requestHeaders.end();) {
        if (!entry->second && NamesHeader(entry->first, name)) {
            // erase invalidates the iterator and returns the next one, so only the other branch
            // advances.
            entry = m_requestHeaders.erase(entry);
            removed = true;
        } else {
            ++entry;
        }
    }
    if (!removed)
        return 0;
    const long rc = OnRequestHeaderRemoved();
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::OnRequestHeaderRemoved", rc);
    return rc;
}

long CTransport::ReplaceRequestHeader(const std::string& name, const std::string& value)
{
    // A failure here is already logged and does not keep the new line from being added. Persistent
    // lines of the same name are not replaced.
    RemoveRequestHeader(name);
    const long rc = AddRequestHeader(name, value, false);
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::AddRequestHeader", rc);
    return rc;
}

long CTransport::PreparePeerUrlAndHeaderForRequest()
{
    // Done before the early return too, so that a Host line from a former request cannot go along
    // with a different URL or a proxy.
    long rc = RemoveRequestHeader("Host");
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::RemoveRequestHeader", rc);
        return rc;
    }
    // Through a proxy, or without a known address, the URL keeps its host name and needs no Host
    // line of its own.
    if (proxyInUse() || m_peerAddress.isZero())
        return 0;
    URL working(GetPeerURL());
    if (working.m_host.empty())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    // Both values must be read before m_host is overwritten with the address.
    const std::string hostValue = working.getHostAndPort(false);
    const std::string host = working.m_host;
    working.m_host = m_peerAddress.getIPAddrStr();
    rc = SetPeerURL(working.getURL(URL::PROTOCOL_HTTPS), false);
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::SetPeerURL", rc);
        return rc;
    }
    // A host that was an address literal to begin with has no name to preserve.
    if (!CIPAddr::IsIPv6Address(host.c_str()) && !CIPAddr::IsIPv4Address(host.c_str())) {
        rc = AddRequestHeader("Host", hostValue, false);
        if (rc != 0)
            HVX_LOG_ERROR("CTransport::AddRequestHeader", rc);
    }
    return rc;
}

long CTransport::RemoveLastFromRequestHeader(const std::string& name)
{
    // Walks backwards, stepping before each access because end() cannot be dereferenced. Only the
    // newest match goes: of "Cookie: a" and "Cookie: b", added in that order, the first remains.
    for (auto entry = m_requestHeaders.end(); entry != m_requestHeaders.begin();) {
        --entry;
        if (!entry->second && NamesHeader(entry->first, name)) {
            m_requestHeaders.erase(entry);
            return OnRequestHeaderRemoved();
        }
    }
    return 0;
}

long CTransport::SetProxy(ProxyIfc* proxy)
{
    // Stores a copy, so the caller keeps its object and later changes to it have no effect here.
    // The copy is made before the old proxy is deleted; null removes the proxy.
    m_proxy.reset(proxy != nullptr ? new ProxyIfc(*proxy) : nullptr);
    return 0;
}

long CTransport::SetNoProxy()
{
    // The object stays and only its type changes, which is enough for proxyInUse to answer false.
    if (m_proxy)
        m_proxy->setProxyType(PROXY_TYPE_NONE);
    return 0;
}

long CTransport::clearRequestHeader(const std::string& name, bool persistent)
{
    // Adds a line rather than removing one. A name with nothing after the colon is how a libcurl
    // header list suppresses a header libcurl would send by itself.
    m_requestHeaders.emplace_back(name + ":", persistent);
    return 0;
}

long CTransport::SetGroupURLCookie(const std::string&) { return 0; }

bool CTransport::IsInternetConnected() { return false; }

bool CTransport::SetClientCert(CCertificate* certificate)
{
    m_pClientCert = certificate;
    return true;
}

void CTransport::SetClientAuthCertNeeded() {}

bool CTransport::IsClientAuthCertNeeded() { return false; }

bool CTransport::GetUserCertSelectPrompt() { return false; }

void CTransport::SetUserCertSelectPrompt(bool) {}

long CTransport::PopulateDNSCache(const std::string&, unsigned short, const CIPAddr&)
{
    // An error rather than 0, so that a caller does not take the address for cached.
    return CTRANSPORT_ERROR_NOT_IMPLEMENTED;
}

long CTransport::InitializePolicyInfo()
{
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    if (manager.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    // Replaced before the read, so after a failed read m_localPolicy is set but not filled from a
    // successful one; rely on the return code, not on the pointer. Without a manager the former
    // policy stays.
    m_localPolicy = std::make_unique<LocalPXPolicyInfo>();
    const long rc = manager->getLocalPolicyInfo(*m_localPolicy);
    if (rc != 0)
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", rc);
    return rc;
}

// Overwrites timeouts set earlier, so call it before any specific ones. It stops at the first
// setter that fails.
long CTransport::setDefaultTimeouts()
{
    long rc = SetConnectTimeout(8);
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::setConnectTimeout", rc);
        return rc;
    }
    rc = SetReceiveTimeout(30);
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::setReceiveTimeout", rc);
        return rc;
    }
    rc = SetSendTimeout(8);
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::setSendTimeout", rc);
    return rc;
}

std::string CTransport::GetPeerURL() const { return m_peerURL.getURL(URL::PROTOCOL_HTTPS); }

CWipedBuffer CTransport::TakeResponseData()
{
    CWipedBuffer taken(std::move(m_responseData));
    // Ensures the member holds nothing after the move, so a reply can be taken only once.
    m_responseData.release();
    return taken;
}

void CTransport::clearResponseData() { m_responseData.release(); }

void CTransport::clearResponseBuffers()
{
    // Header lines carry session cookies: zeroed before they are let go.
    m_responseHeader.clear();
    // Must follow clear(): assigning first would let go of the old lines before they were zeroed.
    m_responseHeader = CHttpHeaderResponse();
    SecureString<std::string>::Reset(m_rawResponseHeader);
    clearResponseData();
}

void CTransport::clearRequestBuffers() { m_requestBuffer.release(); }

// Opens one download file at a time and refuses while another is open. The descriptor is kept only
// after all checks pass, so a failure leaves no download file set.
bool CTransport::SetFileDownloader(const std::string& path)
{
    if (m_downloadFile.valid())
        return false;
    const size_t slash = path.rfind('/');
    // "/tmp/a.bin" splits into "/tmp" and "a.bin", "/a.bin" into "/" and "a.bin", and a bare
    // "a.bin" is taken from the current folder.
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!IsPlainFileName(name)) {
        HVX_LOG_RC('E', "SetFileDownloader", CTRANSPORT_ERROR_BAD_PARAMETER, "Refused download file name '%s'",
                   name.c_str());
        return false;
    }
    // The folder is held open so that the ownership check and the openat below concern the same
    // directory, even if its path is renamed in between.
    CScopedFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!directory.valid() || fstat(directory.get(), &info) != 0) {
        HVX_LOG_RC('E', "open", CTRANSPORT_ERROR_WRITE_FILE, "Download folder %s: %s", folder.c_str(),
                   std::strerror(errno));
        return false;
    }
    // Anyone else who may write to the folder could swap the file for a link
    // or a file of their own between our checks and our writes.
    if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // A folder of mode 0775 ends here, as 0775 & 0022 leaves 0020; 0755 leaves 0 and passes if
        // the owner matches.
        HVX_LOG_RC('E', "fstat", CTRANSPORT_ERROR_WRITE_FILE,
                   "Download folder %s refused: it must belong to the user and be writable by no one else (owner "
                   "%u, mode %03o)",
                   folder.c_str(), static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 0777));
        return false;
    }
    // O_NOFOLLOW makes a symbolic link as the last component fail, and O_NONBLOCK keeps a FIFO
    // without a reader from blocking the call. Existing content is truncated at this point.
    CScopedFd file(openat(directory.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!file.valid()) {
        HVX_LOG_RC('E', "openat", CTRANSPORT_ERROR_WRITE_FILE, "Download file %s: %s", path.c_str(),
                   std::strerror(errno));
        return false;
    }
    // Checks the opened descriptor, not the path, so the answer is about the file that will be
    // written. The fchmod is needed because the mode given to openat applies only to a newly
    // created file: an existing 0644 file would keep its mode.
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || fchmod(file.get(), 0600) != 0) {
        HVX_LOG_RC('E', "fstat", CTRANSPORT_ERROR_WRITE_FILE, "Download file %s is not a regular file of the user",
                   path.c_str());
        return false;
    }
    m_downloadFile = std::move(file);
    return true;
}

void CTransport::CloseFileDownloader()
{
    // Makes the call harmless when nothing is open, as the destructor calls it in every case.
    if (!m_downloadFile.valid())
        return;
    // Closing can report a write error the system had delayed. It is only logged; the caller does
    // not learn of it.
    const int error = m_downloadFile.close();
    if (error != 0)
        HVX_LOG_RC('E', "close", CTRANSPORT_ERROR_WRITE_TO_FILE_FAILED, "%s", std::strerror(error));
}

void CTransport::SetAbortFlags(const std::atomic<bool>* stop, const std::atomic<bool>* cancel)
{
    // The flags are not owned and are read at each later check, so they must outlive the transport
    // or be reset to null, which means no flag.
    m_pStopFlag = stop;
    m_pCancelFlag = cancel;
}

bool CTransport::IsAbortRequested() const
{
    // Any one source suffices, and an unset one never aborts. The steady clock keeps the deadline
    // unaffected by changes to the system time.
    return (m_pStopFlag != nullptr && m_pStopFlag->load()) || (m_pCancelFlag != nullptr && m_pCancelFlag->load()) ||
           (m_abortDeadline && std::chrono::steady_clock::now() >= *m_abortDeadline);
}

// True only if both the automatic VPN policy and Always On read as enabled; a missing manager, an
// unknown preference or a failed read counts as not enabled.
bool CTransport::IsAlwaysOnEnabled()
{
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    if (manager.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return false;
    }
    if (!PreferenceBase::isValidPreference(PREF_AUTOMATIC_VPN_POLICY))
        return false;
    std::string value;
    long rc = manager->getPreferenceValue(PREF_AUTOMATIC_VPN_POLICY, value);
    if (rc != 0) {
        HVX_LOG_RC('W', "PreferenceMgr::getPreferenceValue", rc, "AutomaticVPNPolicy");
        return false;
    }
    if (value != PreferenceBase::PreferenceEnabled)
        return false;
    rc = manager->getPreferenceValue(PREF_ALWAYS_ON, value);
    if (rc != 0) {
        HVX_LOG_RC('W', "PreferenceMgr::getPreferenceValue", rc, "Always On");
        return false;
    }
    return value == PreferenceBase::PreferenceEnabled;
}

std::string CTransport::PickProxyAuthScheme() const
{
    const std::vector<std::string> offered = m_responseHeader.getProxyAuthSchemes();
    // The outer loop follows our preference, not the proxy's order: an offer of "basic" then
    // "ntlm" gives "NTLM", in our spelling. An offer of neither gives an empty string.
    for (const char* wanted : {"NTLM", "Basic"}) {
        const std::string lower = CStringUtils::toLower(wanted);
        for (const std::string& scheme : offered)
            if (CStringUtils::toLower(scheme) == lower)
                return wanted;
    }
    return std::string();
}

// Call it for failures only: codes without a case, 0 included, become the general
// CTRANSPORT_ERROR_PEER_CERT.
long CTransport::TranslateCertificateErrors(long code) const
{
    long result;
    switch (code) {
    case CERTSTORE_ERROR_NSS_LIBRARIES_NOT_FOUND:
    case CERTSTORE_ERROR_NSS_INIT_FAILED:
        result = CTRANSPORT_ERROR_NSS_INIT_FAILED;
        break;
    case CERTSTORE_ERROR_NO_STORE:
        result = CTRANSPORT_ERROR_NO_CERT_STORE;
        break;
    case CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT:
        result = CTRANSPORT_ERROR_NON_FIPS_SERVER_CERT;
        break;
    case CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED:
        result = CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED;
        break;
    case CERTIFICATE_ERROR_SECURITY_THREAT_DETECTED:
        result = CTRANSPORT_ERROR_CERTIFICATE_SECURITY_THREAT_DETECTED;
        break;
    case CERTIFICATE_ERROR_USER_DECLINED_UNTRUSTED_CERT:
        result = CTRANSPORT_ERROR_PEER_CERT_REJECTED;
        break;
    case CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED:
        result = CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED;
        break;
    default:
        result = CTRANSPORT_ERROR_PEER_CERT;
        break;
    }
    const char* name = CAppLog::GetErrorName(static_cast<unsigned>(result));
    // A code may have no name, and a null pointer must not reach %s.
    HVX_LOG_DEBUG('I', "Certificate Error: Translated to %s", name != nullptr ? name : "?");
    return result;
}

// A proxy object of type PROXY_TYPE_NONE counts the same as no object.
bool CTransport::proxyInUse() const { return m_proxy && m_proxy->getProxyType() != PROXY_TYPE_NONE; }
