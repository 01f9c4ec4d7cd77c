/*
 * Checks how a single certificate verifies, signs and reports itself. The verification tests
 * script the answer of the trust evaluation, call Verify and compare the reason bits and the
 * return code with a table; pins, FIPS strict mode and the policy for each context are handled the
 * same way. The signing tests let a real key sign and have the openssl command line check the
 * result against a digest worked out separately. A certificate opened from bare DER can verify but
 * not sign, while an identity with its key signs but does not verify. Reason bits are both input
 * and output of Verify.
 */
#include "crypto/CMacCertificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "KeychainFixture.h"
#include "crypto/CFipsVerifier.h"
#include "crypto/COpenSSLCertUtils.h"

namespace {

class MacCertificate : public KeychainFixture {
protected:
    // server opened bare, with inter as its verification certificate.
    std::unique_ptr<CMacCertificate> ServerWithIntermediate() const
    {
        // The added certificate gives the chain a second place after the leaf. The status tables
        // below put their codes there.
        auto certificate = Bare("server");
        const std::vector<unsigned char> inter = Der("inter");
        EXPECT_EQ(certificate->AddVerificationCert(static_cast<unsigned int>(inter.size()), inter.data()), 0);
        return certificate;
    }

};

constexpr SecTrustResultType kRecoverable = kSecTrustResultRecoverableTrustFailure;

TEST_F(MacCertificate, EveryTrustAnswerMapsOntoItsReasons)
{
    struct Row {
        const char* what;
        TrustAnswer answer;
        unsigned int reasons;
        // From here on the fields have defaults, so a row may stop after reasons. A row that sets
        // a later field must spell out those before it, as the initialisers go by position.
        long rc = 0;
        eCertContextID context = CERT_CONTEXT_GATEWAY_SERVER;
        bool revocation = false;
        // Bits already set in reasons before the call. They must survive, except for expiry under
        // code signing.
        unsigned int entry = 0;
    };
    // Refusals are written as numbers: 0x400 is the distrusted bit alone, and 0x440 is that bit
    // with the revoked bit added. Confirm and recoverable differ when nothing is found: confirm
    // must still ask the user and gives the unspecified bit, while recoverable gives 0. The code
    // signing rows follow from this, since dropping the expiry leaves nothing, so confirm ends as
    // unspecified and recoverable as 0. An unreadable chain adds the unspecified bit after
    // recoverable and nothing after proceed.
    std::vector<Row> rows = {
        // Result types.
        {"proceed", {.result = kSecTrustResultProceed}, 0},
        {"unspecified", {.result = kSecTrustResultUnspecified}, 0},
        {"confirm with nothing found asks the user", {.result = kSecTrustResultConfirm}, CERT_CONFIRM_UNSPECIFIED},
        {"confirm with a reason", {.result = kSecTrustResultConfirm, .statusCodes = {{(CSSM_RETURN)0x80012400}}},
         CERT_CONFIRM_NAME_MISMATCH},
        {"recoverable with nothing found", {.result = kRecoverable}, 0},
        {"deny, revoked", {.result = kSecTrustResultDeny, .cssmResultCode = CSSMERR_TP_CERT_REVOKED}, 0x440},
        {"fatal, suspended", {.result = kSecTrustResultFatalTrustFailure, .cssmResultCode = CSSMERR_TP_CERT_SUSPENDED},
         0x440},
        {"deny, distrusted", {.result = kSecTrustResultDeny, .cssmResultCode = CSSMERR_APPLETP_TRUST_SETTING_DENY},
         0x400},
        {"other error", {.result = kSecTrustResultOtherError, .cssmResultCode = CSSMERR_TP_VERIFY_ACTION_FAILED},
         0x400},
        {"invalid", {.result = kSecTrustResultInvalid}, 0x400},
        {"a kind no table knows", {.result = 42}, 0x400},
        // The overall code of an examination.
        {"expired", {.result = kRecoverable, .cssmResultCode = CSSMERR_TP_CERT_EXPIRED}, CERT_CONFIRM_EXPIRED},
        {"not yet valid", {.result = kRecoverable, .cssmResultCode = CSSMERR_TP_CERT_NOT_VALID_YET},
         CERT_CONFIRM_NOT_YET_VALID},
        {"self-signed, not trusted",
         {.result = kRecoverable, .cssmResultCode = CSSMERR_TP_INVALID_ANCHOR_CERT, .chainLength = 1},
         CERT_CONFIRM_UNTRUSTED_SOURCE},
        {"not trusted", {.result = kRecoverable, .cssmResultCode = CSSMERR_TP_NOT_TRUSTED},
         CERT_CONFIRM_UNTRUSTED_SOURCE},
        {"no revocation information, counted", {.result = kRecoverable, .cssmResultCode = (CSSM_RETURN)0x8001240D},
         CERT_CONFIRM_NO_REVOCATION_INFO, 0, CERT_CONTEXT_GATEWAY_SERVER, true},
        {"no revocation information, ignored", {.result = kRecoverable, .cssmResultCode = (CSSM_RETURN)0x8001240D},
         0},
        // Status bits of the chain's certificates.
        {"leaf expired", {.result = kRecoverable, .statusBits = {CSSM_CERT_STATUS_EXPIRED}}, CERT_CONFIRM_EXPIRED},
        {"intermediate not yet valid", {.result = kRecoverable, .statusBits = {0, CSSM_CERT_STATUS_NOT_VALID_YET}},
         CERT_CONFIRM_NOT_YET_VALID},
        {"expired and not yet valid: expired counts",
         {.result = kRecoverable, .statusBits = {CSSM_CERT_STATUS_EXPIRED | CSSM_CERT_STATUS_NOT_VALID_YET}},
         CERT_CONFIRM_EXPIRED},
        // The root test.
        {"top of the chain is no root", {.result = kRecoverable, .rootless = true}, CERT_CONFIRM_UNTRUSTED_SOURCE},
        {"empty chain", {.result = kRecoverable, .chainLength = 0}, CERT_CONFIRM_UNTRUSTED_SOURCE},
        // Code signing ignores expiry.
        {"code signing, expired, recoverable", {.result = kRecoverable, .cssmResultCode = CSSMERR_TP_CERT_EXPIRED}, 0,
         0, CERT_CONTEXT_CODE_SIGNING},
        {"code signing, expired, confirm",
         {.result = kSecTrustResultConfirm, .cssmResultCode = CSSMERR_TP_CERT_EXPIRED}, CERT_CONFIRM_UNSPECIFIED, 0,
         CERT_CONTEXT_CODE_SIGNING},
        {"code signing clears an expiry brought in", {.result = kRecoverable}, 0, 0, CERT_CONTEXT_CODE_SIGNING, false,
         CERT_CONFIRM_EXPIRED},
        {"bits brought in stay", {.result = kSecTrustResultProceed}, CERT_CONFIRM_NAME_MISMATCH, 0,
         CERT_CONTEXT_GATEWAY_SERVER, false, CERT_CONFIRM_NAME_MISMATCH},
        // Answers that cannot be read or are not understood.
        {"status code no table knows", {.result = kRecoverable, .statusCodes = {{}, {(CSSM_RETURN)0x80012401}}}, 0,
         CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED},
        {"overall code no table knows",
         {.result = kRecoverable, .cssmResultCode = CSSMERR_TP_VERIFY_ACTION_FAILED}, 0,
         CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED},
        {"result type unreadable", {.trustResultStatus = errSecInternalComponent}, 0, CERTIFICATE_ERROR_PROVIDER_ERROR},
        {"overall code unreadable in an examination", {.result = kRecoverable, .cssmResultStatus = errSecParam},
         CERT_CONFIRM_UNSPECIFIED},
        {"chain unreadable in an examination",
         {.result = kRecoverable, .cssmResultCode = CSSMERR_TP_CERT_EXPIRED, .resultStatus = errSecParam},
         CERT_CONFIRM_EXPIRED | CERT_CONFIRM_UNSPECIFIED},
        {"overall code unreadable on a refusal", {.result = kSecTrustResultDeny, .cssmResultStatus = errSecParam},
         CERT_CONFIRM_UNSPECIFIED | CERT_CONFIRM_EXPLICITLY_DISTRUSTED},
        {"an evaluation that failed never proceeds",
         {.result = kSecTrustResultProceed, .evaluateStatus = errSecInternalComponent},
         CERT_CONFIRM_EXPLICITLY_DISTRUSTED},
        {"chain unreadable after proceed", {.result = kSecTrustResultProceed, .resultStatus = errSecParam}, 0},
    };

    // Every row of the status-code table, found on the intermediate, with
    // and without revocation counting; codes just outside its ranges are
    // unknown.
    struct StatusCase {
        uint32_t code;
        // What Verify must report when revocation counts; ignored holds what is left when it does
        // not. The two differ just for the revoked codes and those for missing revocation
        // information.
        unsigned int counted;
        unsigned int ignored;
    };
    std::vector<StatusCase> statuses = {
        {0, 0, 0},
        {0x80010802, CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM, CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM},
        {0x80010918, CERT_CONFIRM_FIPS_KEY_SIZE, CERT_CONFIRM_FIPS_KEY_SIZE},
        {0x8001210A, CERT_CONFIRM_EXPIRED, CERT_CONFIRM_EXPIRED},
        {0x8001210B, CERT_CONFIRM_NOT_YET_VALID, CERT_CONFIRM_NOT_YET_VALID},
        {0x8001210C, CERT_CONFIRM_REVOKED, 0},
        {0x8001210D, CERT_CONFIRM_REVOKED, 0},
        {0x80012112, CERT_CONFIRM_UNTRUSTED_SOURCE, CERT_CONFIRM_UNTRUSTED_SOURCE},
        {0x80012116, CERT_CONFIRM_UNTRUSTED_SOURCE, CERT_CONFIRM_UNTRUSTED_SOURCE},
        {0x8001212A, CERT_CONFIRM_UNTRUSTED_SOURCE, CERT_CONFIRM_UNTRUSTED_SOURCE},
        {0x80012400, CERT_CONFIRM_NAME_MISMATCH, CERT_CONFIRM_NAME_MISMATCH},
        {0x80012406, CERT_CONFIRM_WRONG_PURPOSE, CERT_CONFIRM_WRONG_PURPOSE},
        {0x80012407, CERT_CONFIRM_WRONG_PURPOSE, CERT_CONFIRM_WRONG_PURPOSE},
        {0x8001241E, CERT_CONFIRM_WRONG_PURPOSE, CERT_CONFIRM_WRONG_PURPOSE},
    };
    // Fourteen codes that mean missing revocation information join the fourteen above, so the loop
    // below makes 28 times 2, or 56 rows.
    for (uint32_t code : {0x8001240B, 0x8001240C, 0x8001240D, 0x8001240E, 0x80012412, 0x80012413, 0x80012414,
                          0x8001241F, 0x80012421, 0x80012423, 0x80012424, 0x80012428, 0x8001242B, 0x8001242D})
        statuses.push_back({code, CERT_CONFIRM_NO_REVOCATION_INFO, 0});
    // A list does not move its elements when it grows, so the pointers from c_str stay valid. In a
    // vector, a reallocation could leave earlier rows pointing at freed text.
    std::list<std::string> names; // the rows point into it
    for (const StatusCase& status : statuses) {
        for (bool revocation : {true, false}) {
            char name[64];
            std::snprintf(name, sizeof(name), "status 0x%08X, revocation %s", status.code,
                          revocation ? "counted" : "ignored");
            names.push_back(name);
            // The first, empty entry is the leaf's and the second the intermediate's, so a code
            // that is not on the leaf must still count.
            rows.push_back({names.back().c_str(),
                            {.result = kRecoverable, .statusCodes = {{}, {static_cast<CSSM_RETURN>(status.code)}}},
                            revocation ? status.counted : status.ignored, 0, CERT_CONTEXT_GATEWAY_SERVER,
                            revocation});
        }
    }
    // 0x8001240A and 0x8001240F sit on either side of the known run 240B to 240E, 0x80012422 falls
    // between 2421 and 2423, and 0x8001242E follows 242D. An unknown code gives an error and no
    // reason bits, so a caller has to look at the return code as well.
    for (uint32_t code : {0x8001240Au, 0x8001240Fu, 0x80012422u, 0x8001242Eu}) {
        char name[64];
        std::snprintf(name, sizeof(name), "status 0x%08X is unknown", code);
        names.push_back(name);
        rows.push_back({names.back().c_str(),
                        {.result = kRecoverable, .statusCodes = {{}, {static_cast<CSSM_RETURN>(code)}}}, 0,
                        CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED});
    }

    // One certificate serves all the rows, so nothing from an earlier answer may stick to the
    // object.
    auto certificate = ServerWithIntermediate();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        AnswerTrustWith(row.answer);
        unsigned int reasons = row.entry;
        EXPECT_EQ(certificate->Verify(row.context, row.revocation, kGatewayName, reasons), row.rc);
        EXPECT_EQ(reasons, row.reasons);
    }
}

TEST_F(MacCertificate, PolicyAndInputFollowTheContext)
{
    struct Row {
        eCertContextID context;
        const char* serverName;
        HvxSecPolicyKind policy;
        bool hasServerName;
    };
    // The context alone picks the policy. The IPsec row is given a name but must not pass it on,
    // and the gateway row without a name still gets the SSL policy.
    const Row rows[] = {
        {CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, kHvxSecPolicySSL, true},
        {CERT_CONTEXT_GATEWAY_SERVER, nullptr, kHvxSecPolicySSL, false},
        {CERT_CONTEXT_IPSEC_SERVER, kGatewayName, kHvxSecPolicyIPsec, false},
        {CERT_CONTEXT_ANY, nullptr, kHvxSecPolicyBasic, false},
        {CERT_CONTEXT_CODE_SIGNING, nullptr, kHvxSecPolicyCodeSigning, false},
    };
    auto certificate = ServerWithIntermediate();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.context);
        // The recorder needs asked while Verify runs, and asked dies at the end of the pass. The
        // next pass sets a new one before it calls Verify.
        HvxSecTrustInput asked;
        AnswerTrustWith({}, &asked);
        unsigned int reasons = 0;
        EXPECT_EQ(certificate->Verify(row.context, false, row.serverName, reasons), 0);
        EXPECT_EQ(asked.policy, row.policy);
        EXPECT_EQ(asked.hasServerName, row.hasServerName);
        EXPECT_EQ(asked.serverName, row.hasServerName ? kGatewayName : "");
        EXPECT_EQ(asked.certificates, (std::vector<std::vector<unsigned char>>{Der("server"), Der("inter")}));
    }
}

TEST_F(MacCertificate, PinsMatchAnyCertificateOfTheChain)
{
    ScopedLogCapture capture;
    TestLogFront front;
    const std::string interPin = PinOf("inter");
    const std::string serverPin = PinOf("server");
    // A pin in lower case must not match, as the comparison is exact. This tells something because
    // the pin has letters in upper case.
    std::string lower = interPin;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    struct Row {
        const char* what;
        std::list<std::string> pins;
        TrustAnswer answer;
        long rc;
        unsigned int reasons;
        // Number of certificate hashes that end up in the log. A match logs none, and a mismatch
        // logs one for each of the two certificates.
        size_t hashLines;
    };
    // Pins are alternatives: 00 matches nothing, yet the first row passes through its second pin.
    // A mismatch adds its bit to the reasons found before and changes the return code. If the
    // chain cannot be read, the certificates given to the object are compared instead. After an
    // unknown status the check is not reached, so neither bit nor log line appears.
    const std::vector<Row> rows = {
        {"intermediate's pin", {"00", interPin}, {}, 0, 0, 0},
        {"case counts", {lower}, {}, CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED, CERT_CONFIRM_PIN_MISMATCH, 2},
        {"checked after an examination",
         {"00"},
         {.result = kRecoverable, .cssmResultCode = CSSMERR_TP_CERT_EXPIRED},
         CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED,
         CERT_CONFIRM_EXPIRED | CERT_CONFIRM_PIN_MISMATCH,
         2},
        {"without a chain the certificates received count", {serverPin}, {.resultStatus = errSecParam}, 0, 0, 0},
        {"no pin check after an unknown status",
         {"00"},
         {.result = kRecoverable, .statusCodes = {{(CSSM_RETURN)0x80012401}}},
         CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED,
         0,
         0},
    };
    auto certificate = ServerWithIntermediate();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        capture->Clear();
        // Setting the list replaces the one before. Otherwise the intermediate's pin from the
        // first row would let the next rows match.
        certificate->SetCertificatePinList(row.pins);
        AnswerTrustWith(row.answer);
        unsigned int reasons = 0;
        EXPECT_EQ(certificate->Verify(CERT_CONTEXT_GATEWAY_SERVER, false, kGatewayName, reasons), row.rc);
        EXPECT_EQ(reasons, row.reasons);
        const std::string logged = capture->All();
        size_t lines = 0;
        for (size_t at = logged.find(" => "); at != std::string::npos; at = logged.find(" => ", at + 1))
            ++lines;
        EXPECT_EQ(lines, row.hashLines) << logged;
    }
}

TEST_F(MacCertificate, StrictModeChecksTheChainForFips)
{
    // The strict flag is set through static calls and would outlast the test, so a guard object
    // sets it back. Its destructor runs even when an ASSERT leaves the test early.
    struct StrictMode {
        StrictMode() { CFipsVerifier::SetStrict(true); }
        ~StrictMode() { CFipsVerifier::SetStrict(false); }
    } strict;
    const std::vector<unsigned char> weak = Der("weak");
    struct Row {
        const char* what;
        const char* leaf;
        TrustAnswer answer;
        unsigned int reasons;
    };
    const unsigned int weakKey = CERT_CONFIRM_NOT_FIPS_COMPLIANT | CERT_CONFIRM_FIPS_KEY_SIZE;
    // The weak certificate is attached in all three rows, but it is judged when it is in the chain
    // that was read or is itself the leaf. In the second row no chain can be read and server alone
    // passes, so unlike the pin check this one does not fall back on the attached certificates. In
    // the third row the leaf is checked despite the refusal, and both results are joined.
    const Row rows[] = {
        {"the chain holds an RSA-1024 key", "server", {}, weakKey},
        {"without a chain only the certificate itself", "server", {.resultStatus = errSecParam}, 0},
        {"a refusal fetches no chain",
         "weak",
         {.result = kSecTrustResultDeny, .cssmResultCode = CSSMERR_APPLETP_TRUST_SETTING_DENY},
         CERT_CONFIRM_EXPLICITLY_DISTRUSTED | weakKey},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto certificate = Bare(row.leaf);
        ASSERT_EQ(certificate->AddVerificationCert(static_cast<unsigned int>(weak.size()), weak.data()), 0);
        AnswerTrustWith(row.answer);
        unsigned int reasons = 0;
        EXPECT_EQ(certificate->Verify(CERT_CONTEXT_GATEWAY_SERVER, false, kGatewayName, reasons), 0);
        EXPECT_EQ(reasons, row.reasons);
    }
}

TEST_F(MacCertificate, OnlyTheRightShapeVerifiesSignsOrDeletes)
{
    auto identity = Identity("alice");
    ASSERT_TRUE(identity);
    unsigned int reasons = 0;
    // Verify needs a certificate opened from DER, and an identity does not count as one.
    EXPECT_EQ(identity->Verify(CERT_CONTEXT_GATEWAY_SERVER, false, kGatewayName, reasons),
              CERTIFICATE_ERROR_NULL_POINTER);

    auto bare = Bare("alice");
    const unsigned char data[] = "data";
    unsigned char signature[512];
    unsigned int length = sizeof(signature);
    EXPECT_EQ(bare->HashAndSign(data, 4, signature, length, HASH_ALG_SHA256, RSA_PADDING_PKCS1),
              CERTIFICATE_ERROR_SIGN_FAILED);
    EXPECT_EQ(bare->DeleteFromStore(), CERTIFICATE_ERROR_NULL_POINTER);
    // Both outputs start with values that must be overwritten. The failing call has to clear them,
    // so a caller that overlooks the error sees no algorithms and no support.
    std::string algorithms = "stale";
    bool supported = true;
    EXPECT_EQ(bare->GetClientSignCapabilities(algorithms, supported), CERTIFICATE_ERROR_NULL_POINTER);
    EXPECT_EQ(algorithms, "");
    EXPECT_FALSE(supported);

    long rc = -1;
    // An object without a certificate can be made, but Verify then fails. Open turns away a null
    // buffer and bytes that are no certificate with different codes.
    CMacCertificate empty(rc, CERT_STORE_MAC);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(empty.Open(10, nullptr), CERTIFICATE_ERROR_NULL_POINTER);
    EXPECT_EQ(empty.AddVerificationCert(0, nullptr), CERTIFICATE_ERROR_BAD_PARAMETER);
    EXPECT_EQ(empty.Verify(CERT_CONTEXT_GATEWAY_SERVER, false, kGatewayName, reasons), CERTIFICATE_ERROR_NULL_POINTER);
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(empty.Open(sizeof(garbage), garbage), CERTIFICATE_ERROR_PROVIDER_ERROR);
    CMacCertificate fromNull(rc, CERT_STORE_MAC, static_cast<SecCertificateRef>(nullptr));
    EXPECT_EQ(rc, CERTIFICATE_ERROR_BAD_PARAMETER);

    // Opening again replaces the certificate.
    const std::vector<unsigned char> bob = Der("bob");
    // bare held alice until now. Both the DER and the names must come from bob afterwards, so no
    // value read from the old certificate may remain.
    ASSERT_EQ(bare->Open(static_cast<unsigned int>(bob.size()), bob.data()), 0);
    EXPECT_EQ(DerOf(*bare), bob);
    std::list<std::string> names;
    EXPECT_EQ(bare->GetCNList(names), 0);
    EXPECT_EQ(names, std::list<std::string>{"Bob"});

    for (unsigned int storeType : {CERT_STORE_MAC, CERT_STORE_MAC_SCARD, CERT_STORE_MAC_SYSTEM}) {
        bool fromSmartcard = false;
        EXPECT_EQ(Bare("bob", storeType)->FromSmartcard(fromSmartcard), 0);
        EXPECT_EQ(fromSmartcard, storeType == CERT_STORE_MAC_SCARD);
        EXPECT_EQ(Bare("bob", storeType)->GetStoreType(), storeType);
    }
}

TEST_F(MacCertificate, IdentitiesSignDigestsThatOpensslAccepts)
{
    struct Row {
        const char* name;
        eHashAlg hash;
        eRSAPaddingType padding;
        const char* digest;    // openssl's name of the hash of the data
        size_t signedLength;   // the digest the key signs (ECDSA: fitted to the curve)
        const char* options;   // of openssl pkeyutl -verify
    };
    // RSA rows carry options for openssl and ECDSA rows leave them empty, which the loop uses to
    // tell the two apart. alice appears with SHA-384 although its key works with 32 bytes, so the
    // expected digest is the first 32 of 48 bytes. p521 with SHA-1 signs the 20 bytes as they are.
    const Row rows[] = {
        {"rsa", HASH_ALG_SHA1, RSA_PADDING_PKCS1, "sha1", 20, "-pkeyopt digest:sha1"},
        {"rsa", HASH_ALG_SHA256, RSA_PADDING_PKCS1, "sha256", 32, "-pkeyopt digest:sha256"},
        {"rsa", HASH_ALG_SHA384, RSA_PADDING_PKCS1, "sha384", 48, "-pkeyopt digest:sha384"},
        {"rsa", HASH_ALG_SHA512, RSA_PADDING_PKCS1, "sha512", 64, "-pkeyopt digest:sha512"},
        {"rsa", HASH_ALG_SHA256, RSA_PADDING_PSS, "sha256", 32,
         "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt digest:sha256"},
        {"rsa", HASH_ALG_SHA384, RSA_PADDING_PSS, "sha384", 48,
         "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt digest:sha384"},
        {"rsa", HASH_ALG_SHA512, RSA_PADDING_PSS, "sha512", 64,
         "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt digest:sha512"},
        {"alice", HASH_ALG_SHA256, RSA_PADDING_PKCS1, "sha256", 32, ""},
        {"p384", HASH_ALG_SHA384, RSA_PADDING_PKCS1, "sha384", 48, ""},
        {"p521", HASH_ALG_SHA512, RSA_PADDING_PKCS1, "sha512", 64, ""},
        // The curve, not the hash, picks the algorithm.
        {"alice", HASH_ALG_SHA384, RSA_PADDING_PSS, "sha384", 32, ""},
        {"p521", HASH_ALG_SHA1, RSA_PADDING_PKCS1, "sha1", 20, ""},
    };
    std::map<std::string, std::unique_ptr<CCertificate>> identities;
    const TestCertificates& pki = Pki();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.digest + (row.padding == RSA_PADDING_PSS ? " pss" : ""));
        // A reference to the map's slot, so an identity made for the first row with this name is
        // reused by later rows and is still there for the refusals after the loop.
        std::unique_ptr<CCertificate>& identity = identities[row.name];
        if (!identity) {
            identity = Identity(row.name);
            ASSERT_TRUE(pki.MakePublicKey(row.name));
        }
        ASSERT_TRUE(identity);
        const std::string data = std::string("to be signed with ") + row.name + "/" + row.digest;
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());

        // The needed length first, then the signature.
        unsigned int length = 0;
        ASSERT_EQ(identity->HashAndSign(bytes, static_cast<unsigned int>(data.size()), nullptr, length, row.hash,
                                        row.padding),
                  CERTIFICATE_ERROR_INSUFFICIENT_BUFFER);
        ASSERT_GT(length, 0u);
        std::vector<unsigned char> signature(length);
        ASSERT_EQ(identity->HashAndSign(bytes, static_cast<unsigned int>(data.size()), signature.data(), length,
                                        row.hash, row.padding),
                  0);
        signature.resize(length);
        const bool ecdsa = std::string(row.options).empty();
        if (ecdsa) {
            std::vector<unsigned char> der;
            // HashAndSign gives ECDSA signatures as raw r and s values, but openssl reads them as
            // a DER sequence.
            ASSERT_EQ(COpenSSLCertUtils::GetECDSASigFromRawSig(signature, der), 0);
            signature.swap(der);
        }
        pki.Cli().Write("signature.bin", signature);

        std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
        unsigned int digestLength = 0;
        // The digest is worked out here and not taken from the certificate's code, so a wrong hash
        // there cannot go unnoticed. EVP_Digest returns 1 on success.
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &digestLength, EVP_get_digestbyname(row.digest),
                             nullptr),
                  1);
        digest.resize(digestLength);
        // Cuts the digest to its leftmost bytes when the key takes fewer, as ECDSA does: alice
        // with SHA-384 goes from 48 to 32. In the other rows the lengths are equal and nothing
        // changes.
        if (digest.size() > row.signedLength)
            digest.resize(row.signedLength);
        else
            digest.insert(digest.begin(), row.signedLength - digest.size(), 0);
        pki.Cli().Write("digest.bin", digest);
        const std::string verify = std::string("pkeyutl -verify -pubin -inkey ") + row.name +
                                   ".pub -in digest.bin -sigfile signature.bin " + row.options;
        EXPECT_TRUE(pki.Run(verify)) << pki.ReadText("stderr.txt");
        if (row.hash == HASH_ALG_SHA512) { // the check can fail at all
            // Flipping one bit in the middle must make the same command fail. The SHA-512 rows do
            // this, which covers RSA with both paddings and one ECDSA key.
            signature[signature.size() / 2] ^= 0x01;
            pki.Cli().Write("signature.bin", signature);
            EXPECT_FALSE(pki.Run(verify));
        }
    }

    // What the keys cannot do.
    CCertificate& rsa = *identities["rsa"];
    const unsigned char data[] = "data";
    struct Refusal {
        const char* what;
        eHashAlg hash;
        eRSAPaddingType padding;
        long rc;
    };
    // The combined hash is turned away as a bad parameter, the others as a failed signature. SHA-1
    // works with PKCS1 padding in the table above, so it is the pairing with PSS that fails.
    const Refusal refusals[] = {
        {"MD5 and SHA-1 together", HASH_ALG_MD5_SHA1, RSA_PADDING_PKCS1, CERTIFICATE_ERROR_BAD_PARAMETER},
        {"MD5", HASH_ALG_MD5, RSA_PADDING_PKCS1, CERTIFICATE_ERROR_SIGN_FAILED},
        {"SHA-1 with PSS", HASH_ALG_SHA1, RSA_PADDING_PSS, CERTIFICATE_ERROR_SIGN_FAILED},
        {"another padding", HASH_ALG_SHA256, static_cast<eRSAPaddingType>(7), CERTIFICATE_ERROR_SIGN_FAILED},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        unsigned char signature[512];
        unsigned int length = sizeof(signature);
        EXPECT_EQ(rsa.HashAndSign(data, 4, signature, length, refusal.hash, refusal.padding), refusal.rc);
    }
    // A null buffer is a size query when length is 0; with a length of 16 it is a bad parameter.
    unsigned int length = 16;
    EXPECT_EQ(rsa.HashAndSign(data, 4, nullptr, length, HASH_ALG_SHA256, RSA_PADDING_PKCS1),
              CERTIFICATE_ERROR_BAD_PARAMETER);
    // 100 bytes cannot hold the signature. The call must report the size needed, 256 bytes, which
    // is the length of a 2048-bit RSA modulus.
    length = 100;
    unsigned char shortBuffer[100];
    EXPECT_EQ(rsa.HashAndSign(data, 4, shortBuffer, length, HASH_ALG_SHA256, RSA_PADDING_PKCS1),
              CERTIFICATE_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 256u);
}

TEST_F(MacCertificate, SignCapabilitiesFollowTheKey)
{
    struct Row {
        const char* name;
        const char* algorithms;
    };
    // The string is compared whole, so order counts. RSA offers PKCS1 and PSS with three hashes
    // each, and SHA-1 is left out although the key can sign with it. An ECDSA key offers the
    // single hash that goes with its curve.
    const Row rows[] = {
        {"rsa", "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA-PSS+SHA256:RSA-PSS+SHA384:RSA-PSS+SHA512"},
        {"alice", "ECDSA+SHA256"},
        {"p384", "ECDSA+SHA384"},
        {"p521", "ECDSA+SHA512"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto identity = Identity(row.name);
        ASSERT_TRUE(identity);
        std::string algorithms;
        bool supported = false;
        EXPECT_EQ(identity->GetClientSignCapabilities(algorithms, supported), 0);
        EXPECT_EQ(algorithms, row.algorithms);
        EXPECT_TRUE(supported);
    }
}

} // namespace
