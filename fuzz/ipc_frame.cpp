// label: ipc
// One received frame: header checks, the body parse, every reader of the
// plain and the protected body, and the message classes picked by id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/CDataCrypt.h"
#include "ipc/CIPCTLV.h"
#include "ipc/CIpcClosingTlv.h"
#include "ipc/CKeyExchangeTLV.h"
#include "ipc/CMessageTypeBitmapTlv.h"
#include "ipc/CSmartTLV.h"

namespace {
// A session key as after a key exchange, so protected bodies are decrypted.
bool MakeSessionKey()
{
    CSingletonObfuscationMgr* mgr = nullptr;
    unsigned ref = 0;
    return CSingletonObfuscationMgr::createSingletonInstance(mgr) == 0 && mgr->GenerateSymmetricKey(ref) == 0;
}

void ReadEverything(const CIPCTLV& body)
{
    for (unsigned type = 0; type < 48; ++type) {
        std::string text;
        std::wstring wide;
        std::vector<unsigned char> bytes;
        unsigned short value = 0;
        body.getStringValue(type, text, 0);
        body.getStringValue(type, wide, 1);
        body.getVectorValue(static_cast<unsigned short>(type), bytes, 0);
        body.GetInfoByType(type, value, 0);
    }
    CIpcMessage* again = nullptr;
    if (body.getIpcMessage(again) == 0)
        again->destroyIpcMessage();
}

void ReadMessageClass(CIpcMessage& frame)
{
    long rc = -1;
    switch (frame.messageId) {
    case IPC_MSG_MESSAGE_TYPE_BITMAP: {
        CMessageTypeBitmapTlv m(rc, frame);
        unsigned u = 0;
        int pid = 0;
        bool flag = false;
        std::string text;
        m.GetMessageTypeBitmap(u);
        m.GetApplicationName(text);
        m.GetNotificationFlag(flag);
        m.GetPID(pid);
        m.GetAppOperatingMode(u);
        m.GetActiveClientPolicy(u);
        m.GetNumSameAppRegistration(u);
        m.GetToken(text);
        break;
    }
    case IPC_MSG_KEY_EXCHANGE: {
        CKeyExchangeTLV m(rc, frame);
        VPN_TUNNEL_SCOPE scope;
        m.GetVpnTunnelScope(scope);
        unsigned length = 0;
        unsigned char* none = nullptr;
        if (m.GetPublicKey(none, length) == TLV_ERROR_INSUFFICIENT_BUFFER) {
            std::vector<unsigned char> key(length);
            unsigned char* buffer = key.data();
            m.GetPublicKey(buffer, length);
            // The process-wide manager takes the peer key as the key exchange would.
            CInstanceSmartPtr<CSingletonObfuscationMgr> mgr(CSingletonObfuscationMgr::acquireInstance());
            if (mgr.get() != nullptr)
                mgr->SetPublicKey(key.data(), length);
        }
        break;
    }
    case IPC_MSG_IPC_CLOSING: {
        CIpcClosingTlv m(rc, frame);
        int status = 0;
        m.GetExitStatus(status);
        break;
    }
    default:
        break;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool keyed = MakeSessionKey();
    (void)keyed;
    CIpcMessage* frame = nullptr;
    if (CIpcMessage::parseIpcMessage(data, static_cast<unsigned>(size), frame) != 0)
        return 0;
    long rc = -1;
    {
        CIPCTLV plain(rc, *frame);
        if (rc == 0)
            ReadEverything(plain);
    }
    {
        CIPCTLV protectedBody(rc, *frame, CDataCrypt::CreateDataCrypt);
        if (rc == 0)
            ReadEverything(protectedBody);
    }
    ReadMessageClass(*frame);
    CSmartTLV blob;
    if (frame->bodyLength != 0 && blob.SetTLV(frame->body(), frame->bodyLength) == 0) {
        std::string text;
        unsigned value = 0;
        blob.getVariableData(1, text);
        blob.getFixedData(2, value);
    }
    frame->destroyIpcMessage();
    return 0;
}
