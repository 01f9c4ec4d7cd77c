#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "apitypes/ApiTypes.h"
#include "config/UserPreferences.h"
#include "connect/IConnectClientCB.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"

class CRSASecurIDSDI;
class CSWSofTokenIfc;
class ClientIfcBase;
class ConnectPromptInfo;
class PromptEntry;

HVX_DECLARE_COMMON_CODES(SDIMGR);

// How the user's token answers are taken (preference RSASecurIDIntegration).
enum SDIAuthMode : uint32_t {
    SDI_AUTH_MODE_HARDWARE_TOKEN = 0,
    SDI_AUTH_MODE_SOFTWARE_TOKEN = 1,
    SDI_AUTH_MODE_AUTOMATIC = 2,
};

// The kind of the gateway's last token page.
enum SDIPageType : uint32_t {
    SDI_PAGE_NONE = 0,           // also success and unknown pages
    SDI_PAGE_MAIN = 1,           // the initial challenge
    SDI_PAGE_NEXT_PASSCODE = 2,
    SDI_PAGE_NEXT_TOKENCODE = 3,
    SDI_PAGE_SYSTEM_PIN = 4,     // the gateway assigned a PIN
    SDI_PAGE_USER_PIN = 5,       // the user creates a PIN
    SDI_PAGE_CHOOSE_PIN = 6,     // the user chooses to create or be assigned one
};

// Token ("SDI") authentication inside the gateway's login: tells the token
// pages apart, relabels the password prompt for the token kind, remembers the
// kind in the user preferences, and, where token software is present, puts
// passcodes and tokencodes computed from the user's PIN into the password
// entry, follow-up pages included. In automatic mode a rejected first answer
// is tried once more as the other kind of token.
//
// The connection manager owns one; every call comes from its thread, so
// nothing here is locked. The PIN or passcode kept between pages is a wiped
// string and never logged.
class SDIMgr {
public:
    enum ResetFlags : uint32_t {
        RESET_CHALLENGE_STATE = 1,
        RESET_CACHED_CODE = 2,
        RESET_NAMES = 4,
        RESET_ALL = 255,
    };

    static const std::string sm_tstrMainPageID;
    static const std::string sm_tstrNextPasscodePageID;
    static const std::string sm_tstrNextTokencodePageID;
    static const std::string sm_tstrSyspinPageID;
    static const std::string sm_tstrUserpinPageID;
    static const std::string sm_tstrPinPageID;
    static const std::string sm_tstrSuccessPageID;
    static const std::string sm_tstrSDIAuthType;
    static const std::string sm_tstrSDIProxyAuthType;
    static const std::string sm_strSDIPinLabel;
    static const std::string sm_strSDIPasscodeLabel;
    static const std::string sm_strSDITokencodeLabel;
    static const std::string sm_strSDIPinPasscodeLabel;
    static const std::string sm_strSDIPasscodePinLabel;
    static const std::string sm_strSDIAwaitingInputMsg;

    // The client's own object: the api folder wires it to a forwarder kept here.
    explicit SDIMgr(ClientIfcBase& clientIfc);
    // The connection manager's view of the client, which outlives this object.
    explicit SDIMgr(IConnectClientCB& clientCalls);
    virtual ~SDIMgr();
    SDIMgr(const SDIMgr&) = delete;
    SDIMgr& operator=(const SDIMgr&) = delete;

    // Exactly "sdi" or "sdi-via-proxy".
    static bool IsAuthTypeSDI(const std::string& authType);

    // A prompt set with a group list: the selected group's page is "main".
    long ProcessPromptData(bool retry, const PromptEntry& groupEntry, const PromptEntry* userEntry,
                           PromptEntry* passwordEntry, std::string& message, const ConnectPromptInfo& prompts);
    // One token page; retry: the gateway has just rejected the last answer.
    long ProcessPromptData(bool retry, const std::string& pageId, const std::string& authType,
                           const PromptEntry* userEntry, PromptEntry* passwordEntry, std::string& message,
                           const ConnectPromptInfo& prompts);
    // Puts the computed code into the password entry where token software answers.
    long ProcessInputData(PromptEntry* passwordEntry, const PromptEntry* pinEntry, const PromptEntry* userEntry);
    // The user's answer is sent with this group selected.
    long UpdateSDIState(const PromptEntry& groupEntry);
    void reset(uint32_t flags);
    void Cancel();

    bool IsRSATokenSoftwareAvailable() const;
    bool IsSWSofTokenSoftwareAvailable() const;
    bool isSWActive() const;
    static bool isSWEnabled() { return false; }
    // Whether the token software is to answer: in software-token mode, or in
    // automatic mode with a stored software token.
    bool isRSASoftwareTokenType(UserPreferences& preferences) const;
    // Inside a token challenge with token software present.
    bool IsSDIActive() const;
    // Set while the current page is answered without the user; the
    // connection manager clears it once it has sent that answer.
    bool isAutoRespond() const { return m_bAutoRespond; }
    void resetAutoRespond() { m_bAutoRespond = false; }

    long getUserPreferences(std::shared_ptr<UserPreferences>& preferences);
    void LogTokenType(const char* function, int line, SDITokenType type) const;

private:
    explicit SDIMgr(std::unique_ptr<IConnectClientCB> clientCalls);
    long processMainPageDataForRSA(bool retry, PromptEntry& passwordEntry, std::string& message);
    void readAuthMode();
    // The stored type and the first attempt's type back to hardware.
    void resetTokenTypeToHardware(UserPreferences& preferences, const char* function, int line);
    void showNotice(const char* text, MessageType type);
    // What one automatic answer does: the log line, the notice while the
    // token works, the notice when it fails, and how the code is had.
    struct CodeRequest {
        const char* logText;
        const char* waitNotice;
        const char* failureNotice;
        bool generate;      // read fresh codes first
        bool keepTokenTime; // ... from the token time last used
        bool next;          // the next code rather than the current one
        bool passcode;      // a passcode rather than a tokencode
    };
    long answerWithCode(PromptEntry& passwordEntry, const CodeRequest& request);

    std::unique_ptr<IConnectClientCB> m_pClientForwarder; // when made for a ClientIfcBase
    IConnectClientCB& m_clientIfc;
    SDIAuthMode m_authMode = SDI_AUTH_MODE_AUTOMATIC;
    std::unique_ptr<CRSASecurIDSDI> m_pRSASecurIDSDI;
    std::unique_ptr<CSWSofTokenIfc> m_pSWSofTokenIfc;
    SDITokenType m_initialTokenType = SDI_TOKEN_HARDWARE;
    bool m_bChallengeActive = false;
    bool m_bAutoRespond = false;
    bool m_bFollowUpSeen = false;
    SecureString<std::string> m_cachedCode;
    SDIPageType m_pageType = SDI_PAGE_NONE;
    std::string m_userName;
    std::string m_groupName;
};
