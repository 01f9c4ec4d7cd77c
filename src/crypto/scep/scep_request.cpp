/*
 * Builds the certificate requests, certificates and request state of a SCEP enrolment client on
 * top of OpenSSL. The setters fill a scep_request_t; scep_request_p7_wrap then checks it, makes
 * whatever is still absent (PKCS#10 request, transaction identifier, self-signed signer
 * certificate) and hands the result to pkcs7_wrap. The two quick functions run that whole path in
 * one call, for a fresh key or for an existing certificate and key. Once a reply has been stored
 * in the request, scep_enrollment_analyze_response picks the issued certificate by the public key
 * of the PKCS#10 request. Several setters store pointers as given while others copy or take
 * ownership, so check each before changing cleanup code.
 */
#include "crypto/scep/scep_request.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_logging.h"

namespace {

// The organisational unit by which one CA product names its registration
// authority (a setting of the library).
constexpr const char* kRaUnitName = "Registration Authority";

// The terminator is part of the copied length, hence the + 1. Null input gives null, which the
// setters report as failure, and they later release the copy with std::free.
char* CopyString(const char* text)
{
    return text != nullptr ? static_cast<char*>(memdup(text, static_cast<int>(std::strlen(text) + 1))) : nullptr;
}

// Null and zero-length text count alike as "not given", which is how optional extension texts are
// left out or replaced by defaults.
bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// The big-endian two's complement content octets of value, without tag or
// length; returns their number.
int ContentOctets(uint64_t value, unsigned char out[9])
{
    // Nine bytes are needed because a value of 2^63 or more has its top bit set and takes an extra
    // zero byte in front to stay positive.
    unsigned char bytes[9];
    bytes[0] = 0;
    for (int i = 0; i < 8; ++i)
        bytes[8 - i] = static_cast<unsigned char>(value >> (8 * i));
    // The scan stops at index 8 at the latest, so zero still yields one octet. 127 gives 7F (one
    // octet), while 128 gives 00 80 (two octets), because 80 alone would read as a negative
    // number.
    int first = 0;
    // Drop leading zero bytes that the next byte's sign bit does not need.
    while (first < 8 && bytes[first] == 0 && (bytes[first + 1] & 0x80) == 0)
        ++first;
    const int count = 9 - first;
    std::memcpy(out, bytes + first, static_cast<size_t>(count));
    return count;
}

// Turns text in OpenSSL's configuration syntax into an extension and appends it to the stack.
// Unlike AppendCriticalLine it takes the text as it stands, so the extension is critical only if
// the text says so.
bool AddConfExtension(STACK_OF(X509_EXTENSION)** extensions, X509V3_CTX* context, int nid, const char* text)
{
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, text);
    if (extension == nullptr)
        return false;
    // X509v3_add_ext stores a duplicate, so the local extension is freed whether or not the append
    // worked.
    const bool added = X509v3_add_ext(extensions, extension, -1) != nullptr;
    X509_EXTENSION_free(extension);
    return added;
}

// A configuration line for one extension; the "critical," prefix is forced.
void AppendCriticalLine(std::string& text, int nid, const char* value, const char* warning)
{
    if (Empty(value))
        return;
    // Only the exact prefix "critical," at the very start counts. For example, the key usage
    // "digitalSignature" is logged and becomes "keyUsage=critical,digitalSignature", while
    // "critical,digitalSignature" passes through unchanged.
    const bool critical = std::strncmp(value, "critical,", 9) == 0;
    if (!critical)
        scep_log(SCEP_LOG_WARNING, "%s", warning);
    text += std::string(OBJ_nid2sn(nid)) + "=" + (critical ? "" : "critical,") + value + "\n";
}

// Used by create_ext_nconf on each caller text before it is pasted into a configuration line; null
// holds no break.
bool HoldsLineBreak(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

} // namespace

// Returns a new key that the caller owns and releases with keypair_destroy, or null after logging.
// A size of 0 selects SCEP_DEFAULT_KEY_BITS.
EVP_PKEY* rsa_keypair_new(int bits)
{
    if (bits == 0)
        bits = SCEP_DEFAULT_KEY_BITS;
    scep_log(SCEP_LOG_INFO, "generating RSA key of size %d", bits);
    // A negative size must not reach the cast: -1 would become 4294967295 bits. It takes the same
    // failure path as a failed generation.
    EVP_PKEY* key = bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(bits)) : nullptr;
    if (key == nullptr) {
        scep_log(SCEP_LOG_ERROR, "failed to generate rsa key");
        scep_log_openssl_err();
    }
    return key;
}

// EVP_PKEY_free drops one reference and accepts null, so cleanup code may call this even when no
// key was generated.
void keypair_destroy(EVP_PKEY* key) { EVP_PKEY_free(key); }

// Parses a slash-separated subject into an X509_NAME owned by the caller. "/CN=host/O=a\/b+OU=x"
// gives CN "host", then O "a/b" with OU "x" in the same relative distinguished name, since "+"
// joins and the backslash keeps the slash literal. Malformed text returns null, but an attribute
// with an unknown type or an empty value is only logged and left out. The text "/" alone gives an
// empty name.
X509_NAME* scep_x509_name_create(const char* text)
{
    if (text == nullptr || text[0] != '/') {
        scep_log(SCEP_LOG_ERROR, "Subject does not start with '/'.");
        return nullptr;
    }
    X509_NAME* name = X509_NAME_new();
    if (name == nullptr)
        return nullptr;
    // Parsing starts behind the leading slash. The position ends each round just past a separator
    // or on the terminator, so a trailing slash, as in "/CN=host/", simply ends the loop.
    size_t position = 1;
    int element = 0;
    bool joinPrevious = false;
    while (text[position] != '\0') {
        std::string type;
        // The type runs up to the first unescaped "=". Slash and plus do not end it, so "/CN/O=x"
        // yields the single type "CN/O".
        for (;;) {
            const char c = text[position];
            if (c == '\0') {
                scep_log(SCEP_LOG_ERROR,
                         "end of string encountered while processing type of subject name element #%d", element);
                X509_NAME_free(name);
                return nullptr;
            }
            // An escape consumes two characters and keeps the second. The check for the terminator
            // comes first, because stepping by two would otherwise carry the position beyond the
            // end of the string.
            if (c == '\\') {
                if (text[position + 1] == '\0') {
                    scep_log(SCEP_LOG_ERROR, "escape character at end of string");
                    X509_NAME_free(name);
                    return nullptr;
                }
                type += text[position + 1];
                position += 2;
                continue;
            }
            ++position;
            if (c == '=')
                break;
            type += c;
        }
        // Text that ends right after "=" is an error, whereas an empty value followed by a
        // separator, as in "/CN=/O=x", is merely skipped further down.
        if (text[position] == '\0') {
            scep_log(SCEP_LOG_ERROR, "end of string encountered while processing type of subject name element #%d",
                     element);
            X509_NAME_free(name);
            return nullptr;
        }
        std::string value;
        char separator = '\0';
        // The value ends at an unescaped "/" or "+", or at the end of the text. A further "=" is
        // ordinary content here, so "/CN=a=b" gives the value "a=b".
        while (text[position] != '\0') {
            const char c = text[position];
            if (c == '\\') {
                if (text[position + 1] == '\0') {
                    scep_log(SCEP_LOG_ERROR, "escape character at end of string");
                    X509_NAME_free(name);
                    return nullptr;
                }
                value += text[position + 1];
                position += 2;
                continue;
            }
            ++position;
            if (c == '/' || c == '+') {
                separator = c;
                break;
            }
            value += c;
        }
        // OBJ_txt2nid takes short names, long names and dotted object identifiers, so "CN" and
        // "commonName" lead to the same attribute.
        const int nid = OBJ_txt2nid(type.c_str());
        if (nid == NID_undef) {
            scep_log(SCEP_LOG_ERROR, "Subject Attribute %s has no known NID, skipped", type.c_str());
        } else if (value.empty()) {
            scep_log(SCEP_LOG_ERROR, "No value provided for Subject Attribute %s, skipped", type.c_str());
        } else if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC,
                                              reinterpret_cast<const unsigned char*>(value.data()),
                                              static_cast<int>(value.size()), -1, joinPrevious ? -1 : 0) != 1) {
            scep_log_openssl_err();
            X509_NAME_free(name);
            return nullptr;
        }
        // The separator that ended this element decides how the next one is added: set -1 joins
        // the previous relative distinguished name, set 0 starts a new one.
        joinPrevious = separator == '+';
        ++element;
    }
    return name;
}

// Builds a name with a single CN entry from raw text. No escapes or separators are interpreted, so
// "a/b" stays one common name, unlike in scep_x509_name_create.
X509_NAME* scep_x509_cn_name_create(const char* commonName)
{
    if (commonName == nullptr)
        return nullptr;
    X509_NAME* name = X509_NAME_new();
    if (name == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                   -1, 0) != 1) {
        X509_NAME_free(name);
        return nullptr;
    }
    return name;
}

// Returns an integer the caller must free with ASN1_INTEGER_free, or null if allocation or
// conversion fails.
ASN1_INTEGER* scep_x509_int_create(int64_t value)
{
    ASN1_INTEGER* integer = ASN1_INTEGER_new();
    if (integer != nullptr && ASN1_INTEGER_set_int64(integer, value) != 1) {
        ASN1_INTEGER_free(integer);
        return nullptr;
    }
    return integer;
}

// Wraps raw bytes as an extension value without interpreting them; the bytes must already be in
// the form the extension calls for. A length of 0 is accepted as long as data is not null. The
// caller owns the result.
X509_EXTENSION* scep_ext_create(const unsigned char* data, int length, int nid, int critical)
{
    if (data == nullptr || length < 0)
        return nullptr;
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (value == nullptr || ASN1_OCTET_STRING_set(value, data, length) != 1) {
        ASN1_OCTET_STRING_free(value);
        return nullptr;
    }
    X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, nid, critical != 0 ? 1 : 0, value);
    // The extension holds its own copy of the octets, so the temporary string is released on
    // success and failure alike.
    ASN1_OCTET_STRING_free(value);
    return extension;
}

// Appends a non-critical extension with the given raw octets and returns 1, or 0 on failure. If
// *extensions is null, OpenSSL allocates the stack, which the caller must then free.
int add_ext_octet(STACK_OF(X509_EXTENSION)** extensions, int nid, const unsigned char* data, int length)
{
    X509_EXTENSION* extension = scep_ext_create(data, length, nid, 0);
    if (extension == nullptr)
        return 0;
    const bool added = extensions != nullptr && X509v3_add_ext(extensions, extension, -1) != nullptr;
    X509_EXTENSION_free(extension);
    return added ? 1 : 0;
}

// Writes extension settings as configuration text and has OpenSSL parse it into a CONF for
// scep_x509_create. With section "v3" and key usage "digitalSignature" the text is "[v3]",
// "keyUsage=critical,digitalSignature" and "subjectKeyIdentifier=hash", one per line. The caller
// frees the result with NCONF_free; null means a rejected text or a parse failure.
CONF* create_ext_nconf(const char* section, const char* keyUsage, const char* extKeyUsage,
                       const char* basicConstraints, const char* crlDistributionPoints, const char* subjectAltName)
{
    // A line break would start a line of the caller's choosing in the configuration.
    for (const char* text : {section, keyUsage, extKeyUsage, basicConstraints, crlDistributionPoints, subjectAltName}) {
        if (HoldsLineBreak(text)) {
            scep_log(SCEP_LOG_ERROR, "Extension text holds a line break.");
            return nullptr;
        }
    }
    std::string text;
    // Without a section header the lines land in OpenSSL's "default" section, the same name
    // scep_x509_create falls back to when its section is null. Both calls must therefore be given
    // the same section.
    if (section != nullptr) {
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        text += "[" + std::string(section) + "]\n";
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
    AppendCriticalLine(text, NID_key_usage, keyUsage, "key usage requested is not marked critical.");
    AppendCriticalLine(text, NID_ext_key_usage, extKeyUsage, "ext key usage requested is not marked critical.");
    AppendCriticalLine(text, NID_basic_constraints, basicConstraints,
                       "basic constraint requested is not marked critical.");
    // Alternative names and CRL distribution points are written as given, without a forced
    // "critical,", so their criticality stays with the caller.
    if (!Empty(subjectAltName))
        text += std::string(OBJ_nid2sn(NID_subject_alt_name)) + "=" + subjectAltName + "\n";
    if (!Empty(crlDistributionPoints))
        text += std::string(OBJ_nid2sn(NID_crl_distribution_points)) + "=" + crlDistributionPoints + "\n";
    // Written in every case, so certificates built from this configuration carry a subject key
    // identifier. scep_x509_sign_cert looks for it in the issuer before it adds an authority key
    // identifier.
    text += std::string(OBJ_nid2sn(NID_subject_key_identifier)) + "=hash\n";

    CONF* configuration = NCONF_new(nullptr);
    // The memory BIO reads straight from the string's buffer rather than copying it, so text must
    // stay unchanged until the BIO is freed.
    BIO* input = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    long errorLine = 0;
    if (configuration == nullptr || input == nullptr || NCONF_load_bio(configuration, input, &errorLine) != 1) {
        NCONF_free(configuration);
        configuration = nullptr;
    }
    BIO_free(input);
    return configuration;
}

// Builds and signs a PKCS#10 request that the caller releases with p10_enrollment_request_destroy.
// Key, subject and a known hash are required. Null or empty key usages fall back to the library
// defaults; the remaining extensions are added only when asked for. A failed step ends in null
// with the partial request and the extension stack freed.
X509_REQ* p10_enrollment_request_new(EVP_PKEY* key, int hashId, X509_NAME* subject, const char* challengePassword,
                                     const scep_authz_t* authz, const char* keyUsage, const char* extKeyUsage,
                                     const char* basicConstraints, uint64_t validity, bool addSubjectKeyId,
                                     const char* subjectAltName)
{
    const EVP_MD* md = scep_hashalg(hashId);
    X509_REQ* request = nullptr;
    STACK_OF(X509_EXTENSION)* extensions = nullptr;
    bool ok = false;
    do {
        if (md == nullptr || key == nullptr || subject == nullptr)
            break;
        request = X509_REQ_new();
        // Version 0 is the encoding of PKCS#10 version 1. The public key has to be in place before
        // the extensions are made, because "hash" for the subject key identifier is computed from
        // the key in this request.
        if (request == nullptr || X509_REQ_set_version(request, 0) != 1 || X509_REQ_set_pubkey(request, key) != 1 ||
            X509_REQ_set_subject_name(request, subject) != 1)
            break;
        X509V3_CTX context;
        X509V3_set_ctx(&context, nullptr, nullptr, request, nullptr, 0);
        extensions = sk_X509_EXTENSION_new_null();
        if (extensions == nullptr ||
            !AddConfExtension(&extensions, &context, NID_key_usage, Empty(keyUsage) ? SCEP_DEFAULT_KEY_USAGE : keyUsage) ||
            !AddConfExtension(&extensions, &context, NID_ext_key_usage,
                              Empty(extKeyUsage) ? SCEP_DEFAULT_EXT_KEY_USAGE : extKeyUsage))
            break;
        if (!Empty(basicConstraints) &&
            !AddConfExtension(&extensions, &context, NID_basic_constraints, basicConstraints))
            break;
        if (authz != nullptr && add_auth_ext(&extensions, authz) != 1)
            break;
        // A validity of 0 means no extension. Otherwise the bare integer octets form the value,
        // without an INTEGER tag or length: 365 is 0x016D and is stored as the two octets 01 6D.
        if (validity != 0) {
            unsigned char octets[9];
            const int count = ContentOctets(validity, octets);
            if (add_ext_octet(&extensions, scep_oids[SCEP_OID_VALIDITY], octets, count) != 1) {
                scep_log(SCEP_LOG_ERROR, "Couldn't create validity period extension");
                scep_log_openssl_err();
                scep_log(SCEP_LOG_ERROR, "failed to generate certificate request");
                // This branch returns directly so that its own message comes before the general
                // one. It therefore has to free the request and the stack itself instead of
                // relying on the cleanup after the loop.
                X509_REQ_free(request);
                sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
                return nullptr;
            }
        }
        if (addSubjectKeyId && !AddConfExtension(&extensions, &context, NID_subject_key_identifier, "hash")) {
            scep_log(SCEP_LOG_ERROR, "error creating NID_subject_key_identifier extension");
            scep_log_openssl_err();
            scep_log(SCEP_LOG_ERROR, "failed to generate certificate request");
            X509_REQ_free(request);
            sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
            return nullptr;
        }
        if (!Empty(subjectAltName) &&
            !AddConfExtension(&extensions, &context, NID_subject_alt_name, subjectAltName))
            break;
        // The extensions are encoded into one request attribute, so the stack remains ours and is
        // freed below even on success.
        if (X509_REQ_add_extensions(request, extensions) != 1)
            break;
        if (challengePassword != nullptr &&
            X509_REQ_add1_attr_by_NID(request, NID_pkcs9_challengePassword, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(challengePassword),
                                      static_cast<int>(std::strlen(challengePassword))) != 1)
            break;
        // Signing comes last because the signature covers the subject, key and attributes; a later
        // change to them would invalidate it. X509_REQ_sign returns the signature size, so zero or
        // less means failure.
        if (X509_REQ_sign(request, key, md) <= 0)
            break;
        ok = true;
    } while (false);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    if (!ok) {
        scep_log_openssl_err();
        scep_log(SCEP_LOG_ERROR, "failed to generate certificate request");
        X509_REQ_free(request);
        return nullptr;
    }
    return request;
}

void p10_enrollment_request_destroy(X509_REQ* request) { X509_REQ_free(request); }

// Encodes the complete signed request as DER and passes it to scep_fingerprint. Since the
// signature is part of the input, two requests with the same key and subject can have different
// fingerprints.
char* p10_fingerprint(X509_REQ* request, int hashId)
{
    if (request == nullptr)
        return nullptr;
    // Starting from null makes i2d_X509_REQ allocate the buffer, which is why OPENSSL_free
    // releases it.
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request, &der);
    if (length <= 0)
        return nullptr;
    char* text = scep_fingerprint(der, static_cast<unsigned>(length), hashId);
    OPENSSL_free(der);
    return text;
}

// Builds a version 3 certificate without issuer or signature; scep_x509_sign_cert must complete
// it. Serial, subject and key are copied or referenced by OpenSSL, so the caller keeps its own.
// With a configuration the extensions come from the named section, without one only a subject key
// identifier is added. The authz extension follows in either case if given.
X509* scep_x509_create(ASN1_INTEGER* serial, X509_NAME* subject, EVP_PKEY* key, long validitySeconds,
                       const scep_authz_t* authz, CONF* configuration, const char* section)
{
    if (subject == nullptr || serial == nullptr || key == nullptr)
        return nullptr;
    X509* cert = X509_new();
    // Doubles as the error flag: each failing step sets its message and breaks, and a null value
    // after the loop means success.
    const char* failure = nullptr;
    do {
        if (cert == nullptr) {
            failure = "error creating X509 certificate";
            break;
        }
        if (X509_set_version(cert, X509_VERSION_3) != 1) {
            failure = "error setting cert version";
            break;
        }
        if (X509_set_serialNumber(cert, serial) != 1) {
            failure = "error setting serial";
            break;
        }
        if (X509_set_subject_name(cert, subject) != 1) {
            failure = "error setting subject";
            break;
        }
        if (X509_set_pubkey(cert, key) != 1) {
            failure = "error setting public key";
            break;
        }
        if (X509_gmtime_adj(X509_getm_notBefore(cert), 0) == nullptr) {
            failure = "error setting begin time";
            break;
        }
        // The end is counted in seconds from now, and 0 stands for one hour (3600).
        if (X509_gmtime_adj(X509_getm_notAfter(cert), validitySeconds != 0 ? validitySeconds : 3600) == nullptr) {
            failure = "error setting end time";
            break;
        }
        X509V3_CTX context;
        // The certificate is passed as the subject so that "hash" can read its public key, which
        // is why the key is set earlier.
        X509V3_set_ctx(&context, nullptr, cert, nullptr, nullptr, 0);
        if (configuration != nullptr) {
            // Lets extension values refer to other sections of the same configuration.
            X509V3_set_nconf(&context, configuration);
            if (X509V3_EXT_add_nconf(configuration, &context, section != nullptr ? section : "default", cert) != 1) {
                failure = "error setting extensions";
                break;
            }
        } else {
            X509_EXTENSION* keyId = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_key_identifier, "hash");
            const bool added = keyId != nullptr && X509_add_ext(cert, keyId, -1) == 1;
            X509_EXTENSION_free(keyId);
            if (!added) {
                failure = "error creating NID_subject_key_identifier extension";
                break;
            }
        }
        if (authz != nullptr && add_auth_cert_ext(cert, authz) != 1) {
            failure = "error setting authz extension";
            break;
        }
    } while (false);
    if (failure != nullptr) {
        scep_log(SCEP_LOG_ERROR, "%s", failure);
        scep_log_openssl_err();
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Completes a certificate with issuer name, authority key identifier and signature. Bad arguments
// return -1 and failed steps SCEP_FAILURE, so compare the result with SCEP_SUCCESS rather than
// testing for one failure value. The key must be the issuer's private key. Call it once per
// certificate, since each call appends another authority key identifier.
int scep_x509_sign_cert(X509* cert, X509* issuerCert, EVP_PKEY* key, int hashId)
{
    if (cert == nullptr || issuerCert == nullptr || key == nullptr || hashId == 0)
        return -1;
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) != 1) {
        scep_log(SCEP_LOG_ERROR, "error setting issuer");
        return SCEP_FAILURE;
    }
    // The authority key identifier is copied from the issuer's subject key identifier. For a
    // self-signed certificate the issuer is cert itself, so that extension has to be present
    // before this call.
    if (X509_get_ext_by_NID(issuerCert, NID_subject_key_identifier, -1) >= 0) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuerCert, cert, nullptr, nullptr, 0);
        // "always": the key identifier is wanted even where the certificate is its own issuer.
        X509_EXTENSION* authorityKeyId =
            X509V3_EXT_conf_nid(nullptr, &context, NID_authority_key_identifier, "keyid:always");
        if (authorityKeyId == nullptr) {
            scep_log(SCEP_LOG_ERROR, "error creating NID_authority_key_identifier extension");
            return SCEP_FAILURE;
        }
        const bool added = X509_add_ext(cert, authorityKeyId, -1) == 1;
        X509_EXTENSION_free(authorityKeyId);
        if (!added) {
            scep_log(SCEP_LOG_ERROR, "Failed to add authority keyif extension to cert");
            return SCEP_FAILURE;
        }
    } else {
        scep_log(SCEP_LOG_WARNING, "issuer cert does not have subject-keyid, so don't set auth-keyid\n");
    }
    const EVP_MD* md = scep_hashalg(hashId);
    if (md == nullptr || X509_sign(cert, key, md) <= 0) {
        scep_log(SCEP_LOG_ERROR, "error signing certificate");
        return SCEP_FAILURE;
    }
    return SCEP_SUCCESS;
}

// Creates a certificate and signs it with its own key by passing it as its own issuer. The caller
// owns the result; on failure the half-made certificate is freed and null is returned.
X509* scep_x509_selfsigned_create(ASN1_INTEGER* serial, X509_NAME* subject, EVP_PKEY* key, long validitySeconds,
                                  int hashId, CONF* configuration, const char* section)
{
    X509* cert = scep_x509_create(serial, subject, key, validitySeconds, nullptr, configuration, section);
    if (cert == nullptr)
        return nullptr;
    if (scep_x509_sign_cert(cert, cert, key, hashId) != SCEP_SUCCESS) {
        scep_log(SCEP_LOG_ERROR, "error signing certificate");
        scep_log_openssl_err();
        X509_free(cert);
        return nullptr;
    }
    // OpenSSL computes a certificate's purposes only once it is signed.
    if (X509_check_purpose(cert, -1, 0) != 1) {
        scep_log(SCEP_LOG_ERROR, "Could not check purpose of cert");
        scep_log_openssl_err();
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// The algorithm is stored unchecked; scep_p10_fingerprint refuses to work while it is 0.
int scep_request_fp_alg_set(scep_request_t* request, int hashId)
{
    if (request == nullptr)
        return SCEP_FAILURE;
    request->fingerprintAlg = hashId;
    return SCEP_SUCCESS;
}

// Both pointers are stored without taking a reference or freeing earlier ones, so they must
// outlive their use by the request. A null certificate is allowed: scep_request_p7_wrap then makes
// a self-signed one for the key.
int scep_request_p7_siginfo_set(scep_request_t* request, EVP_PKEY* key, X509* cert)
{
    if (request == nullptr || key == nullptr)
        return SCEP_FAILURE;
    if (cert != nullptr && X509_check_private_key(cert, key) != 1) {
        // The mismatch is reported by our own message, so OpenSSL's entry is removed before it can
        // surface in a later, unrelated error log.
        ERR_clear_error();
        scep_log(SCEP_LOG_ERROR, "Cert does not match key");
        return SCEP_FAILURE;
    }
    request->signerKey = key;
    request->signerCert = cert;
    return SCEP_SUCCESS;
}

EVP_PKEY* scep_request_p7_sigkeypair_get(const scep_request_t* request)
{
    return request != nullptr ? request->signerKey : nullptr;
}

X509* scep_request_p7_sigcert_get(const scep_request_t* request)
{
    return request != nullptr ? request->signerCert : nullptr;
}

// Takes a copy of exactly length bytes, so the text need not be terminated. An identifier set here
// before wrapping keeps scep_request_p7_wrap from deriving one from the PKCS#10 request.
int scep_request_p7_transid_set(scep_request_t* request, const char* text, int length)
{
    if (request == nullptr || text == nullptr || length <= 0)
        return SCEP_FAILURE;
    // Terminated here whatever the caller counted.
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr)
        return SCEP_FAILURE;
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    std::free(request->transactionId);
    request->transactionId = copy;
    return SCEP_SUCCESS;
}

// Stores the pointer without freeing the previous request. Null is accepted and makes the next
// scep_request_p7_wrap build a new request from the other fields.
int scep_request_p10_request_set(scep_request_t* request, X509_REQ* pkcs10)
{
    if (request == nullptr)
        return SCEP_FAILURE;
    request->pkcs10 = pkcs10;
    return SCEP_SUCCESS;
}

X509_REQ* scep_request_p10_request_get(const scep_request_t* request)
{
    return request != nullptr ? request->pkcs10 : nullptr;
}

// Takes ownership of name on success and frees the earlier subject. On failure the name still
// belongs to the caller, as the cleanup in scep_re_enroll_quick relies on.
int scep_request_p10_subject_x509_name_set(scep_request_t* request, X509_NAME* name)
{
    if (request == nullptr || name == nullptr)
        return SCEP_FAILURE;
    X509_NAME_free(request->subject);
    request->subject = name;
    return SCEP_SUCCESS;
}

int scep_request_p10_subject_name_set(scep_request_t* request, const char* text)
{
    // The text is parsed only when there is a request to receive the name, so a null request
    // cannot leak it; the setter then cannot fail and takes ownership.
    X509_NAME* name = request != nullptr ? scep_x509_name_create(text) : nullptr;
    return name != nullptr ? scep_request_p10_subject_x509_name_set(request, name) : SCEP_FAILURE;
}

int scep_request_p10_common_name_set(scep_request_t* request, const char* commonName)
{
    X509_NAME* name = request != nullptr ? scep_x509_cn_name_create(commonName) : nullptr;
    return name != nullptr ? scep_request_p10_subject_x509_name_set(request, name) : SCEP_FAILURE;
}

int scep_request_p10_challenge_password_set(scep_request_t* request, const char* text)
{
    // The copy is made before the old password is touched, so a failed allocation or null text
    // leaves the old one in place.
    char* copy = request != nullptr ? CopyString(text) : nullptr;
    if (copy == nullptr)
        return SCEP_FAILURE;
    if (request->challengePassword != nullptr) {
        // Wiped before release, because free alone would leave the old password readable in the
        // heap. OPENSSL_cleanse is not optimised away as a plain memset could be.
        OPENSSL_cleanse(request->challengePassword, std::strlen(request->challengePassword));
        std::free(request->challengePassword);
    }
    request->challengePassword = copy;
    return SCEP_SUCCESS;
}

namespace {
// Shared setter for the plain text fields, selected by member pointer. The old text is freed only
// after the new copy exists, so failure changes nothing. Null text is refused.
int SetText(scep_request_t* request, char* scep_request_t::*field, const char* text)
{
    char* copy = request != nullptr ? CopyString(text) : nullptr;
    if (copy == nullptr)
        return SCEP_FAILURE;
    std::free(request->*field);
    request->*field = copy;
    return SCEP_SUCCESS;
}
} // namespace

int scep_request_p10_basic_constraints_set(scep_request_t* request, const char* text)
{
    return SetText(request, &scep_request_t::basicConstraints, text);
}

// The value goes into the PKCS#10 request as an extension; 0 leaves the extension out.
int scep_request_p10_validity_set(scep_request_t* request, uint64_t value)
{
    if (request == nullptr)
        return SCEP_FAILURE;
    request->validity = value;
    return SCEP_SUCCESS;
}

int scep_request_p10_usage_set(scep_request_t* request, const char* text)
{
    return SetText(request, &scep_request_t::keyUsage, text);
}

int scep_request_p10_xusage_set(scep_request_t* request, const char* text)
{
    return SetText(request, &scep_request_t::extKeyUsage, text);
}

// Stores a borrowed pointer and frees nothing. This key goes into the PKCS#10 request and signs
// it, while the key of the outer message is set separately by scep_request_p7_siginfo_set.
int scep_request_p10_keypair_set(scep_request_t* request, EVP_PKEY* key)
{
    if (request == nullptr)
        return SCEP_FAILURE;
    request->keyPair = key;
    return SCEP_SUCCESS;
}

EVP_PKEY* scep_request_p10_keypair_get(const scep_request_t* request)
{
    return request != nullptr ? request->keyPair : nullptr;
}

// Works on the enrolment key pair, not on the signer key, and returns null until one is set.
char* scep_request_keyhash_md5_get(const scep_request_t* request)
{
    return request != nullptr && request->keyPair != nullptr ? key_fingerprint(request->keyPair, SCEP_HASH_MD5)
                                                             : nullptr;
}

// Needs an algorithm from scep_request_fp_alg_set and an existing PKCS#10 request, either set by
// the caller or built by scep_request_p7_wrap.
char* scep_p10_fingerprint(const scep_request_t* request)
{
    if (request == nullptr || request->fingerprintAlg == 0) {
        scep_log(SCEP_LOG_ERROR, "No hash algorithm type specified in scep_key_fingerprint.");
        return nullptr;
    }
    if (request->pkcs10 == nullptr) {
        scep_log(SCEP_LOG_ERROR, "No pkcs#10 request found.");
        return nullptr;
    }
    return p10_fingerprint(request->pkcs10, request->fingerprintAlg);
}

// Hands out a copy of the wrapped message, so the caller's buffer is independent of the request.
// An empty message counts as failure, and length is written only on success.
int scep_request_p7_get(const scep_request_t* request, unsigned char** out, uint32_t* length)
{
    if (request == nullptr || out == nullptr || length == nullptr || request->message == nullptr ||
        request->messageLength == 0)
        return SCEP_FAILURE;
    *out = static_cast<unsigned char*>(memdup(request->message, static_cast<int>(request->messageLength)));
    if (*out == nullptr)
        return SCEP_FAILURE;
    *length = request->messageLength;
    return SCEP_SUCCESS;
}

// Checks the request, fills its gaps and wraps it for sending. What it creates stays in the
// request, even on failure, and is reused by the next call: polling with SCEP_MSG_GETCERTINITIAL
// after SCEP_MSG_PKCSREQ keeps the same PKCS#10 request, transaction identifier and signer. Later
// changes to the subject or usages therefore have no effect while pkcs10 is set.
int scep_request_p7_wrap(scep_request_t* request, int messageType)
{
    if (request == nullptr)
        return SCEP_FAILURE;
    if (messageType != SCEP_MSG_PKCSREQ && messageType != SCEP_MSG_GETCERTINITIAL) {
        scep_log(SCEP_LOG_ERROR, "Bad request-type.");
        return SCEP_FAILURE;
    }
    if (request->requestKind != SCEP_REQUEST_ENROLL) {
        scep_log(SCEP_LOG_ERROR, "Passed in a request that is not an enrollment request.");
        return SCEP_FAILURE;
    }
    if (scep_enccert_get(request->bundle) == nullptr) {
        scep_log(SCEP_LOG_ERROR, "scep_enroll needs an encryption cert.");
        return SCEP_FAILURE;
    }
    if (request->hashAlg == 0 || request->encAlg == 0) {
        scep_log(SCEP_LOG_ERROR, "Encryption or signature algorithm not provided.");
        return SCEP_FAILURE;
    }
    // Subject, challenge password and key pair are required only here; a request that already has
    // its PKCS#10 needs none of them.
    if (request->pkcs10 == nullptr) {
        if (request->subject == nullptr || request->challengePassword == nullptr || request->keyPair == nullptr)
            return SCEP_FAILURE;
        request->pkcs10 = p10_enrollment_request_new(
            request->keyPair, request->hashAlg, request->subject, request->challengePassword, request->pkcs10Authz,
            request->keyUsage, request->extKeyUsage, request->basicConstraints, request->validity, false, nullptr);
        if (request->pkcs10 == nullptr)
            return SCEP_FAILURE;
    }
    // Recorded in the request because scep_enrollment_analyze_response later accepts only these
    // two types.
    request->messageType = messageType;
    // Comes after the PKCS#10 step, because the identifier is derived from that request.
    if (request->transactionId == nullptr) {
        request->transactionId = scep_transaction_id_create(request->pkcs10);
        if (request->transactionId == nullptr)
            return SCEP_FAILURE;
    }
    if (request->signerKey == nullptr)
        return SCEP_FAILURE;
    if (request->signerCert == nullptr) {
        // The serial: the transaction identifier's first 32 characters as one big-endian number.
        const size_t digits = std::min<size_t>(std::strlen(request->transactionId), 32);
        // The characters' byte values are used, not the digits they may spell: "3A" is the bytes
        // 33 41, so the serial would be 0x3341, or 13121. At most 32 characters keep it within 256
        // bits.
        BIGNUM* number = BN_bin2bn(reinterpret_cast<const unsigned char*>(request->transactionId),
                                   static_cast<int>(digits), nullptr);
        ASN1_INTEGER* serial = number != nullptr ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
        BN_free(number);
        // The signer certificate takes its subject from the PKCS#10 request rather than from
        // request->subject, which may be unset when the caller supplied the PKCS#10 directly.
        X509_NAME* subject = X509_NAME_dup(X509_REQ_get_subject_name(request->pkcs10));
        X509* signer = serial != nullptr && subject != nullptr
                           ? scep_x509_selfsigned_create(serial, subject, request->signerKey, SCEP_SIGNER_CERT_SECONDS,
                                                         request->hashAlg, nullptr, nullptr)
                           : nullptr;
        ASN1_INTEGER_free(serial);
        X509_NAME_free(subject);
        if (signer == nullptr)
            return SCEP_FAILURE;
        request->signerCert = signer;
    }
    if (pkcs7_wrap(request) != SCEP_SUCCESS) {
        scep_log(SCEP_LOG_ERROR, "PKCS7 Wrapping failed.");
        return SCEP_FAILURE;
    }
    return SCEP_SUCCESS;
}

// Enrols with a newly generated RSA key, used both for the PKCS#10 request and as signer of the
// outer message. Returns a wrapped request, or null with the pieces made so far released. On
// success the key is reachable through scep_request_p10_keypair_get.
scep_request_t* scep_enroll_quick(const char* subjectText, int keyBits, int hashAlg, int encAlg,
                                  scep_cert_bundle_t* bundle, const char* challengePassword)
{
    if (Empty(challengePassword)) {
        scep_log(SCEP_LOG_ERROR, "No challenge password given.");
        return nullptr;
    }
    scep_request_t* request = scep_request_new(hashAlg, encAlg, bundle);
    if (request == nullptr)
        return nullptr;
    EVP_PKEY* key = nullptr;
    // The chain stops at the first failure, so the comparatively slow key generation runs only
    // once subject and password have been accepted.
    bool ok = !Empty(subjectText) && scep_request_p10_subject_name_set(request, subjectText) == SCEP_SUCCESS &&
              scep_request_p10_challenge_password_set(request, challengePassword) == SCEP_SUCCESS &&
              (key = rsa_keypair_new(keyBits)) != nullptr;
    if (ok) {
        request->keyPair = key;
        request->signerKey = key;
        ok = scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ) == SCEP_SUCCESS;
    }
    if (!ok) {
        // These pointers are read from the request and so must be released before it is destroyed.
        // The certificate can be freed here because in this function it comes only from
        // scep_request_p7_wrap.
        X509_free(request->signerCert);
        X509_REQ_free(request->pkcs10);
        scep_request_destroy(request);
        keypair_destroy(key);
        return nullptr;
    }
    return request;
}

// Enrols again under the subject of an existing certificate, with the old key in the new PKCS#10
// request and the old certificate as signer. No key or signer certificate is generated. The caller
// keeps ownership of oldCert and oldKey, which the request only points to.
scep_request_t* scep_re_enroll_quick(X509* oldCert, EVP_PKEY* oldKey, int hashAlg, int encAlg,
                                     scep_cert_bundle_t* bundle, const char* challengePassword)
{
    if (Empty(challengePassword)) {
        scep_log(SCEP_LOG_ERROR, "No challenge password given.");
        return nullptr;
    }
    if (oldCert == nullptr || oldKey == nullptr)
        return nullptr;
    scep_request_t* request = scep_request_new(hashAlg, encAlg, bundle);
    if (request == nullptr)
        return nullptr;
    X509_NAME* subject = X509_NAME_dup(X509_get_subject_name(oldCert));
    bool ok = subject != nullptr && scep_request_p10_subject_x509_name_set(request, subject) == SCEP_SUCCESS;
    // The setter did not take the name, so it is freed here; after success it belongs to the
    // request and must not be freed separately.
    if (!ok)
        X509_NAME_free(subject);
    ok = ok && scep_request_p10_challenge_password_set(request, challengePassword) == SCEP_SUCCESS &&
         scep_request_p10_keypair_set(request, oldKey) == SCEP_SUCCESS &&
         scep_request_p7_siginfo_set(request, oldKey, oldCert) == SCEP_SUCCESS &&
         scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ) == SCEP_SUCCESS;
    if (!ok) {
        // Only the PKCS#10 request was made here. Unlike in scep_enroll_quick, the signer
        // certificate and key are the caller's and are left alone.
        X509_REQ_free(request->pkcs10);
        scep_request_destroy(request);
        return nullptr;
    }
    return request;
}

// Finds the issued certificate in the stored reply by matching the public key of the PKCS#10
// request, so other certificates in the reply, such as a CA's, are passed over. Returns null if
// the request was not wrapped as an enrolment or no reply content is stored.
X509* scep_enrollment_analyze_response(const scep_request_t* request)
{
    if (request == nullptr ||
        (request->messageType != SCEP_MSG_PKCSREQ && request->messageType != SCEP_MSG_GETCERTINITIAL)) {
        scep_log(SCEP_LOG_ERROR, "Wrong request type.");
        return nullptr;
    }
    // This accessor returns a pointer owned by the PKCS#10 request, so the key must not be freed
    // here.
    EVP_PKEY* key = request->pkcs10 != nullptr ? X509_REQ_get0_pubkey(request->pkcs10) : nullptr;
    if (key == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Could not find public key in p10req.");
        return nullptr;
    }
    return request->replyContent != nullptr ? find_p7_cert_by_key(request->replyContent, key) : nullptr;
}

// Compares the first organisational unit of the name with the expected text, exactly and with
// case. A name without such a unit gives -1 from OpenSSL and counts as no match, and further units
// are not looked at.
bool scep_name_is_ra(const X509_NAME* name)
{
    if (name == nullptr)
        return false;
    char unit[1024];
    if (X509_NAME_get_text_by_NID(name, NID_organizationalUnitName, unit, sizeof(unit)) < 0)
        return false;
    return std::strcmp(unit, kRaUnitName) == 0;
}
