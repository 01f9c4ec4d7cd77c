#include "crypto/COpenSSLCertUtils.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <new>

#include "crypto/COpenSSLCertificate.h"
#include "crypto/COpensslUtility.h"
#include "crypto/CSubjectAltNameParser.h"
#include "crypto/CVerifyExtKeyUsage.h"
#include "crypto/CVerifyKeyUsage.h"
#include "crypto/CVerifyServerName.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"

static_assert(COpenSSLCertUtils::ONE_LINE_NAME_FLAGS == (XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ));

namespace {
using X509Ptr = OpensslPtr<X509, X509_free>;
using X509NamePtr = OpensslPtr<X509_NAME, X509_NAME_free>;
using X509SigPtr = OpensslPtr<X509_SIG, X509_SIG_free>;
using EcdsaSigPtr = OpensslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using Pkcs12Ptr = OpensslPtr<PKCS12, PKCS12_free>;
using BitStringPtr = OpensslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using GeneralNamesPtr = OpensslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;

struct EkuFree {
    void operator()(EXTENDED_KEY_USAGE* usages) const { sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free); }
};
struct OcspUrisFree {
    void operator()(STACK_OF(OPENSSL_STRING) * uris) const { X509_email_free(uris); }
};

// Field lengths of ECDSA signatures by key length: the digest a key signs,
// and r and s in a raw signature.
struct EcdsaSizes {
    unsigned int keyBits;
    size_t digestLength;
    size_t fieldLength;
};
constexpr EcdsaSizes kEcdsaSizes[] = {{256, 32, 32}, {384, 48, 48}, {521, 64, 66}};

const EcdsaSizes* EcdsaSizesFor(unsigned int keyBits)
{
    for (const EcdsaSizes& row : kEcdsaSizes)
        if (row.keyBits == keyBits)
            return &row;
    return nullptr;
}

struct SignatureDigest {
    int signatureNid;
    int digestNid;
};
constexpr SignatureDigest kSignatureDigests[] = {
    {NID_sha1WithRSAEncryption, NID_sha1},     {NID_ecdsa_with_SHA1, NID_sha1},
    {NID_sha256WithRSAEncryption, NID_sha256}, {NID_ecdsa_with_SHA256, NID_sha256},
    {NID_sha384WithRSAEncryption, NID_sha384}, {NID_ecdsa_with_SHA384, NID_sha384},
    {NID_sha512WithRSAEncryption, NID_sha512}, {NID_ecdsa_with_SHA512, NID_sha512},
};

// A zero byte before the last one: the text reads as one name to a person
// and as a shorter one to a C-string comparison.
bool NulBeforeEnd(const unsigned char* data, int length)
{
    if (data == nullptr || length <= 1)
        return false;
    return std::find(data, data + length - 1, 0) != data + length - 1;
}
// The certificate and the text a check needs; a missing one is logged.
bool CheckArguments(const X509* certificate, const std::string& text, const char* emptyText)
{
    if (certificate == nullptr) {
        HVX_LOG_DEBUG('E', "X509 is NULL");
        return false;
    }
    if (text.empty()) {
        HVX_LOG_DEBUG('E', "%s", emptyText);
        return false;
    }
    return true;
}
} // namespace

// ---- Names and texts ----

long COpenSSLCertUtils::GetDistNameStringByNID(const X509_NAME* name, int nid, std::string& text, int& position)
{
    if (name == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const int index = X509_NAME_get_index_by_NID(name, nid, position);
    if (index < 0)
        return CERTIFICATE_ERROR_NO_SUCH_ENTRY;
    position = index;
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    if (entry == nullptr) {
        HVX_LOG_ERROR("X509_NAME_get_entry", CERTSTORE_ERROR_NULL_POINTER);
        return CERTSTORE_ERROR_NULL_POINTER;
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    if (value == nullptr) {
        HVX_LOG_ERROR("X509_NAME_ENTRY_get_data", CERTSTORE_ERROR_NULL_POINTER);
        return CERTSTORE_ERROR_NULL_POINTER;
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0 || utf8 == nullptr) {
        HVX_LOG_ERROR("ASN1_STRING_to_UTF8", CERTSTORE_ERROR_UNEXPECTED);
        return CERTSTORE_ERROR_UNEXPECTED;
    }
    const auto* begin = reinterpret_cast<const char*>(utf8);
    text.assign(begin, std::find(begin, begin + length, '\0'));
    OPENSSL_free(utf8);
    return 0;
}

long COpenSSLCertUtils::GetDistNameListByNID(const X509_NAME* name, int nid, std::list<std::string>& values)
{
    if (name == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    values.clear();
    int position = -1;
    for (;;) {
        std::string text;
        const long rc = GetDistNameStringByNID(name, nid, text, position);
        if (rc == CERTIFICATE_ERROR_NO_SUCH_ENTRY)
            break;
        if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertUtils::GetDistNameStringByNID", rc);
            return rc;
        }
        values.push_back(text);
    }
    return values.empty() ? CERTIFICATE_ERROR_NO_SUCH_ENTRY : 0;
}

long COpenSSLCertUtils::GetDistNameListByNID(const X509* certificate, int nid, std::list<std::string>& values)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    return GetDistNameListByNID(X509_get_subject_name(certificate), nid, values);
}

long COpenSSLCertUtils::GetX509NameString(const X509_NAME* name, unsigned long flags, std::string& text)
{
    if (name == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    text.assign(data != nullptr && length > 0 ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
    return 0;
}

long COpenSSLCertUtils::GetX509NameString(unsigned int length, const unsigned char* der, std::string& text)
{
    text.clear();
    if (der == nullptr || length == 0)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const unsigned char* cursor = der;
    X509NamePtr name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(length)));
    if (!name) {
        HVX_LOG_DEBUG('E', "d2i_X509_NAME failed");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    return GetX509NameString(name.get(), ONE_LINE_NAME_FLAGS, text);
}

long COpenSSLCertUtils::GetCNList(const X509* certificate, std::list<std::string>& names)
{
    names.clear();
    if (certificate == nullptr) {
        HVX_LOG_DEBUG('E', "X509 is NULL");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    const long rc = GetDistNameListByNID(certificate, NID_commonName, names);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertUtils::GetDistNameListByNID", rc);
    return rc;
}

// ---- Key usage and extended key usage ----

long COpenSSLCertUtils::GetKUFromCert(const X509* certificate, unsigned long& bits)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    BitStringPtr usage(static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr)));
    if (!usage || ASN1_STRING_length(usage.get()) < 1)
        return CERTIFICATE_ERROR_NO_SUCH_ENTRY;
    const unsigned char* data = ASN1_STRING_get0_data(usage.get());
    bits = data[0];
    if (ASN1_STRING_length(usage.get()) > 1)
        bits |= static_cast<unsigned long>(data[1]) << 8;
    return 0;
}

long COpenSSLCertUtils::GetEKUFromCert(const X509* certificate, std::list<std::string>& usages)
{
    usages.clear();
    if (certificate == nullptr) {
        HVX_LOG_DEBUG('E', "X509 is NULL");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
    if (!eku)
        return CERTIFICATE_ERROR_NO_SUCH_ENTRY;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        const ASN1_OBJECT* object = sk_ASN1_OBJECT_value(eku.get(), i);
        if (object == nullptr) {
            HVX_LOG_DEBUG('W', "EKU object is NULL");
            continue;
        }
        char text[128];
        const int length = OBJ_obj2txt(text, sizeof(text), object, 1);
        if (length <= 0 || length >= static_cast<int>(sizeof(text))) {
            HVX_LOG_DEBUG('W', "Error while reading EKU object");
            continue;
        }
        usages.push_back(text);
    }
    return 0;
}

long COpenSSLCertUtils::VerifyKeyUsage(const X509* certificate, const std::string& rule)
{
    if (!CheckArguments(certificate, rule, "Key Usage is empty"))
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    unsigned long bits = 0;
    long rc = GetKUFromCert(certificate, bits);
    if (rc == CERTIFICATE_ERROR_NO_SUCH_ENTRY)
        return CERTIFICATE_ERROR_VERIFY_KEYUSAGE_NOT_FOUND;
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetKUFromCert", rc);
        return rc;
    }
    rc = CVerifyKeyUsage::Verify(rule, bits);
    if (rc != 0)
        HVX_LOG_ERROR("CVerifyKeyUsage::Verify", rc);
    return rc;
}

long COpenSSLCertUtils::VerifyExtKeyUsage(const X509* certificate, const std::string& rule, bool matchAll)
{
    if (!CheckArguments(certificate, rule, "Extended Key Usage to verify is empty"))
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    std::list<std::string> usages;
    long rc = GetEKUFromCert(certificate, usages);
    if (rc == CERTIFICATE_ERROR_NO_SUCH_ENTRY)
        return CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_NOT_FOUND;
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetEKUFromCert", rc);
        return rc;
    }
    rc = matchAll ? CVerifyExtKeyUsage::Verify(rule, usages) : CVerifyExtKeyUsage::VerifyMatchOne(rule, usages);
    if (rc != 0)
        HVX_LOG_ERROR(matchAll ? "CVerifyExtKeyUsage::Verify" : "CVerifyExtKeyUsage::VerifyMatchOne", rc);
    return rc;
}

// ---- Encodings and objects ----

long COpenSSLCertUtils::GetX509FromDER(unsigned int length, const unsigned char* der, X509*& object)
{
    if (object == nullptr) {
        HVX_LOG_RC('W', "GetX509FromDER", CERTIFICATE_ERROR_BAD_PARAMETER, "X509 object is NULL");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // OpenSSL frees an object it fails to decode into; decoding into a new
    // one keeps the caller's object whole until there is a certificate.
    const unsigned char* cursor = der;
    X509* decoded = der != nullptr ? d2i_X509(nullptr, &cursor, static_cast<long>(length)) : nullptr;
    if (decoded == nullptr) {
        HVX_LOG_RC('E', "d2i_X509", CERTIFICATE_ERROR_PROVIDER_ERROR, "d2i_X509 return NULL");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    X509_free(object);
    object = decoded;
    return 0;
}

long COpenSSLCertUtils::GetDERFromX509(const X509* object, unsigned int& length, unsigned char*& bytes)
{
    if (object == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const int size = i2d_X509(object, nullptr);
    if (size < 1)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    auto* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
    if (buffer == nullptr)
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    unsigned char* cursor = buffer;
    i2d_X509(object, &cursor);
    length = static_cast<unsigned>(size);
    bytes = buffer;
    return 0;
}

long COpenSSLCertUtils::CreateX509Stack(STACK_OF(X509)*& stack)
{
    stack = sk_X509_new_null();
    if (stack == nullptr) {
        HVX_LOG_RC('E', "sk_X509_new_null", CERTIFICATE_ERROR_PROVIDER_ERROR, "sk_X509_new_null %s",
                   COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    return 0;
}

long COpenSSLCertUtils::AddToX509Stack(const std::list<std::vector<unsigned char>>& ders, STACK_OF(X509)* stack)
{
    if (stack == nullptr) {
        HVX_LOG_RC('E', "AddToX509Stack", CERTIFICATE_ERROR_BAD_PARAMETER, "Stack is NULL");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    for (const std::vector<unsigned char>& der : ders) {
        if (der.empty())
            continue;
        const unsigned char* cursor = der.data();
        X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        if (certificate && sk_X509_push(stack, certificate.get()) > 0)
            certificate.release();
    }
    return 0;
}

long COpenSSLCertUtils::FreeX509Stack(STACK_OF(X509)*& stack)
{
    sk_X509_pop_free(stack, X509_free);
    stack = nullptr;
    return 0;
}

long COpenSSLCertUtils::ChangeCSPName(unsigned int length, const unsigned char* pkcs12, const char* password,
                                      const std::string& providerName, std::vector<unsigned char>& bytes)
{
    if (pkcs12 == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const auto fail = [](const char* text) {
        HVX_LOG_RC('E', text, CERTIFICATE_ERROR_PROVIDER_ERROR, "%s", text);
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    };
    BioPtr input(BIO_new_mem_buf(pkcs12, static_cast<int>(length)));
    if (!input)
        return fail("BIO_new_mem_buf failed");
    Pkcs12Ptr container(d2i_PKCS12_bio(input.get(), nullptr));
    if (!container)
        return fail("d2i_PKCS12_bio failed");
    EVP_PKEY* rawKey = nullptr;
    X509* rawCertificate = nullptr;
    STACK_OF(X509)* rawAuthorities = nullptr;
    const int parsed = PKCS12_parse(container.get(), password, &rawKey, &rawCertificate, &rawAuthorities);
    EvpPkeyPtr key(rawKey);
    X509Ptr certificate(rawCertificate);
    std::unique_ptr<STACK_OF(X509), X509StackFree> authorities(rawAuthorities);
    if (parsed != 1)
        return fail("PKCS12_parse failed");
    // The key bag carries the attribute into the new container.
    if (!key || EVP_PKEY_add1_attr_by_NID(key.get(), NID_ms_csp_name, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(providerName.c_str()), -1) != 1)
        return fail("X509at_add1_attr_by_NID failed");
    // Certificates under triple DES; the key's cipher, iterations and MAC at OpenSSL's defaults.
    Pkcs12Ptr repacked(PKCS12_create(password, nullptr, key.get(), certificate.get(), authorities.get(), 0,
                                     NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, 0, 0));
    if (!repacked)
        return fail("PKCS12_create failed");
    unsigned char* der = nullptr;
    const int size = i2d_PKCS12(repacked.get(), &der);
    if (size <= 0 || der == nullptr)
        return fail("i2d_PKCS12 failed");
    bytes.assign(der, der + size);
    OPENSSL_free(der);
    return 0;
}

// ---- Digests and signatures ----

int COpenSSLCertUtils::HashEnumToOpenSSLNid(eHashAlg algorithm, eCertKeyType keyType)
{
    if (keyType != CERT_KEY_TYPE_RSA && keyType != CERT_KEY_TYPE_ECDSA) {
        HVX_LOG_DEBUG('E', "Unknown key type: %d", static_cast<int>(keyType));
        return -1;
    }
    switch (algorithm) {
    case HASH_ALG_MD5_SHA1:
        if (keyType == CERT_KEY_TYPE_RSA)
            return NID_md5_sha1;
        break;
    case HASH_ALG_MD5:
        if (keyType == CERT_KEY_TYPE_RSA)
            return NID_md5;
        break;
    case HASH_ALG_SHA1:
        return NID_sha1;
    case HASH_ALG_SHA256:
        return NID_sha256;
    case HASH_ALG_SHA384:
        return NID_sha384;
    case HASH_ALG_SHA512:
        return NID_sha512;
    default:
        break;
    }
    HVX_LOG_DEBUG('E', "Unknown SSL hash algorithm: %d", static_cast<int>(algorithm));
    return -1;
}

const EVP_MD* COpenSSLCertUtils::HashEnumToOpenSSLMD(eHashAlg algorithm, eCertKeyType keyType)
{
    const int nid = HashEnumToOpenSSLNid(algorithm, keyType);
    if (nid <= 0)
        return nullptr;
    const EVP_MD* digest = EVP_get_digestbyname(OBJ_nid2sn(nid));
    if (digest == nullptr)
        HVX_LOG_DEBUG('E', "Unknown SSL hash algorithm: %d", static_cast<int>(algorithm));
    return digest;
}

long COpenSSLCertUtils::GetX509SIGFromHashInfo(unsigned int length, const unsigned char* digest, eHashAlg algorithm,
                                               std::vector<unsigned char>& bytes)
{
    bytes.clear();
    if (length == 0 || digest == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    // The MD5 and SHA-1 pair is signed as it stands.
    if (algorithm == HASH_ALG_MD5_SHA1) {
        bytes.assign(digest, digest + length);
        return 0;
    }
    const int nid = HashEnumToOpenSSLNid(algorithm, CERT_KEY_TYPE_RSA);
    if (nid == -1)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const EVP_MD* md = EVP_get_digestbynid(nid);
    if (md == nullptr) {
        HVX_LOG_DEBUG('E', "EVP_get_digestbynid failed : %d", nid);
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    if (EVP_MD_get_size(md) <= 0) {
        HVX_LOG_DEBUG('E', "EVP_MD_size failed : %d", nid);
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    X509SigPtr info(X509_SIG_new());
    if (!info) {
        HVX_LOG_DEBUG('E', "Memory allocation failure.");
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    X509_ALGOR* algor = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(info.get(), &algor, &value);
    unsigned char* der = nullptr;
    int size = 0;
    if (X509_ALGOR_set0(algor, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) != 1 ||
        ASN1_OCTET_STRING_set(value, digest, static_cast<int>(length)) != 1 ||
        (size = i2d_X509_SIG(info.get(), &der)) <= 0) {
        HVX_LOG_DEBUG('E', "OBJ_nid2obj failed : %d", nid);
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    bytes.assign(der, der + size);
    OPENSSL_free(der);
    return 0;
}

long COpenSSLCertUtils::GetDigestNidFromSigAlgNid(int signatureNid, int& digestNid)
{
    for (const SignatureDigest& row : kSignatureDigests) {
        if (row.signatureNid == signatureNid) {
            digestNid = row.digestNid;
            return 0;
        }
    }
    HVX_LOG_DEBUG('E', "Unexpected signature algorithm: %d", signatureNid);
    digestNid = 0;
    return CERTIFICATE_ERROR_UNEXPECTED;
}

long COpenSSLCertUtils::GetDigest(const X509* certificate, const EVP_MD*& digest)
{
    digest = nullptr;
    if (certificate == nullptr) {
        HVX_LOG_DEBUG('E', "X509 is NULL");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    const int signatureNid = X509_get_signature_nid(certificate);
    if (signatureNid == NID_undef) {
        HVX_LOG_RC('E', "OBJ_obj2nid", CERTIFICATE_ERROR_PROVIDER_ERROR, "OBJ_obj2nid failed");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    int digestNid = 0;
    const long rc = GetDigestNidFromSigAlgNid(signatureNid, digestNid);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetDigestNidFromSigAlgNid", rc);
        return rc;
    }
    digest = EVP_get_digestbynid(digestNid);
    if (digest == nullptr) {
        HVX_LOG_RC('E', "EVP_get_digestbynid", CERTIFICATE_ERROR_PROVIDER_ERROR, "EVP_get_digestbynid failed");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    return 0;
}

long COpenSSLCertUtils::VerifyDigest(const X509* certificate, const std::list<int>& allowedDigestNids)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const EVP_MD* digest = nullptr;
    const long rc = GetDigest(certificate, digest);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetDigest", rc);
        return rc;
    }
    const int nid = EVP_MD_get_type(digest);
    if (std::find(allowedDigestNids.begin(), allowedDigestNids.end(), nid) == allowedDigestNids.end())
        return CERTIFICATE_ERROR_VERIFY_SIGNATURE_ALGORITHM_FAILED;
    return 0;
}

long COpenSSLCertUtils::AdjustECDSADigest(std::vector<unsigned char>& digest, unsigned int keyBits, eHashAlg)
{
    const EcdsaSizes* sizes = EcdsaSizesFor(keyBits);
    if (sizes == nullptr) {
        HVX_LOG_DEBUG('E', "Unsupported ECDSA key size %ul", keyBits);
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    const size_t target = sizes->digestLength;
    if (digest.size() > target)
        digest.resize(target);
    else if (digest.size() < target)
        digest.insert(digest.begin(), target - digest.size(), 0);
    return 0;
}

long COpenSSLCertUtils::GetECDSASigFromRawSig(const std::vector<unsigned char>& raw, std::vector<unsigned char>& der)
{
    der.clear();
    if (raw.empty())
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const int half = static_cast<int>(raw.size() / 2);
    EcdsaSigPtr signature(ECDSA_SIG_new());
    BignumPtr r(BN_bin2bn(raw.data(), half, nullptr));
    BignumPtr s(BN_bin2bn(raw.data() + half, half, nullptr));
    if (!signature || !r || !s)
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    if (ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    r.release();
    s.release();
    unsigned char* out = nullptr;
    const int size = i2d_ECDSA_SIG(signature.get(), &out);
    if (size <= 0 || out == nullptr)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    der.assign(out, out + size);
    OPENSSL_free(out);
    return 0;
}

long COpenSSLCertUtils::GetRawSigFromECDSASig(unsigned int keyBits, const std::vector<unsigned char>& der,
                                              std::vector<unsigned char>& raw)
{
    raw.clear();
    const unsigned char* cursor = der.data();
    EcdsaSigPtr signature(der.empty() ? nullptr : d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    if (!signature) {
        HVX_LOG_RC('E', "d2i_ECDSA_SIG", CERTIFICATE_ERROR_PROVIDER_ERROR, "d2i_ECDSA_SIG returned NULL");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    const EcdsaSizes* sizes = EcdsaSizesFor(keyBits);
    if (sizes == nullptr) {
        HVX_LOG_RC('E', "GetRawSigFromECDSASig", CERTIFICATE_ERROR_BAD_PARAMETER, "Unknown key size: %d",
                   static_cast<int>(keyBits));
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    const int field = static_cast<int>(sizes->fieldLength);
    std::vector<unsigned char> out(2 * sizes->fieldLength, 0);
    // A value longer than its field cannot come from a key of this size.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out.data(), field) != field ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out.data() + field, field) != field) {
        HVX_LOG_RC('E', "BN_bn2binpad", CERTIFICATE_ERROR_BAD_PARAMETER, "Signature does not fit a %d-bit key",
                   static_cast<int>(keyBits));
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    raw.swap(out);
    return 0;
}

// ---- Chains, dates and keys ----

long COpenSSLCertUtils::GetCertChain(const X509* certificate, STACK_OF(X509)* pool, STACK_OF(X509)* chain)
{
    if (certificate == nullptr || pool == nullptr || chain == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    // Every certificate after the first comes from the pool at most once,
    // so the walk ends even when the pool's certificates issue each other.
    const int limit = sk_X509_num(pool) + 1;
    const X509* current = certificate;
    while (current != nullptr) {
        X509Ptr copy(X509_dup(current));
        if (!copy || sk_X509_push(chain, copy.get()) <= 0)
            return CERTIFICATE_ERROR_MEMALLOC_FAILED;
        copy.release();
        bool selfSigned = false;
        IsSelfSigned(current, selfSigned);
        if (selfSigned)
            break;
        const X509* issuer = FindIssuer(pool, current);
        if (issuer == nullptr)
            break;
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            if (X509_cmp(sk_X509_value(chain, i), issuer) == 0) {
                HVX_LOG_DEBUG('W', "Certificate chain leads back to a certificate already on it");
                return 0;
            }
        }
        if (sk_X509_num(chain) >= limit)
            break;
        current = issuer;
    }
    return 0;
}

long COpenSSLCertUtils::IsSelfSigned(const X509* certificate, bool& selfSigned)
{
    selfSigned = false;
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    X509* object = const_cast<X509*>(certificate);
    selfSigned = X509_check_issued(object, object) == X509_V_OK;
    return 0;
}

X509* COpenSSLCertUtils::FindIssuer(STACK_OF(X509)* pool, const X509* certificate)
{
    if (pool == nullptr || certificate == nullptr)
        return nullptr;
    X509* subject = const_cast<X509*>(certificate);
    for (int i = 0; i < sk_X509_num(pool); ++i) {
        X509* candidate = sk_X509_value(pool, i);
        if (candidate != nullptr && X509_check_issued(candidate, subject) == X509_V_OK)
            return candidate;
    }
    return nullptr;
}

bool COpenSSLCertUtils::hasEmbeddedNul(const X509* certificate)
{
    GeneralNamesPtr general(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; general && i < sk_GENERAL_NAME_num(general.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general.get(), i);
        if (entry != nullptr && entry->type == GEN_DNS && entry->d.dNSName != nullptr &&
            NulBeforeEnd(ASN1_STRING_get0_data(entry->d.dNSName), ASN1_STRING_length(entry->d.dNSName)))
            return true;
    }
    const X509_NAME* subject = X509_get_subject_name(certificate);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        const bool found = length > 0 && NulBeforeEnd(utf8, length);
        OPENSSL_free(utf8);
        if (found)
            return true;
    }
    return false;
}

long COpenSSLCertUtils::VerifyCertName(const X509* certificate, const std::string& serverName)
{
    if (!CheckArguments(certificate, serverName, "Server name is empty"))
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    // The parsed names end at their first NUL; a name that goes on after it
    // must not pass for the shorter one.
    if (hasEmbeddedNul(certificate)) {
        HVX_LOG_RC('E', "COpenSSLCertUtils::VerifyCertName", CERTIFICATE_ERROR_VERIFY_NAME_FAILED,
                   "Certificate name holds a NUL character");
        return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
    }
    CSubjectAltName names;
    long rc = CSubjectAltNameParser<X509>::ParseContext(names, certificate);
    if (rc != 0) {
        HVX_LOG_ERROR("CSubjectAltNameParser::ParseContext", rc);
        return rc;
    }
    std::list<std::string> commonNames;
    if (names.m_dnsNames.empty() && names.m_ipAddrs.empty()) {
        rc = GetDistNameListByNID(certificate, NID_commonName, commonNames);
        if (rc == CERTIFICATE_ERROR_NO_SUCH_ENTRY) {
            HVX_LOG_DEBUG('W', "Common name is not present.");
            return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
        }
        if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertUtils::GetDistNameListByNID", rc);
            return rc;
        }
    }
    rc = CVerifyServerName::VerifyCertName(serverName, names, commonNames);
    if (rc != 0)
        HVX_LOG_ERROR("CVerifyServerName::VerifyCertName", rc);
    return rc;
}

long COpenSSLCertUtils::VerifyCertDate(const X509* certificate)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    const int before = notBefore != nullptr ? CompareTime(notBefore, nullptr) : 0;
    if (before == 0)
        return CERTIFICATE_ERROR_INVALID_TIMESTAMP;
    if (before > 0)
        return CERTIFICATE_ERROR_NOT_VALID_YET;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    const int after = notAfter != nullptr ? CompareTime(notAfter, nullptr) : 0;
    if (after == 0)
        return CERTIFICATE_ERROR_INVALID_TIMESTAMP;
    return after < 0 ? CERTIFICATE_ERROR_EXPIRED : 0;
}

int COpenSSLCertUtils::CompareTime(const ASN1_TIME* time, time_t* reference)
{
    if (time == nullptr)
        return 0;
    return X509_cmp_time(time, reference);
}

time_t COpenSSLCertUtils::ASN1_UTCTIME_get(const ASN1_TIME* time)
{
    if (time == nullptr)
        return 0;
    const int type = ASN1_STRING_type(time);
    const int length = ASN1_STRING_length(time);
    if ((type == V_ASN1_UTCTIME && length < 13) || (type == V_ASN1_GENERALIZEDTIME && length < 15) ||
        (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME))
        return 0;
    // OpenSSL reads both forms, zone offsets included, into UTC.
    struct tm broken {};
    if (ASN1_TIME_to_tm(time, &broken) != 1) {
        HVX_LOG_RC('W', "ASN1_TIME_to_tm", CERTIFICATE_ERROR_INVALID_TIMESTAMP, nullptr);
        return 0;
    }
    const time_t seconds = TimeGM(&broken);
    if (seconds < 0) {
        HVX_LOG_RC('W', "TimeGM", CERTIFICATE_ERROR_INVALID_TIMESTAMP, nullptr);
        return 0;
    }
    return seconds;
}

time_t COpenSSLCertUtils::TimeGM(const struct tm* time)
{
    if (time == nullptr)
        return -1;
    const long long year = 1900LL + time->tm_year;
    if (year < 1970)
        return 0;
    static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const auto leapYearsUpTo = [](long long y) { return y / 4 - y / 100 + y / 400; };
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month = time->tm_mon >= 0 && time->tm_mon < 12 ? time->tm_mon : 0;
    long long days = 365 * (year - 1970) + leapYearsUpTo(year - 1) - leapYearsUpTo(1969);
    days += kDaysBefore[month] + (month > 1 && leap ? 1 : 0);
    days += time->tm_mday - 1;
    return static_cast<time_t>(((days * 24 + time->tm_hour) * 60 + time->tm_min) * 60 + time->tm_sec);
}

struct tm* COpenSSLCertUtils::GMTime(time_t seconds)
{
    // One record per thread: verifications run on the connect thread and the
    // probe threads at once.
    thread_local struct tm record;
    const time_t clamped = seconds < 0 ? 0 : seconds;
    if (gmtime_r(&clamped, &record) == nullptr)
        record = {};
    record.tm_wday = 0;
    record.tm_yday = 0;
    return &record;
}

long COpenSSLCertUtils::GetModulusSize(const X509* certificate, unsigned int& size)
{
    size = 0;
    if (certificate == nullptr) {
        HVX_LOG_DEBUG('E', "X509 pointer has not be initialized");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        HVX_LOG_RC('E', "X509_get0_pubkey", CERTIFICATE_ERROR_PROVIDER_ERROR, nullptr);
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    const int bytes = EVP_PKEY_get_size(key);
    size = bytes > 0 ? static_cast<unsigned>(bytes) : 0;
    return 0;
}

long COpenSSLCertUtils::VerifyKeySize(const X509* certificate, unsigned int minimumBits)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        HVX_LOG_RC('E', "X509_get0_pubkey", CERTIFICATE_ERROR_PROVIDER_ERROR, "EVP_PKEY is NULL");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return 0;
    const int bytes = EVP_PKEY_get_size(key);
    if (bytes < 1) {
        HVX_LOG_RC('E', "EVP_PKEY_get_size", CERTIFICATE_ERROR_UNEXPECTED, "Invalid modulus size");
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    if (static_cast<unsigned long long>(bytes) * 8 < minimumBits) {
        HVX_LOG_RC('E', "VerifyKeySize", CERTIFICATE_ERROR_VERIFY_KEYSIZE_FAILED,
                   "The server certificate's RSA public key does not meet the minimum key size requirement.");
        return CERTIFICATE_ERROR_VERIFY_KEYSIZE_FAILED;
    }
    return 0;
}

long COpenSSLCertUtils::GetSubjectPublicKeyInfo(const X509* certificate, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    if (certificate == nullptr) {
        HVX_LOG_DEBUG('E', "X509 pointer is NULL");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        HVX_LOG_RC('E', "X509_get_pubkey", CERTIFICATE_ERROR_PROVIDER_ERROR, "X509_get_pubkey returned NULL");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    const int type = EVP_PKEY_get_base_id(key);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
        HVX_LOG_RC('E', "EVP_PKEY_get_base_id", CERTIFICATE_ERROR_BAD_KEYTYPE, "Invalid key type: %d", type);
        return CERTIFICATE_ERROR_BAD_KEYTYPE;
    }
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length < 1 || der == nullptr) {
        HVX_LOG_RC('E', "i2d_PUBKEY", CERTIFICATE_ERROR_INVALID_KEY_LENGTH,
                   type == EVP_PKEY_RSA ? "Invalid RSA key length: %d" : "Invalid EC key length: %d", length);
        return CERTIFICATE_ERROR_INVALID_KEY_LENGTH;
    }
    bytes.assign(der, der + length);
    OPENSSL_free(der);
    return 0;
}

long COpenSSLCertUtils::GetOCSPExtensions(const X509* certificate, std::list<std::string>& uris)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    std::unique_ptr<STACK_OF(OPENSSL_STRING), OcspUrisFree> found(X509_get1_ocsp(const_cast<X509*>(certificate)));
    const int count = found ? sk_OPENSSL_STRING_num(found.get()) : 0;
    for (int i = 0; i < count; ++i)
        uris.push_back(sk_OPENSSL_STRING_value(found.get(), i));
    return count > 0 ? 0 : CERTIFICATE_ERROR_OCSP_RESPONDER_NOT_FOUND;
}

// ---- Over the certificate classes ----

long COpenSSLCertUtils::GetOpenSSLCertFromDER(unsigned int length, const unsigned char* der,
                                              COpenSSLCertificate*& certificate)
{
    long rc = 0;
    certificate = new (std::nothrow) COpenSSLCertificate(rc);
    if (certificate == nullptr) {
        HVX_LOG_ERROR("COpenSSLCertificate::COpenSSLCertificate", CERTIFICATE_ERROR_MEMALLOC_FAILED);
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::COpenSSLCertificate", rc);
        return rc;
    }
    rc = certificate->Open(length, der);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertificate::Open", rc);
    return rc;
}

long COpenSSLCertUtils::GetX509(CCertificate* certificate, X509*& object)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    unsigned int length = 0;
    unsigned char* der = nullptr;
    long rc = certificate->GetCertDERAlloc(length, der);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::GetCertDER", rc);
        return rc;
    }
    rc = GetX509FromDER(length, der, object);
    if (rc != 0)
        HVX_LOG_ERROR("OpenSSLCertUtils::GetX509FromDER", rc);
    delete[] der;
    return rc;
}

int COpenSSLCertUtils::CompareX509(const COpenSSLCertificate* first, const COpenSSLCertificate* second)
{
    if (first == nullptr || second == nullptr) {
        HVX_LOG_DEBUG('E', "Invalid parameter");
        return -2;
    }
    if (first->GetX509Cert() == nullptr || second->GetX509Cert() == nullptr)
        return -2;
    return X509_cmp(first->GetX509Cert(), second->GetX509Cert());
}
