// The PEM-file stores on folder trees in the user's home and under /opt
// (private to each test in the sandbox): client certificates chosen by rules
// and issuers, opened by thumbprint and signing for the openssl command to
// check; server chains verified against the "ca/" folder, each verdict set
// beside what openssl verify says of the same chain.
#include "crypto/CFileCertStore.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "CertificateFixture.h"
#include "SandboxGuard.h"
#include "crypto/CCertDistName.h"
#include "crypto/CCertNameList.h"
#include "crypto/CFileCertificate.h"
#include "crypto/CFipsVerifier.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/CertResultCodes.h"
#include "ipc/CCertificateInfoTlv.h"

namespace c_file_cert_store_test {

namespace fs = std::filesystem;

namespace {
// The trailing slash matters, because paths are built by plain appending, as in kMachine + "ca".
const std::string kMachine = "/opt/.veltrane/certificates/";
// Extension lines in openssl's configuration syntax, handed to Recipe. This one lets a certificate
// issue others; kServer and kClient below differ in their extendedKeyUsage, which the purpose
// checks depend on.
const std::string kCa = "basicConstraints = critical, CA:true\nkeyUsage = keyCertSign, cRLSign\n";
const std::string kServer = "subjectAltName = DNS:vpn.example.com\nkeyUsage = digitalSignature, keyEncipherment\n"
                            "extendedKeyUsage = serverAuth\n";
const std::string kClient = "keyUsage = digitalSignature\nextendedKeyUsage = clientAuth\n";

// The lambda takes unsigned char because toupper is undefined for negative values other than EOF,
// which a plain char could hold.
std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Takes the first common name of each certificate and leaves out null entries and those whose
// names cannot be read. Being a set, the result ignores order and folds equal names together, so a
// caller that cares about the number must check the list's size as well.
std::set<std::string> CommonNames(const std::list<CCertificate*>& certificates)
{
    std::set<std::string> names;
    for (CCertificate* certificate : certificates) {
        std::list<std::string> cn;
        if (certificate != nullptr && certificate->GetCNList(cn) == 0)
            names.insert(cn.front());
    }
    return names;
}

// Fixture with real folder trees. openssl makes the certificates in a work folder reached through
// m_cli, Put and PutClient copy them into the store folders, and Store opens a CFileCertStore over
// those. A certificate therefore has to be made before it can be put anywhere.
class PemStore : public CertificateFixture {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        CertificateFixture::SetUp();
        // The user whose home is this process's (private in the sandbox).
        const char* home = getenv("HOME");
        // CFileCertStore is given a user name while the tests fill folders under HOME, so both
        // have to mean the same account; the loop finds the account by its home folder. setpwent
        // starts the user database from its beginning, and endpwent closes it also after the early
        // break.
        setpwent();
        while (const struct passwd* entry = getpwent()) {
            if (home != nullptr && entry->pw_dir != nullptr && std::string(entry->pw_dir) == home) {
                m_user = entry->pw_name;
                m_userFolder = std::string(home) + "/.veltrane/certificates/";
                break;
            }
        }
        endpwent();
        if (m_user.empty())
            GTEST_SKIP() << "no user has the home " << (home ? home : "(none)");
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The path ends in a slash, so the first parent_path strips just that and the second the
        // last folder: /home/u/.veltrane/certificates/ becomes /home/u/.veltrane. An empty
        // m_userFolder, as a skipped SetUp leaves it, is passed over.
        if (!m_userFolder.empty())
            fs::remove_all(fs::path(m_userFolder).parent_path().parent_path(), ignored);
        fs::remove_all("/opt/.veltrane", ignored);
    }

    // Copies the openssl folder's file into path (folders made as needed).
    void Put(const std::string& path, const std::string& file, mode_t mode = 0644)
    {
        fs::create_directories(fs::path(path).parent_path());
        const std::vector<unsigned char> bytes = m_cli.Read(file);
        // A fatal failure here leaves Put but not the calling test, which goes on without the
        // file.
        ASSERT_FALSE(bytes.empty()) << file;
        // The stream is a temporary and closes at the end of this statement, so the content is
        // written out before the mode changes.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        // Sets the exact mode. A newly created file has the umask taken out of its bits, and
        // several tests depend on how the store judges those bits.
        ASSERT_EQ(0, chmod(path.c_str(), mode));
    }
    // A client certificate NAME (with NAME.key) under the given store folder.
    void PutClient(const std::string& folder, const std::string& name, const std::string& fileName = "")
    {
        // The key's name is the certificate's with the last four characters replaced: "carol.crt"
        // gives private/carol.key. fileName therefore needs a dot and a three-letter extension.
        // The content comes from name, so the two may differ.
        const std::string base = fileName.empty() ? name + ".pem" : fileName;
        Put(folder + "client/" + base, name + ".pem");
        Put(folder + "client/private/" + base.substr(0, base.size() - 4) + ".key", name + ".key", 0600);
    }
    // Short form of Make for a certificate signed by an earlier one. issuer is the name that one
    // was made under, so authorities have to be made first.
    TestX509Ptr Issue(const std::string& name, const std::string& subject, const std::string& extensions,
                      const std::string& issuer, const std::string& key = "ec:P-256")
    {
        return Make(name, Recipe(subject, extensions, key, issuer));
    }
    std::unique_ptr<CFileCertStore> Store(unsigned int type)
    {
        // Starts at -1 so that the check fails if the constructor leaves rc unset. A failed check
        // does not stop the test; the store is returned either way.
        long rc = -1;
        auto store = std::make_unique<CFileCertStore>(rc, m_user, type);
        EXPECT_EQ(0, rc);
        return store;
    }
    // NAME's SHA-1 thumbprint as openssl prints it.
    std::string Thumbprint(const std::string& name)
    {
        // openssl separates the bytes with colons, as in AB:CD:EF. OpenCertificate and the
        // certificate's own report use the form ABCDEF.
        std::string text = Query("x509 -noout -fingerprint -sha1 -in " + name + ".pem");
        text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
        return text;
    }
    // NAME's pin: the SHA-512 of its public key.
    std::string Pin(const std::string& name)
    {
        // The digest covers the DER form of the whole public key structure, algorithm included, so
        // the PEM output is converted first. openssl prints lower-case hex, which is raised to the
        // upper case that the pin messages in the log use. SHA-512 makes 128 digits.
        EXPECT_TRUE(m_cli.Run("x509 -noout -pubkey -in " + name + ".pem -out pub.pem"));
        EXPECT_TRUE(m_cli.Run("pkey -pubin -in pub.pem -outform DER -out pub.der"));
        return Upper(Query("dgst -sha512 pub.der"));
    }
    // openssl dgst checks signature.bin over data.bin with NAME's public key.
    bool OpensslAccepts(const std::string& name, const std::string& digest, const std::string& options = "")
    {
        // False covers a failed export of the public key as well as a refused signature, so a
        // false result says something about the signature when the same name has also given a true
        // one.
        return m_cli.Run("x509 -noout -pubkey -in " + name + ".pem -out " + name + ".pub") &&
               m_cli.Run("dgst -" + digest + " -verify " + name + ".pub " + options +
                         " -signature signature.bin data.bin");
    }
    // Signs data with certificate and leaves the signature in signature.bin
    // (DER for EC keys, as openssl expects it).
    long SignWith(CCertificate& certificate, const std::string& data, eHashAlg algorithm, eRSAPaddingType padding,
                  unsigned int ecBits = 0)
    {
        m_cli.Write("data.bin", std::vector<unsigned char>(data.begin(), data.end()));
        // Large enough for the signatures made here: 256 bytes for RSA-2048 and 64 for P-256.
        // length goes in as the capacity and comes back as the real size.
        std::vector<unsigned char> signature(1024);
        unsigned int length = static_cast<unsigned int>(signature.size());
        const long rc = certificate.HashAndSign(reinterpret_cast<const unsigned char*>(data.data()),
                                                static_cast<unsigned int>(data.size()), signature.data(), length,
                                                algorithm, padding);
        // On failure signature.bin keeps what an earlier call wrote, so OpensslAccepts means
        // something for this signature after a 0 alone.
        if (rc != 0)
            return rc;
        signature.resize(length);
        // A raw EC signature is r and s side by side, each padded to the curve's size: for 256
        // bits that is (256 + 7) / 8 * 2 = 64 bytes. openssl dgst reads a DER sequence instead,
        // hence the conversion.
        if (ecBits != 0) {
            EXPECT_EQ((ecBits + 7) / 8 * 2, length);
            std::vector<unsigned char> der;
            EXPECT_EQ(0, COpenSSLCertUtils::GetECDSASigFromRawSig(signature, der));
            signature = der;
        }
        m_cli.Write("signature.bin", signature);
        return 0;
    }

    // The account name handed to the store. It and m_userFolder stay empty when no account has
    // HOME as its home.
    std::string m_user;
    std::string m_userFolder;
};

// Fills the client folder with entries to offer and entries to pass over, then checks which common
// names come back and what was logged. Later parts ask the same store for the other certificate
// types, then try the empty machine folder and the operations the store refuses.
TEST_F(PemStore, ClientFolderEntriesAndTheOtherFolders)
{
    ScopedLogCapture capture;
    TestLogFront front;
    ASSERT_TRUE(Make("userca", Recipe("/CN=User CA", kCa)));
    for (const char* name : {"alice", "bob", "carol", "dave", "erin", "frank", "grace"})
        ASSERT_TRUE(Issue(name, std::string("/CN=") + name, kClient, "userca"));
    PutClient(m_userFolder, "alice", "alice.PEM"); // the extension's case does not matter
    Put(m_userFolder + "client/bob.pem", "bob.pem"); // no key: not offered
    PutClient(m_userFolder, "carol", "carol.crt");   // carol.crt's key is private/carol.key
    // A certificate under an extension that is not one, and below it a folder with an extension
    // that is: neither may turn up in the result.
    Put(m_userFolder + "client/notes.txt", "bob.pem");
    fs::create_directories(m_userFolder + "client/folder.pem");
    // Of a file with two certificates only the first counts.
    m_cli.Write("pair.pem", [&] {
        std::vector<unsigned char> both = m_cli.Read("dave.pem");
        const std::vector<unsigned char> erin = m_cli.Read("erin.pem");
        both.insert(both.end(), erin.begin(), erin.end());
        return both;
    }());
    Put(m_userFolder + "client/pair.pem", "pair.pem");
    // The key is dave's, who comes first in the pair, so dave is expected in the result and erin
    // is not.
    Put(m_userFolder + "client/private/pair.key", "dave.key", 0600);
    // Keys that others can read, or that belong to someone else, are refused.
    PutClient(m_userFolder, "frank");
    // 0640 adds just group read to the 0600 that PutClient set, and that is enough for a refusal.
    ASSERT_EQ(0, chmod((m_userFolder + "client/private/frank.key").c_str(), 0640));
    PutClient(m_userFolder, "grace");
    // Giving a file away needs privilege. Without it the key stays the user's own and grace counts
    // as usable, so the expected set below has two forms.
    const bool chowned = chown((m_userFolder + "client/private/grace.key").c_str(), 4242, 4242) == 0;

    auto store = Store(CERT_STORE_FILE_USER);
    std::list<CCertificate*> certificates;
    ASSERT_EQ(0, store->Enumerate(CERT_TYPE_CLIENT, certificates));
    const std::set<std::string> expected = chowned ? std::set<std::string>{"alice", "carol", "dave"}
                                                   : std::set<std::string>{"alice", "carol", "dave", "grace"};
    EXPECT_EQ(expected, CommonNames(certificates));
    for (CCertificate* certificate : certificates) {
        EXPECT_EQ(CERT_STORE_FILE_USER, certificate->GetStoreType());
        eCertType type = CERT_TYPE_UNKNOWN;
        EXPECT_EQ(0, certificate->GetCertType(type));
        EXPECT_EQ(CERT_TYPE_CLIENT, type);
    }
    // The list owns its certificates until this call, which also empties it, so the same variable
    // can serve the next query.
    store->FreeCertList(certificates);
    EXPECT_TRUE(capture->Contains("missing private key for client cert file: " + m_userFolder + "client/bob.pem"));
    EXPECT_TRUE(capture->Contains("Ignoring client cert file " + m_userFolder + "client/frank.pem"));

    // Server certificates have no key file and are servers whatever they hold.
    ASSERT_TRUE(Issue("gw", "/CN=vpn.example.com", kServer, "userca"));
    // No file under private/ goes with it and it is still offered, unlike bob.pem in the client
    // folder.
    Put(m_userFolder + "server/gw.pem", "gw.pem");
    ASSERT_EQ(0, store->Enumerate(CERT_TYPE_SERVER, certificates));
    ASSERT_EQ(1u, certificates.size());
    eCertType type = CERT_TYPE_UNKNOWN;
    EXPECT_EQ(0, certificates.front()->GetCertType(type));
    EXPECT_EQ(CERT_TYPE_SERVER, type);
    CERT_PROPERTIES* properties = nullptr;
    ASSERT_EQ(0, certificates.front()->GetProperties(properties));
    EXPECT_EQ(CERT_TYPE_SERVER, properties->certType);
    // The properties came from this certificate and go back through it, so this has to happen
    // before the list is freed.
    certificates.front()->FreeProperties(properties);
    store->FreeCertList(certificates);

    // Authority files are read, and nothing is handed out for them.
    Put(m_userFolder + "ca/userca.pem", "userca.pem");
    // Success with an empty list, whereas the empty client folder further down gives
    // CERTSTORE_ERROR_CERT_NOT_FOUND.
    EXPECT_EQ(0, store->Enumerate(CERT_TYPE_CA, certificates));
    EXPECT_TRUE(certificates.empty());
    // Both types are refused, but with codes of different families, so a caller cannot test for
    // one value.
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, store->Enumerate(CERT_TYPE_UNKNOWN, certificates));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, store->Enumerate(CERT_TYPE_SELF_SIGNED, certificates));
    EXPECT_TRUE(capture->Contains("Invalid cert type."));

    // The machine's client folder is empty.
    auto machine = Store(CERT_STORE_FILE_MACHINE);
    EXPECT_EQ(CERTSTORE_ERROR_CERT_NOT_FOUND, machine->Enumerate(CERT_TYPE_CLIENT, certificates));
    EXPECT_TRUE(certificates.empty());

    // What the store does not do.
    const std::vector<unsigned char> der = m_maker.Der("alice");
    // alice's certificate lies in the client folder at this point, and the answer is still false.
    EXPECT_FALSE(store->FindCertInStore(der, CERT_TYPE_CLIENT));
    EXPECT_TRUE(store->ExternalVerificationNeeded());
    EXPECT_EQ(CERTSTORE_ERROR_NOT_IMPLEMENTED, store->ImportCertificate(der, "", CERT_TYPE_CLIENT, nullptr));
    CCertificate* imported = nullptr;
    EXPECT_EQ(CERTSTORE_ERROR_NOT_IMPLEMENTED, store->ImportPKCS12(3, der.data(), "", "", imported));
    long rc = 0;
    // A constructor returns nothing, so a store type that this class does not serve shows up in
    // rc.
    CFileCertStore keychain(rc, m_user, CERT_STORE_MAC);
    EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR, rc);
}

// Builds the chain alice, Issuing CA, Root CA from separate places. The user store reads the
// user's and the machine's "ca/" folders, the machine store its own alone, so the same leaf first
// gives a chain of 3 and then one of 1.
TEST_F(PemStore, ChainsFromBothAuthorityFolders)
{
    ASSERT_TRUE(Make("root", Recipe("/CN=Root CA", kCa)));
    ASSERT_TRUE(Issue("inter", "/CN=Issuing CA", kCa, "root"));
    ASSERT_TRUE(Issue("leaf", "/CN=alice", kClient, "inter"));
    // The user's folder holds the intermediate, the machine's the root.
    Put(m_userFolder + "ca/inter.pem", "inter.pem");
    Put(kMachine + "ca/root.crt", "root.pem");
    auto store = Store(CERT_STORE_FILE_USER);
    CCertificate* leaf = nullptr;
    const std::vector<unsigned char> der = m_maker.Der("leaf");
    ASSERT_EQ(0, store->OpenCertificate(static_cast<unsigned>(der.size()), der.data(), leaf));
    // The caller owns what OpenCertificate returns. The chains hold objects of their own, which is
    // why leaf can be used again after a list has been freed.
    std::unique_ptr<CCertificate> owned(leaf);
    std::list<CCertificate*> chain;
    ASSERT_EQ(0, store->GetCertChain(leaf, chain));
    std::vector<std::string> names;
    for (CCertificate* member : chain) {
        std::list<std::string> cn;
        member->GetCNList(cn);
        names.push_back(cn.front());
        // This holds for Root CA too, although its file lay in the machine's folder: the type
        // tells which store built the chain, not where a member was found.
        EXPECT_EQ(CERT_STORE_FILE_USER, member->GetStoreType());
    }
    EXPECT_EQ((std::vector<std::string>{"alice", "Issuing CA", "Root CA"}), names);
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, store->GetCertChain(leaf, chain)); // the list must be empty
    store->FreeCertList(chain);

    // The machine store reads only its own folder; a verification
    // certificate fills the gap, and a file of three makes three anchors.
    auto machine = Store(CERT_STORE_FILE_MACHINE);
    // Root CA is in the folder, but the leaf's issuer is Issuing CA, and without that link the
    // chain ends at the leaf.
    ASSERT_EQ(0, machine->GetCertChain(leaf, chain));
    EXPECT_EQ(1u, chain.size());
    machine->FreeCertList(chain);
    const std::vector<unsigned char> inter = m_maker.Der("inter");
    ASSERT_EQ(0, machine->AddVerificationCertificate(static_cast<unsigned>(inter.size()), inter.data()));
    // Adding the same certificate twice is accepted and does not lengthen the chain: leaf,
    // intermediate and root still make 3.
    ASSERT_EQ(0, machine->AddVerificationCertificate(static_cast<unsigned>(inter.size()), inter.data()));
    ASSERT_EQ(0, machine->GetCertChain(leaf, chain));
    EXPECT_EQ(3u, chain.size());
    machine->FreeCertList(chain);
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, machine->AddVerificationCertificate(0, inter.data()));
    // Takes the added intermediate away again, which brings the chain back to 1.
    EXPECT_EQ(0, machine->ClearVerificationCertificates());
    ASSERT_EQ(0, machine->GetCertChain(leaf, chain));
    EXPECT_EQ(1u, chain.size());
    machine->FreeCertList(chain);

    // With root.crt gone and the added certificates cleared, three.pem below is the one source of
    // issuers. The store object is older than that file, so the folder must be read when the chain
    // is built and not when the store is opened.
    fs::remove(kMachine + "ca/root.crt");
    m_cli.Write("three.pem", [&] {
        std::vector<unsigned char> all;
        for (const char* name : {"leaf.pem", "inter.pem", "root.pem"}) {
            const std::vector<unsigned char> bytes = m_cli.Read(name);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        return all;
    }());
    Put(kMachine + "ca/three.pem", "three.pem");
    ASSERT_EQ(0, machine->GetCertChain(leaf, chain));
    EXPECT_EQ(3u, chain.size());
    machine->FreeCertList(chain);
}

// Verifies one server certificate with good permissions first and then with one change at a time.
// When the root is ignored nothing anchors the chain, so the loss shows as an untrusted source.
// The last part shows that the rule does not reach the user's own folder.
TEST_F(PemStore, MachineAuthoritiesCountOnlyWhenOnlyRootCanChangeThem)
{
    struct stat top;
    ASSERT_EQ(0, stat("/", &top));
    // The rows below give files to another owner, which takes root's privilege. The folders
    // further up must belong to root as well, because parents count in the check.
    if (top.st_uid != 0 || getuid() != 0)
        GTEST_SKIP() << "the folders above /opt are not root's here";
    ScopedLogCapture capture;
    TestLogFront front;
    ASSERT_TRUE(Make("root", Recipe("/CN=Root CA", kCa)));
    ASSERT_TRUE(Issue("leaf", "/CN=vpn.example.com", kServer, "root"));
    Put(kMachine + "ca/root.pem", "root.pem");
    // create_directories leaves modes that depend on the umask, so the three folders get known
    // ones before the first verification.
    ASSERT_EQ(0, chmod("/opt/.veltrane", 0755));
    ASSERT_EQ(0, chmod("/opt/.veltrane/certificates", 0755));
    ASSERT_EQ(0, chmod((kMachine + "ca").c_str(), 0755));
    const std::vector<unsigned char> der = m_maker.Der("leaf");

    // Opens a new store for each call, so nothing read under earlier permissions can carry over.
    // Resetting reasons keeps the value of the previous call out of the checks.
    const auto verify = [&](unsigned int storeType, unsigned int& reasons) {
        reasons = 0;
        return Store(storeType)->VerifyServerCertificate(static_cast<unsigned>(der.size()), der.data(),
                                                         CERT_CONTEXT_GATEWAY_SERVER, "vpn.example.com", reasons,
                                                         CERT_VERIFY_REVOCATION_DEFAULT, true);
    };
    unsigned int reasons = 0;
    // The user's "ca/" folder has nothing in it yet, so this 0 comes from the machine's root,
    // reached through the user store.
    EXPECT_EQ(0, verify(CERT_STORE_FILE_USER, reasons));
    EXPECT_EQ(0u, reasons);
    EXPECT_EQ(0, verify(CERT_STORE_FILE_MACHINE, reasons));
    EXPECT_EQ(0u, reasons);

    // One departure from the good state: path gets this mode and this owner, whose number is also
    // used for the group.
    struct Change {
        const char* what;
        std::string path;
        mode_t mode;
        uid_t owner;
    };
    // Each row has to be enough by itself. The row for a parent leaves the "ca" folder and the
    // file as they were, so the check must climb the path. In the last two rows the mode is
    // acceptable and the owner alone is wrong.
    const Change changes[] = {
        {"folder writable by others", kMachine + "ca", 0777, 0},
        {"folder writable by its group", kMachine + "ca", 0775, 0},
        {"a parent writable by others", "/opt/.veltrane", 0757, 0},
        {"file writable by others", kMachine + "ca/root.pem", 0666, 0},
        {"folder of another owner", kMachine + "ca", 0755, 4242},
        {"file of another owner", kMachine + "ca/root.pem", 0644, 4242},
    };
    for (const Change& change : changes) {
        struct stat before;
        ASSERT_EQ(0, stat(change.path.c_str(), &before));
        ASSERT_EQ(0, chmod(change.path.c_str(), change.mode));
        ASSERT_EQ(0, chown(change.path.c_str(), change.owner, change.owner));
        // Drops the messages of earlier rows, so the one found below belongs to this change.
        capture->Clear();
        for (const unsigned int type : {CERT_STORE_FILE_USER, CERT_STORE_FILE_MACHINE}) {
            EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER, verify(type, reasons)) << change.what;
            EXPECT_EQ(CERT_CONFIRM_UNTRUSTED_SOURCE, reasons) << change.what;
        }
        // Cut off inside the word, so it matches "authority" as well as "authorities".
        EXPECT_TRUE(capture->Contains("Ignoring the certificate authorit")) << change.what;
        // st_mode also carries the file type; 07777 keeps the permission bits, so 0100644 goes
        // back as 0644. Restoring after each row keeps the changes from adding up.
        ASSERT_EQ(0, chmod(change.path.c_str(), before.st_mode & 07777));
        ASSERT_EQ(0, chown(change.path.c_str(), before.st_uid, before.st_gid));
    }
    EXPECT_EQ(0, verify(CERT_STORE_FILE_MACHINE, reasons));

    // The user's own folder is the user's choice: no such rule.
    fs::remove(kMachine + "ca/root.pem");
    Put(m_userFolder + "ca/root.pem", "root.pem", 0666);
    EXPECT_EQ(0, verify(CERT_STORE_FILE_USER, reasons));
    EXPECT_EQ(0u, reasons);
}

// Follows client certificates through their use: picked by rules or by issuer, opened by
// thumbprint, used to sign and finally described for the agent. openssl checks the signatures
// independently, with the public key from the certificate.
TEST_F(PemStore, ClientCertificatesChosenOpenedAndSigning)
{
    ASSERT_TRUE(Make("ca1", Recipe("/CN=First CA", kCa)));
    ASSERT_TRUE(Make("ca2", Recipe("/CN=Second CA", kCa)));
    ASSERT_TRUE(Issue("rsa", "/O=Example/CN=rsa user", kClient, "ca1", "rsa:2048"));
    ASSERT_TRUE(Issue("ec", "/O=Example/CN=ec user", kClient, "ca2", "ec:P-256"));
    // The empty extension text leaves it without any stated usages, which puts it behind the two
    // full matches below.
    ASSERT_TRUE(Issue("legacy", "/O=Example/CN=legacy user", "", "ca1", "rsa:2048"));
    for (const char* name : {"rsa", "ec", "legacy"})
        PutClient(m_userFolder, name);
    Put(m_userFolder + "ca/ca1.pem", "ca1.pem");
    Put(m_userFolder + "ca/ca2.pem", "ca2.pem");
    auto store = Store(CERT_STORE_FILE_USER);

    // Rules: both full matches first, the certificate without usages last.
    CERT_ENTRY entry{};
    snprintf(entry.keyUsageRule, sizeof(entry.keyUsageRule), "8");
    snprintf(entry.extKeyUsageRule, sizeof(entry.extKeyUsageRule), "clientAuth");
    std::list<CCertificate*> chosen;
    ASSERT_EQ(0, store->GetCertificates(&entry, nullptr, chosen));
    ASSERT_EQ(3u, chosen.size());
    // Just the last place is checked; the order of the two full matches is left open.
    EXPECT_EQ((std::set<std::string>{"legacy user"}), CommonNames({chosen.back()}));
    store->FreeCertList(chosen);
    // The issuers a TLS server would name.
    long rc = -1;
    CCertNameList issuers(rc);
    TestX509Ptr ca2 = m_maker.Load("ca2");
    ASSERT_EQ(0, issuers.AddName(new CCertDistName(rc, X509_get_subject_name(ca2.get()))));
    // No rules this time, so the issuer list alone decides: ca2 issued ec, while rsa and legacy
    // came from ca1.
    ASSERT_EQ(0, store->GetCertificates(nullptr, &issuers, chosen));
    EXPECT_EQ((std::set<std::string>{"ec user"}), CommonNames(chosen));
    store->FreeCertList(chosen);

    // Opened by thumbprint, the RSA certificate signs both ways.
    const std::string data = "TLS handshake transcript";
    CCertificate* opened = nullptr;
    ASSERT_EQ(0, store->OpenCertificate(Thumbprint("rsa"), opened, HASH_ALG_SHA1));
    std::unique_ptr<CCertificate> rsa(opened);
    unsigned int length = 0;
    // A null buffer with length 0 asks for the size, here 2048 bits / 8 = 256 bytes.
    EXPECT_EQ(CERTIFICATE_ERROR_INSUFFICIENT_BUFFER,
              rsa->HashAndSign(reinterpret_cast<const unsigned char*>(data.data()), 4, nullptr, length,
                               HASH_ALG_SHA256, RSA_PADDING_PKCS1));
    EXPECT_EQ(256u, length);
    ASSERT_EQ(0, SignWith(*rsa, data, HASH_ALG_SHA256, RSA_PADDING_PKCS1));
    EXPECT_TRUE(OpensslAccepts("rsa", "sha256"));
    ASSERT_EQ(0, SignWith(*rsa, data, HASH_ALG_SHA1, RSA_PADDING_PKCS1));
    EXPECT_TRUE(OpensslAccepts("rsa", "sha1"));
    EXPECT_FALSE(OpensslAccepts("rsa", "sha256")); // a real check: the wrong digest fails
    ASSERT_EQ(0, SignWith(*rsa, data, HASH_ALG_SHA384, RSA_PADDING_PSS));
    // PSS has to be named to openssl, and "digest" sets the salt to the hash's length, 48 bytes
    // for SHA-384. Without these options openssl assumes PKCS #1 padding and refuses the same
    // signature, as the next check shows.
    EXPECT_TRUE(OpensslAccepts("rsa", "sha384", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"));
    EXPECT_FALSE(OpensslAccepts("rsa", "sha384"));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER,
              SignWith(*rsa, data, HASH_ALG_SHA256, static_cast<eRSAPaddingType>(3)));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, SignWith(*rsa, data, HASH_ALG_NONE, RSA_PADDING_PKCS1));
    length = 0;
    // Having nothing to sign is an error even though the null buffer and length 0 would otherwise
    // make this a size query.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, rsa->HashAndSign(nullptr, 0, nullptr, length, HASH_ALG_SHA256,
                                                                RSA_PADDING_PKCS1));
    // A null buffer that claims to hold 5 bytes is a contradiction and not a size query, so it
    // gets an error code of its own.
    length = 5;
    EXPECT_EQ(CERTIFICATE_ERROR_NULL_POINTER,
              rsa->HashAndSign(reinterpret_cast<const unsigned char*>(data.data()), 4, nullptr, length,
                               HASH_ALG_SHA256, RSA_PADDING_PKCS1));

    // The EC certificate signs raw r and s.
    ASSERT_EQ(0, store->OpenCertificate(Thumbprint("ec"), opened, HASH_ALG_SHA1));
    std::unique_ptr<CCertificate> ec(opened);
    // The padding argument has no bearing on an EC key: PSS is passed and the signatures still
    // verify. The 256 makes SignWith check for 64 raw bytes and convert them to DER.
    for (const auto& [algorithm, digest] : {std::pair{HASH_ALG_SHA256, "sha256"}, std::pair{HASH_ALG_SHA384, "sha384"}}) {
        ASSERT_EQ(0, SignWith(*ec, data, algorithm, RSA_PADDING_PSS, 256));
        EXPECT_TRUE(OpensslAccepts("ec", digest)) << digest;
    }
    std::string capabilities;
    bool supported = false;
    ASSERT_EQ(0, ec->GetClientSignCapabilities(capabilities, supported));
    EXPECT_EQ("ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512", capabilities);

    // What the agent learns of the chosen certificate.
    CCertificateInfoTlv info;
    ASSERT_EQ(0, ec->GetCertificateInfo(info));
    std::string thumbprint;
    ASSERT_EQ(0, info.GetThumbprint(thumbprint));
    // The report gives the thumbprint in the same form that OpenCertificate took above, so it can
    // be used to find the certificate again.
    EXPECT_EQ(Thumbprint("ec"), thumbprint);
    unsigned int storeType = 0;
    ASSERT_EQ(0, info.GetCertStore(storeType));
    EXPECT_EQ(CERT_STORE_FILE_USER, storeType);
}

// Two client files carry the same certificate, one with a password-protected key and one with
// another certificate's key. Both are enumerated, since neither condition shows until the key is
// used; the error of the first signature then tells them apart.
TEST_F(PemStore, EncryptedAndUnsuitableKeyFiles)
{
    ScopedLogCapture capture;
    TestLogFront front;
    const std::string password = "S3cret-Pass-7";
    ASSERT_TRUE(Make("ca", Recipe("/CN=Key CA", kCa)));
    ASSERT_TRUE(Issue("enc", "/CN=encrypted", kClient, "ca", "rsa:2048"));
    ASSERT_TRUE(Issue("other", "/CN=other", kClient, "ca", "rsa:2048"));
    ASSERT_TRUE(m_cli.Run("pkey -in enc.key -aes256 -passout pass:" + password + " -out enc-locked.key"));
    Put(m_userFolder + "client/enc.pem", "enc.pem");
    Put(m_userFolder + "client/private/enc.key", "enc-locked.key", 0600);
    // A key that is not the certificate's.
    Put(m_userFolder + "client/mixed.pem", "enc.pem");
    Put(m_userFolder + "client/private/mixed.key", "other.key", 0600);
    auto store = Store(CERT_STORE_FILE_USER);

    const std::string data = "sign me";
    CCertificate* opened = nullptr;
    ASSERT_EQ(0, store->OpenCertificate(Thumbprint("enc"), opened, HASH_ALG_SHA1));
    // Two files hold the same certificate; which one is opened depends on
    // the folder's order, so both keys are set up to be told apart below.
    std::list<CCertificate*> both;
    ASSERT_EQ(0, store->Enumerate(CERT_TYPE_CLIENT, both));
    ASSERT_EQ(2u, both.size());
    // This one has shown that the thumbprint opens a certificate although two files match; the
    // rest works with the enumerated pair.
    delete opened;

    long mismatched = 0;
    long locked = 0;
    for (CCertificate* certificate : both) {
        const long rc = SignWith(*certificate, data, HASH_ALG_SHA256, RSA_PADDING_PKCS1);
        // The key file can be read without a password but does not fit the certificate, and that
        // is noticed before any signature is handed out.
        if (rc == CERTIFICATE_ERROR_PRIVKEY_VERIFY_FAILED) {
            ++mismatched;
            continue;
        }
        ++locked;
        // No password, a wrong one, the right one.
        EXPECT_EQ(CERTIFICATE_ERROR_BAD_PASSWORD, rc);
        EXPECT_TRUE(capture->Contains("Password length is zero"));
        // SetPassword does not try the password, so a wrong one also returns 0 and fails at the
        // next signature.
        EXPECT_EQ(0, certificate->SetPassword("Wr0ng-Pass-9"));
        EXPECT_EQ(CERTIFICATE_ERROR_BAD_PASSWORD, SignWith(*certificate, data, HASH_ALG_SHA256, RSA_PADDING_PKCS1));
        EXPECT_EQ(0, certificate->SetPassword(password.c_str()));
        ASSERT_EQ(0, SignWith(*certificate, data, HASH_ALG_SHA256, RSA_PADDING_PKCS1));
        EXPECT_TRUE(OpensslAccepts("enc", "sha256"));

        // The key is read for every signature, and refused once others may read it.
        const std::string key = m_userFolder + "client/private/enc.key";
        // The right password is still set, so the failure can come from the file's mode alone. The
        // code changes with the cause, from BAD_PASSWORD to PROVIDER_ERROR.
        ASSERT_EQ(0, chmod(key.c_str(), 0644));
        EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR, SignWith(*certificate, data, HASH_ALG_SHA256, RSA_PADDING_PKCS1));
        EXPECT_TRUE(capture->Contains("must belong to the user and allow no access to others"));
        ASSERT_EQ(0, chmod(key.c_str(), 0600));
        // The mode is back at 0600, which leaves the foreign owner as the one cause. Where owners
        // cannot be changed, this step drops out.
        if (chown(key.c_str(), 4242, 4242) == 0) {
            EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR,
                      SignWith(*certificate, data, HASH_ALG_SHA256, RSA_PADDING_PKCS1));
            ASSERT_EQ(0, chown(key.c_str(), getuid(), getgid()));
        }
        // The password is still set and the certificate still open, but with the file gone it can
        // no longer sign.
        fs::remove(key);
        EXPECT_EQ(CERTIFICATE_ERROR_PROVIDER_ERROR, SignWith(*certificate, data, HASH_ALG_SHA256, RSA_PADDING_PKCS1));
    }
    // One of each proves that both branches ran; without these counts the loop would also pass if
    // it met the same kind twice.
    EXPECT_EQ(1, mismatched);
    EXPECT_EQ(1, locked);
    store->FreeCertList(both);

    // Neither password nor key material reaches the log.
    const std::string log = capture->All();
    EXPECT_EQ(std::string::npos, log.find(password));
    EXPECT_EQ(std::string::npos, log.find("Wr0ng-Pass-9"));
    EXPECT_EQ(std::string::npos, log.find("-----BEGIN"));
    // The key's base64 begins on the second line of the PEM file, after the BEGIN line. Forty
    // characters of it are enough to recognise key text in the log.
    const std::string keyText = FileText("enc-locked.key");
    const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
    EXPECT_EQ(std::string::npos, log.find(keyLine));
}

// The chains of the verification rows: root, intermediate and server
// certificates of every kind a gateway may present.
class PemStoreChains : public PemStore {
protected:
    void SetUp() override
    {
        PemStore::SetUp();
        // An ASSERT or a skip in the base SetUp returns from that function alone, so its outcome
        // has to be asked for here before the chains are made.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(Make("root", Recipe("/CN=Root CA", kCa, "rsa:2048")));
        ASSERT_TRUE(Issue("inter", "/CN=Issuing CA", kCa, "root", "rsa:2048"));
        // The good server certificate. The server certificates after it depart from it in dates,
        // issuer, usage or signature but keep the name vpn.example.com, so the name check does not
        // interfere with their verdicts.
        ASSERT_TRUE(Issue("leaf", "/CN=vpn.example.com", kServer, "inter", "rsa:2048"));
        // One recipe serves twice: both dates are set anew before the second Make, for one period
        // long past and one far ahead.
        CertRecipe dated = Recipe("/CN=vpn.example.com", kServer, "rsa:2048", "inter");
        dated.startDate = "20000101000000Z";
        dated.endDate = "20010101000000Z";
        ASSERT_TRUE(Make("expired", dated));
        dated.startDate = "20900101000000Z";
        dated.endDate = "20910101000000Z";
        ASSERT_TRUE(Make("future", dated));
        ASSERT_TRUE(Make("self", Recipe("/CN=vpn.example.com", kServer, "rsa:2048")));
        // The server name is right and the extended usage is not, so the purpose check alone has
        // something to object to.
        ASSERT_TRUE(Issue("client", "/CN=vpn.example.com",
                          "subjectAltName = DNS:vpn.example.com\nextendedKeyUsage = clientAuth\n", "inter",
                          "rsa:2048"));
        // The root signs notca with CA:false, and notca issues undercut all the same. The
        // signatures are therefore correct and the missing authority is the point at issue.
        ASSERT_TRUE(Issue("notca", "/CN=Not A CA", "basicConstraints = critical, CA:false\n", "root", "rsa:2048"));
        ASSERT_TRUE(Issue("undercut", "/CN=vpn.example.com", kServer, "notca", "rsa:2048"));
        // Writes the root in OpenSSL's trusted form, with settings that accept it for client
        // authentication and leave servers out.
        ASSERT_TRUE(m_cli.Run("x509 -in root.pem -addtrust clientAuth -out roottrust.pem"));
        // The leaf with one bit of its signature changed.
        std::vector<unsigned char> der = m_maker.Der("leaf");
        // A certificate's DER ends with its signature, so changing the last bit spoils that alone.
        // The structure still parses, which the conversion to PEM needs.
        der.back() ^= 1;
        m_cli.Write("broken.der", der);
        ASSERT_TRUE(m_cli.Run("x509 -inform DER -in broken.der -out broken.pem"));
        // The openssl row for a root sent along names a single file after -untrusted, so both
        // certificates are joined here.
        m_cli.Write("interroot.pem", [&] {
            std::vector<unsigned char> both = m_cli.Read("inter.pem");
            const std::vector<unsigned char> root = m_cli.Read("root.pem");
            both.insert(both.end(), root.begin(), root.end());
            return both;
        }());
    }

    // The return value of VerifyServerCertificate and the reasons it gathered. reasons is a set of
    // bits: 0x30 stands for 0x10 and 0x20 together.
    struct Verdict {
        long result;
        unsigned int reasons;
    };
    // Verifies NAME with the user store after filling its "ca/" folder.
    Verdict Verify(const std::string& name, const std::vector<std::string>& authorities,
                   const std::vector<std::string>& intermediates, eCertContextID context = CERT_CONTEXT_GATEWAY_SERVER,
                   const char* serverName = "vpn.example.com", const std::list<std::string>& pins = {})
    {
        std::error_code ignored;
        // Many calls run within one test, so the folder is emptied first and holds just the
        // authorities named for this call.
        fs::remove_all(m_userFolder + "ca", ignored);
        for (const std::string& authority : authorities)
            Put(m_userFolder + "ca/" + authority + ".pem", authority + ".pem");
        auto store = Store(CERT_STORE_FILE_USER);
        for (const std::string& intermediate : intermediates) {
            const std::vector<unsigned char> der = m_maker.Der(intermediate);
            // These play the part of certificates sent by the server: they can link the chain but
            // not anchor it, as the row with the root sent along shows.
            EXPECT_EQ(0, store->AddVerificationCertificate(static_cast<unsigned>(der.size()), der.data()));
        }
        // An empty list means no pin check, so rows without pins are judged by chain and name.
        store->SetCertificatePinList(pins);
        const std::vector<unsigned char> der =
            name == "broken" ? m_cli.Read("broken.der") : m_maker.Der(name);
        Verdict verdict{0, 0};
        verdict.result = store->VerifyServerCertificate(static_cast<unsigned>(der.size()), der.data(), context,
                                                        serverName, verdict.reasons, CERT_VERIFY_REVOCATION_DEFAULT,
                                                        true);
        return verdict;
    }

    // The error number openssl verify reports (0: the chain is fine).
    int OpensslVerify(const std::string& args)
    {
        if (m_cli.Run("verify " + args))
            return 0;
        const std::string text = FileText("stderr.txt");
        // Takes the first error reported: "error 20 at 0 depth lookup" gives 20, as + 6 skips
        // "error " and atoi stops at the blank. -1 means that openssl failed without such a line.
        const size_t at = text.find("error ");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
    }
};

// Judges each chain twice, with the store and with openssl verify, and states both outcomes. A
// soft error sets a bit in reasons and leads to the ask-user code, while a hard one ends in
// CHAIN_POLICY_FAILED with reasons 0.
TEST_F(PemStoreChains, EverySoftErrorBecomesAReasonAndOpensslAgrees)
{
    ScopedLogCapture capture;
    TestLogFront front;
    const long askUser = CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER;
    struct Row {
        const char* what;
        std::string leaf;
        std::vector<std::string> authorities;
        std::vector<std::string> intermediates;
        eCertContextID context;
        Verdict expected;
        std::string opensslArgs;
        int opensslError; // X509_V_ERR_*
    };
    // The two sides need not agree on pass or fail. The expired code signer passes in the store
    // and is error 10 for openssl, and the directly trusted client certificate passes while
    // openssl reports 26. Such rows pin down the store's own policy, so they matter when the
    // handling of soft errors changes.
    const Row rows[] = {
        {"trusted chain", "leaf", {"root"}, {"inter"}, CERT_CONTEXT_GATEWAY_SERVER, {0, 0},
         "-CAfile root.pem -untrusted inter.pem leaf.pem", 0},
        {"no anchors", "leaf", {}, {"inter"}, CERT_CONTEXT_GATEWAY_SERVER, {askUser, 0x10},
         "-no-CAfile -no-CApath -untrusted inter.pem leaf.pem", 20},
        {"an intermediate as the only anchor", "leaf", {"inter"}, {}, CERT_CONTEXT_GATEWAY_SERVER, {askUser, 0x10},
         "-CAfile inter.pem leaf.pem", 2},
        {"expired", "expired", {"root"}, {"inter"}, CERT_CONTEXT_GATEWAY_SERVER, {askUser, 0x4},
         "-CAfile root.pem -untrusted inter.pem expired.pem", 10},
        {"not yet valid", "future", {"root"}, {"inter"}, CERT_CONTEXT_GATEWAY_SERVER, {askUser, 0x8},
         "-CAfile root.pem -untrusted inter.pem future.pem", 9},
        {"self-signed server", "self", {}, {}, CERT_CONTEXT_GATEWAY_SERVER, {askUser, 0x10},
         "-no-CAfile -no-CApath self.pem", 18},
        {"self-signed root sent along", "leaf", {}, {"inter", "root"}, CERT_CONTEXT_GATEWAY_SERVER, {askUser, 0x10},
         "-no-CAfile -no-CApath -untrusted interroot.pem leaf.pem", 19},
        {"client certificate as a server", "client", {"root"}, {"inter"}, CERT_CONTEXT_GATEWAY_SERVER,
         {askUser, 0x20}, "-purpose sslserver -CAfile root.pem -untrusted inter.pem client.pem", 26},
        // A root whose trust settings leave out servers is rejected (OpenSSL 3
        // reports that as 28, no soft error: its 27 does not arise here).
        {"root trusted for clients only", "leaf", {"roottrust"}, {"inter"}, CERT_CONTEXT_GATEWAY_SERVER,
         {CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED, 0},
         "-purpose sslserver -CAfile roottrust.pem -untrusted inter.pem leaf.pem", 28},
        // An issuer that is no CA fails as an authority and for its purpose.
        {"issuer is no CA", "undercut", {"root"}, {"notca"}, CERT_CONTEXT_GATEWAY_SERVER, {askUser, 0x30},
         "-CAfile root.pem -untrusted notca.pem undercut.pem", 79},
        // A lone certificate whose issuer is unknown: 20, then 21.
        {"lone certificate", "leaf", {}, {}, CERT_CONTEXT_GATEWAY_SERVER, {askUser, 0x10},
         "-no-CAfile -no-CApath leaf.pem", 20},
        // The certificate itself is trusted: its missing issuer and its
        // purpose are no reason (openssl needs -partial_chain to take a
        // non-root anchor at all, and still reports the purpose).
        {"trusted leaf", "leaf", {"leaf"}, {}, CERT_CONTEXT_GATEWAY_SERVER, {0, 0},
         "-partial_chain -CAfile leaf.pem leaf.pem", 0},
        {"trusted client certificate", "client", {"client"}, {}, CERT_CONTEXT_GATEWAY_SERVER, {0, 0},
         "-partial_chain -purpose sslserver -CAfile client.pem client.pem", 26},
        // Code signing keeps what an expired certificate signed; other
        // purposes than a gateway's take any usage.
        {"expired code signer", "expired", {"root"}, {"inter"}, CERT_CONTEXT_CODE_SIGNING, {0, 0},
         "-CAfile root.pem -untrusted inter.pem expired.pem", 10},
        {"client certificate for IPsec", "client", {"root"}, {"inter"}, CERT_CONTEXT_IPSEC_SERVER, {0, 0},
         "-purpose any -CAfile root.pem -untrusted inter.pem client.pem", 0},
        // A broken signature is no soft error.
        {"broken signature", "broken", {"root"}, {"inter"}, CERT_CONTEXT_GATEWAY_SERVER,
         {CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED, 0}, "-CAfile root.pem -untrusted inter.pem broken.pem", 7},
    };
    // Verify refills the "ca/" folder for each row while openssl reads its own work folder, so no
    // row depends on the one before.
    for (const Row& row : rows) {
        const Verdict verdict = Verify(row.leaf, row.authorities, row.intermediates, row.context);
        EXPECT_EQ(row.expected.result, verdict.result) << row.what;
        EXPECT_EQ(row.expected.reasons, verdict.reasons) << row.what;
        EXPECT_EQ(row.opensslError, OpensslVerify(row.opensslArgs)) << row.what << ": " << FileText("stderr.txt");
    }
}

// Sets the checks for chain, name, pins and NUL characters against each other and fixes which
// result comes out when more than one of them has something to say.
TEST_F(PemStoreChains, NamesPinsAndNulCharacters)
{
    ScopedLogCapture capture;
    TestLogFront front;
    const std::vector<std::string> ca = {"root"};
    const std::vector<std::string> chain = {"inter"};
    Verdict verdict = Verify("leaf", ca, chain, CERT_CONTEXT_GATEWAY_SERVER, "other.example.com");
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_NAME_FAILED, verdict.result);
    EXPECT_EQ(CERT_CONFIRM_NAME_MISMATCH, verdict.reasons);

    // A matching pin vouches for the server; the name mismatch stays a reason.
    const std::string rootPin = Pin("root");
    const std::string leafPin = Pin("leaf");
    // The root's pin is enough; it need not be the leaf's. The result moves from the name error to
    // the ask-user code while the reason stays the same.
    verdict = Verify("leaf", ca, chain, CERT_CONTEXT_GATEWAY_SERVER, "other.example.com", {rootPin});
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER, verdict.result);
    EXPECT_EQ(CERT_CONFIRM_NAME_MISMATCH, verdict.reasons);
    // One match in the list suffices, even behind an entry that matches nothing.
    verdict = Verify("leaf", ca, chain, CERT_CONTEXT_GATEWAY_SERVER, "vpn.example.com", {"00", leafPin});
    EXPECT_EQ(0, verdict.result);
    EXPECT_EQ(0u, verdict.reasons);
    EXPECT_TRUE(capture->Contains("Certificate pin verification successful. Matched certificate information:"));

    capture->Clear();
    // The root's pin with two extra digits in front, so a comparison that accepted a matching tail
    // would let it through. On a mismatch the log lists the pins that the chain really has.
    verdict = Verify("leaf", ca, chain, CERT_CONTEXT_GATEWAY_SERVER, "vpn.example.com", {Upper("ab") + rootPin});
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED, verdict.result);
    EXPECT_EQ(CERT_CONFIRM_PIN_MISMATCH, verdict.reasons);
    EXPECT_TRUE(capture->Contains("vpn.example.com => " + leafPin));
    EXPECT_TRUE(capture->Contains("Root CA => " + rootPin));
    // Pins count for every purpose.
    verdict = Verify("leaf", ca, chain, CERT_CONTEXT_CODE_SIGNING, nullptr, {"AB"});
    EXPECT_EQ(CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED, verdict.result);

    // No name to check against: a bad parameter, not a mismatch.
    for (const char* name : {"", static_cast<const char*>(nullptr)}) {
        verdict = Verify("leaf", ca, chain, CERT_CONTEXT_GATEWAY_SERVER, name);
        EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, verdict.result);
        EXPECT_EQ(0u, verdict.reasons);
    }

    // dNSName "vpn.example.com\0.evil.test" reads as vpn.example.com to the
    // name check, so the certificate is refused before it.
    ASSERT_TRUE(Issue("nul", "/CN=evil.test",
                      "subjectAltName = DER:301c821a76706e2e6578616d706c652e636f6d002e6576696c2e74657374\n"
                      "extendedKeyUsage = serverAuth\n",
                      "inter", "rsa:2048"));
    // The certificate's own pin is supplied and matches, and the refusal still stands. reasons
    // stays 0, so there is nothing for a user to confirm.
    verdict = Verify("nul", ca, chain, CERT_CONTEXT_GATEWAY_SERVER, "vpn.example.com", {Pin("nul")});
    EXPECT_EQ(CERTIFICATE_ERROR_SECURITY_THREAT_DETECTED, verdict.result);
    EXPECT_EQ(0u, verdict.reasons);
    EXPECT_TRUE(capture->Contains("Null character prefix attack detected"));
}

// Strict mode has to object to a short key in the root, a short key in the intermediate and an MD5
// signature on the leaf. The refusal has its own code and the single reason 0x100.
TEST_F(PemStoreChains, StrictModeChecksEveryCertificateOfTheChain)
{
    ScopedLogCapture capture;
    TestLogFront front;
    // In each of the two short-key chains one certificate has 1024 bits and the others 2048, so a
    // refusal proves that this very position was examined.
    ASSERT_TRUE(Make("weakroot", Recipe("/CN=Weak Root", kCa, "rsa:1024")));
    ASSERT_TRUE(Issue("weakrootinter", "/CN=Issuing CA", kCa, "weakroot", "rsa:2048"));
    ASSERT_TRUE(Issue("weakrootleaf", "/CN=vpn.example.com", kServer, "weakrootinter", "rsa:2048"));
    ASSERT_TRUE(Issue("weakinter", "/CN=Weak Issuing CA", kCa, "root", "rsa:1024"));
    ASSERT_TRUE(Issue("weakinterleaf", "/CN=vpn.example.com", kServer, "weakinter", "rsa:2048"));
    CertRecipe md5 = Recipe("/CN=vpn.example.com", kServer, "rsa:2048", "inter");
    md5.digest = "md5";
    ASSERT_TRUE(Make("md5leaf", md5));

    // A static setting that outlives the stores created in Verify, so it has to be switched off
    // again. The checks up to that point are EXPECTs, which do not leave the test early.
    CFipsVerifier::SetStrict(true);
    struct Row {
        const char* what;
        std::string leaf;
        std::vector<std::string> authorities;
        std::vector<std::string> intermediates;
        Verdict expected;
    };
    // The expired row shows that strict mode keeps the ordinary reasons: a compliant chain still
    // ends in the ask-user code with 0x4.
    const Row rows[] = {
        {"compliant chain", "leaf", {"root"}, {"inter"}, {0, 0}},
        {"compliant but expired", "expired", {"root"}, {"inter"},
         {CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER, 0x4}},
        {"1024-bit intermediate", "weakinterleaf", {"root"}, {"weakinter"},
         {CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT, 0x100}},
        {"1024-bit root", "weakrootleaf", {"weakroot"}, {"weakrootinter"},
         {CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT, 0x100}},
        {"MD5 signature", "md5leaf", {"root"}, {"inter"}, {CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT, 0x100}},
    };
    for (const Row& row : rows) {
        const Verdict verdict = Verify(row.leaf, row.authorities, row.intermediates);
        EXPECT_EQ(row.expected.result, verdict.result) << row.what;
        EXPECT_EQ(row.expected.reasons, verdict.reasons) << row.what;
    }
    CFipsVerifier::SetStrict(false);
    // The same 1024-bit intermediate is now accepted, so its refusal above came from strict mode
    // alone.
    const Verdict relaxed = Verify("weakinterleaf", {"root"}, {"weakinter"});
    EXPECT_EQ(0, relaxed.result);
    EXPECT_EQ(0u, relaxed.reasons);
}

TEST_F(PemStoreChains, ConcurrentVerificationsKeepTheirOwnReasons)
{
    // Handshakes on several threads verify at once; each verification's
    // callback must gather into its own reasons only.
    TestX509Ptr root = m_maker.Load("root");
    const std::vector<unsigned char> inter = m_maker.Der("inter");
    // Verifies one certificate 25 times and counts the rounds with a wrong result or wrong
    // reasons. The conditions short-circuit, so a round adds at most 1.
    const auto verifyMany = [&](const std::string& name, unsigned int expected, int& mismatches) {
        const std::vector<unsigned char> der = m_maker.Der(name);
        for (int i = 0; i < 25; ++i) {
            long rc = -1;
            CFileCertificate certificate(rc, CERT_STORE_FILE_USER);
            STACK_OF(X509)* anchors = sk_X509_new_null();
            // sk_X509_push takes no reference, and sk_X509_free below drops just the stack, so
            // root stays valid for the other rounds and threads that share it.
            sk_X509_push(anchors, root.get());
            unsigned int reasons = 0;
            if (certificate.Open(static_cast<unsigned>(der.size()), der.data()) != 0 ||
                certificate.AddVerificationCert(static_cast<unsigned>(inter.size()), inter.data()) != 0 ||
                certificate.SetTrusted(anchors) != 0 ||
                certificate.Verify(CERT_CONTEXT_GATEWAY_SERVER, false, "vpn.example.com", reasons) !=
                    (expected == 0 ? 0 : CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER) ||
                reasons != expected)
                ++mismatches;
            sk_X509_free(anchors);
        }
    };
    // One counter per thread, so no lock is needed. std::ref is required because std::thread
    // copies its arguments, and the joins must come before the counters are read.
    int mismatches[3] = {0, 0, 0};
    // The three threads expect different reasons, expired, not yet valid and none, so a bit that
    // strayed from one verification into another would count as a mismatch.
    std::thread expired(verifyMany, "expired", CERT_CONFIRM_EXPIRED, std::ref(mismatches[0]));
    std::thread future(verifyMany, "future", CERT_CONFIRM_NOT_YET_VALID, std::ref(mismatches[1]));
    std::thread good(verifyMany, "leaf", 0u, std::ref(mismatches[2]));
    expired.join();
    future.join();
    good.join();
    EXPECT_EQ(0, mismatches[0]);
    EXPECT_EQ(0, mismatches[1]);
    EXPECT_EQ(0, mismatches[2]);
}

// Calls verify_callback directly, for cases that the chains above do not produce. A return of 1
// lets OpenSSL carry on past the error, and 0 ends the verification.
TEST_F(PemStoreChains, CallbackOnItsOwn)
{
    ScopedLogCapture capture;
    TestLogFront front;
    TestX509Ptr leaf = m_maker.Load("leaf");
    TestX509Ptr self = m_maker.Load("root");
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ASSERT_EQ(1, X509_STORE_CTX_init(context, store, leaf.get(), nullptr));
    // Puts the context into the state it has when OpenSSL calls back: a chain of one, the current
    // certificate and the error. The context takes over the chain and releases the previous one
    // with its certificates, which is why each call gets a fresh X509_dup.
    const auto run = [&](X509* only, int error, int ok) {
        STACK_OF(X509)* chain = sk_X509_new_null();
        sk_X509_push(chain, only);
        X509_STORE_CTX_set0_verified_chain(context, chain);
        X509_STORE_CTX_set_current_cert(context, only);
        X509_STORE_CTX_set_error(context, error);
        return CFileCertificate::verify_callback(ok, context);
    };
    EXPECT_EQ(1, run(X509_dup(leaf.get()), X509_V_OK, 1));
    // A lone certificate that names another issuer: a reason, and go on.
    EXPECT_EQ(1, run(X509_dup(leaf.get()), X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 0));
    // The soft errors no chain above shows with OpenSSL 3: a reason, and go on.
    EXPECT_EQ(1, run(X509_dup(leaf.get()), X509_V_ERR_CERT_UNTRUSTED, 0));
    // A lone self-issued one, and any error outside the table: logged, and
    // the verification stops there.
    EXPECT_EQ(0, run(X509_dup(self.get()), X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 0));
    EXPECT_EQ(0, run(X509_dup(leaf.get()), X509_V_ERR_CERT_SIGNATURE_FAILURE, 0));
    EXPECT_TRUE(capture->Contains("certificate signature failure"));
    EXPECT_EQ(0, CFileCertificate::verify_callback(1, nullptr));
    EXPECT_TRUE(capture->Contains("unexpected NULL pointer"));
    // The context refers to the store, so it is freed first; it also releases the last chain.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);

    // Unopened certificates.
    long rc = -1;
    // Constructed but not opened, so it has no certificate to work on. Verify and HashAndSign must
    // report that instead of using a null pointer.
    CFileCertificate empty(rc, CERT_STORE_FILE_USER);
    unsigned int reasons = 0;
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_INITIALIZED, empty.Verify(CERT_CONTEXT_GATEWAY_SERVER, false, "x", reasons));
    unsigned int length = 0;
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_INITIALIZED, empty.HashAndSign(reinterpret_cast<const unsigned char*>("x"), 1,
                                                                     nullptr, length, HASH_ALG_SHA256,
                                                                     RSA_PADDING_PKCS1));
    // Open and SetTrusted do not need an opened certificate, so what they object to is the
    // argument.
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, empty.Open(0, nullptr));
    EXPECT_EQ(CERTIFICATE_ERROR_BAD_PARAMETER, empty.SetTrusted(nullptr));
    EXPECT_FALSE(empty.isTrusted());
    EXPECT_EQ(CERTIFICATE_ERROR_NOT_IMPLEMENTED, empty.DeleteFromStore());
}
} // namespace

}  // namespace c_file_cert_store_test
