#pragma once
#include <cstdint>
#include <list>
#include <string>

#include <hvx/apitypes/PromptEntryBase.h>
#include <hvx/foundation/LibraryExport.h>
#include <hvx/foundation/SecureString.h>

class PromptEntry;

// What a prompt set is for.
enum ConnectPromptType : int32_t {
    CONNECT_PROMPT_NONE = 0, // construction, reset; always valid
    CONNECT_PROMPT_CREDENTIALS = 1,
    CONNECT_PROMPT_PROXY = 2,
    CONNECT_PROMPT_CERT_IMPORT_PASSWORD = 3,
    CONNECT_PROMPT_MESSAGE_CONTINUE = 4,
    CONNECT_PROMPT_SSO_FORM = 5,
    CONNECT_PROMPT_SSO_LOGOUT = 6,
    CONNECT_PROMPT_SSO_AUTO_LOGIN = 7,
};

// The error a user interface reports with its answer.
enum UserResponseError : int32_t {
    USER_RESPONSE_ERROR_NONE = 0,
    USER_RESPONSE_ERROR_UNEXPECTED = 1,
    USER_RESPONSE_ERROR_SERVER_CERT = 2,
    USER_RESPONSE_ERROR_SSO_NAVIGATION = 3,
    USER_RESPONSE_ERROR_SSO_COOKIE = 4,
    USER_RESPONSE_ERROR_NAVIGATION_TIMEOUT = 5,
    USER_RESPONSE_ERROR_MISSING_LIBRARIES = 6,
    USER_RESPONSE_ERROR_CLIENT_CERT = 7,
    USER_RESPONSE_ERROR_ABORTED_CONNECTION = 8,
};

// A prompt set: what the library asks of the user. A message, the entries in
// display order (owned, deleted after wiping), a submit button name and flags.
// Copies are deep; every copy and deletion wipes the secret values it replaces.
class HVX_EXPORT ConnectPromptInfoBase {
public:
    explicit ConnectPromptInfoBase(std::string defaultSubmitName);
    ConnectPromptInfoBase(const ConnectPromptInfoBase& other);
    ConnectPromptInfoBase& operator=(const ConnectPromptInfoBase& other);
    virtual ~ConnectPromptInfoBase();

    // Deletes every entry after wiping it and clears the message and the
    // flags; the response error, auto submit and connect activity stay.
    void reset();

    // The old message is wiped first.
    void setMessage(const std::string& message);
    // The gateway's authentication error text when there is one; else, with a
    // group selector, the message or (for a group without credentials) the
    // certificate-authentication text; else the message.
    const std::string& getMessage() const;

    void setAuthenticationError(int error) { m_authenticationError = error; }
    int getAuthenticationError() const { return m_authenticationError; }
    bool hasAuthenticationError() const { return m_authenticationError != 0; }
    void setAuthenticationErrorMessage(const std::string& message) { m_authenticationErrorMessage = message; }
    std::string getAuthenticationErrorMessage() const { return m_authenticationErrorMessage; }

    void setConnectPromptType(ConnectPromptType type) { m_connectPromptType = type; }
    ConnectPromptType getConnectPromptType() const { return m_connectPromptType; }
    void setCanceled(bool canceled) { m_canceled = canceled; }
    bool isCanceled() const { return m_canceled; }
    void setResponseError(UserResponseError error) { m_responseError = error; }
    UserResponseError getResponseError() const { return m_responseError; }
    void setHasEnrollmentCA(bool has) { m_hasEnrollmentCA = has; }
    bool hasEnrollmentCA() const { return m_hasEnrollmentCA; }
    void setUseEnrollmentCA(bool use) { m_useEnrollmentCA = use; }
    bool useEnrollmentCA() const { return m_useEnrollmentCA; }
    void setAgentRequest(bool agentRequest) { m_agentRequest = agentRequest; }
    bool isAgentRequest() const { return m_agentRequest; }
    void setAutoSubmit(bool autoSubmit) { m_autoSubmit = autoSubmit; }
    bool isAutoSubmit() const { return m_autoSubmit; }
    void setSubmitButtonName(const std::string& name) { m_submitButtonName = name; }
    const std::string& getSubmitButtonName() const { return m_submitButtonName; }
    // 2 while handed over during a connect request, 1 otherwise; kept for the
    // user interface only.
    void setConnectActivity(int32_t activity) { m_connectActivity = activity; }
    int32_t getConnectActivity() const { return m_connectActivity; }

    // Both take ownership: at the end, at the front.
    void addPromptEntry(PromptEntry* entry);
    void insertPromptEntry(PromptEntry* entry);

    const std::list<PromptEntry*>& getListPromptEntry() const { return m_entries; }
    unsigned countPromptEntry() const { return static_cast<unsigned>(m_entries.size()); }
    // Appends the names in order; names already in the list stay.
    void getListPromptNames(std::list<std::string>& names) const;
    // The last entry of exactly that name, or null.
    PromptEntry* getPromptEntry(const std::string& name) const;
    PromptEntry* getFirstPromptEntryOfType(PromptType type);
    void removeMatchingPromptEntry(PromptType type);
    void clearPasswordData();

    // Chooses the group in "group_list" and applies its rules to the text and
    // password entries. false for no selector, an empty or unknown group.
    bool setTunnelGroup(const std::string& group);

    bool valid() const;
    // true when nothing asks the user for input.
    bool isEmpty() const;
    // Labels and values for logs; secret kinds are masked.
    std::string toString() const;

private:
    SecureString<std::string> m_message;
    std::string m_certificateAuthenticationMessage;
    std::string m_authenticationErrorMessage;
    std::string m_defaultSubmitButtonName;
    std::string m_submitButtonName;
    std::list<PromptEntry*> m_entries;
    ConnectPromptType m_connectPromptType = CONNECT_PROMPT_NONE;
    bool m_canceled = false;
    UserResponseError m_responseError = USER_RESPONSE_ERROR_NONE;
    int m_authenticationError = 0;
    bool m_hasEnrollmentCA = false;
    bool m_useEnrollmentCA = false;
    bool m_agentRequest = false;
    bool m_autoSubmit = false;
    int32_t m_connectActivity = 1;
};
