// PKCS #12 files: files of the openssl command split into key, certificate,
// intermediates and roots; roots stripped into a rebuilt file the openssl
// command reads with its MAC and bag ciphers; failures; and the password,
// which is never left readable in memory the object gives back.
#include "crypto/CCertPKCS12OpenSSL.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <list>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "FreedMemoryProbe.h"
#include "TestCertificates.h"
#include "crypto/CObfuscationMgr.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "crypto/OpensslPtr.h"
#include "foundation/SecureString.h"

namespace {

using Der = std::vector<unsigned char>;
using DerList = std::list<Der>;

// It goes unquoted into openssl command lines, so it must contain no space or quote character.
const std::string kPassword = "Strip-Me-9x!Q";

// The certificates and files are costly to make, so they are built once and shared by the suite,
// while the data protection manager is acquired and released around each test.
class Pkcs12File : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sm_pki = new TestCertificates();
        const std::string client = TestCertificates::kClient;
        // The order matters: a certificate can be issued only after its issuer exists, and the
        // exports need the finished certificates. The && chain stops at the first failure and
        // leaves sm_ready false, which SetUp then reports with the command's error output.
        sm_ready = sm_pki->Ready() && sm_pki->Make("root", TestCertRecipe::Ca("/CN=P12 Root")) &&
                   sm_pki->Make("inter", TestCertRecipe::Ca("/CN=P12 Intermediate", "root")) &&
                   sm_pki->Make("leaf", TestCertRecipe::Leaf("/CN=P12 Leaf", "inter", client)) &&
                   sm_pki->MakePkcs12("full.p12", "leaf", {"inter", "root"}, kPassword) &&
                   sm_pki->MakePkcs12("blank.p12", "leaf", {"inter", "root"}, "") &&
                   sm_pki->Run("pkcs12 -export -nokeys -in inter.pem -passout pass:" + kPassword +
                               " -out nokey.p12");
    }
    static void TearDownTestSuite()
    {
        delete sm_pki;
        sm_pki = nullptr;
    }
    // The process's data protection manager with a session key, which
    // protects the passwords.
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body but not TearDown, which is why TearDown
        // checks the manager for null.
        ASSERT_TRUE(sm_ready) << sm_pki->ReadText("stderr.txt");
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_mgr));
        // The call needs somewhere to put the reference, but the tests have no use for it.
        unsigned reference = 0;
        ASSERT_EQ(0, m_mgr->GenerateSymmetricKey(reference));
    }
    void TearDown() override
    {
        if (m_mgr != nullptr)
            m_mgr->releaseInstance();
    }

    // The four outputs of one split, kept together so that the result before stripping can be
    // compared with the one after it.
    struct Parts {
        Der certificate;
        Der key;
        DerList cas;
        DerList roots;
    };
    static long Crack(CCertPKCS12Base& pkcs12, Parts& parts)
    {
        return pkcs12.GetPKCS12Cracked(parts.certificate, parts.key, parts.cas, parts.roots);
    }
    // Whether the key's public half is the leaf's.
    static bool KeyMatchesLeaf(const Der& key)
    {
        // The d2i functions advance the pointer they are given, so they get a cursor and the
        // vector's own pointer stays as it is.
        const unsigned char* cursor = key.data();
        EvpPkeyPtr privateKey(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key.size())));
        const Der leaf = sm_pki->Der("leaf");
        cursor = leaf.data();
        X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(leaf.size())));
        // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value when
        // they cannot be compared, so only 1 counts. Both pointers are tested first, which makes
        // undecodable input a plain false.
        return privateKey && certificate && EVP_PKEY_eq(privateKey.get(), X509_get0_pubkey(certificate.get())) == 1;
    }
    // What `openssl pkcs12` says of bytes: its description of the file, and
    // the certificate subjects it finds in it.
    static bool OpensslReads(const Der& bytes, const std::string& password, std::string& info,
                             std::vector<std::string>& subjects)
    {
        // The same file name is reused by each call, so a call must finish with its results before
        // the next one starts.
        sm_pki->Cli().Write("out.p12", bytes);
        if (!sm_pki->Run("pkcs12 -info -noout -in out.p12 -passin pass:" + password))
            return false;
        // With -info the description goes to the error stream. It is read here, between the two
        // runs, because it belongs to the first of them.
        info = sm_pki->ReadText("stderr.txt");
        if (!sm_pki->Run("pkcs12 -nokeys -in out.p12 -passin pass:" + password + " -out certs.pem"))
            return false;
        const std::string text = sm_pki->ReadText("certs.pem");
        subjects.clear();
        // Each hit is cut at the end of its line. On a last line without a newline, find gives
        // npos and substr clamps the huge length to the end of the text. Searching on from at + 1
        // keeps the loop moving.
        for (size_t at = text.find("subject="); at != std::string::npos; at = text.find("subject=", at + 1))
            subjects.push_back(text.substr(at, text.find('\n', at) - at));
        return true;
    }

    static inline TestCertificates* sm_pki = nullptr;
    static inline bool sm_ready = false;
    // The reference this test holds. A test that releases it early must also set it to null, or
    // TearDown would release it a second time.
    CSingletonObfuscationMgr* m_mgr = nullptr;
};

TEST_F(Pkcs12File, SplitsAndStripsTheRootIntoAFileTheOpensslCommandReads)
{
    long rc = -1;
    CCertPKCS12OpenSSL pkcs12(rc, sm_pki->Bytes("full.p12"), kPassword);
    ASSERT_EQ(0, rc);
    Parts parts;
    // Splitting before stripping gives the reference result and shows that the root was there to
    // be removed.
    ASSERT_EQ(0, Crack(pkcs12, parts));
    EXPECT_EQ(sm_pki->Der("leaf"), parts.certificate);
    EXPECT_TRUE(KeyMatchesLeaf(parts.key));
    EXPECT_EQ(DerList{sm_pki->Der("inter")}, parts.cas);
    EXPECT_EQ(DerList{sm_pki->Der("root")}, parts.roots);

    // StripRoot changes the object itself, so the next split and the exported bytes both come from
    // the rebuilt file.
    ASSERT_EQ(0, pkcs12.StripRoot());
    Parts stripped;
    ASSERT_EQ(0, Crack(pkcs12, stripped));
    EXPECT_EQ(parts.certificate, stripped.certificate);
    // The key is checked by its public half, so the test does not depend on how the private key is
    // encoded after the rebuild.
    EXPECT_TRUE(KeyMatchesLeaf(stripped.key));
    EXPECT_EQ(DerList{sm_pki->Der("inter")}, stripped.cas);
    EXPECT_TRUE(stripped.roots.empty());

    Der bytes;
    ASSERT_EQ(0, pkcs12.GetPKCS12Der(bytes));
    std::string info;
    std::vector<std::string> subjects;
    ASSERT_TRUE(OpensslReads(bytes, kPassword, info, subjects)) << sm_pki->ReadText("stderr.txt");
    // These strings pin the MAC and the ciphers of the rebuilt file. A change to the rebuild that
    // picks other algorithms fails here even if the file still opens.
    EXPECT_NE(std::string::npos, info.find("MAC: sha1, Iteration 1")) << info;
    EXPECT_NE(std::string::npos, info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC")) << info;
    EXPECT_NE(std::string::npos, info.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC")) << info;
    // Leaf first, then the intermediate, and no root. The spaces around the equals sign are how
    // the command prints names, so these strings depend on its output format.
    EXPECT_EQ((std::vector<std::string>{"subject=CN = P12 Leaf", "subject=CN = P12 Intermediate"}), subjects);
}

TEST_F(Pkcs12File, AnEmptyPasswordServesParseAndRebuild)
{
    long rc = -1;
    CCertPKCS12OpenSSL pkcs12(rc, sm_pki->Bytes("blank.p12"), "");
    ASSERT_EQ(0, rc);
    // Filled beforehand, so that an empty result proves GetPassword wrote it. An empty password is
    // a valid value here and not a missing one.
    SecureString<std::string> password("not empty");
    ASSERT_EQ(0, pkcs12.GetPassword(password));
    EXPECT_EQ(std::string(), static_cast<const std::string&>(password));
    ASSERT_EQ(0, pkcs12.StripRoot());
    Der bytes;
    ASSERT_EQ(0, pkcs12.GetPKCS12Der(bytes));
    std::string info;
    std::vector<std::string> subjects;
    ASSERT_TRUE(OpensslReads(bytes, "", info, subjects)) << sm_pki->ReadText("stderr.txt");
    // The leaf and the intermediate are left of the three certificates that went in.
    EXPECT_EQ(2u, subjects.size());
}

TEST_F(Pkcs12File, FilesThatAreNoIdentityOrNoFileFail)
{
    // Two results per row, because some inputs fail at construction and others only once the
    // contents are needed.
    struct Row {
        const char* what;
        Der bytes;
        std::string password;
        long opened;  // construction
        long cracked; // splitting, and so stripping
    };
    // The first two rows never get as far as an open file, so later calls say "not initialized".
    // The last two open with 0: neither a missing key nor a wrong password is noticed until the
    // file is split.
    const Row rows[] = {
        {"empty", {}, kPassword, CERTPKCS12_ERROR_BAD_PARAMETER, CERTPKCS12_ERROR_NOT_INITIALIZED},
        {"not a PKCS #12", {0x30, 0x03, 0x02, 0x01, 0x03}, kPassword, CERTPKCS12_ERROR_OPENSSL_LIB,
         CERTPKCS12_ERROR_NOT_INITIALIZED},
        {"no private key", sm_pki->Bytes("nokey.p12"), kPassword, 0, CERTPKCS12_ERROR_OPENSSL_LIB},
        {"wrong password", sm_pki->Bytes("full.p12"), "wrong", 0, CERTPKCS12_ERROR_OPENSSL_LIB},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        long rc = -1;
        CCertPKCS12OpenSSL pkcs12(rc, row.bytes, row.password);
        EXPECT_EQ(row.opened, rc);
        Parts parts;
        EXPECT_EQ(row.cracked, Crack(pkcs12, parts));
        EXPECT_EQ(row.cracked, pkcs12.StripRoot());
        Der bytes;
        // Only a file that failed to open has a fixed expectation for its bytes.
        if (row.opened != 0) {
            EXPECT_EQ(CERTPKCS12_ERROR_NOT_INITIALIZED, pkcs12.GetPKCS12Der(bytes));
        }
    }

    // Create leaves the pointer null when it fails. On success the caller gives the object back
    // with Release and not with delete.
    CCertPKCS12Base* made = nullptr;
    EXPECT_EQ(CERTPKCS12_ERROR_BAD_PARAMETER, CCertPKCS12OpenSSL::Create(made, {}, kPassword));
    EXPECT_EQ(nullptr, made);
    ASSERT_EQ(0, CCertPKCS12OpenSSL::Create(made, sm_pki->Bytes("full.p12"), kPassword));
    ASSERT_NE(nullptr, made);
    made->Release();
}

TEST_F(Pkcs12File, WithoutTheDataProtectionManagerNoFileOpens)
{
    // Releasing the manager and clearing the pointer together keeps TearDown from releasing it
    // again.
    m_mgr->releaseInstance();
    m_mgr = nullptr;
    long rc = 0;
    CCertPKCS12OpenSSL pkcs12(rc, sm_pki->Bytes("full.p12"), kPassword);
    // The failure carries the data protection manager's code, not one of the PKCS #12 codes.
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_NULL_POINTER, rc);
}

TEST_F(Pkcs12File, ThePasswordIsNeverLeftReadableInMemoryOrLogs)
{
    // A password of its own, so that a match in freed memory cannot come from the file password
    // the other tests share.
    const std::string password = "Wipe-Check-7Q2z";
    ASSERT_TRUE(sm_pki->MakePkcs12("secret.p12", "leaf", {"inter", "root"}, password));
    // The file is made and read before the probe starts, which keeps the copies in the command
    // line out of the count.
    const Der file = sm_pki->Bytes("secret.p12");
    ScopedLogCapture capture;
    TestLogFront front;
    {
        // The probe sits in an outer block and the PKCS #12 objects in an inner one, so their
        // destructors run while it is still watching. Merging the blocks would leave the final
        // releases unexamined.
        FreedMemoryProbe probe(password);
        {
            long rc = -1;
            CCertPKCS12OpenSSL pkcs12(rc, file, password);
            ASSERT_EQ(0, rc);
            ASSERT_EQ(0, pkcs12.StripRoot());
            Der bytes;
            ASSERT_EQ(0, pkcs12.GetPKCS12Der(bytes));
            SecureString<std::string> copy;
            ASSERT_EQ(0, pkcs12.GetPassword(copy));
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values, and so the
            // password, on a mismatch.
            EXPECT_TRUE(static_cast<const std::string&>(copy) == password);
            // A failing split logs, and must not log the password.
            CCertPKCS12OpenSSL wrong(rc, sm_pki->Bytes("nokey.p12"), password);
            Parts parts;
            EXPECT_NE(0, Crack(wrong, parts));
            pkcs12.ClearPassword();
            // After ClearPassword the getter fails, which keeps a cleared password distinct from
            // an empty one.
            EXPECT_NE(0, pkcs12.GetPassword(copy));
        }
        // Guards the next check: finding no password would mean nothing had the probe seen no
        // blocks released. The non-empty log check below does the same for the log.
        EXPECT_GT(probe.ReleasedBlocks(), 0u);
        EXPECT_EQ(0u, probe.BlocksWithPattern());
    }
    EXPECT_FALSE(capture->Contains(password));
    EXPECT_FALSE(capture->All().empty());
}

TEST(Pkcs12ResultCodes, CodesCarryTheirNames)
{
    struct Row {
        long code;
        unsigned int value;
        const char* name;
    };
    const Row rows[] = {
        {CERTPKCS12_ERROR_BAD_PARAMETER, 0xFEB30002u, "CERTPKCS12_ERROR_BAD_PARAMETER"},
        {CERTPKCS12_ERROR_NOT_INITIALIZED, 0xFEB30007u, "CERTPKCS12_ERROR_NOT_INITIALIZED"},
        {CERTPKCS12_ERROR_OPENSSL_LIB, 0xFEB3000Au, "CERTPKCS12_ERROR_OPENSSL_LIB"},
        {CERTPKCS12_ERROR_UNKNOWN, 0xFEB3000Bu, "CERTPKCS12_ERROR_UNKNOWN"},
    };
    for (const Row& row : rows) {
        // The cast keeps the low 32 bits, so the comparison holds whether long has 32 or 64 bits.
        EXPECT_EQ(row.value, static_cast<unsigned int>(row.code)) << row.name;
        const char* name = CAppLog::GetErrorName(row.value);
        ASSERT_NE(nullptr, name) << row.name;
        // rfind from position 0 can match only at the start, so this is a prefix test and allows
        // further text after the name.
        EXPECT_EQ(0u, std::string(name).rfind(row.name, 0)) << name;
    }
}

} // namespace
