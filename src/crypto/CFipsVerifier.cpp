/*
 * Switches OpenSSL 3's default library context in and out of FIPS mode. Both switching methods
 * first ask VerifyOSEnvironment, return early when the mode is already as wanted, and otherwise go
 * through SwitchFips, which logs OpenSSL's error and maps it to one result code. Since that
 * context is shared, a switch affects the whole process.
 */
#include "crypto/CFipsVerifier.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "crypto/COpensslUtility.h"
#include "foundation/CAppLog.h"

std::atomic<bool> CFipsVerifier::m_bStrictMode{false};

namespace {
// The process-wide FIPS query and switch of OpenSSL 3: FIPS mode is the
// default property "fips=yes"; switching it on needs the FIPS provider.
int FIPS_mode() { return EVP_default_properties_is_fips_enabled(nullptr); }

int FIPS_mode_set(int on)
{
    // The provider has to be loaded first: with fips=yes as the default, algorithm fetches match
    // only FIPS implementations and would find none without it.
    if (on != 0 && OSSL_PROVIDER_load(nullptr, "fips") == nullptr)
        return 0;
    return EVP_default_properties_enable_fips(nullptr, on);
}

long SwitchFips(int on)
{
    if (FIPS_mode_set(on) == 1)
        return 0;
    // Takes the oldest entry off this thread's OpenSSL error queue.
    const unsigned long code = ERR_get_error();
    char text[512];
    ERR_error_string_n(code, text, sizeof(text));
    if (on != 0)
        HVX_LOG_DEBUG('E', "FIPS_mode_set(1) failed with error %lXh, '%s'", code, text);
    else
        HVX_LOG_DEBUG('E', "FIPS_mode_set(0) failed with error %lXh, '%s'", code, text);
    return FIPSVERIFIER_ERROR_OPENSSL_VERIFICATION_FAILED;
}
} // namespace

// Passes unconditionally here; an override that returns non-zero stops both switching methods
// before they touch the mode.
long CFipsVerifier::VerifyOSEnvironment() { return 0; }

long CFipsVerifier::EnableFips()
{
    const long rc = VerifyOSEnvironment();
    if (rc != 0) {
        HVX_LOG_ERROR("FipsVerifier::VerifyOSEnvironment", rc);
        return rc;
    }
    // Has to precede the first query of the mode.
    COpensslUtility::InitOpenSSL(false);
    if (FIPS_mode() != 0) {
        HVX_LOG_DEBUG('I', "FIPS mode already enabled");
        return 0;
    }
    return SwitchFips(1);
}

long CFipsVerifier::DisableFips()
{
    const long rc = VerifyOSEnvironment();
    if (rc != 0) {
        HVX_LOG_ERROR("FipsVerifier::VerifyOSEnvironment", rc);
        return rc;
    }
    if (FIPS_mode() == 0) {
        HVX_LOG_DEBUG('E', "FIPS mode already disabled");
        return 0;
    }
    return SwitchFips(0);
}

bool CFipsVerifier::IsFipsEnabled() { return FIPS_mode() != 0; }

const char* CFipsVerifier::MapStatusToString(long code)
{
    switch (code) {
    case FIPSVERIFIER_ERROR_UNSUPPORTED_PLATFORM:
        return "FIPS is not currently supported on this platform.";
    case FIPSVERIFIER_ERROR_REGISTRY_ACCESS:
        return "Unable to verify the necessary registry keys for FIPS.";
    case FIPSVERIFIER_ERROR_BAD_FIPS_MODE_REGISTRY:
        return "FIPS compliant algorithms for encryption, hashing, and signing have not been enabled on this "
               "system.";
    case FIPSVERIFIER_ERROR_OPENSSL_VERIFICATION_FAILED:
        return "The FIPS verification of the OpenSSL libraries have failed. Reinstalling Veltrane Halvex might "
               "fix this issue.";
    // FIPSVERIFIER_ERROR_UNKNOWN and even 0 end up here, so the text only makes sense after a
    // failure.
    default:
        return "Failed to verify FIPS mode.";
    }
}
