/*
 * Keeps the state of one connection exchange and carries it to and from another process as a TLV
 * message. Setters split addresses into URL, query and posture token; populateTlvFromData writes
 * the record out attribute by attribute, and populateDataFromTlv resets the record before filling
 * it from an answer. The writer leaves out what is not set, such as the proxy or the blob, and the
 * reader takes a missing attribute as no value, so the two must change together. Secrets are wiped
 * where they are dropped, and a lock shared by all records guards the fields that have locking
 * accessors.
 */
#include "gateway/ConnectIfcData.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/lBase64.h"
#include "crypto/COpenSSLHash.h"
#include "crypto/CertResultCodes.h"
#include "gateway/AggAuth.h"
#include "gateway/CertObj.h"
#include "ipc/CConnectIfcDataTLV.h"

// The lock is static, so all records share it. The accessors hold it for one field at a time: a
// reader gets a whole string or flag, but several calls in a row give no consistent snapshot of
// the record.
CManualLock ConnectIfcData::sm_ConnectIfcDataLock(500);

namespace {

const char* const kDefaultPostureText = "Contact your IT administrator for more assistance.";
const char* const kDefaultQdkWaitUrl = "/+VLTRE+/prelvik/wait.html";
const std::string kTokenTag = "qdktoken=";
// Counts and blob lengths are 16-bit on the wire.
constexpr size_t kMaxWireCount = 0xFFFF;
// Room for one protected proxy credential.
constexpr unsigned kProxyBlobCapacity = 512;

// For plain strings that held a secret. clear() makes no promise to overwrite the characters, so
// it is no substitute here.
void WipeText(std::string& text) { SecureString<std::string>::Reset(text); }

// The text before the first '#'; the first later part that starts with the
// token tag gives the posture token.
std::string SplitPostureToken(const std::string& text, std::string& token)
{
    // For "host/path#a#qdktoken=abc#b" the first hash is at 9. The part "a" does not match, the
    // part "qdktoken=abc" does, so token becomes "abc" and "host/path" is returned. The part "b"
    // is not looked at.
    const size_t hash = text.find('#');
    // Without a '#' the token stays as the caller passed it in. setHost and setURL rely on this to
    // keep a token they already have.
    if (hash == std::string::npos)
        return text;
    size_t start = hash + 1;
    while (true) {
        const size_t end = text.find('#', start);
        // After a trailing '#', start equals the text's size. substr allows that position and
        // yields an empty part, which simply does not match.
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // compare cuts its count to the length of the part, so a part shorter than the tag is a
        // mismatch and not an error.
        if (part.compare(0, kTokenTag.size(), kTokenTag) == 0) {
            token = part.substr(kTokenTag.size());
            break;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // All parts after the first '#' are dropped from the address, also when none of them carries
    // the tag.
    return text.substr(0, hash);
}

std::string AddressText(const CIPAddr& address)
{
    // A zero address becomes empty text. readAddress leaves the address at its default for empty
    // text, so an unset address is still unset after a round trip.
    return address.isZero() ? std::string() : std::string(address.getIPAddrStr());
}

// text without its query (a fragment stays), and the query without its "?".
void SplitQuery(const std::string& text, std::string& rest, SecureString<std::string>& query)
{
    // For "h/p?a=1#f" the '?' is at 3 and the '#' at 7, so query becomes "a=1" and rest becomes
    // "h/p#f".
    const size_t fragment = text.find('#');
    const size_t start = text.find('?');
    // A '?' behind the '#' belongs to the fragment and starts no query. In this case query is not
    // written, so callers pass in a fresh one.
    if (start == std::string::npos || (fragment != std::string::npos && fragment < start)) {
        rest = text;
        return;
    }
    // The query ends at the fragment if there is one. The fragment has to stay in rest because
    // setURL looks for the posture token there.
    const size_t end = fragment == std::string::npos ? text.size() : fragment;
    query = SecureString<std::string>(text.substr(start + 1, end - start - 1));
    rest = text.substr(0, start) + text.substr(end);
}

URL ParsedUrl(const std::string& text)
{
    URL parsed;
    // Empty text never reaches the parser and gives a default URL.
    if (!text.empty())
        parsed.setURL(text);
    return parsed;
}

} // namespace

// The first failing setter ends the writing, named in the log.
#define HVX_WRITE(setter, ...)                                                 \
    do {                                                                       \
        const long rc_ = message.setter(__VA_ARGS__);                          \
        if (rc_ != 0) {                                                        \
            HVX_LOG_ERROR("CConnectIfcDataTLV::" #setter, rc_);                \
            return rc_;                                                        \
        }                                                                      \
    } while (0)

// An absent attribute leaves the field as reset left it; any other failure
// ends the reading, named in the log. The value is in value_.
#define HVX_READ(getter, Type, store)                                          \
    do {                                                                       \
        Type value_{};                                                         \
        const long rc_ = message.getter(value_);                               \
        if (rc_ == 0) {                                                        \
            store;                                                             \
        } else if (rc_ != TLV_ERROR_NO_ATTRIBUTE) {                            \
            HVX_LOG_ERROR("CConnectIfcDataTLV::" #getter, rc_);                \
            return rc_;                                                        \
        }                                                                      \
    } while (0)

// A record starts with an error code already set, so one that no step has reported on does not
// look successful. Both posture texts start with the same default that their reset methods
// restore.
ConnectIfcData::ConnectIfcData()
    : m_lastErrorCode(GLOBAL_ERROR_UNEXPECTED), m_qdkErrorText(kDefaultPostureText),
      m_posturonText(kDefaultPostureText)
{
}

// Runs the default constructor first, so the fields copyFrom leaves alone have defined starting
// values.
ConnectIfcData::ConnectIfcData(const ConnectIfcData& other) : ConnectIfcData() { copyFrom(other); }

ConnectIfcData& ConnectIfcData::operator=(const ConnectIfcData& other)
{
    // The check is required: copyFrom clears the credentials and the blob before it reads the
    // source, so a self-assignment would lose both.
    if (this != &other)
        copyFrom(other);
    return *this;
}

ConnectIfcData::~ConnectIfcData()
{
    // This takes the static lock, so a record must not outlive sm_ConnectIfcDataLock. That matters
    // for records with static storage in other source files, where the order of destruction is not
    // fixed.
    clearAggAuthData();
    clearResponseBlob();
    WipeText(m_ssoSessionId);
    WipeText(m_ssoSessionIdBase64);
}

// Only the fields that describe the request and its answer travel with a
// copy; the posture event always stays with its own record.
void ConnectIfcData::copyFrom(const ConnectIfcData& other)
{
    // A new field travels with a copy only if it is added here. Fields not listed, such as the
    // last error code, the SSO values and the protocol settings, keep the target's own values on
    // assignment.
    m_lastError = other.m_lastError;
    m_configCookie = other.m_configCookie;
    m_groupURLCookie = other.m_groupURLCookie;
    m_authCookie = other.m_authCookie;
    m_responseString = other.m_responseString;
    m_certMatchPattern = other.m_certMatchPattern;
    m_enrollmentCAHref = other.m_enrollmentCAHref;
    m_responseType = other.m_responseType;
    m_opcode = other.m_opcode;
    m_serverCertThumbprint = other.m_serverCertThumbprint;
    // Only the pointer is copied, so both records refer to the same certificate object.
    m_pClientAuthCert = other.m_pClientAuthCert;
    m_clientCertThumbprint = other.m_clientCertThumbprint;
    // The proxy is duplicated because each record owns its own. A source without a proxy also
    // removes the one held here.
    m_pProxy = other.m_pProxy ? std::make_unique<ProxyIfc>(*other.m_pProxy) : nullptr;
    m_url = other.m_url;
    m_urlQuery = other.m_urlQuery;
    m_origURL = other.m_origURL;
    m_peerPrimaryAddr = other.m_peerPrimaryAddr;
    m_peerSecondaryAddr = other.m_peerSecondaryAddr;
    m_bUsePeerPrimaryAddr = other.m_bUsePeerPrimaryAddr;
    m_tunnelScope = other.m_tunnelScope;
    m_cachedProxyString = other.m_cachedProxyString;
    // emplace removes and replaces nothing, so without the clear the target's former credentials
    // would mix with the new ones.
    m_credentials.clear();
    for (const auto& [name, value] : other.m_credentials)
        m_credentials.emplace(name, value);
    m_bNewConnectionNeeded = other.m_bNewConnectionNeeded;
    m_bUseEnrollmentCA = other.m_bUseEnrollmentCA;
    m_contentType = other.m_contentType;
    // Wipes the old blob and sets the length to 0 before anything is allocated. If the allocation
    // throws, the record holds no blob and a length of 0, which still agree; the length is set
    // only after the bytes are in place.
    clearResponseBlob();
    if (other.m_responseBlobLength != 0 && other.m_pResponseBlob) {
        m_pResponseBlob = std::make_unique<unsigned char[]>(other.m_responseBlobLength);
        std::memcpy(m_pResponseBlob.get(), other.m_pResponseBlob.get(), other.m_responseBlobLength);
        m_responseBlobLength = other.m_responseBlobLength;
    }
    m_destFilePath = other.m_destFilePath;
    m_qdkToken = other.m_qdkToken;
    m_qdkTicket = other.m_qdkTicket;
    m_qdkStubURL = other.m_qdkStubURL;
    m_qdkStartURL = other.m_qdkStartURL;
    m_qdkTokenVerified = other.m_qdkTokenVerified;
    m_processedQDKData = other.m_processedQDKData;
    m_verifyQDKTokenOnly = other.m_verifyQDKTokenOnly;
    m_bIsGUI = other.m_bIsGUI;
    m_connectMessageResult = other.m_connectMessageResult;
    m_bAgentResponseReceived = other.m_bAgentResponseReceived;
    m_pid = other.m_pid;
    m_aggAuthRequest = other.m_aggAuthRequest;
    m_aggAuthFlag = other.m_aggAuthFlag;
    m_bIsSBL = other.m_bIsSBL;
    m_bProxyNotAllowedWithAlwaysOn = other.m_bProxyNotAllowedWithAlwaysOn;
    m_bProxyMayBeRequired = other.m_bProxyMayBeRequired;
    m_hashAlgorithm = other.m_hashAlgorithm;
    m_hashAlgorithmName = other.m_hashAlgorithmName;
    m_multiCertRequestData = other.m_multiCertRequestData;
    m_strapPubKey = other.m_strapPubKey;
    m_strapDHPubKey = other.m_strapDHPubKey;
    m_sgFriendlyHostName = other.m_sgFriendlyHostName;
}

void ConnectIfcData::reset()
{
    // Some fields outlive a reset: the original URL, the certificate thumbprints, the client
    // certificate, the process id, the last error code and m_aggAuthRequest, among others.
    // populateDataFromTlv starts with this call, so for an attribute that is absent those fields
    // keep their earlier value.
    m_lastError.clear();
    m_configCookie.clear();
    m_groupURLCookie.clear();
    clearAuthCookie();
    m_availableVersion.clear();
    clearResponseString();
    m_certMatchPattern.clear();
    m_enrollmentCAHref.clear();
    // This value also means that no response has been classified yet. setResponseString trims its
    // text only while the type is RESPONSE_FAILED.
    m_responseType = RESPONSE_FAILED;
    m_opcode = OPERATION_GET;
    m_bClientAuthCertNeeded = false;
    m_bClientCertAuthFailed = false;
    m_pProxy.reset();
    m_url.clear();
    Secret::Reset(static_cast<std::string&>(m_urlQuery));
    m_peerPrimaryAddr.setDefaultValues();
    m_peerSecondaryAddr.setDefaultValues();
    m_bUsePeerPrimaryAddr = true;
    m_tunnelScope = VPN_TUNNEL_SCOPE_UNDEFINED;
    m_cachedProxyString.clear();
    m_bDetermineProxy = false;
    m_credentials.clear();
    m_contentType = CONTENT_UNKNOWN;
    clearResponseBlob();
    m_destFilePath.clear();
    clearQDKData();
    // This and the other calls below that go through locking setters each take and release the
    // lock. The caller therefore must not wrap reset in that lock without checking that it can be
    // taken twice by one thread.
    resetQdkErrorText();
    resetPosturonText();
    m_qdkTokenVerified = 0;
    m_processedQDKData = 0;
    m_verifyQDKTokenOnly = 0;
    clearUseQdkApi();
    m_bUserPromptDisplayed = false;
    resetQDKApiState();
    // The event's name is derived from the token cleared above, so an event left in place would
    // belong to a token this record no longer holds.
    removeQDKEvent();
    m_qdkEventFired = 0;
    m_protocolVersion = PROTOCOL_VERSION_UNKNOWN;
    m_bCertAuthTimedOut = false;
    m_bProxyNotAllowedWithAlwaysOn = false;
    m_bProxyMayBeRequired = false;
    clearSsoSessionId();
    clearSsoSessionIdBase64();
    m_ssoSessionIdHash.clear();
    m_ssoLoginURL.clear();
    m_ssoLoginFinalURL.clear();
    m_ssoTokenCookieName.clear();
    m_ssoErrorCookieName.clear();
    m_bMultiCertRequested = false;
    m_bMultiCertAuthRequired = false;
    m_certificatePins.clear();
    m_authIdleTimeout = 0;
    m_strapPubKey.clear();
    m_strapDHPubKey.clear();
    m_sgFriendlyHostName.clear();
}

std::string ConnectIfcData::GetResponseTypeString(ResponseType type)
{
    // The position in the table is the numeric value of the type, so entries must not be moved or
    // removed. The null entries hold the places of values 15 to 18 and 28 to 32, which have no
    // text.
    static const char* const kNames[] = {"failed",
                                         "connected",
                                         "request client cert",
                                         "request client cert pin",
                                         "request proxy auth",
                                         "user authenticated",
                                         "downloader success",
                                         "update file success",
                                         "QDK stub success",
                                         "QDK failed",
                                         "QDK token valid",
                                         "QDK event fired",
                                         "QDK bypass success",
                                         "host unreachable",
                                         "server cert error",
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         "not supported by profile settings",
                                         "DNS resolution failed",
                                         "no acceptable source address available",
                                         "IPv6 connnection not supported",
                                         "no network connectivity",
                                         "internal error",
                                         "Captive Portal detected",
                                         "local proxy connection not allowed",
                                         "Waiting for the authentication.",
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         "connect already pending"};
    // The bound is tested before the entry is read, because populateDataFromTlv casts any 16-bit
    // number to this type. The table has 34 entries, so 34 and above give "undefined", and so does
    // a gap such as 15.
    if (type >= sizeof(kNames) / sizeof(kNames[0]) || kNames[type] == nullptr)
        return "undefined";
    return kNames[type];
}

std::string ConnectIfcData::GetContentTypeString(ContentType type)
{
    static const char* const kNames[] = {"xml", "html", "pkcs12", "text", "unknown"};
    // The type can come from a message as any 16-bit number. The table ends at 4, so 5 and above
    // must not be used as an index.
    if (type >= sizeof(kNames) / sizeof(kNames[0]))
        return "undefined";
    return kNames[type];
}

void ConnectIfcData::setLastError(const char* text, long code, bool captivePortal)
{
    // A null text means there is no message. It also drops the captive portal mark, whatever the
    // caller passed for it.
    if (text == nullptr) {
        m_lastError.clear();
        captivePortal = false;
    } else {
        m_lastError = text;
    }
    // The code is stored for a null text too, so an empty error text does not imply a code of
    // zero.
    m_lastErrorCode = code;
    m_bLastErrorCaptivePortal = captivePortal;
}

void ConnectIfcData::setAuthCookie(const std::string& value)
{
    // The old cookie goes before value is read, so value must not be a reference to m_authCookie
    // itself.
    clearAuthCookie();
    m_authCookie = Secret(value);
}

// Until the exchange classifies a response, anything before its first '<'
// is noise that would break the XML parser.
void ConnectIfcData::setResponseString(const std::string& text)
{
    clearResponseString();
    // Text is stored whole when it is empty, when a response type has been set, or when it already
    // starts with '<'. What remains is unclassified text with something in front of the markup.
    if (text.empty() || m_responseType != RESPONSE_FAILED || text[0] == '<') {
        m_responseString = Secret(text);
        return;
    }
    // The text goes through AggAuth::Mask before it is logged. Keep that step, since a response is
    // held as a Secret and should not reach the log as it came.
    HVX_LOG_RC('E', "ConnectIfcData::setResponseString", GLOBAL_ERROR_UNEXPECTED,
               "Incorrectly constructed response string.\n%s", AggAuth::Mask(text).c_str());
    // For "12ab<x/>" start is 4 and the last 4 of the 8 characters, "<x/>", are kept. If there is
    // no '<' at all, the response string stays empty.
    const size_t start = text.find('<');
    if (start != std::string::npos)
        m_responseString = Secret(text.c_str() + start, text.size() - start);
}

bool ConnectIfcData::setOpcode(Operation opcode)
{
    // An operation other than these two is refused and the record keeps the one it had.
    if (opcode != OPERATION_GET && opcode != OPERATION_POST)
        return false;
    m_opcode = opcode;
    return true;
}

void ConnectIfcData::setHost(const std::string& text)
{
    // The old query belonged to the former address and would otherwise be added to the new one by
    // getRequestURL.
    Secret::Reset(static_cast<std::string&>(m_urlQuery));
    // The token goes straight into m_qdkToken. An address without the tag leaves the earlier token
    // in place.
    const std::string address = SplitPostureToken(text, m_qdkToken);
    const long rc = m_url.setURL(address);
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "Failed to parse URL %s.", address.c_str());
        // Text the parser refuses is kept as a bare host without a scheme. The clear comes first,
        // so that no part of the old or half-parsed URL is left beside the host.
        m_url.clear();
        m_url.m_protocol = URL::PROTOCOL_NO_SCHEME;
        m_url.m_host = address;
    }
}

void ConnectIfcData::setURL(const std::string& text)
{
    Secret::Reset(static_cast<std::string&>(m_urlQuery));
    // Starts from the current token because SplitPostureToken writes it only when it finds the
    // tag. A URL without the tag thus keeps the token.
    std::string token = m_qdkToken;
    const std::string address = SplitPostureToken(text, token);
    m_url.setURL(address);
    m_qdkToken = token;
}

void ConnectIfcData::setRequestURL(const std::string& text)
{
    std::string rest;
    Secret query;
    SplitQuery(text, rest, query);
    setURL(rest);
    // Must follow setURL, which resets m_urlQuery. In the other order the new query would be lost.
    m_urlQuery = query;
}

void ConnectIfcData::setRequestLocation(const std::string& location)
{
    std::string rest;
    Secret query;
    SplitQuery(location, rest, query);
    setLocation(rest);
    // Assigned after setLocation, so the query of this location is the one that remains, and a
    // location without a query leaves none.
    m_urlQuery = query;
}

std::string ConnectIfcData::getRequestURL() const
{
    std::string url = getURL();
    if (m_urlQuery.length() != 0) {
        // If the URL has a query of its own, the stored one is appended to it with '&', since a
        // second '?' would not separate parameters.
        url += url.find('?') == std::string::npos ? "?" : "&";
        url += static_cast<const std::string&>(m_urlQuery);
    }
    return url;
}

void ConnectIfcData::setOrigURL(const std::string& text) { m_origURL = ParsedUrl(text); }

long ConnectIfcData::updateHostAddresses(const std::string& primary, const std::string& secondary)
{
    // Both addresses are dropped before any check, so a failed update cannot leave the addresses
    // of an earlier host in use.
    m_peerPrimaryAddr.setDefaultValues();
    m_peerSecondaryAddr.setDefaultValues();
    // The primary address is required. The secondary is optional, and without it the call succeeds
    // with that address at its default.
    if (primary.empty()) {
        HVX_LOG_DEBUG('E', "Primary IP address is not available.");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    // Parsed into a local and assigned only on success, so the member never holds a half-parsed
    // address.
    CIPAddr address;
    long rc = address.setIPAddress(primary.c_str());
    // Text that is no address is reported as a bad parameter, while other failures keep their own
    // code, so a caller can tell bad input from the rest.
    if (rc == IPADDR_ERROR_INVALID_IP_ADDRESS) {
        HVX_LOG_DEBUG('E', "Invalid primary address %s", primary.c_str());
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("CIPAddr", rc);
        return rc;
    }
    m_peerPrimaryAddr = address;
    if (secondary.empty())
        return 0;
    // If the secondary address fails, the call returns an error but the primary address set above
    // stays.
    CIPAddr second;
    rc = second.setIPAddress(secondary.c_str());
    if (rc == IPADDR_ERROR_INVALID_IP_ADDRESS) {
        HVX_LOG_DEBUG('E', "Invalid secondary address %s", secondary.c_str());
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("CIPAddr::setIPAddress", rc);
        return rc;
    }
    m_peerSecondaryAddr = second;
    return 0;
}

void ConnectIfcData::addCredential(const std::string& name, const std::string& value)
{
    // emplace does not overwrite an entry that exists. To change the value of a name, its old
    // entry has to go first.
    m_credentials.emplace(name, Secret(value));
}

void ConnectIfcData::getCredentialNames(std::list<std::string>& names) const
{
    // The names are appended, so whatever the caller's list already holds stays in it.
    for (const auto& entry : m_credentials)
        names.push_back(entry.first);
}

const std::string& ConnectIfcData::getCredentialValue(const std::string& name) const
{
    // The result refers to the stored entry, or to m_emptyValue for an unknown name, so it is
    // valid only until the credentials are cleared by a reset or an assignment. A name without an
    // entry and a name with an empty value look the same to the caller.
    const auto found = m_credentials.find(name);
    return found == m_credentials.end() ? m_emptyValue : found->second;
}

void ConnectIfcData::getCredentialMapCopy(CredentialMap& copy) const
{
    // Adds to the caller's map without clearing it, and emplace does not overwrite entries already
    // there.
    for (const auto& [name, value] : m_credentials)
        copy.emplace(name, value);
}

// The blob may be a PKCS#12 file with its key.
void ConnectIfcData::clearResponseBlob()
{
    // The bytes have to be wiped before the buffer is released, as they cannot be reached
    // afterwards. The length goes to 0 with the pointer, because other methods test both.
    if (m_pResponseBlob && m_responseBlobLength != 0)
        CWipedBuffer::Wipe(m_pResponseBlob.get(), m_responseBlobLength);
    m_pResponseBlob.reset();
    m_responseBlobLength = 0;
}

bool ConnectIfcData::hasQDKData() const
{
    // All four values are needed; one missing value makes the set unusable. clearQDKData empties
    // the same four, so this is false after it.
    return !m_qdkToken.empty() && !m_qdkTicket.empty() && !m_qdkStubURL.empty() && !m_qdkStartURL.empty();
}

void ConnectIfcData::clearQDKData()
{
    m_qdkToken.clear();
    m_qdkTicket.clear();
    m_qdkStubURL.clear();
    m_qdkStartURL.clear();
}

// An empty wait URL stands for the built-in page. Neither reset nor clearQDKData touches
// m_qdkWaitURL, so a URL once set stays in force.
std::string ConnectIfcData::getQDKWaitUrl() const { return m_qdkWaitURL.empty() ? kDefaultQdkWaitUrl : m_qdkWaitURL; }

void ConnectIfcData::setQdkErrorText(const std::string& text)
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    m_qdkErrorText = text;
}

// Goes through the setter and does not take the lock itself, so it is acquired only once.
void ConnectIfcData::resetQdkErrorText() { setQdkErrorText(kDefaultPostureText); }

std::string ConnectIfcData::getQdkErrorText() const
{
    // Returns a copy, which is made while the guard is still alive. A reference would be read by
    // the caller after the lock is released.
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    return m_qdkErrorText;
}

void ConnectIfcData::setPosturonText(const std::string& text)
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    m_posturonText = text;
}

void ConnectIfcData::resetPosturonText() { setPosturonText(kDefaultPostureText); }

std::string ConnectIfcData::getPosturonText() const
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    return m_posturonText;
}

void ConnectIfcData::setUseQdkApi()
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    m_bUseQdkApi = true;
}

void ConnectIfcData::clearUseQdkApi()
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    m_bUseQdkApi = false;
}

bool ConnectIfcData::getUseQdkApi() const
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    return m_bUseQdkApi;
}

void ConnectIfcData::setQdkApiInitialized()
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    m_bQdkApiInitialized = true;
}

void ConnectIfcData::clearQdkApiInitialized()
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    m_bQdkApiInitialized = false;
}

bool ConnectIfcData::isQdkApiInitialized() const
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    return m_bQdkApiInitialized;
}

void ConnectIfcData::setQDKApiState(QDKApiStateType state)
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    m_qdkApiState = state;
}

void ConnectIfcData::resetQDKApiState() { setQDKApiState(QDK_API_STATE_NONE); }

QDKApiStateType ConnectIfcData::getQDKApiState() const
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    return m_qdkApiState;
}

void ConnectIfcData::setCertAuthTimedOut(bool value)
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    m_bCertAuthTimedOut = value;
}

bool ConnectIfcData::isCertAuthTimedOut() const
{
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    return m_bCertAuthTimedOut;
}

void ConnectIfcData::clearAggAuthData()
{
    // The wipe runs under the shared lock, so the caller should not already hold it.
    CManualLockGuard guard(sm_ConnectIfcDataLock);
    WipeText(m_aggAuthRequest);
}

std::string ConnectIfcData::getQDKEventName() const
{
    // The name depends only on the token and a fixed GUID, so two processes with the same token
    // arrive at the same event without passing the name around. An empty result means no token or
    // a failed hash, and createQDKEvent treats both as no event.
    if (m_qdkToken.empty())
        return {};
    long rc = 0;
    COpenSSLHash hash(rc, "sha1");
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLHash::COpenSSLHash", rc);
        return {};
    }
    std::string input = m_qdkToken + sm_qdkEventGuid;
    std::string digest;
    rc = hash.HashString(input, digest);
    // The input contains the token, so it is wiped before the result is checked and thus on the
    // failing path too.
    WipeText(input);
    if (rc != 0)
        return {};
    // On Windows the "Local\" prefix puts the object into the namespace of the caller's session,
    // so processes in other sessions do not meet it under this name.
    return "Local\\" + digest;
}

bool ConnectIfcData::createQDKEvent()
{
    // A call while an event exists only drops that event and returns false. So false does not
    // always mean a failure, and a further call is needed to make a new event.
    if (m_pQDKEvent) {
        m_pQDKEvent.reset();
        return false;
    }
    const std::string name = getQDKEventName();
    if (name.empty())
        return false;
    long rc = 0;
    // The constructor reports through rc. The event is moved into the record only when rc is 0, so
    // m_pQDKEvent never holds one that failed to open.
    auto event = std::make_unique<CCEvent>(rc, -1, CCEvent::EVENT_HANDLE_NONE, name.c_str());
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::CCEvent", rc);
        return false;
    }
    m_pQDKEvent = std::move(event);
    return true;
}

void ConnectIfcData::removeQDKEvent() { m_pQDKEvent.reset(); }

void ConnectIfcData::setSsoAuthPollExpireTime(unsigned milliseconds)
{
    // Stores a point in time, not a span: the current time plus the interval. Each call starts the
    // interval anew.
    CTimeVal expiry;
    expiry.TimeStamp();
    expiry += CTimeVal::FromMilliseconds(milliseconds);
    m_ssoAuthPollExpireTime = expiry;
}

bool ConnectIfcData::isSsoAuthPollTimeExpired() const
{
    CTimeVal now;
    now.TimeStamp();
    // The poll counts as expired at the very moment of the expiry time, not only after it, so an
    // interval of 0 is expired at once.
    return m_ssoAuthPollExpireTime.CompareTime(now) <= 0;
}

void ConnectIfcData::clearMultiClientCertRequestInfo()
{
    m_multiCertRequestData.clear();
    // Zero means that no algorithm was chosen. HashAndSignMultiCertRequestData refuses to sign
    // with it, as it does with the request data emptied above.
    m_hashAlgorithm = static_cast<eHashAlg>(0);
    m_pAggAuthClientCert = nullptr;
    m_authIdleTimeout = 0;
    m_bClientAuthCertAccepted = false;
    m_bMultiCertRequested = false;
    m_bMultiCertAuthRequired = false;
    m_bMultiCertAuthenticated = false;
}

long ConnectIfcData::HashAndSignMultiCertRequestData(CertObj* certificate, std::string& signature) const
{
    // All three are needed before the key is used: a certificate, the request data and an
    // algorithm other than 0. After clearMultiClientCertRequestInfo this fails until both data and
    // algorithm are set again.
    if (certificate == nullptr || m_multiCertRequestData.empty() || m_hashAlgorithm == 0) {
        HVX_LOG_RC('E', "ConnectIfcData::HashAndSignMultiCertRequestData", GLOBAL_ERROR_BAD_PARAMETER,
                   "no certificate, request data or hash algorithm");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    const std::vector<unsigned char> data(m_multiCertRequestData.begin(), m_multiCertRequestData.end());
    std::vector<unsigned char> signed_;
    const long rc = certificate->HashAndSignData(data, signed_, m_hashAlgorithm);
    if (rc != 0) {
        // A key that needs its password is the caller's cue to ask for it.
        if (rc != CERTIFICATE_ERROR_BAD_PASSWORD)
            HVX_LOG_ERROR("CertObj::HashAndSignData", rc);
        return rc;
    }
    // The encoder works on streams. The string is built from the vector's range and not from a C
    // string, so zero bytes within the signature are kept.
    std::istringstream in(std::string(signed_.begin(), signed_.end()));
    std::ostringstream out;
    lBase64::Encode(in, out, 64);
    // signature is written only here, so the caller's string is unchanged after any error.
    signature = out.str();
    return 0;
}

// ---- the agent channel ----

long ConnectIfcData::populateTlvFromData(CConnectIfcDataTLV& message)
{
    // Each write returns from the method on failure. The message is then only partly filled and
    // should not be sent, and the posture event is still held, since it is removed only after the
    // last write.
    HVX_WRITE(SetConnectMessageResult, m_connectMessageResult);
    HVX_WRITE(SetPID, m_pid);
    HVX_WRITE(SetLastConnectError, m_lastError);
    HVX_WRITE(SetConfigCookie, m_configCookie);
    HVX_WRITE(SetAuthCookie, m_authCookie);
    HVX_WRITE(SetResponseString, m_responseString);
    HVX_WRITE(SetCertMatchPattern, m_certMatchPattern);
    HVX_WRITE(SetEnrollmentCAHref, m_enrollmentCAHref);
    HVX_WRITE(SetResponseType, static_cast<unsigned short>(m_responseType));
    HVX_WRITE(SetOpCode, static_cast<unsigned short>(m_opcode));
    HVX_WRITE(SetServerCertThumbprint, m_serverCertThumbprint);
    HVX_WRITE(SetClientCertThumbprint, m_clientCertThumbprint);
    // The store type can be asked only of a certificate, so without one the attribute is left out.
    // populateDataFromTlv does not read it back.
    if (m_pClientAuthCert != nullptr)
        HVX_WRITE(SetClientCertStoreType, m_pClientAuthCert->GetStoreType());
    HVX_WRITE(SetClientAuthCertNeeded, m_bClientAuthCertNeeded);
    HVX_WRITE(SetPeerUrl, getURL());
    HVX_WRITE(SetOrigPeerUrl, getOrigURL());
    HVX_WRITE(SetPeerPrimaryIPAddress, AddressText(m_peerPrimaryAddr));
    HVX_WRITE(SetPeerSecondaryIPAddress, AddressText(m_peerSecondaryAddr));
    HVX_WRITE(SetUsePeerPrimaryIPAddress, m_bUsePeerPrimaryAddr);
    HVX_WRITE(SetVpnTunnelScope, m_tunnelScope);
    HVX_WRITE(SetProxyString, m_cachedProxyString);
    HVX_WRITE(SetGroupURLCookie, m_groupURLCookie);
    // Tested before the count is narrowed to 16 bits. Without the test 65537 credentials would be
    // announced as 1.
    if (m_credentials.size() > kMaxWireCount) {
        HVX_LOG_RC('E', "CConnectIfcDataTLV::SetCredentialsCount", TLV_ERROR_MAX_VALUE_LEN_EXCEEDED,
                   "%zu credentials", m_credentials.size());
        return TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
    }
    // Names and values go into the message as two sequences, and the reader joins them again by
    // index. Each name therefore needs its value, even an empty one, or the later pairs would
    // shift.
    for (const auto& [name, value] : m_credentials) {
        HVX_WRITE(AddCredentialsName, name);
        HVX_WRITE(AddCredentialsValue, value);
    }
    HVX_WRITE(SetCredentialsCount, static_cast<unsigned short>(m_credentials.size()));
    HVX_WRITE(SetContentType, static_cast<unsigned short>(m_contentType));
    if (m_pResponseBlob && m_responseBlobLength != 0) {
        // The same 16-bit limit applies: 65536 bytes would be narrowed to a length of 0. A larger
        // blob fails the whole message and is not cut short.
        if (m_responseBlobLength > kMaxWireCount) {
            HVX_LOG_RC('E', "CConnectIfcDataTLV::SetDataBlobBuffer", TLV_ERROR_MAX_VALUE_LEN_EXCEEDED,
                       "response blob of %u bytes", m_responseBlobLength);
            return TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
        }
        HVX_WRITE(SetDataBlobBuffer, static_cast<unsigned short>(m_responseBlobLength), m_pResponseBlob.get());
    }
    HVX_WRITE(SetDestFilePath, m_destFilePath);
    HVX_WRITE(SetQDKToken, m_qdkToken);
    HVX_WRITE(SetQDKTicket, m_qdkTicket);
    HVX_WRITE(SetQDKStubUrl, m_qdkStubURL);
    HVX_WRITE(SetQDKStartUrl, m_qdkStartURL);
    HVX_WRITE(SetQDKTokenVerified, m_qdkTokenVerified);
    HVX_WRITE(SetProcessedQDKData, m_processedQDKData);
    HVX_WRITE(SetQDKEventFired, m_qdkEventFired);
    HVX_WRITE(SetVerifyQDKTokenOnly, m_verifyQDKTokenOnly);
    // Without a proxy none of its attributes are written. readProxy then finds no host and leaves
    // the record without one.
    if (m_pProxy) {
        const long rc = writeProxy(message);
        if (rc != 0)
            return rc;
    }
    HVX_WRITE(SetProtocolType, m_protocolType);
    HVX_WRITE(SetProtocolVersion, m_protocolVersion);
    HVX_WRITE(SetIKEAuthMethod, m_ikeAuthMethod);
    HVX_WRITE(SetIKEIdentity, m_ikeIdentity);
    HVX_WRITE(SetAggAuthRequest, m_aggAuthRequest);
    HVX_WRITE(SetAggAuthFlag, m_aggAuthFlag);
    HVX_WRITE(SetIsSBL, m_bIsSBL);
    // One call writes both keys, while the reader fetches them with two separate getters.
    HVX_WRITE(SetStrapPubKey, m_strapPubKey, m_strapDHPubKey);
    HVX_WRITE(SetSGFriendlyHostName, m_sgFriendlyHostName);
    // The posture event belongs to the process that made it.
    removeQDKEvent();
    return 0;
}

// Credentials travel in the proxy's own protected form, and only those the
// user gave.
long ConnectIfcData::writeProxy(CConnectIfcDataTLV& message) const
{
    // The caller must have checked that m_pProxy is set. The reference is not const although the
    // method is, which unique_ptr permits.
    ProxyIfc& proxy = *m_pProxy;
    HVX_WRITE(SetProxyHost, proxy.m_host);
    HVX_WRITE(SetProxyPort, proxy.m_port);
    HVX_WRITE(SetProxyRealm, proxy.m_realm);
    HVX_WRITE(SetProxyMessage, proxy.getProxyMessage());
    HVX_WRITE(SetProxyType, static_cast<unsigned short>(proxy.getProxyType()));
    // An empty user is left out, so the reader sees it as absent and does not call the setter. The
    // same holds for the password and the authority below.
    if (!proxy.getProxyUser().empty()) {
        const auto& blob = proxy.getEncryptedProxyUserBlob();
        // ReadProxyCredential receives each blob in a buffer of kProxyBlobCapacity bytes, so that
        // constant has to grow with the protected form.
        HVX_WRITE(SetProxyEnPrincipal, static_cast<unsigned short>(blob.size()), blob.data());
    }
    if (!proxy.getProxyPswd().empty()) {
        const auto& blob = proxy.getEncryptedProxyPswdBlob();
        HVX_WRITE(SetProxyEnPassword, static_cast<unsigned short>(blob.size()), blob.data());
    }
    if (!proxy.getProxyAuthority().empty()) {
        const auto& blob = proxy.getEncryptedProxyAuthorityBlob();
        HVX_WRITE(SetProxyEnAuthority, static_cast<unsigned short>(blob.size()), blob.data());
    }
    return 0;
}

long ConnectIfcData::populateDataFromTlv(CConnectIfcDataTLV& message)
{
    // Must come first: absent attributes leave their fields alone, so values of an earlier answer
    // would otherwise remain. If a later read fails, the fields filled up to then stay, so the
    // record should not be used after an error.
    reset();
    HVX_READ(GetConnectMessageResult, long, m_connectMessageResult = value_);
    HVX_READ(GetPID, int, m_pid = value_);
    HVX_READ(GetLastConnectError, std::string, m_lastError = value_);
    HVX_READ(GetConfigCookie, std::string, m_configCookie = value_);
    {
        // The value arrives in a plain string that exists only inside the macro, so it has to be
        // wiped there, right after it is copied into the Secret. If the attribute is absent,
        // received stays empty and the cookie is set to that.
        Secret received;
        HVX_READ(GetAuthCookie, std::string, received = Secret(value_); WipeText(value_));
        m_authCookie = received;
    }
    {
        Secret received;
        HVX_READ(GetResponseString, std::string, received = Secret(value_); WipeText(value_));
        // Assigned directly and not through setResponseString. The type is still RESPONSE_FAILED
        // at this point, so the setter would cut off anything before the first '<'.
        m_responseString = received;
    }
    HVX_READ(GetCertMatchPattern, std::string, m_certMatchPattern = value_);
    HVX_READ(GetEnrollmentCAHref, std::string, m_enrollmentCAHref = value_);
    HVX_READ(GetResponseType, unsigned short, m_responseType = static_cast<ResponseType>(value_));
    HVX_READ(GetOpCode, unsigned short, m_opcode = static_cast<Operation>(value_));
    HVX_READ(GetServerCertThumbprint, std::string, m_serverCertThumbprint = value_);
    HVX_READ(GetClientCertThumbprint, std::string, m_clientCertThumbprint = value_);
    HVX_READ(GetClientAuthCertNeeded, bool, m_bClientAuthCertNeeded = value_);
    // The URL is parsed as it stands, without a search for a posture token. The token has its own
    // attribute and is read further down.
    HVX_READ(GetPeerUrl, std::string, m_url = ParsedUrl(value_));
    HVX_READ(GetOrigPeerUrl, std::string, m_origURL = ParsedUrl(value_));
    long rc = readAddress(message, true);
    // The secondary address is read only if the primary caused no error, so rc holds the first
    // failure.
    if (rc == 0)
        rc = readAddress(message, false);
    if (rc != 0)
        return rc;
    HVX_READ(GetUsePeerPrimaryIPAddress, bool, m_bUsePeerPrimaryAddr = value_);
    HVX_READ(GetVpnTunnelScope, VPN_TUNNEL_SCOPE, m_tunnelScope = value_);
    HVX_READ(GetProxyString, std::string, m_cachedProxyString = value_);
    HVX_READ(GetGroupURLCookie, std::string, m_groupURLCookie = value_);
    // Stays 0 if the count is absent, and then the loop does not run.
    unsigned short count = 0;
    HVX_READ(GetCredentialsCount, unsigned short, count = value_);
    // A pair the count promises but the answer lacks is absent, no error.
    for (unsigned i = 0; i < count; ++i) {
        std::string name;
        std::string value;
        // Remembers which of the two calls was made last, so the log names the one that failed.
        const char* getter = "CConnectIfcDataTLV::GetCredentialsName";
        rc = message.GetCredentialsName(name, i);
        if (rc == 0) {
            getter = "CConnectIfcDataTLV::GetCredentialsValue";
            rc = message.GetCredentialsValue(value, i);
        }
        // rc is 0 here only if both the name and the value were read, so half a pair is not
        // stored.
        if (rc == 0)
            addCredential(name, value);
        // Wiped ahead of the error check, so the early return leaves no plain copy behind either.
        WipeText(value);
        if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE) {
            HVX_LOG_ERROR(getter, rc);
            return rc;
        }
    }
    HVX_READ(GetContentType, unsigned short, m_contentType = static_cast<ContentType>(value_));
    // Size first, then the bytes: an answer's blob and everything after it stay readable.
    unsigned blobLength = 0;
    // With no buffer the call is expected to fail and to report the size. For a blob of 300 bytes
    // it returns TLV_ERROR_INSUFFICIENT_BUFFER with blobLength at 300, and the second call then
    // fills a buffer of that size.
    rc = message.GetDataBlobBuffer(blobLength, nullptr);
    if (rc == TLV_ERROR_INSUFFICIENT_BUFFER && blobLength != 0) {
        auto blob = std::make_unique<unsigned char[]>(blobLength);
        rc = message.GetDataBlobBuffer(blobLength, blob.get());
        if (rc == 0) {
            // Pointer and length are set together, and only after the bytes were read. The reset
            // at the start has already wiped any earlier blob.
            m_pResponseBlob = std::move(blob);
            m_responseBlobLength = blobLength;
        }
    }
    // An absent blob, and one reported with size 0, are no errors: the record has no blob and the
    // reading goes on.
    if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE && rc != TLV_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_ERROR("CConnectIfcDataTLV::GetDataBlobBuffer", rc);
        return rc;
    }
    HVX_READ(GetDestFilePath, std::string, m_destFilePath = value_);
    HVX_READ(GetQDKToken, std::string, m_qdkToken = value_);
    HVX_READ(GetQDKTicket, std::string, m_qdkTicket = value_);
    HVX_READ(GetQDKStubUrl, std::string, m_qdkStubURL = value_);
    HVX_READ(GetQDKStartUrl, std::string, m_qdkStartURL = value_);
    HVX_READ(GetQDKTokenVerified, int, m_qdkTokenVerified = value_);
    HVX_READ(GetProcessedQDKData, int, m_processedQDKData = value_);
    HVX_READ(GetQDKEventFired, int, m_qdkEventFired = value_);
    HVX_READ(GetVerifyQDKTokenOnly, int, m_verifyQDKTokenOnly = value_);
    HVX_READ(GetProtocolType, ConnectProtocolType, m_protocolType = value_);
    HVX_READ(GetProtocolVersion, ProtocolVersion, m_protocolVersion = value_);
    HVX_READ(GetIKEAuthMethod, USER_AUTH_METHOD, m_ikeAuthMethod = value_);
    HVX_READ(GetIKEIdentity, std::string, m_ikeIdentity = value_);
    HVX_READ(GetAggAuthRequest, std::string, m_aggAuthRequest = value_);
    HVX_READ(GetAggAuthFlag, std::string, m_aggAuthFlag = value_);
    HVX_READ(GetIsSBL, bool, m_bIsSBL = value_);
    rc = readProxy(message);
    if (rc != 0)
        return rc;
    HVX_READ(GetStrapPubKey, std::string, m_strapPubKey = value_);
    HVX_READ(GetStrapDHPubKey, std::string, m_strapDHPubKey = value_);
    HVX_READ(GetSGFriendlyHostName, std::string, m_sgFriendlyHostName = value_);
    return 0;
}

// An address the record cannot parse is logged and left at its default; the
// rest of the answer still applies.
long ConnectIfcData::readAddress(CConnectIfcDataTLV& message, bool primary)
{
    std::string text;
    const long rc = primary ? message.GetPeerPrimaryIPAddress(text) : message.GetPeerSecondaryIPAddress(text);
    if (rc == TLV_ERROR_NO_ATTRIBUTE)
        return 0;
    if (rc != 0) {
        HVX_LOG_ERROR(primary ? "CConnectIfcDataTLV::GetPeerPrimaryIPAddress"
                              : "CConnectIfcDataTLV::GetPeerSecondaryIPAddress",
                      rc);
        return rc;
    }
    // Empty text is what AddressText writes for a zero address, so it is a normal value and is not
    // logged as invalid.
    if (text.empty())
        return 0;
    CIPAddr& address = primary ? m_peerPrimaryAddr : m_peerSecondaryAddr;
    const long parsed = address.setIPAddress(text.c_str());
    if (parsed != 0) {
        HVX_LOG_RC('E', "CIPAddr::setIPAddress", parsed,
                   primary ? "invalid primary IP address %s" : "invalid secondary IP address %s", text.c_str());
        // A failed parse may have changed the address, so it is put back to its default. The
        // result is still 0, so bad text does not end the reading.
        address.setDefaultValues();
    }
    return 0;
}

namespace {

// One protected proxy credential of the answer in clear; the buffer is wiped
// before and after. The result is the getter's; a credential that cannot be
// turned into clear text is logged and leaves plain as far as it got, with
// its code in decrypted.
long ReadProxyCredential(const CConnectIfcDataTLV& message,
                         long (CConnectIfcDataTLV::*getter)(unsigned&, unsigned char*) const, const char* name,
                         bool& present, std::string& plain, long& decrypted)
{
    // Both results are set before the first return, so the caller can rely on them when the
    // attribute is absent or the getter fails.
    present = false;
    decrypted = 0;
    unsigned char buffer[kProxyBlobCapacity];
    CWipedBuffer::Wipe(buffer, sizeof(buffer));
    // Goes in as the capacity of the buffer and comes back as the length of the blob, which the
    // decryption below needs.
    unsigned length = sizeof(buffer);
    const long rc = (message.*getter)(length, buffer);
    if (rc == TLV_ERROR_NO_ATTRIBUTE)
        return 0;
    if (rc != 0) {
        HVX_LOG_ERROR(name, rc);
        CWipedBuffer::Wipe(buffer, sizeof(buffer));
        return rc;
    }
    // Set before the decryption and not taken back if that fails. The caller decides by decrypted
    // whether such a failure matters.
    present = true;
    decrypted = ProxyIfc::getUnencryptedProxyString(length, buffer, plain);
    CWipedBuffer::Wipe(buffer, sizeof(buffer));
    if (decrypted != 0)
        HVX_LOG_ERROR("ConnectIfcData::getUnencryptedProxyString", decrypted);
    return 0;
}

} // namespace

long ConnectIfcData::readProxy(CConnectIfcDataTLV& message)
{
    std::string host;
    HVX_READ(GetProxyHost, std::string, host = value_);
    // The host decides whether there is a proxy. Without it the other proxy attributes are not
    // even read.
    if (host.empty())
        return 0;
    // Filled as a local first. If one of the next four reads fails, this object is released and
    // the record is left without a proxy.
    auto proxy = std::make_unique<ProxyIfc>(PROXY_TYPE_BASIC, false);
    proxy->m_host = host;
    HVX_READ(GetProxyPort, std::string, proxy->m_port = value_);
    HVX_READ(GetProxyRealm, std::string, proxy->m_realm = value_);
    HVX_READ(GetProxyMessage, std::string, proxy->setProxyMessage(value_));
    HVX_READ(GetProxyType, unsigned short, proxy->setProxyType(static_cast<ProxyType>(value_)));
    // The proxy is the record's from here on, however far its credentials get.
    ProxyIfc& held = *proxy;
    m_pProxy = std::move(proxy);
    using Getter = long (CConnectIfcDataTLV::*)(unsigned&, unsigned char*) const;
    using Setter = long (ProxyIfc::*)(const std::string&);
    // One protected credential: where to read it, the name for the log and where to put it.
    // failureEnds says whether a failed decryption ends the reading; a failed getter ends it for
    // each of them.
    struct Credential {
        Getter getter;
        const char* name;
        Setter setter;
        bool failureEnds;
    };
    static const Credential kCredentials[] = {
        {&CConnectIfcDataTLV::GetProxyEnPrincipal, "CConnectIfcDataTLV::GetProxyEnPrincipal", &ProxyIfc::setProxyUser,
         false},
        {&CConnectIfcDataTLV::GetProxyEnPassword, "CConnectIfcDataTLV::GetProxyEnPassword", &ProxyIfc::setProxyPswd,
         false},
        {&CConnectIfcDataTLV::GetProxyEnAuthority, "CConnectIfcDataTLV::GetProxyEnAuthority",
         &ProxyIfc::setProxyAuthority, true},
    };
    // The credentials are applied in table order. When a later one fails, the user or password set
    // before it remain in the proxy.
    for (const Credential& credential : kCredentials) {
        bool present = false;
        long decrypted = 0;
        std::string plain;
        const long rc = ReadProxyCredential(message, credential.getter, credential.name, present, plain, decrypted);
        if (rc != 0)
            return rc;
        // If the password cannot be decrypted, the loop goes on and the setter gets whatever plain
        // holds. For the authority the decryption code is returned instead and its setter is not
        // called.
        if (decrypted != 0 && credential.failureEnds) {
            WipeText(plain);
            return decrypted;
        }
        // Not called for an absent credential, so the proxy keeps what its constructor gave it.
        if (present)
            (held.*credential.setter)(plain);
        // Each round has its own clear text and wipes it before the string is destroyed, whether
        // or not it was used.
        WipeText(plain);
    }
    return 0;
}
