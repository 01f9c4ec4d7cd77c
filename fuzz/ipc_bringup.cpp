// label: ipc
// The tunnel bring-up messages as received: start parameters and downloader
// arguments (agent side), the pre-tunnel answers, the protected connection
// record (also applied to a connection record) and user-authentication
// requests, and the same bytes read as a certificate-information blob and as
// a code-sign block.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crypto/CDataCrypt.h"
#include "gateway/ConnectIfcData.h"
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CCodeSignTlv.h"
#include "ipc/CConnectIfcDataTLV.h"
#include "ipc/CDnldrArgsTlv.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "ipc/CStartParameters.h"
#include "ipc/UserAuthenticationTlv.h"

namespace {
// A session key as after a key exchange, so protected bodies are decrypted.
bool MakeSessionKey()
{
    // The instance is not released here, so the key stays available to later inputs. Key
    // generation is skipped if there is no instance.
    CSingletonObfuscationMgr* mgr = nullptr;
    unsigned ref = 0;
    return CSingletonObfuscationMgr::createSingletonInstance(mgr) == 0 && mgr->GenerateSymmetricKey(ref) == 0;
}

// Reads a certificate record that was already unpacked, whether from the raw blob or from inside a
// start-parameter or downloader message, and then copies it through Assign.
void ReadInfo(const CCertificateInfoTlv& info)
{
    std::string text;
    unsigned store = 0;
    unsigned long providerType = 0;
    bool flag = false;
    std::vector<unsigned char> bytes;
    info.GetThumbprint(text);
    info.GetCertStore(store);
    info.GetCertPKCS7(bytes);
    info.GetProviderType(providerType);
    info.GetFromSmartcard(flag);
    info.GetCertBase64(text);
    info.IsSmartcardInfoPopulated();
    CCertificateInfoTlv copy;
    copy.Assign(info);
}

// Reads a start-parameters message. As in the other readers, rc starts at -1 and the getters run
// only if the constructor sets it to 0.
void ReadStartParameters(CIpcMessage& frame)
{
    long rc = -1;
    CStartParameters m(rc, frame);
    if (rc != 0)
        return;
    std::string text;
    char buffer[64];
    // The length goes in as the buffer's capacity and may come back changed, so it is set again
    // before each use below.
    unsigned length = sizeof(buffer);
    int pid = 0;
    bool flag = false;
    ConnectProtocolType type{};
    USER_AUTH_METHOD method{};
    unsigned short proxyType = 0;
    m.GetSGURL(text);
    m.GetSGCookie(text);
    m.GetInitiatorPID(pid);
    m.GetCfgModules(buffer, length);
    // Zero length with a null pointer asks for the environment without offering room for it.
    length = 0;
    m.GetGUIEnv(nullptr, length);
    m.GetInvokedByCode(text);
    m.GetWaitForGUI(flag);
    m.GetVpnType(type);
    m.GetAuthMethod(method);
    m.GetProxyType(proxyType);
    m.GetProxyUser(text);
    unsigned char blob[512];
    length = sizeof(blob);
    m.GetProxyEnPswd(length, blob);
    CCertificateInfoTlv info;
    // The record is walked only when it was found. The same object is then reused for the
    // aggregate-authentication certificate, so ReadInfo has to come first.
    if (m.GetCertificateInfo(info) == 0)
        ReadInfo(info);
    m.GetAggAuthCertificateInfo(info);
}

// Reads the downloader's arguments in the same way, with the certificate record going through
// ReadInfo when there is one.
void ReadDownloaderArguments(CIpcMessage& frame)
{
    long rc = -1;
    CDnldrArgsTlv m(rc, frame);
    if (rc != 0)
        return;
    std::string text;
    STATE state{};
    DnldrOperatingMode mode{};
    bool flag = false;
    m.GetConfigXml(text);
    m.GetSessionToken(text);
    m.GetProxyPassword(text);
    m.GetTunnelState(state);
    m.GetOperatingMode(mode);
    m.GetUsingSmartcard(flag);
    CCertificateInfoTlv info;
    if (m.GetCertificateInfo(info) == 0)
        ReadInfo(info);
    m.GetAggAuthCertificateInfo(info);
}

// Receives every message id the switch below does not name. The frame's own id is passed to the
// constructor, and rc tells whether it was accepted.
void ReadPreTunnelAnswer(CIpcMessage& frame)
{
    long rc = -1;
    CNotifyAgentPreTunnelTlv m(rc, frame, static_cast<IPC_MESSAGE_ID>(frame.messageId));
    if (rc != 0)
        return;
    std::string text;
    bool flag = false;
    CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON reason{};
    VPN_TUNNEL_SCOPE scope{};
    std::map<std::string, bool> macs;
    m.GetHostAddress(text);
    m.GetProxyString(text);
    m.GetConnectContinue(flag);
    m.GetConnectStopReason(reason);
    m.GetVpnTunnelScope(scope);
    m.GetMacAddresses(macs);
    m.GetDecodedSSOToken(text);
}

// Reads a connection record field by field and then as a whole. The factory passed to the
// constructor supplies the object that handles protected bodies, which is why the session key is
// made before any frame is read.
void ReadConnectionRecord(CIpcMessage& frame)
{
    long rc = -1;
    CConnectIfcDataTLV m(rc, frame, CDataCrypt::CreateDataCrypt);
    if (rc != 0)
        return;
    std::string text;
    long result = 0;
    unsigned short count = 0;
    VPN_TUNNEL_SCOPE scope{};
    m.GetConnectMessageResult(result);
    m.GetAuthCookie(text);
    m.GetVpnTunnelScope(scope);
    if (m.GetCredentialsCount(count) == 0) {
        // The count comes from the message and can be as high as 65535, so at most 8 credentials
        // are read; a count of 3 reads indexes 0 to 2.
        for (unsigned i = 0; i < count && i < 8; ++i) {
            m.GetCredentialsName(text, i);
            m.GetCredentialsValue(text, i);
        }
    }
    unsigned char buffer[512];
    unsigned length = sizeof(buffer);
    m.GetProxyEnPassword(length, buffer);
    m.GetStrapDHPubKey(text);
    // The whole record as the agent interface applies an answer.
    ConnectIfcData record;
    // Applies the same message to a fresh record, so nothing carries over from one input to the
    // next.
    record.populateDataFromTlv(m);
}

// Calls the getters for all request and response kinds on one message, whichever kind it is, so
// they also meet messages that lack their fields.
void ReadUserAuthentication(CIpcMessage& frame)
{
    long rc = -1;
    UserAuthenticationTlv m(rc, frame, CDataCrypt::CreateDataCrypt);
    if (rc != 0)
        return;
    std::string a, b, c, d, e, f, g, h;
    std::vector<unsigned char> bytes;
    unsigned u = 0, v = 0;
    bool x = false, y = false, z = false;
    USER_AUTH_METHOD method{};
    long status = 0;
    CCertificateInfoTlv info;
    m.GetAggAuthRequest(a);
    m.GetAggAuthResponse(a, x, y, z);
    m.GetEapCredentialsRequest(a, b, c, d);
    m.GetCertThumbprintRequest(method);
    m.GetCertSigningRequest(a, u, bytes, v);
    m.GetAuthCompleteRequest(a, b, bytes, c, d, e, f, g);
    m.GetServerCertRequest(h, bytes);
    m.GetAggAuthCertThumbprintResponse(info);
    m.GetAggAuthCertThumbprintFailureResponse(status);
    m.getCertDER(bytes);
    // Builds an answer from the received message, reusing rc. The thumbprint set on it is whatever
    // the getters above last left in the string, which may be empty.
    UserAuthenticationTlv answer(rc, m, CDataCrypt::CreateDataCrypt);
    if (rc == 0)
        answer.setCertThumbprint(a);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A static local, so the key is made once, on the first input, and before anything is parsed.
    static const bool keyed = MakeSessionKey();
    (void)keyed;
    const std::vector<unsigned char> bytes(data, data + size);

    CCertificateInfoTlv info;
    if (info.Deserialize(bytes) == 0)
        ReadInfo(info);
    CCodeSignTlv block;
    // Both calls return 0 for success, and the block is read only after it has been loaded and has
    // passed its own check.
    if (block.SetCodeSignTlv(data, static_cast<unsigned>(size)) == 0 && block.IsValid() == 0) {
        unsigned length = 0;
        // The first call has no buffer and is there to obtain the length; the second fills a
        // vector of that size.
        block.GetCert(nullptr, length);
        std::vector<unsigned char> cert(length);
        block.GetCert(cert.data(), length);
        length = 0;
        block.GetSignature(nullptr, nullptr, length, CCodeSignTlv::TLV_TYPE_SIGNATURE);
    }

    CIpcMessage* frame = nullptr;
    // Unlike the report messages, the input here carries its own header, so its bytes also choose
    // the message id. On failure there is no frame to read or destroy.
    if (CIpcMessage::parseIpcMessage(data, static_cast<unsigned>(size), frame) != 0)
        return 0;
    switch (frame->messageId) {
    case IPC_MSG_STARTPARMS:
        ReadStartParameters(*frame);
        break;
    case IPC_MSG_DOWNLOADER_ARGS:
        ReadDownloaderArguments(*frame);
        break;
    case IPC_MSG_CONNECTIFCDATA:
        ReadConnectionRecord(*frame);
        break;
    case IPC_MSG_USER_AUTHENTICATION:
        ReadUserAuthentication(*frame);
        break;
    default:
        ReadPreTunnelAnswer(*frame);
        break;
    }
    // The readers only borrow the frame and their early returns lead back here, so it is destroyed
    // exactly once.
    frame->destroyIpcMessage();
    return 0;
}
