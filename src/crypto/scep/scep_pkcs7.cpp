/*
 * Turns a request record into a SCEP message and the CA's reply into a status and decrypted
 * content. Outgoing, pkcs7_wrap encodes the content for the message type, encrypts it for the
 * bundle's encryption certificate and lets pkcs7_wrap_data sign the envelope together with the
 * SCEP attributes. Incoming, pkcs7_unwrap_and_verify checks the signature, then the attributes,
 * and only then decrypts. Both directions share the record: the reply must repeat its
 * transactionId and senderNonce, so these have to stay unchanged between sending and reading.
 * Helpers manage nonces, attributes and the reference-counted authorization blob.
 */
#include "crypto/scep/scep_pkcs7.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_logging.h"
#include "crypto/scep/scep_request.h"
#include "crypto/scep/scep_transport.h"

namespace {

// Both names must hold an entry, on the way in and on the way out.
int IssuerAndSubjectCallback(int operation, ASN1_VALUE** value, const ASN1_ITEM*, void*)
{
    // The callback is also run for operations such as creating and freeing, when the names may
    // still be empty. Those must pass, or the structure could not even be allocated.
    if (operation != ASN1_OP_D2I_POST && operation != ASN1_OP_I2D_PRE)
        return 1;
    const auto* pair = reinterpret_cast<const PKCS7_ISSUER_AND_SUBJECT*>(*value);
    return pair != nullptr && pair->issuer != nullptr && pair->subject != nullptr &&
                   X509_NAME_entry_count(pair->issuer) > 0 && X509_NAME_entry_count(pair->subject) > 0
               ? 1
               : 0;
}

// A decimal text, all of it; -1 for anything else.
long ParseDecimal(const unsigned char* text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    // strtol reports overflow only through errno and does not reset it, so an old value has to be
    // cleared first.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(reinterpret_cast<const char*>(text), &end, 10);
    // The whole text must be used up: "3" gives 3, "3x" gives -1. The int range keeps the later
    // casts to int32_t exact. A text such as "-2" passes as -2, so callers still check the range
    // they accept.
    if (errno != 0 || end == nullptr || *end != '\0' || value < INT_MIN || value > INT_MAX)
        return -1;
    return value;
}

// The signed data's content octets, when it has any.
ASN1_OCTET_STRING* SignedContent(PKCS7* p7)
{
    // The type is tested before d.sign is read because d is a union whose valid member depends on
    // the type. The same holds for contents->d.data below. Empty content counts as none, and the
    // result still belongs to p7.
    if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr)
        return nullptr;
    PKCS7* contents = p7->d.sign->contents;
    if (contents == nullptr || !PKCS7_type_is_data(contents) || contents->d.data == nullptr ||
        ASN1_STRING_length(contents->d.data) <= 0)
        return nullptr;
    return contents->d.data;
}

// Copies what a memory BIO has collected. BIO_get_mem_data only lends a pointer into the BIO, so
// the copy is what survives BIO_free; it is released with std::free. length is nonzero only
// together with a non-null result.
unsigned char* CopyBioData(BIO* bio, int& length)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    length = 0;
    if (size <= 0 || size > INT_MAX)
        return nullptr;
    auto* copy = static_cast<unsigned char*>(memdup(data, static_cast<int>(size)));
    if (copy != nullptr)
        length = static_cast<int>(size);
    return copy;
}

// Wraps the blob for use as an extension: the value is itself a DER OCTET STRING. The bytes 01 02
// 03 become 04 03 01 02 03, and AuthzFromExtension expects this inner layer when reading.
X509_EXTENSION* AuthzExtension(const scep_authz_t* blob)
{
    if (blob == nullptr || blob->data == nullptr)
        return nullptr;
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OCTET_STRING(blob->data, &der);
    if (length <= 0)
        return nullptr;
    X509_EXTENSION* extension = scep_ext_create(der, length, blob->nid, blob->critical);
    // i2d allocated this buffer, so it goes back through OPENSSL_free and not std::free.
    OPENSSL_free(der);
    return extension;
}

// The way back from AuthzExtension: takes the extension value, decodes the inner OCTET STRING and
// builds a new blob from its bytes and the critical flag. The caller owns the blob; null comes
// back when there is no extension or the inner layer does not decode.
scep_authz_t* AuthzFromExtension(X509_EXTENSION* extension)
{
    if (extension == nullptr)
        return nullptr;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    const unsigned char* cursor = ASN1_STRING_get0_data(value);
    ASN1_OCTET_STRING* inner = d2i_ASN1_OCTET_STRING(nullptr, &cursor, ASN1_STRING_length(value));
    if (inner == nullptr)
        return nullptr;
    // scep_authz_create copies the bytes, so inner can be freed right after.
    scep_authz_t* blob = scep_authz_create(ASN1_STRING_get0_data(inner), ASN1_STRING_length(inner),
                                           X509_EXTENSION_get_critical(extension));
    ASN1_OCTET_STRING_free(inner);
    return blob;
}

// The DER of the content pkcs7_wrap envelopes; 0 on failure (logged where the
// failure is more than a missing requirement).
int WriteInnerContent(const scep_request_t* request, BIO* content)
{
    X509* encCert = scep_enccert_get(request->bundle);
    switch (request->messageType) {
    case SCEP_MSG_PKCSREQ:
        if (request->pkcs10 == nullptr)
            return 0;
        if (i2d_X509_REQ_bio(content, request->pkcs10) != 1) {
            scep_log(SCEP_LOG_ERROR, "error writing certificate request in bio");
            return 0;
        }
        return 1;
    case SCEP_MSG_GETCERTINITIAL: {
        if (request->pkcs10 == nullptr || encCert == nullptr)
            return 0;
        // The structure starts with names of its own, and X509_NAME_set replaces them with copies,
        // so the certificate and the PKCS#10 keep theirs. The pair names the enrollment by the
        // issuer of the encryption certificate and the subject that was requested.
        PKCS7_ISSUER_AND_SUBJECT* pair = PKCS7_ISSUER_AND_SUBJECT_new();
        if (pair == nullptr || X509_NAME_set(&pair->issuer, X509_get_issuer_name(encCert)) != 1 ||
            X509_NAME_set(&pair->subject, X509_REQ_get_subject_name(request->pkcs10)) != 1) {
            scep_log(SCEP_LOG_ERROR, "error setting GetCertInitial data");
            PKCS7_ISSUER_AND_SUBJECT_free(pair);
            return 0;
        }
        // Encoding runs IssuerAndSubjectCallback first, so a request with an empty subject or
        // issuer name fails here instead of being sent.
        const int written = ASN1_item_i2d_bio(ASN1_ITEM_rptr(PKCS7_ISSUER_AND_SUBJECT), content, pair);
        PKCS7_ISSUER_AND_SUBJECT_free(pair);
        if (written != 1) {
            scep_log(SCEP_LOG_ERROR, "error writing GetCertInitial data in bio");
            return 0;
        }
        return 1;
    }
    case SCEP_MSG_GETCERT:
    case SCEP_MSG_GETCRL: {
        // 0 marks a serial that was never set, so a certificate whose serial really is 0 cannot be
        // asked for.
        if (request->messageType == SCEP_MSG_GETCERT && request->serial == 0) {
            scep_log(SCEP_LOG_ERROR, "Getcert needs a serial number and none set.");
            return 0;
        }
        if (encCert == nullptr)
            return 0;
        PKCS7_ISSUER_AND_SERIAL* pair = PKCS7_ISSUER_AND_SERIAL_new();
        if (pair == nullptr || X509_NAME_set(&pair->issuer, X509_get_issuer_name(encCert)) != 1) {
            PKCS7_ISSUER_AND_SERIAL_free(pair);
            return 0;
        }
        // A GetCRL message has the same issuer and serial form but no certificate in mind, so
        // request->serial is ignored and 1 is sent.
        const int64_t serial = request->messageType == SCEP_MSG_GETCERT ? request->serial : 1;
        if (ASN1_INTEGER_set_int64(pair->serial, serial) != 1) {
            scep_log(SCEP_LOG_ERROR, "error converting serial");
            PKCS7_ISSUER_AND_SERIAL_free(pair);
            return 0;
        }
        const int written = ASN1_item_i2d_bio(ASN1_ITEM_rptr(PKCS7_ISSUER_AND_SERIAL), content, pair);
        PKCS7_ISSUER_AND_SERIAL_free(pair);
        if (written != 1) {
            scep_log(SCEP_LOG_ERROR, "error writing GetCert data in bio");
            return 0;
        }
        return 1;
    }
    // No message type has been set; this ends without a log entry.
    case -1:
        return 0;
    default:
        scep_log(SCEP_LOG_ERROR, "flush failed.");
        return 0;
    }
}

// Step 2 of reading a reply: the attributes checked against the request.
bool CheckReplyAttributes(PKCS7* p7, scep_request_t* request)
{
    // The first signer's signed attributes are the ones read. The count is tested first, which
    // also rejects a message without signers that pkcs7_check_signature let through as
    // certificates-only.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (sk_PKCS7_SIGNER_INFO_num(signers) <= 0) {
        scep_log(SCEP_LOG_ERROR, "No signer info in pkcs7");
        scep_log(SCEP_LOG_ERROR, "no attributes found");
        return false;
    }
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(sk_PKCS7_SIGNER_INFO_value(signers, 0));
    if (sk_X509_ATTRIBUTE_num(attributes) <= 0) {
        scep_log(SCEP_LOG_ERROR, "no attributes found");
        return false;
    }

    unsigned char* value = nullptr;
    // For a printable string the length counts the added terminator. An id of 40 characters gives
    // 41, hence the length - 1 in the comparison below.
    int length = scep_attribute_get(attributes, scep_oids[SCEP_OID_TRANS_ID], V_ASN1_PRINTABLESTRING, &value);
    if (length <= 0) {
        scep_log(SCEP_LOG_ERROR, "cannot find transId");
        return false;
    }
    scep_log(SCEP_LOG_DEBUG, "reply transaction id: %s", value);
    // The lengths are compared before the bytes, so an id that merely begins with ours does not
    // match. A record without a transaction id never matches.
    const bool sameId = request->transactionId != nullptr &&
                        std::strlen(request->transactionId) == static_cast<size_t>(length - 1) &&
                        std::memcmp(request->transactionId, value, static_cast<size_t>(length - 1)) == 0;
    std::free(value);
    if (!sameId) {
        scep_log(SCEP_LOG_ERROR, "transaction id mismatch");
        return false;
    }

    value = nullptr;
    if (scep_attribute_get(attributes, scep_oids[SCEP_OID_MESSAGE_TYPE], V_ASN1_PRINTABLESTRING, &value) <= 0) {
        scep_log(SCEP_LOG_ERROR, "cannot find messageType");
        return false;
    }
    // Anything but a CertRep is refused; a value that is no number gives -1 and fails the same
    // test.
    const long messageType = ParseDecimal(value);
    std::free(value);
    if (messageType != SCEP_MSG_CERTREP) {
        scep_log(SCEP_LOG_ERROR, "wrong message type in reply");
        return false;
    }
    scep_log(SCEP_LOG_INFO, "reply message type is good");

    // The CA's own nonce is only printed. A reply without it is logged and still accepted, unlike
    // the other attributes checked here.
    value = nullptr;
    length = scep_attribute_get(attributes, scep_oids[SCEP_OID_SENDER_NONCE], V_ASN1_OCTET_STRING, &value);
    if (length <= 0) {
        scep_log(SCEP_LOG_ERROR, "cannot find senderNonce");
    } else {
        const scep_nonce_t nonce{static_cast<uint32_t>(length), value};
        print_nonce(&nonce, "SenderNonce in reply");
    }
    std::free(value);

    value = nullptr;
    length = scep_attribute_get(attributes, scep_oids[SCEP_OID_RECIPIENT_NONCE], V_ASN1_OCTET_STRING, &value);
    if (length <= 0) {
        std::free(value);
        scep_log(SCEP_LOG_ERROR, "cannot find recipientNonce");
        return false;
    }
    const scep_nonce_t recipient{static_cast<uint32_t>(length), value};
    print_nonce(&recipient, "recipientNonce in reply");
    // The CA must send back the nonce pkcs7_wrap put into the request. An answer to an earlier
    // request with another nonce fails here, even if its signature is good.
    const bool sameNonce = compare_nonce(&recipient, request->senderNonce) == 0;
    std::free(value);
    if (!sameNonce) {
        scep_log(SCEP_LOG_ERROR, "corrupted nonce received");
        return false;
    }

    value = nullptr;
    if (scep_attribute_get(attributes, scep_oids[SCEP_OID_PKI_STATUS], V_ASN1_PRINTABLESTRING, &value) <= 0) {
        scep_log(SCEP_LOG_ERROR, "cannot find pkiStatus");
        return false;
    }
    // Any number is stored, and unreadable text as -1. Still the function returns true, because
    // the caller's switch sorts out values that are no known status.
    request->pkiStatus = static_cast<int32_t>(ParseDecimal(value));
    std::free(value);
    return true;
}

// The SUCCESS content: the envelope for our key, holding a certificates-only PKCS#7.
int DecryptReplyContent(PKCS7* p7, scep_request_t* request)
{
    unsigned char* content = nullptr;
    const int length = pkcs7_get_content(p7, &content);
    if (length <= 0) {
        scep_log(SCEP_LOG_ERROR, "No payload");
        return SCEP_MESSAGE_ERROR;
    }
    // d2i moves its pointer, so content keeps the start of the buffer for std::free. The parsed
    // structure has its own copies, and the buffer can go at once.
    const unsigned char* cursor = content;
    PKCS7* inner = d2i_PKCS7(nullptr, &cursor, length);
    std::free(content);
    if (inner == nullptr) {
        scep_log(SCEP_LOG_ERROR, "cannot read inner PKCS#7");
        return SCEP_MESSAGE_ERROR;
    }
    scep_log(SCEP_LOG_DEBUG, "reading inner PKCS#7");
    // A wrong inner type is only noted here; the decryption that follows fails on it and ends the
    // call.
    if (PKCS7_type_is_signed(inner))
        scep_log(SCEP_LOG_INFO, "request is signed and should be enveloped.");
    if (PKCS7_type_is_encrypted(inner))
        scep_log(SCEP_LOG_INFO, "request is encrypted and should be enveloped.");
    scep_log(SCEP_LOG_DEBUG, "decrypting inner PKCS#7");
    BIO* plain = BIO_new(BIO_s_mem());
    // No recipient certificate is given, so OpenSSL tries the key on the recipient entries without
    // matching issuer and serial. The key is the signer's: the CA is expected to encrypt for the
    // pair that signed the request.
    const bool decrypted = plain != nullptr && request->signerKey != nullptr &&
                           PKCS7_decrypt(inner, request->signerKey, nullptr, plain, 0) == 1;
    PKCS7_free(inner);
    if (!decrypted) {
        scep_log(SCEP_LOG_ERROR, "error decrypting inner PKCS#7");
        scep_log_openssl_err();
        BIO_free(plain);
        return SCEP_MESSAGE_ERROR;
    }
    // The plain text is again a PKCS#7, which carries the issued certificates or the CRL that the
    // exchange functions search for.
    PKCS7* certs = d2i_PKCS7_bio(plain, nullptr);
    BIO_free(plain);
    if (certs == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Could not parse internal pkcs7");
        return SCEP_MESSAGE_ERROR;
    }
    // A record may be used for several replies, so earlier content is freed before it is replaced.
    // The new one belongs to the record's user, because scep_request_cleanup does not free it.
    PKCS7_free(request->replyContent);
    request->replyContent = certs;
    return SCEP_SUCCESS;
}

} // namespace

// Describes the DER form, a SEQUENCE of issuer and then subject; the order of the two lines is the
// order on the wire. The callback is attached here and runs on both decoding and encoding.
ASN1_SEQUENCE_cb(PKCS7_ISSUER_AND_SUBJECT, IssuerAndSubjectCallback) = {
    ASN1_SIMPLE(PKCS7_ISSUER_AND_SUBJECT, issuer, X509_NAME),
    ASN1_SIMPLE(PKCS7_ISSUER_AND_SUBJECT, subject, X509_NAME),
} ASN1_SEQUENCE_END_cb(PKCS7_ISSUER_AND_SUBJECT, PKCS7_ISSUER_AND_SUBJECT)

IMPLEMENT_ASN1_FUNCTIONS(PKCS7_ISSUER_AND_SUBJECT)

scep_request_t* scep_request_new(int hashAlg, int encAlg, scep_cert_bundle_t* bundle)
{
    // A record without an encryption certificate or an algorithm could never be wrapped, so none
    // is created. The bundle is borrowed and must outlive the record.
    if (bundle == nullptr || scep_enccert_get(bundle) == nullptr || hashAlg == 0 || encAlg == 0)
        return nullptr;
    auto* request = static_cast<scep_request_t*>(std::calloc(1, sizeof(scep_request_t)));
    if (request == nullptr)
        return nullptr;
    request->bundle = bundle;
    request->hashAlg = hashAlg;
    request->encAlg = encAlg;
    request->requestKind = SCEP_REQUEST_ENROLL;
    // -1 means no status received; 0 would be ambiguous, since 0 is a valid failInfo.
    request->pkiStatus = -1;
    request->failInfo = -1;
    return request;
}

// Frees what the record owns and leaves what it borrows: bundle, signerCert and signerKey. The
// pkcs10 and replyContent members are left to the record's user as well. Each pointer is cleared
// after its release, so a second call does no harm.
void scep_request_cleanup(scep_request_t* request)
{
    if (request == nullptr)
        return;
    X509_NAME_free(request->subject);
    request->subject = nullptr;
    if (request->challengePassword != nullptr) {
        // The password is overwritten before its memory goes back to the heap. OPENSSL_cleanse is
        // used because a compiler may drop a memset on memory that is about to be freed.
        OPENSSL_cleanse(request->challengePassword, std::strlen(request->challengePassword));
        std::free(request->challengePassword);
        request->challengePassword = nullptr;
    }
    // Gives up the record's reference only; a caller that still holds the blob can go on using it.
    scep_authz_destroy(request->pkcs10Authz);
    request->pkcs10Authz = nullptr;
    std::free(request->keyUsage);
    std::free(request->extKeyUsage);
    std::free(request->basicConstraints);
    request->keyUsage = request->extKeyUsage = request->basicConstraints = nullptr;
    if (request->senderNonce != nullptr) {
        // scep_nonce_destroy frees the bytes but not the structure, so the structure needs its own
        // std::free.
        scep_nonce_destroy(request->senderNonce);
        std::free(request->senderNonce);
        request->senderNonce = nullptr;
    }
    std::free(request->transactionId);
    request->transactionId = nullptr;
    scep_authz_destroy(request->messageAuthz);
    request->messageAuthz = nullptr;
    std::free(request->message);
    request->message = nullptr;
    request->messageLength = 0;
}

// For records from scep_request_new. A record on the stack takes scep_request_cleanup instead.
void scep_request_destroy(scep_request_t* request)
{
    scep_request_cleanup(request);
    std::free(request);
}

const char* scep_failinfo_get(const scep_request_t* request)
{
    return request != nullptr ? scep_failinfo_str(request->failInfo) : nullptr;
}

// Makes a nonce from a copy of source or, when source is null, from random bytes. A length of 0
// gives a valid nonce whose bytes pointer is null. To release it, call scep_nonce_destroy and then
// std::free.
scep_nonce_t* scep_nonce_create(uint32_t length, const unsigned char* source)
{
    auto* nonce = static_cast<scep_nonce_t*>(std::calloc(1, sizeof(scep_nonce_t)));
    if (nonce == nullptr)
        return nullptr;
    if (length > 0) {
        nonce->bytes = static_cast<unsigned char*>(std::malloc(length));
        // The comma expression copies and then yields false, so copying counts as success. Random
        // bytes are drawn only without a source, and the INT_MAX test comes first so that the cast
        // to int cannot change the length.
        if (nonce->bytes == nullptr || length > INT_MAX ||
            (source != nullptr ? (std::memcpy(nonce->bytes, source, length), false)
                               : scep_rand_bytes(nonce->bytes, static_cast<int>(length)) != SCEP_SUCCESS)) {
            std::free(nonce->bytes);
            std::free(nonce);
            return nullptr;
        }
    }
    nonce->length = length;
    return nonce;
}

void scep_nonce_destroy(scep_nonce_t* nonce)
{
    if (nonce == nullptr)
        return;
    std::free(nonce->bytes);
    nonce->bytes = nullptr;
    nonce->length = 0;
}

// Writes two upper-case hex digits for each byte, so 0A FF becomes "0AFF". With a null buffer it
// allocates one, which the caller frees; with a given buffer that is too small it returns null and
// writes nothing. A nonce of 16 bytes needs 33 characters.
char* nonce_to_str(const scep_nonce_t* nonce, char* buffer, size_t size)
{
    if (nonce == nullptr)
        return nullptr;
    const size_t needed = 2 * static_cast<size_t>(nonce->length);
    if (buffer == nullptr) {
        size = needed + 1;
        buffer = static_cast<char*>(std::malloc(size));
        if (buffer == nullptr)
            return nullptr;
    } else if (needed >= size) {
        return nullptr;
    }
    // Each call writes two digits and a terminator, and the next pair overwrites that terminator.
    // The size test above left room for the last one.
    for (uint32_t i = 0; i < nonce->length; ++i)
        std::snprintf(buffer + 2 * i, 3, "%02X", nonce->bytes[i]);
    // Needed for a nonce of length 0, where the loop writes nothing.
    buffer[needed] = '\0';
    return buffer;
}

// Prints to standard output and not through scep_log, and only at debug level. The buffer of 40
// takes nonces of up to 19 bytes (38 digits and the terminator); a longer one is shown as empty
// text.
void print_nonce(const scep_nonce_t* nonce, const char* label)
{
    if (!scep_logging_debug_enabled())
        return;
    char hex[40];
    const char* text = nonce_to_str(nonce, hex, sizeof(hex));
    std::printf("%s: %s: %s\n", "scep", label, text != nullptr ? text : "");
}

// Follows memcmp in that 0 means equal, but gives just 0 or 1. A null nonce equals nothing, not
// even another null, so a missing nonce cannot count as a match.
int compare_nonce(const scep_nonce_t* a, const scep_nonce_t* b)
{
    if (a == nullptr || b == nullptr || a->length != b->length)
        return 1;
    // Both nonces are empty, and their bytes may be null, which memcmp must not be given.
    if (a->length == 0)
        return 0;
    return std::memcmp(a->bytes, b->bytes, a->length) == 0 ? 0 : 1;
}

// Hashes the DER of the public key with its algorithm identifier, so the same key gives the same
// text whichever request or certificate it was taken from. The caller owns the text.
char* key_fingerprint(EVP_PKEY* key, int hashId)
{
    if (key == nullptr)
        return nullptr;
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
        if (length < 0)
            scep_log(SCEP_LOG_ERROR, "error allocating memory");
        return nullptr;
    }
    char* text = scep_fingerprint(der, static_cast<unsigned>(length), hashId);
    OPENSSL_free(der);
    return text;
}

// Prefers an id derived from the public key, so that repeating an enrollment with the same key
// gives the same id. Without a PKCS#10 or a usable key it falls back to the hash of 16 random
// bytes, which differs from call to call. The caller owns the text.
char* scep_transaction_id_create(X509_REQ* pkcs10)
{
    if (pkcs10 != nullptr) {
        // This getter lends the key without adding a reference, so it is not freed here.
        EVP_PKEY* key = X509_REQ_get0_pubkey(pkcs10);
        if (key != nullptr) {
            char* id = key_fingerprint(key, SCEP_HASH_SHA1);
            if (id != nullptr)
                return id;
        }
    }
    unsigned char random[16];
    if (scep_rand_bytes(random, sizeof(random)) != SCEP_SUCCESS)
        return nullptr;
    return scep_fingerprint(random, sizeof(random), SCEP_HASH_SHA1);
}

// Appends a copy of the data and creates the list if *list is null. Returns 1 or 0. An empty value
// is an error, so an empty transaction id, for example, makes the wrapping fail.
int scep_attribute_add(STACK_OF(X509_ATTRIBUTE)** list, int nid, int type, const unsigned char* data, int length)
{
    scep_log(SCEP_LOG_DEBUG, "adding attribute %s", OBJ_nid2sn(nid));
    if (list == nullptr || data == nullptr || length <= 0 ||
        X509at_add1_attr_by_NID(list, nid, type, data, length) == nullptr) {
        scep_log(SCEP_LOG_ERROR, "error adding attribute %s", OBJ_nid2sn(nid));
        return 0;
    }
    return 1;
}

// Copies the first value of an attribute, provided it has the expected type. The returned count
// differs by type: a printable "3" gives 2, as the terminator is counted, while an octet string of
// 16 bytes gives 16. 0 means absent, of another type or out of memory, and *out is then null if
// the arguments were valid. The caller frees the copy with std::free.
int scep_attribute_get(const STACK_OF(X509_ATTRIBUTE)* list, int nid, int type, unsigned char** out)
{
    if (out == nullptr || nid == 0 || (type != V_ASN1_PRINTABLESTRING && type != V_ASN1_OCTET_STRING))
        return 0;
    *out = nullptr;
    const int index = X509at_get_attr_by_NID(list, nid, -1);
    if (index < 0)
        return 0;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(X509at_get_attr(list, index), 0);
    if (value == nullptr || value->type != type || value->value.asn1_string == nullptr)
        return 0;
    const int length = ASN1_STRING_length(value->value.asn1_string);
    const unsigned char* bytes = ASN1_STRING_get0_data(value->value.asn1_string);
    // An empty printable string still returns 1 and so passes a caller's test for <= 0.
    // ParseDecimal then turns it into -1.
    if (type == V_ASN1_PRINTABLESTRING) {
        scep_log(SCEP_LOG_DEBUG, "allocating %d bytes for attribute %s.", length + 1, OBJ_nid2sn(nid));
        auto* text = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (text == nullptr)
            return 0;
        std::memcpy(text, bytes, static_cast<size_t>(length));
        text[length] = '\0';
        *out = text;
        return length + 1;
    }
    scep_log(SCEP_LOG_DEBUG, "allocating %d bytes for attribute %s.", length, OBJ_nid2sn(nid));
    if (length <= 0)
        return 0;
    *out = static_cast<unsigned char*>(memdup(bytes, length));
    return *out != nullptr ? length : 0;
}

// Copies the data into a new blob with one reference, which belongs to the caller. critical is
// reduced to 0 or 1. A length of 0 is allowed, null data is not.
scep_authz_t* scep_authz_create(const unsigned char* data, int length, int critical)
{
    if (data == nullptr || length < 0)
        return nullptr;
    auto* blob = static_cast<scep_authz_t*>(std::calloc(1, sizeof(scep_authz_t)));
    if (blob == nullptr)
        return nullptr;
    blob->data = ASN1_OCTET_STRING_new();
    if (blob->data == nullptr || ASN1_OCTET_STRING_set(blob->data, data, length) != 1) {
        ASN1_OCTET_STRING_free(blob->data);
        std::free(blob);
        return nullptr;
    }
    blob->refCount = 1;
    blob->nid = scep_oids[SCEP_OID_AUTHZ_BLOB];
    blob->critical = critical != 0 ? 1 : 0;
    return blob;
}

// Drops one reference and frees the blob with the last. Every holder calls this once, including
// the creator after handing the blob to a request.
void scep_authz_destroy(scep_authz_t* blob)
{
    if (blob == nullptr)
        return;
    if (blob->refCount > 1) {
        --blob->refCount;
        return;
    }
    ASN1_OCTET_STRING_free(blob->data);
    std::free(blob);
}

// The pointer is lent and is valid only while the caller holds a reference to the blob.
const unsigned char* scep_authz_data_get(const scep_authz_t* blob)
{
    return blob != nullptr && blob->data != nullptr ? ASN1_STRING_get0_data(blob->data) : nullptr;
}

int scep_authz_length_get(const scep_authz_t* blob)
{
    return blob != nullptr && blob->data != nullptr ? ASN1_STRING_length(blob->data) : 0;
}

// Shares the blob with the record: the count goes up, and the caller keeps and later drops its own
// reference. A second blob is refused rather than replacing the first. pkcs7_wrap sends this one
// as a signed attribute of the message.
int scep_request_p7_authz_set(scep_request_t* request, scep_authz_t* blob)
{
    if (request == nullptr || blob == nullptr || request->messageAuthz != nullptr)
        return SCEP_FAILURE;
    ++blob->refCount;
    request->messageAuthz = blob;
    return SCEP_SUCCESS;
}

// Works like scep_request_p7_authz_set, but for the blob kept with the PKCS#10; the two are held
// and released independently.
int scep_request_p10_authz_set(scep_request_t* request, scep_authz_t* blob)
{
    if (request == nullptr || blob == nullptr || request->pkcs10Authz != nullptr)
        return SCEP_FAILURE;
    ++blob->refCount;
    request->pkcs10Authz = blob;
    return SCEP_SUCCESS;
}

// Adds the blob's bytes as a plain octet string, without the inner DER layer that the extension
// form has. The critical flag has no place in an attribute and is lost.
int add_authz_attr(STACK_OF(X509_ATTRIBUTE)** list, const scep_authz_t* blob)
{
    if (blob == nullptr)
        return 0;
    scep_log(SCEP_LOG_DEBUG, "adding octet attribute %s", OBJ_nid2sn(blob->nid));
    if (list == nullptr || X509at_add1_attr_by_NID(list, blob->nid, V_ASN1_OCTET_STRING, scep_authz_data_get(blob),
                                                   scep_authz_length_get(blob)) == nullptr) {
        scep_log(SCEP_LOG_ERROR, "error adding data to ASN.1 string");
        scep_log_openssl_err();
        return 0;
    }
    return 1;
}

int add_auth_ext(STACK_OF(X509_EXTENSION)** extensions, const scep_authz_t* blob)
{
    X509_EXTENSION* extension = AuthzExtension(blob);
    if (extension == nullptr)
        return 0;
    // The list receives a duplicate of the extension, so ours is freed whether or not adding
    // worked.
    const bool added = extensions != nullptr && X509v3_add_ext(extensions, extension, -1) != nullptr;
    X509_EXTENSION_free(extension);
    return added ? 1 : 0;
}

int add_auth_cert_ext(X509* cert, const scep_authz_t* blob)
{
    X509_EXTENSION* extension = AuthzExtension(blob);
    if (extension == nullptr)
        return 0;
    // X509_add_ext duplicates the extension too. It changes the certificate, so this belongs
    // before signing.
    const bool added = cert != nullptr && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added ? 1 : 0;
}

// Returns a new blob that the caller drops with scep_authz_destroy, or null if the certificate has
// no such extension.
scep_authz_t* scep_X509_get_authz(X509* cert)
{
    if (cert == nullptr)
        return nullptr;
    const int index = X509_get_ext_by_NID(cert, scep_oids[SCEP_OID_AUTHZ_BLOB], -1);
    return index < 0 ? nullptr : AuthzFromExtension(X509_get_ext(cert, index));
}

scep_authz_t* scep_X509_REQ_get_authz(X509_REQ* pkcs10)
{
    if (pkcs10 == nullptr)
        return nullptr;
    // The list is built anew for this call, so it must be freed here, after the blob has been
    // copied out of it. A request without extensions gives null, which the release accepts.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(pkcs10);
    scep_authz_t* blob = AuthzFromExtension(scep_find_extension(extensions, scep_oids[SCEP_OID_AUTHZ_BLOB]));
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return blob;
}

// Encrypts data for one recipient and returns the size of the DER envelope, with the bytes in *out
// for the caller to free. Every failure returns 0; early ones do not touch *out, so the caller
// sets it to null beforehand.
int inner_pkcs7_encrypt(const unsigned char* data, int length, X509* recipientCert, const EVP_CIPHER* cipher,
                        unsigned char** out)
{
    scep_log(SCEP_LOG_DEBUG, "creating inner PKCS#7");
    scep_log(SCEP_LOG_DEBUG, "data payload size: %d bytes", length);
    if (data == nullptr || length <= 0 || recipientCert == nullptr || cipher == nullptr || out == nullptr)
        return 0;
    STACK_OF(X509)* recipients = sk_X509_new_null();
    if (recipients == nullptr) {
        scep_log(SCEP_LOG_ERROR, "error creating certificate stack");
        return 0;
    }
    // The stack only borrows the certificate, which is why it is released with sk_X509_free and
    // not with the pop_free variant, which would also drop the caller's certificate.
    if (sk_X509_push(recipients, recipientCert) == 0) {
        scep_log(SCEP_LOG_ERROR, "error adding recipient encryption certificate");
        sk_X509_free(recipients);
        return 0;
    }
    // A read-only view of data without a copy, so data must stay in place until the encryption is
    // done.
    BIO* input = BIO_new_mem_buf(data, length);
    if (input == nullptr) {
        scep_log(SCEP_LOG_ERROR, "error creating data bio");
        sk_X509_free(recipients);
        return 0;
    }
    // PKCS7_BINARY keeps OpenSSL from converting line ends to CRLF. The content is DER, and a
    // changed byte 0A would ruin it.
    PKCS7* envelope = PKCS7_encrypt(recipients, input, cipher, PKCS7_BINARY);
    BIO_free(input);
    sk_X509_free(recipients);
    if (envelope == nullptr) {
        scep_log(SCEP_LOG_ERROR, "request payload encrypt failed");
        scep_log_openssl_err();
        return 0;
    }
    scep_log(SCEP_LOG_INFO, "successfully encrypted payload");
    BIO* output = BIO_new(BIO_s_mem());
    int size = 0;
    if (output == nullptr || i2d_PKCS7_bio(output, envelope) != 1) {
        scep_log(SCEP_LOG_ERROR, "error writing encrypted data");
    } else if (BIO_flush(output) != 1) {
        scep_log(SCEP_LOG_ERROR, "flush failed.");
    } else {
        *out = CopyBioData(output, size);
        scep_log(SCEP_LOG_DEBUG, "envelope size: %d bytes", size);
    }
    BIO_free(output);
    PKCS7_free(envelope);
    return size;
}

// Builds request->message in three steps: encode the content for the message type, encrypt it,
// sign the envelope. The record must have a transaction id, a bundle with an encryption
// certificate and a signer pair. It may be called again on the same record, as polling does with a
// new message type; the new message then replaces the old one.
int pkcs7_wrap(scep_request_t* request)
{
    if (request == nullptr)
        return SCEP_MESSAGE_ERROR;
    if (request->transactionId == nullptr) {
        scep_log(SCEP_LOG_ERROR, "No transaction ID in request.");
        return SCEP_MESSAGE_ERROR;
    }
    BIO* content = BIO_new(BIO_s_mem());
    if (content == nullptr)
        return SCEP_MESSAGE_ERROR;
    if (WriteInnerContent(request, content) == 0) {
        BIO_free(content);
        return SCEP_MESSAGE_ERROR;
    }
    int length = 0;
    // The payload is copied out so that the BIO can be freed before encryption starts.
    unsigned char* payload = BIO_flush(content) == 1 ? CopyBioData(content, length) : nullptr;
    BIO_free(content);
    if (payload == nullptr) {
        scep_log(SCEP_LOG_ERROR, "could not malloc");
        return SCEP_MESSAGE_ERROR;
    }
    unsigned char* envelope = nullptr;
    const int envelopeLength = inner_pkcs7_encrypt(payload, length, scep_enccert_get(request->bundle),
                                                   scep_encalg(request->encAlg), &envelope);
    std::free(payload);
    if (envelopeLength <= 0)
        return SCEP_MESSAGE_ERROR;
    // An existing nonce is kept when the record is wrapped again. CheckReplyAttributes compares
    // the reply with this member, so it must not change after the message has been sent.
    if (request->senderNonce == nullptr) {
        request->senderNonce = scep_nonce_create(SCEP_NONCE_LENGTH, nullptr);
        if (request->senderNonce == nullptr) {
            std::free(envelope);
            return SCEP_MESSAGE_ERROR;
        }
    }
    print_nonce(request->senderNonce, "Sender Nonce before send");
    if (request->signerKey == nullptr) {
        std::free(envelope);
        return SCEP_MESSAGE_ERROR;
    }
    // This is a request, so there is no recipient nonce, and pkiStatus -1 leaves out the status
    // attributes; the failInfo of 0 is then not used.
    const int rc = pkcs7_wrap_data(envelope, envelopeLength, request->senderNonce, nullptr, -1, 0,
                                   scep_hashalg(request->hashAlg), request->signerCert, request->signerKey,
                                   request->transactionId, request->messageAuthz, request->messageType,
                                   &request->message, &request->messageLength);
    std::free(envelope);
    return rc;
}

// Signs data and the SCEP attributes into one PKCS#7 and stores its DER in *out. Serves requests
// and replies alike: a null recipientNonce or authz and a negative pkiStatus simply leave out
// their attribute, and failInfo is written only with a failure status. *out must be null or memory
// from malloc, as it is freed when the new message is ready.
int pkcs7_wrap_data(const unsigned char* data, int length, const scep_nonce_t* senderNonce,
                    const scep_nonce_t* recipientNonce, int pkiStatus, int failInfo, const EVP_MD* digest,
                    X509* signerCert, EVP_PKEY* signerKey, const char* transactionId, const scep_authz_t* authz,
                    int messageType, unsigned char** out, uint32_t* outLength)
{
    if (out == nullptr || outLength == nullptr || senderNonce == nullptr || data == nullptr || length <= 0 ||
        digest == nullptr || signerCert == nullptr || signerKey == nullptr || messageType < 0) {
        scep_log(SCEP_LOG_DEBUG, "missing parameters");
        if (outLength != nullptr)
            *outLength = 0;
        return SCEP_MESSAGE_ERROR;
    }
    *outLength = 0;
    scep_log(SCEP_LOG_DEBUG, "creating outer PKCS#7");
    PKCS7* p7 = PKCS7_new();
    if (p7 == nullptr) {
        scep_log(SCEP_LOG_ERROR, "failed creating PKCS#7 for signing");
        return SCEP_MESSAGE_ERROR;
    }
    STACK_OF(X509_ATTRIBUTE)* attributes = nullptr;
    BIO* stream = nullptr;
    int rc = SCEP_MESSAGE_ERROR;
    // Runs once; each break leaves rc at SCEP_MESSAGE_ERROR and goes to the common release below.
    do {
        if (PKCS7_set_type(p7, NID_pkcs7_signed) != 1) {
            scep_log(SCEP_LOG_ERROR, "failed setting PKCS#7 type");
            break;
        }
        PKCS7_SIGNER_INFO* signer = nullptr;
        // The signer's certificate travels in the message, so the receiver can check the signature
        // without having it beforehand.
        if (PKCS7_add_certificate(p7, signerCert) != 1 ||
            (signer = PKCS7_add_signature(p7, signerCert, signerKey, digest)) == nullptr) {
            scep_log(SCEP_LOG_ERROR, "error adding PKCS#7 signature");
            scep_log_openssl_err();
            break;
        }
        scep_log(SCEP_LOG_DEBUG, "adding signed attributes");
        // Large enough for any int: at most 11 characters and the terminator. It can be reused for
        // each number because the attribute functions copy the text.
        char number[16];
        bool added = true;
        if (transactionId != nullptr)
            added = scep_attribute_add(&attributes, scep_oids[SCEP_OID_TRANS_ID], V_ASN1_PRINTABLESTRING,
                                       reinterpret_cast<const unsigned char*>(transactionId),
                                       static_cast<int>(std::strlen(transactionId))) == 1;
        std::snprintf(number, sizeof(number), "%d", messageType);
        // The && keeps the first failure: once added is false, no further attribute is tried, and
        // the test below ends the wrapping.
        added = added && scep_attribute_add(&attributes, scep_oids[SCEP_OID_MESSAGE_TYPE], V_ASN1_PRINTABLESTRING,
                                            reinterpret_cast<const unsigned char*>(number),
                                            static_cast<int>(std::strlen(number))) == 1;
        added = added && scep_attribute_add(&attributes, scep_oids[SCEP_OID_SENDER_NONCE], V_ASN1_OCTET_STRING,
                                            senderNonce->bytes, static_cast<int>(senderNonce->length)) == 1;
        if (recipientNonce != nullptr)
            added = added && scep_attribute_add(&attributes, scep_oids[SCEP_OID_RECIPIENT_NONCE],
                                                V_ASN1_OCTET_STRING, recipientNonce->bytes,
                                                static_cast<int>(recipientNonce->length)) == 1;
        if (authz != nullptr)
            added = added && add_authz_attr(&attributes, authz) == 1;
        if (pkiStatus >= 0) {
            std::snprintf(number, sizeof(number), "%d", pkiStatus);
            added = added && scep_attribute_add(&attributes, scep_oids[SCEP_OID_PKI_STATUS], V_ASN1_PRINTABLESTRING,
                                                reinterpret_cast<const unsigned char*>(number),
                                                static_cast<int>(std::strlen(number))) == 1;
            if (pkiStatus == SCEP_PKISTATUS_FAILURE) {
                std::snprintf(number, sizeof(number), "%d", failInfo);
                added = added && scep_attribute_add(&attributes, scep_oids[SCEP_OID_FAIL_INFO],
                                                    V_ASN1_PRINTABLESTRING,
                                                    reinterpret_cast<const unsigned char*>(number),
                                                    static_cast<int>(std::strlen(number))) == 1;
            }
        }
        // The signer gets duplicates, so the local list is still ours to free. The call replaces
        // the signer's whole attribute list, which is why the content type must be added after it.
        if (!added || PKCS7_set_signed_attributes(signer, attributes) != 1)
            break;
        // PKCS#7 requires a content type attribute as soon as there are signed attributes.
        if (PKCS7_add_signed_attribute(signer, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                       OBJ_nid2obj(NID_pkcs7_data)) != 1) {
            scep_log(SCEP_LOG_ERROR, "error adding NID_pkcs9_contentType");
            break;
        }
        if (PKCS7_content_new(p7, NID_pkcs7_data) != 1) {
            scep_log(SCEP_LOG_ERROR, "failed setting PKCS#7 content type");
            break;
        }
        // Returns a chain of BIOs that hashes what is written through it. All of the chain has to
        // be freed, hence BIO_free_all at the end.
        stream = PKCS7_dataInit(p7, nullptr);
        if (stream == nullptr) {
            scep_log(SCEP_LOG_ERROR, "error opening bio for writing PKCS#7 data");
            scep_log_openssl_err();
            break;
        }
        if (BIO_write(stream, data, length) != length) {
            scep_log(SCEP_LOG_ERROR, "error writing PKCS#7 data");
            break;
        }
        scep_log(SCEP_LOG_DEBUG, "PKCS#7 data written successfully");
        // Adds the digest of the content to the attributes and signs them. The attributes must be
        // complete by now, as later changes would not be covered by the signature.
        if (PKCS7_dataFinal(p7, stream) != 1) {
            scep_log(SCEP_LOG_ERROR, "error finalizing outer PKCS#7");
            scep_log_openssl_err();
            break;
        }
        // The old message goes only now, so an earlier failure leaves it in place, though
        // *outLength is already 0. The pointer is cleared at once because the steps below can
        // still fail.
        std::free(*out);
        *out = nullptr;
        unsigned char* der = nullptr;
        const int size = i2d_PKCS7(p7, &der);
        if (size <= 0) {
            scep_log(SCEP_LOG_ERROR, "Writing p7 to buffer failed.");
            break;
        }
        *out = static_cast<unsigned char*>(memdup(der, size));
        // The DER came from OpenSSL's allocator; what the caller keeps is the memdup copy, which
        // std::free can release.
        OPENSSL_free(der);
        if (*out == nullptr)
            break;
        *outLength = static_cast<uint32_t>(size);
        scep_log(SCEP_LOG_DEBUG, "payload size: %d bytes", size);
        rc = SCEP_SUCCESS;
    } while (false);
    BIO_free_all(stream);
    sk_X509_ATTRIBUTE_pop_free(attributes, X509_ATTRIBUTE_free);
    PKCS7_free(p7);
    return rc;
}

// Checks that a certificate of the bundle signed the message. SCEP_SUCCESS is also given for a
// message with neither signers nor content, the form in which certificates are merely transported.
// A caller that depends on a signature must therefore also require a signer or content, as
// CheckReplyAttributes and scep_GetNextCaCert_analyze_response do.
int pkcs7_check_signature(PKCS7* p7, const scep_cert_bundle_t* bundle)
{
    if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) {
        scep_log(SCEP_LOG_ERROR, "PKCS#7 is not signed!");
        return SCEP_MESSAGE_ERROR;
    }
    if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7)) <= 0) {
        scep_log(SCEP_LOG_DEBUG, "PKCS7 has no signers");
        // Content that nobody signed is refused; only a message without content may go without
        // signers.
        if (SignedContent(p7) != nullptr)
            return SCEP_MESSAGE_ERROR;
        scep_log(SCEP_LOG_DEBUG, "PKCS7 has no data");
        scep_log(SCEP_LOG_INFO, "Degenerate certificate-only pkcs7. Skipping verify.");
        return SCEP_SUCCESS;
    }
    // PKCS7_verify is given the store, but PKCS7_NOVERIFY skips the chain check. What decides is
    // that the signer is found in bundle->certs and that the signature fits; PKCS7_NOINTERN keeps
    // the message's own certificates out of that search.
    X509_STORE* store = bundle_to_store(bundle);
    if (store == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Could not create cert store");
        return SCEP_MESSAGE_ERROR;
    }
    // Only the bundle's certificates may have signed; the reply's own are not trusted.
    const int verified =
        PKCS7_verify(p7, bundle->certs, store, nullptr, nullptr, PKCS7_NOINTERN | PKCS7_NOVERIFY | PKCS7_BINARY);
    X509_STORE_free(store);
    if (verified != 1) {
        scep_log(SCEP_LOG_ERROR, "Could not verify signature.");
        scep_log_openssl_err();
        return SCEP_MESSAGE_ERROR;
    }
    scep_log(SCEP_LOG_INFO, "signature ok");
    return SCEP_SUCCESS;
}

// Copies the content of a signed message for the caller to free and returns its length. 0 covers a
// message of another type, empty content and lack of memory, with *out null each time.
int pkcs7_get_content(PKCS7* p7, unsigned char** out)
{
    if (out == nullptr)
        return 0;
    *out = nullptr;
    const ASN1_OCTET_STRING* content = SignedContent(p7);
    if (content == nullptr) {
        scep_log(SCEP_LOG_ERROR, "cannot get PKCS#7 data");
        return 0;
    }
    const int length = ASN1_STRING_length(content);
    scep_log(SCEP_LOG_DEBUG, "PKCS#7 contains %d bytes of enveloped data", length);
    *out = static_cast<unsigned char*>(memdup(ASN1_STRING_get0_data(content), length));
    if (*out == nullptr) {
        scep_log(SCEP_LOG_ERROR, "could not malloc");
        return 0;
    }
    return length;
}

// Reads a CertRep into the record. The order matters: the attributes are used only after the
// signature holds, and the content is decrypted only after transaction id and nonce match.
// SCEP_SUCCESS means a well-formed answer, which may still be a refusal or a pending status, so
// the caller must look at request->pkiStatus. The reply argument is only tested for null.
int pkcs7_unwrap_and_verify(const unsigned char* data, uint32_t length, const http_reply_t* reply,
                            scep_request_t* request)
{
    if (request == nullptr || reply == nullptr || data == nullptr || length == 0 || length > INT_MAX ||
        request->bundle == nullptr)
        return SCEP_MESSAGE_ERROR;
    const unsigned char* cursor = data;
    PKCS7* p7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(length));
    if (p7 == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Could not parse p7 reply");
        scep_log_openssl_err();
        return SCEP_MESSAGE_ERROR;
    }
    int rc = SCEP_MESSAGE_ERROR;
    do {
        if (!PKCS7_type_is_signed(p7)) {
            scep_log(SCEP_LOG_ERROR, "PKCS#7 is not signed!");
            break;
        }
        if (pkcs7_check_signature(p7, request->bundle) != SCEP_SUCCESS) {
            scep_log(SCEP_LOG_ERROR, "error verifying signature");
            break;
        }
        if (!CheckReplyAttributes(p7, request)) {
            // Removes any status left in the record, for instance a pending one from an earlier
            // poll, so that it is not taken for the result of this reply.
            request->pkiStatus = -1;
            scep_log(SCEP_LOG_ERROR, "Reply could not be parsed");
            break;
        }
        switch (request->pkiStatus) {
        case SCEP_PKISTATUS_SUCCESS:
            scep_log(SCEP_LOG_INFO, "pkistatus: SUCCESS");
            // A success counts only if the content can also be decrypted and parsed. Otherwise the
            // error code is returned although pkiStatus says success.
            rc = DecryptReplyContent(p7, request);
            break;
        case SCEP_PKISTATUS_FAILURE: {
            scep_log(SCEP_LOG_ERROR, "pkistatus: FAILURE");
            // The signer exists, because CheckReplyAttributes has just read its attributes.
            const STACK_OF(X509_ATTRIBUTE)* attributes =
                PKCS7_get_signed_attributes(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0));
            unsigned char* value = nullptr;
            // A refusal must give its reason; without failInfo the reply counts as a message
            // error.
            if (scep_attribute_get(attributes, scep_oids[SCEP_OID_FAIL_INFO], V_ASN1_PRINTABLESTRING, &value) <= 0) {
                scep_log(SCEP_LOG_ERROR, "cannot find failInfo");
                break;
            }
            const long failInfo = ParseDecimal(value);
            std::free(value);
            // Stored before the range test, so the record shows a rejected value too, or -1 for
            // unreadable text.
            request->failInfo = static_cast<int32_t>(failInfo);
            if (failInfo < 0 || failInfo > 4) {
                scep_log(SCEP_LOG_ERROR, "wrong failInfo(%d) in reply", static_cast<int>(failInfo));
                break;
            }
            scep_log(SCEP_LOG_INFO, "reason: %s", scep_failinfo_str(static_cast<int>(failInfo)));
            rc = SCEP_SUCCESS;
            break;
        }
        case SCEP_PKISTATUS_PENDING:
            scep_log(SCEP_LOG_INFO, "pkistatus: PENDING");
            rc = SCEP_SUCCESS;
            break;
        // The attribute was there but its text was no number, or was "-1" itself.
        case -1:
            scep_log(SCEP_LOG_ERROR, "Reply could not be parsed");
            break;
        default:
            scep_log(SCEP_LOG_ERROR, "wrong pkistatus in reply");
            break;
        }
    } while (false);
    PKCS7_free(p7);
    return rc;
}
