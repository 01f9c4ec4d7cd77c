/*
 * Gives the agent side its RSA pair and carries out both halves of a key exchange with a library.
 * The constructor either generates a pair in the manager or loads one kept in a file, making and
 * keeping a new one when that fails. BuildRequest then sends out the public key, and TakeAnswer
 * hands the wrapped session key to the same manager, which holds the private key needed to unwrap
 * it. OfferKey replaces the public key in later requests without touching the manager's pair.
 */
#include "agent-sim/AgentKeyExchange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "foundation/CAppLog.h"
#include "ipc/CKeyExchangeTLV.h"

namespace {

constexpr unsigned kOwnKeyBits = 2048;
constexpr unsigned kOwnKeyExponent = 65537;

// An RSA key of bits and exponent as DER, the private key when whole is set,
// else the public one; empty on failure.
std::vector<unsigned char> MakeRsaKey(unsigned bits, unsigned exponent, bool whole)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    BIGNUM* e = BN_new();
    // One short-circuit chain: the first step that fails leaves made false, and key then stays
    // null, so the cleanup below serves success and failure alike.
    bool made = ctx != nullptr && e != nullptr && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) > 0 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) > 0 &&
                EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 && EVP_PKEY_keygen(ctx, &key) > 0;
    // With a null output pointer the i2d functions only report the encoded size. The real encoding
    // below advances cursor, not the vector's own pointer, and must yield the same size.
    const int size = made ? (whole ? i2d_PrivateKey(key, nullptr) : i2d_PublicKey(key, nullptr)) : 0;
    std::vector<unsigned char> der(size > 0 ? static_cast<size_t>(size) : 0);
    unsigned char* cursor = der.data();
    if (size <= 0 || (whole ? i2d_PrivateKey(key, &cursor) : i2d_PublicKey(key, &cursor)) != size)
        der.clear();
    EVP_PKEY_free(key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return der;
}

// Leaves der at path for the next simulator, whole or not at all: written
// aside, readable by this user only, then renamed into place.
void KeepPair(const std::string& path, const std::vector<unsigned char>& der)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    // The process id keeps simulators that start together from sharing a file, and O_EXCL refuses
    // a leftover of the same name instead of writing into it.
    const std::string aside = path + "." + std::to_string(getpid());
    const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return;
    // A short write counts as a failure, so a truncated key is removed rather than renamed into
    // place.
    const bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    if (close(fd) != 0 || !written || std::rename(aside.c_str(), path.c_str()) != 0)
        std::remove(aside.c_str());
}

} // namespace

// m_mgr reports its construction through m_constructed, which is declared before it and so is
// already initialised when the manager writes to it.
AgentKeyExchange::AgentKeyExchange(long& result, const std::string& keptPair) : m_mgr(m_constructed)
{
    if (m_constructed != 0)
        result = m_constructed;
    else if (keptPair.empty())
        result = m_mgr.GenerateNewKeyPair();
    else
        result = useKeptPair(keptPair);
}

long AgentKeyExchange::useKeptPair(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // SetKeyPair doubles as the check of the file: a missing, empty or rejected one falls through
    // to making a new pair.
    if (!der.empty() && m_mgr.SetKeyPair(der.data(), static_cast<unsigned>(der.size())) == 0)
        return 0;
    // None kept yet, or not a pair this side would make: make one and keep it.
    der = MakeRsaKey(kOwnKeyBits, kOwnKeyExponent, true);
    const long rc = der.empty() ? OBFUSCATIONMGR_ERROR_OPENSSL_LIB
                                : m_mgr.SetKeyPair(der.data(), static_cast<unsigned>(der.size()));
    // Keeping the pair is a convenience: KeepPair reports nothing, and rc stays 0 even if the file
    // could not be written.
    if (rc == 0)
        KeepPair(path, der);
    // The buffer holds a whole private key, so it is overwritten before its memory is given back.
    std::fill(der.begin(), der.end(), 0);
    return rc;
}

long AgentKeyExchange::OfferKey(unsigned bits, unsigned exponent)
{
    // Just the public half is kept; the private half is gone when MakeRsaKey returns.
    m_offeredKey = MakeRsaKey(bits, exponent, false);
    if (!m_offeredKey.empty())
        return 0;
    m_offeredKey.clear();
    HVX_LOG_RC('E', "EVP_PKEY_keygen", OBFUSCATIONMGR_ERROR_OPENSSL_LIB, "RSA key of %u bits, exponent %u", bits,
               exponent);
    return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
}

long AgentKeyExchange::BuildRequest(IIpcResponseCB* requester, VPN_TUNNEL_SCOPE scope, CIpcMessage*& frame)
{
    frame = nullptr;
    long rc = 0;
    std::vector<unsigned char> der = m_offeredKey;
    unsigned size = static_cast<unsigned>(der.size());
    if (der.empty()) {
        // Asked without a buffer, the manager is expected to answer "insufficient buffer" and set
        // size. A plain 0 here would leave no usable size, so it becomes an unexpected error.
        rc = m_mgr.GetPublicKey(nullptr, size);
        if (rc != OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER)
            return rc != 0 ? rc : OBFUSCATIONMGR_ERROR_UNEXPECTED;
        der.resize(size);
        if ((rc = m_mgr.GetPublicKey(der.data(), size)) != 0)
            return rc;
    }
    CKeyExchangeTLV request(rc, requester);
    if (rc == 0)
        rc = request.SetPublicKey(der.data(), size);
    if (rc == 0)
        rc = request.SetVpnTunnelScope(scope);
    if (rc == 0)
        rc = request.getIpcMessage(frame);
    return rc;
}

long AgentKeyExchange::TakeAnswer(CIpcMessage& answer, unsigned& keyRef, VPN_TUNNEL_SCOPE& scope)
{
    long rc = 0;
    CKeyExchangeTLV received(rc, answer);
    if (rc != 0)
        return rc;
    unsigned char* none = nullptr;
    unsigned length = 0;
    // The same two-step read as for the public key: the first call learns the length, the second
    // fills a buffer of that length.
    rc = received.GetEncryptedKey(none, length);
    if (rc != TLV_ERROR_INSUFFICIENT_BUFFER)
        return rc != 0 ? rc : TLV_ERROR_NO_ATTRIBUTE;
    // Wrapped under the agent's public key: not a secret as it stands.
    std::vector<unsigned char> wrapped(length);
    unsigned char* buffer = wrapped.data();
    if ((rc = received.GetEncryptedKey(buffer, length)) != 0)
        return rc;
    scope = VPN_TUNNEL_SCOPE_UNDEFINED;
    if ((rc = received.GetVpnTunnelScope(scope)) != 0)
        return rc;
    // One library per exchange: a re-attach brings a new key, maybe under the same reference.
    m_mgr.DeleteSymmetricKeys();
    return m_mgr.AddEncrSymmetricKey(wrapped.data(), length, keyRef);
}
