// label: crypto
// A SCEP CA's reply reaches the library over plain HTTP: the reply analysis
// with each expectation, the GetCACert, GetNextCACert, CRL and capability
// readers, and the CertRep reader (signature, attributes, envelope) all see
// the bytes. The fixed test CA below lets seeds carry replies it signed.
#include <openssl/pem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_bundle.h"
#include "crypto/scep/scep_operations.h"
#include "crypto/scep/scep_pkcs7.h"
#include "crypto/scep/scep_request.h"
#include "crypto/scep/scep_transport.h"

namespace {

// A throw-away test CA, also the client's signer: seeds are replies it signed
// for the transaction below.
const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAKwPEwdIDndV9i2j\n"
    "Gal7Xw3LBevYOiyOtCUfyBqpiCK80gNwrMjVeYskTdra8HygdInH8bsFnTmnRAdN\n"
    "nZ1onESuOKK5WQmQ5dFNkVWxSJYE1WMSsT9HuA7aQiBxC9FscURtEFJpEU4tUjie\n"
    "hkb+O9ORsir8FmXcOUNebqgn/RmlAgMBAAECgYBBB8mHXQKqtADBqv2OAyUgD3YD\n"
    "d8w0/xKzXVnCSgU8K+Wsiy+jEJxJrMUITOvMDtE9KicBKtQL8F5T7FAAKIO3Culd\n"
    "xD1qpSccJ8tKrzUdWPojadVAH3pKNaIXS0nP0JpjGradruU3P/QZVq0vzsv7LOZI\n"
    "P6rZ8RWiBP8vqI4DgQJBANmprriIq6EKSgQfZquHDYPQ0v3OorkY7RZnZ01TLzJl\n"
    "/NBsGXDjm0It3/DaZlsHVC6Iw+OS4IrV7DAkx5Q5ujECQQDKXSGLKvSDYg6a6XGR\n"
    "8XDghPDxOOjyTz60PsxuZB9mpe/bDDB6o6l7GIJ8c0cO8K3YQ4niWLeGw0exPgbH\n"
    "QYW1AkEAs3ZPI8Ez2USVgE6vpU9l2kAMJs3/pqOhn25EYyHp8SDb0LDATS6srWUL\n"
    "lhdMe1NQmkmTUYihcHcvFQbOMy1hkQJAFtfof3M74tDg4S/U+CqPGWkoYbKQ6Tl0\n"
    "1Jf6L8Pxn36/0rRPjKiI6zJbGH1S2iblGPKW0Aw/u2Cz6RgdX8TPuQJAbV6A28cO\n"
    "/+KsoJF5U5QXzvzP3rc8j9a3niFJ594I2lgpbfP/58Ts5ocevd7V68C4MySSEbG8\n"
    "mo8Z4KvdY5Miig==\n"
    "-----END PRIVATE KEY-----\n";
const char kCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICMDCCAZmgAwIBAgIUY0zPEzAM0zaY0e+AnVaHidRUcXIwDQYJKoZIhvcNAQEL\n"
    "BQAwITENMAsGA1UECgwERnV6ejEQMA4GA1UEAwwHRnV6eiBDQTAgFw0yNjEyMTUx\n"
    "MDIzMjBaGA8yMTI2MTEyMTEwMjMyMFowITENMAsGA1UECgwERnV6ejEQMA4GA1UE\n"
    "AwwHRnV6eiBDQTCBnzANBgkqhkiG9w0BAQEFAAOBjQAwgYkCgYEArA8TB0gOd1X2\n"
    "LaMZqXtfDcsF69g6LI60JR/IGqmIIrzSA3CsyNV5iyRN2trwfKB0icfxuwWdOadE\n"
    "B02dnWicRK44orlZCZDl0U2RVbFIlgTVYxKxP0e4DtpCIHEL0WxxRG0QUmkRTi1S\n"
    "OJ6GRv4705GyKvwWZdw5Q15uqCf9GaUCAwEAAaNjMGEwHQYDVR0OBBYEFHfE7wlL\n"
    "CJQnQjuCcrWvHCpSPD/VMB8GA1UdIwQYMBaAFHfE7wlLCJQnQjuCcrWvHCpSPD/V\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgGmMA0GCSqGSIb3DQEBCwUA\n"
    "A4GBAKVxCuEZugRAf0KBECMSIcmT7YNhaKeHip6wklkqF2ato3uAHfIEaKuqLxBD\n"
    "ayxlrj93V8RbXyGF64RMARbb0c9ubnNs/2w3XWhBCn0lpqacc37Iu+sYaEM4HuCS\n"
    "QQJmvHXfTh9Jh+5ZN309qvCj9qmtFzLmoVNzBcM+BtZKVTUm\n"
    "-----END CERTIFICATE-----\n";
const char kTransactionId[] = "FUZZTRANSACTION";
const unsigned char kNonce[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                  0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

struct Fixture {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    scep_cert_bundle_t* bundle = nullptr;

    Fixture()
    {
        scep_init();
        BIO* bio = BIO_new_mem_buf(kKey, -1);
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(kCert, -1);
        cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bundle = scep_cert_bundle_new(cert, nullptr, nullptr);
        if (key == nullptr || cert == nullptr || bundle == nullptr)
            std::abort();
    }
};

// A fresh enrollment record that waits for the CA's answer.
scep_request_t* NewRequest(const Fixture& fixture)
{
    scep_request_t* request = scep_request_new(SCEP_HASH_SHA256, SCEP_ENC_DES3, fixture.bundle);
    scep_request_p7_transid_set(request, kTransactionId, sizeof(kTransactionId));
    request->senderNonce = scep_nonce_create(sizeof(kNonce), kNonce);
    request->signerKey = fixture.key;
    request->signerCert = fixture.cert;
    request->messageType = SCEP_MSG_PKCSREQ;
    return request;
}

void ReadAsCertRep(const Fixture& fixture, const unsigned char* data, size_t size, const http_reply_t& reply)
{
    scep_request_t* request = NewRequest(fixture);
    const int rc = pkcs7_unwrap_and_verify(data, static_cast<uint32_t>(size), &reply, request);
    if (rc == SCEP_SUCCESS && request->pkiStatus == SCEP_PKISTATUS_SUCCESS && request->replyContent == nullptr)
        std::abort();  // a SUCCESS reply always comes with its content
    if (rc != SCEP_SUCCESS && rc != SCEP_MESSAGE_ERROR)
        std::abort();
    PKCS7_free(request->replyContent);
    scep_request_destroy(request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Fixture fixture;
    for (const int expectation : {SCEP_EXPECT_GETCACERT, SCEP_REQUEST_ENROLL, SCEP_EXPECT_GETCRL,
                                  SCEP_EXPECT_GETCACAPS, SCEP_EXPECT_GETNEXTCACERT}) {
        http_reply_t reply{};
        reply.buffer = static_cast<unsigned char*>(std::malloc(size + 1));
        if (size > 0)
            std::memcpy(reply.buffer, data, size);
        reply.buffer[size] = 0;
        reply.length = size;
        const int payload = scep_analyze_http_response(&reply, expectation);
        if (payload > 0 && (reply.payload < reply.buffer ||
                            reply.payload + reply.payloadLength != reply.buffer + reply.length))
            std::abort();  // the payload is the reply's tail, inside it
        if (payload >= 0) {
            switch (expectation) {
            case SCEP_EXPECT_GETCACERT:
                scep_cert_bundle_destroy(scep_GetCaCert_analyze_response_with_check_policy(&reply, true));
                break;
            case SCEP_EXPECT_GETNEXTCACERT:
                scep_cert_bundle_destroy(scep_GetNextCaCert_analyze_response(fixture.bundle, &reply));
                break;
            case SCEP_EXPECT_GETCRL:
                X509_CRL_free(scep_GetCRL_light_analyze_response(&reply));
                break;
            case SCEP_EXPECT_GETCACAPS:
                if (scep_GetCaps_analyze_response(&reply) == 0)
                    std::abort();  // asked is never "not asked"
                break;
            default:
                if (payload > 0)
                    ReadAsCertRep(fixture, reply.payload, reply.payloadLength, reply);
                break;
            }
        }
        http_reply_cleanup(&reply);
    }
    // The bytes as a pkiMessage on their own.
    if (size > 0) {
        http_reply_t reply{};
        ReadAsCertRep(fixture, data, size, reply);
    }
    return 0;
}
