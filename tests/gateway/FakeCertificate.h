/*
 * Gives tests a certificate whose outcome they decide: they set the public fields, and the
 * overrides read those fields at the moment of each call, so a change also takes effect after the
 * object has been handed over. The store type is the exception, being fixed at construction.
 * Operations without a field to steer them return CERTIFICATE_ERROR_NOT_IMPLEMENTED.
 */
#pragma once
// A certificate of a chosen store whose validity dates and signing answers a
// test sets; everything else comes from the base class.
#include <cstring>
#include <list>
#include <string>

#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"

class FakeCertificate : public CCertificate {
public:
    explicit FakeCertificate(unsigned int storeType) : m_storeType(storeType) {}

    long Open(unsigned int length, const unsigned char* der) override { return OpenOpenSSLCert(length, der); }
    long DeleteFromStore() override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    long SetPassword(const char* password) override
    {
        // A std::string must not be built from a null pointer, so null is recorded as an empty
        // string; a test cannot tell the two apart.
        lastPassword = password != nullptr ? password : "";
        return 0;
    }
    long Verify(eCertContextID, bool, const char*, unsigned int&) override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    long AddVerificationCert(unsigned int, const unsigned char*) override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    unsigned int GetStoreType() const override { return m_storeType; }
    long GetProperties(CERT_PROPERTIES*& properties) override
    {
        if (!datesReadable)
            return CERTIFICATE_ERROR_NOT_INITIALIZED;
        // The caller owns this allocation and gives it back through FreeProperties. When the dates
        // are unreadable, the pointer is left as it was passed in.
        properties = new CERT_PROPERTIES();
        properties->subject = "CN=fake";
        properties->notBefore = notBefore;
        properties->notAfter = notAfter;
        return 0;
    }
    long FreeProperties(CERT_PROPERTIES*& properties) override
    {
        delete properties;
        properties = nullptr;
        return 0;
    }
    // Answers the size query with signatureLength_, then writes madeSignature.
    long HashAndSign(const unsigned char*, unsigned int, unsigned char* signature, unsigned int& length, eHashAlg,
                     eRSAPaddingType) override
    {
        if (signature == nullptr && sizeAnswer != 0)
            return sizeAnswer;
        // With nine bytes in madeSignature, a null buffer sets length to 9 and returns
        // CERTIFICATE_ERROR_INSUFFICIENT_BUFFER; a second call with nine bytes of room copies
        // them. An empty madeSignature makes the size query succeed with length 0.
        if (signature == nullptr || length < madeSignature.size()) {
            length = static_cast<unsigned int>(madeSignature.size());
            return madeSignature.empty() ? 0 : CERTIFICATE_ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(signature, madeSignature.data(), madeSignature.size());
        length = static_cast<unsigned int>(madeSignature.size());
        return 0;
    }
    long GetSubjectAltName(CSubjectAltName&) override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }
    long GetCNList(std::list<std::string>&) override { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }

    bool datesReadable = true;
    uint64_t notBefore = 0;
    uint64_t notAfter = 0;
    std::string lastPassword;
    std::string madeSignature;
    long sizeAnswer = 0; // 0: report the length

private:
    unsigned int m_storeType;
};
