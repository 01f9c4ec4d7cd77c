/*
 * Declares the result codes of the FIPS switch and a class whose objects hold no state of their
 * own. The switching methods are virtual, so a subclass can replace the environment check or the
 * switch, while strictness is one atomic flag shared by all objects and independent of whether
 * FIPS mode is on.
 */
#pragma once
#include <atomic>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(FIPSVERIFIER);
constexpr long FIPSVERIFIER_ERROR_UNSUPPORTED_PLATFORM = MakeResultCode(FACILITY_FIPSVERIFIER, 0x0A);
constexpr long FIPSVERIFIER_ERROR_REGISTRY_ACCESS = MakeResultCode(FACILITY_FIPSVERIFIER, 0x0B);
constexpr long FIPSVERIFIER_ERROR_BAD_FIPS_MODE_REGISTRY = MakeResultCode(FACILITY_FIPSVERIFIER, 0x0C);
constexpr long FIPSVERIFIER_ERROR_OPENSSL_VERIFICATION_FAILED = MakeResultCode(FACILITY_FIPSVERIFIER, 0x0D);
constexpr long FIPSVERIFIER_ERROR_UNKNOWN = MakeResultCode(FACILITY_FIPSVERIFIER, 0x0E);

// Switches OpenSSL's FIPS mode for the process and carries the process-wide
// strict certificate-trust flag.
class CFipsVerifier {
public:
    CFipsVerifier() = default;
    virtual ~CFipsVerifier() = default;

    virtual long VerifyOSEnvironment();
    virtual long EnableFips();
    virtual long DisableFips();
    virtual bool IsFipsEnabled();

    // Changes the flag alone; OpenSSL's mode stays as it is.
    static void SetStrict(bool strict) { m_bStrictMode.store(strict); }
    static bool IsStrict() { return m_bStrictMode.load(); }
    static const char* MapStatusToString(long code);

private:
    // Written at attach, read by verifying threads.
    static std::atomic<bool> m_bStrictMode;
};
