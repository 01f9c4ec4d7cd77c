/*
 * Wraps one OpenSSL X509 object, m_pX509, and answers questions about it: encodings, readable
 * properties, fingerprints, signature checks and policy checks. Open stores a private copy and
 * Share takes a reference to the caller's object; both replace the certificate held before, and
 * the destructor drops the last hold. One of them has to succeed before the readers and checks
 * have anything to work on. GetProperties gathers the main fields into one record, which GetEntry
 * and VerifySignDate build on, while GetKeyInfo steers signature checks and policy by key type.
 * Results are long codes with 0 for success, and data comes back through reference parameters.
 */
#include "crypto/COpenSSLCertificate.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "crypto/CFipsVerifier.h"
#include "crypto/CHash.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpensslUtility.h"
#include "crypto/CSubjectAltName.h"
#include "crypto/CSubjectAltNameParser.h"
#include "crypto/CVerifyDistName.h"
#include "crypto/CVerifyTemplateIdentifier.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

namespace {
using X509SigPtr = OpensslPtr<X509_SIG, X509_SIG_free>;
using GeneralNamesPtr = OpensslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;

// Frees the stack together with the DIST_POINT elements in it. Freeing only the stack would leak
// each element that X509_get_ext_d2i allocated.
struct DistPointsFree {
    void operator()(STACK_OF(DIST_POINT) * points) const { sk_DIST_POINT_pop_free(points, DIST_POINT_free); }
};

// The digests FIPS mode accepts in a certificate's signature.
const std::list<int> kFipsDigestNids = {NID_sha1,       NID_sha224,     NID_sha256,     NID_sha384,
                                        NID_sha512,     NID_sha512_224, NID_sha512_256, NID_sha3_224,
                                        NID_sha3_256,   NID_sha3_384,   NID_sha3_512};
constexpr unsigned int kFipsMinimumRsaBits = 2048;

// OpenSSL's error number and text for the log, taken off its queue.
struct OpensslError {
    // Default member initializers run before the constructor body, so code is set to 0 first and
    // then overwritten by the fetched number. An instance has to be made right after the failing
    // call, before another OpenSSL call changes the queue.
    OpensslError() { COpensslUtility::GetLastOpenSSLError(code, text, sizeof(text)); }
    unsigned long code = 0;
    char text[256];
};

// The signature over data with digest and key; an RSA key verifies with
// PKCS #1 v1.5 padding.
long DigestVerify(EVP_MD_CTX* context, const EVP_MD* digest, EVP_PKEY* key, const unsigned char* signature,
                  size_t signatureLength, const unsigned char* data, size_t dataLength)
{
    // This context belongs to the EVP_MD_CTX that EVP_DigestVerifyInit fills in, so it is never
    // freed here.
    EVP_PKEY_CTX* keyContext = nullptr;
    // The padding can only be set after the init call, because keyContext does not exist earlier.
    // The key type is tested first, since setting RSA padding on an EC key would fail and turn a
    // good ECDSA signature into an error.
    if (EVP_DigestVerifyInit(context, &keyContext, digest, nullptr, key) != 1 ||
        (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
         EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1)) {
        const OpensslError error;
        HVX_LOG_RC('E', "EVP_DigestVerifyInit", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED,
                   "Signature verification initialization failed:(%u) %s", static_cast<unsigned>(error.code),
                   error.text);
        return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
    }
    // EVP_DigestVerify answers 1 only for a match; 0 means a mismatch and a negative value another
    // failure. Comparing with 1 keeps a negative answer from passing as true, and both kinds give
    // the same result code.
    if (EVP_DigestVerify(context, signature, signatureLength, data, dataLength) != 1) {
        const OpensslError error;
        HVX_LOG_RC('E', "EVP_DigestVerify", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED, "Signature verification failed:(%u) %s",
                   static_cast<unsigned>(error.code), error.text);
        return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
    }
    return 0;
}

// The ASN.1 time as ASN1_TIME_print writes it; empty when it cannot be printed.
std::string TimeText(const ASN1_TIME* time)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1)
        return std::string();
    char* data = nullptr;
    // The pointer leads into the memory BIO's own storage and the text has no terminating zero, so
    // the string is built with an explicit length while bio is still alive.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// The one-line name text holds an escaped control character below 0x10, which
// is how a NUL shows: a backslash, "0" and a second hexadecimal digit. An
// escaped backslash is skipped, so a literal "\0" in a name is not taken for one.
bool HasEscapedLowControl(const std::string& text)
{
    // The bound i + 1 guarantees that a character follows the backslash; a lone backslash at the
    // very end is never examined.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\')
            continue;
        // Traced on a\00b: at the backslash the next character is 0 and the one after it is a
        // hexadecimal digit, so the answer is true. An escape such as \1F does not match because
        // its first digit is 1. The cast to unsigned char is needed because std::isxdigit is
        // undefined for negative values.
        if (text[i + 1] == '0' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return true;
        // Skipping both characters matters for the text \\0A, which is an escaped backslash
        // followed by plain 0A. Without the skip, the second backslash would be read as the start
        // of a new escape and reported.
        ++i; // the escaped character itself
    }
    return false;
}

// A copy of length bytes into a new zero-filled array, or INSUFFICIENT_BUFFER
// with the needed length when the caller's buffer is missing or short.
long CopyOut(const unsigned char* bytes, unsigned int size, unsigned int& length, unsigned char* buffer)
{
    // length goes in as the buffer's capacity and comes out as the data's size, so the capacity is
    // saved before it is overwritten. With 100 going in and 1200 bytes of data, the caller gets
    // INSUFFICIENT_BUFFER with length 1200 and nothing is written; it can then allocate and call
    // again.
    const unsigned int capacity = length;
    length = size;
    if (buffer == nullptr || capacity < size)
        return CERTIFICATE_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, bytes, size);
    return 0;
}
} // namespace

COpenSSLCertificate::COpenSSLCertificate(long& result) : m_storeType(CERT_STORE_OSSL)
{
    COpensslUtility::InitOpenSSL(true);
    result = 0;
}

// A constructor cannot return a code, so the outcome of Open goes into result. When it is not 0
// the object exists but holds no certificate, and the caller has to look at result before using
// it.
COpenSSLCertificate::COpenSSLCertificate(const X509* certificate, long& result) : m_storeType(CERT_STORE_OSSL)
{
    COpensslUtility::InitOpenSSL(true);
    result = Open(certificate);
}

COpenSSLCertificate::~COpenSSLCertificate()
{
    // X509_free drops one reference and accepts null, so an object that was never opened is
    // destroyed without a special case. A certificate taken through Share lives on while others
    // still hold it.
    X509_free(m_pX509);
    m_pX509 = nullptr;
}

// ---- Opening ----

long COpenSSLCertificate::Open(unsigned int length, const unsigned char* der)
{
    // This test comes before the old certificate is released, so a null argument leaves the object
    // as it was.
    if (der == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    X509_free(m_pX509);
    // d2i_X509 moves the pointer it is given past the bytes it read, so it works on a copy and der
    // keeps its value.
    const unsigned char* cursor = der;
    m_pX509 = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    // The previous certificate is already gone at this point. A failed parse leaves m_pX509 null,
    // so later calls report a missing certificate instead of answering from the old one.
    if (m_pX509 == nullptr) {
        HVX_LOG_RC('E', "d2i_X509", CERTIFICATE_ERROR_PROVIDER_ERROR, "d2i_X509 %s",
                   COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    return 0;
}

// Stores a duplicate, so the caller keeps ownership of its own object and may free it afterwards.
// Use Share when the same object should be held without the cost of a copy.
long COpenSSLCertificate::Open(const X509* certificate)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    X509_free(m_pX509);
    m_pX509 = X509_dup(const_cast<X509*>(certificate));
    if (m_pX509 == nullptr) {
        HVX_LOG_RC('E', "X509_dup", CERTIFICATE_ERROR_PROVIDER_ERROR, "Failed to duplicate X509 certificate.");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    return 0;
}

long COpenSSLCertificate::Share(X509* certificate)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    // The new reference is taken before the old one is dropped. If the object already held is
    // passed in, its count goes from 1 to 2 and back to 1; in the opposite order it would reach 0
    // and be freed before being stored. If taking the reference fails, the old certificate stays
    // in place.
    if (X509_up_ref(certificate) != 1) {
        HVX_LOG_RC('E', "X509_up_ref", CERTIFICATE_ERROR_PROVIDER_ERROR, "Failed to share X509 certificate.");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    X509_free(m_pX509);
    m_pX509 = certificate;
    return 0;
}

long COpenSSLCertificate::DeleteFromStore() { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }

// Accepts and ignores the password, so callers that set one get success and not NOT_IMPLEMENTED.
long COpenSSLCertificate::SetPassword(const char*) { return 0; }

long COpenSSLCertificate::Verify(eCertContextID, bool, const char*, unsigned int&)
{
    return CERTIFICATE_ERROR_NOT_IMPLEMENTED;
}

long COpenSSLCertificate::AddVerificationCert(unsigned int, const unsigned char*)
{
    return CERTIFICATE_ERROR_NOT_IMPLEMENTED;
}

unsigned int COpenSSLCertificate::GetStoreType() const { return m_storeType; }

// Signing needs a private key, and an X509 object carries only the public one.
long COpenSSLCertificate::HashAndSign(const unsigned char*, unsigned int, unsigned char*, unsigned int&, eHashAlg,
                                      eRSAPaddingType)
{
    return CERTIFICATE_ERROR_NOT_IMPLEMENTED;
}

// ---- Encodings ----

long COpenSSLCertificate::GetCertDERAlloc(unsigned int& length, unsigned char*& buffer)
{
    length = 0;
    buffer = nullptr;
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    return COpenSSLCertUtils::GetDERFromX509(m_pX509, length, buffer);
}

// Common part of the subject and issuer getters. The array comes from new[], so whoever receives
// it has to release it with delete[]. length and buffer are written only on success, and the
// callers have cleared them beforehand.
long COpenSSLCertificate::getNameDERAlloc(const X509_NAME* name, unsigned int& length, unsigned char*& buffer)
{
    if (name == nullptr)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    // With a null output i2d_X509_NAME only reports the encoded size, which makes the first call a
    // measurement and the second one the actual write.
    const int size = i2d_X509_NAME(name, nullptr);
    if (size <= 0)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    unsigned char* bytes = new (std::nothrow) unsigned char[static_cast<size_t>(size)]();
    if (bytes == nullptr)
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    // i2d_X509_NAME advances the pointer to the end of what it wrote. The separate cursor keeps
    // bytes at the start of the array, which is the address that must be returned or deleted.
    unsigned char* cursor = bytes;
    const int written = i2d_X509_NAME(name, &cursor);
    if (written <= 0 || written > size) {
        delete[] bytes;
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    length = static_cast<unsigned int>(written);
    buffer = bytes;
    return 0;
}

long COpenSSLCertificate::GetSubjDistNameDERAlloc(unsigned int& length, unsigned char*& buffer)
{
    length = 0;
    buffer = nullptr;
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    return getNameDERAlloc(X509_get_subject_name(m_pX509), length, buffer);
}

long COpenSSLCertificate::GetIssuerDistNameDERAlloc(unsigned int& length, unsigned char*& buffer)
{
    length = 0;
    buffer = nullptr;
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    return getNameDERAlloc(X509_get_issuer_name(m_pX509), length, buffer);
}

// The two-phase getters copy what the allocating getter gives.
#define HVX_TWO_PHASE(allocating)                                    \
    do {                                                             \
        unsigned int size = 0;                                       \
        unsigned char* bytes = nullptr;                              \
        const long rc_ = allocating(size, bytes);                    \
        if (rc_ != 0)                                                \
            return rc_;                                              \
        const long copied_ = CopyOut(bytes, size, length, buffer);   \
        delete[] bytes;                                              \
        return copied_;                                              \
    } while (0)

// The macro body uses this method's own parameters length and buffer by name and returns from it.
// The data is encoded anew on each call, so asking for the size and then fetching the bytes does
// the encoding twice. The temporary array is deleted whether or not the copy fitted.
long COpenSSLCertificate::GetCertDER(unsigned int& length, unsigned char* buffer)
{
    HVX_TWO_PHASE(GetCertDERAlloc);
}

long COpenSSLCertificate::GetSubjDistNameDER(unsigned int& length, unsigned char* buffer)
{
    HVX_TWO_PHASE(GetSubjDistNameDERAlloc);
}

long COpenSSLCertificate::GetIssuerDistNameDER(unsigned int& length, unsigned char* buffer)
{
    HVX_TWO_PHASE(GetIssuerDistNameDERAlloc);
}

// ---- Properties, entry, fingerprints, type ----

long COpenSSLCertificate::GetProperties(CERT_PROPERTIES*& properties)
{
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    // The pointer must be null on entry. Refusing one that is already set keeps an earlier record
    // from being overwritten and leaked; FreeProperties resets the pointer so that it can be used
    // again.
    if (properties != nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    properties = new (std::nothrow) CERT_PROPERTIES();
    if (properties == nullptr)
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    // From here on the caller holds the record, whatever the answer.
    return fillProperties(*properties);
}

// Fills the record from top to bottom and stops at the first hard error, leaving the fields
// already written in place. The order therefore decides what a partly filled record contains. An
// answer of 0 does not prove that all fields are set, because an empty issuer or an unreadable
// serial number ends the work early with success.
long COpenSSLCertificate::fillProperties(CERT_PROPERTIES& properties)
{
    // Needed only because GetKeyInfo has three outputs; the maximum signature size is not part of
    // the record.
    unsigned int signatureSize = 0;
    long rc = GetKeyInfo(properties.keyType, properties.keyLength, signatureSize);
    if (rc != 0)
        return rc;
    rc = COpenSSLCertUtils::GetX509NameString(X509_get_subject_name(m_pX509), COpenSSLCertUtils::ONE_LINE_NAME_FLAGS,
                                              properties.subject);
    if (rc != 0)
        return rc;
    const X509_NAME* issuer = X509_get_issuer_name(m_pX509);
    // An issuer name without entries is logged and ends the filling with 0. The record then has
    // the key data and subject, while the fields handled below keep the values they were
    // constructed with.
    if (X509_NAME_entry_count(issuer) == 0) {
        HVX_LOG_RC('E', "COpenSSLCertificate::X509_NAME_entry_count", 0, nullptr);
        return 0;
    }
    rc = COpenSSLCertUtils::GetX509NameString(issuer, COpenSSLCertUtils::ONE_LINE_NAME_FLAGS, properties.issuer);
    if (rc != 0)
        return rc;

    const X509_NAME* subject = X509_get_subject_name(m_pX509);
    // Pairs each name attribute with the field that receives it, so supporting another attribute
    // takes one more row and no change to the loop.
    const struct {
        int nid;
        std::string* field;
    } attributes[] = {
        {NID_commonName, &properties.commonName},
        {NID_pkcs9_emailAddress, &properties.email},
        {NID_domainComponent, &properties.domain},
        {NID_organizationalUnitName, &properties.department},
        {NID_organizationName, &properties.company},
        {NID_stateOrProvinceName, &properties.stateOrProvince},
        {NID_countryName, &properties.country},
    };
    for (const auto& attribute : attributes) {
        int position = -1;
        rc = COpenSSLCertUtils::GetDistNameStringByNID(subject, attribute.nid, *attribute.field, position);
        // A subject seldom has all seven attributes, so a missing one is no error and the loop
        // goes on. Another failure ends the whole call.
        if (rc != 0 && rc != CERTIFICATE_ERROR_NO_SUCH_ENTRY)
            return rc;
    }

    CSubjectAltName altNames;
    // A failure while reading the alternative names fails the whole record, and with it GetEntry
    // and VerifySignDate, which are built on it.
    rc = GetAltNameExtensions(altNames);
    if (rc != 0)
        return rc;
    properties.dnsNames = altNames.m_dnsNames;
    properties.emailAddresses = altNames.m_emailAddrs;
    properties.ipAddresses = altNames.m_ipAddrs;
    rc = getCrlDistributionPoints(properties.crlDistributionPoints);
    if (rc != 0)
        return rc;

    // inet_aton reads addresses as inet_addr does, 255.255.255.255 included.
    in_addr address{};
    // inet_aton reports validity apart from the address value. It also takes fewer than four
    // parts, so a common name such as 10.1 or a plain number counts as an address too. The parsed
    // value is dropped and the common name's own text is stored.
    if (!properties.commonName.empty() && inet_aton(properties.commonName.c_str(), &address) != 0)
        properties.ipAddress = properties.commonName;

    properties.notBefore = static_cast<uint64_t>(COpenSSLCertUtils::ASN1_UTCTIME_get(X509_get0_notBefore(m_pX509)));
    properties.notAfter = static_cast<uint64_t>(COpenSSLCertUtils::ASN1_UTCTIME_get(X509_get0_notAfter(m_pX509)));
    properties.notBeforeText = TimeText(X509_get0_notBefore(m_pX509));
    properties.notAfterText = TimeText(X509_get0_notAfter(m_pX509));

    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_pX509), nullptr));
    // BN_bn2hex allocates the string, which is why it is copied and then released with
    // OPENSSL_free. A serial number of 255 becomes the text FF.
    char* serialHex = serial ? BN_bn2hex(serial.get()) : nullptr;
    // This failure is logged but reported as 0, and the signature, key usage, type and
    // fingerprints below stay as constructed.
    if (serialHex == nullptr) {
        HVX_LOG_ERROR("ASN1_INTEGER_to_BN", CERTIFICATE_ERROR_PROVIDER_ERROR);
        return 0;
    }
    properties.serialNumber = serialHex;
    OPENSSL_free(serialHex);

    // X509_get0_signature lends a pointer into the certificate, so the bytes are copied into the
    // record, which can then outlive m_pX509.
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, m_pX509);
    if (signature != nullptr && ASN1_STRING_length(signature) > 0)
        properties.signature.assign(ASN1_STRING_get0_data(signature),
                                    ASN1_STRING_get0_data(signature) + ASN1_STRING_length(signature));

    unsigned long usage = 0;
    rc = COpenSSLCertUtils::GetKUFromCert(m_pX509, usage);
    // A certificate without a key usage extension is normal, so NO_SUCH_ENTRY does not end the
    // call here. The public GetKUFromCert differs and hands that code to its caller.
    if (rc != 0 && rc != CERTIFICATE_ERROR_NO_SUCH_ENTRY)
        return rc;
    properties.keyUsage = static_cast<uint32_t>(usage);

    rc = GetCertType(properties.certType);
    if (rc != 0)
        return rc;
    // MD5 is not an approved FIPS digest. Asking for it in FIPS mode could fail and would then
    // fail the entire record, so the field is left as constructed in FIPS and strict mode.
    if (!InFipsMode() && !InStrictMode()) {
        rc = GetFingerprint(properties.md5Fingerprint, HASH_ALG_MD5);
        if (rc != 0)
            return rc;
    }
    return GetFingerprint(properties.sha1Fingerprint, HASH_ALG_SHA1);
}

long COpenSSLCertificate::getCrlDistributionPoints(std::list<std::string>& uris)
{
    // X509_get_ext_d2i returns null when the extension is absent, cannot be decoded or occurs more
    // than once. In those cases the loop does not run and the answer is 0 with nothing added.
    std::unique_ptr<STACK_OF(DIST_POINT), DistPointsFree> points(static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(m_pX509, NID_crl_distribution_points, nullptr, nullptr)));
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        // Type 0 means the point carries a list of full names. Type 1 is a name relative to the
        // CRL issuer, for which the fullname member of the union must not be read.
        if (point == nullptr || point->distpoint == nullptr || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; names != nullptr && j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name == nullptr || name->type != GEN_URI || name->d.uniformResourceIdentifier == nullptr ||
                ASN1_STRING_length(name->d.uniformResourceIdentifier) <= 0)
                continue;
            const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier));
            // ASN.1 strings need not end in a zero byte, so the length is passed explicitly.
            const std::string uri(data, static_cast<size_t>(ASN1_STRING_length(name->d.uniformResourceIdentifier)));
            // Only the comparison uses lower case; the list receives the URI as written, because
            // its path may be case sensitive. The tests look for the words anywhere in the text,
            // and http also covers https.
            const std::string lower = CStringUtils::toLower(uri);
            // An LDAP URL without a host names no server to ask.
            if (lower.find("http") != std::string::npos ||
                (lower.find("ldap") != std::string::npos && lower.find("ldap:///") == std::string::npos))
                uris.push_back(uri);
        }
    }
    return 0;
}

// Counterpart of GetProperties. Null is answered with BAD_PARAMETER and is not a silent no-op, so
// callers test the pointer first when GetProperties may have failed before allocating.
long COpenSSLCertificate::FreeProperties(CERT_PROPERTIES*& properties)
{
    if (properties == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    delete properties;
    properties = nullptr;
    return 0;
}

// Builds a compact entry from the full property record, with a SHA-1 hash of the serial number as
// its hash. The caller owns the entry on success; on failure entry is null and the intermediate
// objects have been freed.
long COpenSSLCertificate::GetEntry(CERT_ENTRY*& entry)
{
    entry = nullptr;
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    CERT_PROPERTIES* properties = nullptr;
    long rc = GetProperties(properties);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::GetProperties", rc);
        // GetProperties can fail with or without having allocated the record, and a record that
        // exists belongs to this method even after a failure.
        if (properties != nullptr)
            FreeProperties(properties);
        return rc;
    }
    // The empty braces zero the structure. The text copies below rely on that for their
    // terminating zero.
    CERT_ENTRY* made = new (std::nothrow) CERT_ENTRY{};
    if (made == nullptr) {
        FreeProperties(properties);
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    made->storeType = GetStoreType();

    // The content octets of the serial number, without its tag and length.
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_ASN1_INTEGER allocates the output itself, so der has to be
    // released with OPENSSL_free, which also accepts null after a failure.
    const int size = i2d_ASN1_INTEGER(X509_get0_serialNumber(m_pX509), &der);
    const unsigned char* content = der;
    long contentLength = 0;
    int tag = 0;
    int objectClass = 0;
    // ASN1_get_object moves content past the tag and length bytes and sets bit 0x80 in its answer
    // on an error. A serial number of 128 is encoded as 02 02 00 80, which leaves content at 00 80
    // with contentLength 2, so the leading zero byte is part of what is hashed.
    if (size <= 0 || (ASN1_get_object(&content, &contentLength, &tag, &objectClass, size) & 0x80) != 0) {
        HVX_LOG_ERROR("i2d_ASN1_INTEGER", CERTIFICATE_ERROR_PROVIDER_ERROR);
        rc = CERTIFICATE_ERROR_PROVIDER_ERROR;
    } else {
        unsigned int digestLength = sizeof(made->hash.bytes);
        rc = hashData(content, static_cast<unsigned int>(contentLength), HASH_ALG_SHA1, made->hash.bytes,
                      digestLength);
        made->hash.hashAlg = HASH_ALG_SHA1;
        made->hash.length = digestLength;
    }
    OPENSSL_free(der);
    if (rc != 0) {
        delete made;
        FreeProperties(properties);
        return rc;
    }
    // At most one byte less than the array size is copied, so the last byte stays zero and the
    // text is always terminated. A longer subject is cut off without an error.
    std::memcpy(made->subject, properties->subject.data(),
                std::min(properties->subject.size(), sizeof(made->subject) - 1));
    std::memcpy(made->commonName, properties->commonName.data(),
                std::min(properties->commonName.size(), sizeof(made->commonName) - 1));
    FreeProperties(properties);
    entry = made;
    return 0;
}

// Digest over the certificate's whole DER encoding, signature included. hash is cleared at the
// start and again on a failed digest, so a caller never sees stale or partial bytes.
long COpenSSLCertificate::GetFingerprint(CERT_HASH& hash, eHashAlg algorithm)
{
    hash = CERT_HASH{};
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    const EVP_MD* digest = COpenSSLCertUtils::HashEnumToOpenSSLMD(algorithm, CERT_KEY_TYPE_RSA);
    if (digest == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    unsigned int length = 0;
    if (X509_digest(m_pX509, digest, hash.bytes, &length) != 1 || length > sizeof(hash.bytes)) {
        hash = CERT_HASH{};
        HVX_LOG_RC('E', "X509_digest", CERTIFICATE_ERROR_PROVIDER_ERROR, "%s",
                   COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    hash.hashAlg = algorithm;
    hash.length = length;
    return 0;
}

long COpenSSLCertificate::GetCertType(eCertType& type)
{
    type = CERT_TYPE_UNKNOWN;
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    bool selfSigned = false;
    const long rc = COpenSSLCertUtils::IsSelfSigned(m_pX509, selfSigned);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::IsSelfSigned", rc);
        return rc;
    }
    // The self-signed test comes first, so a self-signed root is reported as SELF_SIGNED and not
    // as CA. X509_check_ca has several nonzero answers for different kinds of evidence, and all of
    // them count as CA here. CLIENT is simply what remains, so a server's certificate gets it as
    // well.
    if (selfSigned)
        type = CERT_TYPE_SELF_SIGNED;
    else if (X509_check_ca(m_pX509) != 0)
        type = CERT_TYPE_CA;
    else
        type = CERT_TYPE_CLIENT;
    return 0;
}

// Reports key type, key length in bits and maximum signature size in bytes. An RSA key of 2048
// bits gives 2048 and 256; a P-256 key gives 256 and 72, the longest DER signature. After a
// failure all three outputs are at their cleared values.
long COpenSSLCertificate::GetKeyInfo(eCertKeyType& type, unsigned int& bits, unsigned int& size)
{
    type = CERT_KEY_TYPE_UNKNOWN;
    bits = 0;
    size = 0;
    if (m_pX509 == nullptr) {
        HVX_LOG_RC('E', "GetKeyInfo", CERTIFICATE_ERROR_NULL_POINTER, "X509 pointer has not been initialized");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    // The get0 form lends the certificate's own key without adding a reference, so it must not be
    // freed.
    EVP_PKEY* key = X509_get0_pubkey(m_pX509);
    if (key == nullptr) {
        HVX_LOG_RC('E', "X509_get_pubkey", CERTIFICATE_ERROR_BAD_KEYTYPE, "X509_get_pubkey returned NULL");
        return CERTIFICATE_ERROR_BAD_KEYTYPE;
    }
    // Keys restricted to RSA-PSS have an OpenSSL id of their own and end up in the default branch
    // as BAD_KEYTYPE.
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        type = CERT_KEY_TYPE_RSA;
        break;
    case EVP_PKEY_EC:
        type = CERT_KEY_TYPE_ECDSA;
        break;
    default:
        return CERTIFICATE_ERROR_BAD_KEYTYPE;
    }
    // OpenSSL returns int here, and a negative value cast to unsigned would become a huge size, so
    // it is raised to 0 first.
    bits = static_cast<unsigned int>(std::max(EVP_PKEY_get_bits(key), 0));
    size = static_cast<unsigned int>(std::max(EVP_PKEY_get_size(key), 0));
    return 0;
}

long COpenSSLCertificate::GetAltNameExtensions(CSubjectAltName& names)
{
    names.Clear();
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    return CSubjectAltNameParser<X509>::ParseContext(names, m_pX509);
}

// Runs the same parser as GetAltNameExtensions, but a missing certificate gives a SUBJECTALTNAME
// code and parser failures are logged. Callers that compare codes cannot swap the two methods.
long COpenSSLCertificate::GetSubjectAltName(CSubjectAltName& names)
{
    names.Clear();
    if (m_pX509 == nullptr)
        return SUBJECTALTNAME_ERROR_BAD_PARAMETER;
    const long rc = CSubjectAltNameParser<X509>::ParseContext(names, m_pX509);
    if (rc != 0)
        HVX_LOG_ERROR("CSubjectAltNameParser::ParseContext", rc);
    return rc;
}

long COpenSSLCertificate::GetCNList(std::list<std::string>& names)
{
    names.clear();
    const long rc = COpenSSLCertUtils::GetCNList(m_pX509, names);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertUtils::GetCNList", rc);
    return rc;
}

long COpenSSLCertificate::GetEKUFromCert(std::list<std::string>& usages)
{
    usages.clear();
    const long rc = COpenSSLCertUtils::GetEKUFromCert(m_pX509, usages);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertUtils::GetEKUFromCert", rc);
    return rc;
}

long COpenSSLCertificate::GetKUFromCert(uint64_t& bits)
{
    bits = 0;
    // unsigned long and uint64_t are different types on some platforms, so the helper's reference
    // parameter gets a matching local and the value is widened afterwards.
    unsigned long usage = 0;
    const long rc = COpenSSLCertUtils::GetKUFromCert(m_pX509, usage);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetKUFromCert", rc);
        return rc;
    }
    bits = usage;
    return 0;
}

// ---- Signatures ----

long COpenSSLCertificate::VerifySignature(const unsigned char* data, unsigned int dataLength,
                                          const unsigned char* signature, unsigned int signatureLength)
{
    if (data == nullptr || signature == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    eCertKeyType type = CERT_KEY_TYPE_UNKNOWN;
    unsigned int bits = 0;
    unsigned int size = 0;
    const long rc = GetKeyInfo(type, bits, size);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::GetKeyInfo", rc);
        return rc;
    }
    if (type == CERT_KEY_TYPE_RSA)
        return verifyRsaSignature(data, dataLength, signature, signatureLength);
    if (type == CERT_KEY_TYPE_ECDSA)
        return verifyEcdsaSignature(bits, data, dataLength, signature, signatureLength);
    HVX_LOG_RC('E', "VerifySignature", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED, "Invalid key type for signature");
    return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
}

// Works in two passes: it first opens the signature with the public key just to learn the digest
// algorithm, then lets DigestVerify hash the data and do the real check. The digest value found in
// the first pass is not compared here, so a successful first pass proves nothing about the data.
long COpenSSLCertificate::verifyRsaSignature(const unsigned char* data, unsigned int dataLength,
                                             const unsigned char* signature, unsigned int signatureLength)
{
    EVP_PKEY* key = X509_get0_pubkey(m_pX509);
    if (key == nullptr) {
        HVX_LOG_RC('E', "X509_get_pubkey", CERTIFICATE_ERROR_PROVIDER_ERROR, "Could not retrieve key");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) {
        HVX_LOG_RC('E', "EVP_MD_CTX_new", CERTIFICATE_ERROR_MEMALLOC_FAILED, "Could not create MD_CTX");
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    // A PKCS #1 signature is as long as the modulus, so a 2048-bit key needs exactly 256 bytes.
    // Checking this first also makes the block below large enough for what is recovered.
    if (static_cast<int>(signatureLength) != EVP_PKEY_get_size(key)) {
        HVX_LOG_RC('E', "VerifySignature", CERTIFICATE_ERROR_INVALID_SIGNATURE, "Invalid signature length");
        return CERTIFICATE_ERROR_INVALID_SIGNATURE;
    }

    // The signed block names the digest the signer used.
    std::vector<unsigned char> block(signatureLength);
    // Goes in as the capacity of block and comes back as the number of bytes left once the padding
    // is removed. For SHA-256 that is 51: 19 bytes of DigestInfo header and 32 bytes of digest.
    size_t blockLength = block.size();
    EvpPkeyCtxPtr keyContext(EVP_PKEY_CTX_new(key, nullptr));
    // No digest is set on keyContext, so the recovery returns the complete DigestInfo structure;
    // with a digest set, OpenSSL would return only the bare hash and the algorithm could not be
    // read.
    if (!keyContext || EVP_PKEY_verify_recover_init(keyContext.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(keyContext.get(), block.data(), &blockLength, signature, signatureLength) != 1) {
        const OpensslError error;
        HVX_LOG_RC('E', "EVP_PKEY_verify_recover", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED,
                   "Signature verification initialization failed:(%u) %s", static_cast<unsigned>(error.code),
                   error.text);
        return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
    }
    const unsigned char* cursor = block.data();
    X509SigPtr digestInfo(d2i_X509_SIG(nullptr, &cursor, static_cast<long>(blockLength)));
    if (!digestInfo) {
        HVX_LOG_RC('E', "d2i_X509_SIG", CERTIFICATE_ERROR_UNEXPECTED, "d2i_X509_SIG %s",
                   COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digestValue = nullptr;
    // The pointers obtained here and from X509_ALGOR_get0 lead into digestInfo, so it has to stay
    // alive until the digest has been looked up.
    X509_SIG_get0(digestInfo.get(), &algorithm, &digestValue);
    const ASN1_OBJECT* object = nullptr;
    int parameterType = V_ASN1_UNDEF;
    X509_ALGOR_get0(&object, &parameterType, nullptr, algorithm);
    // The algorithm must carry an explicit ASN.1 NULL as its parameter. If the parameter is
    // absent, X509_ALGOR_get0 reports V_ASN1_UNDEF and the signature is rejected.
    if (parameterType != V_ASN1_NULL) {
        HVX_LOG_RC('E', "VerifySignature", CERTIFICATE_ERROR_INVALID_SIGNATURE,
                   "Invalid parameter for signature algorithm");
        return CERTIFICATE_ERROR_INVALID_SIGNATURE;
    }
    // Goes from object to number to short name to digest. An algorithm OpenSSL does not know as a
    // digest yields null and is refused as an invalid signature.
    const EVP_MD* digest = EVP_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(object)));
    if (digest == nullptr) {
        HVX_LOG_RC('E', "EVP_get_digestbyname", CERTIFICATE_ERROR_INVALID_SIGNATURE,
                   "Could not retrieve digest algorithm");
        return CERTIFICATE_ERROR_INVALID_SIGNATURE;
    }

    return DigestVerify(context.get(), digest, key, signature, signatureLength, data, dataLength);
}

long COpenSSLCertificate::verifyEcdsaSignature(unsigned int keyBits, const unsigned char* data, unsigned int dataLength,
                                               const unsigned char* signature, unsigned int signatureLength)
{
    EVP_PKEY* key = X509_get0_pubkey(m_pX509);
    if (key == nullptr) {
        HVX_LOG_RC('E', "X509_get_pubkey", CERTIFICATE_ERROR_PROVIDER_ERROR, "Could not retreive public key");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // The digest is tied to the key length alone: 256 bits use SHA-256, 384 use SHA-384 and 521
    // use SHA-512. The last one is 521 and not 512, as P-521 has that many bits. Other lengths,
    // such as 224, are refused.
    const EVP_MD* digest = keyBits == 256 ? EVP_sha256() : keyBits == 384 ? EVP_sha384() : keyBits == 521 ? EVP_sha512()
                                                                                                          : nullptr;
    if (digest == nullptr) {
        HVX_LOG_RC('E', "VerifySignature", CERTIFICATE_ERROR_INVALID_KEY_LENGTH, "Invalid or unsupported key length");
        return CERTIFICATE_ERROR_INVALID_KEY_LENGTH;
    }
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) {
        HVX_LOG_RC('E', "EVP_MD_CTX_new", CERTIFICATE_ERROR_MEMALLOC_FAILED, "Could not create MD_CTX");
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    std::vector<unsigned char> der;
    // EVP_DigestVerify expects an ECDSA signature as a DER sequence of two integers, so the
    // incoming raw form is converted first. A caller that already has DER should use
    // VerifyBufferSignature, which passes the bytes on unchanged.
    const long rc =
        COpenSSLCertUtils::GetECDSASigFromRawSig(std::vector<unsigned char>(signature, signature + signatureLength), der);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetECDSASigFromRawSig", rc);
        return rc;
    }
    return DigestVerify(context.get(), digest, key, der.data(), der.size(), data, dataLength);
}

// Verifies with SHA-256 whatever the key type or length, and takes the signature in the form
// OpenSSL expects for the key. This differs from VerifySignature, which derives the digest and
// converts ECDSA signatures. Empty data or an empty signature is a bad parameter.
long COpenSSLCertificate::VerifyBufferSignature(const unsigned char* data, unsigned int dataLength,
                                                const unsigned char* signature, unsigned int signatureLength)
{
    if (data == nullptr || dataLength == 0 || signature == nullptr || signatureLength == 0)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) {
        HVX_LOG_RC('E', "EVP_MD_CTX_new", CERTIFICATE_ERROR_MEMALLOC_FAILED, "Could not create MD_CTX");
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    EVP_PKEY* key = m_pX509 != nullptr ? X509_get0_pubkey(m_pX509) : nullptr;
    if (key == nullptr) {
        HVX_LOG_ERROR("X509_get_pubkey", CERTIFICATE_ERROR_PROVIDER_ERROR);
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // Each step runs only if the one before it returned 1, so verified ends up holding the first
    // answer that was not 1. EVP_VerifyFinal gives 0 for a mismatch and a negative value for other
    // errors, and both are refused below.
    int verified = EVP_VerifyInit_ex(context.get(), EVP_sha256(), nullptr);
    if (verified == 1)
        verified = EVP_VerifyUpdate(context.get(), data, dataLength);
    if (verified == 1)
        verified = EVP_VerifyFinal(context.get(), signature, signatureLength, key);
    if (verified != 1) {
        // Empties OpenSSL's error queue so that a later failure elsewhere does not log the error
        // left by this one.
        ERR_clear_error();
        HVX_LOG_RC('E', "EVP_VerifyFinal", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED, "err (%d)", verified);
        return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
    }
    return 0;
}

// ---- Rules, dates, threats ----

long COpenSSLCertificate::VerifyKeyUsage(const char* rule)
{
    if (rule == nullptr || m_pX509 == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const long rc = COpenSSLCertUtils::VerifyKeyUsage(m_pX509, rule);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertUtils::VerifyKeyUsage", rc);
    return rc;
}

long COpenSSLCertificate::VerifyExtKeyUsage(const char* rule)
{
    if (rule == nullptr || m_pX509 == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const long rc = COpenSSLCertUtils::VerifyExtKeyUsage(m_pX509, rule, true);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertUtils::VerifyExtKeyUsage", rc);
    return rc;
}

long COpenSSLCertificate::VerifyDistName(const char* rule)
{
    if (rule == nullptr || m_pX509 == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    return CVerifyDistName::Verify(rule, m_pX509);
}

// Translates only the template checker's mismatch code into the certificate code callers look for.
// Its other answers, success included, pass through unchanged.
long COpenSSLCertificate::VerifyTemplateIdentifier(const char* rule)
{
    if (rule == nullptr || m_pX509 == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const long rc = CVerifyTemplateIdentifier::Verify(rule, m_pX509);
    return rc == VERIFYTEMPLATEIDENTIFIER_ERROR_FAILED_MATCH ? CERTIFICATE_ERROR_VERIFY_TEMPLATE_IDENTIFIER_FAILED : rc;
}

// Both ends of the validity period count as valid. With notBefore 1000 and notAfter 2000, the
// times 1000 and 2000 pass and 2001 gives INVALID_TIMESTAMP. The dates come from the full property
// record, so an error in an unrelated field, such as the alternative names, also fails this check.
long COpenSSLCertificate::VerifySignDate(uint64_t time)
{
    CERT_PROPERTIES* properties = nullptr;
    const long rc = GetProperties(properties);
    if (rc != 0) {
        if (properties != nullptr)
            FreeProperties(properties);
        return rc;
    }
    // The answer is worked out before the record is freed, because the dates live inside it.
    const bool valid = properties->notBefore <= time && time <= properties->notAfter;
    FreeProperties(properties);
    return valid ? 0 : CERTIFICATE_ERROR_INVALID_TIMESTAMP;
}

// Looks for a NUL character inside names, where code that treats the name as a C string would stop
// reading early and see a different host or address. The subject is checked in its escaped text
// form, the alternative names in their raw bytes.
long COpenSSLCertificate::AnalyzeForSecurityThreat()
{
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const X509_NAME* subject = X509_get_subject_name(m_pX509);
    if (subject == nullptr) {
        HVX_LOG_ERROR("X509_get_subject_name", CERTIFICATE_ERROR_PROVIDER_ERROR);
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    std::string text;
    const long rc = COpenSSLCertUtils::GetX509NameString(subject, COpenSSLCertUtils::ONE_LINE_NAME_FLAGS, text);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetX509NameString", rc);
        return rc;
    }
    bool threat = HasEscapedLowControl(text);
    GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m_pX509, NID_subject_alt_name, nullptr, nullptr)));
    // The loop ends at the first hit. Only email and DNS names are examined; the other kinds of
    // alternative name are passed over.
    for (int i = 0; !threat && names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name == nullptr)
            continue;
        if (name->type == GEN_EMAIL && name->d.rfc822Name != nullptr)
            threat = nullPrefixExists(name->d.rfc822Name);
        else if (name->type == GEN_DNS && name->d.dNSName != nullptr)
            threat = nullPrefixExists(name->d.dNSName);
    }
    if (threat) {
        HVX_LOG_RC('E', "AnalyzeForSecurityThreat", CERTIFICATE_ERROR_SECURITY_THREAT_DETECTED,
                   "Null character prefix attack detected");
        return CERTIFICATE_ERROR_SECURITY_THREAT_DETECTED;
    }
    return 0;
}

// Tells whether a NUL stands before the last character. A NUL in last place is ignored, since some
// encoders include a terminator. Null, empty and malformed strings give false.
bool COpenSSLCertificate::nullPrefixExists(const ASN1_STRING* text)
{
    if (text == nullptr) {
        HVX_LOG_DEBUG('E', "Bad Parameter");
        return false;
    }
    const unsigned char* data = ASN1_STRING_get0_data(text);
    const int length = ASN1_STRING_length(text);
    if (data == nullptr || length <= 0)
        return false;
    if (ASN1_STRING_type(text) == V_ASN1_BMPSTRING) {
        if (length % 2 != 0) {
            HVX_LOG_DEBUG('E', "Bad Parameter");
            return false;
        }
        // A BMPString has two bytes per character, so the step of 2 keeps the test on character
        // borders. The bytes 00 61 00 00 00 62 are reported at i = 2, while 01 00 00 61 holds two
        // zero bytes that belong to different characters and is not. The bound leaves out the last
        // character.
        for (int i = 0; i + 2 < length; i += 2)
            if (data[i] == 0 && data[i + 1] == 0)
                return true;
        return false;
    }
    // The search range stops one byte short of the end. For the three bytes a, NUL, b it covers a
    // and NUL and finds one; for a, b, NUL it covers a and b and finds none.
    return std::find(data, data + length - 1, 0) != data + length - 1;
}

// ---- FIPS, capabilities, usage policy, pins ----

bool COpenSSLCertificate::InFipsMode() { return CFipsVerifier().IsFipsEnabled(); }

bool COpenSSLCertificate::InStrictMode() { return CFipsVerifier::IsStrict(); }

long COpenSSLCertificate::IsFIPSCompliant(unsigned int& confirmReasons)
{
    return IsFIPSCompliant(m_pX509, confirmReasons);
}

// Compliance is reported through confirmReasons and not through the return value, which is 0 even
// for a certificate that fails both tests. The flags are added with OR and never cleared, so the
// caller has to initialize the variable and can gather reasons from several certificates in it.
long COpenSSLCertificate::IsFIPSCompliant(const X509* certificate, unsigned int& confirmReasons)
{
    if (certificate == nullptr) {
        HVX_LOG_RC('E', "IsFIPSCompliant", CERTIFICATE_ERROR_NULL_POINTER, "NULL X509 object pointer");
        confirmReasons |= CERT_CONFIRM_NOT_FIPS_COMPLIANT;
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    if (COpenSSLCertUtils::VerifyDigest(certificate, kFipsDigestNids) != 0)
        confirmReasons |= CERT_CONFIRM_NOT_FIPS_COMPLIANT | CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM;
    // Runs even after the digest test has failed, so that the caller learns all the reasons in one
    // call.
    if (COpenSSLCertUtils::VerifyKeySize(certificate, kFipsMinimumRsaBits) != 0)
        confirmReasons |= CERT_CONFIRM_NOT_FIPS_COMPLIANT | CERT_CONFIRM_FIPS_KEY_SIZE;
    return 0;
}

// Lists the signature algorithms that suit the key type, using OpenSSL's names for them. The
// choice looks at the type only, so an ECDSA key gets the same three entries whatever its length.
// supported turns true only once the list is complete, and a GetKeyInfo error is reported as
// UNEXPECTED.
long COpenSSLCertificate::GetClientSignCapabilities(std::string& algorithms, bool& supported)
{
    algorithms.clear();
    supported = false;
    eCertKeyType type = CERT_KEY_TYPE_UNKNOWN;
    unsigned int bits = 0;
    unsigned int size = 0;
    const long rc = GetKeyInfo(type, bits, size);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::GetKeyInfo", rc);
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    if (type == CERT_KEY_TYPE_ECDSA) {
        for (const char* algorithm : {"ECDSA+SHA256", "ECDSA+SHA384", "ECDSA+SHA512"})
            AddSigalgToList(algorithm, algorithms);
    } else if (type == CERT_KEY_TYPE_RSA) {
        // The PSS variants are added before the PKCS #1 v1.5 ones; keep that order if the list is
        // read as a preference.
        for (const char* algorithm :
             {"RSA-PSS+SHA256", "RSA-PSS+SHA384", "RSA-PSS+SHA512", "RSA+SHA256", "RSA+SHA384", "RSA+SHA512"})
            AddSigalgToList(algorithm, algorithms);
    } else {
        HVX_LOG_DEBUG('W', "Unknown key type %d", static_cast<int>(type));
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    supported = true;
    return 0;
}

// Checks that a server certificate may be used for its role, first by key usage and then by
// extended key usage. Contexts other than gateway and IPsec server pass untested, even without a
// certificate. An absent extension is no objection in either step; only one that is present and
// unsuitable is refused.
long COpenSSLCertificate::VerifyUsagePolicy(eCertContextID context)
{
    if (context != CERT_CONTEXT_GATEWAY_SERVER && context != CERT_CONTEXT_IPSEC_SERVER)
        return 0;
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    unsigned long usage = 0;
    long rc = COpenSSLCertUtils::GetKUFromCert(m_pX509, usage);
    // An extension with no bits set is treated like a missing one, and the extended key usage
    // check still follows.
    if (rc == CERTIFICATE_ERROR_NO_SUCH_ENTRY || (rc == 0 && usage == 0)) {
        HVX_LOG_DEBUG('I', "No key usage extension (KU) in server certificate");
    } else if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetKUFromCert", rc);
        return rc;
    } else {
        eCertKeyType type = CERT_KEY_TYPE_UNKNOWN;
        unsigned int bits = 0;
        unsigned int size = 0;
        rc = GetKeyInfo(type, bits, size);
        if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertificate::GetKeyInfo", rc);
            return rc;
        }
        constexpr unsigned long kDigitalSignature = 0x80;
        constexpr unsigned long kKeyEncipherment = 0x20;
        constexpr unsigned long kKeyAgreement = 0x08;
        // An ECDSA key only signs during the handshake, so digitalSignature is the one bit
        // required.
        if (type == CERT_KEY_TYPE_ECDSA) {
            if ((usage & kDigitalSignature) == 0) {
                HVX_LOG_DEBUG('W', "Unacceptable key usage extension (KU=0x%lx) in ECDSA server certificate", usage);
                return CERTIFICATE_ERROR_VERIFY_POLICY_FAILED;
            }
        } else if (type == CERT_KEY_TYPE_RSA) {
            // RSA needs digitalSignature and at least one of the other two bits. A usage of 0xa0
            // (0x80 and 0x20) or 0x88 passes, 0x80 alone fails for lack of the second part, and
            // 0x20 alone fails for lack of the first.
            if ((usage & kDigitalSignature) == 0 || (usage & (kKeyEncipherment | kKeyAgreement)) == 0) {
                HVX_LOG_DEBUG('W', "Unacceptable key usage extension (KU=0x%lx) in RSA server certificate", usage);
                return CERTIFICATE_ERROR_VERIFY_POLICY_FAILED;
            }
        } else {
            HVX_LOG_DEBUG('E', "Unable to determine server certificate key type - %d", static_cast<int>(type));
            return CERTIFICATE_ERROR_VERIFY_POLICY_FAILED;
        }
    }

    // A gateway is checked against serverAuth alone, an IPsec server against a list that also
    // names ikeIntermediate.
    rc = context == CERT_CONTEXT_GATEWAY_SERVER
             ? COpenSSLCertUtils::VerifyExtKeyUsage(m_pX509, "serverAuth", true)
             : COpenSSLCertUtils::VerifyExtKeyUsage(m_pX509, std::string("serverAuth") + "," + "ikeIntermediate", false);
    if (rc == 0)
        return 0;
    // A mismatch becomes the general policy code, so callers see one answer for unsuitable key
    // usage and unsuitable extended key usage. Errors that are not about policy keep their own
    // code below.
    if (rc == CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED)
        return CERTIFICATE_ERROR_VERIFY_POLICY_FAILED;
    if (rc == CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_NOT_FOUND) {
        HVX_LOG_DEBUG('I', "No enhanced key usage extension (EKU) in server certificate");
        return 0;
    }
    HVX_LOG_ERROR("COpenSSLCertUtils::VerifyExtKeyUsage", rc);
    return rc;
}

// Compares a SHA-512 hash of the certificate's public key information with the allowed pins. As
// only the key is hashed, a renewed certificate with the same key keeps its pin. pin and
// commonNames stay filled in when no pin matches, so the caller can report what was seen.
long COpenSSLCertificate::VerifyCertificatePinPolicy(const std::list<std::string>& pins, std::string& pin,
                                                     std::string& commonNames)
{
    pin.clear();
    commonNames.clear();
    if (pins.empty())
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    if (m_pX509 == nullptr) {
        HVX_LOG_RC('E', "VerifyCertificatePinPolicy", CERTIFICATE_ERROR_NULL_POINTER,
                   "X509 pointer has not been initialized");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    std::list<std::string> names;
    long rc = COpenSSLCertUtils::GetCNList(m_pX509, names);
    // The common names serve only for messages, so failing to read them is logged and replaced by
    // a placeholder while the pin check goes on.
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetCNList", rc);
        commonNames = "Indeterminate";
    } else {
        // Joins the names with a comma and a space; the separator is left out while the text is
        // empty, so a and b give "a, b".
        for (const std::string& name : names)
            commonNames += (commonNames.empty() ? "" : ", ") + name;
    }
    std::vector<unsigned char> publicKey;
    rc = COpenSSLCertUtils::GetSubjectPublicKeyInfo(m_pX509, publicKey);
    if (rc != 0) {
        HVX_LOG_RC('E', "COpenSSLCertUtils::GetSubjectPublicKeyInfo", rc, "CN: %s", commonNames.c_str());
        return rc;
    }
    rc = CHash::GetHash(CHash::HASH_PROVIDER_OPENSSL, "sha512", publicKey.data(),
                        static_cast<unsigned int>(publicKey.size()), pin);
    if (rc != 0) {
        HVX_LOG_RC('E', "CHash::GetHash", rc, "CN: %s", commonNames.c_str());
        return rc;
    }
    // This is an exact string comparison, so the configured pins must be written in the same form
    // and letter case that CHash::GetHash produces.
    return std::find(pins.begin(), pins.end(), pin) != pins.end() ? 0
                                                                   : CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED;
}

long COpenSSLCertificate::VerifyKeySize(unsigned int minimumBits)
{
    if (m_pX509 == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const long rc = COpenSSLCertUtils::VerifyKeySize(m_pX509, minimumBits);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertUtils::VerifyKeySize", rc);
    return rc;
}
