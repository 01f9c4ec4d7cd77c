#include "crypto/COpensslUtility.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/InstallRoot.h"
#include "foundation/ProtectedPath.h"

CManualLock COpensslUtility::sm_OpenSSLLock(500);

namespace {
// Crypto and TLS error strings; never OpenSSL's default configuration.
constexpr uint64_t kInitOptions = 0x200082;

std::once_flag g_configOnce;
} // namespace

void COpensslUtility::InitOpenSSL(bool cryptoOnly)
{
    CManualLockGuard guard(sm_OpenSSLLock);
    if (cryptoOnly)
        OPENSSL_init_crypto(kInitOptions, nullptr);
    else
        OPENSSL_init_ssl(kInitOptions, nullptr);
    // Once per process, whether or not it worked the first time.
    std::call_once(g_configOnce, [] {
        if (!LoadConfigFile())
            HVX_LOG_DEBUG('E', "Failed to load OpenSSL configuration");
    });
}

bool COpensslUtility::LoadConfigFile()
{
    std::string modules;
    std::string config;
    try {
        const std::string libraries = HvxInstallRoot() + "/lib";
        modules = libraries + "/ossl-modules";
        HVX_LOG_DEBUG('T', "Using modules path: %s", modules.c_str());
        config = libraries + "/openssl.cnf";
        HVX_LOG_DEBUG('T', "Using config file: %s", config.c_str());
    } catch (const std::exception&) {
        HVX_LOG_DEBUG('E', "Unexpected exception while constructing configuration paths.");
        return false;
    }
    // Both run code inside this process: neither is taken where another
    // user could have changed it.
    bool missing = false;
    if (!CheckProtectedPath(config, false, "OpenSSL configuration", &missing) && !missing)
        return false;
    if (!CheckProtectedPath(modules, true, "OpenSSL module folder", &missing) && !missing)
        return false;
    if (OSSL_PROVIDER_set_default_search_path(nullptr, modules.c_str()) != 1) {
        HVX_LOG_DEBUG('E', "OSSL_PROVIDER_set_default_search_path() failed: %s", GetLastOpenSSLError().c_str());
        return false;
    }
    if (OSSL_LIB_CTX_load_config(nullptr, config.c_str()) != 1) {
        HVX_LOG_DEBUG('E', "OSSL_LIB_CTX_load_config() failed: %s", GetLastOpenSSLError().c_str());
        return false;
    }
    HVX_LOG_DEBUG('T', "Successfully loaded OpenSSL configuration from: %s", config.c_str());
    return true;
}

long COpensslUtility::GetLastOpenSSLError(unsigned long& code, char* text, unsigned long size)
{
    if (text == nullptr || size == 0)
        return OPENSSLUTILITY_ERROR_BAD_PARAMETER;
    std::snprintf(text, size, "%s", "unknown");
    code = ERR_get_error();
    ERR_error_string_n(code, text, size);
    text[size - 1] = '\0';
    ERR_clear_error();
    return 0;
}

std::string COpensslUtility::GetLastOpenSSLError()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    ERR_clear_error();
    return text;
}

long COpensslUtility::GenerateKey(char* text, unsigned size, unsigned count)
{
    if (text == nullptr || 2ULL * count >= size)
        return OPENSSLUTILITY_ERROR_BAD_PARAMETER;
    std::vector<unsigned char> bytes(count);
    long rc = 0;
    if (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) <= 0) {
        unsigned long code = 0;
        char reason[512];
        GetLastOpenSSLError(code, reason, sizeof(reason));
        HVX_LOG_RC('E', "RAND_bytes", code, "%s", reason);
        rc = OPENSSLUTILITY_ERROR_OPENSSL_LIBRARY;
    } else {
        static const char kDigits[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < count; ++i) {
            text[2 * i] = kDigits[bytes[i] >> 4];
            text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
        }
        text[2 * count] = '\0';
    }
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    return rc;
}
