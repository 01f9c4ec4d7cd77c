/*
 * Turns the numeric protocol, version, compression and cipher codes into display text. The two
 * dense code ranges, versions and ciphers, index constant name tables after a range check, while
 * the two short ones go through a switch. Codes start at 1 and tables at 0, so a lookup subtracts
 * one. A code without a name yields a fallback text, not an error, and no state is kept between
 * calls.
 */
#include "net/CProtocolTranslator.h"

#include <iterator>

namespace {

// Ordered by ProtocolVersion value, not by protocol age, so a new name belongs at the position of
// its enum value minus one: PROTOCOL_VERSION_TLS_1_1 is 6 and reads entry 5, "TLSv1.1".
const char* const kVersionNames[] = {
    "TLSv1.0", "SSL", "DTLSv1.0", "IKEv2/IPsec", "IKEv2/IPsec NAT-T", "TLSv1.1", "TLSv1.2", "DTLSv1.2", "TLSv1.3",
};

// Index 0 is cipher 1.
const char* const kCipherNames[] = {
    "RSA_RC4_128_MD5",
    "RSA_RC4_128_SHA1",
    "RSA_DES_56_SHA1",
    "RSA_3DES_168_SHA1",
    "RSA_AES_128_SHA1",
    "RSA_AES_256_SHA1",
    "ENC_NULL_MD5",
    "ENC_NULL_SHA1",
    "RC4_128",
    "RC4_128_MD5",
    "RC4_128_SHA1",
    "DES_56",
    "DES_56_MD5",
    "DES_56_SHA1",
    "DES_56_SHA256",
    "DES_56_SHA384",
    "DES_56_SHA512",
    "3DES_168",
    "3DES_168_MD5",
    "3DES_168_SHA1",
    "3DES_168_SHA256",
    "3DES_168_SHA384",
    "3DES_168_SHA512",
    "AES_128",
    "AES_128_MD5",
    "AES_128_SHA1",
    "AES_128_SHA256",
    "AES_128_SHA384",
    "AES_128_SHA512",
    "AES_192",
    "AES_192_MD5",
    "AES_192_SHA1",
    "AES_192_SHA256",
    "AES_192_SHA384",
    "AES_192_SHA512",
    "AES_256",
    "AES_256_MD5",
    "AES_256_SHA1",
    "AES_256_SHA256",
    "AES_256_SHA384",
    "AES_256_SHA512",
    "AEAD_AES_128_GCM",
    "AEAD_AES_192_GCM",
    "AEAD_AES_256_GCM",
    "RSA_AES_128_SHA256",
    "RSA_AES_256_SHA256",
    "DHE_RSA_AES_128_SHA256",
    "DHE_RSA_AES_256_SHA256",
    "ECDHE_ECDSA_AES256_GCM_SHA384",
    "ECDHE_RSA_AES256_GCM_SHA384",
    "DHE_RSA_AES256_GCM_SHA384",
    "AES256_GCM_SHA384",
    "ECDHE_ECDSA_AES256_SHA384",
    "ECDHE_RSA_AES256_SHA384",
    "ECDHE_ECDSA_AES128_GCM_SHA256",
    "ECDHE_RSA_AES128_GCM_SHA256",
    "DHE_RSA_AES128_GCM_SHA256",
    "AES128_GCM_SHA256",
    "ECDHE_ECDSA_AES128_SHA256",
    "ECDHE_RSA_AES128_SHA256",
    "DHE_RSA_AES256_SHA",
    "DHE_RSA_AES128_SHA",
    "AES_128_GCM_SHA256",
    "AES_256_GCM_SHA384",
    "CHACHA20_POLY1305_SHA256",
    "AES_128_CCM_SHA256",
};
// Ties the table length to the enum, so adding a cipher to only one of them stops the build. It
// checks the count only; a swapped pair of names would still compile.
static_assert(std::size(kCipherNames) == PROTOCOL_CIPHER_LAST);

} // namespace

std::string CProtocolTranslator::ProtocolVersionToString(ConnectProtocolType protocol)
{
    switch (protocol) {
    case PROTOCOL_TYPE_SSL:
        return "SSL";
    case PROTOCOL_TYPE_IPSEC:
        return "IPsec";
    default:
        return "Unknown";
    }
}

std::string CProtocolTranslator::ProtocolVersionToString(ProtocolVersion version)
{
    // The upper bound comes from the table itself, so appending a name extends the accepted range.
    // Zero is refused before the subtraction below, which would otherwise wrap around in unsigned
    // arithmetic.
    if (version < 1 || version > std::size(kVersionNames))
        return "Unknown";
    return kVersionNames[version - 1];
}

std::string CProtocolTranslator::CompressionToString(COMPR_ALGORITHM algorithm)
{
    // COMPR_NONE and unrecognised values share the default, so "None" does not prove that the code
    // was 0.
    switch (algorithm) {
    case COMPR_DEFLATE:
        return "Deflate";
    case COMPR_LZS:
        return "LZS";
    default:
        return "None";
    }
}

std::string CProtocolTranslator::ProtocolCipherToString(ProtocolCipher cipher)
{
    // Both ends are valid: cipher 1 reads entry 0, "RSA_RC4_128_MD5", and cipher 66 reads entry
    // 65, "AES_128_CCM_SHA256".
    if (cipher < PROTOCOL_CIPHER_FIRST || cipher > PROTOCOL_CIPHER_LAST)
        return "Unknown";
    return kCipherNames[cipher - 1];
}
