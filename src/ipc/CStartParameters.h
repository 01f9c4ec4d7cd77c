#pragma once
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CIPCTLV.h"
#include "net/CProtocolTranslator.h"

// What the agent needs to bring a tunnel up by itself: the gateway, the
// session cookie, the proxy, the IKE settings and the client certificates.
// Sent by the library as a request; never value-protected, except that proxy
// credentials only ever travel in their protected form.
class CStartParameters : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_STARTPARMS;

    CStartParameters(long& result, IIpcResponseCB* requester);
    // The agent's side of the exchange.
    CStartParameters(long& result, CIpcMessage& frame);

    long SetSGURL(const char* value);
    long GetSGURL(std::string& value) const;
    long SetSGCookie(const char* value);
    long GetSGCookie(std::string& value) const;
    long SetInitiatorPID(const int& value);
    long GetInitiatorPID(int& value) const;
    long SetGUIFilePath(const char* value);
    long GetGUIFilePath(char* buffer, unsigned& length) const;
    long SetGUICmdLine(const char* value);
    long GetGUICmdLine(char* buffer, unsigned& length) const;
    long SetGUIDesktop(const char* value);
    long GetGUIDesktop(char* buffer, unsigned& length) const;
    long SetPrimarySGIPAddr(const char* value);
    long GetPrimarySGIPAddr(std::string& value) const;
    long SetSecondarySGIPAddr(const char* value);
    long GetSecondarySGIPAddr(std::string& value) const;
    long SetGUIEnv(const char* value);
    long GetGUIEnv(char* buffer, unsigned& length) const;
    // The configuration values add nothing for an empty text.
    long SetCfgProtocol(const char* value);
    long GetCfgProtocol(char* buffer, unsigned& length) const;
    long SetCfgModules(const char* value);
    long GetCfgModules(char* buffer, unsigned& length) const;
    long SetCfgClientCertTp(const char* value);
    long GetCfgClientCertTp(char* buffer, unsigned& length) const;
    long SetCfgServerCertTp(const char* value);
    long GetCfgServerCertTp(char* buffer, unsigned& length) const;

    long SetProfileName(const std::string& value);
    long GetProfileName(std::string& value) const;
    // Adds the code's text and, after it, its number ("ie" 1 to "vg" 6, else 0).
    long SetInvokedByCode(const std::string& code);
    long GetInvokedByCode(std::string& code) const;
    long SetIkeIdentity(const std::string& value);
    long GetIkeIdentity(std::string& value) const;

    long SetWaitForGUI(bool value);
    long GetWaitForGUI(bool& value) const;
    long SetDetermineProxy(bool value);
    long GetDetermineProxy(bool& value) const;
    long SetUsingSmartcard(bool value);
    long GetUsingSmartcard(bool& value) const;
    long SetVpnType(ConnectProtocolType value);
    long GetVpnType(ConnectProtocolType& value) const;
    long SetAuthMethod(USER_AUTH_METHOD value);
    long GetAuthMethod(USER_AUTH_METHOD& value) const;
    long SetProxyType(const unsigned short& value);
    long GetProxyType(unsigned short& value) const;

    long SetProxyString(const std::string& value);
    long GetProxyString(std::string& value) const;
    long SetProxyHost(const std::string& value);
    long GetProxyHost(std::string& value) const;
    long SetProxyPort(const std::string& value);
    long GetProxyPort(std::string& value) const;
    long SetProxyRealm(const std::string& value);
    long GetProxyRealm(std::string& value) const;
    long SetProxyMessage(const std::string& value);
    long GetProxyMessage(std::string& value) const;
    long SetSGFriendlyHostName(const std::string& value);
    long GetSGFriendlyHostName(std::string& value) const;
    long SetExternalSSOLogoutUrl(const std::string& value);
    long GetExternalSSOLogoutUrl(std::string& value) const;

    // A credential given in clear is protected under the session key and
    // added in its protected form; without a key it is refused, never sent
    // in clear. The getters read what other senders may put in clear.
    long SetProxyUser(const std::string& value);
    long GetProxyUser(std::string& value) const;
    long SetProxyPswd(const std::string& value);
    long GetProxyPswd(std::string& value) const;
    long SetProxyAuthority(const std::string& value);
    long GetProxyAuthority(std::string& value) const;
    // Protected forms, carried unchanged.
    long SetProxyEnUser(unsigned short length, const unsigned char* data);
    long GetProxyEnUser(unsigned& length, unsigned char* buffer) const;
    long SetProxyEnPswd(unsigned short length, const unsigned char* data);
    long GetProxyEnPswd(unsigned& length, unsigned char* buffer) const;
    long SetProxyEnAuthority(unsigned short length, const unsigned char* data);
    long GetProxyEnAuthority(unsigned& length, unsigned char* buffer) const;

    // An empty description adds nothing and succeeds.
    long SetCertificateInfo(const CCertificateInfoTlv& info);
    long GetCertificateInfo(CCertificateInfoTlv& info) const;
    long SetAggAuthCertificateInfo(const CCertificateInfoTlv& info);
    long GetAggAuthCertificateInfo(CCertificateInfoTlv& info) const;

private:
    long getTextBuffer(const IpcField<std::string>& field, char* buffer, unsigned& length) const;
    long setProtectedCredential(const IpcField<std::vector<unsigned char>>& field, const std::string& value);
};
