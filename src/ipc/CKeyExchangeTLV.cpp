/*
 * Carries the key exchange body as two byte strings and a 16-bit scope, each tied to a field
 * number that sender and receiver must agree on. An object starts as a request, as the response to
 * one, or from a received frame; the setters and getters then pass the matching field descriptor
 * to the base class and return its code.
 */
#include "ipc/CKeyExchangeTLV.h"

namespace {
constexpr IpcField<std::vector<unsigned char>> kPublicKey{1, IpcEncoding::Bytes};
constexpr IpcField<std::vector<unsigned char>> kEncryptedKey{2, IpcEncoding::Bytes};
// VPN_TUNNEL_SCOPE_MANAGEMENT is the declared upper bound, so a scope with a higher value needs
// this limit raised as well.
constexpr IpcField<VPN_TUNNEL_SCOPE> kScope{
    3, IpcEncoding::Basic16,
    {.hasPreset = true, .preset = VPN_TUNNEL_SCOPE_UNDEFINED, .hasMax = true, .max = VPN_TUNNEL_SCOPE_MANAGEMENT}};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CKeyExchangeTLV::MESSAGE_ID);
} // namespace

CKeyExchangeTLV::CKeyExchangeTLV(long& result, IIpcResponseCB* requester)
    : CIPCTLV(result, MESSAGE_ID, kType, requester)
{
}

CKeyExchangeTLV::CKeyExchangeTLV(long& result, const CIpcResponseInfo& request)
    : CIPCTLV(result, MESSAGE_ID, kType, request)
{
}

CKeyExchangeTLV::CKeyExchangeTLV(long& result, CIpcMessage& frame) : CIPCTLV(result, frame) {}

long CKeyExchangeTLV::SetPublicKey(const unsigned char* der, unsigned length)
{
    return setBytes(kPublicKey, der, length);
}
long CKeyExchangeTLV::GetPublicKey(unsigned char*& buffer, unsigned& length) const
{
    return getBytes(kPublicKey, buffer, length);
}
long CKeyExchangeTLV::SetEncryptedKey(const unsigned char* data, unsigned length)
{
    return setBytes(kEncryptedKey, data, length);
}
long CKeyExchangeTLV::GetEncryptedKey(unsigned char*& buffer, unsigned& length) const
{
    return getBytes(kEncryptedKey, buffer, length);
}
long CKeyExchangeTLV::SetVpnTunnelScope(VPN_TUNNEL_SCOPE scope) { return setField(kScope, scope); }
long CKeyExchangeTLV::GetVpnTunnelScope(VPN_TUNNEL_SCOPE& scope) const { return getField(kScope, scope); }
