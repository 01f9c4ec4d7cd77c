/*
 * Fails at both entry points: loading logs and returns an error code, and key creation logs and
 * returns null.
 */
#include "gateway/CryptoProvider.h"

#include "foundation/CAppLog.h"
#include "net/CTransport.h"

long CryptoProvider::Load()
{
    HVX_LOG_RC('E', "OSSL_PROVIDER_load", CTRANSPORT_ERROR_UNEXPECTED, "Failed to load CryptoProvider");
    return CTRANSPORT_ERROR_UNEXPECTED;
}

EVP_PKEY* CryptoProvider::CreateProviderKey(CTransportCurlStatic*, EVP_PKEY*)
{
    HVX_LOG_DEBUG('E', "Unable to create provider based key");
    return nullptr;
}
