// Every body the gateway returns during the login: what kind of reply it is,
// what it carries into the connection record, the prompt set it becomes and
// the document that goes back without asking the user.
#include <cstdlib>

#include "apitypes/ConnectPromptInfo.h"
#include "config/UserPreferences.h"
#include "config/XmlHierarchicalElement.h"
#include "config/XmlIfcMgr.h"
#include "config/XmlParser.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfc.h"
#include "gateway/XmlAggAuthMgr.h"

namespace {
constexpr ResponseType kResponseWaitingForAuthentication = static_cast<ResponseType>(27);
constexpr ResponseType kResponseSecondCertificate = static_cast<ResponseType>(28);
constexpr ResponseType kResponseHttpsNotAllowed = static_cast<ResponseType>(16);

// logAndRetreiveQDKOrPosturonErrorText compares the record's text with this to see whether a
// specific one was set. It must match the record's default letter for letter.
const char* const kDefaultPosturonText = "Contact your IT administrator for more assistance.";
// Recognised by exact comparison and then shown without the usual prefix, because it already names
// the posture assessment.
const char* const kSlowNetworkPostureText =
    "Posture Assessment: Connection attempt has failed due to a slow network connection or network related issue. "
    "Please retry the connection.";

std::string DescendantValue(const XmlAggAuthMgr& tree, const char* name)
{
    return tree.getDescendantValue(name);
}

// Accepts a null element and answers false for it, so callers may pass on a part that was not
// found.
bool HasDescendant(const XmlHierarchicalElement* element, const char* name)
{
    return element != nullptr && element->getDescendant(name, "", "") != nullptr;
}
} // namespace

// Parses the text into the given sink and hands back the parser's code. On failure the reply is
// logged, masked while still whole and only then cut to the limit.
long ConnectMgr::processXml(XmlIfcMgr& sink, const std::string& text)
{
    XmlParser parser(&sink, true);
    const long rc = parser.parseXml(text);
    if (rc != 0)
        HVX_LOG_RC('E', "XmlParser::parseXml", rc, "Unable to process response from Gateway.\n%s",
                   AggAuth::Mask(text).substr(0, LOGGED_REPLY_LIMIT).c_str());
    return rc;
}

// Sorts a gateway body by its document type. True means the body was understood, and then the
// outcome lies in the outputs: a filled prompt, a reply to send back without asking the user, or
// just a response type in the record with the reply left empty. False means an unreadable body, an
// unknown type or a step that failed.
bool ConnectMgr::processResponseStringFromSG(const std::string& response, ConnectPromptInfo& prompt,
                                             std::string& reply, bool& certChosenForIke, bool& nextCertReplyReady)
{
    // Cleared first, so that each early return leaves defined outputs and no reply of an earlier
    // body is sent again.
    reply.clear();
    certChosenForIke = false;
    nextCertReplyReady = false;

    // Without aggregate authentication the body is a flat form: it has no document type and can
    // only become a prompt, never a reply.
    if (!isAggAuthEnabled()) {
        if (response.empty())
            return false;
        XmlIfcMgr flat;
        const long rc = processXml(flat, response);
        if (rc != 0) {
            HVX_LOG_ERROR("ConnectMgr::processXml", rc);
            return false;
        }
        if (!setPromptAttributes(flat, prompt)) {
            HVX_LOG_DEBUG('E', "ConnectMgr::setPromptAttributes failed");
            return false;
        }
        return true;
    }

    XmlAggAuthMgr tree;
    const long rc = m_AggAuth.processXML(response, tree, true);
    if (rc != 0) {
        HVX_LOG_ERROR("AggrAuth::processXML", rc);
        return false;
    }
    const std::string type = tree.getDocType();
    // The gateway only states its version here; the first document is made again to suit it and
    // goes straight back.
    if (type == "hello") {
        reply = m_AggAuth.CreateInitXML(tree.getAggAuthVersion());
        return true;
    }
    if (type == "complete")
        return dispatchComplete(tree, prompt, reply);
    if (type == "auth-request")
        return dispatchAuthRequest(response, tree, prompt, reply, certChosenForIke, nextCertReplyReady);
    // Nothing to ask and nothing to send: the response type alone tells the caller that the
    // gateway is still waiting.
    if (type == "auth-pending") {
        m_ConnectIfcData.setResponseType(kResponseWaitingForAuthentication);
        return true;
    }
    return false;
}

// Handles the end of the login. Without a critical error both <auth> and <config> are required,
// and a missing one returns false before cookie and version are stored. With a critical error the
// whole tree is flattened instead, so that the error text reaches the prompt wherever it stands.
bool ConnectMgr::dispatchComplete(XmlAggAuthMgr& tree, ConnectPromptInfo& prompt, std::string& reply)
{
    XmlIfcMgr flat;
    if (!tree.isCriticalErrorReceived()) {
        const std::string port = tree.getCSPort();
        if (!port.empty())
            handleClientServicesPort(port);
        const XmlHierarchicalElement* auth = tree.getAuthPart();
        if (auth == nullptr) {
            HVX_LOG_DEBUG('E', "Received xml COMPLETE with no <auth> element");
            return false;
        }
        ElemToFlatList(*auth, flat);
        const XmlHierarchicalElement* config = tree.getConfigPart();
        if (config == nullptr) {
            HVX_LOG_DEBUG('E', "Received xml COMPLETE with no <config> element");
            return false;
        }
        m_ConnectIfcData.m_basePackageURI = config->getDescendantValue("base-package-uri");
        // Only an SSL login has its exchange marked as authenticated here; for IKEv2 the step is
        // skipped.
        if (getConnectionType() == CONNECTION_TYPE_SSL) {
            if (ConnectIfc* exchange = getConnectIfc())
                exchange->setState(ConnectIfc::STATE_AUTHENTICATED);
        }
    } else if (const XmlHierarchicalElement* root = tree.getRoot()) {
        ElemToFlatList(*root, flat);
    }
    m_ConnectIfcData.setAuthCookie(m_AggAuth.getSessionToken());
    m_ConnectIfcData.setAvailableVersion(m_AggAuth.getAvailableVersion());
    // Banner, messages and errors of the completing reply reach the prompt set.
    setPromptAttributes(flat, prompt);
    // The acknowledgement is made for a critical error too, and regardless of what
    // setPromptAttributes returned. dispatchAuthRequest, in contrast, passes that result on.
    reply = m_AggAuth.CreateAckXML();
    return true;
}

// Works through the demands of an auth-request in a fixed order: posture check, client
// certificate, several certificates, certificate timeout and at last the form for the user. Each
// demand that needs its own answer returns, so the form is built only when none of them is left.
bool ConnectMgr::dispatchAuthRequest(const std::string& response, XmlAggAuthMgr& tree, ConnectPromptInfo& prompt,
                                     std::string& reply, bool& certChosenForIke, bool& nextCertReplyReady)
{
    const std::string port = tree.getCSPort();
    if (!port.empty())
        handleClientServicesPort(port);
    m_ConnectIfcData.m_bMultiCertAuthRequired = tree.isMultiCertAuthRequired();
    // A missing element keeps the earlier value, and a text that does not begin with a number is
    // stored as 0.
    const std::string idle = DescendantValue(tree, "auth-idle-timeout");
    if (!idle.empty())
        m_ConnectIfcData.m_authIdleTimeout = static_cast<unsigned>(std::atoi(idle.c_str()));

    // The processed mark limits the posture check to once; later requests that still ask for it go
    // on to the certificate and form steps.
    if (tree.isPosturonRequired() && m_ConnectIfcData.getProcessedQDKData() == 0) {
        HVX_LOG_DEBUG('I', "Posturon request detected.");
        ConnectIfc* exchange = getConnectIfc();
        // The check needs HTTPS access, which the gateway refuses here. The mark is set all the
        // same, so that the next request does not end at this point again, and the response type
        // carries the reason to the caller.
        if (exchange != nullptr && exchange->isHttpNotAllowed()) {
            HVX_LOG_DEBUG('E', "HTTPS access to the gateway not allowed due to gateway policy - cannot launch QDK");
            m_ConnectIfcData.setProcessedQDKData();
            m_ConnectIfcData.setResponseType(kResponseHttpsNotAllowed);
            return false;
        }
        const std::string base = DescendantValue(tree, "posturon-base-uri");
        m_ConnectIfcData.m_qdkToken = DescendantValue(tree, "posturon-token");
        m_ConnectIfcData.m_qdkTicket = DescendantValue(tree, "posturon-ticket");
        // The two addresses are the base with a fixed path added: base B gives
        // B/prelvik/install/binaries/ and B/prelvik/install/result.htm. The wait address comes
        // complete from the reply.
        m_ConnectIfcData.m_qdkStubURL = base + "/prelvik/install/binaries/";
        m_ConnectIfcData.m_qdkStartURL = base + "/prelvik/install/result.htm";
        m_ConnectIfcData.m_qdkWaitURL = DescendantValue(tree, "posturon-wait-uri");
        if (!processQDKData()) {
            m_ConnectIfcData.clearUseQdkApi();
            HVX_LOG_DEBUG('E', "Posturon Processing Failed");
            return false;
        }
        m_ConnectIfcData.setProcessedQDKData();
        // No form follows in this case, so the response is sent as if the user had answered. The
        // record is marked first because the response may be built within this very call when
        // there is no event model.
        if (tree.getDescendant("authentication-complete", "", "") != nullptr) {
            m_ConnectIfcData.setVerifyQDKTokenOnly();
            userResponse(m_ClientCallsCB.isUsingEventModel());
            return true;
        }
    }

    // Only the first error element is looked at; a matching id on a later one has no effect.
    const XmlHierarchicalElement* firstError = tree.getDescendant("error", "", "");
    const bool error86 = firstError != nullptr && firstError->getAttribute("id") == "86";

    if (tree.isCertRequired()) {
        HVX_LOG_DEBUG('I', "Client certificate requested by peer (via AggAuth)");
        // Made anew because the login starts over with the certificate, whichever way it is
        // presented.
        m_ConnectIfcData.m_aggAuthRequest = m_AggAuth.CreateInitXMLusingCachedAggAuthVersion();
        // With SSL the certificate belongs to the connection itself, so no reply is built. The
        // caller either learns from the response type that a certificate is wanted or is told to
        // open a new connection.
        if (m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_SSL) {
            if (m_ConnectIfcData.m_bClientAuthCertNeeded)
                m_ConnectIfcData.setResponseType(RESPONSE_REQUEST_CLIENT_CERT);
            else
                m_ConnectIfcData.m_bNewConnectionNeeded = true;
            return true;
        }
        // For IPsec the candidates are looked up now. If there are none the gateway gets a failure
        // document, and both failure marks are set; the one in the record also keeps a later error
        // 86 from being taken for a timeout below.
        getCertForIpsecProtocol();
        if (m_clientCertList.empty()) {
            reply = m_AggAuth.CreateCertFailXML();
            m_bCertAuthFailed = true;
            m_ConnectIfcData.m_bClientCertAuthFailed = true;
        } else {
            certChosenForIke = true;
            reply = m_AggAuth.CreateInitXML(tree.getAggAuthVersion());
        }
        return true;
    }

    if (tree.isMultiCertAuthRequired())
        return dispatchMultiCertRequest(response, tree, prompt, reply, certChosenForIke, nextCertReplyReady);

    // The error counts as a certificate timeout only while the certificate has not failed already
    // and the response type is still the connected one. False then ends the dispatch, and the mark
    // in the record gives the reason.
    if (error86 && !m_ConnectIfcData.m_bClientCertAuthFailed &&
        m_ConnectIfcData.getResponseType() == RESPONSE_CONNECTED) {
        m_ConnectIfcData.setCertAuthTimedOut(true);
        return false;
    }

    const XmlHierarchicalElement* auth = tree.getAuthPart();
    if (auth == nullptr) {
        HVX_LOG_DEBUG('E', "Received xml AUTH_REQUEST with no <auth> and no <client-cert-request> element");
        return false;
    }
    XmlIfcMgr flat;
    ElemToFlatList(*auth, flat);
    const bool built = setPromptAttributes(flat, prompt);
    // The thumbprint is remembered only after the gateway has confirmed the certificate.
    // chooseSecondCertificate looks for it at the next connect.
    CertObj* second = m_ConnectIfcData.getAggAuthClientCert();
    if (HasDescendant(auth, "multi-cert-authenticated") && second != nullptr) {
        m_ConnectIfcData.m_bMultiCertAuthenticated = true;
        if (std::shared_ptr<UserPreferences> user = getUserPreferences())
            user->setMultiClientCertThumbprints({second->getCertThumbprint()});
    }
    return built;
}

// Answers a request for a second certificate. For SSL it only records the request, as the reply is
// not built here. For IKEv2 it sends the first certificate's reply until that one is settled, then
// tries the second candidates one after another. Running out of certificates is a handled outcome
// and returns true, with prompt and reply set by certAuthHasFailed.
bool ConnectMgr::dispatchMultiCertRequest(const std::string& response, XmlAggAuthMgr& tree, ConnectPromptInfo& prompt,
                                          std::string& reply, bool& certChosenForIke, bool& nextCertReplyReady)
{
    static const char* const kParsed =
        "[MCA] Received and successfully parsed Multiple Certificate Authentication request from secure gateway.";
    static const char* const kNotParsed =
        "[MCA] Failed to parse Multiple Certificate Authentication request from secure gateway.";
    static const char* const kReady = "[MCA] Multiple Certificate Authentication response ready to send to secure "
                                      "gateway";
    HVX_LOG_DEBUG('I', "[MCA] Multiple client cert auth requested by peer (via AggAuth)");
    m_ConnectIfcData.m_bMultiCertRequested = true;
    m_ConnectIfcData.setResponseType(kResponseSecondCertificate);
    if (tree.getDescendant("cert-authenticated", "", "") != nullptr) {
        HVX_LOG_DEBUG('I', "[MCA] Client certificate accepted at protocol level");
        m_ConnectIfcData.setClientAuthCertAccepted();
    }
    const bool accepted = m_ConnectIfcData.isClientAuthCertAccepted();
    // The first certificate has to be accepted by the connection before a second one makes sense;
    // until then the response type set above is all the caller gets.
    if (m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_SSL && !accepted)
        return true;
    if (setMultiClientCertRequestMessageData(response, tree) != 0) {
        HVX_LOG_DEBUG('I', "%s", kNotParsed);
        return false;
    }
    HVX_LOG_DEBUG('I', "%s", kParsed);
    if (m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_SSL)
        return true;

    bool rememberedPair = false;
    if (std::shared_ptr<UserPreferences> user = getUserPreferences())
        rememberedPair = !user->getClientCertThumbprint().empty() && !user->getMultiClientCertThumbprints().empty();
    // Entered while the first certificate is not accepted, unless a remembered pair can still be
    // tried. With a pair stored and no reply sent yet it is skipped and the pair goes out
    // directly; once that reply has been sent and the first is still not accepted, the next
    // request comes in here.
    if (!(accepted || (!m_ConnectIfcData.m_bMultiCertReplySent && rememberedPair))) {
        getCertForIpsecProtocol();
        if (m_clientCertList.empty()) {
            HVX_LOG_DEBUG('I', "[MCA] No more certificates found for IKEv2. Multiple Certificate Authentication has "
                               "failed.");
            m_ConnectIfcData.clearMultiClientCertRequestInfo();
            certAuthHasFailed(prompt, reply);
            m_ConnectIfcData.m_bMultiCertReplySent = true;
            return true;
        }
        certChosenForIke = true;
        if (createMultiCertAuthReplyXML(nullptr, reply) != 0)
            return false;
        HVX_LOG_DEBUG('I', "%s", kReady);
        m_ConnectIfcData.m_bMultiCertReplySent = true;
        return true;
    }

    CertObj* certificate = m_ConnectIfcData.getAggAuthClientCert();
    // True makes the loop fetch a candidate first; false lets it try the second certificate
    // already in the record.
    bool advance = certificate == nullptr;
    if (certificate != nullptr && !m_ConnectIfcData.m_bMultiCertAuthenticated &&
        m_ConnectIfcData.m_bMultiCertReplySent) {
        // The previous certificate was refused.
        m_ConnectIfcData.clearAggAuthClientCert();
        advance = true;
    }
    // A certificate for which no reply can be built does not end the login: advance is true after
    // the first pass, so the next candidate is fetched. If the remembered certificate fails, the
    // loop asks for another, until one works, none is returned or the list is empty.
    while (!m_clientCertList.empty()) {
        if (advance) {
            certificate = getNextAggAuthClientCert();
            if (certificate == nullptr)
                break;
        }
        advance = true;
        HVX_LOG_DEBUG('I', "[MCA] Second certificate for Multiple Certificate Authentication found - sending 2nd "
                           "certificate to secure gateway.");
        // The first certificate was not accepted yet, so it has to be presented in the IKE
        // exchange along with this reply.
        if (!accepted)
            certChosenForIke = true;
        if (createMultiCertAuthReplyXML(certificate, reply) == 0) {
            nextCertReplyReady = true;
            HVX_LOG_DEBUG('I', "%s", kReady);
            m_ConnectIfcData.m_bMultiCertReplySent = true;
            return true;
        }
    }
    HVX_LOG_DEBUG('I', "[MCA] No more users certificates found.  Multiple Certificate Authentication has failed.");
    m_ConnectIfcData.clearMultiClientCertRequestInfo();
    certAuthHasFailed(prompt, reply);
    m_ConnectIfcData.m_bMultiCertReplySent = true;
    return true;
}

// Chooses the text for a failed posture check. A specific posture text wins; if it is still the
// default, the QDK error text is used instead. Only the text that was used is reset, so that it
// does not turn up again at the next failure.
std::string ConnectMgr::logAndRetreiveQDKOrPosturonErrorText()
{
    std::string chosen = m_ConnectIfcData.getPosturonText();
    if (chosen != kDefaultPosturonText) {
        m_ConnectIfcData.resetPosturonText();
    } else {
        chosen = m_ConnectIfcData.getQdkErrorText();
        m_ConnectIfcData.resetQdkErrorText();
    }
    CAppLog::LogMessage(MID_QRNAPI_E_POSTURE_ASSESSMENT_FAILED, chosen.c_str());
    // The slow network text goes out unchanged, while a text such as "Disk check failed" becomes
    // "Posture Assessment Failed: Disk check failed". The log above gets the text without the
    // prefix in both cases.
    if (chosen == kSlowNetworkPostureText)
        return chosen;
    return "Posture Assessment Failed: " + chosen;
}
