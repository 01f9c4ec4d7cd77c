// Files the connection manager fetches from the gateway: the package's
// downloader script and version file after the login, and the posture
// module's version file, library list and stub around it. None presents a
// client certificate. What is done with the files (version comparison, the
// signature check before anything runs) is the connection manager's.

#include <string>

#include "foundation/CAppLog.h"
#include "gateway/ConnectIfc.h"
#include "http/CTransport.h"
#include "net/CHttpHeader.h"
#include "net/URL.h"

namespace {
const char* const kCookieHeader = "Cookie";
const char* const kPostureCookie = "prelvik";
// This path and the next begin with a slash because they are appended directly to the package URL.
const char* const kDownloaderPath = "/binaries/tunfetcher.sh";
const char* const kUpdateFilePath = "/binaries/update.txt";
// Has no leading slash, unlike kUpdateFilePath, because the slash is added when the folder of the
// stub URL is joined to it.
const char* const kPostureUpdateFile = "update.txt";
const char* const kPostureLibraryList = "/CACHE/prelvik/paths.txt";
const char* const kIndexPage = "/index.html";
// The transfers that write to a file get the long limit, while the short text files get 8 or 5, so
// a slow server holds up a version check only briefly.
constexpr int kLongReceiveTimeout = 180;
constexpr int kUpdateFileReceiveTimeout = 8;
constexpr int kLibraryListReceiveTimeout = 5;
const char* const kStubUrlEmpty = "Download of QDK stub library failed, QDK stub URL is empty.";
const char* const kStubNotOnServer =
    "Compatible Posture Assessment package not found on the server. Please contact your network administrator.";
const char* const kStubCacheFailed = "Download of Posturon library failed, cannot update cache.";
const char* const kStubDownloadFailed = "Unable to download QDK library. Please try again";
} // namespace

long ConnectIfc::addCookieHeader(const std::string& name, const std::string& value)
{
    // Checked before the header is built, because these characters would change its meaning: a
    // value "abc;x=1" would be read as two cookies, and a line break would start a new header. The
    // log names the cookie but leaves out its value.
    if (!IsHeaderValueSafe(value, true)) {
        HVX_LOG_RC('E', "ConnectIfc::IsHeaderValueSafe", CONNECTIFC_ERROR_BAD_PARAMETER,
                   "The %s cookie holds a line break, NUL or ';'; it is not sent.", name.c_str());
        return CONNECTIFC_ERROR_BAD_PARAMETER;
    }
    // Assembled in a SecureString because the value may be a token.
    SecureString<std::string> cookie(name);
    cookie += "=";
    cookie += value;
    const long rc = m_transport->AddRequestHeader(kCookieHeader, cookie, false);
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::AddRequestHeader", rc);
    return rc;
}

// Undoes the latest addition to the Cookie header, so it has to be paired with exactly one
// successful addCookieHeader, with no other cookie added in between.
long ConnectIfc::removeCookieHeader()
{
    const long rc = m_transport->RemoveLastFromRequestHeader(kCookieHeader);
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::RemoveLastFromRequestHeader", rc);
    return rc;
}

// The common exit of the downloads. Removing the cookie here keeps the posture token out of later
// requests on the same transport. A failed removal is only logged, and the caller still gets the
// download's own result, which is also recorded when it is 0.
long ConnectIfc::finishDownload(ConnectIfcData& data, long result, bool cookieAdded)
{
    if (cookieAdded)
        removeCookieHeader();
    data.setLastError(TranslateStatusCode(result), result, false);
    return result;
}

// The last step of the three fetches that keep their answer in the record and write no file.
void ConnectIfc::storeFileContent(ConnectIfcData& data)
{
    data.setResponseType(RESPONSE_UPDATE_FILE_SUCCESS);
    storeTextResponse(data);
    convertContentTypeToXML(data);
}

// Reports the first condition that fails. The transport test has to stay first, since
// peerIsGateway uses the transport without checking it. With m_aggAuthFlag empty, a configuration
// cookie is required, and if an authentication cookie is present the peer must still be the
// gateway; with the flag set, both tests are skipped.
long ConnectIfc::checkPackageDownload(ConnectIfcData& data, bool toFile)
{
    long rc = 0;
    if (!m_transport)
        rc = CONNECTIFC_ERROR_NOT_INITIALIZED;
    else if (m_state != STATE_AUTHENTICATED)
        rc = CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED;
    else if (!data.hasHost())
        rc = CONNECTIFC_ERROR_HOST_NOT_SPECIFIED;
    else if (toFile && data.getDestFilePath().empty())
        rc = CONNECTIFC_ERROR_FILE_NOT_SPECIFIED;
    else if (data.m_aggAuthFlag.empty() && !data.hasConfigCookie())
        rc = CONNECTIFC_ERROR_NEED_CONFIG_COOKIE;
    else if (data.m_aggAuthFlag.empty() && hasCookie(COOKIE_AUTH) && !peerIsGateway(data))
        rc = CONNECTIFC_ERROR_HOST_CHANGED;
    if (rc != 0)
        HVX_LOG_ERROR("ConnectIfc::checkPackageDownload", rc);
    return rc;
}

// Unlike the package check, this asks for no particular state, so the posture files can be fetched
// before the login is complete.
long ConnectIfc::checkPostureDownload(ConnectIfcData& data)
{
    long rc = 0;
    if (!m_transport)
        rc = CONNECTIFC_ERROR_NOT_INITIALIZED;
    else if (!data.hasHost())
        rc = CONNECTIFC_ERROR_HOST_NOT_SPECIFIED;
    else if (!data.hasQDKData() || data.m_qdkToken.empty())
        rc = CONNECTIFC_ERROR_NEED_QDK_DATA;
    if (rc != 0)
        HVX_LOG_ERROR("ConnectIfc::checkPostureDownload", rc);
    return rc;
}

bool ConnectIfc::SameServer(const URL& a, const URL& b)
{
    // Both URLs are written out with HTTPS and parsed again, so the comparison sees them in the
    // same form however each was filled in.
    return URL(a.getURL(URL::PROTOCOL_HTTPS)).isSameServer(URL(b.getURL(URL::PROTOCOL_HTTPS)));
}

// The peer is the server the transport currently points to, which need not be the one in the
// record. The transport must exist when this is called.
bool ConnectIfc::peerIsGateway(const ConnectIfcData& data) const
{
    return SameServer(URL(m_transport->GetPeerURL()), URL(data.getURL()));
}

long ConnectIfc::checkTargetHost(const ConnectIfcData& data, const std::string& target, const char* refusal) const
{
    // Starting from the peer's URL lets a target that is only a path, such as kPostureLibraryList,
    // be judged by the server it would be requested from.
    URL url(m_transport->GetPeerURL());
    const URL gateway(data.getURL());
    // A target that cannot be parsed or yields no host is refused in the same way as one on
    // another server. The log line below gives only host URLs, without path or query.
    if (url.setURL(target) == 0 && !url.m_host.empty() && SameServer(url, gateway))
        return 0;
    HVX_LOG_RC('E', "ConnectIfc::checkTargetHost", CONNECTIFC_ERROR_HOST_CHANGED, "%s (%s, the gateway %s)", refusal,
               url.getHostURL(URL::PROTOCOL_HTTPS).c_str(), gateway.getHostURL(URL::PROTOCOL_HTTPS).c_str());
    return CONNECTIFC_ERROR_HOST_CHANGED;
}

long ConnectIfc::getDownloader(ConnectIfcData& data)
{
    // Passes false because no posture cookie is added here, so there is none to remove.
    const auto finish = [this, &data](long result) { return finishDownload(data, result, false); };
    data.setResponseType(RESPONSE_FAILED);
    long rc = checkPackageDownload(data, true);
    if (rc != 0)
        return finish(rc);
    const std::string packageURL = getPackageURL(data);
    if (packageURL.empty()) {
        HVX_LOG_DEBUG('W', "ConnectIfc::getPackageURL() is empty, unable to locate downloader");
        return finish(CONNECTIFC_ERROR_DOWNLOADER_NOT_FOUND);
    }
    HVX_LOG_DEBUG('I', "Downloader located");
    // Has to come before the request so that the body goes into the file. It is closed straight
    // after the request, before the result is looked at, so neither outcome leaves it open.
    if (!m_transport->SetFileDownloader(data.getDestFilePath())) {
        HVX_LOG_ERROR("CTransport::SetFileDownloader", CONNECTIFC_ERROR_FILE_OPEN_FAILED);
        return finish(CONNECTIFC_ERROR_FILE_OPEN_FAILED);
    }
    rc = sendRequest(data, packageURL + kDownloaderPath, kLongReceiveTimeout, false, true, "");
    m_transport->CloseFileDownloader();
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
        return finish(rc);
    }
    std::string certFailed;
    // Read before the status check, so an error answer carrying this cookie returns a failure with
    // the response type asking for a certificate. If the answer is OK, the type is overwritten
    // with RESPONSE_DOWNLOADER_SUCCESS below.
    if (getCookie(COOKIE_CLIENT_CERT_AUTH_FAILED, certFailed) && certFailed == "1")
        data.setResponseType(RESPONSE_REQUEST_CLIENT_CERT);
    if (!m_transport->GetResponseHeader().isOk()) {
        HVX_LOG_ERROR("ConnectIfc::getDownloader", CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED);
        return finish(CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED);
    }
    // The record moves to the package's address only once the file has arrived; after a failure it
    // keeps its URL.
    data.setURL(packageURL + kIndexPage);
    data.setResponseType(RESPONSE_DOWNLOADER_SUCCESS);
    HVX_LOG_DEBUG('I', "Downloader downloaded");
    return finish(0);
}

long ConnectIfc::getUpdateFileContent(ConnectIfcData& data)
{
    const auto finish = [this, &data](long result) { return finishDownload(data, result, false); };
    data.setResponseType(RESPONSE_FAILED);
    // Tested first, so this error is reported even when the state, host or cookie checks would
    // fail too.
    if (m_httpNotAllowed) {
        HVX_LOG_ERROR("ConnectIfc::getUpdateFileContent", CONNECTIFC_ERROR_HTTPS_NOT_ALLOWED);
        return finish(CONNECTIFC_ERROR_HTTPS_NOT_ALLOWED);
    }
    long rc = checkPackageDownload(data, false);
    if (rc != 0)
        return finish(rc);
    const std::string packageURL = getPackageURL(data);
    if (packageURL.empty()) {
        HVX_LOG_DEBUG('W', "Unable to locate Update file");
        return finish(CONNECTIFC_ERROR_UPDATEFILE_NOT_FOUND);
    }
    HVX_LOG_DEBUG('I', "Update file located");
    rc = sendRequest(data, packageURL + kUpdateFilePath, kUpdateFileReceiveTimeout, false, true, "");
    if (rc != 0) {
        // Logged as information and not as an error, but the caller still receives the code.
        HVX_LOG_RC('I', "ConnectIfc::sendRequest", rc, nullptr);
        return finish(rc);
    }
    data.setURL(packageURL + kIndexPage);
    storeFileContent(data);
    return finish(0);
}

long ConnectIfc::getQDKUpdateFileContent(ConnectIfcData& data)
{
    bool cookieAdded = false;
    // cookieAdded is captured by reference, so finish sees its value at the time of the call.
    // Returns before the cookie is added therefore do not remove a header that belongs to someone
    // else.
    const auto finish = [this, &data, &cookieAdded](long result) { return finishDownload(data, result, cookieAdded); };
    long rc = checkPostureDownload(data);
    if (rc != 0)
        return finish(rc);
    // Without a folder in the stub URL there is no version file next to it.
    const size_t slash = data.m_qdkStubURL.rfind('/');
    if (slash == std::string::npos) {
        HVX_LOG_RC('E', "ConnectIfc::getQDKUpdateFileContent", CONNECTIFC_ERROR_NEED_QDK_DATA,
                   "The posture stub URL names no folder.");
        return finish(CONNECTIFC_ERROR_NEED_QDK_DATA);
    }
    // When the transport has moved to another server it is pointed back to the gateway, using the
    // request URL with its query, and the group cookie is applied again. This precedes
    // checkTargetHost, which starts from the peer's URL.
    if (!peerIsGateway(data)) {
        if ((rc = m_transport->SetPeerURL(data.getRequestURL(), true)) != 0) {
            HVX_LOG_ERROR("CTransport::setPeerURL", rc);
            return finish(rc);
        }
        if ((rc = applyGroupURLCookie(data)) != 0)
            return finish(rc);
    }
    // A stub URL ending in "/CACHE/prelvik/stub" gives a target ending in
    // "/CACHE/prelvik/update.txt".
    const std::string target = data.m_qdkStubURL.substr(0, slash) + "/" + kPostureUpdateFile;
    if ((rc = checkTargetHost(data, target,
                              "The posture version file is on another host; it is not requested.")) != 0)
        return finish(rc);
    // Added only after the host check has passed, so the token is never attached for a target that
    // was refused.
    if ((rc = addCookieHeader(kPostureCookie, data.m_qdkToken)) != 0)
        return finish(rc);
    cookieAdded = true;
    HVX_LOG_DEBUG('I', "QDK version file located");
    if ((rc = sendRequest(data, target, kUpdateFileReceiveTimeout, false, true, "")) != 0) {
        HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
        return finish(rc);
    }
    storeFileContent(data);
    return finish(0);
}

// Does not switch the peer back as the version file's fetch does. The list is named by path alone,
// so if the peer is no longer the gateway the host check ends the call.
long ConnectIfc::getQdkDllFileContent(ConnectIfcData& data)
{
    bool cookieAdded = false;
    const auto finish = [this, &data, &cookieAdded](long result) { return finishDownload(data, result, cookieAdded); };
    long rc = checkPostureDownload(data);
    if (rc != 0)
        return finish(rc);
    if ((rc = checkTargetHost(data, kPostureLibraryList,
                              "The posture library list is on another host; it is not requested.")) != 0)
        return finish(rc);
    if ((rc = addCookieHeader(kPostureCookie, data.m_qdkToken)) != 0)
        return finish(rc);
    cookieAdded = true;
    if ((rc = sendRequest(data, kPostureLibraryList, kLibraryListReceiveTimeout, false, true, "")) != 0) {
        HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
        return finish(rc);
    }
    // A completed request may still carry an error page, which must not be stored as the library
    // list.
    if (!m_transport->GetResponseHeader().isOk()) {
        HVX_LOG_ERROR("ConnectIfc::getQdkDllFileContent", CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED);
        return finish(CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED);
    }
    storeFileContent(data);
    return finish(0);
}

long ConnectIfc::getQDKStub(ConnectIfcData& data)
{
    bool cookieAdded = false;
    const auto finish = [this, &data, &cookieAdded](long result) {
        // finish also runs when the transport is missing, hence the test. On the later paths it
        // closes the file if the request failed, before the cookie is removed.
        if (m_transport)
            m_transport->CloseFileDownloader();
        return finishDownload(data, result, cookieAdded);
    };
    data.setResponseType(RESPONSE_FAILED);
    // The first failing condition wins. The state rule depends on the protocol: SSL needs
    // STATE_CONNECTED, IPsec needs STATE_IDLE, and another protocol type is not held to a state
    // here.
    long rc = 0;
    if (!m_transport)
        rc = CONNECTIFC_ERROR_NOT_INITIALIZED;
    else if ((data.m_protocolType == PROTOCOL_TYPE_SSL && m_state != STATE_CONNECTED) ||
             (data.m_protocolType == PROTOCOL_TYPE_IPSEC && m_state != STATE_IDLE))
        rc = CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED;
    else if (!data.hasHost())
        rc = CONNECTIFC_ERROR_HOST_NOT_SPECIFIED;
    else if (data.getDestFilePath().empty())
        rc = CONNECTIFC_ERROR_FILE_NOT_SPECIFIED;
    else if (!data.hasQDKData())
        rc = CONNECTIFC_ERROR_NEED_QDK_DATA;
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc::getQDKStub", rc);
        return finish(rc);
    }
    // Only a missing URL sets a text for the user; a missing token alone returns the same code
    // without one.
    if (data.m_qdkStubURL.empty() || data.m_qdkToken.empty()) {
        if (data.m_qdkStubURL.empty())
            data.setQdkErrorText(kStubUrlEmpty);
        HVX_LOG_ERROR("ConnectIfc::getQDKStub", CONNECTIFC_ERROR_NEED_QDK_DATA);
        return finish(CONNECTIFC_ERROR_NEED_QDK_DATA);
    }
    // The URL comes from the gateway's paths file, which may name any host.
    if ((rc = checkTargetHost(data, data.m_qdkStubURL,
                              "The posture module is on another host; it is not requested.")) != 0)
        return finish(rc);
    if ((rc = addCookieHeader(kPostureCookie, data.m_qdkToken)) != 0)
        return finish(rc);
    cookieAdded = true;
    HVX_LOG_DEBUG('I', "QDK Stub located");
    if (!m_transport->SetFileDownloader(data.getDestFilePath())) {
        data.setQdkErrorText(m_transport->GetResponseHeader().isNotFound() ? kStubNotOnServer : kStubCacheFailed);
        HVX_LOG_ERROR("CTransport::SetFileDownloader", CONNECTIFC_ERROR_FILE_OPEN_FAILED);
        return finish(CONNECTIFC_ERROR_FILE_OPEN_FAILED);
    }
    if ((rc = sendRequest(data, data.m_qdkStubURL, kLongReceiveTimeout, false, true, "")) != 0) {
        HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
        data.setQdkErrorText(kStubDownloadFailed);
        return finish(rc);
    }
    // Closed before success is reported, so the caller does not open a file that is still being
    // written. The second close in finish then follows on the same transport.
    m_transport->CloseFileDownloader();
    if (!m_transport->GetResponseHeader().isOk()) {
        HVX_LOG_ERROR("ConnectIfc::getQDKStub", CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED);
        data.setQdkErrorText(kStubDownloadFailed);
        return finish(CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED);
    }
    data.setResponseType(RESPONSE_QDK_STUB_SUCCESS);
    return finish(0);
}
