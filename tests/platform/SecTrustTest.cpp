/*
 * Tests the SecTrust calls and the chain evaluator behind them with certificates made by OpenSSL
 * for the test. The fixture builds a small PKI; a test then lays anchors, distrusted certificates
 * or revocation lists in the system keychain, the code-signing anchors or the machine's CA folder,
 * and evaluates a chain. Evaluate goes through the public calls and collects what they report in a
 * Verdict, while Input feeds the evaluator directly where decoding or threads matter. The
 * machine's folder is replaced by a private tmpfs first, and tests that need it skip, or leave
 * that part out, where it cannot be mounted. Trust files have to be in place before the evaluation
 * that should see them.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SecurityFixture.h"

namespace {

// Every certificate object OpenSSL makes in this process: the constructor of
// each calls the ex_data allocator registered for it.
std::atomic<long> g_certificatesMade{0};

// Takes the arguments OpenSSL passes to such a callback and ignores them, as the number alone
// matters. Nothing is counted until a test registers it, and it stays registered afterwards, so a
// reader must compare two readings and not rely on the total.
void CountCertificate(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++g_certificatesMade; }

// What an evaluation reports through the calls a caller makes.
struct Verdict {
    // First the status of creating the trust object; once that succeeds, the status of
    // SecTrustGetResult.
    OSStatus status = errSecSuccess;
    // Stays invalid when the trust object could not be created, since Evaluate returns before it
    // asks for a result.
    SecTrustResultType result = kSecTrustResultInvalid;
    OSStatus code = 0;
    // bits, codes and chain run in parallel: index 0 is the leaf, and the last entry is the top of
    // the chain that was built.
    std::vector<CSSM_TP_APPLE_CERT_STATUS> bits;
    std::vector<std::vector<CSSM_RETURN>> codes;
    // The DER bytes of each certificate, copied out so that they can be compared after the trust
    // object is gone.
    std::vector<std::vector<unsigned char>> chain;
    bool passed = false;
};

// The server certificates below are issued for this name, so an evaluation that asks for it has no
// name fault to report.
const char* const kServerName = "vpn.example.test";

// Holds the PKI that the tests draw on by short names such as "server" or "inter". Leaves and
// intermediates are handed to the evaluator, while the root is normally left out of the chain and
// has to be found among the anchors. A test therefore decides trust by where it places the root.
class SecTrustTest : public SecurityFixture {
protected:
    void SetUp() override
    {
        SecurityFixture::SetUp();
        if (!CanOwnAsRoot())
            GTEST_SKIP() << "the system keychain must be root's (run it through ctest, in the sandbox)";
        const std::string server = TestCertificates::Server(kServerName);
        // An issuer has to be made before what it signs, hence root, then intermediate, then
        // leaves.
        ASSERT_TRUE(Make("root", TestCertRecipe::Ca("/CN=Trust Test Root")));
        ASSERT_TRUE(Make("inter", TestCertRecipe::Ca("/CN=Trust Test Intermediate", "root")));
        ASSERT_TRUE(Make("server", TestCertRecipe::Leaf("/CN=vpn", "inter", server)));
        // Differs from a good server certificate in its validity, which the -1 puts in the past.
        // Name and usage still fit, so expiry is the one fault reported.
        ASSERT_TRUE(Make("expired", TestCertRecipe::Leaf("/CN=vpn expired", "inter", server, "ec:P-256", -1)));
        ASSERT_TRUE(Make("client", TestCertRecipe::Leaf("/CN=client", "inter", TestCertificates::kClient)));
        // The extra extension has an identifier no verifier knows and is marked critical, which
        // obliges a verifier to refuse the certificate.
        ASSERT_TRUE(Make("strange", TestCertRecipe::Leaf("/CN=strange", "inter", server + "1.2.3.4=critical,ASN1:NULL\n")));
        // An empty issuer makes the certificate sign itself, so a chain of it ends at depth 0.
        ASSERT_TRUE(Make("selfsigned", TestCertRecipe::Leaf("/CN=self", "", server)));
        // Too weak for a server chain: a 1024-bit RSA key, a SHA-1 signature,
        // an issuing CA with a 1024-bit key.
        ASSERT_TRUE(Make("rsa1024", TestCertRecipe::Leaf("/CN=vpn rsa1024", "inter", server, "rsa:1024")));
        // The key has 2048 bits so that the digest is the only thing too weak here.
        TestCertRecipe sha1 = TestCertRecipe::Leaf("/CN=vpn sha1", "inter", server, "rsa:2048");
        sha1.digest = "sha1";
        ASSERT_TRUE(Make("sha1", sha1));
        TestCertRecipe weakCa = TestCertRecipe::Ca("/CN=Weak Intermediate", "root");
        weakCa.key = "rsa:1024";
        ASSERT_TRUE(Make("weakinter", weakCa));
        // This leaf has no weakness of its own. The fault lies one step up, which is why its row
        // expects a key-size result with no codes on the leaf.
        ASSERT_TRUE(Make("underweak", TestCertRecipe::Leaf("/CN=vpn under weak", "weakinter", server)));
        ASSERT_TRUE(Make("signer", TestCertRecipe::Leaf("/CN=signer/OU=TEAM", "inter",
                                                      "keyUsage=critical,digitalSignature\n"
                                                      "extendedKeyUsage=codeSigning\n")));
    }

    // Gets a policy the way a caller does, by searching for its OID. With a null serverName no
    // options are set at all, which is different from asking for an empty name.
    static CFHolder<SecPolicyRef> Policy(const CSSM_OID& oid, const char* serverName)
    {
        CFHolder<SecPolicySearchRef> search;
        CFHolder<SecPolicyRef> policy;
        EXPECT_EQ(SecPolicySearchCreate(CSSM_CERT_X_509v3, &oid, nullptr, search.out()), errSecSuccess);
        EXPECT_EQ(SecPolicySearchCopyNext(search.get(), policy.out()), errSecSuccess);
        if (serverName != nullptr) {
            // The length leaves out the terminating NUL: "vpn.example.test" counts 16. A later
            // test covers the count of 17.
            CSSM_APPLE_TP_SSL_OPTIONS options = {CSSM_APPLE_TP_SSL_OPTS_VERSION,
                                                 static_cast<uint32_t>(std::strlen(serverName)), serverName, 0};
            CSSM_DATA value = {sizeof(options), reinterpret_cast<uint8_t*>(&options)};
            EXPECT_EQ(SecPolicySetValue(policy.get(), &value), errSecSuccess);
        }
        return policy;
    }

    // Builds a chain from PKI names, leaf first, evaluates it and copies out what the getters
    // report. If the trust object cannot be created, the verdict carries that status and the other
    // fields keep their defaults, so callers that index into the vectors must check first.
    Verdict Evaluate(const std::vector<std::string>& names, const CSSM_OID& oid, const char* serverName) const
    {
        Verdict verdict;
        CFHolder<CFMutableArrayRef> certificates(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        // The array's callbacks retain what is appended, so the temporary holder may let go of its
        // own reference at the end of the statement.
        for (const std::string& name : names)
            CFArrayAppendValue(certificates.get(), Certificate(name).get());
        CFHolder<SecPolicyRef> policy = Policy(oid, serverName);
        CFHolder<SecTrustRef> trust;
        verdict.status = SecTrustCreateWithCertificates(certificates.get(), policy.get(), trust.out());
        if (verdict.status != errSecSuccess)
            return verdict;
        verdict.passed = SecTrustEvaluateWithError(trust.get(), nullptr);
        // Both getters must succeed even for a refused chain: a refusal is a result, not a failure
        // of the call.
        EXPECT_EQ(SecTrustGetTrustResult(trust.get(), &verdict.result), errSecSuccess);
        EXPECT_EQ(SecTrustGetCssmResultCode(trust.get(), &verdict.code), errSecSuccess);
        CFHolder<CFArrayRef> chain;
        // Not freed here. Its contents are copied into the verdict while trust is still held.
        CSSM_TP_APPLE_EVIDENCE_INFO* evidence = nullptr;
        SecTrustResultType again = kSecTrustResultInvalid;
        verdict.status = SecTrustGetResult(trust.get(), &again, chain.out(), &evidence);
        // The two ways to ask for the result must agree on one trust object.
        EXPECT_EQ(again, verdict.result);
        // The null test covers a SecTrustGetResult that failed and gave no chain; the vectors then
        // stay empty.
        for (CFIndex i = 0; chain.get() != nullptr && i < CFArrayGetCount(chain.get()); ++i) {
            CFHolder<CFDataRef> der(
                SecCertificateCopyData(static_cast<SecCertificateRef>(CFArrayGetValueAtIndex(chain.get(), i))));
            verdict.chain.emplace_back(CFDataGetBytePtr(der.get()), CFDataGetBytePtr(der.get()) + CFDataGetLength(der.get()));
            verdict.bits.push_back(evidence[i].StatusBits);
            // The codes are a pointer and a count. A count of 0 makes both ends equal, which
            // stores an empty vector and keeps the indexes in step with chain.
            verdict.codes.emplace_back(evidence[i].StatusCodes, evidence[i].StatusCodes + evidence[i].NumStatusCodes);
        }
        return verdict;
    }

    // The machine's CA folder on a private tmpfs (certs names it) with the
    // root in it, rehashed; null outside the sandbox.
    std::unique_ptr<ScopedTinyTmpfs> MachineFolderWithRoot(std::string& certs) const
    {
        // The default folder may be a symbolic link, so it is resolved first and the mount goes
        // over the real folder.
        char resolved[PATH_MAX];
        EXPECT_NE(realpath(X509_get_default_cert_dir(), resolved), nullptr);
        certs = resolved;
        auto machine = std::make_unique<ScopedTinyTmpfs>(certs, 1024 * 1024);
        // Returning before the copy matters: without the mount, the root would be written into the
        // machine's real CA folder.
        if (!machine->Mounted())
            return nullptr;
        std::filesystem::copy_file(m_pki.Path("root.pem"), certs + "/trust-test-root.pem");
        std::string output;
        // OpenSSL looks a CA up by a file name made from the hash of its subject. Without the
        // links this makes, the copied root would not be found.
        EXPECT_EQ(RunBounded("openssl rehash '" + certs + "' 2>&1", output), 0) << output;
        return machine;
    }

    // The machine's CA folder (certs) empty on a private tmpfs, its bundle
    // file's path in it (bundle); null, with the reason in skip, where this
    // machine keeps its bundle elsewhere or outside the sandbox.
    static std::unique_ptr<ScopedTinyTmpfs> EmptyMachineFolder(std::string& certs, std::string& bundle,
                                                               std::string& skip)
    {
        char bundleTarget[PATH_MAX];
        char folderTarget[PATH_MAX];
        EXPECT_NE(realpath(X509_get_default_cert_dir(), folderTarget), nullptr);
        // Must come before the mount, because the tmpfs hides the bundle and resolving its path
        // would then fail. A missing bundle, or one whose real path has another parent, gives the
        // same skip reason.
        if (realpath(X509_get_default_cert_file(), bundleTarget) == nullptr ||
            std::filesystem::path(bundleTarget).parent_path() != folderTarget) {
            skip = "the machine's CA bundle is not in its CA folder here";
            return nullptr;
        }
        certs = folderTarget;
        bundle = bundleTarget;
        auto machine = std::make_unique<ScopedTinyTmpfs>(certs, 1024 * 1024);
        if (machine->Mounted())
            return machine;
        // certs and bundle are already filled in here, so callers have to go by the returned
        // pointer and not by the strings.
        skip = "needs the test sandbox";
        return nullptr;
    }

    // The evaluator's input for a chain of the PKI, decoded beforehand as a
    // handshake hands it over.
    HvxSecTrustInput Input(const std::vector<std::string>& names, HvxSecPolicyKind policy,
                           const char* serverName) const
    {
        HvxSecTrustInput input;
        for (const std::string& name : names) {
            std::vector<unsigned char> der = Der(name);
            // d2i_X509 moves the pointer it is given past what it read; a copy takes that change
            // and the buffer keeps its start.
            const unsigned char* next = der.data();
            // Each decoded certificate carries X509_free as its deleter, and parsed[i] belongs to
            // certificates[i].
            input.parsed.emplace_back(d2i_X509(nullptr, &next, static_cast<long>(der.size())), X509_free);
            EXPECT_NE(input.parsed.back(), nullptr) << name;
            // Moved last, once the decoding and its check are done; der is empty from here on.
            input.certificates.push_back(std::move(der));
        }
        input.policy = policy;
        // Kept apart from the string so that no name asked and an empty name remain two different
        // inputs.
        input.hasServerName = serverName != nullptr;
        input.serverName = serverName != nullptr ? serverName : "";
        return input;
    }

    // Puts file of the PKI at path as a new file (written beside it, then
    // renamed over it), the way package tools replace one.
    void Replace(const std::string& file, const std::string& path) const
    {
        MakeFolders(std::filesystem::path(path).parent_path().string(), 0755);
        CopyFile(file, path + ".new", 0644);
        // A rename within one folder swaps the file in one step: an evaluation running at the same
        // time finds the old file or the new one, not half of one.
        std::filesystem::rename(path + ".new", path);
    }

    // The folder alone gives a certificate its role. The same root can be an anchor for servers,
    // distrusted, or an anchor for code signing, and the three do not stand in for each other.
    void Anchor(const std::string& name) const { PlaceAnchor(SystemKeychain() + "/anchors", name); }
    void Distrust(const std::string& name) const { PlaceAnchor(SystemKeychain() + "/distrusted", name); }
    void CodeSigningAnchor(const std::string& name) const { PlaceAnchor(CodeSigningAnchors(), name); }
};

using Codes = std::vector<CSSM_RETURN>;

// Runs a table of chains against a table of anchors and compares the whole verdict: result, code,
// chain length and the leaf's own faults. The system keychain's anchors give Proceed, while the
// code-signing anchors give Unspecified, and both count as passed.
TEST_F(SecTrustTest, OpensslMadeChainsReachEachResultKind)
{
    struct Case {
        const char* what;
        // What the caller hands over, leaf first and without the root.
        std::vector<std::string> chain;
        const CSSM_OID* policy;
        const char* serverName;
        std::vector<std::string> anchors, distrusted, codeSigningAnchors;
        SecTrustResultType result;
        CSSM_RETURN code;
        // Tells whether the root was found: for server and inter it is 3 with the root added and 2
        // without. A distrusted root completes the chain too, so that row expects 3 though nothing
        // is anchored.
        size_t chainLength;
        // The codes at depth 0 only. They are empty when the chain as a whole or a certificate
        // higher up is at fault, as in the rows for a missing anchor or a weak issuing CA.
        Codes leafCodes;
        // False also for a root that is known only from the distrusted folder: it is in the chain
        // but not an anchor.
        bool topIsAnchoredRoot;
    };
    const CSSM_OID* ssl = &CSSMOID_APPLE_TP_SSL;
    const CSSM_OID* basic = &CSSMOID_APPLE_X509_BASIC;
    const CSSM_OID* ipsec = &CSSMOID_APPLE_TP_IP_SEC;
    const CSSM_OID* codeSigning = &CSSMOID_APPLE_TP_CODE_SIGNING;
    const std::vector<Case> cases = {
        {"anchored in the system keychain", {"server", "inter"}, ssl, kServerName, {"root"}, {}, {},
         kSecTrustResultProceed, CSSM_OK, 3, {}, true},
        {"no name asked", {"server", "inter"}, ssl, nullptr, {"root"}, {}, {}, kSecTrustResultProceed, CSSM_OK, 3, {},
         true},
        {"no anchor", {"server", "inter"}, ssl, kServerName, {}, {}, {}, kSecTrustResultRecoverableTrustFailure,
         CSSMERR_TP_NOT_TRUSTED, 2, {}, false},
        {"self-signed, not anchored", {"selfsigned"}, ssl, kServerName, {}, {}, {},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_TP_INVALID_ANCHOR_CERT, 1, {}, false},
        {"distrusted anchor", {"server", "inter"}, ssl, kServerName, {"root"}, {"root"}, {}, kSecTrustResultDeny,
         CSSMERR_APPLETP_TRUST_SETTING_DENY, 3, {}, true},
        {"distrusted root, not anchored", {"server", "inter"}, ssl, kServerName, {}, {"root"}, {},
         kSecTrustResultDeny, CSSMERR_APPLETP_TRUST_SETTING_DENY, 3, {}, false},
        {"distrusted intermediate", {"server", "inter"}, ssl, kServerName, {"root"}, {"inter"}, {},
         kSecTrustResultDeny, CSSMERR_APPLETP_TRUST_SETTING_DENY, 3, {}, true},
        {"expired", {"expired", "inter"}, ssl, kServerName, {"root"}, {}, {}, kSecTrustResultRecoverableTrustFailure,
         CSSMERR_TP_CERT_EXPIRED, 3, {CSSMERR_TP_CERT_EXPIRED}, true},
        {"wrong name", {"server", "inter"}, ssl, "other.example.test", {"root"}, {}, {},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_APPLETP_HOSTNAME_MISMATCH, 3,
         {CSSMERR_APPLETP_HOSTNAME_MISMATCH}, true},
        {"client certificate as server", {"client", "inter"}, ssl, nullptr, {"root"}, {}, {},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_APPLETP_INVALID_EXTENDED_KEY_USAGE, 3,
         {CSSMERR_APPLETP_INVALID_EXTENDED_KEY_USAGE}, true},
        {"basic policy: any usage, no name", {"client", "inter"}, basic, nullptr, {"root"}, {}, {},
         kSecTrustResultProceed, CSSM_OK, 3, {}, true},
        {"RSA-1024 server key", {"rsa1024", "inter"}, ssl, kServerName, {"root"}, {}, {},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_CSP_UNSUPPORTED_KEY_SIZE, 3,
         {CSSMERR_CSP_UNSUPPORTED_KEY_SIZE}, true},
        {"SHA-1 signed server certificate", {"sha1", "inter"}, ssl, kServerName, {"root"}, {}, {},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_CSP_INVALID_ALGORITHM, 3, {CSSMERR_CSP_INVALID_ALGORITHM},
         true},
        {"IPsec: RSA-1024 server key", {"rsa1024", "inter"}, ipsec, nullptr, {"root"}, {}, {},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_CSP_UNSUPPORTED_KEY_SIZE, 3,
         {CSSMERR_CSP_UNSUPPORTED_KEY_SIZE}, true},
        {"IPsec: SHA-1 signed server certificate", {"sha1", "inter"}, ipsec, nullptr, {"root"}, {}, {},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_CSP_INVALID_ALGORITHM, 3, {CSSMERR_CSP_INVALID_ALGORITHM},
         true},
        {"IPsec: any usage, no name", {"client", "inter"}, ipsec, nullptr, {"root"}, {}, {}, kSecTrustResultProceed,
         CSSM_OK, 3, {}, true},
        {"RSA-1024 issuing CA", {"underweak", "weakinter"}, ssl, kServerName, {"root"}, {}, {},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_CSP_UNSUPPORTED_KEY_SIZE, 3, {}, true},
        {"unknown critical extension", {"strange", "inter"}, ssl, kServerName, {"root"}, {}, {},
         kSecTrustResultFatalTrustFailure, CSSMERR_TP_VERIFY_ACTION_FAILED, 3, {CSSMERR_TP_VERIFY_ACTION_FAILED},
         true},
        {"code signing: the system keychain's anchors do not count", {"signer", "inter"}, codeSigning, nullptr,
         {"root"}, {}, {}, kSecTrustResultRecoverableTrustFailure, CSSMERR_TP_NOT_TRUSTED, 2, {}, false},
        {"code signing anchored", {"signer", "inter"}, codeSigning, nullptr, {}, {}, {"root"},
         kSecTrustResultUnspecified, CSSM_OK, 3, {}, true},
        {"code signing without the usage", {"server", "inter"}, codeSigning, nullptr, {}, {}, {"root"},
         kSecTrustResultRecoverableTrustFailure, CSSMERR_APPLETP_INVALID_EXTENDED_KEY_USAGE, 3,
         {CSSMERR_APPLETP_INVALID_EXTENDED_KEY_USAGE}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows share one root folder, so what the row before placed there has to go first; a
        // leftover distrusted root would turn the next row into a denial.
        std::filesystem::remove_all(m_root + "/keychains");
        for (const std::string& name : c.anchors)
            Anchor(name);
        for (const std::string& name : c.distrusted)
            Distrust(name);
        for (const std::string& name : c.codeSigningAnchors)
            CodeSigningAnchor(name);
        const Verdict verdict = Evaluate(c.chain, *c.policy, c.serverName);
        ASSERT_EQ(verdict.status, errSecSuccess);
        EXPECT_EQ(verdict.result, c.result);
        // One side is a signed OSStatus, the other an unsigned CSSM code. Casting both to 32 bits
        // without sign compares the same bit pattern.
        EXPECT_EQ(static_cast<uint32_t>(verdict.code), static_cast<uint32_t>(c.code));
        EXPECT_EQ(verdict.passed, c.result == kSecTrustResultProceed || c.result == kSecTrustResultUnspecified);
        // An assertion, because the calls to front and back below need at least one entry.
        ASSERT_EQ(verdict.chain.size(), c.chainLength);
        EXPECT_EQ(verdict.chain.front(), Der(c.chain.front()));
        EXPECT_EQ(verdict.codes.front(), c.leafCodes);
        EXPECT_TRUE(verdict.bits.front() & CSSM_CERT_STATUS_IS_IN_INPUT_CERTS);
        // Compared against the full mask, since one of the two bits alone is not enough: a root
        // that is not an anchor must come out false.
        const CSSM_TP_APPLE_CERT_STATUS anchoredRoot = CSSM_CERT_STATUS_IS_ROOT | CSSM_CERT_STATUS_IS_IN_ANCHORS;
        EXPECT_EQ((verdict.bits.back() & anchoredRoot) == anchoredRoot, c.topIsAnchoredRoot);
        // Checked in both directions: the expired row must set the bit, and the other rows must
        // leave it clear.
        EXPECT_EQ((verdict.bits.front() & CSSM_CERT_STATUS_EXPIRED) != 0, c.code == CSSMERR_TP_CERT_EXPIRED);
    }
    // A self-signed certificate is a root, trusted or not.
    std::filesystem::remove_all(m_root + "/keychains");
    EXPECT_EQ(Evaluate({"selfsigned"}, CSSMOID_APPLE_TP_SSL, kServerName).bits.front() & CSSM_CERT_STATUS_IS_ROOT,
              CSSM_CERT_STATUS_IS_ROOT);
}

TEST_F(SecTrustTest, MachineCaCertificatesAnchorTheChainTheDebianWay)
{
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(X509_get_default_cert_dir(), resolved), nullptr);
    const std::string certs = resolved;
    // Covers the machine's own CA certificates, so the evaluations below see just what this test
    // puts there.
    ScopedTinyTmpfs machine(certs, 1024 * 1024);
    if (!machine.Mounted())
        GTEST_SKIP() << "needs the test sandbox";

    // Taken with the folder empty, to show that the root added next is what makes the difference.
    Verdict verdict = Evaluate({"server", "inter"}, CSSMOID_APPLE_TP_SSL, kServerName);
    EXPECT_EQ(verdict.result, kSecTrustResultRecoverableTrustFailure);
    EXPECT_EQ(static_cast<uint32_t>(verdict.code), static_cast<uint32_t>(CSSMERR_TP_NOT_TRUSTED));

    std::filesystem::copy_file(m_pki.Path("root.pem"), certs + "/trust-test-root.pem");
    std::string output;
    ASSERT_EQ(RunBounded("openssl rehash '" + certs + "' 2>&1", output), 0) << output;
    verdict = Evaluate({"server", "inter"}, CSSMOID_APPLE_TP_SSL, kServerName);
    // Unspecified and not Proceed: the chain is anchored by the machine, not by the system
    // keychain, and callers can tell the two apart.
    EXPECT_EQ(verdict.result, kSecTrustResultUnspecified);
    EXPECT_TRUE(verdict.passed);
    EXPECT_EQ(verdict.chain.size(), 3u);
    // The machine's CA certificates are no code-signing anchors.
    verdict = Evaluate({"signer", "inter"}, CSSMOID_APPLE_TP_CODE_SIGNING, nullptr);
    EXPECT_EQ(verdict.result, kSecTrustResultRecoverableTrustFailure);
}

// The machine's CA folder is read again when it changes: a root taken out is
// no anchor at the next evaluation, and a file replaced by another root of
// the same name anchors by the new one only.
TEST_F(SecTrustTest, MachineCaFolderChangesCountAtTheNextEvaluation)
{
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(X509_get_default_cert_dir(), resolved), nullptr);
    const std::string certs = resolved;
    ScopedTinyTmpfs machine(certs, 1024 * 1024);
    if (!machine.Mounted())
        GTEST_SKIP() << "needs the test sandbox";
    // Has the root's subject but a key of its own. A lookup by name finds it, yet it did not sign
    // the intermediate, so it must not anchor the chain.
    ASSERT_TRUE(m_pki.Make("twin", TestCertRecipe::Ca("/CN=Trust Test Root")));
    std::string output;
    const auto place = [&](const char* name) {
        // Empties the folder, old hash links included, then adds one root or none. The file name
        // is the same for root and twin, so a change of content under one name is tested as well.
        for (const auto& entry : std::filesystem::directory_iterator(certs))
            std::filesystem::remove(entry.path());
        if (name != nullptr)
            std::filesystem::copy_file(m_pki.Path(std::string(name) + ".pem"), certs + "/trust-test-root.pem");
        return RunBounded("openssl rehash '" + certs + "' 2>&1", output) == 0;
    };
    const struct {
        const char* root; // in the folder, or none
        SecTrustResultType result;
    } steps[] = {
        {"root", kSecTrustResultUnspecified},
        {nullptr, kSecTrustResultRecoverableTrustFailure},
        {"root", kSecTrustResultUnspecified},
        {"twin", kSecTrustResultRecoverableTrustFailure},
        {"root", kSecTrustResultUnspecified},
    };
    // The order is part of the test: each evaluation follows a change of the folder, and an answer
    // kept from the step before would be wrong in each of them.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.root != nullptr ? step.root : "none");
        ASSERT_TRUE(place(step.root)) << output;
        EXPECT_EQ(Evaluate({"server", "inter"}, CSSMOID_APPLE_TP_SSL, kServerName).result, step.result);
    }
}

// The anchors (the machine's bundle, the system keychain's anchors and
// distrusted certificates) are read once and kept while their files stay as
// they were; a CA placed, replaced or removed counts at the next evaluation.
TEST_F(SecTrustTest, AnchorsAreReadOnceAndAgainWhenTheirFilesChange)
{
    std::string certs, bundle, skip;
    const auto machine = EmptyMachineFolder(certs, bundle, skip);
    if (!machine)
        GTEST_SKIP() << skip;
    // From here on, making an X509 object raises the counter. An index below 0 would mean that the
    // callback was not registered and the zero checked below proved nothing.
    ASSERT_GE(CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, &CountCertificate, nullptr, nullptr), 0);
    // Another root of the same name: the chain's issuer by name, not by key.
    ASSERT_TRUE(m_pki.Make("twin", TestCertRecipe::Ca("/CN=Trust Test Root")));
    const std::string anchor = SystemKeychain() + "/anchors/root.pem";
    const std::string distrusted = SystemKeychain() + "/distrusted/inter.pem";
    // Decoded once, ahead of the loop, so that the certificates of the chain itself do not show up
    // in the counts.
    const HvxSecTrustInput chain = Input({"server", "inter"}, kHvxSecPolicySSL, kServerName);

    // Each step works on the files the one before left. The kind of success shows the source:
    // Unspecified comes from the bundle, Proceed from the system keychain's anchors.
    const struct {
        const char* what;
        std::function<void()> change;
        SecTrustResultType result;
    } steps[] = {
        {"nothing trusted", [] {}, kSecTrustResultRecoverableTrustFailure},
        {"root placed in the bundle", [&] { Replace("root.pem", bundle); }, kSecTrustResultUnspecified},
        {"bundle's root replaced by its twin", [&] { Replace("twin.pem", bundle); },
         kSecTrustResultRecoverableTrustFailure},
        {"bundle removed", [&] { std::filesystem::remove(bundle); }, kSecTrustResultRecoverableTrustFailure},
        {"root placed among the anchors", [&] { Replace("root.pem", anchor); }, kSecTrustResultProceed},
        {"anchor replaced by its twin", [&] { Replace("twin.pem", anchor); }, kSecTrustResultRecoverableTrustFailure},
        {"root anchored again", [&] { Replace("root.pem", anchor); }, kSecTrustResultProceed},
        {"intermediate distrusted", [&] { Replace("inter.pem", distrusted); }, kSecTrustResultDeny},
        {"distrust taken back", [&] { std::filesystem::remove(distrusted); }, kSecTrustResultProceed},
        {"anchor removed", [&] { std::filesystem::remove(anchor); }, kSecTrustResultRecoverableTrustFailure},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        HvxSecTrustOutcome outcome;
        // Calls the evaluator without the SecTrust layer, because creating certificate objects for
        // that layer could add to the count.
        HvxSecTrustEvaluateChain(chain, outcome);
        EXPECT_EQ(outcome.result, step.result);
        // Nothing changed since: nothing is read or decoded again.
        const long before = g_certificatesMade.load();
        HvxSecTrustEvaluateChain(chain, outcome);
        EXPECT_EQ(outcome.result, step.result);
        // The first evaluation after a change may decode as much as it needs; the second must make
        // no certificate object and still give the same result.
        EXPECT_EQ(g_certificatesMade.load() - before, 0);
    }
}

// A CA folder with hash links serves the machine's anchors by name and its
// bundle file is not read at all; a folder without them (after a first build
// with them, too) is served by the bundle. Each change counts at the next
// evaluation.
TEST_F(SecTrustTest, TheBundleServesOnlyACaFolderWithoutHashLinks)
{
    std::string certs, bundle, skip;
    const auto machine = EmptyMachineFolder(certs, bundle, skip);
    if (!machine)
        GTEST_SKIP() << skip;
    // Has nothing to do with the chain. Hashed on its own it gives the folder a link without
    // giving the chain an anchor.
    ASSERT_TRUE(m_pki.Make("spare", TestCertRecipe::Ca("/CN=Spare Root")));
    // Another root of the same name: the chain's issuer by name, not by key.
    ASSERT_TRUE(m_pki.Make("twin", TestCertRecipe::Ca("/CN=Trust Test Root")));
    std::string output;
    // An assertion in a lambda leaves the lambda only; the step's evaluation still runs and is
    // then compared.
    const auto rehash = [&] { ASSERT_EQ(RunBounded("openssl rehash '" + certs + "' 2>&1", output), 0) << output; };
    // Takes away the links and leaves the certificate files, so the folder still holds
    // certificates but offers no lookup by hash.
    const auto unhash = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(certs))
            if (entry.is_symlink())
                std::filesystem::remove(entry.path());
    };
    // Overwriting is needed for the step that puts the twin where root.pem already lies.
    const auto place = [&](const char* name, const char* as) {
        std::filesystem::copy_file(m_pki.Path(std::string(name) + ".pem"), certs + "/" + as,
                                   std::filesystem::copy_options::overwrite_existing);
    };
    // A bundle holds several certificates, so `openssl rehash` links none of it.
    const auto bundleOf = [&](const char* root) {
        // The root under test comes first and the spare after it, so the file holds two
        // certificates.
        const std::string pem = ReadTextFileOrEmpty(m_pki.Path(std::string(root) + ".pem")) +
                                ReadTextFileOrEmpty(m_pki.Path("spare.pem"));
        WriteTextFile(bundle + ".new", pem);
        std::filesystem::rename(bundle + ".new", bundle);
    };
    // The steps build on each other. The bundle holds the root from the first step to the last but
    // one, so a refusal in between shows that it was not read. Once the links are gone the same
    // bundle anchors the chain again, though the twin's file still lies in the folder.
    const struct {
        const char* what;
        std::function<void()> change;
        SecTrustResultType result;
    } steps[] = {
        {"root in the bundle, no hash links", [&] { bundleOf("root"); }, kSecTrustResultUnspecified},
        {"another root's file hashed: the bundle is not read", [&] {
             place("spare", "spare.pem");
             rehash();
         },
         kSecTrustResultRecoverableTrustFailure},
        {"the root's own file hashed as well", [&] {
             place("root", "root.pem");
             rehash();
         },
         kSecTrustResultUnspecified},
        {"the root's file replaced by its twin's", [&] {
             place("twin", "root.pem");
             rehash();
         },
         kSecTrustResultRecoverableTrustFailure},
        {"the hash links removed: the bundle again", unhash, kSecTrustResultUnspecified},
        {"the bundle's root replaced by its twin", [&] { bundleOf("twin"); }, kSecTrustResultRecoverableTrustFailure},
    };
    const HvxSecTrustInput chain = Input({"server", "inter"}, kHvxSecPolicySSL, kServerName);
    for (const auto& step : steps) {
        // The change comes right before the evaluation, with no wait, as it has to count at once.
        step.change();
        HvxSecTrustOutcome outcome;
        HvxSecTrustEvaluateChain(chain, outcome);
        EXPECT_EQ(outcome.result, step.result) << step.what;
    }
}

// Evaluations on several threads at once share the anchors and give the
// answers they give one at a time, also while the anchors are rebuilt under
// them for a file that changes meanwhile.
TEST_F(SecTrustTest, ConcurrentEvaluationsGiveTheAnswersOfOneAtATime)
{
    // A chain the machine's hashed CA folder anchors (each evaluation looks
    // its root up there), when the sandbox lets this test lay that folder.
    ASSERT_TRUE(Make("folderroot", TestCertRecipe::Ca("/CN=Folder Root")));
    ASSERT_TRUE(Make("folderinter", TestCertRecipe::Ca("/CN=Folder Intermediate", "folderroot")));
    ASSERT_TRUE(Make("folderserver", TestCertRecipe::Leaf("/CN=vpn folder", "folderinter",
                                                          TestCertificates::Server(kServerName))));
    // A second intermediate under the same root. Distrusting it denies its own chain and leaves
    // the chains through inter as they are.
    ASSERT_TRUE(Make("badinter", TestCertRecipe::Ca("/CN=Distrusted Intermediate", "root")));
    ASSERT_TRUE(Make("badserver", TestCertRecipe::Leaf("/CN=vpn distrusted", "badinter",
                                                       TestCertificates::Server(kServerName))));
    ASSERT_TRUE(Make("spare", TestCertRecipe::Ca("/CN=Spare Root")));
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(X509_get_default_cert_dir(), resolved), nullptr);
    const std::string certs = resolved;
    ScopedTinyTmpfs machine(certs, 1024 * 1024);
    // Without the mount the test goes on with the inputs that need no machine folder, and the real
    // folder is not written to.
    if (machine.Mounted()) {
        std::filesystem::copy_file(m_pki.Path("folderroot.pem"), certs + "/folder-root.pem");
        std::string output;
        ASSERT_EQ(RunBounded("openssl rehash '" + certs + "' 2>&1", output), 0) << output;
    }
    // Laid down before the first evaluation, since the answers taken one at a time are the measure
    // for the threads later.
    Anchor("root");
    Distrust("badinter");
    CodeSigningAnchor("root");

    std::vector<HvxSecTrustInput> inputs = {
        Input({"server", "inter"}, kHvxSecPolicySSL, kServerName),
        Input({"expired", "inter"}, kHvxSecPolicySSL, kServerName),
        Input({"rsa1024", "inter"}, kHvxSecPolicyIPsec, nullptr),
        Input({"selfsigned"}, kHvxSecPolicySSL, kServerName),
        Input({"badserver", "badinter"}, kHvxSecPolicySSL, kServerName),
        Input({"signer", "inter"}, kHvxSecPolicyCodeSigning, nullptr),
    };
    // Added last so that the indexes of the six inputs before it are the same with and without the
    // mount.
    if (machine.Mounted())
        inputs.push_back(Input({"folderserver", "folderinter"}, kHvxSecPolicySSL, kServerName));
    // What has to match between the runs. The chain length is included because results and codes
    // alone are shared by several inputs.
    struct Answer {
        SecTrustResultType result;
        CSSM_RETURN code;
        size_t chainLength;
        bool operator==(const Answer& other) const
        {
            return result == other.result && code == other.code && chainLength == other.chainLength;
        }
    };
    // Each call has an outcome of its own, and the input is read through a const reference, so the
    // lambda can run on several threads.
    const auto answer = [](const HvxSecTrustInput& input) {
        HvxSecTrustOutcome outcome;
        HvxSecTrustEvaluateChain(input, outcome);
        return Answer{outcome.result, outcome.cssmResultCode, outcome.chain.size()};
    };
    std::vector<Answer> alone;
    for (const HvxSecTrustInput& input : inputs)
        alone.push_back(answer(input));
    // The answers differ from each other, so a mix-up between evaluations shows.
    const std::vector<SecTrustResultType> expected = {
        kSecTrustResultProceed,  kSecTrustResultRecoverableTrustFailure, kSecTrustResultRecoverableTrustFailure,
        kSecTrustResultRecoverableTrustFailure, kSecTrustResultDeny, kSecTrustResultUnspecified,
        kSecTrustResultUnspecified};
    // Goes by the number of answers, not of expectations: without the machine folder there are six
    // answers and the seventh expectation is left unused.
    for (size_t i = 0; i < alone.size(); ++i)
        EXPECT_EQ(alone[i].result, expected[i]) << "input " << i;

    // One thread keeps adding and removing an anchor no chain here needs.
    std::atomic<bool> done{false};
    // Doubles as a start signal: the evaluators wait for it to leave 0.
    std::atomic<int> changes{0};
    std::thread changer([&] {
        const std::string spare = SystemKeychain() + "/anchors/spare.pem";
        // Adds the file when it is absent and removes it when present, so each turn changes the
        // anchors folder. None of the chains leads to this root, so the answers must not change
        // with it.
        while (!done) {
            if (std::filesystem::exists(spare))
                std::filesystem::remove(spare);
            else
                Replace("spare.pem", spare);
            ++changes;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    // Sized before the threads start and not resized after. Each thread appends to its own
    // element, so no lock is needed.
    std::vector<std::vector<Answer>> seen(kThreads);
    std::vector<std::thread> evaluators;
    for (int t = 0; t < kThreads; ++t)
        evaluators.emplace_back([&, t] {
            const auto start = std::chrono::steady_clock::now();
            // Waits for the first change so that the evaluations overlap with rebuilding. The
            // limit of 30 seconds keeps a changer that does nothing from hanging the test; the
            // check on changes below then reports it.
            while (changes == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int round = 0; round < kRounds; ++round)
                for (size_t i = 0; i < inputs.size(); ++i)
                    seen[t].push_back(answer(inputs[(i + t) % inputs.size()]));
        });
    for (std::thread& evaluator : evaluators)
        evaluator.join();
    // Set after the evaluators are joined, so the changes go on for as long as they run. Joining
    // the changer first would wait for ever.
    done = true;
    changer.join();
    EXPECT_GT(changes.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        // With seven inputs a thread gives 15 times 7, or 105 answers; with six it gives 90.
        ASSERT_EQ(seen[t].size(), kRounds * inputs.size());
        // Undoes the shift used above. Whole rounds drop out of the remainder: with seven inputs,
        // thread 2 and n = 20 stand for round 2, position 6, and both (6 + 2) % 7 and (20 + 2) % 7
        // name input 1.
        for (size_t n = 0; n < seen[t].size(); ++n)
            EXPECT_TRUE(seen[t][n] == alone[(n + t) % inputs.size()]) << "thread " << t << ", evaluation " << n;
    }
}

// An administrator revokes a gateway, issuing CA or code-signing certificate
// with a revocation list beside the anchors: the chain is then refused the
// way a revoked certificate is; a list that names another certificate
// changes nothing.
TEST_F(SecTrustTest, RevocationListsBesideTheAnchorsRefuseRevokedCertificates)
{
    ASSERT_TRUE(m_pki.MakeCrl("inter-revokes-server", "inter", {"server"}));
    ASSERT_TRUE(m_pki.MakeCrl("root-revokes-inter", "root", {"inter"}));
    // Comes from the same issuer as the server's certificate but names a different one, so the
    // list is consulted and finds nothing.
    ASSERT_TRUE(m_pki.MakeCrl("inter-revokes-other", "inter", {"expired"}));
    ASSERT_TRUE(m_pki.MakeCrl("inter-revokes-signer", "inter", {"signer"}));
    const CSSM_OID* ssl = &CSSMOID_APPLE_TP_SSL;
    const struct {
        const char* what;
        std::vector<std::string> chain;
        const CSSM_OID* policy;
        bool codeSigning; // the anchor and the list lie with the code-signing anchors
        std::string crl;
        SecTrustResultType result;
        // Index in the chain of the certificate that carries the revoked code: 0 for the leaf, 1
        // for its issuing CA. Not read in the row that expects no denial.
        size_t revokedDepth;
    } cases[] = {
        {"gateway certificate revoked", {"server", "inter"}, ssl, false, "inter-revokes-server", kSecTrustResultDeny,
         0},
        {"issuing CA revoked", {"server", "inter"}, ssl, false, "root-revokes-inter", kSecTrustResultDeny, 1},
        {"another certificate revoked", {"server", "inter"}, ssl, false, "inter-revokes-other",
         kSecTrustResultProceed, 0},
        {"IPsec gateway certificate revoked", {"server", "inter"}, &CSSMOID_APPLE_TP_IP_SEC, false,
         "inter-revokes-server", kSecTrustResultDeny, 0},
        {"code-signing certificate revoked", {"signer", "inter"}, &CSSMOID_APPLE_TP_CODE_SIGNING, true,
         "inter-revokes-signer", kSecTrustResultDeny, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_root + "/keychains");
        // A name is asked for with the SSL policy only; the signer's certificate has none to
        // match.
        const char* serverName = c.policy == &CSSMOID_APPLE_TP_SSL ? kServerName : nullptr;
        // Without the keychain there is no list; one placed with it counts at
        // the next evaluation.
        EXPECT_NE(Evaluate(c.chain, *c.policy, serverName).result, kSecTrustResultDeny);
        const std::string folder = c.codeSigning ? CodeSigningAnchors() : SystemKeychain() + "/anchors";
        PlaceAnchor(folder, "root");
        // Lies in the same folder as the root and is told apart by its .crl ending.
        CopyFile(c.crl + ".crl", folder + "/" + c.crl + ".crl", 0644);
        const Verdict verdict = Evaluate(c.chain, *c.policy, serverName);
        ASSERT_EQ(verdict.status, errSecSuccess);
        EXPECT_EQ(verdict.result, c.result);
        EXPECT_FALSE(verdict.passed && c.result == kSecTrustResultDeny);
        // The row with another certificate's list ends here, as there is no revoked certificate to
        // look for.
        if (c.result != kSecTrustResultDeny)
            continue;
        EXPECT_EQ(static_cast<uint32_t>(verdict.code), static_cast<uint32_t>(CSSMERR_TP_CERT_REVOKED));
        // Makes sure the depth exists before it is used as an index.
        ASSERT_GT(verdict.codes.size(), c.revokedDepth);
        // The code stands at the depth of the revoked certificate and is the only one there, so
        // the caller can see which certificate was refused.
        EXPECT_EQ(verdict.codes[c.revokedDepth], Codes{CSSMERR_TP_CERT_REVOKED});
    }
}

// A list in the machine's CA folder counts as well, found the way OpenSSL
// finds one there (openssl rehash names it <hash>.r0).
TEST_F(SecTrustTest, RevocationListsInTheMachineCaFolderCount)
{
    std::string certs;
    const std::unique_ptr<ScopedTinyTmpfs> machine = MachineFolderWithRoot(certs);
    if (!machine)
        GTEST_SKIP() << "needs the test sandbox";
    ASSERT_TRUE(m_pki.MakeCrl("inter-revokes-server", "inter", {"server"}));
    std::string output;
    // The chain passes with the root in the folder, so the denial below comes from the list.
    EXPECT_TRUE(Evaluate({"server", "inter"}, CSSMOID_APPLE_TP_SSL, kServerName).passed);

    std::filesystem::copy_file(m_pki.Path("inter-revokes-server.crl"), certs + "/inter-revokes-server.crl");
    // A second run is needed: the links were made when the folder held no list, and a list without
    // its link is not found by name.
    ASSERT_EQ(RunBounded("openssl rehash '" + certs + "' 2>&1", output), 0) << output;
    const Verdict verdict = Evaluate({"server", "inter"}, CSSMOID_APPLE_TP_SSL, kServerName);
    EXPECT_FALSE(verdict.passed);
    EXPECT_EQ(verdict.result, kSecTrustResultDeny);
    EXPECT_EQ(static_cast<uint32_t>(verdict.code), static_cast<uint32_t>(CSSMERR_TP_CERT_REVOKED));
}

// Each list of an issuer in the machine's CA folder is read on its own: one
// that cannot be read hides none after it, and is logged. A list counts only
// when its issuer's key verifies it: a forged one revokes nothing, whether in
// the folder or beside the anchors, and is logged.
TEST_F(SecTrustTest, EachRevocationListCountsOnItsOwnAndOnlyWhenItsSignatureHolds)
{
    std::string certs;
    const std::unique_ptr<ScopedTinyTmpfs> machine = MachineFolderWithRoot(certs);
    if (!machine)
        GTEST_SKIP() << "needs the test sandbox";
    ASSERT_TRUE(m_pki.MakeCrl("inter-revokes-server", "inter", {"server"}));
    // The same list with a broken signature.
    ASSERT_TRUE(m_pki.Run("crl -in inter-revokes-server.crl -outform DER -out forged.der"));
    std::vector<unsigned char> forged = m_pki.Bytes("forged.der");
    ASSERT_FALSE(forged.empty());
    // Changes bits of the last byte, which belongs to the signature value. The list still decodes
    // and names the same issuer and certificate, so its signature is the only thing wrong with it.
    forged.back() ^= 0x5A;
    m_pki.Cli().Write("forged.der", forged);
    ASSERT_TRUE(m_pki.Run("crl -inform DER -in forged.der -out forged.crl"));
    m_pki.WriteText("garbage.crl", "not a revocation list\n");
    std::string hash;
    ASSERT_EQ(RunBounded("openssl x509 -hash -noout -in '" + m_pki.Path("inter.pem") + "'", hash), 0) << hash;
    // Drops the line end that openssl prints, which would otherwise become part of the file names
    // below.
    hash = hash.substr(0, hash.find_first_of("\r\n"));
    ASSERT_EQ(hash.size(), 8u) << hash;

    const struct {
        const char* what;
        std::vector<std::string> folderLists; // <hash>.r0, .r1, ... in this order
        std::string besideAnchors;            // a list beside the anchors, or none
        bool revoked;
        const char* logged;
    } cases[] = {
        {"unreadable .r0 before the revoking .r1", {"garbage.crl", "inter-revokes-server.crl"}, "", true,
         "cannot be read; it is skipped"},
        {"forged list in the folder", {"forged.crl"}, "", false, "does not verify with its issuer's key"},
        {"forged list beside the anchors", {}, "forged.crl", false, "does not verify with its issuer's key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows over the cases, so the search below starts here and a record of an earlier
        // case cannot satisfy a later one.
        const size_t before = Logged().size();
        // Clears the numbers 0 to 3, more than a case places, so no list is left over from the
        // case before.
        for (int n = 0; n < 4; ++n)
            std::filesystem::remove(certs + "/" + hash + ".r" + std::to_string(n));
        // Named by hand and not by rehash, because the order is the point: garbage.crl becomes .r0
        // and the revoking list .r1, so the reader meets the bad one first.
        for (size_t n = 0; n < c.folderLists.size(); ++n)
            std::filesystem::copy_file(m_pki.Path(c.folderLists[n]), certs + "/" + hash + ".r" + std::to_string(n));
        std::filesystem::remove_all(m_root + "/keychains");
        // Anchors the chain in the system keychain, which makes Proceed the result where no list
        // counts.
        PlaceAnchor(SystemKeychain() + "/anchors", "root");
        if (!c.besideAnchors.empty())
            CopyFile(c.besideAnchors, SystemKeychain() + "/anchors/listed.crl", 0644);
        // Server and IPsec policies must treat the lists alike. The log is searched after both, so
        // one matching record from either is enough.
        for (const CSSM_OID* policy : {&CSSMOID_APPLE_TP_SSL, &CSSMOID_APPLE_TP_IP_SEC}) {
            const Verdict verdict =
                Evaluate({"server", "inter"}, *policy, policy == &CSSMOID_APPLE_TP_SSL ? kServerName : nullptr);
            EXPECT_EQ(verdict.result, c.revoked ? kSecTrustResultDeny : kSecTrustResultProceed);
            EXPECT_EQ(verdict.passed, !c.revoked);
        }
        EXPECT_NE(Logged().substr(before).find(c.logged), std::string::npos) << Logged().substr(before);
    }
}

// A FIFO in the machine's CA folder where a revocation list, a hashed
// certificate or the bundle is looked for is never waited on: it is skipped
// as a file that cannot be read, so the evaluation ends; a list after it
// still counts.
TEST_F(SecTrustTest, AFifoInTheMachineCaFolderIsNeverWaitedOn)
{
    ASSERT_TRUE(m_pki.MakeCrl("inter-revokes-server", "inter", {"server"}));
    // Gives the name part under which OpenSSL looks for a certificate or its lists, without the
    // line end.
    const auto hashOf = [&](const char* name) {
        std::string hash;
        EXPECT_EQ(RunBounded("openssl x509 -hash -noout -in '" + m_pki.Path(name) + "'", hash), 0) << hash;
        return hash.substr(0, hash.find_first_of("\r\n"));
    };
    const std::string inter = hashOf("inter.pem");
    const std::string root = hashOf("root.pem");
    const struct {
        const char* what;
        bool bundle;             // the folder without hash links, its bundle a FIFO
        std::string fifo;        // else: in the folder with the root hashed
        std::string crl;         // a list placed after it
        SecTrustResultType result;
        // Empty where the row does not check the log.
        std::string logged;
    } rows[] = {
        {"a revocation list before one that revokes", false, inter + ".r0", inter + ".r1", kSecTrustResultDeny,
         "/" + inter + ".r0 cannot be read; it is skipped"},
        {"the root's hashed certificate", false, root + ".0", "", kSecTrustResultRecoverableTrustFailure, ""},
        {"the bundle", true, "", "", kSecTrustResultRecoverableTrustFailure, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string certs, bundle, skip;
        // Made anew for each row, so a FIFO from one row is not there for the next.
        const std::unique_ptr<ScopedTinyTmpfs> machine =
            row.bundle ? EmptyMachineFolder(certs, bundle, skip) : MachineFolderWithRoot(certs);
        if (!machine) {
            // Prints and goes on where a skip would end the whole test: the rows need different
            // things, and one may run where another cannot. MachineFolderWithRoot gives no reason,
            // hence the text used when skip is empty.
            std::cout << "skipped: " << (skip.empty() ? "needs the test sandbox" : skip) << "\n";
            continue;
        }
        const std::string fifo = row.bundle ? bundle : certs + "/" + row.fifo;
        // mkfifo fails on a name that exists, and the root's hash link does. Where there is
        // nothing to remove, the failure of unlink does no harm.
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        // Placed at the number after the FIFO, so it counts only if the evaluation gets past the
        // FIFO.
        if (!row.crl.empty())
            std::filesystem::copy_file(m_pki.Path("inter-revokes-server.crl"), certs + "/" + row.crl);
        const size_t before = Logged().size();
        // Runs on a thread of its own, so that a blocked evaluation can be noticed and does not
        // block the test.
        auto evaluation = std::async(std::launch::async,
                                     [&] { return Evaluate({"server", "inter"}, CSSMOID_APPLE_TP_SSL, kServerName); });
        if (evaluation.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the evaluation waits on the FIFO";
            // A writer that comes and goes lets the waiting open return.
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        const Verdict verdict = evaluation.get();
        EXPECT_EQ(verdict.result, row.result);
        EXPECT_FALSE(verdict.passed);
        // Named by the folder OpenSSL's default names, which may be a link to this one.
        if (!row.logged.empty()) {
            // The expected text starts at the slash before the file name, so it matches whichever
            // name of the folder is logged.
            EXPECT_NE(Logged().substr(before).find(row.logged), std::string::npos) << Logged().substr(before);
        }
    }
}

// SSL_CERT_FILE and SSL_CERT_DIR would let whoever sets a process's
// environment choose whom the gateway is trusted by: neither is read.
TEST_F(SecTrustTest, TheEnvironmentNamesNoCaCertificates)
{
    // Outside the places the evaluator looks in, so the root here can take part only if one of the
    // variables is followed.
    const std::string folder = m_root + "/environment-cas";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(m_pki.Path("root.pem"), folder + "/root.pem");
    std::string output;
    // Hashed so that the folder would work as a CA folder; an unhashed one would be refused for
    // that reason and prove nothing about the variable.
    ASSERT_EQ(RunBounded("openssl rehash '" + folder + "' 2>&1", output), 0) << output;
    const struct {
        const char* variable;
        std::string value;
    } cases[] = {
        {"SSL_CERT_FILE", folder + "/root.pem"},
        {"SSL_CERT_DIR", folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        ASSERT_EQ(setenv(c.variable, c.value.c_str(), 1), 0);
        const Verdict verdict = Evaluate({"server", "inter"}, CSSMOID_APPLE_TP_SSL, kServerName);
        // Removed before the checks, so that neither the next case nor a later test runs with it.
        unsetenv(c.variable);
        EXPECT_FALSE(verdict.passed);
        EXPECT_EQ(verdict.result, kSecTrustResultRecoverableTrustFailure);
        // The same code as with no anchor at all: the variable must leave no trace in the verdict.
        EXPECT_EQ(static_cast<uint32_t>(verdict.code), static_cast<uint32_t>(CSSMERR_TP_NOT_TRUSTED));
    }
}

TEST_F(SecTrustTest, UnsafeAnchorFoldersAreIgnoredWithALogRecord)
{
    Anchor("root");
    // The root is a proper anchor, so the open mode of its folder is the only reason to refuse the
    // chain.
    chmod((SystemKeychain() + "/anchors").c_str(), 0777);
    EXPECT_EQ(Evaluate({"server", "inter"}, CSSMOID_APPLE_TP_SSL, kServerName).result,
              kSecTrustResultRecoverableTrustFailure);
    // A chain without an anchor gives the same result, so the log record is what shows that the
    // folder was passed over.
    EXPECT_NE(Logged().find("writable by group or others"), std::string::npos);
}

TEST_F(SecTrustTest, SslPolicyTakesTheServerNameFromItsOptions)
{
    CFHolder<SecPolicySearchRef> search;
    CFHolder<SecPolicyRef> policy;
    ASSERT_EQ(SecPolicySearchCreate(CSSM_CERT_X_509v3, &CSSMOID_APPLE_TP_SSL, nullptr, search.out()), errSecSuccess);
    ASSERT_EQ(SecPolicySearchCopyNext(search.get(), policy.out()), errSecSuccess);
    CFHolder<SecPolicyRef> second;
    // A search for one OID yields one policy; the next call reports the end as not found.
    EXPECT_EQ(SecPolicySearchCopyNext(search.get(), second.out()), errSecPolicyNotFound);

    struct Case {
        const char* what;
        uint32_t version;
        // The length claimed for the value, apart from the real size of the struct behind it: the
        // short row says 16 where the full options take 24.
        size_t length;
        OSStatus expected;
    };
    const Case cases[] = {
        {"version 1, 24 bytes", CSSM_APPLE_TP_SSL_OPTS_VERSION, sizeof(CSSM_APPLE_TP_SSL_OPTIONS), errSecSuccess},
        {"another version", 2, sizeof(CSSM_APPLE_TP_SSL_OPTIONS), errSecParam},
        {"short value", CSSM_APPLE_TP_SSL_OPTS_VERSION, 16, errSecParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSSM_APPLE_TP_SSL_OPTIONS options = {c.version, 4, "host", 0};
        CSSM_DATA value = {c.length, reinterpret_cast<uint8_t*>(&options)};
        EXPECT_EQ(SecPolicySetValue(policy.get(), &value), c.expected);
    }
    CFHolder<SecPolicyRef> basic = Policy(CSSMOID_APPLE_X509_BASIC, nullptr);
    // The same options the SSL policy accepts; the basic policy has no use for a server name and
    // refuses them.
    CSSM_APPLE_TP_SSL_OPTIONS options = {CSSM_APPLE_TP_SSL_OPTS_VERSION, 4, "host", 0};
    CSSM_DATA value = {sizeof(options), reinterpret_cast<uint8_t*>(&options)};
    EXPECT_EQ(SecPolicySetValue(basic.get(), &value), errSecParam);

    uint8_t unknown[] = {1, 2, 3};
    const CSSM_OID unknownOid = {sizeof(unknown), unknown};
    CFHolder<SecPolicySearchRef> none;
    EXPECT_EQ(SecPolicySearchCreate(CSSM_CERT_X_509v3, &unknownOid, nullptr, none.out()), errSecPolicyNotFound);
    // The OID is known here but the certificate type is another one, and the search must match
    // both.
    EXPECT_EQ(SecPolicySearchCreate(2, &CSSMOID_APPLE_TP_SSL, nullptr, none.out()), errSecPolicyNotFound);

    // A name counted with its terminating NUL is the same name.
    Anchor("root");
    // Made without a name so that the options below are the first to be set on it.
    CFHolder<SecPolicyRef> counted = Policy(CSSMOID_APPLE_TP_SSL, nullptr);
    // Counts 17 for "vpn.example.test", its 16 characters and the NUL.
    CSSM_APPLE_TP_SSL_OPTIONS withNul = {CSSM_APPLE_TP_SSL_OPTS_VERSION,
                                         static_cast<uint32_t>(std::strlen(kServerName) + 1), kServerName, 0};
    CSSM_DATA withNulValue = {sizeof(withNul), reinterpret_cast<uint8_t*>(&withNul)};
    ASSERT_EQ(SecPolicySetValue(counted.get(), &withNulValue), errSecSuccess);
    CFHolder<SecCertificateRef> leaf = Certificate("server");
    CFHolder<SecCertificateRef> inter = Certificate("inter");
    const void* both[] = {leaf.get(), inter.get()};
    CFHolder<CFArrayRef> array(CFArrayCreate(nullptr, both, 2, &kCFTypeArrayCallBacks));
    CFHolder<SecTrustRef> trust;
    ASSERT_EQ(SecTrustCreateWithCertificates(array.get(), counted.get(), trust.out()), errSecSuccess);
    SecTrustResultType result = kSecTrustResultInvalid;
    EXPECT_EQ(SecTrustEvaluate(trust.get(), &result), errSecSuccess);
    // The evaluation succeeds only if the NUL is not taken as part of the name; with it, the
    // certificate's name would not match.
    EXPECT_EQ(result, kSecTrustResultProceed);
}

TEST_F(SecTrustTest, ATestDoubleOfTheEvaluatorAnswersEveryCall)
{
    const std::vector<unsigned char> leaf = Der("server");
    const std::vector<unsigned char> top = Der("inter");
    // The double writes to this local through a reference, so the double must be replaced before
    // the test returns.
    HvxSecTrustInput seen;
    HvxSecTrustSetEvaluatorForTesting([&](const HvxSecTrustInput& input, HvxSecTrustOutcome& outcome) {
        seen = input;
        outcome.result = kSecTrustResultConfirm;
        outcome.cssmResultCode = CSSMERR_TP_CERT_EXPIRED;
        // Two certificates come back although one is handed in, and the leaf carries two codes, so
        // what the getters report can only come from this outcome.
        outcome.chain = {{leaf, CSSM_CERT_STATUS_EXPIRED, {CSSMERR_TP_CERT_EXPIRED, CSSMERR_TP_CERT_REVOKED}},
                         {top, CSSM_CERT_STATUS_IS_ROOT, {}}};
    });
    Verdict verdict = Evaluate({"server"}, CSSMOID_APPLE_TP_SSL, kServerName);
    // Shows what the public calls hand to the evaluator: the policy's kind, the name from its
    // options and the certificate's DER.
    EXPECT_EQ(seen.policy, kHvxSecPolicySSL);
    EXPECT_TRUE(seen.hasServerName);
    EXPECT_EQ(seen.serverName, kServerName);
    EXPECT_EQ(seen.certificates, std::vector<std::vector<unsigned char>>{leaf});
    EXPECT_EQ(verdict.result, kSecTrustResultConfirm);
    EXPECT_EQ(static_cast<uint32_t>(verdict.code), static_cast<uint32_t>(CSSMERR_TP_CERT_EXPIRED));
    EXPECT_EQ(verdict.chain, (std::vector<std::vector<unsigned char>>{leaf, top}));
    EXPECT_EQ(verdict.bits, (std::vector<CSSM_TP_APPLE_CERT_STATUS>{CSSM_CERT_STATUS_EXPIRED, CSSM_CERT_STATUS_IS_ROOT}));
    EXPECT_EQ(verdict.codes, (std::vector<Codes>{{CSSMERR_TP_CERT_EXPIRED, CSSMERR_TP_CERT_REVOKED}, {}}));
    // Confirm is neither Proceed nor Unspecified, so it does not pass.
    EXPECT_FALSE(verdict.passed);

    // Each call can be made to fail on its own.
    HvxSecTrustSetEvaluatorForTesting([](const HvxSecTrustInput&, HvxSecTrustOutcome& outcome) {
        // A good result next to two failing statuses: one belongs to the call for the CSSM code,
        // the other to the call for the full result.
        outcome.result = kSecTrustResultProceed;
        outcome.cssmResultStatus = errSecInternalComponent;
        outcome.resultStatus = errSecDecode;
    });
    CFHolder<SecPolicyRef> policy = Policy(CSSMOID_APPLE_X509_BASIC, nullptr);
    CFHolder<SecCertificateRef> certificate = Certificate("server");
    CFHolder<SecTrustRef> trust;
    // Takes a single certificate in place of an array, which the call accepts as well.
    ASSERT_EQ(SecTrustCreateWithCertificates(certificate.get(), policy.get(), trust.out()), errSecSuccess);
    SecTrustResultType result = kSecTrustResultInvalid;
    // No evaluation was asked for before this call, yet it gives the double's result: the getter
    // has the chain evaluated when needed.
    EXPECT_EQ(SecTrustGetTrustResult(trust.get(), &result), errSecSuccess);
    EXPECT_EQ(result, kSecTrustResultProceed);
    OSStatus code = 0;
    EXPECT_EQ(SecTrustGetCssmResultCode(trust.get(), &code), errSecInternalComponent);
    CFHolder<CFArrayRef> chain;
    EXPECT_EQ(SecTrustGetResult(trust.get(), &result, chain.out(), nullptr), errSecDecode);
    // Puts the real evaluator back, as the double is shared by the whole process and later tests
    // would get its answers.
    HvxSecTrustSetEvaluatorForTesting(nullptr);
}

} // namespace
