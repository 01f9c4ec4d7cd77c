#pragma once
// The SCEP enrollment driver. What exists so far is its builder of subject
// distinguished names: attributes written as NAME=value, read back as DER.
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/OpensslPtr.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(CERTSCEPENROLLER);
constexpr long CERTSCEPENROLLER_ERROR_POLLING_NOT_SUPPORTED = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0A);
constexpr long CERTSCEPENROLLER_ERROR_CACERT_REQUEST_FAILED = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0B);
constexpr long CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0C);
constexpr long CERTSCEPENROLLER_ERROR_REQUEST_COMPLETE = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0D);
constexpr long CERTSCEPENROLLER_ERROR_MALFORMED_REQUEST = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0E);
constexpr long CERTSCEPENROLLER_ERROR_CA_THUMBPRINT_MISMATCH = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x0F);
constexpr long CERTSCEPENROLLER_ERROR_UNKNOWN = MakeResultCode(FACILITY_CERTSCEPENROLLER, 0x10);

class CCertSCEPEnroller {
public:
    CCertSCEPEnroller() = default;
    ~CCertSCEPEnroller() = default;
    CCertSCEPEnroller(const CCertSCEPEnroller&) = delete;
    CCertSCEPEnroller& operator=(const CCertSCEPEnroller&) = delete;

    // Forgets the collected subject name.
    void ClearDistName();
    // "NAME=value", split at the first '='; the value may hold more '='.
    long AddDistNameAttribute(const std::string& pair);
    // Appends one relative name; NAME is one of the known short names, in any case.
    long AddDistNameAttribute(const std::string& name, const std::string& value);
    // The collected name as DER; CERTSCEPENROLLER_ERROR_NULL_POINTER when none was collected.
    long GetDistNameDER(std::vector<unsigned char>& der) const;

private:
    OpensslPtr<X509_NAME, X509_NAME_free> m_pSubjectName;
};
