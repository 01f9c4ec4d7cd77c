/*
 * Signs digests with RSA and EC keys through OpenSSL. One table maps an algorithm name to key
 * type, digest and padding, and both the support query and the signing function read it, so their
 * answers agree. Signing failures go through one helper that empties the OpenSSL error queue and
 * builds the error object for the caller.
 */
#include "platform/SecKey.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>

#include "platform/SecRuntime.h"

namespace {

struct Algorithm {
    SecKeyAlgorithm name;
    int keyType;      // EVP_PKEY_RSA or EVP_PKEY_EC
    const EVP_MD* (*digest)();
    int padding; // RSA only
};

const Algorithm* AlgorithmOf(SecKeyAlgorithm algorithm)
{
    // Static, so the entry pointers handed out stay valid after the return.
    static const Algorithm kAlgorithms[] = {
        {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, EVP_PKEY_RSA, EVP_sha1, RSA_PKCS1_PADDING},
        {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, EVP_PKEY_RSA, EVP_sha256, RSA_PKCS1_PADDING},
        {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, EVP_PKEY_RSA, EVP_sha384, RSA_PKCS1_PADDING},
        {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, EVP_PKEY_RSA, EVP_sha512, RSA_PKCS1_PADDING},
        {kSecKeyAlgorithmRSASignatureDigestPSSSHA256, EVP_PKEY_RSA, EVP_sha256, RSA_PKCS1_PSS_PADDING},
        {kSecKeyAlgorithmRSASignatureDigestPSSSHA384, EVP_PKEY_RSA, EVP_sha384, RSA_PKCS1_PSS_PADDING},
        {kSecKeyAlgorithmRSASignatureDigestPSSSHA512, EVP_PKEY_RSA, EVP_sha512, RSA_PKCS1_PSS_PADDING},
        {kSecKeyAlgorithmECDSASignatureDigestX962SHA256, EVP_PKEY_EC, EVP_sha256, 0},
        {kSecKeyAlgorithmECDSASignatureDigestX962SHA384, EVP_PKEY_EC, EVP_sha384, 0},
        {kSecKeyAlgorithmECDSASignatureDigestX962SHA512, EVP_PKEY_EC, EVP_sha512, 0},
    };
    if (algorithm == nullptr)
        return nullptr;
    // Names are compared by content, so a string the caller built himself matches as well as the
    // constant.
    for (const Algorithm& entry : kAlgorithms)
        if (CFEqual(algorithm, entry.name))
            return &entry;
    return nullptr;
}

// Always returns null, which lets the signing function report and leave in one statement. The
// error object is a copy the caller has to release.
CFDataRef Fail(CFErrorRef* error, OSStatus status, const char* what)
{
    ERR_clear_error();
    if (error != nullptr)
        *error = HvxSecCopyError(status, what);
    return nullptr;
}

} // namespace

CFTypeID SecKeyGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

const HvxSecKey* HvxSecKeyOf(CFTypeRef ref) { return HvxCFCast<HvxSecKey>(ref, SecKeyGetTypeID()); }

Boolean SecKeyIsAlgorithmSupported(SecKeyRef key, SecKeyOperationType operation, SecKeyAlgorithm algorithm)
{
    const HvxSecKey* object = HvxSecKeyOf(key);
    const Algorithm* entry = AlgorithmOf(algorithm);
    if (object == nullptr || entry == nullptr || operation != kSecKeyOperationTypeSign)
        return false;
    // This ties the algorithm to the kind of key: an EC key with an RSA algorithm gives false.
    return EVP_PKEY_get_base_id(object->key.get()) == entry->keyType;
}

CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign, CFErrorRef* error)
{
    if (error != nullptr)
        *error = nullptr;
    const HvxSecKey* object = HvxSecKeyOf(key);
    const Algorithm* entry = AlgorithmOf(algorithm);
    if (object == nullptr || dataToSign == nullptr)
        return Fail(error, errSecParam, "No key or no data to sign.");
    // The null test also covers the uses of entry below. An RSA key asked for ECDSA ends here,
    // before OpenSSL is involved.
    if (entry == nullptr || !SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeSign, algorithm))
        return Fail(error, errSecUnsupportedAlgorithm, "The algorithm is not supported by this key.");
    const EVP_MD* digest = entry->digest();
    const size_t length = static_cast<size_t>(CFDataGetLength(dataToSign));
    // EVP_PKEY_sign does no hashing, it takes its input as the finished digest. For a SHA-256
    // algorithm that means exactly 32 bytes; a 20-byte SHA-1 value gives errSecParam.
    if (length != static_cast<size_t>(EVP_MD_get_size(digest)))
        return Fail(error, errSecParam, "The data to sign is not a digest of the algorithm's length.");

    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, object->key.get(), nullptr));
    bool ready = context && EVP_PKEY_sign_init(context.get()) == 1 &&
                 EVP_PKEY_CTX_set_signature_md(context.get(), digest) == 1;
    // EC keys have no padding to set. For RSA the padding mode comes first, because OpenSSL
    // accepts the MGF1 digest and the salt length only once PSS is chosen. With SHA-256 the salt
    // is then 32 bytes long.
    if (ready && entry->keyType == EVP_PKEY_RSA) {
        ready = EVP_PKEY_CTX_set_rsa_padding(context.get(), entry->padding) == 1;
        if (ready && entry->padding == RSA_PKCS1_PSS_PADDING)
            ready = EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), digest) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    // The first call, without a buffer, yields the largest possible size, and the second writes
    // the signature and sets size to the bytes used. A DER ECDSA signature varies in length: for a
    // P-256 key the buffer has 72 bytes and the result may have 70 or 71, so the data is made from
    // size and not from the vector's length.
    size_t size = 0;
    const unsigned char* digestBytes = CFDataGetBytePtr(dataToSign);
    if (!ready || EVP_PKEY_sign(context.get(), nullptr, &size, digestBytes, length) != 1)
        return Fail(error, errSecInternalComponent, "The key cannot sign with this algorithm.");
    std::vector<unsigned char> signature(size);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, digestBytes, length) != 1)
        return Fail(error, errSecInternalComponent, "The key cannot sign with this algorithm.");
    return CFDataCreate(nullptr, signature.data(), static_cast<CFIndex>(size));
}
