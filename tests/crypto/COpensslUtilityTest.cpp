/*
 * Runs the OpenSSL start-up, key generation, error text and FIPS switching code and checks return
 * codes, log lines and OpenSSL's own state. The start-up tests share a fixture that builds a
 * temporary install root and points the program at it before InitOpenSSL is called, since the load
 * cannot be repeated in one process. Log text is read back through a ScopedLogCapture that has to
 * exist before the call under test. The FIPS tests change process-wide settings and put them back
 * before they end.
 */
#include "crypto/COpensslUtility.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CapturingLogSink.h"
#include "crypto/CFipsVerifier.h"
#include "foundation/CAppLog.h"
#include "foundation/InstallRoot.h"

namespace {
// An install root of our own for the configuration files; each test runs in
// its own process, so the once-only configuration load happens here.
class OpensslInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a
        // writable string; afterwards it holds the name of the folder that was created.
        std::string pattern = (std::filesystem::temp_directory_path() / "hvx-root-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        m_root = pattern;
        std::filesystem::create_directories(m_root + "/lib/ossl-modules");
        // Has to come before a test body calls InitOpenSSL: the paths it logs and loads are
        // expected under this root.
        HvxSetInstallRootForTesting(m_root);
    }
    void TearDown() override
    {
        // The override is dropped before the folder goes, so the install root never names a
        // deleted path.
        HvxSetInstallRootForTesting("");
        std::filesystem::remove_all(m_root);
    }
    std::string m_root;
};

TEST_F(OpensslInitTest, MissingConfigurationIsLoggedAndIgnored)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    COpensslUtility::InitOpenSSL(true);
    // SetUp creates the module folder but no openssl.cnf, so both paths are logged and then the
    // load itself fails.
    EXPECT_TRUE(capture->Contains("Using modules path: " + m_root + "/lib/ossl-modules"));
    EXPECT_TRUE(capture->Contains("Using config file: " + m_root + "/lib/openssl.cnf"));
    EXPECT_TRUE(capture->Contains("OSSL_LIB_CTX_load_config() failed: "));
    EXPECT_TRUE(capture->Contains("Failed to load OpenSSL configuration"));

    // Loaded once per process: later calls of either form log nothing.
    capture->Clear();
    COpensslUtility::InitOpenSSL(false);
    COpensslUtility::InitOpenSSL(true);
    EXPECT_EQ("", capture->All());
    // A failed load must not leave the library unusable: the built-in digests can still be looked
    // up.
    EXPECT_NE(nullptr, EVP_get_digestbyname("SHA256"));
}

TEST_F(OpensslInitTest, PresentConfigurationIsLoaded)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before InitOpenSSL reads it. The hvx section is empty, so the load succeeds without
    // configuring anything.
    std::ofstream(m_root + "/lib/openssl.cnf") << "openssl_conf = hvx\n[hvx]\n";
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    COpensslUtility::InitOpenSSL(false);
    EXPECT_TRUE(capture->Contains("Successfully loaded OpenSSL configuration from: " + m_root + "/lib/openssl.cnf"))
        << capture->All();
}

// The configuration, the files it includes, the modules it names and every
// module in the module folder run code inside the process: where another
// user could have changed one of them, or a folder above it, nothing is
// loaded and the refusal is logged. The configuration here activates
// OpenSSL's null provider, which shows whether it was loaded, and names a
// module it does not activate. A module may be a link: what it names is held
// to the rule. The load happens once per process, so each row loads in a
// child of its own.
TEST_F(OpensslInitTest, AConfigurationOthersCouldChangeIsNotLoaded)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root (the sandbox)";
    const std::string library = m_root + "/lib";
    const std::string config = library + "/openssl.cnf";
    const std::string included = library + "/more.cnf";
    const std::string modules = library + "/ossl-modules";
    const std::string inFolder = modules + "/legacy.so";
    const std::string named = library + "/extra.so";
    // A module the installation links from elsewhere, as from the system's.
    const std::string shipped = m_root + "/shipped";
    const std::string linkTarget = shipped + "/base.so";
    std::filesystem::create_directories(shipped);
    std::ofstream(linkTarget) << "not loaded unless asked for\n";
    ASSERT_EQ(symlink(linkTarget.c_str(), (modules + "/base.so").c_str()), 0);
    // Both default and null point at the section "on", which activates them; extra has a module
    // path but no activate line, so its file is checked without being loaded. The default provider
    // is listed because OpenSSL stops loading it implicitly once another provider is activated.
    std::ofstream(config) << "openssl_conf = hvx\n[hvx]\nproviders = providers\n[providers]\ndefault = on\n"
                             "null = on\nextra = extra\n[on]\nactivate = 1\n[extra]\nmodule = "
                          << named << "\n.include " << included << "\n";
    std::ofstream(included) << "# settings of this installation\n";
    std::ofstream(inFolder) << "not loaded unless asked for\n";
    std::ofstream(named) << "not loaded unless activated\n";
    // Each plant makes one change and returns 0 on success, as chown and chmod do. The user number
    // 4321 needs no account, since chown takes bare numbers.
    const struct {
        const char* what;
        std::function<int()> plant;
        bool loaded;
    } rows[] = {
        {"as placed", [] { return 0; }, true},
        {"configuration owned by another user", [&] { return chown(config.c_str(), 4321, 4321); }, false},
        {"configuration writable by its group", [&] { return chmod(config.c_str(), 0664); }, false},
        {"module folder writable by all", [&] { return chmod(modules.c_str(), 0777); }, false},
        {"library folder owned by another user", [&] { return chown(library.c_str(), 4321, 4321); }, false},
        {"a module in the folder owned by another user", [&] { return chown(inFolder.c_str(), 4321, 4321); }, false},
        {"a module in the folder writable by all", [&] { return chmod(inFolder.c_str(), 0666); }, false},
        {"the module the configuration names writable by its group", [&] { return chmod(named.c_str(), 0664); },
         false},
        {"an included configuration owned by another user", [&] { return chown(included.c_str(), 4321, 4321); },
         false},
        {"a linked module's file owned by another user", [&] { return chown(linkTarget.c_str(), 4321, 4321); },
         false},
        {"a linked module's folder writable by all", [&] { return chmod(shipped.c_str(), 0777); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Undoes the previous row's change, so a refusal can only come from the current one.
        // Setting the modes explicitly also makes them independent of the umask. A path that a new
        // row alters has to be in this list, and in the folder test below if it is a directory.
        for (const std::string& path : {library, modules, config, included, inFolder, named, shipped, linkTarget}) {
            const bool folder = path == library || path == modules || path == shipped;
            ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(path.c_str(), folder ? 0755 : 0644), 0);
        }
        ASSERT_EQ(row.plant(), 0);
        ScopedLogCapture capture;
        long rc = 0;
        CAppLog front(rc, "hvx_tunapi");
        // The parent never calls InitOpenSSL in this test, so every child starts with the
        // configuration still unloaded.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            COpensslUtility::InitOpenSSL(true);
            const bool loaded = OSSL_PROVIDER_available(nullptr, "null") == 1;
            const bool refusalLogged = capture->Contains("Refused the OpenSSL");
            // The child's log capture and provider state are copies the parent cannot see, so both
            // answers travel in the exit status: 1 for loaded, 2 for refused. _exit skips the exit
            // handlers and buffered output inherited from the parent.
            _exit((loaded ? 1 : 0) | (refusalLogged ? 2 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code to decode, so that case stops the test here.
        ASSERT_TRUE(WIFEXITED(status));
        // Loaded and refused must be opposites: "as placed" has to give 1 and the other rows 2. A
        // status of 0 (neither) or 3 (both) fails one of the two checks.
        EXPECT_EQ((WEXITSTATUS(status) & 1) != 0, row.loaded);
        EXPECT_EQ((WEXITSTATUS(status) & 2) != 0, !row.loaded);
    }
}

TEST(OpensslUtility, GenerateKeyNeedsRoomForDigitsAndNul)
{
    char text[91];
    // 32 random bytes become 64 hexadecimal digits, and the NUL makes 65 characters, which fits in
    // 91.
    ASSERT_EQ(0, COpensslUtility::GenerateKey(text, sizeof(text), 32));
    EXPECT_EQ(64u, std::strlen(text));
    for (size_t i = 0; i < 64; ++i)
        EXPECT_TRUE(std::isdigit(text[i]) || (text[i] >= 'A' && text[i] <= 'F')) << text;
    char twice[91];
    ASSERT_EQ(0, COpensslUtility::GenerateKey(twice, sizeof(twice), 32));
    EXPECT_STRNE(text, twice);
    // 64 characters would hold the digits but not the NUL, so the size is rejected rather than the
    // key cut short.
    EXPECT_EQ(OPENSSLUTILITY_ERROR_BAD_PARAMETER, COpensslUtility::GenerateKey(text, 64, 32));
    EXPECT_EQ(OPENSSLUTILITY_ERROR_BAD_PARAMETER, COpensslUtility::GenerateKey(nullptr, 91, 32));
}

TEST(OpensslUtility, LastErrorTextIsBounded)
{
    unsigned long code = 99;
    // One byte leaves room for the NUL alone, so the call succeeds with an empty text; a size of 0
    // cannot hold even that and is an error.
    char text[1] = {'x'};
    EXPECT_EQ(0, COpensslUtility::GetLastOpenSSLError(code, text, 1));
    EXPECT_EQ('\0', text[0]);
    EXPECT_EQ(OPENSSLUTILITY_ERROR_BAD_PARAMETER, COpensslUtility::GetLastOpenSSLError(code, text, 0));

    EXPECT_EQ(nullptr, EVP_get_cipherbyname("no-such-cipher"));
    // The failed lookup leaves an entry in OpenSSL's error queue for the next call to report. The
    // context is null, so there is nothing to free.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "no-such-algorithm", nullptr);
    EXPECT_EQ(nullptr, ctx);
    char full[256];
    EXPECT_EQ(0, COpensslUtility::GetLastOpenSSLError(code, full, sizeof(full)));
    EXPECT_NE(0u, code);
    EXPECT_NE(nullptr, std::strstr(full, "error:"));
}

TEST(FipsVerifier, StatusTexts)
{
    EXPECT_STREQ("FIPS is not currently supported on this platform.",
                 CFipsVerifier::MapStatusToString(FIPSVERIFIER_ERROR_UNSUPPORTED_PLATFORM));
    EXPECT_STREQ("The FIPS verification of the OpenSSL libraries have failed. Reinstalling Veltrane Halvex might fix "
                 "this issue.",
                 CFipsVerifier::MapStatusToString(FIPSVERIFIER_ERROR_OPENSSL_VERIFICATION_FAILED));
    // 0 and the unknown error share the general text, the fallback for codes without a message of
    // their own.
    EXPECT_STREQ("Failed to verify FIPS mode.", CFipsVerifier::MapStatusToString(0));
    EXPECT_STREQ("Failed to verify FIPS mode.", CFipsVerifier::MapStatusToString(FIPSVERIFIER_ERROR_UNKNOWN));
}

TEST(FipsVerifier, SwitchingFollowsOpensslsFipsProperty)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    CFipsVerifier verifier;
    // The rest of the test assumes FIPS starts switched off, so it stops here if not.
    ASSERT_FALSE(verifier.IsFipsEnabled());
    EXPECT_EQ(0, verifier.DisableFips());
    EXPECT_TRUE(capture->Contains("FIPS mode already disabled"));

    // Without a FIPS provider installed, switching on fails with the verification code.
    if (!OSSL_PROVIDER_available(nullptr, "fips")) {
        EXPECT_EQ(FIPSVERIFIER_ERROR_OPENSSL_VERIFICATION_FAILED, verifier.EnableFips());
        EXPECT_TRUE(capture->Contains("FIPS_mode_set(1) failed with error"));
        EXPECT_FALSE(verifier.IsFipsEnabled());
    }
    // A process already in FIPS mode stays there without a change.
    ASSERT_EQ(1, EVP_default_properties_enable_fips(nullptr, 1));
    EXPECT_EQ(0, verifier.EnableFips());
    EXPECT_TRUE(capture->Contains("FIPS mode already enabled"));
    // Checks the switch from on to off, and also leaves the process out of FIPS mode.
    EXPECT_EQ(0, verifier.DisableFips());
    EXPECT_FALSE(verifier.IsFipsEnabled());
}

TEST(FipsVerifier, StrictFlagIsProcessWide)
{
    EXPECT_FALSE(CFipsVerifier::IsStrict());
    CFipsVerifier::SetStrict(true);
    EXPECT_TRUE(CFipsVerifier::IsStrict());
    // The flag outlives this test, so it is set back to the initial value checked above.
    CFipsVerifier::SetStrict(false);
}
} // namespace
