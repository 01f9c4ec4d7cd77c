// label: crypto
// Certificates arrive from gateways during each TLS handshake and from files
// on disk. Each input is opened as DER and read every way the certificate
// classes read one: properties, entries, detail texts, fingerprints, names,
// the NUL-name check, the usage policy, FIPS bits and the pin check.
#include <cstdint>
#include <list>
#include <string>

#include "crypto/COpenSSLCertificate.h"
#include "crypto/CSubjectAltName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    long rc = 0;
    COpenSSLCertificate certificate(rc);
    if (certificate.Open(static_cast<unsigned int>(size), data) != 0)
        return 0;
    CERT_PROPERTIES* properties = nullptr;
    certificate.GetProperties(properties);
    if (properties != nullptr)
        certificate.FreeProperties(properties);
    CERT_ENTRY* entry = nullptr;
    if (certificate.GetEntry(entry) == 0)
        delete entry;
    certificate.ToString(0xFFF);
    for (const eHashAlg algorithm : {HASH_ALG_MD5_SHA1, HASH_ALG_MD5, HASH_ALG_SHA1, HASH_ALG_SHA512}) {
        std::string fingerprint;
        certificate.GetFingerprint(fingerprint, algorithm);
    }
    eCertType type = CERT_TYPE_UNKNOWN;
    certificate.GetCertType(type);
    CSubjectAltName names;
    certificate.GetSubjectAltName(names);
    std::list<std::string> commonNames;
    certificate.GetCNList(commonNames);
    certificate.AnalyzeForSecurityThreat();
    certificate.VerifyUsagePolicy(CERT_CONTEXT_GATEWAY_SERVER);
    certificate.VerifyUsagePolicy(CERT_CONTEXT_IPSEC_SERVER);
    unsigned int reasons = 0;
    certificate.IsFIPSCompliant(reasons);
    std::string algorithms;
    bool supported = false;
    certificate.GetClientSignCapabilities(algorithms, supported);
    std::string pin;
    std::string pinNames;
    certificate.VerifyCertificatePinPolicy({"00"}, pin, pinNames);
    if (size > 16)
        certificate.VerifySignature(data, 16, data + 16, static_cast<unsigned int>(size - 16));
    return 0;
}
