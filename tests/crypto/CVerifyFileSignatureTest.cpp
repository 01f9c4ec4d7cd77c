/*
 * Checks how signed files are verified, using real signatures made during the run. Programs carry
 * a detached platform signature, scripts and XML files an embedded code-sign block, and each kind
 * has its own verifier; a collective verifier tries the platform one first and then the block. The
 * shared fixture makes the signing identities once, then gives each test a fresh home and root
 * directory with the anchors installed, which must happen before any signature can be trusted. The
 * table tests sign a file, sometimes alter it, and compare the exact result code. The later tests
 * use the collective verifier to guard a process launch, and check the policy lookup and the
 * catalogue path on their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ScopedTempDir.h"
#include "SignedFileMaker.h"
#include "config/CVerifyFileSignatureCollective.h"
#include "config/CVerifyFileSignatureMac.h"
#include "config/CVerifyFileSignatureOpenSSL.h"
#include "foundation/CProcessApi.h"
#include "platform/SecKeychain.h"
#include "platform/SecRuntime.h"
#include "platform/SecTrust.h"

namespace {

// Serves as the organisational unit of both signing identities, and so as the signer the checks
// ask for.
const char* const kTeam = "TESTTEAM";
const char* const kIdentifier = "com.veltrane.tool";
// 2020-01-01, long before any signature a test makes.
constexpr unsigned long long kKillDate = 1577836800ULL;

unsigned long long Now() { return static_cast<unsigned long long>(std::time(nullptr)); }

// Two signing identities made once per test process: one signs programs
// (detached signature), one signs scripts and XML files (code-sign block);
// both chain to roots that each test installs as code-signing anchors.
class VerifyFileSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sm_programIdentity = new ScopedTempDir();
        std::string output;
        // The outcome is only stored here; SetUp asserts it, so a failure to make the identity
        // shows up in each test that depends on it.
        sm_programIdentityMade =
            RunBounded(Script() + " identity '" + sm_programIdentity->path() + "' " + kTeam + " 2>&1", output, 120) == 0;
        sm_fileSigner = new SignedFileMaker("Test Signer", kTeam);
    }
    static void TearDownTestSuite()
    {
        delete sm_fileSigner;
        delete sm_programIdentity;
    }

    void SetUp() override
    {
        // Skipping here leaves the test body unrun, but googletest still calls TearDown, which
        // therefore must not rely on anything set below.
        if (geteuid() != 0)
            GTEST_SKIP() << "the code-signing anchors must be root's (run it through ctest, in the sandbox)";
        ASSERT_TRUE(sm_programIdentityMade);
        ASSERT_TRUE(sm_fileSigner->Ready());
        m_home = m_temp / "home";
        m_root = m_temp / "halvex";
        ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m_root.c_str(), 0755), 0);
        // Points the platform layer at this test's own directories, so that the anchors it finds
        // are those installed below and not the machine's.
        HvxSecSetRootsForTesting(m_home, m_root);
        std::string output;
        ASSERT_EQ(RunBounded(Script() + " install-anchor '" + sm_programIdentity->path() + "' '" + m_root + "' 2>&1",
                             output, 60),
                  0)
            << output;
        // copy_file creates no directories, so keychains/codesigning must already exist under the
        // new root; this copy has to stay after the install-anchor step.
        std::filesystem::copy_file(sm_fileSigner->RootPemPath(), FileSignerAnchor());
    }
    // The roots are process-wide state. Clearing them keeps the next test from using directories
    // that are deleted along with m_temp.
    void TearDown() override { HvxSecSetRootsForTesting("", ""); }

    // The path is wrapped in single quotes because the result is pasted into a shell command;
    // callers add the arguments after it.
    static std::string Script() { return std::string("'") + HVX_SOURCE_DIR + "/scripts/codesign'"; }
    std::string FileSignerAnchor() const { return m_root + "/keychains/codesigning/file-signer.pem"; }
    std::string Program() const { return m_temp / "tool"; }

    // A copy of /bin/true at Program(), signed with options (none: unsigned).
    void MakeProgram(const char* options, const std::string& identifier = kIdentifier) const
    {
        // The signature lies beside the program as a .sig file. It is removed first, so that an
        // unsigned copy is not paired with the signature of an earlier call.
        std::filesystem::remove(Program() + ".sig");
        std::filesystem::copy_file("/bin/true", Program(), std::filesystem::copy_options::overwrite_existing);
        if (options == nullptr)
            return;
        std::string output;
        // A failed ASSERT returns only from this helper. The calling test goes on, with the
        // failure already recorded.
        ASSERT_EQ(RunBounded(Script() + " sign " + options + " '" + sm_programIdentity->path() + "' " + identifier +
                                 " '" + Program() + "' 2>&1",
                             output, 60),
                  0)
            << output;
    }
    static void AppendByte(const std::string& path)
    {
        // The stream is a temporary, so the byte is flushed and the file closed by the end of the
        // statement, before the verifier opens it.
        std::ofstream(path, std::ios::app | std::ios::binary) << '\n';
    }
    // A signed script (or XML file) named name whose embedded name is objname.
    std::string SignedFile(const std::string& name, const std::string& objname, bool xml = false,
                           unsigned long long timestamp = 0) const
    {
        const std::string path = m_temp / name;
        WriteTextFile(path, xml ? SignedFileMaker::UnsignedXml("<profile/>\n")
                                : SignedFileMaker::UnsignedScript("echo tool\n"));
        std::string error;
        // EXPECT is needed here because ASSERT can only be used in functions that return void. The
        // file is signed in place, with the same path for input and output.
        EXPECT_TRUE(sm_fileSigner->Sign(path, path, objname, timestamp, &error)) << error;
        return path;
    }

    // Static because googletest builds a new fixture object for each test, while the identities
    // must last for the whole suite.
    static ScopedTempDir* sm_programIdentity;
    static bool sm_programIdentityMade;
    static SignedFileMaker* sm_fileSigner;
    ScopedTempDir m_temp;
    std::string m_home;
    std::string m_root;
};

ScopedTempDir* VerifyFileSignatureTest::sm_programIdentity = nullptr;
bool VerifyFileSignatureTest::sm_programIdentityMade = false;
SignedFileMaker* VerifyFileSignatureTest::sm_fileSigner = nullptr;

TEST_F(VerifyFileSignatureTest, PlatformSignatureOfAProgram)
{
    struct Case {
        const char* name;
        const char* signOptions; // null: unsigned
        // Runs between signing and checking, which is where a row can damage a file that was
        // correctly signed.
        std::function<void(const std::string&)> afterSigning;
        const char* signer;
        const char* identifier;
        unsigned long long killDate;
        const char* version;
        long expected;
    };
    const auto nothing = [](const std::string&) {};
    // The kill date is the earliest signing time accepted. Now() is read once, while the table is
    // built and before anything is signed, so Now() - 120 is earlier than every signature made
    // below and Now() + 3600 is later. Signer and identifier are compared exactly, and a null for
    // either leaves that check out. A kill date of 0 is a bad parameter here, although the
    // code-sign block verifier accepts it.
    const Case cases[] = {
        {"signed by the team", "", nothing, kTeam, kIdentifier, kKillDate, nullptr, 0},
        {"no signer or identifier asked", "", nothing, nullptr, nullptr, kKillDate, nullptr, 0},
        {"signed after the kill date", "", nothing, kTeam, kIdentifier, Now() - 120, nullptr, 0},
        {"wrong signer", "", nothing, "OTHERTEAM", kIdentifier, kKillDate, nullptr,
         CERTIFICATE_ERROR_SIGN_VERIFY_FAILED},
        {"signer differing in case", "", nothing, "testteam", kIdentifier, kKillDate, nullptr,
         CERTIFICATE_ERROR_SIGN_VERIFY_FAILED},
        {"wrong identifier", "", nothing, kTeam, "com.veltrane.other", kKillDate, nullptr,
         CERTIFICATE_ERROR_SIGN_VERIFY_FAILED},
        {"signed before the kill date", "", nothing, kTeam, kIdentifier, Now() + 3600, nullptr,
         CERTIFICATE_ERROR_INVALID_TIMESTAMP},
        {"a changed byte", "", AppendByte, kTeam, kIdentifier, kKillDate, nullptr,
         CERTIFICATE_ERROR_SIGN_VERIFY_FAILED},
        {"broken chain", "--no-intermediate", nothing, kTeam, kIdentifier, kKillDate, nullptr,
         CERTIFICATE_ERROR_SIGN_VERIFY_FAILED},
        {"a version asked", "", nothing, kTeam, kIdentifier, kKillDate, "1.0",
         VERIFY_FILE_SIGNATURE_ERROR_NOT_IMPLEMENTED},
        {"no signing time", "--no-time", nothing, kTeam, kIdentifier, kKillDate, nullptr,
         CERTIFICATE_ERROR_NO_TIMESTAMP},
        {"unsigned", nullptr, nothing, kTeam, kIdentifier, kKillDate, nullptr, CERTIFICATE_ERROR_SIGN_VERIFY_FAILED},
        {"kill date 0", "", nothing, kTeam, kIdentifier, 0, nullptr, CERTIFICATE_ERROR_BAD_PARAMETER},
    };
    CVerifyFileSignatureMac verifier;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes a fresh copy for each row, so that a byte appended in one does not carry over to
        // the next.
        MakeProgram(c.signOptions);
        c.afterSigning(Program());
        EXPECT_EQ(verifier.IsValid(Program().c_str(), c.signer, c.killDate, c.identifier, c.version), c.expected);
    }
    // A path that cannot be opened and a null path have different codes: BAD_HANDLE and
    // BAD_PARAMETER.
    EXPECT_EQ(verifier.IsValid((m_temp / "missing").c_str(), kTeam, kKillDate, nullptr, nullptr),
              CERTIFICATE_ERROR_BAD_HANDLE);
    EXPECT_EQ(verifier.IsValid(nullptr, kTeam, kKillDate, nullptr, nullptr), CERTIFICATE_ERROR_BAD_PARAMETER);
}

TEST_F(VerifyFileSignatureTest, PlatformTimestampIsTheSigningTime)
{
    CVerifyFileSignatureMac verifier;
    const unsigned long long before = Now();
    MakeProgram("");
    unsigned long long timestamp = 0;
    ASSERT_EQ(verifier.GetTimestamp(Program().c_str(), timestamp), 0);
    // Allows the signing time to be up to one second before the clock reading taken above; the
    // addition is on the left to keep the unsigned values from wrapping below zero.
    EXPECT_GE(timestamp + 1, before);
    EXPECT_LE(timestamp, Now());

    MakeProgram("--no-time");
    // timestamp still holds the time read from the first signature, so the zero below shows that a
    // failed call resets it.
    EXPECT_EQ(verifier.GetTimestamp(Program().c_str(), timestamp), CERTIFICATE_ERROR_NO_TIMESTAMP);
    EXPECT_EQ(timestamp, 0u);
}

TEST_F(VerifyFileSignatureTest, CodeSignBlockOfScriptsAndXmlFiles)
{
    struct Case {
        const char* name;
        // A callable and not a path, so that the file is made when its row is reached and any
        // change to the anchors takes effect only from then on.
        std::function<std::string()> make;
        const char* signer;
        const char* originalName;
        unsigned long long killDate;
        const char* version;
        long expected;
    };
    // The signer may be the unit or the common name, the latter in any case. An expected name
    // without an extension is compared with the embedded name less its extension: "tool" matches
    // "tool.sh" but not "toolbox.sh", while "tool.sh" does not match "tool". Here a kill date of 0
    // means no earliest time. The row signed ten days ahead satisfies its kill date, so its error
    // comes from the certificate's validity period.
    const Case cases[] = {
        {"script, signer is the unit, name without extension",
         [&] { return SignedFile("a.sh", "tool.sh"); }, kTeam, "tool", kKillDate, nullptr, 0},
        {"XML file, signer is the common name (any case)",
         [&] { return SignedFile("b.xml", "profile.xml", true); }, "test signer", "profile.xml", kKillDate, nullptr,
         0},
        {"kill date 0 sets no earliest time", [&] { return SignedFile("c.sh", "tool"); }, kTeam, nullptr, 0, nullptr,
         0},
        {"wrong signer", [&] { return SignedFile("d.sh", "tool"); }, "OTHERTEAM", nullptr, kKillDate, nullptr,
         CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED},
        {"name with extension must match exactly", [&] { return SignedFile("e.sh", "tool"); }, kTeam, "tool.sh",
         kKillDate, nullptr, CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"other name", [&] { return SignedFile("f.sh", "toolbox.sh"); }, kTeam, "tool", kKillDate, nullptr,
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
        {"signed before the kill date", [&] { return SignedFile("g.sh", "tool"); }, kTeam, nullptr, Now() + 3600,
         nullptr, CERTIFICATE_ERROR_INVALID_TIMESTAMP},
        {"signing time outside the certificate's validity",
         [&] { return SignedFile("h.sh", "tool", false, Now() + 10 * 86400); }, kTeam, nullptr, kKillDate, nullptr,
         CERTIFICATE_ERROR_INVALID_TIMESTAMP},
        {"a changed byte",
         [&] {
             const std::string path = SignedFile("i.sh", "tool");
             std::string text = ReadTextFileOrEmpty(path);
             // Skips the five characters of "echo " to reach the first letter of tool, turning it
             // into Tool without changing the length of the signed text.
             text[text.find("echo tool") + 5] = 'T';
             WriteTextFile(path, text);
             return path;
         },
         kTeam, nullptr, kKillDate, nullptr, CERTIFICATE_ERROR_SIGN_VERIFY_FAILED},
        {"broken chain",
         [&] {
             // The anchor is not put back, so rows after this one run without it. The version row
             // can follow because it is refused with NOT_IMPLEMENTED either way; a new row that
             // needs a trusted chain belongs above this one.
             std::filesystem::remove(FileSignerAnchor());
             return SignedFile("j.sh", "tool");
         },
         kTeam, nullptr, kKillDate, nullptr, CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED},
        {"a version asked", [&] { return SignedFile("k.sh", "tool"); }, kTeam, nullptr, kKillDate, "1.0",
         VERIFY_FILE_SIGNATURE_ERROR_NOT_IMPLEMENTED},
    };
    CVerifyFileSignatureOpenSSL verifier;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        EXPECT_EQ(verifier.IsValid(path.c_str(), c.signer, c.killDate, c.originalName, c.version), c.expected);
    }
}

TEST_F(VerifyFileSignatureTest, CodeSignBlockWithoutSignatureIsRefused)
{
    const std::string path = m_temp / "empty.sh";
    WriteTextFile(path, SignedFileMaker::UnsignedScript("echo tool\n"));
    // Builds by hand a block that Sign would not produce: a real certificate with a signature of
    // length zero. The block must be set on the opened file before Write puts it back on disk.
    CSignFile file;
    ASSERT_EQ(file.Open(path.c_str()), 0);
    CCodeSignTlv tlv;
    const std::vector<unsigned char>& der = sm_fileSigner->LeafDer();
    ASSERT_EQ(tlv.SetCert(der.data(), static_cast<unsigned>(der.size())), 0);
    ASSERT_EQ(tlv.SetSignature(nullptr, nullptr, 0, CCodeSignTlv::TLV_TYPE_SIGNATURE), 0);
    ASSERT_EQ(file.SetTlv(tlv), 0);
    ASSERT_EQ(file.Write(path.c_str()), 0);
    CVerifyFileSignatureOpenSSL verifier;
    // The block is rejected as malformed, a different code from the SIGN_VERIFY_FAILED that a
    // wrong signature gives.
    EXPECT_EQ(verifier.IsValid(path.c_str(), kTeam, kKillDate, nullptr, nullptr),
              CERTIFICATE_ERROR_NOT_VALID_CODESIGNTLV);
}

TEST_F(VerifyFileSignatureTest, CollectiveTriesThePlatformSignatureThenTheCodeSignBlock)
{
    CVerifyFileSignatureCollective verifier;
    ScopedLogCapture log;
    MakeProgram("");
    EXPECT_EQ(verifier.IsValid(Program().c_str(), kTeam, kKillDate, kIdentifier, nullptr), 0);
    // The order of the two checks is seen only through the log: no message naming CSignFile may
    // appear once the platform check has passed.
    EXPECT_FALSE(log->Contains("CSignFile")) << "the code-sign block was read after the platform check passed";

    const std::string script = SignedFile("tool.sh", "tool.sh");
    // The script has no platform signature, so this success comes from the second check.
    EXPECT_EQ(verifier.IsValid(script.c_str(), kTeam, kKillDate, "tool", nullptr), 0);
    // Signer lists: the second matches; an empty list checks without a signer.
    EXPECT_EQ(verifier.IsValid(script.c_str(), std::vector<const char*>{"OTHERTEAM", kTeam}, kKillDate, nullptr,
                               nullptr),
              0);
    EXPECT_EQ(verifier.IsValid(Program().c_str(), std::vector<const char*>{}, kKillDate, nullptr, nullptr), 0);
    // When no signer in the list matches, the result is the code-sign block's error and not that
    // of the platform check.
    EXPECT_EQ(verifier.IsValid(script.c_str(), std::vector<const char*>{"OTHERTEAM", "THIRDTEAM"}, kKillDate,
                               nullptr, nullptr),
              CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED);

    // A program that fails the platform check gets the code-sign block's verdict.
    MakeProgram(nullptr);
    EXPECT_NE(verifier.IsValid(Program().c_str(), kTeam, kKillDate, kIdentifier, nullptr), 0);

    // Starts at 1 so that the zero expected after the failed call must have been written by it.
    unsigned long long timestamp = 1;
    const std::string unsignedText = m_temp / "plain.txt";
    WriteTextFile(unsignedText, "nothing signed\n");
    EXPECT_EQ(verifier.GetTimestamp(unsignedText.c_str(), timestamp), CERTIFICATE_ERROR_NO_TIMESTAMP);
    EXPECT_EQ(timestamp, 0u);
    const std::string dated = SignedFile("dated.sh", "dated", false, Now() - 30);
    EXPECT_EQ(verifier.GetTimestamp(dated.c_str(), timestamp), 0);
    // Now() is read again here, later than when the file was signed, so the comparison leaves a
    // few seconds of slack.
    EXPECT_NEAR(static_cast<double>(timestamp), static_cast<double>(Now() - 30), 5.0);
}

TEST_F(VerifyFileSignatureTest, SignatureCheckedLaunchRunsOnlySignedPrograms)
{
    // Declared before api, which is handed its address, so that it is destroyed after api.
    CVerifyFileSignatureCollective verifier;
    CProcessApi api;
    ASSERT_EQ(api.SetVerifyFileSignature(&verifier), 0);
    // Copies the pid out whatever the result, which lets the refused launches below show that no
    // process was started. The argument vector ends in a null pointer.
    const auto launch = [&](const std::string& program, int& pid) {
        CProcessApi::ProcessAttributes attributes;
        attributes.verifySignature = true;
        attributes.firstSigner = kTeam;
        attributes.codeIdentifier = kIdentifier;
        const long rc = api.Launch(attributes, std::vector<const char*>{program.c_str(), nullptr});
        pid = attributes.pid;
        return rc;
    };

    MakeProgram("");
    int pid = 0;
    ASSERT_EQ(launch(Program(), pid), 0);
    ASSERT_GT(pid, 0);
    // Starts at 1 because /bin/true exits with 0; a wait that left the variable alone would be
    // noticed.
    unsigned exitCode = 1;
    EXPECT_EQ(api.WaitForProcess(pid, exitCode, nullptr, false, 10000), 0);
    EXPECT_EQ(exitCode, 0u);

    MakeProgram(nullptr);
    EXPECT_NE(launch(Program(), pid), 0);
    EXPECT_EQ(pid, 0);
    // The signature is valid and from the right team; only the embedded identifier differs from
    // the one the launch asks for.
    MakeProgram("", "com.veltrane.other");
    EXPECT_NE(launch(Program(), pid), 0);
    EXPECT_EQ(pid, 0);
}

} // namespace

// The platform verifier's policy lookup, which the verification itself does
// not use: the basic X.509 policy, handed to the caller to release.
class FileSignaturePolicyTest : public ::testing::Test {
protected:
    long Policy(SecPolicyRef& policy) { return m_verifier.getSecurityPolicy(nullptr, policy); }

    CVerifyFileSignatureMac m_verifier;
};

TEST_F(FileSignaturePolicyTest, PolicyIsTheBasicX509One)
{
    // Starts null so that the check after the call shows the lookup filled it in.
    SecPolicyRef policy = nullptr;
    ASSERT_EQ(Policy(policy), 0);
    ASSERT_NE(policy, nullptr);
    const HvxSecPolicy* held = HvxSecPolicyOf(policy);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->kind, kHvxSecPolicyBasic);
    // The caller owns the returned reference, so it is released here, after the last use of held,
    // which points into the policy.
    CFRelease(policy);
}

namespace {

TEST(MakeCatFilePathTest, DropsTheLastDotAndAddsTheCatalogueExtension)
{
    // Only the last dot is dropped and the text after it stays: "tool.tar.gz" becomes
    // "tool.targz.ctl". Earlier dots, such as the one in the directory a.b, are kept.
    const struct {
        const char* path;
        const char* result;
    } cases[] = {
        {"/tmp/tool.sh", "/tmp/toolsh.ctl"},
        {"/tmp/tool", "/tmp/tool.ctl"},
        {"/opt/a.b/tool.tar.gz", "/opt/a.b/tool.targz.ctl"},
        {"", ".ctl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Four characters for ".ctl" and one for the terminator, the most that is needed when
        // there is no dot to drop: "/tmp/tool" takes 9 + 5 = 14 bytes. The filling of 'x' makes a
        // missing terminator show up in the comparison.
        std::vector<char> result(std::strlen(c.path) + 5, 'x');
        ASSERT_EQ(CVerifyFileSignatureOpenSSL::MakeCatFilePath(c.path, result.data()), 0);
        EXPECT_STREQ(result.data(), c.result);
    }
    char room[16];
    EXPECT_EQ(CVerifyFileSignatureOpenSSL::MakeCatFilePath(nullptr, room), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_EQ(CVerifyFileSignatureOpenSSL::MakeCatFilePath("/tmp/tool", nullptr), GLOBAL_ERROR_BAD_PARAMETER);
}

} // namespace
