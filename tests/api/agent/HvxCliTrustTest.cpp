// The trusted-application check of attach with the real hvxcli: the build
// signs it, and with the build's code-signing anchor installed it attaches
// under the default local policy; a copy without its signature is refused.
#include <gtest/gtest.h>

#include "CodesignScript.h"
#include "HvxCliTestSupport.h"

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI) && defined(HVX_CODESIGN_IDENTITY)
using hvxclitest::CliRun;
using hvxclitest::kRoot;
using hvxclitest::Quote;

namespace {
class HvxCliTrust : public hvxclitest::HvxCliTest {
protected:
    void SetUp() override
    {
        // No local policy: the default admits trusted applications only.
        std::filesystem::remove(kRoot + "/PellionLocalPolicy.xml");
        ASSERT_EQ(codesign::InstallAnchor(HVX_CODESIGN_IDENTITY, kRoot), "");
    }
};
} // namespace

TEST_F(HvxCliTrust, TheSignedClientAttachesAndAnUnsignedCopyIsRefused)
{
    StartSim({"--state", "1"});
    const CliRun signedRun = Run({"state"});
    // The state and the notice the agent sends with it.
    EXPECT_EQ(signedRun.out, "Tunnel up\nCurrent State (1): Connected\nNotice (Info): Connected to gateway.test.\n")
        << signedRun.err;
    EXPECT_EQ(signedRun.status, 0);

    const std::string copy = m_folder / "hvxcli";
    std::filesystem::copy_file(HVX_CLI, copy);
    std::string out;
    const int status = RunBounded(Quote(copy) + " state 2>" + Quote(m_folder / "copy.err") + " </dev/null", out, 60);
    EXPECT_NE(out.find("Application did not meet code signing requirements."), std::string::npos)
        << out << ReadTextFileOrEmpty(m_folder / "copy.err");
    EXPECT_EQ(out.find("Connected"), std::string::npos) << out;
    EXPECT_NE(status, 0);
    // The refusal is named as the reason, not taken for an unreachable service.
    EXPECT_NE(out.find("Attach refused: Application did not meet code signing requirements.\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Failed to contact vpn service"), std::string::npos) << out;
}
#endif
