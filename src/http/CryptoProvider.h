#pragma once
// The OpenSSL provider through which the TLS layer signs with a client
// certificate whose private key lives where OpenSSL cannot reach it: the key
// it makes mirrors the certificate's public key and hands every signature
// back to the transport that asked for it (CTransportCurlStatic::OnDigestSign).
// It lives in a library context of its own, so nothing else in the process
// can fetch its algorithms by accident.
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>
#include <string>

#include "crypto/CertificateTypes.h"
#include "crypto/OpensslPtr.h"
#include "foundation/ByteBuffer.h"

class CTransportCurlStatic;

class CryptoProvider {
public:
    // What a provider key holds: the transport that signs (not owned) and
    // the public half of the certificate's key.
    struct CryptoProviderKey {
        CTransportCurlStatic* transport = nullptr;
        eCertKeyType keyType = CERT_KEY_TYPE_RSA;
        int bits = 0;
        int size = 0; // the largest signature, in bytes
        BignumPtr n;
        BignumPtr e;
        std::string group;
        std::shared_ptr<ByteBuffer> pub;
    };

    // A signature operation under way.
    struct SignCtx {
        CryptoProviderKey* key = nullptr;
        eHashAlg digest = static_cast<eHashAlg>(0);
        eRSAPaddingType padding = RSA_PADDING_PKCS1;
    };

    // 0 once the provider is loaded; 0xFE370009 when it cannot be.
    static long Load();
    // A provider key for the RSA or EC public key of the certificate, owned
    // by the caller; null when none can be made. The transport must outlive
    // every use of the key.
    static EVP_PKEY* CreateProviderKey(CTransportCurlStatic* transport, EVP_PKEY* certificateKey);

    // The provider's entry point and dispatch functions, as OpenSSL calls them.
    static int Init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                    void** providerContext);
    static void Teardown(void* providerContext);
    static const OSSL_ALGORITHM* QueryOperation(void* providerContext, int operation, int* noCache);

    static void* NewSignCtx(void* providerContext, const char* properties);
    static void FreeSignCtx(void* context);
    static int DigestSignInit(void* context, const char* digestName, void* keyData, const OSSL_PARAM parameters[]);
    static int DigestSign(void* context, unsigned char* signature, size_t* signatureLength, size_t signatureSize,
                          const unsigned char* data, size_t dataLength);
    static int SetCtxParams(void* context, const OSSL_PARAM parameters[]);
    static const OSSL_PARAM* SettableCtxParams(void* context, void* providerContext);

    static void* KeymgmtNew(void* providerContext);
    static void KeymgmtFree(void* keyData);
    static int KeymgmtHas(const void* keyData, int selection);
    static int KeymgmtMatch(const void* keyData1, const void* keyData2, int selection);
    static int KeymgmtImport(void* keyData, int selection, const OSSL_PARAM parameters[]);
    static const OSSL_PARAM* KeymgmtImportTypes(int selection);
    static int KeymgmtGetParams(void* keyData, OSSL_PARAM parameters[]);
    static const OSSL_PARAM* KeymgmtGettableParams(void* providerContext);

    CryptoProvider() = delete;

private:
    static std::mutex sm_mutex;
    // Declared in this order so that the provider goes before its context.
    static OpensslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> sm_upLibCtx;
    static OpensslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload> sm_upProvider;
};
