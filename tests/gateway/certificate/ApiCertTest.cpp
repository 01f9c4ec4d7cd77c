// The login's certificate doorway over the real stores of the sandbox: the
// client certificates it lists for each IKE authentication method (made by
// the openssl command and imported into the keychain stand-in), the caller's
// list filtered by store, and a local policy that takes the keychain away.
#include "gateway/ApiCert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

// Before the test helpers: <sys/mount.h> defines a BLOCK_SIZE macro.
#include "SessionKey.h"

#include "CapturingLogSink.h"
#include "SandboxGuard.h"
#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CStringUtils.h"
#include "foundation/InstallRoot.h"
#include "gateway/CertObj.h"

namespace {

class ApiCertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        ASSERT_TRUE(m_pki.Ready());
        ASSERT_TRUE(m_keys.Make());
    }
    void TearDown() override
    {
        if (m_prefs != nullptr)
            m_prefs->releaseInstance();
        if (m_paths != nullptr)
            m_paths->releaseInstance();
    }
    // The preference manager with a local policy holding elements.
    void LoadPolicy(const std::string& elements)
    {
        std::filesystem::create_directories(HvxInstallRoot() + "/vpn/profile");
        WriteTextFile(HvxInstallRoot() + "/PellionLocalPolicy.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                      "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n" +
                          elements + "</PellionLocalPolicy>\n");
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(m_paths), 0);
        ASSERT_EQ(PreferenceMgr::createSingletonInstance(m_prefs, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}), 0);
        ASSERT_EQ(m_prefs->loadPreferences("", "", true, VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE), 0);
    }
    // Certificate name of the test CA with its key, imported into the keychain.
    void Import(const std::string& name, const std::string& key, int days)
    {
        ASSERT_TRUE(m_pki.Make(name, TestCertRecipe::Leaf("/CN=" + name, "ca", TestCertificates::kClient, key, days)));
        ASSERT_TRUE(m_pki.MakePkcs12(name + ".p12", name, {"ca"}, "pw"));
        std::vector<unsigned char> bytes = m_pki.Bytes(name + ".p12");
        std::string password = "pw";
        std::string store;
        CertObj imported(bytes.data(), static_cast<unsigned>(bytes.size()), password, store, 0x540Fu);
        ASSERT_EQ(imported.m_lastResult, 0) << name;
    }
    static std::vector<std::string> Thumbprints(const std::list<CertObj*>& list)
    {
        std::vector<std::string> thumbprints;
        for (CertObj* certificate : list)
            thumbprints.push_back(certificate->getCertThumbprint());
        return thumbprints;
    }

    ScopedLogCapture m_capture;
    TestLogFront m_front;
    TestCertificates m_pki;
    SessionKey m_keys;
    CStoragePath* m_paths = nullptr;
    PreferenceMgr* m_prefs = nullptr;
};
} // namespace

// The key type the IKE method needs filters the list; any other method
// lists both, ECDSA first; an expired certificate is never listed. The list
// is what a caller then narrows by store, and what remembered thumbprints
// are checked against, letter for letter.
TEST_F(ApiCertTest, ClientCertificatesByMethodAndStore)
{
    ASSERT_TRUE(m_pki.Make("ca", TestCertRecipe::Ca("/CN=Client CA")));
    Import("ec", "ec:P-256", 30);
    Import("rsa", "rsa:2048", 30);
    Import("expired", "ec:P-256", -1);
    const std::string ec = m_pki.Thumbprint("ec");
    const std::string rsa = m_pki.Thumbprint("rsa");

    ApiCert api;
    struct Row {
        USER_AUTH_METHOD method;
        std::vector<std::string> listed;
    } rows[] = {
        {static_cast<USER_AUTH_METHOD>(3), {rsa}},
        {static_cast<USER_AUTH_METHOD>(4), {ec}},
        {static_cast<USER_AUTH_METHOD>(0), {ec, rsa}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        m_capture->Clear();
        const std::list<CertObj*> list = api.getCertList(nullptr, "Login", PROTOCOL_TYPE_SSL, row.method, false);
        EXPECT_EQ(Thumbprints(list), row.listed);
        EXPECT_TRUE(m_capture->Contains("Number of certificates found in user stores: " +
                                        std::to_string(row.listed.size())))
            << m_capture->All();
    }

    std::list<CertObj*> list = api.getCertList(nullptr, "All", PROTOCOL_TYPE_SSL, static_cast<USER_AUTH_METHOD>(0), false);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(api.isClientThumbprintValid(rsa));
    EXPECT_FALSE(api.isClientThumbprintValid(CStringUtils::toLower(rsa)));
    EXPECT_FALSE(api.isClientThumbprintValid(m_pki.Thumbprint("expired")));

    // Keychain certificates are the user's: "Machine" keeps them, "User" drops them.
    EXPECT_EQ(ApiCert::RemoveCertOfType("Machine", list), 0);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(ApiCert::RemoveCertOfType("Elsewhere", list), CERTIFICATE_ERROR_BAD_PARAMETER);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(ApiCert::RemoveCertOfType("User", list), 0);
    EXPECT_TRUE(list.empty());

    CertObj* chosen = nullptr;
    EXPECT_EQ(api.PromptUserToSelectCert(chosen), GLOBAL_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(chosen, nullptr);
}

// A local policy that excludes the keychain leaves no store to import a
// trusted server certificate into nor to find one in: the warning says so,
// the import fails and nothing is found.
TEST_F(ApiCertTest, KeychainExcludedByLocalPolicy)
{
    ASSERT_TRUE(m_pki.Make("server", TestCertRecipe::Leaf("/CN=gw.test", "", TestCertificates::Server("gw.test"))));
    LoadPolicy("<ExcludeMacNativeCertStore>true</ExcludeMacNativeCertStore>\n");
    ApiCert api;
    EXPECT_TRUE(m_capture->Contains("No certificate store available for server certificate import.Untrusted server "
                                    "certificatre import feature will not function."))
        << m_capture->All();
    EXPECT_TRUE(m_capture->Contains("No certificate store available to find imported server certificate."));
    EXPECT_EQ(api.ServerCertImportStoreForTesting(), 0u);
    EXPECT_NE(api.ImportServerCert(m_pki.Der("server")), 0);
    EXPECT_FALSE(api.FindServerCert(m_pki.Der("server")));

    // With the keychain in use the same certificate goes in and is found.
    m_prefs->releaseInstance();
    m_prefs = nullptr;
    m_paths->releaseInstance();
    m_paths = nullptr;
    LoadPolicy("");
    ApiCert open;
    EXPECT_EQ(open.ServerCertImportStoreForTesting(), ApiCert::sm_serverCertImportStoreList);
    EXPECT_EQ(open.ImportServerCert(m_pki.Der("server")), 0);
    EXPECT_TRUE(open.FindServerCert(m_pki.Der("server")));
    EXPECT_FALSE(open.FindServerCert({}));
}
