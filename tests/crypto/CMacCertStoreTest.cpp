/*
 * Checks a keychain-backed certificate store by laying certificates and keys out as files in
 * keychain folders, calling the store, and then looking at what it returned, what it logged and
 * which files are left. Some verification tests script the trust answer and record what the
 * evaluator was asked, while others let the real evaluator judge chains made with OpenSSL.
 * Certificates that the store hands out as raw pointers belong to the test, which frees them after
 * reading their DER. Steps within a test build on the folders and lists that earlier steps left,
 * so their order matters.
 */
#include "crypto/CMacCertStore.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "KeychainFixture.h"
#include "crypto/COpenSSLCertificate.h"

namespace {

using Ders = std::vector<std::vector<unsigned char>>;

class MacCertStore : public KeychainFixture {
protected:
    // What store lists, as DER, after what list held before.
    static long EnumerateDers(CMacCertStore& store, Ders& ders, std::list<CCertificate*> list = {})
    {
        // The by-value list copies pointers, not certificates, so Free also releases whatever the
        // caller put in. The DER has to be read before that.
        const long rc = store.Enumerate(CERT_TYPE_CLIENT, list);
        ders = DersOf(list);
        Free(list);
        return rc;
    }
    static long Import(CMacCertStore& store, const std::string& file, const std::string& password,
                       CCertificate*& certificate)
    {
        const std::vector<unsigned char> bytes = Pki().Bytes(file);
        return store.ImportPKCS12(static_cast<unsigned int>(bytes.size()), bytes.data(), password, "", certificate);
    }
    // The verdict of store on certificate leaf (with intermediates).
    static long VerifyWith(CMacCertStore& store, const std::string& leaf, const std::vector<std::string>& intermediates,
                           eCertContextID context, const char* serverName, unsigned int& reasons)
    {
        for (const std::string& name : intermediates) {
            // The buffer lives for one pass of the loop, so the store must not depend on it after
            // the call returns.
            const std::vector<unsigned char> der = Der(name);
            EXPECT_EQ(store.AddVerificationCertificate(static_cast<unsigned int>(der.size()), der.data()), 0);
        }
        const std::vector<unsigned char> der = Der(leaf);
        // Verification keeps reason bits that are already set, so a value left from an earlier
        // call would show up in this verdict.
        reasons = 0;
        const long rc = store.VerifyServerCertificate(static_cast<unsigned int>(der.size()), der.data(), context,
                                                      serverName, reasons, CERT_VERIFY_REVOCATION_DEFAULT, true);
        // Clears everything added so far, including certificates a test added itself before
        // calling this helper, so the next call starts with none.
        store.ClearVerificationCertificates();
        return rc;
    }
};

TEST_F(MacCertStore, IdentitiesOfTheUserSystemAndTokenKeychainsEnumerate)
{
    ScopedLogCapture capture;
    TestLogFront front;
    Place(Login(), "alice");
    Place(Login(), "bob", true); // a certificate without its key is no identity
    Place(System(), "carol");
    // Three placements reach the smartcard store: bob on the token, then bob and alice in the
    // dynamic keychain. Dropping the second bob leaves two results, bob and alice.
    Place(Token("card"), "bob");
    Place(Dynamic("reader"), "bob");
    Place(Dynamic("reader"), "alice");

    struct Row {
        unsigned int storeType;
        Ders expected;
    };
    const Row rows[] = {
        {CERT_STORE_MAC, {Der("alice")}},
        {CERT_STORE_MAC_SYSTEM, {Der("carol")}},
        // The token's identity first, and once although the dynamic keychain offers it too.
        {CERT_STORE_MAC_SCARD, {Der("bob"), Der("alice")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.storeType);
        auto store = Store(row.storeType);
        std::list<CCertificate*> list;
        EXPECT_EQ(store->Enumerate(CERT_TYPE_UNKNOWN, list), 0);
        EXPECT_EQ(DersOf(list), row.expected);
        for (CCertificate* certificate : list) {
            EXPECT_EQ(certificate->GetStoreType(), row.storeType);
            bool fromSmartcard = false;
            EXPECT_EQ(certificate->FromSmartcard(fromSmartcard), 0);
            EXPECT_EQ(fromSmartcard, row.storeType == CERT_STORE_MAC_SCARD);
        }
        Free(list);
    }
    EXPECT_TRUE(capture->Contains("Duplicate identity found on token, ignoring one from dynamic keychain"));

    // Identities are appended; the count logged is that of the whole list.
    capture->Clear();
    std::list<CCertificate*> list;
    // carol goes in first and alice second, so a call that cleared the list or put new entries in
    // front would give another result. The second call adds one certificate yet must log 2.
    ASSERT_EQ(Store(CERT_STORE_MAC_SYSTEM)->Enumerate(CERT_TYPE_CLIENT, list), 0);
    ASSERT_EQ(Store(CERT_STORE_MAC)->Enumerate(CERT_TYPE_CLIENT, list), 0);
    EXPECT_EQ(DersOf(list), (Ders{Der("carol"), Der("alice")}));
    EXPECT_TRUE(capture->Contains("Enumerated certs in store 4, found 2 certs")) << capture->All();

    // A store of another type changes nothing.
    long rc = -1;
    CMacCertStore other(rc, "", CERT_STORE_FILE_MACHINE);
    EXPECT_EQ(other.Enumerate(CERT_TYPE_CLIENT, list), CERTSTORE_ERROR_BAD_PARAMETER);
    EXPECT_EQ(list.size(), 2u);
    Free(list);
}

TEST_F(MacCertStore, KeychainsWithoutIdentitiesAnswerNotFound)
{
    ScopedLogCapture capture;
    TestLogFront front;
    Place(Login(), "bob", true);
    for (unsigned int storeType : {CERT_STORE_MAC, CERT_STORE_MAC_SYSTEM}) {
        SCOPED_TRACE(storeType);
        Ders ders;
        EXPECT_EQ(EnumerateDers(*Store(storeType), ders), CERTSTORE_ERROR_CERT_NOT_FOUND);
        EXPECT_TRUE(ders.empty());
    }
    EXPECT_TRUE(capture->Contains("Enumerated certs in store 4, found 0 certs"));
    // No token and no dynamic keychain at all: the token listing answers.
    Ders ders;
    EXPECT_EQ(EnumerateDers(*Store(CERT_STORE_MAC_SCARD), ders), CERTSTORE_ERROR_CERT_NOT_FOUND);
    EXPECT_TRUE(ders.empty());

    // A key others may read makes no identity.
    Place(Login(), "alice");
    // Mode 0644 lets group and others read the key. alice's certificate stays in place, but
    // without a usable key it is passed over, so the login keychain now holds two certificates and
    // still no identity.
    ASSERT_EQ(chmod((Login() + "/keys/alice.key").c_str(), 0644), 0);
    EXPECT_EQ(EnumerateDers(*Store(CERT_STORE_MAC), ders), CERTSTORE_ERROR_CERT_NOT_FOUND);
    EXPECT_TRUE(ders.empty());
    EXPECT_TRUE(capture->Contains("alice.key refused")) << capture->All();
}

TEST_F(MacCertStore, Pkcs12FilesImportIntoTheLoginKeychainAndDeleteWithTheirKey)
{
    ScopedLogCapture capture;
    TestLogFront front;
    Need({"alice", "inter"});
    TestCertificates& pki = const_cast<TestCertificates&>(Pki());
    const std::string password = "Pkcs12-pass-phrase";
    // The file carries alice's certificate and key plus inter as a chain certificate, so one
    // import is expected to leave two certificates and one key in the keychain.
    ASSERT_TRUE(pki.MakePkcs12("alice.p12", "alice", {"inter"}, password));
    auto store = Store(CERT_STORE_MAC);

    // Refusals leave the keychain as it was.
    CCertificate* imported = nullptr;
    // Four refusals: a wrong password, a file that is not PKCS#12, no data at all, and a store of
    // the smartcard type. The first two share one code, and the other two have their own.
    EXPECT_EQ(Import(*store, "alice.p12", "wrong", imported), CERTSTORE_ERROR_CERT_IMPORT_FAILED);
    EXPECT_EQ(Import(*store, "alice.pem", password, imported), CERTSTORE_ERROR_CERT_IMPORT_FAILED);
    EXPECT_EQ(store->ImportPKCS12(0, nullptr, password, "", imported), CERTSTORE_ERROR_BAD_PARAMETER);
    EXPECT_EQ(Import(*Store(CERT_STORE_MAC_SCARD), "alice.p12", password, imported), CERTSTORE_ERROR_UNEXPECTED);
    EXPECT_EQ(imported, nullptr);
    EXPECT_TRUE(FilesIn(Login() + "/keys").empty());

    ASSERT_EQ(Import(*store, "alice.p12", password, imported), 0);
    // The imported certificate belongs to the caller. It stays alive to the end of the test
    // because deletion goes through this object.
    std::unique_ptr<CCertificate> identity(imported);
    ASSERT_TRUE(identity);
    EXPECT_EQ(DerOf(*identity), Der("alice"));
    EXPECT_EQ(identity->GetStoreType(), CERT_STORE_MAC);
    Ders ders;
    EXPECT_EQ(EnumerateDers(*store, ders), 0);
    EXPECT_EQ(ders, Ders{Der("alice")});
    const std::vector<std::string> keys = FilesIn(Login() + "/keys");
    ASSERT_EQ(keys.size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat((Login() + "/keys/" + keys[0]).c_str(), &info), 0);
    // Owner-only access matters because a key file that others may read is refused when identities
    // are listed.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(capture->Contains(password));

    // Search: the identity and the chain certificate that came with it.
    EXPECT_TRUE(store->FindCertInStore(Der("alice"), CERT_TYPE_CLIENT));
    // inter came without a key, so it is looked up with the unknown type and not as a client
    // identity.
    EXPECT_TRUE(store->FindCertInStore(Der("inter"), CERT_TYPE_UNKNOWN));
    EXPECT_FALSE(store->FindCertInStore(Der("bob"), CERT_TYPE_CLIENT));
    EXPECT_FALSE(store->FindCertInStore({}, CERT_TYPE_CLIENT));

    // Deleting the identity takes its key; the chain certificate stays.
    ASSERT_EQ(identity->DeleteFromStore(), 0);
    EXPECT_TRUE(FilesIn(Login() + "/keys").empty());
    EXPECT_EQ(FilesIn(Login() + "/certs").size(), 1u);
    EXPECT_FALSE(store->FindCertInStore(Der("alice"), CERT_TYPE_CLIENT));
    EXPECT_TRUE(store->FindCertInStore(Der("inter"), CERT_TYPE_UNKNOWN));
    EXPECT_EQ(EnumerateDers(*store, ders), CERTSTORE_ERROR_CERT_NOT_FOUND);
    // The object outlives its keychain entry, and deleting a second time reports an error instead
    // of success.
    EXPECT_EQ(identity->DeleteFromStore(), CERTIFICATE_ERROR_PROVIDER_ERROR);
}

TEST_F(MacCertStore, CertificatesImportOnceAndOnlyIntoAUsersOwnKeychain)
{
    auto store = Store(CERT_STORE_MAC);
    const std::vector<unsigned char> bob = Der("bob");
    EXPECT_EQ(store->ImportCertificate(bob, "", CERT_TYPE_CA, nullptr), 0);
    // Importing the same certificate again succeeds but adds no second file, so callers need not
    // check for duplicates first.
    EXPECT_EQ(store->ImportCertificate(bob, "", CERT_TYPE_CA, nullptr), 0);
    EXPECT_EQ(FilesIn(Login() + "/certs").size(), 1u);
    EXPECT_TRUE(store->FindCertInStore(bob, CERT_TYPE_UNKNOWN));
    Ders ders;
    EXPECT_EQ(EnumerateDers(*store, ders), CERTSTORE_ERROR_CERT_NOT_FOUND);
    EXPECT_EQ(store->ImportCertificate({}, "", CERT_TYPE_CA, nullptr), CERTSTORE_ERROR_BAD_PARAMETER);
    // Empty input is turned away as a bad parameter, while bytes that do not form a certificate
    // get the provider error.
    EXPECT_EQ(store->ImportCertificate({0x30, 0x00}, "", CERT_TYPE_CA, nullptr), CERTIFICATE_ERROR_PROVIDER_ERROR);

    // A store name that is no user opens no keychain.
    auto nobody = Store(CERT_STORE_MAC, "hvx-no-such-user");
    EXPECT_EQ(nobody->ImportCertificate(bob, "", CERT_TYPE_CA, nullptr), CERTSTORE_ERROR_NULL_POINTER);
    Need({"alice", "inter"});
    ASSERT_TRUE(const_cast<TestCertificates&>(Pki()).MakePkcs12("alice.p12", "alice", {}, "pw"));
    CCertificate* imported = nullptr;
    EXPECT_EQ(Import(*nobody, "alice.p12", "pw", imported), CERTSTORE_ERROR_NULL_POINTER);
    EXPECT_FALSE(nobody->FindCertInStore(bob, CERT_TYPE_UNKNOWN));

    // A named user's login keychain is the one in that user's home; only
    // where the home is the sandbox's own.
    passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const std::string home = user->pw_dir;
    const char* sandboxed = std::getenv("HVX_IN_SANDBOX");
    const char* homeVariable = std::getenv("HOME");
    // These conditions keep a real home from being written: the marker must be exactly 1, HOME
    // must be set, and it must equal the home in the user database. The skip returns from the
    // test, so neither the import nor the remove_all at the end runs elsewhere.
    if (sandboxed == nullptr || std::string(sandboxed) != "1" || homeVariable == nullptr || home != homeVariable)
        GTEST_SKIP() << "a named user's keychain is written only inside the test sandbox";
    auto named = Store(CERT_STORE_MAC, user->pw_name);
    EXPECT_EQ(named->ImportCertificate(bob, "", CERT_TYPE_CA, nullptr), 0);
    // The path is worked out from the home and not from Login(), which shows that the user's name
    // led to this folder.
    EXPECT_EQ(FilesIn(HvxSecLoginKeychainPath(home) + "/certs").size(), 1u);
    EXPECT_TRUE(named->FindCertInStore(bob, CERT_TYPE_UNKNOWN));
    std::filesystem::remove_all(home + "/.veltrane");
}

TEST_F(MacCertStore, OpensCertificatesAndBuildsChainsLeafFirst)
{
    // GetCertChain is given no intermediates, so inter must be in the system keychain too for the
    // chain to get from server to root.
    Anchor("root");
    Anchor("inter");
    auto store = Store(CERT_STORE_MAC_SYSTEM);
    const std::vector<unsigned char> server = Der("server");

    CCertificate* opened = nullptr;
    ASSERT_EQ(store->OpenCertificate(static_cast<unsigned int>(server.size()), server.data(), opened), 0);
    // certificate owns the object from here on. opened is used again as the output of calls that
    // must fail, and after the last of them it has to be null.
    std::unique_ptr<CCertificate> certificate(opened);
    EXPECT_NE(dynamic_cast<CMacCertificate*>(opened), nullptr);
    EXPECT_EQ(opened->GetStoreType(), CERT_STORE_MAC_SYSTEM);
    EXPECT_EQ(store->OpenCertificate(0, server.data(), opened), CERTSTORE_ERROR_BAD_PARAMETER);
    const unsigned char garbage[] = {0x30, 0x01, 0x00};
    EXPECT_EQ(store->OpenCertificate(sizeof(garbage), garbage, opened), CERTIFICATE_ERROR_PROVIDER_ERROR);
    EXPECT_EQ(opened, nullptr);

    // From any kind of certificate; what the list held stays behind the chain.
    long rc = -1;
    COpenSSLCertificate plain(rc);
    ASSERT_EQ(plain.Open(static_cast<unsigned int>(server.size()), server.data()), 0);
    // The list takes ownership of bob, and Free releases it together with the three certificates
    // the call adds.
    std::list<CCertificate*> chain = {Bare("bob").release()};
    ASSERT_EQ(store->GetCertChain(&plain, chain), 0);
    EXPECT_EQ(DersOf(chain), (Ders{server, Der("inter"), Der("root"), Der("bob")}));
    for (auto member = chain.begin(); member != std::prev(chain.end()); ++member)
        EXPECT_EQ((*member)->GetStoreType(), CERT_STORE_MAC_SYSTEM);
    Free(chain);
    EXPECT_EQ(store->GetCertChain(nullptr, chain), CERTSTORE_ERROR_BAD_PARAMETER);
    // A chain ends where the anchors end.
    std::filesystem::remove_all(System());
    ASSERT_EQ(store->GetCertChain(certificate.get(), chain), 0);
    EXPECT_EQ(DersOf(chain), Ders{server});
    Free(chain);
}

TEST_F(MacCertStore, VerificationHandsIntermediatesAndPinsToTheCertificate)
{
    auto store = Store(CERT_STORE_MAC);
    const std::vector<unsigned char> inter = Der("inter");
    EXPECT_EQ(store->AddVerificationCertificate(0, inter.data()), CERTSTORE_ERROR_BAD_PARAMETER);
    HvxSecTrustInput asked;
    // Scripts a default answer and records what the evaluator was asked. asked must outlive the
    // calls that fill it.
    AnswerTrustWith({}, &asked);
    unsigned int reasons = 0;
    // The same intermediate twice reaches the evaluation once.
    ASSERT_EQ(store->AddVerificationCertificate(static_cast<unsigned int>(inter.size()), inter.data()), 0);
    EXPECT_EQ(VerifyWith(*store, "server", {"inter", "root"}, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons), 0);
    EXPECT_EQ(asked.certificates, (Ders{Der("server"), inter, Der("root")}));
    EXPECT_EQ(asked.serverName, kGatewayName);
    EXPECT_EQ(reasons, 0u);
    // Cleared: the leaf alone.
    EXPECT_EQ(VerifyWith(*store, "server", {}, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons), 0);
    EXPECT_EQ(asked.certificates, Ders{Der("server")});

    // Revocation does not count for this store, unless the evaluation refused.
    AnswerTrustWith({.result = kSecTrustResultRecoverableTrustFailure,
                     .statusCodes = {{CSSMERR_TP_CERT_REVOKED}}});
    // The return code is 0 in both cases and the verdict is in reasons. A revoked status alone is
    // dropped, but a refusal carries its revoked code along.
    EXPECT_EQ(VerifyWith(*store, "server", {}, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons), 0);
    EXPECT_EQ(reasons, 0u);
    AnswerTrustWith({.result = kSecTrustResultDeny, .cssmResultCode = CSSMERR_TP_CERT_REVOKED});
    EXPECT_EQ(VerifyWith(*store, "server", {}, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons), 0);
    EXPECT_EQ(reasons, CERT_CONFIRM_REVOKED | CERT_CONFIRM_EXPLICITLY_DISTRUSTED);

    // The store's pins.
    AnswerTrustWith({});
    // 00 matches no certificate here, and the default answer gives no reason of its own, so the
    // mismatch bit stands alone. Unlike the reasons above, a failed pin also changes the return
    // code.
    store->SetCertificatePinList({"00"});
    EXPECT_EQ(VerifyWith(*store, "server", {"inter"}, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons),
              CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED);
    EXPECT_EQ(reasons, CERT_CONFIRM_PIN_MISMATCH);
    EXPECT_EQ(store->VerifyServerCertificate(0, nullptr, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons,
                                             CERT_VERIFY_REVOCATION_DEFAULT, true),
              CERTSTORE_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(store->ExternalVerificationNeeded());
}

// No answer is scripted here, so each row runs the whole path from the keychain folders to the
// reason bits.
TEST_F(MacCertStore, OpensslMadeChainsThroughTheRealEvaluator)
{
    struct Row {
        const char* what;
        std::string leaf;
        std::vector<std::string> intermediates;
        eCertContextID context;
        const char* serverName;
        std::vector<std::string> anchors, distrusted, codeSigningAnchors;
        unsigned int reasons;
    };
    const eCertContextID gateway = CERT_CONTEXT_GATEWAY_SERVER;
    const eCertContextID codeSigning = CERT_CONTEXT_CODE_SIGNING;
    // Neighbouring rows isolate one cause. With root as anchor server passes, and without it the
    // source is untrusted. An expired certificate is reported for a gateway but passes for code
    // signing. The client certificate row gives no server name, so the name cannot add a second
    // reason.
    const std::vector<Row> rows = {
        {"trusted", "server", {"inter"}, gateway, kGatewayName, {"root"}, {}, {}, 0},
        {"untrusted", "server", {"inter"}, gateway, kGatewayName, {}, {}, {}, CERT_CONFIRM_UNTRUSTED_SOURCE},
        {"self-signed", "selfsigned", {}, gateway, kGatewayName, {}, {}, {}, CERT_CONFIRM_UNTRUSTED_SOURCE},
        {"distrusted anchor", "server", {"inter"}, gateway, kGatewayName, {"root"}, {"root"}, {},
         CERT_CONFIRM_EXPLICITLY_DISTRUSTED},
        {"expired", "expired", {"inter"}, gateway, kGatewayName, {"root"}, {}, {}, CERT_CONFIRM_EXPIRED},
        {"wrong name", "server", {"inter"}, gateway, "other.example.test", {"root"}, {}, {},
         CERT_CONFIRM_NAME_MISMATCH},
        {"client certificate as server", "alice", {"inter"}, gateway, nullptr, {"root"}, {}, {},
         CERT_CONFIRM_WRONG_PURPOSE},
        {"code signing", "signer", {"inter"}, codeSigning, nullptr, {}, {}, {"root"}, 0},
        {"code signing, expired", "oldsigner", {"inter"}, codeSigning, nullptr, {}, {}, {"root"}, 0},
        {"code signing ignores the system keychain's anchors", "signer", {"inter"}, codeSigning, nullptr, {"root"},
         {}, {}, CERT_CONFIRM_UNTRUSTED_SOURCE},
    };
    // One store serves all rows although the anchors change between them, so the keychains have to
    // be read at each verification.
    auto store = Store(CERT_STORE_MAC);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts each row with no keychains. The root left by the first row would otherwise make
        // the second row's chain trusted.
        std::filesystem::remove_all(m_root + "/keychains");
        for (const std::string& name : row.anchors)
            Anchor(name);
        for (const std::string& name : row.distrusted)
            Distrust(name);
        for (const std::string& name : row.codeSigningAnchors)
            CodeSigningAnchor(name);
        unsigned int reasons = 0;
        EXPECT_EQ(VerifyWith(*store, row.leaf, row.intermediates, row.context, row.serverName, reasons), 0);
        EXPECT_EQ(reasons, row.reasons);
    }
}

TEST_F(MacCertStore, AChainIsTrustedOnceItsCaJoinsTheMachinesCaCertificates)
{
    // The default directory may be reached through a symbolic link, so the resolved path is used
    // for the mount, the copy and the rehash alike.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(X509_get_default_cert_dir(), resolved), nullptr);
    const std::string certs = resolved;
    Need({"server", "inter", "root"});
    // Lays an empty file system of 1 MiB over the CA directory, which hides the machine's own
    // certificates and takes the copied file in their place.
    ScopedTinyTmpfs machine(certs, 1024 * 1024);
    // Without the mount the copy below would land in the machine's real CA directory, so the test
    // stops here.
    if (!machine.Mounted())
        GTEST_SKIP() << "needs the test sandbox";
    auto store = Store(CERT_STORE_MAC);
    unsigned int reasons = 0;
    EXPECT_EQ(VerifyWith(*store, "server", {"inter"}, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons), 0);
    EXPECT_EQ(reasons, CERT_CONFIRM_UNTRUSTED_SOURCE);

    std::filesystem::copy_file(Pki().Path("root.pem"), certs + "/keychain-test-root.pem");
    std::string output;
    // OpenSSL finds certificates in such a directory by links named after a hash of the subject.
    // Without the rehash the copied file would lie there unseen.
    ASSERT_EQ(RunBounded("openssl rehash '" + certs + "' 2>&1", output), 0) << output;
    EXPECT_EQ(VerifyWith(*store, "server", {"inter"}, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons), 0);
    EXPECT_EQ(reasons, 0u);
    // Trust in the root does not cover the name, which is still compared.
    EXPECT_EQ(VerifyWith(*store, "server", {"inter"}, CERT_CONTEXT_GATEWAY_SERVER, "other.example.test", reasons), 0);
    EXPECT_EQ(reasons, CERT_CONFIRM_NAME_MISMATCH);
}

} // namespace
