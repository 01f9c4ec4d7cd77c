/*
 * Runs RSA token authentication through the pages of a gateway login as a small state machine.
 * ProcessPromptData records the kind of page in m_pageType, then either leaves the password entry
 * for the user or sets m_bAutoRespond and calls ProcessInputData itself. ProcessInputData acts on
 * the recorded kind, so a page has to be processed before its answer. What the user typed stays in
 * m_cachedCode, because the automatic retry and later software codes are built from it. The stored
 * token type, compared with m_initialTokenType, shows whether the other token kind has been tried;
 * UpdateSDIState and reset() bring this state back to a start.
 */
#include "connect/SDIMgr.h"

#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/PreferenceMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgCatalog.h"
#include "gateway/CRSASecurIDSDI.h"
#include "gateway/CSWSofTokenIfc.h"

// Page IDs are matched exactly, case included. During a challenge an ID outside this set is logged
// and treated as SDI_PAGE_NONE. "syspin" also names the prompt entry that carries the assigned
// PIN.
const std::string SDIMgr::sm_tstrMainPageID = "main";
const std::string SDIMgr::sm_tstrNextPasscodePageID = "next_passcode";
const std::string SDIMgr::sm_tstrNextTokencodePageID = "next_tokencode";
const std::string SDIMgr::sm_tstrSyspinPageID = "syspin";
const std::string SDIMgr::sm_tstrUserpinPageID = "userpin";
const std::string SDIMgr::sm_tstrPinPageID = "pin";
const std::string SDIMgr::sm_tstrSuccessPageID = "success";
const std::string SDIMgr::sm_tstrSDIAuthType = "sdi";
const std::string SDIMgr::sm_tstrSDIProxyAuthType = "sdi-via-proxy";
// These texts are catalog keys as well as English wording: each passes through Catalogued() before
// it is shown, so rewording one here also changes which catalog message is looked up.
const std::string SDIMgr::sm_strSDIPinLabel = "PIN:";
const std::string SDIMgr::sm_strSDIPasscodeLabel = "Passcode:";
const std::string SDIMgr::sm_strSDITokencodeLabel = "Token code:";
const std::string SDIMgr::sm_strSDIPinPasscodeLabel = "PIN or Passcode:";
const std::string SDIMgr::sm_strSDIPasscodePinLabel = "Passcode or PIN:";
const std::string SDIMgr::sm_strSDIAwaitingInputMsg = "Awaiting user input.";

namespace {

std::string Catalogued(const std::string& text)
{
    std::string out;
    MsgCatalog::getMessage(text.c_str(), out);
    return out;
}

const char* TokenTypeText(SDITokenType type)
{
    switch (type) {
    case SDI_TOKEN_NONE: return "none";
    case SDI_TOKEN_HARDWARE: return "hardware";
    case SDI_TOKEN_SOFTWARE: return "software";
    default: return "undefined";
    }
}

const char* AuthModeText(SDIAuthMode mode)
{
    switch (mode) {
    case SDI_AUTH_MODE_HARDWARE_TOKEN: return "hardware";
    case SDI_AUTH_MODE_SOFTWARE_TOKEN: return "software";
    case SDI_AUTH_MODE_AUTOMATIC: return "automatic";
    default: return "undefined";
    }
}

} // namespace

// m_clientIfc is bound before the body runs, which matters because reset() reads the preferences
// and may already send a notice to the client.
SDIMgr::SDIMgr(IConnectClientCB& clientCalls) : m_clientIfc(clientCalls)
{
    // Neither token interface exists yet, so reset() has to accept a null m_pRSASecurIDSDI here.
    reset(RESET_ALL);
    long rc = 0;
    // The constructor reports failure through rc. An object that failed is dropped and the member
    // stays null, which the availability methods report as "no software", so a missing token
    // library does not stop the login.
    auto rsa = std::make_unique<CRSASecurIDSDI>(rc);
    if (rc == 0)
        m_pRSASecurIDSDI = std::move(rsa);
    else
        HVX_LOG_RC('W', "CRSASecurIDSDI", rc, nullptr);
    rc = 0;
    auto safeWord = std::make_unique<CSWSofTokenIfc>(rc);
    if (rc == 0)
        m_pSWSofTokenIfc = std::move(safeWord);
    else
        HVX_LOG_RC('W', "CSWSofTokenIfc", rc, nullptr);

    // A software type saved earlier is of no use once the token software is gone: in automatic
    // mode it would still make isRSASoftwareTokenType() true. The check needs m_pRSASecurIDSDI, so
    // it comes after the interfaces are made.
    std::shared_ptr<UserPreferences> preferences;
    if (getUserPreferences(preferences) == 0 && preferences->getSDITokenType() == SDI_TOKEN_SOFTWARE &&
        !IsRSATokenSoftwareAvailable()) {
        HVX_LOG_DEBUG('I', "RSA Token software not available, resetting token type to default setting.");
        resetTokenTypeToHardware(*preferences, __FUNCTION__, __LINE__);
    }
}

// The parameter still owns the client object while the delegated constructor uses it. Moving the
// pointer afterwards does not move the object, so the reference in m_clientIfc stays valid.
SDIMgr::SDIMgr(std::unique_ptr<IConnectClientCB> clientCalls) : SDIMgr(*clientCalls)
{
    m_pClientForwarder = std::move(clientCalls);
}

SDIMgr::~SDIMgr()
{
    SecureString<std::string>::Reset(static_cast<std::string&>(m_cachedCode));
}

bool SDIMgr::IsAuthTypeSDI(const std::string& authType)
{
    return authType == sm_tstrSDIAuthType || authType == sm_tstrSDIProxyAuthType;
}

bool SDIMgr::IsRSATokenSoftwareAvailable() const
{
    return m_pRSASecurIDSDI != nullptr && m_pRSASecurIDSDI->IsTokenSoftwareAvailable();
}

bool SDIMgr::IsSWSofTokenSoftwareAvailable() const
{
    return m_pSWSofTokenIfc != nullptr && m_pSWSofTokenIfc->IsTokenSoftwareAvailable();
}

bool SDIMgr::isSWActive() const
{
    // SafeWord answers are never automated, whatever its interface says.
    return false;
}

bool SDIMgr::IsSDIActive() const
{
    if (IsRSATokenSoftwareAvailable() && m_bChallengeActive)
        return true;
    return isSWActive();
}

// Looks at the mode and the stored type only, not at whether token software is present;
// ProcessInputData tests that separately before it asks for a code. The fixed modes override the
// stored type: with SDI_AUTH_MODE_SOFTWARE_TOKEN the result is true even if hardware is stored.
bool SDIMgr::isRSASoftwareTokenType(UserPreferences& preferences) const
{
    switch (m_authMode) {
    case SDI_AUTH_MODE_SOFTWARE_TOKEN: return true;
    case SDI_AUTH_MODE_AUTOMATIC: return preferences.getSDITokenType() == SDI_TOKEN_SOFTWARE;
    default: return false;
    }
}

// The request stays with the token interface until reset() with RESET_CHALLENGE_STATE withdraws
// it.
void SDIMgr::Cancel()
{
    if (m_pRSASecurIDSDI != nullptr)
        m_pRSASecurIDSDI->RequestCancel();
}

void SDIMgr::showNotice(const char* text, MessageType type)
{
    m_clientIfc.notice(Catalogued(text), type);
}

// A return of 0 guarantees a non-null object, since a successful read without one is turned into
// an error; callers dereference it without a test. On failure the user has already been given a
// notice, so callers just log or return the code.
long SDIMgr::getUserPreferences(std::shared_ptr<UserPreferences>& preferences)
{
    preferences.reset();
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    if (manager.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        showNotice("Unable to proceed. Unexpected error occurred.", MSGTYPE_ERROR);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    long rc = manager->getParsedPreferenceFile(PREF_SCOPE_USER, preferences);
    if (rc == 0 && preferences == nullptr)
        rc = PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getParsedPreferenceFile", rc);
        showNotice("Unable to proceed. Unable to get preferences.", MSGTYPE_ERROR);
        return rc;
    }
    return 0;
}

void SDIMgr::LogTokenType(const char* function, int line, SDITokenType type) const
{
    CAppLog::LogDebugMessage(__FUNCTION__, __FILE__, __LINE__, 'I',
                             "Method invoked from:\n  Function %s\n  Line %d\nRSA Token Type is: \"%s\"\n"
                             "RSA Authentication mode is: \"%s\".",
                             function, line, TokenTypeText(type), AuthModeText(m_authMode));
}

// Sets both types to the same value on purpose. Equal types mean "first attempt" to
// processMainPageDataForRSA, so the next rejection in automatic mode may try the other kind again.
void SDIMgr::resetTokenTypeToHardware(UserPreferences& preferences, const char* function, int line)
{
    m_initialTokenType = SDI_TOKEN_HARDWARE;
    preferences.setSDITokenType(SDI_TOKEN_HARDWARE);
    LogTokenType(function, line, SDI_TOKEN_HARDWARE);
}

// Each flag bit clears its own part, and RESET_ALL (255) includes bits 1, 2 and 4. m_authMode is
// left alone; it is read anew at each main token page.
void SDIMgr::reset(uint32_t flags)
{
    if ((flags & RESET_CHALLENGE_STATE) != 0) {
        std::shared_ptr<UserPreferences> preferences;
        // The first-attempt type is loaded from the preferences, so a caller that wants
        // SDI_TOKEN_NONE there must store it before calling. If the read fails the old type stays,
        // but the rest of the challenge state is still cleared.
        const long rc = getUserPreferences(preferences);
        if (rc == 0)
            m_initialTokenType = preferences->getSDITokenType();
        else
            HVX_LOG_ERROR("SDIMgr::getUserPreferences", rc);
        m_bChallengeActive = false;
        m_bAutoRespond = false;
        m_bFollowUpSeen = false;
        m_pageType = SDI_PAGE_NONE;
        // Without this a Cancel() from an earlier login would still be pending for the next
        // challenge.
        if (m_pRSASecurIDSDI != nullptr)
            m_pRSASecurIDSDI->ResetRequestCancel();
    }
    if ((flags & RESET_CACHED_CODE) != 0)
        SecureString<std::string>::Reset(static_cast<std::string&>(m_cachedCode));
    if ((flags & RESET_NAMES) != 0) {
        m_userName.clear();
        m_groupName.clear();
    }
}

// Automatic is set first and remains the result when there is no preference manager, when the read
// fails, or when the value is neither of the two exact spellings; "softwaretoken" in lower case,
// for instance, gives automatic.
void SDIMgr::readAuthMode()
{
    m_authMode = SDI_AUTH_MODE_AUTOMATIC;
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    if (manager.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return;
    }
    std::string value;
    const long rc = manager->getPreferenceValue(PREF_RSA_SECURID_INTEGRATION, value);
    if (rc != 0) {
        HVX_LOG_RC('E', "PreferenceMgr::getPreferenceValue", rc, "RSASecurIDIntegration");
        return;
    }
    if (value == "SoftwareToken")
        m_authMode = SDI_AUTH_MODE_SOFTWARE_TOKEN;
    else if (value == "HardwareToken")
        m_authMode = SDI_AUTH_MODE_HARDWARE_TOKEN;
}

// ---- pages ---------------------------------------------------------------------------------------------------------

long SDIMgr::ProcessPromptData(bool retry, const PromptEntry& groupEntry, const PromptEntry* userEntry,
                               PromptEntry* passwordEntry, std::string& message, const ConnectPromptInfo& prompts)
{
    // Kept for UpdateSDIState, which compares it with the group selected when the answer is sent.
    // If the group does not use SDI, the empty authentication type below leads to a full reset,
    // which clears this name again.
    m_groupName = groupEntry.getValue();
    const bool sdi = groupEntry.getGroupAttributes(m_groupName).bSDIAuth;
    const long rc = ProcessPromptData(retry, sm_tstrMainPageID, sdi ? sm_tstrSDIAuthType : std::string(), userEntry,
                                      passwordEntry, message, prompts);
    if (rc != 0)
        HVX_LOG_ERROR("SDIMgr::ProcessPromptData", rc);
    return rc;
}

long SDIMgr::ProcessPromptData(bool retry, const std::string& pageId, const std::string& authType,
                               const PromptEntry* userEntry, PromptEntry* passwordEntry, std::string& message,
                               const ConnectPromptInfo& prompts)
{
    // Each page starts as one for the user to answer; an automatic answer to the previous page
    // must not carry over.
    m_bAutoRespond = false;
    std::shared_ptr<UserPreferences> preferences;
    long rc = getUserPreferences(preferences);
    if (rc != 0)
        return rc;
    if (userEntry != nullptr)
        m_userName = userEntry->getValue();

    // Needed just for the main and next-code pages, whose answer goes into the password entry. The
    // PIN pages are processed without one.
    const auto needPasswordEntry = [&passwordEntry]() {
        if (passwordEntry != nullptr)
            return true;
        HVX_LOG_ERROR("SDIMgr::ProcessPromptData", SDIMGR_ERROR_BAD_PARAMETER);
        return false;
    };
    if (pageId == sm_tstrMainPageID) {
        if (IsAuthTypeSDI(authType)) {
            HVX_LOG_DEBUG('I', "Processing initial RSA token challenge received from secure gateway.");
            if (!needPasswordEntry())
                return SDIMGR_ERROR_BAD_PARAMETER;
            rc = processMainPageDataForRSA(retry, *passwordEntry, message);
            if (rc != 0) {
                HVX_LOG_ERROR("SDIMgr::processMainPageDataForRSA", rc);
                return rc;
            }
        } else {
            // Stored before reset(), which copies the stored type into m_initialTokenType. A later
            // token page finds NONE and starts again from hardware.
            preferences->setSDITokenType(SDI_TOKEN_NONE);
            reset(RESET_ALL);
            if (IsSWSofTokenSoftwareAvailable())
                HVX_LOG_DEBUG('W', "Authentication is not token based (OTP).\n%s",
                              "SafeWord SofToken software is available, but SafeWord SofToken preference setting "
                              "is disabled.");
            else
                HVX_LOG_DEBUG('I', "Authentication is not token based (OTP).\n%s", "");
        }
    } else if (m_bChallengeActive) {
        // A follow-up page means the gateway went on past the first answer. A later rejection is
        // then no sign of the wrong token kind, and processMainPageDataForRSA will not switch
        // kinds because of it.
        m_bFollowUpSeen = true;
        if (pageId == sm_tstrNextPasscodePageID || pageId == sm_tstrNextTokencodePageID) {
            const bool passcode = pageId == sm_tstrNextPasscodePageID;
            m_pageType = passcode ? SDI_PAGE_NEXT_PASSCODE : SDI_PAGE_NEXT_TOKENCODE;
            HVX_LOG_DEBUG('I', passcode ? "Processing RSA Next Passcode challenge"
                                        : "Processing RSA Next Tokencode challenge");
            if (!needPasswordEntry())
                return SDIMGR_ERROR_BAD_PARAMETER;
            if (isRSASoftwareTokenType(*preferences))
                m_bAutoRespond = true;
            else
                passwordEntry->setPromptLabel(Catalogued(passcode ? sm_strSDIPasscodeLabel : sm_strSDITokencodeLabel));
        } else if (pageId == sm_tstrSyspinPageID) {
            m_pageType = SDI_PAGE_SYSTEM_PIN;
            HVX_LOG_DEBUG('I', "Received RSA system assigned PIN");
            // With a software token the assigned PIN replaces the cached one, so later codes are
            // generated from it. The page asks for no typing: the user sees the message and the
            // reply goes out automatically, with ProcessInputData leaving the entries as they are.
            const PromptEntry* assigned = prompts.getPromptEntry(sm_tstrSyspinPageID);
            if (isRSASoftwareTokenType(*preferences) && assigned != nullptr)
                m_cachedCode = SecureString<std::string>(assigned->getValue());
            m_clientIfc.notice(message, MSGTYPE_ALERT, false, false, false, true);
            m_bAutoRespond = true;
        } else if (pageId == sm_tstrUserpinPageID) {
            m_pageType = SDI_PAGE_USER_PIN;
            HVX_LOG_DEBUG('I', "RSA Request for user to create PIN");
        } else if (pageId == sm_tstrPinPageID) {
            m_pageType = SDI_PAGE_CHOOSE_PIN;
            HVX_LOG_DEBUG('I', "RSA Request for user to choose to create PIN or be assigned PIN");
        } else {
            m_pageType = SDI_PAGE_NONE;
            if (pageId != sm_tstrSuccessPageID)
                HVX_LOG_DEBUG('W',
                              "Unknown RSA token authentication page ID \"%s\". Secure gateway is probably not "
                              "properly configured for RSA token support via RADIUS.",
                              pageId.c_str());
        }
    } else {
        // A follow-up page without a main token page before it has no challenge to continue, so it
        // ends token handling just as a non-token main page does.
        preferences->setSDITokenType(SDI_TOKEN_NONE);
        reset(RESET_ALL);
    }

    // No user entry is passed, so the changed-username check is skipped and the cached input is
    // reused. A failure here is returned to the caller, after ProcessInputData has cleared
    // m_bAutoRespond.
    if (m_bAutoRespond) {
        HVX_LOG_DEBUG('I', "Processing RSA response automatically without user input");
        rc = ProcessInputData(passwordEntry, nullptr, nullptr);
        if (rc != 0) {
            HVX_LOG_ERROR("SDIMgr::ProcessInputData", rc);
            return rc;
        }
    }
    return 0;
}

// Chooses the token kind for this attempt and labels the prompt. The mode is read first because
// the type decisions and the label depend on it; the code itself is computed later, in
// ProcessInputData.
long SDIMgr::processMainPageDataForRSA(bool retry, PromptEntry& passwordEntry, std::string& message)
{
    readAuthMode();
    m_bChallengeActive = true;
    m_pageType = SDI_PAGE_MAIN;
    std::shared_ptr<UserPreferences> preferences;
    const long rc = getUserPreferences(preferences);
    if (rc != 0)
        return rc;
    // NONE is left behind by a login without tokens. Both types go to hardware together, so this
    // counts as a first attempt.
    if (m_initialTokenType == SDI_TOKEN_NONE || preferences->getSDITokenType() == SDI_TOKEN_NONE) {
        m_initialTokenType = SDI_TOKEN_HARDWARE;
        preferences->setSDITokenType(SDI_TOKEN_HARDWARE);
        m_bFollowUpSeen = false;
    }

    const bool software = IsRSATokenSoftwareAvailable();
    const bool automatic = m_authMode == SDI_AUTH_MODE_AUTOMATIC;
    if (!software) {
        HVX_LOG_DEBUG('I', "RSA Token software not available");
    } else if (automatic && retry && !m_bFollowUpSeen) {
        // Example with hardware as the initial type: the typed text is rejected, the stored type
        // becomes software, and the same text is used as a PIN to compute a passcode. If that is
        // rejected too, the types differ, so hardware is restored and the user is asked again.
        // With software first, the second attempt sends the cached text as typed.
        if (preferences->getSDITokenType() == m_initialTokenType) {
            // The first answer was rejected: the same input once more as the other kind.
            m_bAutoRespond = true;
            HVX_LOG_DEBUG('I', "Initial RSA token type authentication attempt failed. Commencing automatic attempt "
                               "at treating user input as the other RSA token type.");
            if (m_initialTokenType == SDI_TOKEN_HARDWARE) {
                preferences->setSDITokenType(SDI_TOKEN_SOFTWARE);
            } else if (m_initialTokenType == SDI_TOKEN_SOFTWARE) {
                preferences->setSDITokenType(SDI_TOKEN_HARDWARE);
            } else {
                HVX_LOG_ERROR("SDIMgr::processMainPageDataForRSA", SDIMGR_ERROR_UNEXPECTED);
                return SDIMGR_ERROR_UNEXPECTED;
            }
        } else {
            HVX_LOG_DEBUG('I', "Automatic attempts of both RSA token types have failed. Reverting to the initial RSA "
                               "token type.");
            preferences->setSDITokenType(m_initialTokenType);
        }
    } else if (automatic) {
        HVX_LOG_DEBUG('I', "Commencing initial RSA token type authentication attempt for automatic mode.");
    } else {
        preferences->setSDITokenType(m_authMode == SDI_AUTH_MODE_SOFTWARE_TOKEN ? SDI_TOKEN_SOFTWARE
                                                                                : SDI_TOKEN_HARDWARE);
    }
    const SDITokenType stored = preferences->getSDITokenType();
    LogTokenType(__FUNCTION__, __LINE__, stored);

    // In automatic mode with token software either input is accepted, so the label names both, the
    // stored kind's first: "PIN or Passcode:" for software, "Passcode or PIN:" otherwise.
    const std::string* label = isRSASoftwareTokenType(*preferences) ? &sm_strSDIPinLabel : &sm_strSDIPasscodeLabel;
    if (software && automatic)
        label = stored == SDI_TOKEN_SOFTWARE ? &sm_strSDIPinPasscodeLabel : &sm_strSDIPasscodePinLabel;
    passwordEntry.setPromptLabel(Catalogued(*label));
    // On a retry the caller's message is kept, so a text about the rejected answer is not
    // overwritten.
    if (!retry)
        message = Catalogued(sm_strSDIAwaitingInputMsg);
    return 0;
}

// ---- answers -------------------------------------------------------------------------------------------------------

long SDIMgr::answerWithCode(PromptEntry& passwordEntry, const CodeRequest& request)
{
    HVX_LOG_DEBUG('I', "%s", request.logText);
    showNotice(request.waitNotice, MSGTYPE_INFO);
    SecureString<std::string> code;
    long rc = 0;
    // Fresh codes are made from m_cachedCode as it is now, so a PIN taken over from a "syspin" or
    // "userpin" page is the one used.
    if (request.generate)
        rc = m_pRSASecurIDSDI->GenerateCodes(m_cachedCode, request.keepTokenTime);
    if (rc == 0)
        rc = request.next ? m_pRSASecurIDSDI->GetNextCode(request.passcode, code)
                          : m_pRSASecurIDSDI->GetCode(request.passcode, code);
    if (rc != 0) {
        HVX_LOG_ERROR("CRSASecurIDSDI", rc);
        showNotice(request.failureNotice, MSGTYPE_ERROR);
        return rc;
    }
    showNotice("Validating credentials.", MSGTYPE_INFO);
    passwordEntry.setValue(code);
    return 0;
}

long SDIMgr::ProcessInputData(PromptEntry* passwordEntry, const PromptEntry* pinEntry, const PromptEntry* userEntry)
{
    std::shared_ptr<UserPreferences> preferences;
    long rc = getUserPreferences(preferences);
    if (rc != 0)
        return rc;
    if (!m_bChallengeActive) {
        preferences->setSDITokenType(SDI_TOKEN_NONE);
        reset(RESET_ALL);
        return 0;
    }
    // Without token software the entries keep what the user typed.
    if (!IsRSATokenSoftwareAvailable())
        return 0;

    // Taken before the switch and valid for the next-code pages. The main page asks again, because
    // a changed username can alter the stored type in between.
    const bool software = isRSASoftwareTokenType(*preferences);
    switch (m_pageType) {
    case SDI_PAGE_MAIN:
        if (passwordEntry == nullptr) {
            rc = SDIMGR_ERROR_BAD_PARAMETER;
            break;
        }
        // On an automatic retry the entry is filled from the cache. If the type is now hardware
        // that value is the answer; if it is software, the computed passcode replaces it below.
        if (m_bAutoRespond) {
            HVX_LOG_DEBUG('I', "Populating password response value with cached value for automatic response.");
            passwordEntry->setValue(m_cachedCode);
        } else {
            // The token kind learned for one user says nothing about another. In automatic mode, a
            // stored software type with the name changed from "ann" to "bob" falls back to
            // hardware, and the text is sent as typed.
            if (userEntry != nullptr && userEntry->getValue() != m_userName) {
                HVX_LOG_DEBUG('I', "Username has been changed, resetting token type to default setting");
                resetTokenTypeToHardware(*preferences, __FUNCTION__, __LINE__);
                m_bFollowUpSeen = false;
            }
            // Cached even for a hardware token, since an automatic retry may need it as a PIN.
            m_cachedCode = SecureString<std::string>(passwordEntry->getValue());
        }
        // The flags ask for fresh codes without the last token time, and then for the current
        // passcode. The next-passcode page generates from the last token time and takes the next
        // passcode; the next-tokencode page generates nothing and takes the next tokencode from
        // the codes already there.
        if (isRSASoftwareTokenType(*preferences))
            rc = answerWithCode(*passwordEntry, {"Acquiring RSA software token passcode",
                                                 "Acquiring passcode. Please wait.",
                                                 "Passcode failure.  Please try again in 60 seconds.", true, false,
                                                 false, true});
        break;
    case SDI_PAGE_NEXT_PASSCODE:
        if (passwordEntry == nullptr)
            rc = SDIMGR_ERROR_BAD_PARAMETER;
        else if (software)
            rc = answerWithCode(*passwordEntry, {"Acquiring next RSA software token passcode",
                                                 "Acquiring next passcode. Please wait.",
                                                 "Next passcode failure.  Please try again in 60 seconds.", true,
                                                 true, true, true});
        break;
    case SDI_PAGE_NEXT_TOKENCODE:
        if (passwordEntry == nullptr)
            rc = SDIMGR_ERROR_BAD_PARAMETER;
        else if (software)
            rc = answerWithCode(*passwordEntry, {"Acquiring next RSA software token tokencode",
                                                 "Acquiring next token code. Please wait.",
                                                 "Next token code failure.  Please try again in 60 seconds.", false,
                                                 false, true, false});
        break;
    case SDI_PAGE_USER_PIN:
        // The new PIN is the PIN of later codes.
        if (pinEntry == nullptr)
            rc = SDIMGR_ERROR_BAD_PARAMETER;
        else
            m_cachedCode = SecureString<std::string>(pinEntry->getValue());
        break;
    default:
        break;
    }
    // Clearing the flag keeps the connection manager from taking a page with no valid answer as
    // ready to send.
    if (rc != 0) {
        HVX_LOG_ERROR("SDIMgr::ProcessInputData", rc);
        m_bAutoRespond = false;
    }
    return rc;
}

// For an SDI group that is unchanged during an active challenge, the stored type is kept, so a
// switch made by an automatic retry survives. A new group or a new challenge starts again from
// hardware.
long SDIMgr::UpdateSDIState(const PromptEntry& groupEntry)
{
    std::shared_ptr<UserPreferences> preferences;
    const long rc = getUserPreferences(preferences);
    if (rc != 0) {
        HVX_LOG_ERROR("SDIMgr::getUserPreferences", rc);
        return rc;
    }
    const std::string& group = groupEntry.getValue();
    if (groupEntry.getGroupAttributes(group).bSDIAuth) {
        if (!m_bChallengeActive || group != m_groupName) {
            HVX_LOG_DEBUG('I', "Group selection has been changed, resetting token type to default setting");
            resetTokenTypeToHardware(*preferences, __FUNCTION__, __LINE__);
            m_bFollowUpSeen = false;
        }
        // Prepares ProcessInputData to treat the coming answer as one to the main page, even when
        // the group was picked after the prompts were processed.
        m_bChallengeActive = true;
        m_pageType = SDI_PAGE_MAIN;
        return 0;
    }
    preferences->setSDITokenType(SDI_TOKEN_NONE);
    // Tested before reset(), which overwrites m_initialTokenType with the NONE just stored.
    if (m_initialTokenType != SDI_TOKEN_NONE)
        HVX_LOG_DEBUG('I', "Group selection does not use RSA token authentication");
    reset(RESET_ALL);
    return 0;
}
