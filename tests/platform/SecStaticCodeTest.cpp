/*
 * Signs small shell programs with the project's codesign script and checks what the SecStaticCode
 * calls say about them. SetUp makes one identity and installs its anchor; after that a test shapes
 * the program with MakeProgram and reads the verdict with Check or the signing details with
 * Information. The signature lives in a file beside the program, so the two can be changed apart
 * from each other. The tests use one program path, and MakeProgram must therefore run before a
 * check that expects a fresh state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SecurityFixture.h"
#include "platform/CFDate.h"

namespace {

const char* const kTeam = "TESTTEAM";
const char* const kIdentifier = "com.veltrane.tool";

class SecStaticCodeTest : public SecurityFixture {
protected:
    void SetUp() override
    {
        // The base comes first because m_temp and m_root are used below. GTEST_SKIP returns from
        // here, so without root ownership no identity is made.
        SecurityFixture::SetUp();
        if (!CanOwnAsRoot())
            GTEST_SKIP() << "the code-signing anchors must be root's (run it through ctest, in the sandbox)";
        // The identity has to exist before its anchor can be installed from the same folder.
        ASSERT_TRUE(CodeSign("identity '" + Good() + "' " + kTeam));
        ASSERT_TRUE(CodeSign("install-anchor '" + Good() + "' '" + m_root + "'"));
    }

    std::string Good() const { return m_temp / "good"; }
    std::string Program() const { return m_temp / "tool"; }

    // scripts/codesign with these arguments.
    static bool CodeSign(const std::string& arguments)
    {
        std::string output;
        const int status = RunBounded(std::string("'") + HVX_SOURCE_DIR + "/scripts/codesign' " + arguments + " 2>&1",
                                      output, 120);
        // Reported here as well as returned: MakeProgram drops the result, and a failed signing
        // still fails the test with the script's output.
        EXPECT_EQ(status, 0) << output;
        return status == 0;
    }

    // A fresh program, signed by identity (empty: not signed).
    void MakeProgram(const std::string& identity, const std::string& options = "",
                     const std::string& identifier = kIdentifier) const
    {
        // The path is reused, so an old signature would otherwise stay and a program meant to be
        // unsigned would still have one.
        std::filesystem::remove(Program() + ".sig");
        WriteTextFile(Program(), "#!/bin/sh\necho tool\n");
        chmod(Program().c_str(), 0755);
        if (!identity.empty())
            CodeSign("sign " + options + " '" + identity + "' " + identifier + " '" + Program() + "'");
    }

    static OSStatus CodeAt(const std::string& path, CFHolder<SecStaticCodeRef>& code)
    {
        CFHolder<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
            nullptr, reinterpret_cast<const UInt8*>(path.c_str()), static_cast<CFIndex>(path.size()), false));
        return SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out());
    }

    // A failure to create the code object comes back through the same status as a failed check, so
    // a caller compares one value. An empty team or identifier is one the requirement does not ask
    // for.
    static OSStatus Check(const std::string& path, const std::optional<std::string>& team,
                          const std::optional<std::string>& identifier, bool withRequirement = true)
    {
        CFHolder<SecStaticCodeRef> code;
        const OSStatus made = CodeAt(path, code);
        if (made != errSecSuccess)
            return made;
        CFHolder<SecRequirementRef> requirement;
        if (withRequirement) {
            EXPECT_EQ(HvxSecRequirementCreate({team, identifier}, requirement.out()), errSecSuccess);
        }
        return SecStaticCodeCheckValidity(code.get(),
                                          kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate,
                                          requirement.get());
    }

    // When the code object cannot be made, information is left as the caller passed it.
    static OSStatus Information(const std::string& path, CFHolder<CFDictionaryRef>& information)
    {
        CFHolder<SecStaticCodeRef> code;
        const OSStatus made = CodeAt(path, code);
        if (made != errSecSuccess)
            return made;
        return SecCodeCopySigningInformation(code.get(),
                                             kSecCSInternalInformation | kSecCSSigningInformation |
                                                 kSecCSRequirementInformation,
                                             information.out());
    }
};

TEST_F(SecStaticCodeTest, SignedProgramsVerifyAndEachFaultHasItsOwnResult)
{
    // Same team name as the good identity, but its anchor is not installed, so the case below
    // fails for its anchor and not for its team.
    const std::string other = m_temp / "other";
    ASSERT_TRUE(CodeSign("identity '" + other + "' " + kTeam));
    struct Case {
        const char* what;
        // Runs before the check of its row and rebuilds the program, so rows do not depend on
        // their order.
        std::function<void()> prepare;
        std::optional<std::string> team;
        std::optional<std::string> identifier;
        bool withRequirement;
        OSStatus expected;
    };
    const std::string good = Good();
    const std::vector<Case> cases = {
        {"signed, requirement met", [&] { MakeProgram(good); }, kTeam, kIdentifier, true, errSecSuccess},
        {"signed, no requirement", [&] { MakeProgram(good); }, {}, {}, false, errSecSuccess},
        {"signed, only the team asked", [&] { MakeProgram(good); }, kTeam, {}, true, errSecSuccess},
        {"another team", [&] { MakeProgram(good); }, "OTHERTEAM", kIdentifier, true, errSecCSReqFailed},
        {"the team in other case", [&] { MakeProgram(good); }, "testteam", kIdentifier, true, errSecCSReqFailed},
        {"another identifier", [&] { MakeProgram(good); }, kTeam, "com.veltrane.other", true, errSecCSReqFailed},
        {"a signer of another anchor", [&] { MakeProgram(other); }, kTeam, kIdentifier, true,
         errSecCSSignatureUntrusted},
        {"the intermediate left out", [&] { MakeProgram(good, "--no-intermediate"); }, kTeam, kIdentifier, true,
         errSecCSSignatureUntrusted},
        {"a changed byte",
         [&] {
             MakeProgram(good);
             // Only the program is rewritten, one letter and no change in length; the signature
             // beside it still belongs to the old text.
             WriteTextFile(Program(), "#!/bin/sh\necho Tool\n");
         },
         kTeam, kIdentifier, true, errSecCSSignatureFailed},
        {"unsigned", [&] { MakeProgram(""); }, kTeam, kIdentifier, true, errSecCSUnsigned},
        {"a signature file of another kind",
         [&] {
             MakeProgram("");
             // With a signature file present but unreadable as one, the result must differ from
             // that of an unsigned program.
             WriteTextFile(Program() + ".sig", "not a signature");
         },
         kTeam, kIdentifier, true, errSecCSSignatureInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        EXPECT_EQ(Check(Program(), c.team, c.identifier, c.withRequirement), c.expected);
    }
    EXPECT_EQ(Check((m_temp / "missing"), kTeam, kIdentifier), errSecCSStaticCodeNotFound);
}

TEST_F(SecStaticCodeTest, OnlyTheInstallsCodeSigningAnchorsAreTrusted)
{
    MakeProgram(Good());
    // Shows the program is good before the anchors move, so the refusal below can only come from
    // the move.
    ASSERT_EQ(Check(Program(), kTeam, kIdentifier), errSecSuccess);
    // The same root as a trusted anchor of the system keychain does not do.
    std::filesystem::remove_all(CodeSigningAnchors());
    MakeFolders(SystemKeychain() + "/anchors", 0755);
    std::filesystem::copy_file(Good() + "/anchor.pem", SystemKeychain() + "/anchors/code.pem");
    EXPECT_EQ(Check(Program(), kTeam, kIdentifier), errSecCSSignatureUntrusted);

    // Nor does an anchor folder others may write.
    ASSERT_TRUE(CodeSign("install-anchor '" + Good() + "' '" + m_root + "'"));
    // Trust is back with the anchor installed again, which leaves the folder's mode as the one
    // thing changed next.
    ASSERT_EQ(Check(Program(), kTeam, kIdentifier), errSecSuccess);
    chmod(CodeSigningAnchors().c_str(), 0777);
    EXPECT_EQ(Check(Program(), kTeam, kIdentifier), errSecCSSignatureUntrusted);
    // A missing anchor gives the same status; the log record tells that the folder was refused for
    // its mode.
    EXPECT_NE(Logged().find("writable by group or others"), std::string::npos);
}

TEST_F(SecStaticCodeTest, SigningInformationCarriesTheSigningTime)
{
    // The two clock readings enclose the signing, so the stamp must fall between them.
    const long long before = static_cast<long long>(std::time(nullptr));
    MakeProgram(Good());
    const long long after = static_cast<long long>(std::time(nullptr));
    CFHolder<CFDictionaryRef> information;
    ASSERT_EQ(Information(Program(), information), errSecSuccess);
    // Borrowed from the dictionary, so it is not released here and is valid while information
    // holds it.
    const auto timestamp = static_cast<CFDateRef>(CFDictionaryGetValue(information.get(), kSecCodeInfoTimestamp));
    ASSERT_NE(timestamp, nullptr);
    // Core Foundation counts seconds from the start of 2001, Unix from 1970: an absolute time of 0
    // becomes 978307200.
    const double unixTime = CFDateGetAbsoluteTime(timestamp) + kCFAbsoluteTimeIntervalSince1970;
    // One second of slack on either side: with before at 1000, a stamp of 999 still passes.
    EXPECT_GE(unixTime, before - 1);
    EXPECT_LE(unixTime, after + 1);
    EXPECT_EQ(HvxCFStringText(static_cast<CFStringRef>(CFDictionaryGetValue(information.get(), kSecCodeInfoIdentifier))),
              kIdentifier);
    EXPECT_EQ(
        HvxCFStringText(static_cast<CFStringRef>(CFDictionaryGetValue(information.get(), kSecCodeInfoTeamIdentifier))),
        kTeam);

    // Without a time the key is absent, not a zero date; the identifier still being there shows
    // that the signature was read.
    MakeProgram(Good(), "--no-time");
    CFHolder<CFDictionaryRef> untimed;
    ASSERT_EQ(Information(Program(), untimed), errSecSuccess);
    EXPECT_EQ(CFDictionaryGetValue(untimed.get(), kSecCodeInfoTimestamp), nullptr);
    EXPECT_NE(CFDictionaryGetValue(untimed.get(), kSecCodeInfoIdentifier), nullptr);

    // An unsigned program is no error for this call: it succeeds with an empty dictionary.
    MakeProgram("");
    CFHolder<CFDictionaryRef> unsigned_;
    ASSERT_EQ(Information(Program(), unsigned_), errSecSuccess);
    EXPECT_EQ(CFDictionaryGetCount(unsigned_.get()), 0);
    EXPECT_EQ(HvxSecCodeSignaturePath("/opt/veltrane/halvex/bin/tool"), "/opt/veltrane/halvex/bin/tool.sig");
}

} // namespace
