/*
 * Decides whether a signed script or XML file can be accepted. IsValid runs the checks in a fixed
 * order and stops at the first failure: it reads the code-sign block, verifies the signature over
 * the signed content with the certificate carried in that block, compares names, checks the
 * certificate's chain and ends with the signing time. ExtractTLV_File and checkObjname each open
 * the file through a CSignFile of their own, so they share only the path and the block with
 * IsValid. Results are codes, with 0 for success.
 */
#include "config/CVerifyFileSignatureOpenSSL.h"

#include <strings.h>

#include <cstring>
#include <functional>
#include <string>

#include "config/CSignFile.h"
#include "crypto/CCollectiveCertStore.h"
#include "crypto/COpenSSLCertificate.h"
#include "config/CVerifyFileSignatureCollective.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CStringUtils.h"
#include "ipc/CCodeSignTlv.h"

namespace {

// Reads one attribute of the block with the two-phase call: the size query
// must ask for a buffer. An empty attribute makes the block unusable.
long ReadAttribute(const std::function<long(unsigned char*, unsigned&)>& get, const char* name, const char* path,
                   std::vector<unsigned char>& value)
{
    // The size query passes a null buffer and a length of 0, so an attribute with content answers
    // TLV_ERROR_INSUFFICIENT_BUFFER and leaves the needed size in length. That code is the
    // expected outcome here, while 0 means there was nothing to store.
    unsigned length = 0;
    long rc = get(nullptr, length);
    if (rc == 0) {
        HVX_LOG_RC('E', name, CERTIFICATE_ERROR_NOT_VALID_CODESIGNTLV, "empty attribute. File (%s)", path);
        return CERTIFICATE_ERROR_NOT_VALID_CODESIGNTLV;
    }
    if (rc != TLV_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_RC('E', name, rc, "File (%s)", path);
        return rc;
    }
    value.assign(length, 0);
    rc = get(value.data(), length);
    if (rc != 0) {
        HVX_LOG_RC('E', name, rc, "File (%s)", path);
        return rc;
    }
    // The second call takes length by reference again, and the vector is matched to what it
    // reported, because callers pass size() on as the exact length of the attribute.
    value.resize(length);
    return 0;
}

// Used both by IsValid, which verifies the signature with this certificate, and by
// VerifyCodeSigningCertificate, which checks its chain, so both judge the certificate from the
// same block. path serves log text only: it may be empty but not null, as it is printed with %s.
long ReadSignerCertificate(const CCodeSignTlv& tlv, const char* path, std::vector<unsigned char>& der)
{
    return ReadAttribute([&tlv](unsigned char* buffer, unsigned& length) { return tlv.GetCert(buffer, length); },
                         "CCodeSignTlv::GetCert", path, der);
}

} // namespace

long CVerifyFileSignatureOpenSSL::IsValid(const char* path, const char* signer, unsigned long long killDate,
                                          const char* originalName, const char* version)
{
    // path is the one pointer that must be set. A null signer or originalName skips the matching
    // comparison.
    if (path == nullptr) {
        HVX_LOG_RC('E', "CVerifyFileSignatureOpenSSL::IsValid", CERTIFICATE_ERROR_BAD_PARAMETER,
                   "Invalid parameter for validating file signature");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    long rc = 0;
    // A constructor cannot return a code, so this one reports through rc, which has to be tested
    // before certificate is used.
    COpenSSLCertificate certificate(rc);
    if (rc != 0) {
        HVX_LOG_RC('E', "COpenSSLCertificate", rc, "File (%s)", path);
        return rc;
    }
    CCodeSignTlv tlv;
    rc = ExtractTLV_File(path, tlv);
    if (rc != 0) {
        HVX_LOG_RC('E', "ExtractTLV_File", rc, "File (%s)", path);
        return rc;
    }
    // This IsValid returns a code and not a bool: 0 stands for a valid block, so testing it like a
    // bool would turn the check round.
    if (tlv.IsValid() != 0) {
        HVX_LOG_RC('E', "CCodeSignTlv::IsValid", CERTIFICATE_ERROR_NOT_VALID_CODESIGNTLV,
                   "%s does not contain a valid code sign TLV", path);
        return CERTIFICATE_ERROR_NOT_VALID_CODESIGNTLV;
    }
    // GetSignature also wants the path and an attribute type, so the lambda binds both and leaves
    // the two-argument form that ReadAttribute calls twice.
    std::vector<unsigned char> signature;
    rc = ReadAttribute(
        [&tlv, path](unsigned char* buffer, unsigned& length) {
            return tlv.GetSignature(path, buffer, length, CCodeSignTlv::TLV_TYPE_SIGNATURE);
        },
        "CCodeSignTlv::GetSignature", path, signature);
    if (rc != 0)
        return rc;
    std::vector<unsigned char> der;
    rc = ReadSignerCertificate(tlv, path, der);
    if (rc != 0)
        return rc;
    // The certificate comes from the same block as the signature, so a matching signature shows
    // only that content and block belong together. Who signed is settled by the name comparison
    // and by VerifyCodeSigningCertificate, which is why neither can be dropped in favour of the
    // signature check.
    rc = certificate.Open(static_cast<unsigned int>(der.size()), der.data());
    if (rc != 0) {
        HVX_LOG_RC('E', "COpenSSLCertificate::Open", rc, "File (%s)", path);
        return rc;
    }

    // The signed part is read again, as the file signer produced it.
    CSignFile file;
    rc = file.Open(path);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::Open", rc, "File (%s)", path);
        return rc;
    }
    const unsigned char* content = nullptr;
    unsigned contentLength = 0;
    rc = file.GetBinary(content, contentLength);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::GetBinary", rc, "File (%s)", path);
        return rc;
    }
    rc = certificate.VerifyBufferSignature(content, contentLength, signature.data(),
                                           static_cast<unsigned int>(signature.size()));
    if (rc != 0) {
        HVX_LOG_RC('E', "COpenSSLCertificate::VerifyBufferSignature", rc, "File (%s)", path);
        return rc;
    }

    CERT_PROPERTIES* properties = nullptr;
    rc = certificate.GetProperties(properties);
    if (rc != 0) {
        HVX_LOG_RC('E', "COpenSSLCertificate::GetProperties", rc, "File (%s)", path);
        return rc;
    }
    // Both names are copied into strings because they are compared and logged after properties has
    // been released. Freeing right here also spares the later return paths from doing it.
    const std::string commonName = properties->commonName;
    const std::string unit = properties->department;
    certificate.FreeProperties(properties);

    // Case is ignored and either name will do: signer "build team" passes with the common name
    // "Build Team", or with a different common name if the department is "Build Team". A common
    // name mismatch alone is therefore only a warning.
    if (signer != nullptr && strcasecmp(signer, commonName.c_str()) != 0) {
        HVX_LOG_DEBUG('W', "Common name does not match.  Expect(%s) Actual(%s)", signer, commonName.c_str());
        if (strcasecmp(signer, unit.c_str()) != 0) {
            HVX_LOG_RC('E', "CVerifyFileSignatureOpenSSL::IsValid", CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED,
                       "Organizational Unit does not match.  Expect(%s) Actual(%s)", signer, unit.c_str());
            return CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED;
        }
    }
    if (originalName != nullptr) {
        rc = checkObjname(path, originalName);
        if (rc != 0) {
            HVX_LOG_RC('E', "checkObjname failed", rc, "Original name (%s)", originalName);
            return rc;
        }
    }
    if (version != nullptr) {
        HVX_LOG_RC('E', "CVerifyFileSignatureOpenSSL::IsValid", VERIFY_FILE_SIGNATURE_ERROR_NOT_IMPLEMENTED,
                   "File version check not implemented on this platform.");
        return VERIFY_FILE_SIGNATURE_ERROR_NOT_IMPLEMENTED;
    }
    rc = VerifyCodeSigningCertificate(tlv);
    if (rc != 0) {
        HVX_LOG_RC('E', "VerifyCodeSignCertificate", rc, "File (%s)", path);
        return rc;
    }
    // The signing time comes from the file object opened above and faces two tests. With a
    // killDate of 1000, a timestamp of 999 is refused and 1000 passes. The same value, not the
    // current time, then goes to VerifySignDate.
    unsigned long long timestamp = 0;
    rc = file.GetTimestamp(timestamp);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::GetTimestamp", rc, "File (%s)", path);
        return rc;
    }
    // A kill date of 0 sets no earliest signing time.
    if (timestamp < killDate) {
        HVX_LOG_RC('E', "CVerifyFileSignatureOpenSSL::IsValid", CERTIFICATE_ERROR_INVALID_TIMESTAMP,
                   "Timestamp predates valid epoch");
        return CERTIFICATE_ERROR_INVALID_TIMESTAMP;
    }
    rc = certificate.VerifySignDate(timestamp);
    if (rc != 0) {
        HVX_LOG_RC('E', "COpenSSLCertificate::VerifySignDate", rc, "File (%s)", path);
        return rc;
    }
    HVX_LOG_DEBUG('I', "Code-signing verification succeeded. File (%s)", path);
    return 0;
}

long CVerifyFileSignatureOpenSSL::IsValid(const char* path, std::vector<const char*> signers,
                                          unsigned long long killDate, const char* originalName, const char* version)
{
    return IsValidForEachSigner(path, signers, killDate, originalName, version);
}

long CVerifyFileSignatureOpenSSL::GetTimestamp(const char* path, unsigned long long& timestamp)
{
    // The output is zeroed first and again if reading fails, so a caller sees 0 after either error
    // and never a partly read time.
    timestamp = 0;
    CSignFile file;
    long rc = file.Open(path);
    if (rc != 0) {
        // path is not tested before Open, so the log call replaces null with an empty string for
        // %s.
        HVX_LOG_RC('E', "CSignFile::Open", rc, "File (%s)", path != nullptr ? path : "");
        return rc;
    }
    rc = file.GetTimestamp(timestamp);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::GetTimestamp", rc, "File (%s)", path);
        timestamp = 0;
        return rc;
    }
    return 0;
}

bool CVerifyFileSignatureOpenSSL::IsBASHFile(const char* path) { return CSignFile::IsBashFile(path); }

bool CVerifyFileSignatureOpenSSL::IsXmlFile(const char* path) { return CSignFile::IsXmlFile(path); }

// The result can be longer than path. For the 12 characters of "/tmp/tool.sh", dropping the '.'
// leaves 11, and ".ctl" plus the terminator makes 16 bytes. A path of 12 characters without a '.'
// needs 17, which is where strlen(path) + 5 comes from.
long CVerifyFileSignatureOpenSSL::MakeCatFilePath(const char* path, char* result)
{
    if (path == nullptr || result == nullptr) {
        HVX_LOG_RC('E', "MakeCatFilePath", GLOBAL_ERROR_BAD_PARAMETER, "Bad parameter to MakeCatFilePath");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    const size_t length = std::strlen(path);
    // memmove allows result and path to be the same buffer. The + 1 carries the terminator along,
    // which strrchr and strcat rely on.
    std::memmove(result, path, length + 1);
    if (char* dot = std::strrchr(result, '.'))
        std::memmove(dot, dot + 1, std::strlen(dot + 1) + 1);
    std::strcat(result, ".ctl");
    return 0;
}

// A return of 0 means only that a block could be read into the caller's tlv. IsValid still has to
// ask the block whether it is valid before using its attributes.
long CVerifyFileSignatureOpenSSL::ExtractTLV_File(const char* path, CCodeSignTlv& tlv)
{
    CSignFile file;
    long rc = file.Open(path);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::Open", rc, "File (%s)", path);
        return rc;
    }
    rc = file.GetTlv(tlv);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::GetTlv", rc, "File (%s)", path);
        return rc;
    }
    return 0;
}

// originalName must not be null, since a std::string is built from it; IsValid calls this only
// after testing for that.
long CVerifyFileSignatureOpenSSL::checkObjname(const char* path, const char* originalName)
{
    CSignFile file;
    long rc = file.Open(path);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::Open", rc, "File (%s)", path);
        return rc;
    }
    std::string embedded;
    rc = file.GetObjname(embedded);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::GetObjname", rc, "File (%s)", path);
        return rc;
    }
    // With originalName "setup", the embedded names "setup" and "setup.sh" are both accepted. With
    // "setup.sh", which has a '.', the wildcard is not tried and only the identical name passes,
    // case included.
    const std::string wanted = originalName;
    // A name without an extension also accepts the same name with one.
    const bool matches = embedded == wanted || (wanted.find('.') == std::string::npos &&
                                                CStringUtils::compareWithWildStr(embedded, wanted + ".*"));
    if (!matches) {
        HVX_LOG_RC('E', "CVerifyFileSignatureOpenSSL::checkObjname", CERTIFICATE_ERROR_VERIFY_NAME_FAILED,
                   "Embedded original filename (%s) in file %s does not match %s.", embedded.c_str(), path,
                   originalName);
        return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
    }
    return 0;
}

long CVerifyFileSignatureOpenSSL::VerifyCodeSigningCertificate(CCodeSignTlv& tlv)
{
    CInstanceSmartPtr<CCollectiveCertStore> store;
    long rc = CCollectiveCertStore::AcquireStore(store, CERT_STORE_MAC_SYSTEM, "", CERT_CONTEXT_CODE_SIGNING);
    // A store can be absent even though the call returned 0. That case gets an error code of its
    // own, since returning rc unchanged would report success without any check.
    if (rc != 0 || store.get() == nullptr) {
        rc = rc != 0 ? rc : CERTSTORE_ERROR_NOT_INITIALIZED;
        HVX_LOG_RC('E', "CCollectiveCertStore", rc, nullptr);
        return rc;
    }
    // The verification certificates are the store's: nobody else's may join
    // them between adding and clearing.
    CCollectiveCertStore::CLockHold hold;
    // The checks sit in a lambda so that each early return inside it still reaches the clearing
    // below. hold is a local of the whole method, so the lock also covers that clearing and is
    // released before store is.
    rc = [&]() -> long {
        std::vector<unsigned char> signer;
        long result = ReadSignerCertificate(tlv, "", signer);
        if (result != 0)
            return result;
        // An intermediate certificate is optional. If the attribute is missing or empty,
        // verification goes on without one; other errors end the check.
        unsigned length = 0;
        result = tlv.GetImCert(nullptr, length);
        if (result == TLV_ERROR_INSUFFICIENT_BUFFER) {
            std::vector<unsigned char> intermediate(length);
            result = tlv.GetImCert(intermediate.data(), length);
            if (result != 0) {
                HVX_LOG_RC('E', "CCodeSignTlv::GetImCert", result, nullptr);
                return result;
            }
            result = store->AddVerificationCertificate(length, intermediate.data());
            if (result != 0) {
                HVX_LOG_RC('E', "CCollectiveCertStore::AddVerificationCertificate", result, nullptr);
                return result;
            }
        } else if (result != 0 && result != TLV_ERROR_NO_ATTRIBUTE) {
            HVX_LOG_RC('E', "CCodeSignTlv::GetImCert", result, nullptr);
            return result;
        }
        // reasons is tested before result, so a reported reason refuses the certificate even when
        // the call itself returned 0.
        unsigned int reasons = 0;
        result = store->VerifyServerCertificate(static_cast<unsigned int>(signer.size()), signer.data(),
                                                CERT_CONTEXT_CODE_SIGNING, nullptr, reasons,
                                                CERT_VERIFY_REVOCATION_DEFAULT, false);
        if (reasons != 0) {
            HVX_LOG_RC('E', "CCollectiveCertStore::VerifyServerCertificate",
                       CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED,
                       "An unrecoverable error has been encountered with the code signing certificate");
            return CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED;
        }
        if (result != 0)
            HVX_LOG_RC('E', "CCollectiveCertStore::VerifyServerCertificate", result, nullptr);
        return result;
    }();
    // Runs after success and failure alike, so that this file's intermediate does not stay behind
    // for a later verification. A failure to clear is logged at most and leaves the verdict in rc
    // as it was.
    const long cleared = store->ClearVerificationCertificates();
    if (cleared != 0 && cleared != CERTSTORE_ERROR_NOT_IMPLEMENTED)
        HVX_LOG_RC('W', "CCollectiveCertStore::ClearVerificationCertificates", cleared, nullptr);
    return rc;
}
