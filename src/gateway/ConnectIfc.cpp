// The gateway exchange: construction, the transport's preparation and the
// one-request machinery every operation shares (request type and string,
// public-key headers, cookies of the last response).
#include "gateway/ConnectIfc.h"

#include <cctype>
#include <cstdlib>
#include <list>
#include <new>

#include "config/PreferenceMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CLoggingMessages.h"
#include "gateway/CertObj.h"
#include "net/CHttpHeader.h"
#include "http/CTransportCurlStatic.h"
#include "net/CURIUtility.h"
#include "net/PXUserAgent.h"

// Prepares and sends single HTTP requests to the gateway through one owned transport and carries
// facts from the response into the connection record. initConnectIfc builds the transport,
// initTransportData loads the record's URL, address, cookie and certificate into it,
// changeHttpRequestType picks GET or POST with the matching request string, and sendRequest sets
// up and performs one transfer. The cookie and content-type readers then work on the transport's
// last response. The transport pointer is the shared state: it is null after a failed creation or
// setHttpNotAllowed(true), so public operations test it first, while some private helpers rely on
// their caller's test.
const char* const ConnectIfc::sm_cookieStrs[3] = {"gatrel=", "gatrelc=", "ClientCertAuthFailed"};

namespace {
constexpr unsigned kDefaultAuthTimeout = 30;
constexpr long kMinAuthTimeout = 10;
constexpr long kMaxAuthTimeout = 120;
const char* const kAggAuthHeader = "X-Aggregate-Auth";
const char* const kProductHeader = "X-Corvane-Version";
const char* const kStrapHeader = "X-Pellion-STRAP-Pubkey";
const char* const kStrapDHHeader = "X-Pellion-STRAP-DH-Pubkey";

// A whole decimal number, or false.
bool ParseDecimal(const std::string& text, long& value)
{
    // Without this test an empty text would pass as 0: strtol leaves end at the start, which is
    // already the terminating NUL. Here value is left untouched.
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    // Text left after the digits means failure, but value is already written: "45s" gives 45 and
    // false. A number too large for long comes back as LONG_MAX or LONG_MIN with true, so callers
    // must check the range themselves.
    return end != nullptr && *end == '\0';
}

// Empty, or at most 16 letters, digits, '-', '.' and '_'.
bool IsShortToken(const std::string& text)
{
    constexpr size_t kMaxTokenLength = 16;
    if (text.size() > kMaxTokenLength)
        return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char holds
    // for bytes above 127 where char is signed.
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

// The verbose warning of a public key the agent did not give.
void LogMissingStrapKey(const char* text)
{
    const std::string components = CAppLog::IsLogVerboseMessage(CUST_LOG_COMPONENT_STRAP, 1);
    if (!components.empty())
        CAppLog::LogVerboseMessage("populateStrapHeader", __FILE_NAME__, __LINE__, 'W', components, 1, "%s", text);
}
} // namespace

// The outcome is reported through result, not by an exception: callers must see 0 there before
// using the object.
ConnectIfc::ConnectIfc(long& result, ConnectProtocolType protocol, IConnectIfcCB* callback) : m_callback(callback)
{
    initConnectIfc(result, protocol);
}

ConnectIfc::~ConnectIfc()
{
    // The transport is declared before the flag pointers and the deadline, so by default it would
    // be destroyed after them; resetting it here ends it while the other members still exist.
    m_transport.reset();
    m_state = STATE_IDLE;
}

void ConnectIfc::initConnectIfc(long& result, ConnectProtocolType)
{
    // Set before the transport is built, so a constructor that leaves result alone counts as
    // failed.
    result = CONNECTIFC_ERROR_TRANSPORT_INIT;
    std::unique_ptr<CTransportCurlStatic> transport(new (std::nothrow) CTransportCurlStatic(result));
    // The two failures are told apart by the pointer. With nothrow new a null pointer means the
    // constructor did not run and result still holds the preset, so it is replaced by the memory
    // error; otherwise the constructor's own code is kept.
    if (!transport || result != 0) {
        if (!transport)
            result = CONNECTIFC_ERROR_MEMALLOC_FAILED;
        HVX_LOG_ERROR("CTransport", result);
        m_transport.reset();
        m_state = STATE_IDLE;
        return;
    }
    m_transport = std::move(transport);
    // The stored flags and deadline are handed over again because a transport made by a later call
    // starts without them; the setters reach just the transport that exists when they are called.
    m_transport->SetAbortFlags(m_pStopFlag, m_pCancelFlag);
    m_transport->SetAbortDeadline(m_abortDeadline);
    if (m_callback != nullptr)
        m_transport->m_pTransportCB = m_callback;
    long rc = m_transport->SetHttpUserAgent(PXUserAgent::GenerateUserAgent(PX_USERAGENT_CLIENT_LIBRARY));
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::setHttpUserAgent", rc);
        // From here on a failure leaves the transport in place, so a non-null transport alone does
        // not prove that initialization succeeded.
        result = rc;
        return;
    }
    rc = AddPersistentHeaders();
    if (rc != 0)
        HVX_LOG_ERROR("ConnectIfc::AddPersistentHeaders", rc);
    result = rc;
}

long ConnectIfc::AddPersistentHeaders()
{
    if (!m_transport)
        return CONNECTIFC_ERROR_NOT_INITIALIZED;
    // The last argument marks the header as persistent, unlike the key headers of
    // populateStrapHeader, which are added anew for a request.
    const long rc = m_transport->AddRequestHeader(kProductHeader, "1", true);
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::AddRequestHeader", rc);
    return rc;
}

void ConnectIfc::setAbortFlags(const std::atomic<bool>* stop, const std::atomic<bool>* cancel)
{
    // The members are kept even without a transport, so that initConnectIfc can pass them on when
    // it creates one. The pointers are borrowed and are read again by isAbortRequested.
    m_pStopFlag = stop;
    m_pCancelFlag = cancel;
    if (m_transport)
        m_transport->SetAbortFlags(stop, cancel);
}

void ConnectIfc::setAbortDeadline(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    m_abortDeadline = deadline;
    if (m_transport)
        m_transport->SetAbortDeadline(deadline);
}

bool ConnectIfc::isAbortRequested() const
{
    // A null pointer counts as a flag that is not set. The deadline plays no part in this answer;
    // it is given to the transport alone.
    return (m_pStopFlag != nullptr && m_pStopFlag->load()) || (m_pCancelFlag != nullptr && m_pCancelFlag->load());
}

void ConnectIfc::setHttpNotAllowed(bool notAllowed)
{
    // Passing false clears the flag but does not bring a transport back: operations keep returning
    // CONNECTIFC_ERROR_NOT_INITIALIZED until initConnectIfc has run again.
    m_httpNotAllowed = notAllowed;
    if (notAllowed)
        m_transport.reset();
}

bool ConnectIfc::IsHeaderValueSafe(const std::string& value, bool cookie)
{
    // A semicolon separates cookies within one header line, so a value containing one could add a
    // second cookie; that is why it is refused for cookie values alone.
    return CHttpHeader::IsSafeFieldValue(value) && (!cookie || value.find(';') == std::string::npos);
}

std::string ConnectIfc::WithoutQuery(const std::string& url)
{
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return url;
    // The search for "#" starts at the query, so the fragment behind it survives: "/a?x=1#f"
    // becomes "/a#f", and "/a?x=1" becomes "/a".
    const size_t fragment = url.find('#', query);
    return url.substr(0, query) + (fragment == std::string::npos ? std::string() : url.substr(fragment));
}

const CIPAddr& ConnectIfc::ChosenPeerAddress(const ConnectIfcData& data)
{
    return data.m_bUsePeerPrimaryAddr ? data.getPeerPrimaryAddr() : data.getPeerSecondaryAddr();
}

bool ConnectIfc::isDirect(const ConnectIfcData& data) const
{
    // The order of the tests matters: the proxy is looked at only when the record has one. A proxy
    // entry of type NONE counts as a direct connection too.
    return !data.hasProxy() || data.getProxy()->getProxyType() == PROXY_TYPE_NONE;
}

long ConnectIfc::setPeerAddressFromRecord(ConnectIfcData& data)
{
    // Needs a transport; sendRequest has tested for one. A zero address is an error here, while
    // initTransportData merely skips it, because a direct send needs the address and a send
    // through a proxy does not ask for it.
    const CIPAddr& address = ChosenPeerAddress(data);
    if (address.isZero())
        return CONNECTIFC_ERROR_NO_PEER_IP_ADDRESS_IN_CONNECTION_DATA;
    m_transport->SetPeerAddress(address);
    return 0;
}

long ConnectIfc::replaceHeader(const std::string& name, const std::string& value)
{
    // One line per name: a repeated switch or check must not stack copies.
    const long rc = m_transport->ReplaceRequestHeader(name, value);
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::ReplaceRequestHeader", rc);
    return rc;
}

long ConnectIfc::applyGroupURLCookie(const ConnectIfcData& data)
{
    if (!data.hasGroupURLCookie())
        return 0;
    // Checked as a plain header value, not as a cookie value, because storeGroupURLCookie keeps
    // the whole cookie field, which may carry attributes after semicolons.
    if (!IsHeaderValueSafe(data.getGroupURLCookie(), false)) {
        HVX_LOG_RC('E', "ConnectIfc::IsHeaderValueSafe", CONNECTIFC_ERROR_BAD_PARAMETER,
                   "The group URL cookie holds a line break or NUL; it is not sent.");
        // An unsafe cookie is dropped without failing the request, so 0 here does not mean that a
        // cookie was set.
        return 0;
    }
    const long rc = m_transport->SetGroupURLCookie(data.getGroupURLCookie());
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::SetGroupURLCookie", rc);
    return rc;
}

long ConnectIfc::initTransportData(ConnectIfcData& data, unsigned int& authTimeout)
{
    // Assigned before the first return, so the caller has a usable timeout on every path, errors
    // included.
    authTimeout = kDefaultAuthTimeout;
    if (!m_transport)
        return CONNECTIFC_ERROR_NOT_INITIALIZED;
    long rc = m_transport->SetPeerURL(data.getRequestURL(), true);
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::setPeerURL", rc);
        return rc;
    }
    m_transport->CachePeerURLAsOrigURL();
    const CIPAddr& address = ChosenPeerAddress(data);
    // A missing address is tolerated at this stage; sendRequest reports it later if the connection
    // turns out to be direct.
    if (!address.isZero())
        m_transport->SetPeerAddress(address);
    if ((rc = applyGroupURLCookie(data)) != 0)
        return rc;
    m_transport->SetUserCertSelectPrompt(false);
    // The certificate is cleared when the record has none, otherwise one set for an earlier
    // request would stay on the transport.
    if (data.getClientAuthCert() != nullptr)
        m_transport->SetClientCert(data.getClientAuthCert()->getClientCertificate());
    else
        m_transport->ClearClientCert();

    // Once authenticated, the preference is not read and the default of 30 seconds stands,
    // whatever the profile says.
    if (m_state == STATE_AUTHENTICATED)
        return 0;
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    std::string text;
    rc = preferences->getPreferenceValue(PREF_AUTHENTICATION_TIMEOUT, text);
    if (rc != 0) {
        HVX_LOG_RC('E', "PreferenceMgr::getPreferenceValue", rc, "AuthenticationTimeout");
        return rc;
    }
    long seconds = 0;
    // Both limits are allowed values: "10" and "120" are taken as they are, while "9", "121" and
    // "45s" fall back to 30 with a warning. None of these makes the call fail.
    if (ParseDecimal(text, seconds) && seconds >= kMinAuthTimeout && seconds <= kMaxAuthTimeout) {
        authTimeout = static_cast<unsigned int>(seconds);
    } else {
        // This number serves the warning text alone: for "45s" it is 45, for an empty text 0.
        if (!ParseDecimal(text, seconds))
            seconds = std::atoi(text.c_str());
        HVX_LOG_DEBUG('W',
                      "The authentication timeout configured in the profile (%i s) is outside the allowed range. "
                      "The default timeout will be used (%u s)",
                      static_cast<int>(seconds), kDefaultAuthTimeout);
    }
    return 0;
}

long ConnectIfc::changeHttpRequestType(ConnectIfcData& data, bool useGet)
{
    if (!m_transport)
        return CONNECTIFC_ERROR_NOT_INITIALIZED;
    // The record's opcode changes before the transport has accepted the method, so after an error
    // it already names the new one.
    data.setOpcode(useGet ? OPERATION_GET : OPERATION_POST);
    long rc = m_transport->SetUseHttpGet(useGet);
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::SetUseHttpGet", rc);
        return rc;
    }
    if (useGet) {
        // Stays empty when there are no credentials, and is still set below so that the body of an
        // earlier POST does not remain on the transport.
        SecureString<std::string> request;
        if (data.hasCredentials())
            request = getRequestString(data, "&", 1);
        rc = m_transport->SetRequestString(request);
        if (rc != 0) {
            HVX_LOG_ERROR("CTransport::SetRequestString", rc);
            return rc;
        }
        // Cleared only after the request string is built, because getRequestString reads this flag
        // to choose between the aggregate request and the credentials; clearing it earlier could
        // change the text sent.
        data.m_aggAuthFlag.clear();
        return 0;
    }
    rc = m_transport->SetRequestString(data.m_aggAuthRequest);
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::SetRequestString", rc);
        return rc;
    }
    // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wrestrict"
    #endif
    // The flag lives in the record as well as in the header: while it is set and the aggregate
    // request is not empty, getRequestString returns that request instead of the credentials.
    data.m_aggAuthFlag = "1";
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic pop
    #endif
    return replaceHeader(kAggAuthHeader, data.m_aggAuthFlag);
}

SecureString<std::string> ConnectIfc::getRequestString(ConnectIfcData& data, const char* separator, int encode)
{
    // Both must be present. A stored aggregate request without the flag is passed over and the
    // credentials are used.
    if (!data.m_aggAuthRequest.empty() && !data.m_aggAuthFlag.empty())
        return SecureString<std::string>(data.m_aggAuthRequest);
    return getRequestStringFromCredentials(data, separator, encode);
}

// Joins the credentials in the order getCredentialNames gives them. With separator "&", u holding
// x and p holding y become "u=x&p=y". Having no credentials yields an empty string, and a null
// separator joins the pairs with nothing between them.
SecureString<std::string> ConnectIfc::getRequestStringFromCredentials(ConnectIfcData& data, const char* separator,
                                                                      int encode)
{
    SecureString<std::string> result;
    if (!data.hasCredentials())
        return result;
    std::list<std::string> names;
    data.getCredentialNames(names);
    bool first = true;
    for (const std::string& name : names) {
        // The separator goes in front of each pair but the first, so the text neither starts nor
        // ends with one.
        if (!first)
            result += std::string(separator != nullptr ? separator : "");
        first = false;
        SecureString<std::string> value(data.getCredentialValue(name));
        // Encoding keeps a "&" or "=" inside a name or value from being read as part of the
        // syntax; without it the text is copied as it is.
        if (encode != 0) {
            result += CURIUtility::URIEncoder(name);
            result += std::string("=");
            // The encoded value is as secret as the plain one, so it gets a SecureString too.
            SecureString<std::string> encoded(CURIUtility::URIEncoder(value));
            result += encoded;
        } else {
            result += name;
            result += std::string("=");
            result += value;
        }
    }
    return result;
}

void ConnectIfc::populateStrapHeader(const std::string& publicKey, const std::string& dhPublicKey)
{
    if (!m_transport)
        return;
    const struct {
        const std::string& key;
        const char* header;
        bool dh;
    } keys[] = {{publicKey, kStrapHeader, false}, {dhPublicKey, kStrapDHHeader, true}};
    // The two keys are handled independently: a missing or refused one does not keep the other
    // from being sent, and no failure reaches the caller.
    for (const auto& entry : keys) {
        if (entry.key.empty()) {
            LogMissingStrapKey(entry.dh ? "STRAP DH Public key not set" : "STRAP Public key not set");
            continue;
        }
        // The old line goes before the new key is checked, so a refused key does not leave the
        // previous one in its place, and repeated sends do not stack copies.
        m_transport->RemoveLastFromRequestHeader(entry.header);
        if (!IsHeaderValueSafe(entry.key, false)) {
            HVX_LOG_RC('E', "ConnectIfc::IsHeaderValueSafe", CONNECTIFC_ERROR_BAD_PARAMETER,
                       "The agent's key for %s holds a line break or NUL; it is not sent.", entry.header);
            continue;
        }
        if (entry.dh)
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STRAP, 1, "Sending DH public key in header: %s", entry.key.c_str());
        else
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STRAP, 1, "Sending public key in header: %s", entry.key.c_str());
        const long rc = m_transport->AddRequestHeader(entry.header, entry.key, false);
        if (rc != 0)
            HVX_LOG_ERROR("CTransport::AddRequestHeader", rc);
    }
}

void ConnectIfc::SetAggregateAuthFlag(ConnectIfcData& data, const CHttpHeaderResponse& header)
{
    // The number of fields decides: two or more are ambiguous and clear the flag, while none gives
    // an empty value, which passes IsShortToken and so clears the flag as well.
    const size_t count = header.getGenericFieldCount(kAggAuthHeader);
    if (count > 1) {
        CAppLog::LogMessage(MID_QRNAPI_MULTIPLE_HTTP_FIELDS_NOT_EXPECTED, kAggAuthHeader);
        data.m_aggAuthFlag.clear();
        return;
    }
    const std::string value = count == 1 ? header.getUniqueGenericFieldValue(kAggAuthHeader) : std::string();
    // The flag goes back in later request headers and to the agent: only a
    // short token is taken, anything else counts as no flag.
    if (!IsShortToken(value)) {
        HVX_LOG_DEBUG('E', "The secure gateway sent an %s field that is not a short token; it is ignored.",
                      kAggAuthHeader);
        data.m_aggAuthFlag.clear();
        return;
    }
    data.m_aggAuthFlag = value;
}

bool ConnectIfc::getCookie(CookieType type, std::string& value)
{
    // The type indexes sm_cookieStrs, so the range test also guards the array access. When nothing
    // is found, value keeps what the caller had in it.
    if (!m_transport || type < COOKIE_AUTH || type > COOKIE_CLIENT_CERT_AUTH_FAILED)
        return false;
    const CHttpHeaderResponse& header = m_transport->GetResponseHeader();
    if (header.empty() || header.getCookieCount() == 0)
        return false;
    const std::string prefix = sm_cookieStrs[type];
    bool found = false;
    std::vector<std::string> cookies = header.getCookies();
    for (const std::string& field : cookies) {
        size_t start = 0;
        // Walks the pieces between semicolons. For "gatrel=abc; path=/" the first piece is
        // "gatrel=abc", with "=" at position 6, and the value becomes "abc". A field ending in a
        // semicolon leaves one empty last piece, which matches nothing.
        while (start <= field.size()) {
            const size_t end = field.find(';', start);
            std::string attribute = field.substr(start, end == std::string::npos ? std::string::npos : end - start);
            TrimWhiteSpace(attribute);
            const size_t equals = attribute.find('=');
            // The "=" in the first two prefixes keeps "gatrelc=" from matching "gatrel=". An
            // attribute with nothing after the "=" counts as absent, so an empty cookie does not
            // replace a value found earlier.
            if (attribute.compare(0, prefix.size(), prefix) == 0 && equals != std::string::npos &&
                equals + 1 < attribute.size()) {
                // An earlier field may have filled value already; that secret is reset before the
                // new one takes its place.
                SecureString<std::string>::Reset(value);
                value = attribute.substr(equals + 1);
                found = true;
                SecureString<std::string>::Reset(attribute);
                // Leaves just this field; later fields are still searched, which is how the last
                // one wins.
                break;
            }
            SecureString<std::string>::Reset(attribute);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    // These are copies of session cookies, so they are reset before their memory is given back.
    for (std::string& field : cookies)
        SecureString<std::string>::Reset(field);
    return found;
}

bool ConnectIfc::hasCookie(CookieType type)
{
    SecureString<std::string> value;
    return getCookie(type, value);
}

void ConnectIfc::convertContentTypeToXML(ConnectIfcData& data)
{
    if (!m_transport)
        return;
    const CHttpHeaderResponse& header = m_transport->GetResponseHeader();
    // HTML and plain text are deliberately handled as XML along with real XML. A type that is
    // neither one of these nor PKCS12 leaves the record's content type as it was.
    if (header.isContentTypeHTML() || header.isContentTypeXML() || header.isContentTypePLAINTEXT()) {
        data.m_contentType = CONTENT_XML;
        return;
    }
    if (!header.isContentTypePKCS12())
        return;
    data.m_contentType = CONTENT_PKCS12;
    CWipedBuffer blob = m_transport->TakeResponseData();
    // The old blob goes before the early returns below, so an empty body or a failed allocation
    // does not leave the previous response's data under the new content type. Readers must
    // therefore expect CONTENT_PKCS12 without a blob.
    data.clearResponseBlob();
    if (blob.size() == 0)
        return;
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[blob.size()]);
    if (!copy) {
        HVX_LOG_ERROR("new", CONNECTIFC_ERROR_MEMALLOC_FAILED);
        return;
    }
    std::copy(blob.data(), blob.data() + blob.size(), copy.get());
    data.m_pResponseBlob = std::move(copy);
    data.m_responseBlobLength = static_cast<unsigned>(blob.size());
}

void ConnectIfc::TrimWhiteSpace(std::string& text) { CHttpHeader::TrimWhiteSpace(text); }

long ConnectIfc::sendRequest(ConnectIfcData& data, const std::string& url, int receiveTimeout, bool useClientCert,
                             bool useGet, const std::string& requestString)
{
    if (!m_transport)
        return CONNECTIFC_ERROR_NOT_INITIALIZED;
    if (url.empty())
        return CONNECTIFC_ERROR_HOST_NOT_SPECIFIED;
    long rc = m_transport->SetPeerURL(url, true);
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::setPeerURL", rc);
        return rc;
    }
    // Through a proxy the address and proxy settings already on the transport are left alone; a
    // direct request needs the gateway's address and turns the proxy off.
    if (isDirect(data)) {
        rc = setPeerAddressFromRecord(data);
        if (rc != 0)
            return rc;
        rc = m_transport->SetNoProxy();
        if (rc != 0) {
            HVX_LOG_ERROR("CTransport::SetNoProxy", rc);
            return rc;
        }
    }
    if ((rc = m_transport->SetUseHttpGet(useGet)) != 0) {
        HVX_LOG_ERROR("CTransport::SetUseHttpGet", rc);
        return rc;
    }
    if ((rc = m_transport->SetReceiveTimeout(receiveTimeout)) != 0) {
        HVX_LOG_ERROR("CTransport::SetReceiveTimeout", rc);
        return rc;
    }
    if ((rc = m_transport->SetRequestString(requestString)) != 0) {
        HVX_LOG_ERROR("CTransport::SetRequestString", rc);
        return rc;
    }
    // Three cases: certificate not wanted, so it is removed; wanted and in the record, so it is
    // set; wanted but not in the record, so the transport keeps what it has.
    if (!useClientCert)
        m_transport->SetClientCert(nullptr);
    else if (data.getClientAuthCert() != nullptr)
        m_transport->SetClientCert(data.getClientAuthCert()->getClientCertificate());
    // Read from the record at each send, so keys the agent supplied since the last request are
    // used.
    populateStrapHeader(data.m_strapPubKey, data.m_strapDHPubKey);
    rc = m_transport->SendRequest();
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::SendRequest", rc);
        return rc;
    }
    // Reached only after a successful transfer; a failed one leaves the record's earlier
    // thumbprint in place.
    data.setServerCertThumbprint(m_transport->GetPeerCertThumbprint());
    return 0;
}

void ConnectIfc::notifyAcceptableServer(ConnectIfcData& data)
{
    const CIPAddr& address = ChosenPeerAddress(data);
    if (address.isZero() || m_callback == nullptr)
        return;
    // The notice is best effort: a refusal by the callback is logged as a warning and does not
    // change the outcome of the exchange.
    const long rc = m_callback->NotifyAgentOfAcceptableServerCert(address);
    if (rc != 0)
        HVX_LOG_RC('W', "IConnectIfcCB::NotifyAgentOfAcceptableServerCert", rc, nullptr);
}

void ConnectIfc::storeGroupURLCookie(ConnectIfcData& data)
{
    if (!m_transport)
        return;
    std::vector<std::string> cookies = m_transport->GetResponseHeader().getCookies();
    for (std::string& cookie : cookies) {
        // The match is a plain substring search over the whole field, and the whole field is
        // stored, attributes included. With several matches the setter is called for each in turn.
        if (cookie.find("tg=0") != std::string::npos)
            data.setGroupURLCookie(cookie);
        SecureString<std::string>::Reset(cookie);
    }
}
