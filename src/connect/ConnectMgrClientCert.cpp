// The client certificates of the login: the candidates and their order, the
// next certificate after a rejection, what happens when none is left, the
// certificate hash the gateway announces, the second certificate of a
// multiple-certificate login and the certificate-password prompts.
#include <cstring>
#include <memory>

#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/HostInitSettings.h"
#include "config/PreferenceBase.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "config/UserPreferences.h"
#include "config/XmlHierarchicalMgr.h"
#include "connect/ConnectMgr.h"
#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgCatalog.h"
#include "gateway/CConfigCookie.h"
#include "gateway/CertObj.h"
#include "config/CertificateMatch.h"
#include "gateway/XmlAggAuthMgr.h"
#include "ipc/CCertificateInfoTlv.h"

namespace {
// The selection record's filters are fixed-size texts.
constexpr size_t kFilterLimit = 511;

// Last VPN errors of a TLS-layer rejection when the certificate has no error of its own.
constexpr uint32_t kRejectedCertificate = 400;
// Used when the record holds no client certificate at all, so none was offered for the gateway to
// reject.
constexpr uint32_t kNoCertificate = 401;

// The store type is tested as a bit mask: one bit shared with MACHINE_STORES is enough.
bool InMachineStore(unsigned int storeType)
{
    return (storeType & ApiCert::MACHINE_STORES) != 0;
}

// The target must have room for kFilterLimit + 1 bytes. A longer text is cut without an error: of
// 600 bytes the first 511 are kept and the terminator goes to index 511.
void CopyFilter(char* target, const std::string& text)
{
    const size_t length = std::min(text.size(), kFilterLimit);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

std::string Translated(const char* text)
{
    std::string out;
    MsgCatalog::getMessage(text, out);
    return out;
}
} // namespace

// Sort order of the candidates: machine stores come before the others, and the plain MSCAPI
// machine store before the smart card one. Certificates of the same store type compare as equal,
// and since std::list::sort is stable they keep the order in which they arrived.
bool client_cert_list_callback(CertObj* a, CertObj* b)
{
    const unsigned int storeA = a->GetStoreType();
    const unsigned int storeB = b->GetStoreType();
    if (InMachineStore(storeA) && !InMachineStore(storeB))
        return true;
    return storeA == CERT_STORE_MSCAPI_MACHINE && storeB == CERT_STORE_MSCAPI_SCARD_MACHINE;
}

// The store id sent to the gateway in a multiple-certificate reply, built the same way for the
// first and the second certificate.
std::string ConnectMgr::getMultiClientCertStoreId(unsigned int storeType)
{
    return InMachineStore(storeType) ? "1M" : "1U";
}

// Rebuilds the candidate list for a host. The profile's matching rules, or defaults when it has
// none, become the selection filters, the preference names the stores to search, and the sorted
// result replaces the old list. Without a PreferenceMgr it returns early, and the old list and the
// pointers into it stay as they were.
void ConnectMgr::resetCertRegistration(const std::string& host)
{
    CERT_ENTRY entry{};
    HostInitSettings* settings = nullptr;
    {
        // The settings and rules are read only while the lease is held. Their texts are copied
        // into the entry, so nothing of the profile is needed after this block.
        ProfileMgrLease profiles;
        if (getProfileMgr(profiles))
            settings = profiles->getHostInitSettings(host, false);
        // No profile manager, no settings for the host and no rules in the settings all end in the
        // same defaults below.
        const CertificateMatch* rules = settings != nullptr ? settings->getCertificateMatch() : nullptr;
        if (rules != nullptr) {
            HVX_LOG_DEBUG('I', "%s", rules->dump().c_str());
            CopyFilter(entry.keyUsageRule, rules->getFormattedMatchKey());
            CopyFilter(entry.extKeyUsageRule, rules->getFormattedExtendedMatchKey());
            CopyFilter(entry.distNameRule, rules->getFormattedDistinguishedName());
            CopyFilter(entry.templateRule, rules->getFormattedTemplateIdentifierMatching());
            entry.matchOnlyCertsWithEKU = rules->isMatchOnlyCertsWithEKU();
            entry.matchOnlyCertsWithKU = rules->isMatchOnlyCertsWithKU();
        } else {
            // Only these two filters get a default. The name and template filters and both
            // match-only flags stay as the initialisation of the entry left them.
            CopyFilter(entry.keyUsageRule, "8");
            CopyFilter(entry.extKeyUsageRule, "clientAuth");
        }
    }

    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return;
    }
    std::string storeName = PreferenceBase::AllStores;
    const long rc = preferences->getPreferenceValue(PREF_CERTIFICATE_STORE_MAC, storeName);
    if (rc != 0) {
        HVX_LOG_RC('W', "PreferenceMgr::getPreferenceValue", rc, "CertificateStoreMac");
        // Set again because the failed call may have written to the variable.
        storeName = PreferenceBase::AllStores;
    }
    // The new list frees the certificates of the old one: nothing may point there.
    m_ConnectIfcData.clearClientAuthCert();
    m_ConnectIfcData.clearAggAuthClientCert();
    m_pCertPasswordCert = nullptr;
    setClientCertList(m_ApiCert.getCertList(&entry, storeName, m_ConnectIfcData.m_protocolType,
                                            m_ConnectIfcData.m_ikeAuthMethod,
                                            m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL)));
}

void ConnectMgr::setClientCertList(const std::list<CertObj*>& certificates)
{
    m_clientCertList = certificates;
    // Must come before the sort, whose comparison dereferences both pointers. nextClientCert
    // relies on it too and does not test for null.
    m_clientCertList.remove(nullptr);
    m_clientCertList.sort(client_cert_list_callback);
}

// Returns the first valid certificate and drops the invalid ones before it, or returns null once
// the list is used up. With remove false a valid head is only peeked at and stays on the list.
// That holds for the head alone: with an invalid A before a valid B, A is dropped, remove turns
// true, and B is taken off the list as well.
CertObj* ConnectMgr::nextClientCert(bool remove)
{
    while (!m_clientCertList.empty()) {
        CertObj* candidate = m_clientCertList.front();
        HVX_LOG_DEBUG('I', "%s", candidate->toString().c_str());
        if (remove)
            m_clientCertList.pop_front();
        if (candidate->isCertificateValid())
            return candidate;
        HVX_LOG_DEBUG('I', "Certificate not valid, getting next.");
        if (!remove)
            m_clientCertList.pop_front();
        remove = true;
    }
    return nullptr;
}

CertObj* ConnectMgr::getNextClientCert()
{
    return nextClientCert(true);
}

// Stores the thumbprint in the user's preferences; certAuthHasFailed erases it again. Null leaves
// the stored value alone.
void ConnectMgr::rememberClientCert(CertObj* certificate)
{
    if (certificate == nullptr)
        return;
    if (std::shared_ptr<UserPreferences> user = getUserPreferences())
        user->setClientCertThumbprint(certificate->getCertThumbprint());
}

// Moves an SSL login on to its next certificate: it records why the last one failed, takes that
// one off the list, and then either sets the next candidate and asks for a new connection or, with
// the list empty, ends in certAuthHasFailed.
void ConnectMgr::getCertForSslProtocol(ConnectPromptInfo& prompt)
{
    ConnectIfcData& record = m_ConnectIfcData;
    uint32_t lastError = kNoCertificate;
    if (CertObj* rejected = record.getClientAuthCert()) {
        // The certificate's own error is more specific, so it wins over the general 400. An own
        // error of 0 counts as none.
        const unsigned int own = rejected->getCertificateError();
        lastError = own != 0 ? own : kRejectedCertificate;
        // The attempt's first choice is only peeked at, so it still heads the
        // list: it is not offered again.
        m_clientCertList.remove(rejected);
    }
    m_ClientCallsCB.setLastVpnError(static_cast<VPNError>(lastError));
    if (m_clientCertList.empty()) {
        certAuthHasFailed(prompt);
        return;
    }
    // The list is not empty here, but all that is left on it may be invalid. Then next is null and
    // a new connection is still requested; the list is now empty, so a later call takes the
    // failure path above.
    CertObj* next = nextClientCert(true);
    record.setClientAuthCert(next);
    rememberClientCert(next);
    record.m_bNewConnectionNeeded = true;
    if (record.hasQDKData())
        record.clearQDKData();
}

// Unlike the SSL path, this leaves the chosen certificate at the head of the list, so a repeated
// call picks it again while it stays valid. With an invalid A before valid B and C, B is chosen
// and the list becomes B, C.
void ConnectMgr::getCertForIpsecProtocol()
{
    // An empty list leaves the record's certificate untouched, whereas a list of only invalid ones
    // sets it to null below.
    if (m_clientCertList.empty())
        return;
    CertObj* chosen = nextClientCert(true);
    m_ConnectIfcData.setClientAuthCert(chosen);
    if (chosen == nullptr)
        return;
    m_clientCertList.push_front(chosen);
    rememberClientCert(chosen);
}

// Finds the second certificate of a multiple-certificate login. Before logon it must come from
// another store type than the first; otherwise it must come from a user store. On null the
// record's second certificate is not changed.
CertObj* ConnectMgr::getNextAggAuthClientCert()
{
    ConnectIfcData& record = m_ConnectIfcData;
    record.m_bMultiCertAuthenticated = false;
    const bool beforeLogon = m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON);
    // With no first certificate this is 0, so before logon a candidate with any non-zero store
    // type qualifies.
    const unsigned int firstStore = record.hasClientAuthCert() ? record.getClientAuthCert()->GetStoreType() : 0;
    for (CertObj* candidate = nextClientCert(true); candidate != nullptr; candidate = nextClientCert(true)) {
        const unsigned int store = candidate->GetStoreType();
        const bool qualifies = beforeLogon ? store != firstStore : (store & ApiCert::USER_STORES) != 0;
        // The candidate has already been taken off the list and is not put back, so later searches
        // do not see it until the list is rebuilt.
        if (!qualifies)
            continue;
        record.setAggAuthClientCert(candidate);
        HVX_LOG_DEBUG('I', "[MCA] called ConnectIfcData:setAggAuthClientCert(), storeType=0x%lx",
                      static_cast<unsigned long>(store));
        return candidate;
    }
    return nullptr;
}

// True only for a machine store certificate while the management tunnel mode is on. A certificate
// without an underlying client certificate counts as no.
bool ConnectMgr::certNeedsAgentConnect(CertObj* certificate)
{
    if (certificate == nullptr || certificate->getClientCertificate() == nullptr)
        return false;
    return InMachineStore(certificate->getClientCertificate()->GetStoreType()) &&
           m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL);
}

// The end of the certificate attempts: it sets the failure flags, forgets the remembered
// certificates, updates the prompt and warns the user.
void ConnectMgr::certAuthHasFailed(ConnectPromptInfo& prompt)
{
    ConnectIfcData& record = m_ConnectIfcData;
    m_bCertAuthFailed = true;
    record.m_bClientCertAuthFailed = true;
    if (std::shared_ptr<UserPreferences> user = getUserPreferences()) {
        // Both the single and the multiple-certificate thumbprints go, so that a later login does
        // not start from a choice that has just failed.
        user->setClientCertThumbprint("");
        user->setMultiClientCertThumbprints({});
    }
    record.clearClientAuthCert();
    updateConnectPromptForManualSCEP(m_ClientCallsCB.getDefaultHostName(), prompt);
    HVX_LOG_DEBUG('E', "Certificate authentication requested from gateway, no valid certs found in users cert store.");
    m_ClientCallsCB.notice("No valid certificates available for authentication.", MSGTYPE_WARN);
    // Only an SSL login with aggregate authentication tells the gateway, by sending the failure
    // document as its next request over a new connection.
    if (isAggAuthEnabled() && record.m_protocolType == PROTOCOL_TYPE_SSL) {
        record.m_aggAuthRequest = static_cast<const std::string&>(m_AggAuth.CreateCertFailXML());
        record.m_bNewConnectionNeeded = true;
    }
}

// For a caller that sends the reply itself: it gets the failure document whatever the protocol, on
// top of all the effects of the other overload.
void ConnectMgr::certAuthHasFailed(ConnectPromptInfo& prompt, std::string& reply)
{
    certAuthHasFailed(prompt);
    reply = static_cast<const std::string&>(m_AggAuth.CreateCertFailXML());
}

// Takes the hash from the aggregate authentication configuration or, without that, from the
// configuration cookie. Errors are logged and give an empty text, so a caller cannot tell them
// from a hash that was not announced.
std::string ConnectMgr::getClientAuthCertHash()
{
    const ConnectIfcData& record = m_ConnectIfcData;
    // Once the flag is set the cookie is not consulted, even if the configuration cannot be
    // parsed.
    if (!record.m_aggAuthFlag.empty()) {
        long rc = 0;
        XmlHierarchicalMgr config(rc, m_AggAuth.getConfigStr(), false, true);
        if (rc != 0) {
            HVX_LOG_ERROR("XmlHierarchicalMgr::XmlHierarchicalMgr", rc);
            return {};
        }
        const XmlHierarchicalElement* base = config.getDescendant("vpn-base-config", "", "");
        if (base == nullptr) {
            HVX_LOG_DEBUG('E', "Profile manifest not present");
            return {};
        }
        return base->getDescendantValue("client-cert-hash");
    }
    if (!record.hasConfigCookie())
        return {};
    CConfigCookie cookie;
    if (const long rc = cookie.ParseConfigCookie(record.getConfigCookie()); rc != 0) {
        HVX_LOG_ERROR("CConfigCookie::ParseConfigCookie", rc);
        return {};
    }
    return cookie.GetCfgCookieValue(QRN_CFG_COOKIE_CLIENT_CERT_HASH);
}

// Keeps the data to be signed and settles the hash algorithm for the second certificate's
// signature. The data is stored even when the call then fails for want of an algorithm.
long ConnectMgr::setMultiClientCertRequestMessageData(const std::string& data, XmlAggAuthMgr& tree)
{
    ConnectIfcData& record = m_ConnectIfcData;
    record.m_multiCertRequestData = data;
    const std::list<std::string> names = tree.getMultiCertHashAlgorithm();
    if (names.empty()) {
        HVX_LOG_RC('E', "ConnectMgr::setMultiClientCertRequestMessageData", CONNECTMGR_ERROR_UNEXPECTED,
                   "[MCA] Received <multiple-client-cert-request> message with no <hash-algorithm> element");
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    // Not reset first: the strongest of the stored and the offered ones wins.
    for (const std::string& name : names) {
        eHashAlg algorithm = HASH_ALG_NONE;
        if (getHashAlgorithmType(name, algorithm) != 0) {
            HVX_LOG_DEBUG('E', "received invalid hash algorithm element %s", name.c_str());
            continue;
        }
        // Strength is the order of the enum values, so the order of the offers does not matter:
        // offers ranking 2, 4 and 3 above a weaker stored one leave 4. The name changes together
        // with the value because the reply sends the name.
        if (algorithm > record.m_hashAlgorithm) {
            record.m_hashAlgorithm = algorithm;
            record.m_hashAlgorithmName = name;
        }
    }
    // An algorithm stored earlier is enough to succeed, even if none of the names offered now is
    // known.
    if (record.m_hashAlgorithm != HASH_ALG_NONE)
        return 0;
    HVX_LOG_RC('E', "ConnectMgr::setMultiClientCertRequestMessageData", CONNECTMGR_ERROR_UNEXPECTED,
               "[MCA] Received <multiple-client-cert-request> message with no valid <hash-algorithm> elements");
    return CONNECTMGR_ERROR_UNEXPECTED;
}

// Builds the reply from the first certificate, which is only marked as already exchanged in the
// protocol, and the second, which is sent with its signature over the stored request data. A null
// second gives a reply with the first alone. On failure the reply stays empty.
long ConnectMgr::createMultiCertAuthReplyXML(CertObj* second, std::string& reply)
{
    reply.clear();
    ConnectIfcData& record = m_ConnectIfcData;
    CertObj* first = record.getClientAuthCert();
    if (first == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::createMultiCertAuthReplyXML", CONNECTMGR_ERROR_NO_CLIENT_AUTH_CERT_AVAILABLE,
                   "[MCA] First certificate for multiple certificate authentication not found.");
        return CONNECTMGR_ERROR_NO_CLIENT_AUTH_CERT_AVAILABLE;
    }
    CCertificateInfoTlv firstInfo;
    long rc = firstInfo.SetCertExchangedViaProtocol(true);
    if (rc == 0)
        rc = firstInfo.SetCertStoreMultiCertAuth(getMultiClientCertStoreId(first->GetStoreType()));
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetCertStoreMultiCertAuth", rc);
        return rc;
    }
    std::vector<const CCertificateInfoTlv*> chains{&firstInfo};

    // Declared outside the block because chains keeps a pointer to it until the document is
    // created.
    CCertificateInfoTlv secondInfo;
    if (second != nullptr) {
        std::string signature;
        rc = record.HashAndSignMultiCertRequestData(second, signature);
        // Not a final failure: the user is asked for the password, and the reply has to be built
        // anew after takeCertPasswordAnswer has stored it.
        if (rc == CERTIFICATE_ERROR_BAD_PASSWORD) {
            // The answer to the prompt goes to this certificate's key.
            m_pCertPasswordCert = second;
            promptForCertPassword();
            return rc;
        }
        if (rc != 0) {
            HVX_LOG_ERROR("ConnectIfcData::HashAndSignMultiCertRequestData", rc);
            return rc;
        }
        HVX_LOG_DEBUG('I', "[MCA] Successfully signed Multiple Certificate Authentication data with 2nd certificate");
        rc = second->GetCertificateInfo(secondInfo, getMultiClientCertStoreId(second->GetStoreType()),
                                        record.m_hashAlgorithmName, signature, true);
        // Wiped before the result is checked, so the error path does not leave the signature
        // behind either.
        SecureString<std::string>::Reset(signature);
        if (rc != 0) {
            HVX_LOG_ERROR("CertObj::GetCertificateInfo", rc);
            return rc;
        }
        chains.push_back(&secondInfo);
    }
    AggAuth::Document document;
    m_AggAuth.CreateAuthReplyXML({}, document, chains);
    reply = static_cast<const std::string&>(document);
    return 0;
}

ConnectPromptInfo ConnectMgr::getCertPasswordRequestPrompts(bool forImport)
{
    ConnectPromptInfo prompt(Translated("Connect"));
    // takeCertPasswordAnswer looks the entry up as "certstorepswd", so that name must stay the
    // same in both places.
    prompt.addPromptEntry(new PromptEntry(forImport ? "password" : "certstorepswd", Translated("Password"),
                                          PROMPT_PASSWORD, "", {}));
    if (forImport) {
        prompt.setMessage(Translated("Please enter the password for certificate import."));
        prompt.setSubmitButtonName(Translated("Import"));
        prompt.setConnectPromptType(CONNECT_PROMPT_CERT_IMPORT_PASSWORD);
    } else {
        prompt.setMessage(Translated("Please enter your Certificate store password."));
        prompt.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
    }
    return prompt;
}

void ConnectMgr::promptForCertPassword()
{
    auto request = std::make_unique<LocalRequest>(LocalRequest::REQUEST_CERT_STORE_PASSWORD);
    request->m_bNoPasswordPrompt = false;
    // Registered before the prompt is shown, because takeCertPasswordAnswer accepts an answer only
    // while this request is pending.
    setLocalRequest(std::move(request));
    ConnectPromptInfo prompt = getCertPasswordRequestPrompts(false);
    m_ConnectIfcData.setUserPromptDisplayed();
    m_ClientCallsCB.setUserPrompt(prompt);
}

// Returns false and leaves the answer alone when no certificate password was asked for. Otherwise
// the answer is consumed and the result is true, even if it has no password entry or there is no
// certificate to give it to.
bool ConnectMgr::takeCertPasswordAnswer(ConnectPromptInfo& answer)
{
    if (!m_pLocalRequest || m_pLocalRequest->m_type != LocalRequest::REQUEST_CERT_STORE_PASSWORD)
        return false;
    setLocalRequest(nullptr);
    // The certificate whose signing raised the prompt comes first; without one, the password
    // belongs to the login's first certificate.
    CertObj* target = m_pCertPasswordCert != nullptr ? m_pCertPasswordCert : m_ConnectIfcData.getClientAuthCert();
    m_pCertPasswordCert = nullptr;
    if (const PromptEntry* entry = answer.getPromptEntry("certstorepswd"); entry != nullptr && target != nullptr) {
        target->setCertPin(entry->getTrueValue());
        // A second certificate waiting for its key's password is the one taken next.
        if (target != m_ConnectIfcData.getClientAuthCert()) {
            // Removing it first keeps it from being listed twice. With C and D on the list and B
            // waiting, the list becomes B, C, D, and getNextAggAuthClientCert meets B first.
            m_clientCertList.remove(target);
            m_clientCertList.push_front(target);
        }
    }
    // Has to follow setCertPin, which reads the password from this answer. It also runs when the
    // password was not used.
    answer.clearPasswordData();
    return true;
}
