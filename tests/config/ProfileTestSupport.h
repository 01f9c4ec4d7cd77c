#pragma once
// Shared pieces of the client-profile tests: a private install root whose
// profile folders the test fills, and reading a profile text through the real
// profile reader.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "config/CStoragePath.h"
#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/XmlParser.h"
#include "config/XmlProfMgr.h"
#include "foundation/InstallRoot.h"

// What the reader made of one profile text.
struct ParsedProfile {
    long result = 0;
    std::unique_ptr<HostInitSettings> settings;
    std::list<HostProfile> hosts;
};

inline ParsedProfile ParseProfile(const std::string& xml)
{
    XmlProfMgr reader;
    ParsedProfile parsed;
    parsed.result = XmlParser(&reader, true).parseXml(xml);
    parsed.settings.reset(reader.takeHostInitSettings());
    parsed.hosts = reader.takeHostProfiles();
    return parsed;
}

// A profile whose ClientInitialization section is body.
inline std::string ProfileWithSection(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n" + body +
           "\n</ClientInitialization>\n</Profile>\n";
}

// The install root moved to a private folder for the test, with the storage
// paths made there; the profile folders start empty.
class ProfileFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(root.path().empty());
        HvxSetInstallRootForTesting(root.path());
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
        userFolder = root.path() + "/vpn/profile/";
        managementFolder = userFolder + "mgmttun/";
        std::filesystem::create_directories(managementFolder);
    }
    void TearDown() override
    {
        if (paths != nullptr)
            paths->releaseInstance();
        HvxSetInstallRootForTesting("");
    }

    // Copies tests/fixtures/profiles/<fixture> to the user profile folder (or
    // to folder) under name.
    std::string AddFixture(const std::string& fixture, const std::string& name = "", std::string folder = "")
    {
        if (folder.empty())
            folder = userFolder;
        const std::string target = folder + (name.empty() ? fixture : name);
        std::filesystem::copy_file(std::string(HVX_FIXTURES_DIR) + "/profiles/" + fixture, target,
                                   std::filesystem::copy_options::overwrite_existing);
        return target;
    }
    std::string AddProfile(const std::string& name, const std::string& text)
    {
        WriteFile(userFolder + name, text);
        return userFolder + name;
    }
    // Moves the file's modification time by whole seconds.
    static void ShiftModificationTime(const std::string& path, int seconds)
    {
        const auto now = std::filesystem::last_write_time(path);
        std::filesystem::last_write_time(path, now + std::chrono::seconds(seconds));
    }

    ScopedLogCapture capture;
    TestLogFront front;
    ScopedTempDir root;
    CStoragePath* paths = nullptr;
    std::string userFolder;
    std::string managementFolder;
};
