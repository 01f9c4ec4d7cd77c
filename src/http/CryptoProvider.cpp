/*
 * Registers a built-in OpenSSL provider in a private library context and makes keys whose
 * signatures come from a transport object. Load has to succeed first; CreateProviderKey then
 * copies the public half of a certificate key into a Key and hands it to KeymgmtNew through a
 * thread-local while EVP_PKEY_fromdata runs. When OpenSSL later signs with that key, it creates a
 * SignCtx, DigestSignInit ties the key and digest to it, SetCtxParams may change the padding, and
 * DigestSign passes the data to the transport. The library context and the provider are shared by
 * all threads under one mutex.
 */
#include "http/CryptoProvider.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <climits>
#include <new>
#include <vector>

#include "crypto/COpensslUtility.h"
#include "foundation/CAppLog.h"
#include "http/CTransport.h"
#include "http/CTransportCurlStatic.h"

namespace {

// Load registers Init under this name and then loads the provider by it, so both calls must pass
// the same text.
constexpr const char* kName = "CryptoProvider";
constexpr const char* kVersion = "1.0.0";
// Serves both as the property definition in the algorithm tables and as the query in
// CreateProviderKey. The two must agree, or the fetch would not find these algorithms.
constexpr const char* kProperties = "provider=CryptoProvider";

// Key data that CreateProviderKey built for OpenSSL to take on this thread.
thread_local std::unique_ptr<CryptoProvider::CryptoProviderKey> t_pendingKey;

// The core handle the provider was started with; never read again.
struct ProviderContext {
    const OSSL_CORE_HANDLE* handle;
};

using Key = CryptoProvider::CryptoProviderKey;

// OpenSSL stores each dispatch function as a plain void(*)(void) and casts it back to the type
// that the id implies. The cast hides a mismatch from the compiler, so a function's signature has
// to be checked by hand against its id.
template <class F>
OSSL_DISPATCH Entry(int id, F function)
{
    return {id, reinterpret_cast<void (*)(void)>(function)};
}

} // namespace

// Guards the two pointers below: Load writes them and CreateProviderKey reads the context.
std::mutex CryptoProvider::sm_mutex;
// Statics of one source file are destroyed in reverse order of definition, so these two lines must
// keep their order for the provider to be unloaded while its context still exists.
OpensslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> CryptoProvider::sm_upLibCtx;
OpensslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload> CryptoProvider::sm_upProvider;

// Can be called again at no cost: once the provider is loaded, further calls return 0 at once.
// After a failure a later call tries again from the last step that held.
long CryptoProvider::Load()
{
    std::lock_guard<std::mutex> lock(sm_mutex);
    if (sm_upProvider)
        return 0;
    // A context that is already here has Init registered in it, so a retry after a failed
    // OSSL_PROVIDER_load goes straight to loading.
    if (!sm_upLibCtx) {
        sm_upLibCtx.reset(OSSL_LIB_CTX_new());
        if (!sm_upLibCtx) {
            HVX_LOG_RC('E', "OSSL_LIB_CTX_new", CTRANSPORT_ERROR_UNEXPECTED, "OSSL_LIB_CTX_new() failed");
            return CTRANSPORT_ERROR_UNEXPECTED;
        }
        // Registered once per context: a second registration of the name fails.
        if (OSSL_PROVIDER_add_builtin(sm_upLibCtx.get(), kName, &Init) != 1) {
            // Dropping the context keeps the rule that a non-null sm_upLibCtx has the provider
            // registered; the next Load then starts afresh.
            sm_upLibCtx.reset();
            HVX_LOG_RC('E', "OSSL_PROVIDER_add_builtin", CTRANSPORT_ERROR_UNEXPECTED,
                       "Failed to register CryptoProvider");
            return CTRANSPORT_ERROR_UNEXPECTED;
        }
    }
    sm_upProvider.reset(OSSL_PROVIDER_load(sm_upLibCtx.get(), kName));
    if (!sm_upProvider) {
        HVX_LOG_RC('E', "OSSL_PROVIDER_load", CTRANSPORT_ERROR_UNEXPECTED, "Failed to load CryptoProvider");
        return CTRANSPORT_ERROR_UNEXPECTED;
    }
    return 0;
}

// Works in three steps: it copies the size and public values out of the certificate key, parks
// them in t_pendingKey, and has EVP_PKEY_fromdata build an EVP_PKEY around them. The certificate
// key is only read and stays the caller's. Load must have succeeded before, since the context it
// made is the one where the algorithms are found.
EVP_PKEY* CryptoProvider::CreateProviderKey(CTransportCurlStatic* transport, EVP_PKEY* certificateKey)
{
    if (transport == nullptr) {
        HVX_LOG_DEBUG('E', "No transport handle provided.");
        return nullptr;
    }
    if (certificateKey == nullptr) {
        HVX_LOG_DEBUG('E', "No certificate public key provided");
        return nullptr;
    }
    const int baseId = EVP_PKEY_get_base_id(certificateKey);
    if (baseId != EVP_PKEY_RSA && baseId != EVP_PKEY_EC) {
        HVX_LOG_DEBUG('E', "Unsupported certificate public key type: %d", baseId);
        return nullptr;
    }
    const bool ec = baseId == EVP_PKEY_EC;
    // Has to equal the first name of an entry in QueryOperation's key management table, because
    // the fetch below looks the algorithm up by it.
    const char* typeName = ec ? "EC" : "RSA";
    HVX_LOG_DEBUG('T', "Creating provider key with type: %s", typeName);

    // Until it is moved into t_pendingKey the key data belongs to this pointer, so each early
    // return below frees it.
    std::unique_ptr<Key> key(new (std::nothrow) Key());
    if (!key) {
        HVX_LOG_DEBUG('E', "Failed to allocate key data");
        return nullptr;
    }
    key->transport = transport;
    key->keyType = ec ? CERT_KEY_TYPE_ECDSA : CERT_KEY_TYPE_RSA;
    // OpenSSL later gets both numbers back through KeymgmtGetParams, and DigestSign uses the size
    // as the buffer it demands. A 2048-bit RSA key gives bits 2048 and size 256; a P-256 key gives
    // bits 256 and size 72, the longest DER form of its signature.
    key->bits = EVP_PKEY_get_bits(certificateKey);
    key->size = EVP_PKEY_get_size(certificateKey);

    if (!ec) {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        if (EVP_PKEY_get_bn_param(certificateKey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
            EVP_PKEY_get_bn_param(certificateKey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
            // The first call may have allocated n before the second failed. BN_free accepts null,
            // so both can be freed whichever call failed.
            BN_free(n);
            BN_free(e);
            HVX_LOG_DEBUG('E', "Failed to extract RSA public key components from certificate.");
            return nullptr;
        }
        key->n.reset(n);
        key->e.reset(e);
    } else {
        size_t length = 0;
        // With no buffer the call only reports the length of the name, without its terminator.
        if (EVP_PKEY_get_utf8_string_param(certificateKey, OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0, &length) != 1) {
            HVX_LOG_DEBUG('E', "Failed to get EC curve name size from certificate.");
            return nullptr;
        }
        // One byte more than reported leaves room for the terminator: "prime256v1" has length 10,
        // so the buffer holds 11 and assign can stop at the zero.
        std::vector<char> name(length + 1, '\0');
        if (EVP_PKEY_get_utf8_string_param(certificateKey, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(),
                                           &length) != 1) {
            HVX_LOG_DEBUG('E', "Failed to extract EC curve name from certificate.");
            return nullptr;
        }
        key->group.assign(name.data());
        if (key->group.empty()) {
            HVX_LOG_DEBUG('E', "Empty curve name extracted");
            return nullptr;
        }
        HVX_LOG_DEBUG('T', "Extracted EC curve name: %s", key->group.c_str());
        size_t pointLength = 0;
        // Again a size query first; an uncompressed P-256 point takes 65 bytes. The upper limit is
        // there because the length is narrowed to unsigned for ByteBuffer on the way to the
        // allocation.
        if (EVP_PKEY_get_octet_string_param(certificateKey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pointLength) != 1 ||
            pointLength == 0 || pointLength > UINT_MAX) {
            HVX_LOG_DEBUG('E', "Failed to get EC public key point size from certificate.");
            return nullptr;
        }
        std::shared_ptr<ByteBuffer> point(new (std::nothrow) ByteBuffer(static_cast<unsigned>(pointLength)));
        if (!point || point->data == nullptr) {
            HVX_LOG_DEBUG('E', "Failed to allocate memory for EC public key point.");
            return nullptr;
        }
        size_t read = 0;
        if (EVP_PKEY_get_octet_string_param(certificateKey, OSSL_PKEY_PARAM_PUB_KEY, point->data, point->maxlen,
                                            &read) != 1) {
            HVX_LOG_DEBUG('E', "Failed to extract EC public key point from certificate.");
            return nullptr;
        }
        if (read <= point->maxlen)
            point->dlen = static_cast<unsigned>(read);
        key->pub = std::move(point);
        HVX_LOG_DEBUG('T', "Extracted EC public key point (%zu bytes)", read);
    }

    OSSL_LIB_CTX* library = nullptr;
    {
        // The lock covers only the reading of the pointer. It must be released before the OpenSSL
        // calls below, which run provider functions and need no access to the statics.
        std::lock_guard<std::mutex> lock(sm_mutex);
        library = sm_upLibCtx.get();
    }
    // The property query limits the fetch to this provider's own key management. If Load never
    // succeeded, library is null and means OpenSSL's default context, where Load registers
    // nothing.
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(library, typeName, kProperties));
    if (!context) {
        HVX_LOG_DEBUG('E', "EVP_PKEY_CTX_new_from_name() failed: %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return nullptr;
    }
    if (EVP_PKEY_fromdata_init(context.get()) != 1) {
        HVX_LOG_DEBUG('E', "EVP_PKEY_fromdata_init() failed: %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return nullptr;
    }
    // KeymgmtNew runs on this thread inside EVP_PKEY_fromdata and takes it.
    t_pendingKey = std::move(key);
    // The list is empty because the values do not travel as parameters: the transport pointer has
    // no OpenSSL parameter, so the whole Key goes through the thread-local instead.
    OSSL_PARAM none[] = {OSSL_PARAM_END};
    EVP_PKEY* result = nullptr;
    const int made = EVP_PKEY_fromdata(context.get(), &result, OSSL_KEYMGMT_SELECT_ALL, none);
    // After a successful hand-over this does nothing. If EVP_PKEY_fromdata failed before calling
    // KeymgmtNew, it frees the key data and keeps the next KeymgmtNew on this thread from picking
    // up a stale transport.
    t_pendingKey.reset();
    if (made != 1) {
        HVX_LOG_DEBUG('E', "EVP_PKEY_fromdata() failed: %s", COpensslUtility::GetLastOpenSSLError().c_str());
        EVP_PKEY_free(result);
        return nullptr;
    }
    if (result == nullptr) {
        HVX_LOG_DEBUG('E', "EVP_PKEY_fromdata created null key");
        return nullptr;
    }
    return result;
}

// OpenSSL calls this when Load loads the provider, and takes from it the dispatch table and the
// context that Teardown later receives. The core's own functions in "in" are checked for null but
// not kept. Returning 0 makes the load fail.
int CryptoProvider::Init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                         void** providerContext)
{
    static const OSSL_DISPATCH kProviderTable[] = {
        Entry(OSSL_FUNC_PROVIDER_TEARDOWN, &Teardown),
        Entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, &QueryOperation),
        {0, nullptr},
    };
    if (in == nullptr || out == nullptr || providerContext == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL parameter");
        return 0;
    }
    // Allocated with OpenSSL's allocator, so Teardown must release it with CRYPTO_free and not
    // with delete.
    auto* context = static_cast<ProviderContext*>(CRYPTO_zalloc(sizeof(ProviderContext), OPENSSL_FILE, OPENSSL_LINE));
    if (context == nullptr) {
        HVX_LOG_DEBUG('E', "Pellion VPN Crypto Provider: Initialization failed");
        return 0;
    }
    context->handle = handle;
    HVX_LOG_DEBUG('T', "Pellion VPN Crypto Provider: Initializing %s version %s", kName, kVersion);
    *out = kProviderTable;
    *providerContext = context;
    return 1;
}

void CryptoProvider::Teardown(void* providerContext)
{
    CRYPTO_free(providerContext, OPENSSL_FILE, OPENSSL_LINE);
    HVX_LOG_DEBUG('T', "Pellion VPN Crypto Provider: Teardown complete");
}

// Tells OpenSSL which algorithms exist for an operation. The tables are static, so the pointers
// returned here stay valid for as long as OpenSSL keeps them.
const OSSL_ALGORITHM* CryptoProvider::QueryOperation(void*, int operation, int* noCache)
{
    // Signing is one-shot: there are no update or final entries, so the data has to arrive whole
    // in DigestSign. There is no plain sign entry either, which means the transport receives the
    // message and a digest id, not a finished hash.
    static const OSSL_DISPATCH kSignature[] = {
        Entry(OSSL_FUNC_SIGNATURE_NEWCTX, &NewSignCtx),
        Entry(OSSL_FUNC_SIGNATURE_FREECTX, &FreeSignCtx),
        Entry(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &DigestSignInit),
        Entry(OSSL_FUNC_SIGNATURE_DIGEST_SIGN, &DigestSign),
        Entry(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, &SetCtxParams),
        Entry(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &SettableCtxParams),
        {0, nullptr},
    };
    // New, free and has are the functions OpenSSL requires of a key manager. Import and get-params
    // each need the function that lists their parameters beside them, or OpenSSL rejects the
    // table.
    static const OSSL_DISPATCH kKeymgmt[] = {
        Entry(OSSL_FUNC_KEYMGMT_NEW, &KeymgmtNew),
        Entry(OSSL_FUNC_KEYMGMT_FREE, &KeymgmtFree),
        Entry(OSSL_FUNC_KEYMGMT_HAS, &KeymgmtHas),
        Entry(OSSL_FUNC_KEYMGMT_MATCH, &KeymgmtMatch),
        Entry(OSSL_FUNC_KEYMGMT_IMPORT, &KeymgmtImport),
        Entry(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, &KeymgmtImportTypes),
        Entry(OSSL_FUNC_KEYMGMT_GET_PARAMS, &KeymgmtGetParams),
        Entry(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, &KeymgmtGettableParams),
        {0, nullptr},
    };
    // The signature entries carry the key type names, "EC" rather than "ECDSA", because the key
    // management table has no function to name the signature algorithm and OpenSSL then looks it
    // up under the key's own name.
    static const OSSL_ALGORITHM kSignatures[] = {
        {"RSA:rsaEncryption", kProperties, kSignature, "Crypto Provider RSA Signature functions"},
        {"EC:id-ecPublicKey", kProperties, kSignature, "Crypto Provider EC Signature functions"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    static const OSSL_ALGORITHM kKeymgmts[] = {
        {"RSA:rsaEncryption", kProperties, kKeymgmt, "Crypto Provider RSA Key Management functions"},
        {"EC:id-ecPublicKey", kProperties, kKeymgmt, "Crypto Provider EC Key Management functions"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    // Zero lets OpenSSL cache the answer, which is fine as the tables do not change.
    if (noCache != nullptr)
        *noCache = 0;
    switch (operation) {
    case OSSL_OP_SIGNATURE:
        return kSignatures;
    case OSSL_OP_KEYMGMT:
        return kKeymgmts;
    // Null says that the provider does not offer the operation, for instance digests or ciphers.
    default:
        return nullptr;
    }
}

void* CryptoProvider::NewSignCtx(void*, const char*) { return new (std::nothrow) SignCtx(); }

void CryptoProvider::FreeSignCtx(void* context) { delete static_cast<SignCtx*>(context); }

// Binds a key and a digest to the context before DigestSign may run. It leaves the padding alone,
// so PKCS#1 applies until SetCtxParams asks for something else.
int CryptoProvider::DigestSignInit(void* context, const char* digestName, void* keyData, const OSSL_PARAM[])
{
    if (digestName == nullptr || context == nullptr || keyData == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL parameter");
        return 0;
    }
    auto* signCtx = static_cast<SignCtx*>(context);
    auto* key = static_cast<Key*>(keyData);
    // An empty Key, as KeymgmtNew makes when nothing is pending, has size 0 and is refused here.
    if (key->size == 0) {
        HVX_LOG_DEBUG('E', "Signature size is 0");
        return 0;
    }
    // Borrowed: FreeSignCtx does not delete the key, which is released through KeymgmtFree.
    signCtx->key = key;
    // The digest is fetched only to turn its name into a number, so that aliases such as "SHA256"
    // and "SHA2-256" both end up as NID_sha256. It comes from the default library context, since
    // this provider has no digests of its own.
    EVP_MD* digest = EVP_MD_fetch(nullptr, digestName, nullptr);
    if (digest == nullptr) {
        HVX_LOG_DEBUG('E', "Unknown MD name: %s.", digestName);
        return 0;
    }
    const int type = EVP_MD_get_type(digest);
    EVP_MD_free(digest);
    switch (type) {
    case NID_md5:
        signCtx->digest = HASH_ALG_MD5;
        break;
    case NID_sha1:
        signCtx->digest = HASH_ALG_SHA1;
        break;
    case NID_md5_sha1:
        signCtx->digest = HASH_ALG_MD5_SHA1;
        break;
    case NID_sha256:
        signCtx->digest = HASH_ALG_SHA256;
        break;
    case NID_sha384:
        signCtx->digest = HASH_ALG_SHA384;
        break;
    case NID_sha512:
        signCtx->digest = HASH_ALG_SHA512;
        break;
    default:
        HVX_LOG_DEBUG('E', "Unsupported digest");
        return 0;
    }
    return 1;
}

// Follows OpenSSL's two-call pattern: a null signature asks for the largest size, and a second
// call with a buffer signs. For a 2048-bit RSA key the first call stores 256. Data must be present
// in both calls. On failure the caller's length is left untouched.
int CryptoProvider::DigestSign(void* context, unsigned char* signature, size_t* signatureLength,
                               size_t signatureSize, const unsigned char* data, size_t dataLength)
{
    if (signatureLength == nullptr || context == nullptr || data == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL parameter");
        return 0;
    }
    if (dataLength == 0) {
        HVX_LOG_DEBUG('E', "Data to be signed has zero length");
        return 0;
    }
    const auto* signCtx = static_cast<const SignCtx*>(context);
    const Key* key = signCtx->key;
    if (key == nullptr) {
        HVX_LOG_DEBUG('E', "Key data not available in signature context");
        return 0;
    }
    const size_t needed = static_cast<size_t>(key->size);
    if (signature == nullptr) {
        *signatureLength = needed;
        return 1;
    }
    // Measured against the largest signature rather than the actual one, whose length is unknown
    // until the transport has signed.
    if (signatureSize < needed) {
        HVX_LOG_DEBUG('E', "Buffer too small: provided %zu, need %zu", signatureSize, needed);
        return 0;
    }
    if (key->transport == nullptr) {
        HVX_LOG_DEBUG('E', "No transport handle available for signature processing");
        return 0;
    }
    // Goes in as the room available and comes back as the bytes written. An ECDSA signature varies
    // in length, so a P-256 key may start with 72 here and end with 70 or 71.
    unsigned long length = static_cast<unsigned long>(needed);
    if (!CTransportCurlStatic::OnDigestSign(key->transport, signature, &length, signCtx->padding, signCtx->digest,
                                            key->keyType, data, static_cast<unsigned long>(dataLength)))
        return 0;
    // An empty signature would go out as a valid one.
    if (length == 0 || length > signatureSize) {
        HVX_LOG_DEBUG('E', "Signature has an unusable length %lu", length);
        return 0;
    }
    *signatureLength = length;
    return 1;
}

// Only the padding mode affects signing. Parameters that are absent change nothing, and names not
// looked up here are ignored, so OpenSSL can set one value per call.
int CryptoProvider::SetCtxParams(void* context, const OSSL_PARAM parameters[])
{
    if (context == nullptr || parameters == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL parameter");
        return 0;
    }
    auto* signCtx = static_cast<SignCtx*>(context);
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(parameters, OSSL_SIGNATURE_PARAM_PAD_MODE);
    if (p != nullptr && p->data != nullptr) {
        int mode = 0;
        // Only the numeric form is read; a mode given as text fails the conversion and with it the
        // call.
        if (OSSL_PARAM_get_int(p, &mode) != 1) {
            HVX_LOG_DEBUG('E', "OSSL_PARAM_get_int() failed.");
            return 0;
        }
        if (mode == RSA_PKCS1_PADDING) {
            signCtx->padding = RSA_PADDING_PKCS1;
        } else if (mode == RSA_PKCS1_PSS_PADDING) {
            signCtx->padding = RSA_PADDING_PSS;
        } else {
            // An unknown mode is an error, because going on with the earlier padding would give a
            // signature that the peer checks under another scheme.
            HVX_LOG_DEBUG('E', "Unexpected RSA padding type: %d", mode);
            return 0;
        }
        HVX_LOG_DEBUG('T', "Padding type parameter=%i", static_cast<int>(signCtx->padding));
    }
    // The signer uses MGF1 with the signature's digest and a salt as long as
    // the digest whatever is asked here; the values are only logged.
    p = OSSL_PARAM_locate_const(parameters, OSSL_SIGNATURE_PARAM_MGF1_DIGEST);
    if (p != nullptr && p->data != nullptr) {
        const char* name = nullptr;
        if (OSSL_PARAM_get_utf8_string_ptr(p, &name) == 1)
            HVX_LOG_DEBUG('T', "MGF1 digest parameter = %s", name);
        else
            HVX_LOG_DEBUG('W', "OSSL_PARAM_get_utf8_string() failed");
    }
    p = OSSL_PARAM_locate_const(parameters, OSSL_SIGNATURE_PARAM_PSS_SALTLEN);
    if (p != nullptr && p->data != nullptr) {
        int saltLength = 0;
        const char* text = nullptr;
        // OpenSSL may pass the salt length as a number, such as -1 for the digest's length, or as
        // a text such as "digest", so both forms are tried. Failing to read it gives a warning and
        // not an error.
        if (OSSL_PARAM_get_int(p, &saltLength) == 1)
            HVX_LOG_DEBUG('T', "PSS salt length parameter=%i", saltLength);
        else if (OSSL_PARAM_get_utf8_string_ptr(p, &text) == 1)
            HVX_LOG_DEBUG('T', "PSS salt length parameter=%s", text);
        else
            HVX_LOG_DEBUG('W', "Failed to extract OSSL_SIGNATURE_PARAM_PSS_SALTLEN as int or string, param type=%u",
                          p->data_type);
    }
    return 1;
}

// Tells OpenSSL which names and types SetCtxParams takes, so the two should change together. The
// salt length is listed twice, once for each form it may have.
const OSSL_PARAM* CryptoProvider::SettableCtxParams(void*, void*)
{
    static const OSSL_PARAM kSettable[] = {
        OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
        OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kSettable;
}

// Called by OpenSSL whenever it needs key data. During CreateProviderKey it gives away the
// prepared Key; at other times it returns an empty one, with size 0 and no transport, which cannot
// sign.
void* CryptoProvider::KeymgmtNew(void*)
{
    if (t_pendingKey) {
        HVX_LOG_DEBUG('T', "Transferring key data ownership to OpenSSL");
        // Releasing rather than copying empties t_pendingKey, so the Key has one owner and
        // KeymgmtFree deletes it once.
        return t_pendingKey.release();
    }
    HVX_LOG_DEBUG('T', "Creating new empty key data structure");
    Key* key = new (std::nothrow) Key();
    if (key == nullptr)
        HVX_LOG_DEBUG('E', "Failed to allocate new key data structure");
    return key;
}

void CryptoProvider::KeymgmtFree(void* keyData) { delete static_cast<Key*>(keyData); }

// OpenSSL treats the answer as true when it is not zero. A request for either half of the pair is
// answered with both: selection 0x05, private key and domain parameters, gives 0x04 and then 0x07.
int CryptoProvider::KeymgmtHas(const void* keyData, int selection)
{
    if (keyData == nullptr)
        return 0;
    // Claims the private half too, or OpenSSL would not sign with the key.
    int has = selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0)
        has |= OSSL_KEYMGMT_SELECT_KEYPAIR;
    return has;
}

int CryptoProvider::KeymgmtMatch(const void* keyData1, const void* keyData2, int)
{
    return keyData1 != nullptr && keyData2 != nullptr ? 1 : 0;
}

// EVP_PKEY_fromdata calls this right after KeymgmtNew. The Key was filled before it was handed
// over, so there is nothing to read from the parameters and success only confirms the request.
int CryptoProvider::KeymgmtImport(void* keyData, int selection, const OSSL_PARAM[])
{
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) {
        HVX_LOG_DEBUG('E', "Unable to process import request");
        return 0;
    }
    if (keyData == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL pointer");
        return 0;
    }
    return 1;
}

const OSSL_PARAM* CryptoProvider::KeymgmtImportTypes(int)
{
    static const OSSL_PARAM kImportTypes[] = {
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kImportTypes;
}

// Fills in just those requested parameters that the key has. One it lacks, such as the group name
// of an RSA key, is left unset and the call still succeeds, while a value that does not fit its
// buffer fails it. A request without a buffer receives only the needed size, as OpenSSL's setters
// do.
int CryptoProvider::KeymgmtGetParams(void* keyData, OSSL_PARAM parameters[])
{
    if (keyData == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL parameter");
        return 0;
    }
    const auto* key = static_cast<const Key*>(keyData);
    OSSL_PARAM* p = nullptr;
    if ((p = OSSL_PARAM_locate(parameters, OSSL_PKEY_PARAM_BITS)) != nullptr && OSSL_PARAM_set_int(p, key->bits) != 1) {
        HVX_LOG_DEBUG('E', "OSSL_PARAM_set_int failed");
        return 0;
    }
    if ((p = OSSL_PARAM_locate(parameters, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
        OSSL_PARAM_set_int(p, key->size) != 1) {
        HVX_LOG_DEBUG('E', "OSSL_PARAM_set_int failed");
        return 0;
    }
    if ((p = OSSL_PARAM_locate(parameters, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr && !key->group.empty() &&
        OSSL_PARAM_set_utf8_string(p, key->group.c_str()) != 1) {
        HVX_LOG_DEBUG('E', "Failed to set the EC group name parameter");
        return 0;
    }
    if ((p = OSSL_PARAM_locate(parameters, OSSL_PKEY_PARAM_PUB_KEY)) != nullptr && key->pub &&
        OSSL_PARAM_set_octet_string(p, key->pub->data, key->pub->dlen) != 1) {
        HVX_LOG_DEBUG('E', "Failed to set the EC public key parameter");
        return 0;
    }
    if ((p = OSSL_PARAM_locate(parameters, OSSL_PKEY_PARAM_RSA_N)) != nullptr && key->n &&
        OSSL_PARAM_set_BN(p, key->n.get()) != 1) {
        HVX_LOG_DEBUG('E', "Failed to set the RSA modulus parameter");
        return 0;
    }
    if ((p = OSSL_PARAM_locate(parameters, OSSL_PKEY_PARAM_RSA_E)) != nullptr && key->e &&
        OSSL_PARAM_set_BN(p, key->e.get()) != 1) {
        HVX_LOG_DEBUG('E', "Failed to set the RSA public exponent");
        return 0;
    }
    return 1;
}

// Has to list what KeymgmtGetParams can fill, as callers consult it to learn what may be asked.
const OSSL_PARAM* CryptoProvider::KeymgmtGettableParams(void*)
{
    static const OSSL_PARAM kGettable[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kGettable;
}
