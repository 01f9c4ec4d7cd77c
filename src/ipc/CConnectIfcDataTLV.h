/*
 * Gives callers a typed view of the connection record, so they deal in strings, numbers, enums and
 * byte buffers and not in attribute numbers. A sender constructs the record, checks the result,
 * and adds the values it has; the receiver constructs it from the frame, checks the result again
 * and reads them. The methods return a status, 0 for success, and getters deliver the value
 * through a reference. The fields are independent of one another here, so rules that span several
 * of them, such as credential pairs and their count, are left to the callers.
 */
#pragma once
#include "ipc/CIPCTLV.h"
#include "net/CProtocolTranslator.h"

// What the library asks of the agent with a connection record.
enum AgentConnectRequestType : uint32_t {
    // These numbers are sent as attribute 1, so they must keep their values. A new request type
    // needs a number of its own that both the library and the agent know.
    AgentConnectRequestConnect = 0,
    AgentConnectRequestSend = 1,
    AgentConnectRequestCleanup = 2,
};

// The per-connection record of the gateway exchange, carried to the agent and
// back when the agent runs a step of that exchange for the library. Both
// sides build it with the data-protection factory, so every value travels
// encrypted under the session key.
class CConnectIfcDataTLV : public CIPCTLV {
public:
    // Public and constant, so code that chooses a class by message id can use it without an
    // object. The constructors use it too, both to label new messages and to check received ones.
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_CONNECTIFCDATA;

    // For a message that expects an answer through the requester. As with the other two
    // constructors, result must be checked first, because a failed construction still leaves an
    // object behind.
    CConnectIfcDataTLV(long& result, IIpcResponseCB* requester, PFDataCryptCreate factory);
    // For the answer to a request: the response info taken from that request stands in for a
    // requester.
    CConnectIfcDataTLV(long& result, const CIpcResponseInfo& request, PFDataCryptCreate factory);
    // For a received frame. It reports an error if the frame cannot be loaded, or if its id or
    // type is not that of this record. The frame is a non-const reference, so do not count on it
    // being unchanged afterwards.
    CConnectIfcDataTLV(long& result, CIpcMessage& frame, PFDataCryptCreate factory);

    long SetConnectMessageType(AgentConnectRequestType value);
    long GetConnectMessageType(AgentConnectRequestType& value) const;
    // The outcome of the step as a value in the record, not to be confused with the status that
    // the method returns.
    long SetConnectMessageResult(long value);
    long GetConnectMessageResult(long& value) const;
    long SetPID(int value);
    long GetPID(int& value) const;
    long SetLastConnectError(const std::string& value);
    long GetLastConnectError(std::string& value) const;
    long SetConfigCookie(const std::string& value);
    long GetConfigCookie(std::string& value) const;
    long SetAuthCookie(const std::string& value);
    long GetAuthCookie(std::string& value) const;
    long SetResponseString(const std::string& value);
    long GetResponseString(std::string& value) const;
    long SetCertMatchPattern(const std::string& value);
    long GetCertMatchPattern(std::string& value) const;
    long SetEnrollmentCAHref(const std::string& value);
    long GetEnrollmentCAHref(std::string& value) const;
    long SetResponseType(unsigned short value);
    long GetResponseType(unsigned short& value) const;
    long SetOpCode(unsigned short value);
    long GetOpCode(unsigned short& value) const;
    long SetServerCertThumbprint(const std::string& value);
    long GetServerCertThumbprint(std::string& value) const;
    long SetClientCertThumbprint(const std::string& value);
    long GetClientCertThumbprint(std::string& value) const;

    long SetProxyHost(const std::string& value);
    long GetProxyHost(std::string& value) const;
    // Text, as in the proxy description, so the record does not check that it is a valid port
    // number.
    long SetProxyPort(const std::string& value);
    long GetProxyPort(std::string& value) const;
    long SetProxyRealm(const std::string& value);
    long GetProxyRealm(std::string& value) const;
    long SetProxyMessage(const std::string& value);
    long GetProxyMessage(std::string& value) const;
    long SetProxyType(unsigned short value);
    long GetProxyType(unsigned short& value) const;
    // The proxy description's own protected forms, carried as bytes.
    long SetProxyEnPrincipal(unsigned short length, const unsigned char* data);
    // Here length is a reference and so an input as well as an output: set it before the call and
    // use its new value afterwards. The other byte getters work the same way.
    long GetProxyEnPrincipal(unsigned& length, unsigned char* buffer) const;
    long SetProxyEnPassword(unsigned short length, const unsigned char* data);
    long GetProxyEnPassword(unsigned& length, unsigned char* buffer) const;
    long SetProxyEnAuthority(unsigned short length, const unsigned char* data);
    long GetProxyEnAuthority(unsigned& length, unsigned char* buffer) const;

    long SetPeerUrl(const std::string& value);
    long GetPeerUrl(std::string& value) const;
    long SetOrigPeerUrl(const std::string& value);
    long GetOrigPeerUrl(std::string& value) const;
    // Credential pairs: the n-th name and the n-th value belong together.
    long AddCredentialsName(const std::string& value);
    // The index selects one of several names; GetCredentialsValue with the same index gives its
    // partner.
    long GetCredentialsName(std::string& value, unsigned index) const;
    long AddCredentialsValue(const std::string& value);
    long GetCredentialsValue(std::string& value, unsigned index) const;
    // Must be set by hand after or before adding the pairs, since the Add methods do not update
    // it.
    long SetCredentialsCount(unsigned short value);
    long GetCredentialsCount(unsigned short& value) const;
    long SetContentType(unsigned short value);
    long GetContentType(unsigned short& value) const;
    // Holds at most 65535 bytes, the most an unsigned short length can express.
    long SetDataBlobBuffer(unsigned short length, const unsigned char* data);
    long GetDataBlobBuffer(unsigned& length, unsigned char* buffer) const;
    long SetDestFilePath(const std::string& value);
    long GetDestFilePath(std::string& value) const;

    long SetQDKToken(const std::string& value);
    long GetQDKToken(std::string& value) const;
    long SetQDKTicket(const std::string& value);
    long GetQDKTicket(std::string& value) const;
    long SetQDKStubUrl(const std::string& value);
    long GetQDKStubUrl(std::string& value) const;
    long SetQDKStartUrl(const std::string& value);
    long GetQDKStartUrl(std::string& value) const;
    // An int and not a bool, and stored as given; treat any nonzero value as set.
    long SetQDKTokenVerified(int value);
    long GetQDKTokenVerified(int& value) const;
    long SetProcessedQDKData(int value);
    long GetProcessedQDKData(int& value) const;
    long SetQDKEventFired(int value);
    long GetQDKEventFired(int& value) const;
    long SetVerifyQDKTokenOnly(int value);
    long GetVerifyQDKTokenOnly(int& value) const;

    long SetGroupURLCookie(const std::string& value);
    long GetGroupURLCookie(std::string& value) const;
    // This getter and those for the IKE method, protocol version and tunnel scope have a preset of
    // 0, so a 0 need not mean that the sender chose it.
    long SetProtocolType(ConnectProtocolType value);
    long GetProtocolType(ConnectProtocolType& value) const;
    long SetIKEAuthMethod(USER_AUTH_METHOD value);
    long GetIKEAuthMethod(USER_AUTH_METHOD& value) const;
    long SetIKEIdentity(const std::string& value);
    long GetIKEIdentity(std::string& value) const;
    long SetAggAuthRequest(const std::string& value);
    long GetAggAuthRequest(std::string& value) const;
    long SetAggAuthFlag(const std::string& value);
    long GetAggAuthFlag(std::string& value) const;
    long SetProxyString(const std::string& value);
    long GetProxyString(std::string& value) const;
    long SetIsSBL(bool value);
    long GetIsSBL(bool& value) const;
    long SetPeerPrimaryIPAddress(const std::string& value);
    long GetPeerPrimaryIPAddress(std::string& value) const;
    long SetPeerSecondaryIPAddress(const std::string& value);
    long GetPeerSecondaryIPAddress(std::string& value) const;
    long SetClientAuthCertNeeded(bool value);
    long GetClientAuthCertNeeded(bool& value) const;
    // Only a flag: the address itself is a separate attribute, and a sender that sets one has to
    // see to the other.
    long SetUsePeerPrimaryIPAddress(bool value);
    long GetUsePeerPrimaryIPAddress(bool& value) const;
    long SetProtocolVersion(ProtocolVersion value);
    long GetProtocolVersion(ProtocolVersion& value) const;
    long SetVpnTunnelScope(VPN_TUNNEL_SCOPE value);
    long GetVpnTunnelScope(VPN_TUNNEL_SCOPE& value) const;
    long SetClientCertStoreType(unsigned int value);
    long GetClientCertStoreType(unsigned int& value) const;
    // Both keys of the pre-tunnel key agreement, the public key first.
    long SetStrapPubKey(const std::string& publicKey, const std::string& dhPublicKey);
    // Reads one half of what SetStrapPubKey writes; the other half needs its own call and its own
    // check.
    long GetStrapPubKey(std::string& value) const;
    long GetStrapDHPubKey(std::string& value) const;
    long SetSGFriendlyHostName(const std::string& value);
    long GetSGFriendlyHostName(std::string& value) const;
};
