#pragma once
#include <string>
#include <vector>

#include "crypto/CObfuscationMgr.h"
#include "ipc/CIpcMessage.h"
#include "ipc/IIpcResponseCB.h"
#include "ipc/IpcMessageIds.h"

// The agent's half of the key exchange: an RSA pair and a key table of its
// own. It sends its public key and learns a library's session key only by
// unwrapping that library's answer with its private key.
class AgentKeyExchange {
public:
    // Generates the RSA pair, or, given keptPair (a file), takes the pair an
    // earlier simulator left there and leaves a new one there when none was.
    explicit AgentKeyExchange(long& result, const std::string& keptPair = {});

    // From now on the request offers a public key of bits and exponent made
    // for the purpose, to see how a library takes such an agent. An answer
    // under it cannot be unwrapped.
    long OfferKey(unsigned bits, unsigned exponent);

    // The request carrying the public key, answered to requester (a cookie
    // of all ones has the answer arrive as an ordinary message).
    long BuildRequest(IIpcResponseCB* requester, VPN_TUNNEL_SCOPE scope, CIpcMessage*& frame);
    // Unwraps the session key of an answer into the key table, replacing any
    // key learnt before; keyRef is the library's reference for it.
    long TakeAnswer(CIpcMessage& answer, unsigned& keyRef, VPN_TUNNEL_SCOPE& scope);

    // Protection under the learnt key, for reading and writing protected values.
    CObfuscationMgr& Manager() { return m_mgr; }

private:
    long useKeptPair(const std::string& path);

    long m_constructed = 0;
    CObfuscationMgr m_mgr;
    std::vector<unsigned char> m_offeredKey; // DER; empty: the pair's own
};
