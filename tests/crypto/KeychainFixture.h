/*
 * Builds a keychain on disk for each test and lets the test fill it before the store classes read
 * it. SetUp makes the two roots in a temporary directory and points the security layer at them;
 * the placing helpers then copy certificates and keys into folders below. A certificate is made on
 * first request, after its issuer, and stays in static members for the rest of the suite, while
 * the folders start empty every time. AnswerTrustWith replaces the trust evaluation until TearDown
 * takes the double out again.
 */
#pragma once
// What the keychain store and certificate tests share: a private home and
// install root holding the keychain folders, certificates made by openssl
// once per test process and only as far as a test needs them, and a test
// double of the trust evaluator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "crypto/CMacCertStore.h"
#include "crypto/CMacCertificate.h"
#include "crypto/CertResultCodes.h"
#include "platform/Security.h"

// The DNS name given to "server", "expired" and "selfsigned", so a test can vary the chain or the
// validity and keep the name constant; "server2" has a different one.
inline const char* const kGatewayName = "vpn.example.test";

// The static members belong to this base class and so are shared by the fixtures derived from it.
// GoogleTest runs suites one after another, and each suite starts with a new TestCertificates.
class KeychainFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sm_pki = new TestCertificates(); }
    static void TearDownTestSuite()
    {
        // The record of made certificates has to go together with the object that made them.
        // Otherwise a later suite in the same process would be told that "root" exists, though its
        // own new TestCertificates never made it.
        delete sm_pki;
        sm_pki = nullptr;
        sm_made.clear();
    }

    void SetUp() override
    {
        // Checked first, because without a working PKI or a temporary directory the later steps
        // would fail with less telling messages.
        ASSERT_TRUE(sm_pki->Ready());
        ASSERT_FALSE(m_temp.path().empty());
        m_home = m_temp / "home";
        m_root = m_temp / "halvex";
        ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m_root.c_str(), 0755), 0);
        // The roots are process-wide settings, so they must be in place before a test opens a
        // store.
        HvxSecSetRootsForTesting(m_home, m_root);
    }
    // Undoes both process-wide settings. A double left installed would answer the next test, and
    // it may hold a pointer to a variable of the test that has just ended.
    void TearDown() override
    {
        HvxSecTrustSetEvaluatorForTesting(nullptr);
        HvxSecSetRootsForTesting("", "");
    }

    // Makes the named certificates of the test PKI (and their issuers) that
    // this process has not made yet.
    static void Need(const std::vector<std::string>& names)
    {
        // The first name that cannot be made ends the loop with openssl's own error output. It
        // ends only this function: callers such as Der and Place carry on, with the failure
        // already recorded.
        for (const std::string& name : names)
            ASSERT_TRUE(Made(name)) << "openssl could not make " << name << ": " << sm_pki->ReadText("stderr.txt");
    }
    static std::vector<unsigned char> Der(const std::string& name)
    {
        Need({name});
        return sm_pki->Der(name);
    }
    static const TestCertificates& Pki() { return *sm_pki; }
    // The pin of certificate name as openssl computes it: the SHA-512 of its
    // DER public-key record in upper-case hexadecimal.
    static std::string PinOf(const std::string& name)
    {
        Need({name});
        // The expected pin comes from the command line and not from the code under test, so that
        // both cannot share a mistake. The steps build on each other's files: .pub, then .spki in
        // DER, then the binary digest in .pin, whose 64 bytes become 128 hexadecimal digits.
        EXPECT_TRUE(sm_pki->MakePublicKey(name));
        EXPECT_TRUE(sm_pki->Run("pkey -pubin -in " + name + ".pub -outform DER -out " + name + ".spki"));
        EXPECT_TRUE(sm_pki->Run("dgst -sha512 -binary -out " + name + ".pin " + name + ".spki"));
        const std::vector<unsigned char> digest = sm_pki->Bytes(name + ".pin");
        return OpensslCli::Hex(digest.data(), digest.size());
    }

    // These helpers only compose paths. A folder exists once something has been placed in it, so a
    // test can also open a keychain that is not there.
    std::string Login() const { return m_home + "/.veltrane/keychains/login"; }
    std::string Token(const std::string& name) const { return m_home + "/.veltrane/keychains/tokens/" + name; }
    std::string Dynamic(const std::string& name) const { return m_home + "/.veltrane/keychains/dynamic/" + name; }
    std::string System() const { return m_root + "/keychains/system"; }

    // Certificate name of the PKI as item name of a keychain folder, with
    // its key (an identity) unless bare.
    void Place(const std::string& keychain, const std::string& name, bool bare = false) const
    {
        Need({name});
        // rfind with position 0 tests for a prefix. System() lies below m_root and gets folders
        // open for reading, 0755; Login(), Token() and Dynamic() lie below m_home and get 0700.
        const mode_t folderMode = keychain.rfind(m_root, 0) == 0 ? 0755 : 0700;
        MakeFolders(keychain + "/certs", folderMode);
        Copy(name + ".pem", keychain + "/certs/" + name + ".pem", 0644);
        // The key goes into a folder of its own that only the owner may enter, whichever keychain
        // it is, and shares the certificate's base name. A bare item has no key file at all.
        if (!bare) {
            MakeFolders(keychain + "/keys", 0700);
            Copy(name + ".key", keychain + "/keys/" + name + ".key", 0600);
        }
    }
    // Anchors, distrusted certificates and code-signing anchors are told apart only by their
    // folder; in each case just the certificate is copied and never its key.
    void Anchor(const std::string& name) const { PlaceIn(System() + "/anchors", name); }
    void Distrust(const std::string& name) const { PlaceIn(System() + "/distrusted", name); }
    void CodeSigningAnchor(const std::string& name) const { PlaceIn(m_root + "/keychains/codesigning", name); }

    // The result starts at -1, so the check also notices a constructor that does not set it. The
    // store type comes first here but last in the constructor.
    static std::unique_ptr<CMacCertStore> Store(unsigned int storeType, const std::string& storeName = "")
    {
        long rc = -1;
        auto store = std::make_unique<CMacCertStore>(rc, storeName, storeType);
        EXPECT_EQ(rc, 0);
        return store;
    }
    // A bare keychain certificate of certificate name.
    static std::unique_ptr<CMacCertificate> Bare(const std::string& name, unsigned int storeType = CERT_STORE_MAC)
    {
        // Opened straight from the DER bytes, so nothing has to be placed in a keychain folder
        // first.
        const std::vector<unsigned char> der = Der(name);
        long rc = -1;
        auto certificate = std::make_unique<CMacCertificate>(rc, storeType);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(certificate->Open(static_cast<unsigned int>(der.size()), der.data()), 0) << name;
        return certificate;
    }
    // The identity of certificate name, placed in the login keychain and
    // found there by the user store.
    std::unique_ptr<CCertificate> Identity(const std::string& name) const
    {
        // Placed first, since the store can find only what is in the folder when it enumerates.
        Place(Login(), name);
        std::list<CCertificate*> found;
        // The list receives raw pointers that the caller has to delete. The store is a temporary
        // that ends with this statement, so the certificates are used after it is gone.
        Store(CERT_STORE_MAC)->Enumerate(CERT_TYPE_CLIENT, found);
        std::unique_ptr<CCertificate> identity;
        const std::vector<unsigned char> der = Der(name);
        for (CCertificate* certificate : found) {
            // The first certificate with the wanted bytes is handed over to the result. The rest,
            // a second copy of the same certificate included, are deleted here because nothing
            // else owns them.
            if (!identity && DerOf(*certificate) == der)
                identity.reset(certificate);
            else
                delete certificate;
        }
        EXPECT_TRUE(identity) << name;
        return identity;
    }

    static std::vector<unsigned char> DerOf(CCertificate& certificate)
    {
        unsigned int length = 0;
        unsigned char* bytes = nullptr;
        // A failure gives an empty vector, which differs from the bytes of a real certificate, so
        // comparisons come out unequal.
        if (certificate.GetCertDERAlloc(length, bytes) != 0)
            return {};
        std::vector<unsigned char> der(bytes, bytes + length);
        // The buffer belongs to the caller and is an array, hence delete[] once the bytes are
        // copied.
        delete[] bytes;
        return der;
    }
    // Keeps the order of the list, so a test can compare whole chains; the certificates still
    // belong to the caller.
    static std::vector<std::vector<unsigned char>> DersOf(const std::list<CCertificate*>& certificates)
    {
        std::vector<std::vector<unsigned char>> ders;
        for (CCertificate* certificate : certificates)
            ders.push_back(DerOf(*certificate));
        return ders;
    }
    // Clearing the list after the deletes leaves no dangling pointers behind and makes a second
    // call harmless.
    static void Free(std::list<CCertificate*>& certificates)
    {
        for (CCertificate* certificate : certificates)
            delete certificate;
        certificates.clear();
    }
    static std::vector<std::string> FilesIn(const std::string& folder)
    {
        std::vector<std::string> names;
        // With an error code the iterator of a missing folder is simply empty; without it the
        // constructor would throw.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted to be comparable with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    ScopedTempDir m_temp;
    std::string m_home;
    std::string m_root;

private:
    static bool Made(const std::string& name)
    {
        // Failures are remembered as well, so openssl is not run again for a certificate that
        // could not be made.
        if (sm_made.count(name) != 0)
            return sm_made[name];
        const std::string server = TestCertificates::Server(kGatewayName);
        const std::string codeSigning = "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";
        // The names form chains through their issuer: "alice" is issued by "inter", and "inter" by
        // "root". "selfsigned" has an empty issuer. A new certificate needs only a row here, as
        // its issuer is found by name.
        const std::map<std::string, TestCertRecipe> recipes = {
            {"root", TestCertRecipe::Ca("/CN=Keychain Test Root")},
            {"inter", TestCertRecipe::Ca("/CN=Keychain Test Intermediate", "root")},
            {"server", TestCertRecipe::Leaf("/CN=vpn", "inter", server)},
            {"inter2", TestCertRecipe::Ca("/CN=Keychain Test Second Intermediate", "root")},
            {"server2", TestCertRecipe::Leaf("/CN=vpn two", "inter2", TestCertificates::Server("vpn2.example.test"))},
            {"expired", TestCertRecipe::Leaf("/CN=vpn expired", "inter", server, "ec:P-256", -1)},
            {"selfsigned", TestCertRecipe::Leaf("/CN=self", "", server)},
            {"signer", TestCertRecipe::Leaf("/CN=signer/OU=TEAM", "inter", codeSigning)},
            {"oldsigner", TestCertRecipe::Leaf("/CN=old signer/OU=TEAM", "inter", codeSigning, "ec:P-256", -1)},
            {"alice", TestCertRecipe::Leaf("/CN=Alice", "inter", TestCertificates::kClient)},
            {"bob", TestCertRecipe::Leaf("/CN=Bob", "inter", TestCertificates::kClient)},
            {"carol", TestCertRecipe::Leaf("/CN=Carol", "inter", TestCertificates::kClient)},
            {"rsa", TestCertRecipe::Leaf("/CN=RSA signer", "inter", TestCertificates::kClient, "rsa:2048")},
            {"p384", TestCertRecipe::Leaf("/CN=P-384 signer", "inter", TestCertificates::kClient, "ec:P-384")},
            {"p521", TestCertRecipe::Leaf("/CN=P-521 signer", "inter", TestCertificates::kClient, "ec:P-521")},
            {"weak", TestCertRecipe::Leaf("/CN=weak", "inter", TestCertificates::kClient, "rsa:1024")},
        };
        const auto recipe = recipes.find(name);
        // The conditions run from left to right, and the issuer must exist before it can sign.
        // Asking for "server" in a fresh suite calls Made for "inter", which calls it for "root",
        // so they are made in the order root, inter, server. A name without a recipe counts as
        // failed.
        bool ok = recipe != recipes.end() && (recipe->second.issuer.empty() || Made(recipe->second.issuer)) &&
                  sm_pki->Make(name, recipe->second);
        sm_made[name] = ok;
        return ok;
    }

    // Makes folder and the folders above it that are missing, with mode.
    static void MakeFolders(const std::string& folder, mode_t mode)
    {
        std::filesystem::path path;
        for (const auto& part : std::filesystem::path(folder)) {
            path /= part;
            // The mode is set only on folders made here. For an existing one mkdir fails and its
            // mode stays, which protects the directories above the test's own. The chmod is needed
            // because mkdir lets the umask remove bits from the mode.
            if (mkdir(path.c_str(), mode) == 0)
                chmod(path.c_str(), mode);
        }
    }
    static void Copy(const std::string& file, const std::string& to, mode_t mode)
    {
        // Overwriting allows the same certificate to be placed twice in one test. The mode is set
        // afterwards because the copy does not start with the one wanted here.
        std::filesystem::copy_file(sm_pki->Path(file), to, std::filesystem::copy_options::overwrite_existing);
        chmod(to.c_str(), mode);
    }
    static void PlaceIn(const std::string& folder, const std::string& name)
    {
        Need({name});
        MakeFolders(folder, 0755);
        Copy(name + ".pem", folder + "/" + name + ".pem", 0644);
    }

    // Owned by the suite: valid from SetUpTestSuite until TearDownTestSuite deletes it.
    static inline TestCertificates* sm_pki = nullptr;
    // What sm_pki holds already, and whether making it worked.
    static inline std::map<std::string, bool> sm_made;
};

// A trust evaluation as the double answers it: the chain is the input
// certificates (padded with the leaf up to chainLength), the last one a root
// unless rootless.
struct TrustAnswer {
    // The defaults describe a successful evaluation, so a test sets only the fields in which its
    // case differs.
    SecTrustResultType result = kSecTrustResultProceed;
    CSSM_RETURN cssmResultCode = CSSM_OK;
    std::vector<CSSM_TP_APPLE_CERT_STATUS> statusBits = {}; // per chain certificate, leaf first
    // Indexed by chain position like statusBits. Either list may be shorter than the chain; the
    // certificates beyond its end keep their default status.
    std::vector<std::vector<CSSM_RETURN>> statusCodes = {};
    bool rootless = false;
    long chainLength = -1; // -1: as many as given
    // Each step of the evaluation has its own status, so one can fail while the others still
    // report success.
    OSStatus evaluateStatus = errSecSuccess;
    OSStatus trustResultStatus = errSecSuccess;
    OSStatus cssmResultStatus = errSecSuccess;
    OSStatus resultStatus = errSecSuccess;
};

// Installs the double for the rest of the test; what it was asked goes to
// *asked when given.
inline void AnswerTrustWith(const TrustAnswer& answer, HvxSecTrustInput* asked = nullptr)
{
    // The answer is copied into the double, so a temporary will do. Only the pointer asked is
    // kept, so its target must live until the double is removed; it holds the latest input, as
    // every evaluation overwrites it.
    HvxSecTrustSetEvaluatorForTesting([answer, asked](const HvxSecTrustInput& input, HvxSecTrustOutcome& outcome) {
        if (asked != nullptr)
            *asked = input;
        outcome.result = answer.result;
        outcome.cssmResultCode = answer.cssmResultCode;
        outcome.evaluateStatus = answer.evaluateStatus;
        outcome.trustResultStatus = answer.trustResultStatus;
        outcome.cssmResultStatus = answer.cssmResultStatus;
        outcome.resultStatus = answer.resultStatus;
        // Zero is a valid length and gives an empty chain, which is why "as many as given" is
        // marked by -1. A length below the number of inputs cuts the chain short.
        const size_t length =
            answer.chainLength >= 0 ? static_cast<size_t>(answer.chainLength) : input.certificates.size();
        for (size_t i = 0; i < length; ++i) {
            HvxSecTrustCertificate entry;
            // With two input certificates and chainLength 4 the chain becomes 0, 1, 0, 0. A length
            // above zero therefore needs at least one input certificate.
            entry.der = input.certificates[i < input.certificates.size() ? i : 0];
            if (i < answer.statusBits.size())
                entry.statusBits = answer.statusBits[i];
            if (i < answer.statusCodes.size())
                entry.statusCodes = answer.statusCodes[i];
            // The root bit is added to the bits the test asked for and does not replace them.
            if (i + 1 == length && !answer.rootless)
                entry.statusBits |= CSSM_CERT_STATUS_IS_ROOT;
            outcome.chain.push_back(std::move(entry));
        }
    });
}
