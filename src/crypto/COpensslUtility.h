#pragma once
#include <string>

#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(OPENSSLUTILITY);
constexpr long OPENSSLUTILITY_ERROR_OPENSSL_LIBRARY = MakeResultCode(FACILITY_OPENSSLUTILITY, 0x0A);
constexpr long OPENSSLUTILITY_ERROR_UNKNOWN = MakeResultCode(FACILITY_OPENSSLUTILITY, 0x0B);

// What every OpenSSL user calls first. The first initialisation of the
// process also points OpenSSL at the install's own configuration file and
// provider folder; failures there are logged and OpenSSL keeps its defaults.
class COpensslUtility {
public:
    static void InitOpenSSL(bool cryptoOnly);
    static long GetLastOpenSSLError(unsigned long& code, char* text, unsigned long size);
    static std::string GetLastOpenSSLError();
    // count random bytes as 2 * count upper-case hexadecimal digits and a NUL.
    static long GenerateKey(char* text, unsigned size, unsigned count);

private:
    static bool LoadConfigFile();
    static CManualLock sm_OpenSSLLock;
};
