/*
 * Common ground for the SCEP code: process-wide setup, random bytes, algorithm lookup, status
 * texts, fingerprints and base64. scep_init has to succeed before scep_oids is used; it sets the
 * string mask, fills that table through init_oids, stirs the random generator and starts the
 * socket layer. The helpers after it keep no state of their own. Buffers that they return come
 * from malloc and belong to the caller, whereas the algorithm objects and texts are static and
 * must not be freed.
 */
#include "crypto/scep/scep_base.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/scep/scep_logging.h"
#include "crypto/scep/scep_transport.h"

// The OpenSSL NIDs of the rows of kOids, at the same index; 0 until init_oids has filled them.
int scep_oids[SCEP_OID_COUNT];

namespace {
// Nonzero once scep_init has run to its end. No lock guards it, so the first call must finish
// before other threads use the library.
int g_initCount = 0;

// The position of a row is its index in scep_oids, so rows must stay in the order of the SCEP_OID
// indexes. A row left out would still compile and leave null pointers at the end.
struct OidRow {
    const char* dotted;
    const char* shortName;
    const char* longName;
};
// The SCEP attributes and the extension request, then the library's two
// private identifiers (one private arc; they travel in requests and
// certificates, so they never change).
constexpr OidRow kOids[SCEP_OID_COUNT] = {
    {"2.16.840.1.113733.1.9.2", "messageType", "messageType"},
    {"2.16.840.1.113733.1.9.3", "pkiStatus", "pkiStatus"},
    {"2.16.840.1.113733.1.9.4", "failInfo", "failInfo"},
    {"2.16.840.1.113733.1.9.5", "senderNonce", "senderNonce"},
    {"2.16.840.1.113733.1.9.6", "recipientNonce", "recipientNonce"},
    {"2.16.840.1.113733.1.9.7", "transId", "transId"},
    {"2.16.840.1.113733.1.9.8", "extensionReq", "extensionReq"},
    {"1.3.6.1.4.1.32473.6.1", "authzBlob", "authorization Blob"},
    {"1.3.6.1.4.1.32473.6.2", "validity", "validity Period"},
};

constexpr int kSeedBytes = 1024;
} // namespace

int init_oids()
{
    // After a failure the entries from the failing row onwards are therefore 0, which is
    // NID_undef, and not values from an earlier run.
    std::memset(scep_oids, 0, sizeof(scep_oids));
    for (int i = 0; i < SCEP_OID_COUNT; ++i) {
        // A newer OpenSSL may know an identifier already; creating it again would fail.
        int nid = OBJ_txt2nid(kOids[i].dotted);
        if (nid == NID_undef)
            nid = OBJ_create(kOids[i].dotted, kOids[i].shortName, kOids[i].longName);
        if (nid == NID_undef) {
            scep_log(SCEP_LOG_ERROR, "cannot create OIDs");
            return SCEP_FAILURE;
        }
        scep_oids[i] = nid;
    }
    return SCEP_SUCCESS;
}

int scep_init()
{
    if (g_initCount != 0)
        return SCEP_SUCCESS;
    // Keeps OpenSSL from choosing BMPString or UTF8String when it picks a string type. The setting
    // holds for the whole process.
    ASN1_STRING_set_default_mask_asc("nombstr");
    int rc = init_oids();
    if (rc != SCEP_SUCCESS)
        return rc;
    rc = scep_init_rand();
    if (rc != SCEP_SUCCESS)
        return rc;
    // Reached only when every step that can fail has succeeded, so a failed start is repeated in
    // full by the next call.
    ++g_initCount;
    scep_socketlib_init();
    return SCEP_SUCCESS;
}

int scep_cleanup()
{
    scep_socketlib_cleanup();
    return SCEP_SUCCESS;
}

int scep_init_rand()
{
    // OpenSSL seeds itself; this only mixes in more, claiming no entropy for it.
    unsigned char seed[kSeedBytes];
    // Without blocking, the call fails early in the system's start instead of waiting. It may also
    // deliver fewer bytes than asked for, hence only the received count is mixed in, and a failure
    // is ignored.
    const ssize_t got = getrandom(seed, sizeof(seed), GRND_NONBLOCK);
    if (got > 0)
        RAND_add(seed, static_cast<int>(got), 0.0);
    // A plain memset on a buffer that is not read again could be optimised away.
    OPENSSL_cleanse(seed, sizeof(seed));
    return SCEP_SUCCESS;
}

int scep_rand_bytes(unsigned char* buffer, int count)
{
    if (buffer == nullptr || count < 0)
        return SCEP_FAILURE;
    // RAND_bytes can report failure as 0 or as a negative number, so only 1 counts as success.
    return RAND_bytes(buffer, count) == 1 ? SCEP_SUCCESS : SCEP_FAILURE;
}

// An unknown id gives null, which callers must test for, as scep_fingerprint does.
const EVP_MD* scep_hashalg(int hashId)
{
    switch (hashId) {
    case SCEP_HASH_MD5:
        return EVP_md5();
    case SCEP_HASH_SHA1:
        return EVP_sha1();
    case SCEP_HASH_SHA256:
        return EVP_sha256();
    case SCEP_HASH_SHA224:
        return EVP_sha224();
    case SCEP_HASH_SHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// Both ciphers run in CBC mode, so the caller has to supply an initialisation vector. An unknown
// id gives null.
const EVP_CIPHER* scep_encalg(int encId)
{
    switch (encId) {
    case SCEP_ENC_DES:
        return EVP_des_cbc();
    case SCEP_ENC_DES3:
        return EVP_des_ede3_cbc();
    default:
        return nullptr;
    }
}

const char* scep_hashalg_str(int) { return nullptr; }

// -1 stands for a reply that carried no failure code. Other unlisted codes give null, which must
// not reach a "%s" format.
const char* scep_failinfo_str(int code)
{
    switch (code) {
    case -1:
        return "No Failinfo provided";
    case 0:
        return "Unrecognized or unsupported algorithm ident";
    case 1:
        return "Integrity check failed";
    case 2:
        return "Transaction not permitted or supported";
    case 3:
        return "Message time field was not sufficiently close to the system time";
    case 4:
        return "No certificate could be identified matching";
    default:
        return nullptr;
    }
}

// The values are not contiguous: 1 has no text and gives null, like every other unlisted status.
const char* scep_reply_status_str(int status)
{
    switch (status) {
    case -1:
        return "unknown";
    case 0:
        return "SUCCESS";
    case 2:
        return "FAILURE";
    case 3:
        return "PENDING";
    default:
        return nullptr;
    }
}

// A length of 0 gives null just as a failed allocation does, so callers cannot tell the two apart
// by the result.
void* memdup(const void* source, int length)
{
    if (source == nullptr || length <= 0)
        return nullptr;
    void* copy = std::malloc(static_cast<size_t>(length));
    if (copy != nullptr)
        std::memcpy(copy, source, static_cast<size_t>(length));
    return copy;
}

// Returns the digest as upper-case hex without separators, or null on failure; the caller releases
// it with free. The bytes 0A FF become "0AFF".
char* scep_fingerprint(const unsigned char* data, unsigned length, int hashId)
{
    const EVP_MD* md = scep_hashalg(hashId);
    if (md == nullptr)
        return nullptr;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr)
        return nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestLength = 0;
    const bool ok = EVP_DigestInit_ex(context, md, nullptr) == 1 &&
                    EVP_DigestUpdate(context, data, length) == 1 &&
                    EVP_DigestFinal_ex(context, digest, &digestLength) == 1;
    // Released before the result is tested, so the success and failure paths share it.
    EVP_MD_CTX_free(context);
    if (!ok || digestLength == 0)
        return nullptr;
    // Two digits for each byte and a terminator: a SHA-1 digest of 20 bytes needs 41.
    char* text = static_cast<char*>(std::malloc(2 * digestLength + 1));
    if (text == nullptr)
        return nullptr;
    // Each call writes two digits and a terminator, which the next call overwrites; the last one
    // lands on the final byte of the block.
    for (unsigned i = 0; i < digestLength; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    text[2 * digestLength] = '\0';
    return text;
}

// The output is broken into lines of 64 characters, each ended by a newline, and has no
// terminating zero. 3 bytes give 4 characters and a newline, so outLength is 5. Empty input
// succeeds with a null block and length 0, and a failure leaves both outputs untouched.
int base64_encode(const unsigned char* data, int length, unsigned char** out, int* outLength)
{
    if (data == nullptr || length < 0 || out == nullptr || outLength == nullptr)
        return SCEP_FAILURE;
    scep_log(SCEP_LOG_INFO, "applying base64 encoding");
    BIO* memory = BIO_new(BIO_s_mem());
    BIO* filter = BIO_new(BIO_f_base64());
    if (memory == nullptr || filter == nullptr) {
        // BIO_free accepts null, so whichever of the two was created is released.
        BIO_free(memory);
        BIO_free(filter);
        return SCEP_FAILURE;
    }
    // Data written to the filter passes through the encoder into the memory BIO. From here on
    // BIO_free_all on the chain releases both.
    BIO* chain = BIO_push(filter, memory);
    int written = 0;
    while (written < length) {
        const int step = BIO_write(chain, data + written, length - written);
        if (step <= 0)
            break;
        written += step;
    }
    int rc = SCEP_FAILURE;
    // The encoder holds back an incomplete group until it is flushed; reading the memory BIO
    // earlier would lose the end of the text and its padding.
    if (BIO_flush(chain) != 1) {
        scep_log(SCEP_LOG_ERROR, "failed to flush.");
    } else {
        char* encoded = nullptr;
        const long size = BIO_get_mem_data(memory, &encoded);
        scep_log(SCEP_LOG_INFO, "base64 encoded size: %d bytes", static_cast<int>(size));
        // The encoded bytes belong to the memory BIO and vanish with the chain, so the caller gets
        // a copy.
        unsigned char* copy = size > 0 ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)))
                                       : nullptr;
        if (copy == nullptr && size > 0) {
            scep_log(SCEP_LOG_ERROR, "could not malloc");
        } else {
            if (size > 0)
                std::memcpy(copy, encoded, static_cast<size_t>(size));
            *out = copy;
            *outLength = static_cast<int>(size);
            rc = SCEP_SUCCESS;
        }
    }
    BIO_free_all(chain);
    return rc;
}

// Returns the decoded length, not a SCEP code: 0 stands for bad arguments, a failure and empty
// output alike. Both outputs are cleared first, so a caller finds null and 0 in each of these
// cases. The filter expects text broken into lines, as base64_encode writes it.
int base64_decode(const unsigned char* data, int length, unsigned char** out, int* outLength)
{
    if (out == nullptr || outLength == nullptr)
        return 0;
    *out = nullptr;
    *outLength = 0;
    if (data == nullptr || length <= 0)
        return 0;
    // Reads data in place without copying it, so the buffer must stay valid until the chain is
    // freed.
    BIO* source = BIO_new_mem_buf(data, length);
    BIO* filter = BIO_new(BIO_f_base64());
    BIO* sink = BIO_new(BIO_s_mem());
    if (source == nullptr || filter == nullptr || sink == nullptr) {
        BIO_free(source);
        BIO_free(filter);
        BIO_free(sink);
        return 0;
    }
    BIO* chain = BIO_push(filter, source);
    unsigned char chunk[1024];
    bool failed = false;
    for (;;) {
        // 0 marks the end of the input and a negative value an error. Output gathered before an
        // error is dropped.
        const int got = BIO_read(chain, chunk, sizeof(chunk));
        if (got == 0)
            break;
        if (got < 0 || BIO_write(sink, chunk, got) != got) {
            failed = true;
            break;
        }
    }
    int decodedLength = 0;
    if (!failed && BIO_flush(sink) == 1) {
        char* decoded = nullptr;
        const long size = BIO_get_mem_data(sink, &decoded);
        if (size > 0) {
            *out = static_cast<unsigned char*>(memdup(decoded, static_cast<int>(size)));
            // The length is reported only when the copy exists, so a failed allocation cannot pair
            // a null pointer with a nonzero length.
            if (*out != nullptr)
                decodedLength = static_cast<int>(size);
        }
    }
    *outLength = decodedLength;
    BIO_free_all(chain);
    // The sink was never pushed onto the chain, so BIO_free_all does not reach it.
    BIO_free(sink);
    return decodedLength;
}
