/*
 * Holds the host, port, realm, message and credentials of one proxy and carries them between
 * prompts, start parameters and CDnldrArgsTlv. User, password and authority are kept as blobs: the
 * setters encrypt through m_crypt, and the getters decrypt into strings that wipe themselves on
 * destruction. setConnectPromptInfo fills a prompt from the object and
 * transferFromConnectPromptInfo takes the answers back; transferFromStartParams reads values in
 * and transferToDnldrArgsTlv writes them out. An empty blob means that the credential is not set.
 */
#include "proxy/ProxyIfc.h"

#include <cstring>

#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "crypto/CDataCrypt.h"
#include "foundation/CAppLog.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/UITranslator.h"
#include "ipc/CDnldrArgsTlv.h"
#include "ipc/CStartParameters.h"
#include "ipc/CTLV.h"
#include "net/URL.h"

const std::string ProxyIfc::ContinueTag = "Continue";
const std::string ProxyIfc::HostDataTag = "proxyhostdata";
const std::string ProxyIfc::UserTag = "proxyuser";
const std::string ProxyIfc::PswdTag = "proxypswd";
const std::string ProxyIfc::AuthorityTag = "proxyauthority";
const std::string ProxyIfc::RealmTag = "proxyrealm";
const std::string ProxyIfc::UserLabel = "Proxy User:";
const std::string ProxyIfc::PswdLabel = "Proxy Password:";
const std::string ProxyIfc::AuthorityLabel = "Domain/Authority:";
const std::string ProxyIfc::RealmLabel = "Authentication Realm:";

namespace {

const char* const DefaultMessage = "Please enter the requested proxy credentials.";
// A protected blob is at most this long in the start parameters.
constexpr unsigned StartParamBlobCapacity = 512;

// clear() alone sets the length to zero and may leave the characters in memory, so they are
// overwritten first. Only size() bytes are covered, not spare capacity.
void wipeString(std::string& s)
{
    if (!s.empty())
        CWipedBuffer::Wipe(s.data(), s.size());
    s.clear();
}

} // namespace

ProxyIfc::UnprotectedCredential::UnprotectedCredential(const UnprotectedCredential& other)
    : std::string(other.c_str())
{
}

ProxyIfc::UnprotectedCredential& ProxyIfc::UnprotectedCredential::operator=(const UnprotectedCredential& other)
{
    // Wiping first would destroy the text about to be copied if both sides were the same object.
    if (this != &other) {
        // The old text is wiped before assign, which may move to a larger buffer and free this
        // one.
        wipe();
        assign(other.c_str());
    }
    return *this;
}

ProxyIfc::UnprotectedCredential::~UnprotectedCredential() { wipe(); }

// Growing to the present capacity does not reallocate, so the wipe reaches the same buffer that
// held the text.
void ProxyIfc::UnprotectedCredential::wipe()
{
    // The whole capacity: earlier, longer contents may still sit past size().
    resize(capacity());
    wipeString(*this);
}

// Construction succeeds even if no CDataCrypt can be made; the setters then return an error and
// the credential getters give empty strings.
ProxyIfc::ProxyIfc(ProxyType type, bool agentRequest)
    : m_type(type), m_agentRequest(agentRequest), m_message(DefaultMessage)
{
    createCrypto();
}

// The blobs are copied in encrypted form while the copy makes its own CDataCrypt, so the class
// relies on one such object reading what another has written.
ProxyIfc::ProxyIfc(const ProxyIfc& other)
    : m_host(other.m_host), m_port(other.m_port), m_realm(other.m_realm), m_type(other.m_type),
      m_agentRequest(other.m_agentRequest), m_message(other.m_message), m_enUser(other.m_enUser),
      m_enPswd(other.m_enPswd), m_enAuthority(other.m_enAuthority)
{
    createCrypto();
}

ProxyIfc& ProxyIfc::operator=(const ProxyIfc& other)
{
    if (this == &other)
        return *this;
    createCrypto();
    m_realm = other.m_realm;
    m_message = other.m_message;
    m_enUser = other.m_enUser;
    m_enPswd = other.m_enPswd;
    m_enAuthority = other.m_enAuthority;
    m_host = other.m_host;
    m_port = other.m_port;
    m_type = other.m_type;
    m_agentRequest = other.m_agentRequest;
    return *this;
}

ProxyIfc::~ProxyIfc() = default;

void ProxyIfc::createCrypto()
{
    // Resetting first means a failed construction leaves null and not the previous object, and
    // null is what the other methods test for.
    m_crypt.reset();
    long rc = 0;
    auto crypt = std::make_unique<CDataCrypt>(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("CDataCrypt", rc);
        return;
    }
    m_crypt = std::move(crypt);
}

// Encrypts in two calls: the first has no buffer and is expected to fail while giving the size,
// the second fills the blob. On every failure the blob ends up empty, so the earlier credential is
// gone as well.
long ProxyIfc::setEncrypted(const std::string& text, std::vector<unsigned char>& blob)
{
    blob.clear();
    if (m_crypt == nullptr)
        return GLOBAL_ERROR_NOT_IMPLEMENTED;
    const auto* data = reinterpret_cast<const unsigned char*>(text.c_str());
    // The terminating zero is encrypted too: "abc" gives a length of 4, and an empty text still
    // gives 1 byte to encrypt.
    const unsigned length = static_cast<unsigned>(text.size() + 1);
    unsigned size = 0;
    long rc = m_crypt->EncryptData(data, length, nullptr, size);
    // Any other result, even 0, means that the size query did not go as expected, so size is not
    // used.
    if (rc != DATACRYPT_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_ERROR("CDataCrypt::EncryptData", rc);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    blob.resize(size);
    rc = m_crypt->EncryptData(data, length, blob.data(), size);
    if (rc != 0) {
        HVX_LOG_ERROR("CDataCrypt::EncryptData", rc);
        blob.clear();
        return rc;
    }
    // size is passed by reference to the second call as well, so the blob takes the length it
    // holds afterwards.
    blob.resize(size);
    return 0;
}

// Without a protection object nothing can be stored: that is a failure, not
// an empty success.
long ProxyIfc::setProxyUser(const std::string& user) { return setEncrypted(user, m_enUser); }
long ProxyIfc::setProxyPswd(const std::string& pswd) { return setEncrypted(pswd, m_enPswd); }
long ProxyIfc::setProxyAuthority(const std::string& authority) { return setEncrypted(authority, m_enAuthority); }

long ProxyIfc::getDecrypted(const std::vector<unsigned char>& blob, UnprotectedCredential& out) const
{
    out.wipe();
    if (m_crypt == nullptr)
        return GLOBAL_ERROR_NOT_IMPLEMENTED;
    char* clear = nullptr;
    unsigned length = 0;
    long rc = m_crypt->DecryptStringAlloc(blob.data(), static_cast<unsigned>(blob.size()), clear, length);
    if (rc != 0) {
        HVX_LOG_ERROR("CDataCrypt::DecryptStringAlloc", rc);
        return rc;
    }
    // strnlen drops the terminator that setEncrypted included, and the bound keeps it inside the
    // buffer if there is no zero byte.
    out.assign(clear, strnlen(clear, length));
    // The clear text sits in memory allocated by CDataCrypt and has to go back through it. If this
    // fails, the error is returned although out is already filled.
    rc = m_crypt->CryptMemFree(clear, true);
    if (rc != 0)
        HVX_LOG_ERROR("CDataCrypt::CryptMemFree", rc);
    return rc;
}

// Turns a failure into an empty string, so a caller cannot tell an unset credential from one that
// did not decrypt; only the log shows the difference.
ProxyIfc::UnprotectedCredential ProxyIfc::decryptedOrEmpty(const std::vector<unsigned char>& blob,
                                                           const char* what) const
{
    UnprotectedCredential out;
    if (blob.empty())
        return out;
    const long rc = getDecrypted(blob, out);
    if (rc != 0) {
        HVX_LOG_ERROR(what, rc);
        out.wipe();
    }
    return out;
}

ProxyIfc::UnprotectedCredential ProxyIfc::getProxyUser() const { return decryptedOrEmpty(m_enUser, "getDecrypted"); }
ProxyIfc::UnprotectedCredential ProxyIfc::getProxyPswd() const { return decryptedOrEmpty(m_enPswd, "getDecrypted"); }
ProxyIfc::UnprotectedCredential ProxyIfc::getProxyAuthority() const
{
    return decryptedOrEmpty(m_enAuthority, "getDecrypted");
}

ProxyIfc::UnprotectedCredential ProxyIfc::getProxyQualifiedUser() const
{
    UnprotectedCredential user = getProxyUser();
    if (m_type != PROXY_TYPE_NTLM)
        return user;
    const UnprotectedCredential authority = getProxyAuthority();
    if (authority.empty())
        return user;
    // Sized before the first byte goes in: a string that grows moves its text
    // and frees the old storage unwiped.
    UnprotectedCredential qualified;
    qualified.reserve(authority.size() + 1 + user.size());
    qualified += authority;
    qualified += '\\';
    qualified += user;
    return qualified;
}

// An unset credential is stored as an encrypted empty string, so the caller gets a pointer to real
// data. From then on the blob is no longer empty and the credential counts as set. The pointer
// leads into the vector and is good only until the blob changes.
const unsigned char* ProxyIfc::encryptedOrEmpty(std::vector<unsigned char>& blob)
{
    if (m_crypt == nullptr)
        return nullptr;
    if (blob.empty()) {
        const long rc = setEncrypted("", blob);
        if (rc != 0) {
            HVX_LOG_ERROR("setEncrypted", rc);
            return nullptr;
        }
    }
    return blob.data();
}

// Uses a CDataCrypt of its own, so it does not depend on m_crypt. out is wiped first and stays
// empty on a bad argument or a failed decryption; if only the final free fails, it holds the clear
// text along with the error, and the caller has to wipe it.
long ProxyIfc::getUnencryptedProxyString(unsigned length, const unsigned char* blob, std::string& out)
{
    wipeString(out);
    if (length == 0 || blob == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    long rc = 0;
    CDataCrypt crypt(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("CDataCrypt", rc);
        return rc;
    }
    char* clear = nullptr;
    unsigned clearLength = 0;
    rc = crypt.DecryptStringAlloc(blob, length, clear, clearLength);
    if (rc != 0) {
        HVX_LOG_ERROR("CDataCrypt::DecryptStringAlloc", rc);
        return rc;
    }
    out.assign(clear, strnlen(clear, clearLength));
    rc = crypt.CryptMemFree(clear, true);
    if (rc != 0)
        HVX_LOG_ERROR("CDataCrypt::CryptMemFree", rc);
    return rc;
}

// An empty message is ignored, so the default text survives a source that supplies none.
void ProxyIfc::setProxyMessage(const std::string& message)
{
    if (!message.empty())
        m_message = message;
}

std::string ProxyIfc::getProxyHostData() const
{
    // An IPv6 address in brackets, so its last group never reads as the port.
    URL where;
    where.m_host = m_host;
    where.m_port = m_port;
    return where.getHostAndPort(false);
}

void ProxyIfc::setConnectPromptInfo(ConnectPromptInfo& info) const
{
    // The message is saved before the reset and put back afterwards; one already in info wins over
    // the object's own.
    const std::string kept = info.getMessage();
    info.reset();
    info.setMessage(kept.empty() ? m_message : kept);
    if (m_agentRequest)
        info.setAgentRequest(true);
    // A type other than these two adds no entries; the prompt then gets just its message, button
    // and type.
    if (m_type == PROXY_TYPE_NTLM)
        configureNtlmProxy(info);
    else if (m_type == PROXY_TYPE_BASIC)
        configureBasicProxy(info);
    info.setSubmitButtonName(UITranslator::Translate(ContinueTag.c_str()));
    info.setConnectPromptType(CONNECT_PROMPT_PROXY);
}

namespace {

void addEntry(ConnectPromptInfo& info, const std::string& name, const std::string& label, PromptType type,
              const std::string& value)
{
    auto* entry = new PromptEntry(name, label, type, value, {});
    entry->setValue(value);
    info.addPromptEntry(entry);
}

} // namespace

void ProxyIfc::configureBasicProxy(ConnectPromptInfo& info) const
{
    const std::string hostLabel =
        UITranslator::Translate(m_host.empty() ? "Proxy Credentials" : "Proxy Server:   ") + getProxyHostData();
    addEntry(info, HostDataTag, hostLabel, PROMPT_LABEL, "");
    if (!m_realm.empty())
        addEntry(info, RealmTag, UITranslator::Translate("Proxy Realm:    ") + m_realm, PROMPT_LABEL, "");
    // Stored values prefill the inputs. The string returned by the getter is a temporary that
    // wipes itself when the statement ends.
    addEntry(info, UserTag, UITranslator::Translate(UserLabel.c_str()), PROMPT_INPUT, getProxyUser());
    addEntry(info, PswdTag, UITranslator::Translate(PswdLabel.c_str()), PROMPT_PASSWORD, getProxyPswd());
}

// The basic entries go in first, so the authority input follows the user and password.
void ProxyIfc::configureNtlmProxy(ConnectPromptInfo& info) const
{
    configureBasicProxy(info);
    addEntry(info, AuthorityTag, UITranslator::Translate(AuthorityLabel.c_str()), PROMPT_INPUT, getProxyAuthority());
}

// Entries are matched by tag and not by position, and the host and realm labels are passed over.
// An input left empty is encrypted like any other value, so its blob becomes non-empty.
void ProxyIfc::transferFromConnectPromptInfo(ConnectPromptInfo& info)
{
    for (PromptEntry* entry : info.getListPromptEntry()) {
        const std::string& name = entry->getPromptName();
        if (name == UserTag)
            setProxyUser(entry->getTrueValue());
        else if (name == PswdTag)
            setProxyPswd(entry->getTrueValue());
        else if (name == AuthorityTag)
            setProxyAuthority(entry->getTrueValue());
    }
}

namespace {

// A missing attribute is no error.
bool failed(long rc) { return rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE; }

} // namespace

// Values are taken over step by step without a rollback: if a later read fails, the fields stored
// before it keep their new values.
long ProxyIfc::transferFromStartParams(const CStartParameters& params)
{
    std::string host;
    long rc = params.GetProxyHost(host);
    if (failed(rc)) {
        HVX_LOG_ERROR("CStartParameters::GetProxyHost", rc);
        return rc;
    }
    // Without a host there is no proxy to take over, so this is a success and the object stays
    // unchanged.
    if (host.empty())
        return 0;
    std::string text;
    rc = params.GetProxyPort(text);
    if (failed(rc)) {
        HVX_LOG_ERROR("CStartParameters::GetProxyPort", rc);
        return rc;
    }
    // Host and port are stored only after both reads, so a failed port read cannot pair a new host
    // with the old port.
    m_host = host;
    m_port = text;
    // text is reused, so it is emptied before each read; otherwise the port could be taken for the
    // realm when that attribute is missing.
    text.clear();
    rc = params.GetProxyRealm(text);
    if (failed(rc)) {
        HVX_LOG_ERROR("CStartParameters::GetProxyRealm", rc);
        return rc;
    }
    m_realm = text;
    text.clear();
    rc = params.GetProxyMessage(text);
    if (failed(rc)) {
        HVX_LOG_ERROR("CStartParameters::GetProxyMessage", rc);
        return rc;
    }
    setProxyMessage(text);
    unsigned short type = m_type;
    rc = params.GetProxyType(type);
    if (failed(rc)) {
        HVX_LOG_ERROR("CStartParameters::GetProxyType", rc);
        return rc;
    }
    // rc can still be the missing-attribute code here, in which case the current type is kept.
    if (rc == 0)
        m_type = static_cast<ProxyType>(type);

    using ProtectedGetter = long (CStartParameters::*)(unsigned&, unsigned char*) const;
    using ClearGetter = long (CStartParameters::*)(std::string&) const;
    using Setter = long (ProxyIfc::*)(const std::string&);
    // One row for each credential lets both passes below run the same steps. blob points to the
    // member that set writes, so the second pass sees what the first one stored.
    struct Credential {
        ProtectedGetter getProtected;
        ClearGetter getClear;
        Setter set;
        const std::vector<unsigned char>* blob;
        const char* name;
    } credentials[] = {
        {&CStartParameters::GetProxyEnUser, &CStartParameters::GetProxyUser, &ProxyIfc::setProxyUser, &m_enUser,
         "CStartParameters::GetProxyEnUser"},
        {&CStartParameters::GetProxyEnPswd, &CStartParameters::GetProxyPswd, &ProxyIfc::setProxyPswd, &m_enPswd,
         "CStartParameters::GetProxyEnPswd"},
        {&CStartParameters::GetProxyEnAuthority, &CStartParameters::GetProxyAuthority, &ProxyIfc::setProxyAuthority,
         &m_enAuthority, "CStartParameters::GetProxyEnAuthority"},
    };
    // The first pass takes the protected attributes. Each is decrypted and encrypted again through
    // the setter, not stored as received.
    for (const Credential& c : credentials) {
        unsigned char buffer[StartParamBlobCapacity] = {};
        // Goes in as the buffer's capacity, 512, and is used below as the length of the blob
        // received.
        unsigned length = sizeof(buffer);
        rc = (params.*c.getProtected)(length, buffer);
        if (failed(rc)) {
            HVX_LOG_ERROR(c.name, rc);
            return rc;
        }
        // A missing or empty protected attribute is left to the second pass.
        if (rc != 0 || length == 0)
            continue;
        rc = getUnencryptedProxyString(length, buffer, text);
        if (rc != 0) {
            HVX_LOG_ERROR("getUnencryptedProxyString", rc);
            wipeString(text);
            return rc;
        }
        rc = (this->*c.set)(text);
        wipeString(text);
        // A failed setter is logged without ending the transfer; it leaves the blob empty, so the
        // second pass tries the clear attribute for that credential.
        if (rc != 0)
            HVX_LOG_ERROR("ProxyIfc set", rc);
    }
    // Clear attributes fill only credentials whose blob is still empty, so a protected value takes
    // precedence, and so does one held before the call.
    for (const Credential& c : credentials) {
        if (!c.blob->empty())
            continue;
        rc = (params.*c.getClear)(text);
        if (failed(rc)) {
            HVX_LOG_ERROR("CStartParameters get clear proxy credential", rc);
            wipeString(text);
            return rc;
        }
        // An empty clear value is not passed to the setter, which would encrypt it and make the
        // credential count as set.
        if (rc == 0 && !text.empty()) {
            rc = (this->*c.set)(text);
            if (rc != 0)
                HVX_LOG_ERROR("ProxyIfc set", rc);
        }
        // Wiping on each turn also keeps one credential from being stored as the next if a getter
        // leaves text untouched.
        wipeString(text);
    }
    wipeString(text);
    return 0;
}

// Empty fields are left out instead of being written as empty attributes. The first error ends the
// transfer, and what was set before it stays in args.
long ProxyIfc::transferToDnldrArgsTlv(CDnldrArgsTlv& args) const
{
    long rc = 0;
    if (!m_host.empty() && (rc = args.SetProxyHost(m_host)) != 0) {
        HVX_LOG_ERROR("CDnldrArgsTlv::SetProxyHost", rc);
        return rc;
    }
    if (!m_port.empty() && (rc = args.SetProxyPort(m_port)) != 0) {
        HVX_LOG_ERROR("CDnldrArgsTlv::SetProxyPort", rc);
        return rc;
    }
    // The type goes out together with the realm; with an empty realm neither is set.
    if (!m_realm.empty()) {
        if ((rc = args.SetProxyRealm(m_realm)) != 0) {
            HVX_LOG_ERROR("CDnldrArgsTlv::SetProxyRealm", rc);
            return rc;
        }
        if ((rc = args.SetProxyType(static_cast<unsigned short>(m_type))) != 0) {
            HVX_LOG_ERROR("CDnldrArgsTlv::SetProxyType", rc);
            return rc;
        }
    }
    if (!m_message.empty() && (rc = args.SetProxyMessage(m_message)) != 0) {
        HVX_LOG_ERROR("CDnldrArgsTlv::SetProxyMessage", rc);
        return rc;
    }
    using Setter = long (CDnldrArgsTlv::*)(const std::string&);
    struct Credential {
        UnprotectedCredential (ProxyIfc::*get)() const;
        Setter set;
        const char* name;
    } credentials[] = {
        {&ProxyIfc::getProxyUser, &CDnldrArgsTlv::SetProxyUser, "CDnldrArgsTlv::SetProxyUser"},
        {&ProxyIfc::getProxyPswd, &CDnldrArgsTlv::SetProxyPassword, "CDnldrArgsTlv::SetProxyPassword"},
        {&ProxyIfc::getProxyAuthority, &CDnldrArgsTlv::SetProxyAuthority, "CDnldrArgsTlv::SetProxyAuthority"},
    };
    for (const Credential& c : credentials) {
        // An unset credential and one that fails to decrypt both come back empty, so both are left
        // out without an error. The clear copy is wiped at the end of each turn, also on the early
        // return.
        const UnprotectedCredential clear = (this->*c.get)();
        if (!clear.empty() && (rc = (args.*c.set)(clear)) != 0) {
            HVX_LOG_ERROR(c.name, rc);
            return rc;
        }
    }
    return 0;
}
