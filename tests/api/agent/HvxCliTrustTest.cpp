// The trusted-application check of attach with the real hvxcli: the build
// signs it, and with the build's code-signing anchor installed it attaches
// under the default local policy. A program that is refused hears why in the
// log: no signature file, a program changed after signing, or an install
// root without code-signing anchors, each with the file or folder looked for.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "CodesignScript.h"
#include "HvxCliTestSupport.h"
#include "SyslogCapture.h"

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI) && defined(HVX_CODESIGN_IDENTITY)
using hvxclitest::CliRun;
using hvxclitest::kRoot;
using hvxclitest::Quote;

namespace {
const std::string kRefused = "Notice (Error): Application did not meet code signing requirements.\n"
                             "Attach refused: Application did not meet code signing requirements. The log names the "
                             "check that failed; signing is explained under \"Code signing\" in the README.\n";

class HvxCliTrust : public hvxclitest::HvxCliTest {
protected:
    void SetUp() override
    {
        // No local policy: the default admits trusted applications only.
        std::filesystem::remove(kRoot + "/PellionLocalPolicy.xml");
        ASSERT_EQ(codesign::InstallAnchor(HVX_CODESIGN_IDENTITY, kRoot), "");
        ASSERT_TRUE(m_syslog.Ready());
    }

    CliRun RunProgram(const std::string& program)
    {
        CliRun run;
        const int status =
            RunBounded(Quote(program) + " state 2>" + Quote(m_folder / "program.err") + " </dev/null", run.out, 60);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = ReadTextFileOrEmpty(m_folder / "program.err");
        return run;
    }

    SyslogCapture m_syslog;
};
} // namespace

TEST_F(HvxCliTrust, TheSignedClientAttaches)
{
    StartSim({"--state", "1"});
    const CliRun run = Run({"state"});
    // The state and the notice the agent sends with it.
    EXPECT_EQ(run.out, "Tunnel up\nCurrent State (1): Connected\nNotice (Info): Connected to gateway.test.\n")
        << run.err;
    EXPECT_EQ(run.status, 0);
}

// An install root reached through a link (a versioned folder behind its
// usual name) holds the same trust: the signed client attaches.
TEST_F(HvxCliTrust, TheSignedClientAttachesThroughALinkedInstallRoot)
{
    StartSim({"--state", "1"});
    const std::string versioned = kRoot + "-2.1";
    std::filesystem::rename(kRoot, versioned);
    ASSERT_EQ(symlink(versioned.c_str(), kRoot.c_str()), 0);
    const CliRun run = Run({"state"});
    std::filesystem::remove(kRoot);
    std::filesystem::rename(versioned, kRoot);
    EXPECT_EQ(run.out, "Tunnel up\nCurrent State (1): Connected\nNotice (Info): Connected to gateway.test.\n")
        << run.err;
    EXPECT_EQ(run.status, 0);
}

// A local policy another user could change is refused and its defaults
// apply: the user is told so, with the log record that says why, whether the
// client is then admitted (signed) or refused as an untrusted application.
TEST_F(HvxCliTrust, ARefusedLocalPolicyIsToldAsSuch)
{
    StartSim({"--state", "1"});
    const std::string policy = kRoot + "/PellionLocalPolicy.xml";
    WriteTextFile(policy, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy>\n"
                          "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n</PellionLocalPolicy>\n");
    ASSERT_EQ(chown(policy.c_str(), 4321, 4321), 0);
    const std::string told = "Notice (Warn): The local policy " + policy +
                             " was refused: another user could change it or a folder above it. Its default settings "
                             "apply; the log says why in the record \"Refused the local policy\".\n";
    const CliRun signedRun = Run({"state"});
    EXPECT_EQ(signedRun.out, told + "Tunnel up\nCurrent State (1): Connected\nNotice (Info): Connected to gateway.test.\n")
        << signedRun.err;
    EXPECT_EQ(signedRun.status, 0);

    const std::string copy = m_folder / "hvxcli";
    std::filesystem::copy_file(HVX_CLI, copy, std::filesystem::copy_options::overwrite_existing);
    const CliRun unsignedRun = RunProgram(copy);
    EXPECT_EQ(unsignedRun.out, told + kRefused) << unsignedRun.err;
    EXPECT_EQ(unsignedRun.status, 1);
    std::filesystem::remove(policy);
}

// Each refusal is named as such (not taken for an unreachable service), and
// the error record of the failed check says which of the usual causes it was.
TEST_F(HvxCliTrust, ARefusedProgramIsToldWhereToLookAndTheLogSaysWhy)
{
    StartSim({"--state", "1"});
    const std::string copy = m_folder / "hvxcli";
    const std::string anchors = kRoot + "/keychains/codesigning/";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string program;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a copy without its signature",
         [&] { std::filesystem::copy_file(HVX_CLI, copy, std::filesystem::copy_options::overwrite_existing); }, copy,
         "No signature file: " + copy + ".sig does not exist."},
        {"a copy changed after signing",
         [&] {
             std::filesystem::copy_file(HVX_CLI, copy, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::copy_file(std::string(HVX_CLI) + ".sig", copy + ".sig",
                                        std::filesystem::copy_options::overwrite_existing);
             std::ofstream(copy, std::ios::app | std::ios::binary) << '\0';
         },
         copy, "The file changed after it was signed: it does not match its signature " + copy + ".sig."},
        {"the signed program without code-signing anchors", [&] { std::filesystem::remove_all(anchors); }, HVX_CLI,
         "No code-signing anchors in " + anchors + ": no signature can be trusted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const size_t logged = m_syslog.Records().size();
        const CliRun run = RunProgram(c.program);
        EXPECT_EQ(run.out, kRefused) << run.err;
        EXPECT_EQ(run.status, 1);
        std::string errors;
        const std::vector<SyslogCapture::Record> records = m_syslog.Records();
        for (size_t i = logged; i < records.size(); ++i)
            if (records[i].severity == 3)
                errors += records[i].text + "\n";
        EXPECT_NE(errors.find("SecStaticCodeCheckValidity FAILED"), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    }
}
#endif
