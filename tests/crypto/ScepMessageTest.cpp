// The pkiMessages and requests the SCEP library makes, checked with the
// openssl command (signature, envelope opened with the CA key, PKCS#10), and
// its reading of CertRep replies that a CA made with OpenSSL's CMS functions.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "OpensslCli.h"
#include "ScepTestPki.h"
#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_bundle.h"
#include "crypto/scep/scep_pkcs7.h"
#include "crypto/scep/scep_request.h"
#include "crypto/scep/scep_transport.h"

namespace scep_message_test {

using namespace sceptest;

namespace {

// Prints a name in the slash form, such as /CN=client/O=Test Org. The text is copied into the
// string before the local buffer goes away, and a name too long for the buffer is cut.
std::string OneLine(const X509_NAME* name)
{
    char text[512];
    X509_NAME_oneline(name, text, sizeof(text));
    return text;
}

// A CA, its bundle and an enrollment record wrapped as PKCSReq.
class ScepMessageTest : public ::testing::Test {
protected:
    // The order matters: the bundle goes into the request, and the key has to exist before it is
    // set. The same key then signs the messages, and no signer certificate is passed with it, so
    // wrapping has to make one.
    void SetUp() override
    {
        ASSERT_EQ(SCEP_SUCCESS, scep_init());
        caKey = NewKey();
        ca = MakeCert("Message CA", caKey.get(), nullptr, nullptr, true, "critical,keyCertSign,cRLSign", 1);
        bundle = scep_cert_bundle_new(ca.get(), nullptr, nullptr);
        ASSERT_NE(nullptr, bundle);
        request = scep_request_new(SCEP_HASH_SHA256, SCEP_ENC_DES3, bundle);
        ASSERT_NE(nullptr, request);
        // Size 0 asks for the default, which RequestSettingsReachThePkcs10 expects to be 2048
        // bits.
        clientKey = rsa_keypair_new(0);
        ASSERT_NE(nullptr, clientKey);
        ASSERT_EQ(SCEP_SUCCESS, scep_request_p10_subject_name_set(request, "/CN=client/O=Test Org"));
        ASSERT_EQ(SCEP_SUCCESS, scep_request_p10_challenge_password_set(request, "pw-for-ca"));
        ASSERT_EQ(SCEP_SUCCESS, scep_request_p10_keypair_set(request, clientKey));
        ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_siginfo_set(request, clientKey, nullptr));
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, so the request may be null. The signer
        // certificate, the PKCS#10 and the reply content are released separately, and this has to
        // happen while the request that points to them still exists.
        if (request != nullptr) {
            X509_free(request->signerCert);
            X509_REQ_free(request->pkcs10);
            PKCS7_free(request->replyContent);
            scep_request_destroy(request);
        }
        keypair_destroy(clientKey);
        scep_cert_bundle_destroy(bundle);
    }

    // Returns a copy, so a test can keep one message while the next wrap replaces the one in the
    // request.
    Bytes Message() const { return Bytes(request->message, request->message + request->messageLength); }

    // A CertRep for the record's transaction from the CA (or another signer).
    int Unwrap(CertRep rep, X509* signer = nullptr, EVP_PKEY* signerKey = nullptr)
    {
        const Bytes der = MakeCertRep(rep, signer != nullptr ? signer : ca.get(),
                                      signerKey != nullptr ? signerKey : caKey.get());
        http_reply_t reply{};
        return pkcs7_unwrap_and_verify(der.data(), static_cast<uint32_t>(der.size()), &reply, request);
    }

    // Builds a reply that fits the request: the same transaction identifier, and the request's
    // sender nonce returned as the recipient nonce. The tests call it after a wrap and then alter
    // single fields.
    CertRep Answer() const
    {
        CertRep rep;
        rep.transId = request->transactionId;
        rep.recipientNonce = Bytes(request->senderNonce->bytes, request->senderNonce->bytes + request->senderNonce->length);
        return rep;
    }

    // The smart pointers are released after TearDown has run, whereas the three raw pointers below
    // are its responsibility.
    EvpPkeyPtr caKey;
    X509Ptr ca;
    scep_cert_bundle_t* bundle = nullptr;
    scep_request_t* request = nullptr;
    EVP_PKEY* clientKey = nullptr;
};

// Checks the message with a separate program, so an error the library made the same way in writing
// and reading would still show. Each command works on the output of the one before: message,
// envelope, then the certificate request.
TEST_F(ScepMessageTest, PkcsReqOpensWithTheOpensslCommand)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ));
    OpensslCli cli;
    ASSERT_TRUE(cli.Ready());
    cli.Write("message.der", Message());
    const std::string caPem = Pem(ca.get());
    cli.Write("ca.pem", Bytes(caPem.begin(), caPem.end()));
    const std::string caKeyPem = KeyPem(caKey.get());
    cli.Write("ca.key", Bytes(caKeyPem.begin(), caKeyPem.end()));
    // Signed by the self-signed signer certificate it carries; the content is the envelope.
    ASSERT_TRUE(cli.Run("cms -verify -noverify -binary -inform DER -in message.der -out envelope.der"));
    // The bundle holds only the CA, so the envelope is encrypted for the CA certificate and its
    // key opens it.
    ASSERT_TRUE(cli.Run("cms -decrypt -binary -inform DER -in envelope.der -recip ca.pem -inkey ca.key -out csr.der"));
    // Checks the request's own signature, which proves that the sender holds the private key for
    // the enrolled public key.
    ASSERT_TRUE(cli.Run("req -inform DER -in csr.der -verify -noout"));
    ASSERT_TRUE(cli.Run("cms -cmsout -print -inform DER -in message.der -out printed.txt"));
    ASSERT_TRUE(cli.Run("cms -cmsout -print -inform DER -in envelope.der -out envelope.txt"));
    const Bytes printed = cli.Read("printed.txt");
    const std::string text(printed.begin(), printed.end());
    // messageType, then transId, as the command prints unknown attributes.
    EXPECT_NE(std::string::npos, text.find("2.16.840.1.113733.1.9.2")) << text;
    EXPECT_NE(std::string::npos, text.find("PRINTABLESTRING:19"));
    EXPECT_NE(std::string::npos, text.find(std::string("PRINTABLESTRING:") + request->transactionId));
    const Bytes envelope = cli.Read("envelope.txt");
    // The cipher follows from SCEP_ENC_DES3, which SetUp passed when it created the request.
    EXPECT_NE(std::string::npos, std::string(envelope.begin(), envelope.end()).find("des-ede3-cbc"));

    // The request inside is the record's PKCS#10, with the library's default extensions.
    const Bytes csrDer = cli.Read("csr.der");
    // The d2i functions advance the pointer they are given, so a separate cursor is passed.
    const unsigned char* cursor = csrDer.data();
    X509ReqPtr csr(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(csrDer.size())));
    ASSERT_TRUE(csr);
    // The value 0 is the encoding of version 1, the only version PKCS#10 defines.
    EXPECT_EQ(0, X509_REQ_get_version(csr.get()));
    EXPECT_EQ("/CN=client/O=Test Org", OneLine(X509_REQ_get_subject_name(csr.get())));
    // This call builds a new stack from the request's attribute. The caller owns both the stack
    // and its elements, hence pop_free further down.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(csr.get());
    char* usage = scep_x509_ext_to_str(scep_find_extension(extensions, NID_key_usage));
    char* extUsage = scep_x509_ext_to_str(scep_find_extension(extensions, NID_ext_key_usage));
    EXPECT_STREQ("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment", usage);
    EXPECT_STREQ("TLS Web Server Authentication, TLS Web Client Authentication", extUsage);
    EXPECT_EQ(1, X509_EXTENSION_get_critical(scep_find_extension(extensions, NID_key_usage)));
    // Basic constraints appear only if they were set, as another test does; they do not belong to
    // the defaults.
    EXPECT_EQ(nullptr, scep_find_extension(extensions, NID_basic_constraints));
    std::free(usage);
    std::free(extUsage);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);

    // The transaction identifier is the SHA-1 of the request's public key.
    char* keyId = key_fingerprint(clientKey, SCEP_HASH_SHA1);
    EXPECT_STREQ(keyId, request->transactionId);
    std::free(keyId);
}

TEST_F(ScepMessageTest, SignerCertificateIsMadeFromTheTransaction)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ));
    X509* signer = scep_request_p7_sigcert_get(request);
    ASSERT_NE(nullptr, signer);
    // The serial number is built from the characters of the identifier, not from the hexadecimal
    // value they spell. The first 32 of its 40 characters are read as bytes, most significant
    // first, so a leading "A9" would contribute 0x41 0x39.
    BIGNUM* expected = BN_bin2bn(reinterpret_cast<const unsigned char*>(request->transactionId), 32, nullptr);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(signer), nullptr);
    EXPECT_EQ(0, BN_cmp(expected, serial));
    BN_free(expected);
    BN_free(serial);
    int days = 0;
    int seconds = 0;
    // The difference comes back as whole days plus the remaining seconds, so the two have to be
    // combined before comparing.
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(signer), X509_get0_notAfter(signer)));
    EXPECT_EQ(525600, days * 86400 + seconds);
    EXPECT_EQ("/CN=client/O=Test Org", OneLine(X509_get_subject_name(signer)));
    // The certificate names itself as issuer, and the next check shows that the client key signed
    // it.
    EXPECT_EQ(X509_V_OK, X509_check_issued(signer, signer));
    EXPECT_EQ(1, X509_verify(signer, clientKey));
    EXPECT_GE(X509_get_ext_by_NID(signer, NID_authority_key_identifier, -1), 0);
    // The getter returns null when the extension is there but holds no key identifier, which the
    // search above would not notice.
    EXPECT_NE(nullptr, X509_get0_authority_key_id(signer));
}

// A client that polls for a pending certificate sends a second message for the same transaction.
// Its type changes from 19 to 20 while the transaction identifier and the 16-byte nonce stay, so
// that the CA can tie it to the first.
TEST_F(ScepMessageTest, LaterWrapsKeepNonceAndTransaction)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ));
    ClientMessage first;
    ASSERT_TRUE(ReadClientMessage(Message(), ca.get(), caKey.get(), first));
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_wrap(request, SCEP_MSG_GETCERTINITIAL));
    ClientMessage second;
    ASSERT_TRUE(ReadClientMessage(Message(), ca.get(), caKey.get(), second));
    EXPECT_TRUE(first.signatureOk && second.signatureOk);
    EXPECT_EQ("19", first.messageType);
    EXPECT_EQ("20", second.messageType);
    EXPECT_EQ(first.transId, second.transId);
    EXPECT_EQ(16u, first.senderNonce.size());
    EXPECT_EQ(first.senderNonce, second.senderNonce);
    // GetCertInitial carries the CA's name and the request's subject.
    const unsigned char* cursor = second.inner.data();
    PKCS7_ISSUER_AND_SUBJECT* pair = d2i_PKCS7_ISSUER_AND_SUBJECT(nullptr, &cursor, static_cast<long>(second.inner.size()));
    ASSERT_NE(nullptr, pair);
    EXPECT_EQ(OneLine(X509_get_subject_name(ca.get())), OneLine(pair->issuer));
    EXPECT_EQ("/CN=client/O=Test Org", OneLine(pair->subject));
    PKCS7_ISSUER_AND_SUBJECT_free(pair);

    // Neither name may be empty, going out or coming in.
    pair = PKCS7_ISSUER_AND_SUBJECT_new();
    X509_NAME_set(&pair->issuer, X509_get_subject_name(ca.get()));
    unsigned char* der = nullptr;
    EXPECT_LE(i2d_PKCS7_ISSUER_AND_SUBJECT(pair, &der), 0);
    PKCS7_ISSUER_AND_SUBJECT_free(pair);
    const unsigned char emptyNames[] = {0x30, 0x04, 0x30, 0x00, 0x30, 0x00};
    cursor = emptyNames;
    EXPECT_EQ(nullptr, d2i_PKCS7_ISSUER_AND_SUBJECT(nullptr, &cursor, sizeof(emptyNames)));
}

// These two types go straight to pkcs7_wrap with the type and serial set by hand, because
// scep_request_p7_wrap refuses SCEP_MSG_GETCERT as a bad request type. The first wrap prepares the
// request for that.
TEST_F(ScepMessageTest, GetCertAndGetCrlCarryIssuerAndSerial)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ));
    struct Row {
        int type;
        int64_t serial;
        // A CRL request does not depend on one certificate, so an unset serial of 0 is sent as 1.
        // A certificate request with serial 0 is refused, as the end of this test shows.
        long expected;
    } rows[] = {{SCEP_MSG_GETCERT, 4242, 4242}, {SCEP_MSG_GETCRL, 0, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        request->messageType = row.type;
        request->serial = row.serial;
        ASSERT_EQ(SCEP_SUCCESS, pkcs7_wrap(request));
        ClientMessage message;
        ASSERT_TRUE(ReadClientMessage(Message(), ca.get(), caKey.get(), message));
        // The message type travels as decimal text, so the number is converted before comparing.
        EXPECT_EQ(std::to_string(row.type), message.messageType);
        const unsigned char* cursor = message.inner.data();
        PKCS7_ISSUER_AND_SERIAL* pair = d2i_PKCS7_ISSUER_AND_SERIAL(nullptr, &cursor, static_cast<long>(message.inner.size()));
        ASSERT_NE(nullptr, pair);
        EXPECT_EQ(row.expected, ASN1_INTEGER_get(pair->serial));
        EXPECT_EQ(OneLine(X509_get_subject_name(ca.get())), OneLine(pair->issuer));
        PKCS7_ISSUER_AND_SERIAL_free(pair);
    }
    ScopedLogCapture capture;
    TestLogFront front;
    request->messageType = SCEP_MSG_GETCERT;
    request->serial = 0;
    EXPECT_EQ(SCEP_MESSAGE_ERROR, pkcs7_wrap(request));
    EXPECT_TRUE(capture->Contains("Getcert needs a serial number and none set."));
    std::free(request->transactionId);
    // Cleared after the free so that destroying the request does not release the same pointer
    // again.
    request->transactionId = nullptr;
    EXPECT_EQ(SCEP_MESSAGE_ERROR, pkcs7_wrap(request));
    // The serial is still 0 at this point, and the missing transaction identifier has to be
    // reported all the same.
    EXPECT_TRUE(capture->Contains("No transaction ID in request."));
}

// Sets the optional parts of a request, wraps it and reads each part back from the finished
// PKCS#10. It also checks that refused calls in between leave the request usable.
TEST_F(ScepMessageTest, RequestSettingsReachThePkcs10)
{
    ScopedLogCapture capture;
    TestLogFront front;
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p10_basic_constraints_set(request, "critical,CA:FALSE"));
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p10_validity_set(request, 365));
    scep_authz_t* blob = scep_authz_create(reinterpret_cast<const unsigned char*>("token"), 5, 0);
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p10_authz_set(request, blob));
    // A request takes one authorization blob; a second call fails even with the same blob.
    EXPECT_EQ(SCEP_FAILURE, scep_request_p10_authz_set(request, blob));
    // Destroyed before the wrap on purpose: the token is still found in the request below, so the
    // request must not depend on the caller's blob.
    scep_authz_destroy(blob);
    EXPECT_EQ(SCEP_FAILURE, scep_request_p7_wrap(request, SCEP_MSG_GETCERT));
    EXPECT_TRUE(capture->Contains("Bad request-type."));
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ));

    X509_REQ* csr = request->pkcs10;
    EXPECT_EQ(1, X509_REQ_verify(csr, clientKey));
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(csr);
    char* constraints = scep_x509_ext_to_str(scep_find_extension(extensions, NID_basic_constraints));
    EXPECT_STREQ("CA:FALSE", constraints);
    std::free(constraints);
    X509_EXTENSION* validity = scep_find_extension(extensions, scep_oids[SCEP_OID_VALIDITY]);
    ASSERT_NE(nullptr, validity);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(validity);
    // 365 is 1 * 256 + 109, or 0x01 0x6D. The extension holds just these two bytes, the high one
    // first.
    EXPECT_EQ(Bytes({0x01, 0x6D}), Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)));
    EXPECT_EQ(0, X509_EXTENSION_get_critical(validity));
    // The extension and its value point into this stack, so it can be freed only after the last
    // check on them.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    scep_authz_t* read = scep_X509_REQ_get_authz(csr);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ("token", std::string(reinterpret_cast<const char*>(scep_authz_data_get(read)),
                                   static_cast<size_t>(scep_authz_length_get(read))));
    scep_authz_destroy(read);
    const int password = X509_REQ_get_attr_by_NID(csr, NID_pkcs9_challengePassword, -1);
    ASSERT_GE(password, 0);
    // The CA needs the password, so it stands in the request, but it must not turn up in the log.
    EXPECT_FALSE(capture->Contains("pw-for-ca"));

    // A key and a certificate that do not belong together are refused.
    EvpPkeyPtr other = NewKey();
    // The certificate belongs to the CA key and not to this new key. The mismatch has to be found
    // when the pair is set, before anything is signed with it.
    EXPECT_EQ(SCEP_FAILURE, scep_request_p7_siginfo_set(request, other.get(), ca.get()));
    EXPECT_TRUE(capture->Contains("Cert does not match key"));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(clientKey));
}

// Parses subject texts and prints them back. A text without a leading slash, an attribute without
// an equals sign and a trailing backslash are refused. An unknown type or an empty value is only
// left out if another part remains, as in /XYZ=1/CN=u, but /CN= alone gives no name.
TEST(ScepRequest, SubjectTexts)
{
    struct Row {
        const char* text;
        const char* name;  // null: no name
        // Counts groups, not attributes: a plus sign joins two attributes into one relative name,
        // so the first row has three attributes in two groups.
        int relativeNames;
    } rows[] = {
        {"/CN=user/O=Org+OU=Unit", "/CN=user/O=Org+OU=Unit", 2},
        {"/CN=a\\/b", "/CN=a\\/b", 1},  // printed escaped
        {"CN=user", nullptr, 0},
        {"/CN", nullptr, 0},
        {"/CN=", nullptr, 0},
        {"/CN=a\\", nullptr, 0},
        {"/XYZ=1/CN=u", "/CN=u", 1},
        {"/CN=/O=x", "/O=x", 1},
        {"/", "", 0},
        {"/2.5.4.3=dotted", "/CN=dotted", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        X509_NAME* name = scep_x509_name_create(row.text);
        ASSERT_EQ(row.name != nullptr, name != nullptr);
        if (name == nullptr)
            continue;
        EXPECT_EQ(row.name, OneLine(name));
        const int entries = X509_NAME_entry_count(name);
        // Each entry holds the zero-based index of its group, so the index of the last entry plus
        // one is the number of groups. In the first row OU has index 1, which gives 2. An empty
        // name has no last entry and is handled apart.
        EXPECT_EQ(row.relativeNames, entries == 0 ? 0 : X509_NAME_ENTRY_set(X509_NAME_get_entry(name, entries - 1)) + 1);
        X509_NAME_free(name);
    }
}

// Quick enrollment makes the key and the request in one call, but it has no password of its own to
// fall back on: null and an empty text both give no request.
TEST(ScepRequest, QuickEnrollmentNeedsTheCallersPassword)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_init());
    EvpPkeyPtr caKey = NewKey();
    X509Ptr ca = MakeCert("Quick CA", caKey.get(), nullptr, nullptr, true, "keyCertSign", 1);
    scep_cert_bundle_t* bundle = scep_cert_bundle_new(ca.get(), nullptr, nullptr);
    EXPECT_EQ(nullptr, scep_enroll_quick("/CN=quick", 0, SCEP_HASH_SHA1, SCEP_ENC_DES3, bundle, nullptr));
    EXPECT_EQ(nullptr, scep_enroll_quick("/CN=quick", 0, SCEP_HASH_SHA1, SCEP_ENC_DES3, bundle, ""));
    scep_request_t* request = scep_enroll_quick("/CN=quick", 0, SCEP_HASH_SHA1, SCEP_ENC_DES3, bundle, "mine");
    ASSERT_NE(nullptr, request);
    const int index = X509_REQ_get_attr_by_NID(request->pkcs10, NID_pkcs9_challengePassword, -1);
    ASSERT_GE(index, 0);
    // The attribute holds a set of values, and index 0 is the first. The pointer belongs to the
    // request and is not freed here.
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(request->pkcs10, index), 0);
    EXPECT_EQ("mine", std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.asn1_string)),
                                  static_cast<size_t>(ASN1_STRING_length(value->value.asn1_string))));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(request->keyPair));
    // Nobody else holds the key here, unlike in the fixture, so it is released through the
    // request, along with the certificate and the PKCS#10, before the request itself goes.
    keypair_destroy(request->keyPair);
    X509_free(request->signerCert);
    X509_REQ_free(request->pkcs10);
    scep_request_destroy(request);
    scep_cert_bundle_destroy(bundle);
}

// Starts from a fitting reply and breaks or changes one thing in each row. The result, the stored
// status and the log message together show which check stopped the reply.
TEST_F(ScepMessageTest, RepliesAreCheckedAgainstTheRequest)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ));
    EvpPkeyPtr otherKey = NewKey();
    // Has the same name and serial number as the real CA but another key, so only checking the
    // signature itself can tell the two apart.
    X509Ptr other = MakeCert("Message CA", otherKey.get(), nullptr, nullptr, true, "keyCertSign", 1);
    struct Row {
        const char* name;
        // Lambdas without captures convert to plain function pointers, which keeps the rows simple
        // aggregates.
        void (*change)(CertRep&);
        bool foreignSigner;
        int result;
        // Expected to remain -1 if the reply fails on its signature, message type, transaction or
        // nonce, since nothing from such a reply may be stored. An unknown status such as 9, or
        // reason 7, is stored first and refused afterwards.
        int pkiStatus;
        int failInfo;
        const char* logged;
    } rows[] = {
        {"pending", [](CertRep& r) { r.pkiStatus = "3"; }, false, SCEP_SUCCESS, 3, -1, "pkistatus: PENDING"},
        {"failure", [](CertRep& r) { r.pkiStatus = "2", r.failInfo = "2"; }, false, SCEP_SUCCESS, 2, 2,
         "reason: Transaction not permitted or supported"},
        {"failInfo 7", [](CertRep& r) { r.pkiStatus = "2", r.failInfo = "7"; }, false, SCEP_MESSAGE_ERROR, 2, 7,
         "wrong failInfo(7) in reply"},
        {"nonce differs", [](CertRep& r) { r.recipientNonce[5] ^= 0x40; }, false, SCEP_MESSAGE_ERROR, -1, -1,
         "corrupted nonce received"},
        {"short nonce", [](CertRep& r) { r.recipientNonce.resize(8); }, false, SCEP_MESSAGE_ERROR, -1, -1,
         "corrupted nonce received"},
        {"transId prefix", [](CertRep& r) { r.transId.pop_back(); }, false, SCEP_MESSAGE_ERROR, -1, -1,
         "transaction id mismatch"},
        {"message type", [](CertRep& r) { r.messageType = "19"; }, false, SCEP_MESSAGE_ERROR, -1, -1,
         "wrong message type in reply"},
        {"foreign signer", [](CertRep& r) { r.pkiStatus = "3"; }, true, SCEP_MESSAGE_ERROR, -1, -1,
         "Could not verify signature."},
        {"status 9", [](CertRep& r) { r.pkiStatus = "9"; }, false, SCEP_MESSAGE_ERROR, 9, -1,
         "wrong pkistatus in reply"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedLogCapture capture;
        TestLogFront front;
        // All rows share one request, so the values of the previous reply have to be cleared.
        // Otherwise a leftover status would look like one that was stored now.
        request->pkiStatus = -1;
        request->failInfo = -1;
        CertRep rep = Answer();
        // The nonce row flips a single bit and the next one keeps only 8 of the 16 bytes. The
        // transaction row drops the last character, so comparing only the length received would
        // wrongly accept it.
        row.change(rep);
        EXPECT_EQ(row.result, row.foreignSigner ? Unwrap(rep, other.get(), otherKey.get()) : Unwrap(rep));
        EXPECT_EQ(row.pkiStatus, request->pkiStatus);
        EXPECT_EQ(row.failInfo, request->failInfo);
        // None of these replies carries a certificate, so even the accepted ones, pending and
        // failure, leave no content.
        EXPECT_EQ(nullptr, request->replyContent);
        EXPECT_TRUE(capture->Contains(row.logged)) << capture->All();
    }
}

TEST_F(ScepMessageTest, SuccessIsDecryptedWithTheSignerKey)
{
    ASSERT_EQ(SCEP_SUCCESS, scep_request_p7_wrap(request, SCEP_MSG_PKCSREQ));
    unsigned char* csrDer = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
    // with OPENSSL_free and not with free.
    const int csrLength = i2d_X509_REQ(request->pkcs10, &csrDer);
    X509Ptr issued = Issue(Bytes(csrDer, csrDer + csrLength), ca.get(), caKey.get(), 77);
    OPENSSL_free(csrDer);
    CertRep rep = Answer();
    // The issued certificate, the CA and the client's own signer certificate (same key, self-issued).
    rep.content = EnvelopeFor(request->signerCert, CertsOnly({request->signerCert, ca.get(), issued.get()}));
    ASSERT_EQ(SCEP_SUCCESS, Unwrap(rep));
    EXPECT_EQ(0, request->pkiStatus);
    ASSERT_NE(nullptr, request->replyContent);
    // The client's key occurs twice in the reply, in its own signer certificate and in the issued
    // one. The analysis has to pass over the self-issued one and must not return the CA either.
    X509* found = scep_enrollment_analyze_response(request);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(0, X509_cmp(issued.get(), found));

    // Content enveloped for someone else cannot be opened.
    PKCS7_free(request->replyContent);
    // Set to null so that the check after the next reply can only see content from that reply, and
    // so that TearDown does not free the old content again.
    request->replyContent = nullptr;
    // The signature, transaction and nonce are still right, so the failure comes from decryption
    // alone: the client does not hold the CA's key.
    rep.content = EnvelopeFor(ca.get(), CertsOnly({issued.get()}));
    EXPECT_EQ(SCEP_MESSAGE_ERROR, Unwrap(rep));
    EXPECT_EQ(nullptr, request->replyContent);

    // A certificates-only message without signers passes the signature check.
    const Bytes degenerate = CertsOnly({ca.get()});
    const unsigned char* cursor = degenerate.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(degenerate.size()));
    ASSERT_NE(nullptr, p7);
    EXPECT_EQ(SCEP_SUCCESS, pkcs7_check_signature(p7, bundle));
    PKCS7_free(p7);
}

} // namespace

}  // namespace scep_message_test
