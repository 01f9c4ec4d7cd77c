/*
 * Declares the message that carries the downloader's arguments, one setter and getter pair per
 * argument. One constructor starts an empty message to be filled, the other takes a received frame
 * to be read. Failures come back as codes: constructors write theirs to result, setters and
 * getters return theirs, and getters hand the value over through a reference parameter. Neither
 * constructor takes a protection factory, so the interface offers no way to ask for protected
 * values.
 */
#pragma once
#include "foundation/CStringUtils.h"
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CIPCTLV.h"
#include "net/CProtocolTranslator.h"

// Whether the downloader is given the gateway's configuration document.
enum DnldrOperatingMode : uint32_t {
    // This is the zero value, so a zero-initialised variable already reads as this mode; check the
    // getter's result before acting on it. The fixed uint32_t base also lets the type hold numbers
    // that match neither enumerator.
    DNLDR_OPERATING_MODE_CONFIG_XML = 0,
    DNLDR_OPERATING_MODE_STANDARD = 1,
};

// The library's answer to the agent's request for the downloader's
// arguments: a one-way message, never value-protected.
class CDnldrArgsTlv : public CIPCTLV {
public:
    // Being constexpr, the id can feed compile-time lookups, as CEventNotificationTlv does when it
    // derives its message type from its own id.
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_DOWNLOADER_ARGS;

    explicit CDnldrArgsTlv(long& result);
    // Test result before using the object, since a constructor has no return value to report a bad
    // frame with.
    CDnldrArgsTlv(long& result, CIpcMessage& frame);

    // Whole texts.
    long SetConfigXml(const std::string& value);
    long GetConfigXml(std::string& value) const;
    long SetSessionToken(const std::string& value);
    long GetSessionToken(std::string& value) const;
    long SetSessionID(const std::string& value);
    long GetSessionID(std::string& value) const;
    long SetGatewayURL(const std::string& value);
    long GetGatewayURL(std::string& value) const;
    long SetBaseURI(const std::string& value);
    long GetBaseURI(std::string& value) const;
    long SetServerCertHash(const std::string& value);
    long GetServerCertHash(std::string& value) const;
    long SetClientCertHash(const std::string& value);
    long GetClientCertHash(std::string& value) const;
    long SetOptionalModules(const std::string& value);
    long GetOptionalModules(std::string& value) const;
    long SetProfileURI(const std::string& value);
    long GetProfileURI(std::string& value) const;
    long SetProfileHash(const std::string& value);
    long GetProfileHash(std::string& value) const;
    long SetL10nURI(const std::string& value);
    long GetL10nURI(std::string& value) const;
    long SetCfgCookie(const std::string& value);
    long GetCfgCookie(std::string& value) const;
    long SetAlternativeProfileName(const std::string& value);
    long GetAlternativeProfileName(std::string& value) const;

    long SetConnectionType(ConnectProtocolType value);
    long GetConnectionType(ConnectProtocolType& value) const;
    long SetTunnelState(STATE value);
    long GetTunnelState(STATE& value) const;
    long SetOperatingMode(DnldrOperatingMode value);
    long GetOperatingMode(DnldrOperatingMode& value) const;
    long SetDetermineProxy(const bool& value);
    long GetDetermineProxy(bool& value) const;
    long SetUsingSmartcard(bool value);
    long GetUsingSmartcard(bool& value) const;
    long SetProxyType(const unsigned short& value);
    long GetProxyType(unsigned short& value) const;

    // Texts sent up to their first NUL.
    long SetProxyString(const std::string& value);
    // A std::string can hold NULs. One made of "ab", a NUL and "cd" has size 5, yet only "ab" and
    // a terminator travel, so the getter cannot give back the rest.
    long GetProxyString(std::string& value) const;
    long SetProxyHost(const std::string& value);
    long GetProxyHost(std::string& value) const;
    long SetProxyPort(const std::string& value);
    long GetProxyPort(std::string& value) const;
    long SetProxyRealm(const std::string& value);
    long GetProxyRealm(std::string& value) const;
    long SetProxyMessage(const std::string& value);
    long GetProxyMessage(std::string& value) const;
    long SetProxyUser(const std::string& value);
    long GetProxyUser(std::string& value) const;
    long SetProxyPassword(const std::string& value);
    long GetProxyPassword(std::string& value) const;
    long SetProxyAuthority(const std::string& value);
    long GetProxyAuthority(std::string& value) const;
    long SetGatewayPrimaryIPAddress(const std::string& value);
    long GetGatewayPrimaryIPAddress(std::string& value) const;
    long SetGatewaySecondaryIPAddress(const std::string& value);
    long GetGatewaySecondaryIPAddress(std::string& value) const;
    long SetSGFriendlyHostName(const std::string& value);
    long GetSGFriendlyHostName(std::string& value) const;
    long SetExternalSSOLogoutUrl(const std::string& value);
    long GetExternalSSOLogoutUrl(std::string& value) const;

    // An empty description adds nothing and reports CERTIFICATEINFO_ERROR_NO_DATA.
    long SetCertificateInfo(const CCertificateInfoTlv& info);
    long GetCertificateInfo(CCertificateInfoTlv& info) const;
    // Lets a reader ask for presence without first building a CCertificateInfoTlv to receive the
    // data.
    bool HasCertificateInfo() const;
    // Has its own presence test, so query the two descriptions separately. With nothing to
    // describe, expect the no-data code here and tell it apart from real failures.
    long SetAggAuthCertificateInfo(const CCertificateInfoTlv& info);
    long GetAggAuthCertificateInfo(CCertificateInfoTlv& info) const;
    bool HasAggAuthCertificateInfo() const;
};
