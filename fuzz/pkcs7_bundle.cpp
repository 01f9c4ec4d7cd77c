// label: crypto
// PKCS #7 certificate bundles come from gateways and CAs. A bundle that opens
// gives its certificates, each of which opens as a certificate, and encodes
// again.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <vector>

#include "crypto/CCertPKCS7.h"
#include "crypto/COpenSSLCertificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    long rc = 0;
    CCertPKCS7 bundle(rc, std::vector<unsigned char>(data, data + size));
    if (rc != 0)
        return 0;
    std::list<std::vector<unsigned char>> certificates;
    if (bundle.GetDERCertList(certificates) == 0) {
        for (const std::vector<unsigned char>& der : certificates) {
            long opened = 0;
            COpenSSLCertificate certificate(opened);
            if (opened != 0 || der.empty() ||
                certificate.Open(static_cast<unsigned int>(der.size()), der.data()) != 0)
                abort();
        }
    }
    std::vector<unsigned char> again;
    bundle.GetPKCS7(again);
    return 0;
}
