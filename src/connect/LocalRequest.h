#pragma once
#include <cstdint>
#include <string>

#include "foundation/SecureString.h"

// A certificate request that the client carries out itself instead of
// passing it to the agent: the certificate bytes it was handed and the
// passwords the user gives for them.
class LocalRequest {
public:
    enum RequestType : int32_t {
        // A PKCS#12 certificate received through certificate enrollment.
        REQUEST_ENROLLMENT_IMPORT = 0,
        // An import that needs the certificate store's password.
        REQUEST_CERT_STORE_PASSWORD = 2,
    };

    explicit LocalRequest(RequestType type);
    virtual ~LocalRequest();
    LocalRequest(const LocalRequest&) = delete;
    LocalRequest& operator=(const LocalRequest&) = delete;

    // Cleared when the user is asked for a certificate password.
    bool m_bNoPasswordPrompt = true;
    RequestType m_type;
    // Not owned.
    const unsigned char* m_pCertificate = nullptr;
    uint32_t m_certificateLength = 0;
    // From the prompt entries "password" and "certstorepswd"; wiped when freed.
    SecureString<std::string> m_certPassword;
    SecureString<std::string> m_certStorePassword;
};
