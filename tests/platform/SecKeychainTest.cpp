/*
 * Exercises keychains kept as folders of certificate and key files: finding identities by domain,
 * importing PKCS #12 files, adding, searching and deleting items, and refusing folders or keys
 * whose mode, owner or kind is wrong. Tests either place files directly with PlaceItem or go
 * through Import, then query and compare the DER bytes found with those of the test certificates.
 * Results are checked on disk and in the log as well as by status code. SetUp makes the
 * certificates first, since everything else refers to them by name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SecurityFixture.h"

namespace {

using Ders = std::vector<std::vector<unsigned char>>;

// Prepares one CA and four client certificates issued by it. They exist only as test files at
// first; a test decides which of them enter a keychain.
class SecKeychainTest : public SecurityFixture {
protected:
    void SetUp() override
    {
        // The base fixture must be ready before Make is used, and the CA must exist before the
        // leaves it issues.
        SecurityFixture::SetUp();
        ASSERT_TRUE(Make("ca", TestCertRecipe::Ca("/CN=Keychain Test CA")));
        for (const char* name : {"alice", "bob", "token", "system"})
            ASSERT_TRUE(Make(name, TestCertRecipe::Leaf(std::string("/CN=") + name, "ca", TestCertificates::kClient)));
    }

    // Imports the PKCS #12 file into the login keychain.
    OSStatus Import(const std::string& file, const char* password, CFArrayRef* items = nullptr) const
    {
        const std::vector<unsigned char> bytes = m_pki.Bytes(file);
        CFHolder<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
        // The password is read as Latin-1, in which every byte is a valid character, so creating
        // the string cannot fail on its encoding.
        CFHolder<CFStringRef> passphrase(CFStringCreateWithCString(nullptr, password, kCFStringEncodingISOLatin1));
        // The key is asked to be permanent, so that it is stored in the keychain, and sensitive.
        SecKeyImportExportParameters parameters = {0, 0, passphrase.get(), nullptr, nullptr, nullptr,
                                                   CSSM_KEYUSE_ANY, CSSM_KEYATTR_PERMANENT | CSSM_KEYATTR_SENSITIVE};
        SecExternalFormat format = kSecFormatPKCS12;
        SecExternalItemType type = kSecItemTypeAggregate;
        CFHolder<SecKeychainRef> login;
        EXPECT_EQ(SecKeychainCopyDefault(login.out()), errSecSuccess);
        // The status is returned unchecked because some tests expect the import to fail. When
        // items is given, the caller owns the array it receives.
        return SecKeychainItemImport(data.get(), CFSTR("p12"), &format, &type, 0, &parameters, login.get(), items);
    }

    // Masks off the file type and keeps the permission, setuid, setgid and sticky bits, so a
    // regular file's 0100600 compares as 0600. stat follows links, so a link reports its target's
    // mode.
    static mode_t ModeOf(const std::string& path)
    {
        struct stat info{};
        stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
};

TEST_F(SecKeychainTest, IdentitiesOfTheUserSystemAndTokenKeychainsEnumerateEachOnce)
{
    if (!CanOwnAsRoot())
        GTEST_SKIP() << "the system keychain must be root's (run it through ctest, in the sandbox)";
    PlaceItem(UserKeychain("login"), "alice", "alice");
    // A bare item is a certificate without its key. It shows up when certificates are asked for
    // but not when identities are.
    PlaceItem(UserKeychain("login"), "ca", "ca", /*bare=*/true);
    PlaceItem(SystemKeychain(), "system", "system", false, 0755);
    // One smart card seen by two token drivers and by the dynamic keychain.
    PlaceItem(UserKeychain("tokens/reader1"), "card", "token");
    // The same certificate lies in three places. The token search must report it once although two
    // readers hold it, and the dynamic domain must report it as well.
    PlaceItem(UserKeychain("tokens/reader2"), "card", "token");
    PlaceItem(UserKeychain("dynamic/card"), "card", "token");

    Ders found;
    ASSERT_EQ(FindInDomain(kSecPreferencesDomainUser, true, found), errSecSuccess);
    EXPECT_EQ(found, Ders{Der("alice")}) << "a certificate without a key is no identity";
    ASSERT_EQ(FindInDomain(kSecPreferencesDomainUser, false, found), errSecSuccess);
    EXPECT_EQ(found, (Ders{Der("alice"), Der("ca")}));
    ASSERT_EQ(FindInDomain(kSecPreferencesDomainSystem, true, found), errSecSuccess);
    EXPECT_EQ(found, Ders{Der("system")});
    // The null search list combined with the token flag looks at the token keychains; the same
    // call without the flag, further down, looks at the login keychain.
    ASSERT_EQ(Find(nullptr, true, found, /*tokens=*/true), errSecSuccess);
    EXPECT_EQ(found, Ders{Der("token")});
    ASSERT_EQ(FindInDomain(kSecPreferencesDomainDynamic, true, found), errSecSuccess);
    EXPECT_EQ(found, Ders{Der("token")}) << "the same certificate, so the token store drops one";
    // Without a query's search list: the default (login) keychain.
    ASSERT_EQ(Find(nullptr, true, found), errSecSuccess);
    EXPECT_EQ(found, Ders{Der("alice")});

    CFHolder<CFArrayRef> common;
    // The common domain is supported but holds no keychains, so the result is success with an
    // empty list and not an error.
    ASSERT_EQ(SecKeychainCopyDomainSearchList(kSecPreferencesDomainCommon, common.out()), errSecSuccess);
    EXPECT_EQ(CFArrayGetCount(common.get()), 0);
    // None of these lookups may leave a log record, since refusals are what the later tests look
    // for there.
    EXPECT_EQ(Logged(), "");
}

TEST_F(SecKeychainTest, EmptyOrMissingKeychainsFindNothing)
{
    Ders found;
    EXPECT_EQ(FindInDomain(kSecPreferencesDomainUser, true, found), errSecItemNotFound);
    EXPECT_EQ(Find(nullptr, true, found, /*tokens=*/true), errSecItemNotFound);
    CFHolder<CFArrayRef> dynamic;
    ASSERT_EQ(SecKeychainCopyDomainSearchList(kSecPreferencesDomainDynamic, dynamic.out()), errSecSuccess);
    EXPECT_EQ(CFArrayGetCount(dynamic.get()), 0);
    // A certificate alone still leaves no identity, so the status is the same as for a missing
    // keychain.
    PlaceItem(UserKeychain("login"), "ca", "ca", /*bare=*/true);
    EXPECT_EQ(FindInDomain(kSecPreferencesDomainUser, true, found), errSecItemNotFound);
}

TEST_F(SecKeychainTest, Pkcs12FromOpensslImportsIntoTheLoginKeychainAsAnIdentity)
{
    // The bundle carries alice's certificate and key plus the CA certificate, which explains the
    // two items below: the identity first, then the bare certificate.
    ASSERT_TRUE(m_pki.MakePkcs12("alice.p12", "alice", {"ca"}, "s3cret"));
    CFHolder<CFArrayRef> items;
    ASSERT_EQ(Import("alice.p12", "s3cret", items.out()), errSecSuccess);
    ASSERT_EQ(CFArrayGetCount(items.get()), 2);
    // Borrowed from items, which must stay alive until the comparison with the second import.
    const CFTypeRef first = CFArrayGetValueAtIndex(items.get(), 0);
    ASSERT_EQ(CFGetTypeID(first), SecIdentityGetTypeID());
    EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(items.get(), 1)), SecCertificateGetTypeID());

    Ders found;
    ASSERT_EQ(FindInDomain(kSecPreferencesDomainUser, true, found), errSecSuccess);
    EXPECT_EQ(found, Ders{Der("alice")});
    ASSERT_EQ(FindInDomain(kSecPreferencesDomainUser, false, found), errSecSuccess);
    EXPECT_EQ(found.size(), 2u) << "the file's CA certificate becomes an item too";

    // The key at rest: 0600 in 0700 folders.
    const std::string login = UserKeychain("login");
    EXPECT_EQ(ModeOf(login), 0700u);
    EXPECT_EQ(ModeOf(login + "/keys"), 0700u);
    size_t keys = 0;
    for (const auto& entry : std::filesystem::directory_iterator(login + "/keys")) {
        EXPECT_EQ(ModeOf(entry.path()), 0600u);
        ++keys;
    }
    // Only alice has a key in the bundle; the CA certificate must not bring one along.
    EXPECT_EQ(keys, 1u);

    // Importing again keeps what is there.
    CFHolder<CFArrayRef> again;
    // A repeated import succeeds and returns an equal identity, unlike adding a single certificate
    // twice, which reports a duplicate.
    ASSERT_EQ(Import("alice.p12", "s3cret", again.out()), errSecSuccess);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(again.get(), 0), first));
    ASSERT_EQ(FindInDomain(kSecPreferencesDomainUser, false, found), errSecSuccess);
    EXPECT_EQ(found.size(), 2u);
    // The import password must not reach the log.
    EXPECT_EQ(Logged().find("s3cret"), std::string::npos);
}

TEST_F(SecKeychainTest, ImportsThatCannotBeReadStoreNothing)
{
    ASSERT_TRUE(m_pki.MakePkcs12("bob.p12", "bob", {}, "right"));
    m_pki.WriteText("junk.p12", "not a PKCS #12 file");
    // The two failures stay distinct: a readable bundle with the wrong password is an
    // authentication failure, while bytes that are no bundle are a decoding failure.
    EXPECT_EQ(Import("bob.p12", "wrong"), errSecAuthFailed);
    EXPECT_EQ(Import("junk.p12", "right"), errSecDecode);
    // Not even the folder for certificates may be left behind by a failed import.
    EXPECT_FALSE(std::filesystem::exists(UserKeychain("login") + "/certs"));
    // The same file imports with the right password, so the earlier refusal was due to the
    // password alone.
    EXPECT_EQ(Import("bob.p12", "right"), errSecSuccess);
}

TEST_F(SecKeychainTest, CertificatesAreAddedOnceAndFoundBySearch)
{
    CFHolder<SecKeychainRef> login;
    ASSERT_EQ(SecKeychainCopyDefault(login.out()), errSecSuccess);
    const std::vector<unsigned char> der = Der("bob");
    CFHolder<SecCertificateRef> certificate = Certificate("bob");
    EXPECT_EQ(SecCertificateAddToKeychain(certificate.get(), login.get()), errSecSuccess);
    // A null keychain means the default one, so this finds the certificate just added to login.
    EXPECT_EQ(SecCertificateAddToKeychain(certificate.get(), nullptr), errSecDuplicateItem);

    CFHolder<SecKeychainSearchRef> search;
    ASSERT_EQ(SecKeychainSearchCreateFromAttributes(login.get(), kSecCertificateItemClass, nullptr, search.out()),
              errSecSuccess);
    CFHolder<SecKeychainItemRef> item;
    ASSERT_EQ(SecKeychainSearchCopyNext(search.get(), item.out()), errSecSuccess);
    SecItemClass itemClass = 0;
    uint32_t length = 0;
    void* content = nullptr;
    // The content is allocated for the caller and must be handed back with
    // SecKeychainItemFreeContent once it has been compared.
    ASSERT_EQ(SecKeychainItemCopyContent(item.get(), &itemClass, nullptr, &length, &content), errSecSuccess);
    EXPECT_EQ(itemClass, kSecCertificateItemClass);
    EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char*>(content),
                                         static_cast<unsigned char*>(content) + length),
              der);
    SecKeychainItemFreeContent(nullptr, content);
    CFHolder<SecKeychainItemRef> end;
    // Only one certificate was stored, so the second step ends the search. The earlier duplicate
    // attempt must not have added another.
    EXPECT_EQ(SecKeychainSearchCopyNext(search.get(), end.out()), errSecItemNotFound);
}

TEST_F(SecKeychainTest, DeletingAnIdentityDeletesItsPrivateKey)
{
    ASSERT_TRUE(m_pki.MakePkcs12("alice.p12", "alice", {}, "pw"));
    CFHolder<CFArrayRef> items;
    ASSERT_EQ(Import("alice.p12", "pw", items.out()), errSecSuccess);
    CFHolder<SecCertificateRef> certificate;
    ASSERT_EQ(SecIdentityCopyCertificate(static_cast<SecIdentityRef>(CFArrayGetValueAtIndex(items.get(), 0)),
                                         certificate.out()),
              errSecSuccess);
    // Deletion is asked for through the certificate, yet the matching key file must go too, or a
    // private key would stay on disk with nothing referring to it.
    EXPECT_EQ(SecKeychainItemDelete(certificate.get()), errSecSuccess);
    const std::string login = UserKeychain("login");
    // is_empty throws for a missing path, so this also expects the emptied folders to remain.
    EXPECT_TRUE(std::filesystem::is_empty(login + "/keys"));
    EXPECT_TRUE(std::filesystem::is_empty(login + "/certs"));
    Ders found;
    EXPECT_EQ(FindInDomain(kSecPreferencesDomainUser, false, found), errSecItemNotFound);

    // A certificate made from bytes is no keychain item.
    CFHolder<SecCertificateRef> loose = Certificate("alice");
    EXPECT_EQ(SecKeychainItemDelete(loose.get()), errSecInvalidItemRef);
}

TEST_F(SecKeychainTest, UnsafeFoldersAndKeyFilesAreRefusedWithALogRecord)
{
    struct Case {
        const char* what;
        // Damages a keychain that was valid until then; the argument is the login keychain's
        // folder.
        std::function<void(const std::string& login)> spoil;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"key readable by others", [](const std::string& login) { chmod((login + "/keys/alice.key").c_str(), 0644); },
         "open to group or others"},
        {"keys folder open", [](const std::string& login) { chmod((login + "/keys").c_str(), 0755); },
         "open to group or others"},
        {"keychain folder open", [](const std::string& login) { chmod(login.c_str(), 0750); },
         "open to group or others"},
        {"folder above writable by others",
         [](const std::string& login) { chmod((login + "/..").c_str(), 0777); }, "writable by group or others"},
        {"key a symbolic link",
         [](const std::string& login) {
             // The real key is moved and a link put in its place, so the content stays right and
             // the link itself is the only fault.
             ASSERT_EQ(rename((login + "/keys/alice.key").c_str(), (login + "/alice.key").c_str()), 0);
             ASSERT_EQ(symlink((login + "/alice.key").c_str(), (login + "/keys/alice.key").c_str()), 0);
         },
         "symbolic link"},
        {"key of another certificate",
         [this](const std::string& login) { CopyFile("bob.key", login + "/keys/alice.key", 0600); },
         "not the key of its certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from a fresh keychain, so that damage from the case before cannot cause
        // the refusal.
        std::filesystem::remove_all(m_home + "/.veltrane");
        PlaceItem(UserKeychain("login"), "alice", "alice");
        Ders found;
        // The keychain must work before it is spoiled; otherwise the refusal below could have
        // another cause.
        ASSERT_EQ(FindInDomain(kSecPreferencesDomainUser, true, found), errSecSuccess);
        c.spoil(UserKeychain("login"));
        EXPECT_EQ(FindInDomain(kSecPreferencesDomainUser, true, found), errSecInvalidKeychain);
        EXPECT_NE(Logged().find(c.logged), std::string::npos) << Logged();
    }
}

TEST_F(SecKeychainTest, KeychainsOfAnotherOwnerAreRefused)
{
    PlaceItem(UserKeychain("login"), "alice", "alice");
    // Adding to the current user id gives a different owner, and a group of -1 leaves the group
    // alone. Giving files away normally takes root, hence the skip.
    if (chown((UserKeychain("login") + "/keys/alice.key").c_str(), getuid() + 4242, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    Ders found;
    EXPECT_EQ(FindInDomain(kSecPreferencesDomainUser, true, found), errSecInvalidKeychain);
    EXPECT_NE(Logged().find("not owned by the keychain's owner"), std::string::npos);
}

TEST_F(SecKeychainTest, SystemKeychainWritableByOthersIsRefused)
{
    if (!CanOwnAsRoot())
        GTEST_SKIP() << "the system keychain must be root's (run it through ctest, in the sandbox)";
    // 0755 is accepted here although the login keychain is refused with it: others may read the
    // system keychain but not write to it.
    PlaceItem(SystemKeychain(), "system", "system", false, 0755);
    Ders found;
    ASSERT_EQ(FindInDomain(kSecPreferencesDomainSystem, true, found), errSecSuccess);
    // 0775 adds only write permission for the group, which is enough for a refusal.
    chmod(SystemKeychain().c_str(), 0775);
    EXPECT_EQ(FindInDomain(kSecPreferencesDomainSystem, true, found), errSecInvalidKeychain);
    EXPECT_NE(Logged().find("writable by group or others"), std::string::npos);
}

TEST_F(SecKeychainTest, KeychainsOpenByPathAndTellTheirPath)
{
    CFHolder<SecKeychainRef> login;
    ASSERT_EQ(SecKeychainCopyDefault(login.out()), errSecSuccess);
    char path[1025];
    // Goes in as the buffer size and comes back as the path's length without the terminator.
    uint32_t length = sizeof(path);
    ASSERT_EQ(SecKeychainGetPath(login.get(), &length, path), errSecSuccess);
    EXPECT_EQ(std::string(path), HvxSecLoginKeychainPath(m_home));
    EXPECT_EQ(length, std::string(path).size());
    uint32_t tooShort = 8;
    EXPECT_EQ(SecKeychainGetPath(login.get(), &tooShort, path), errSecBufferTooSmall);

    CFHolder<SecKeychainRef> opened;
    ASSERT_EQ(SecKeychainOpen(HvxSecLoginKeychainPath(m_home).c_str(), opened.out()), errSecSuccess);
    // Opening by path gives a reference equal to the default keychain, so keychains are compared
    // with CFEqual and not by pointer.
    EXPECT_TRUE(CFEqual(opened.get(), login.get()));
    CFHolder<SecKeychainRef> sideways;
    // The path starts inside the keychains folder but climbs out of it through "..", so it is
    // refused as a bad parameter.
    EXPECT_EQ(SecKeychainOpen((m_home + "/.veltrane/keychains/../../elsewhere").c_str(), sideways.out()), errSecParam);

    // An unsafe folder does not open.
    PlaceItem(UserKeychain("login"), "alice", "alice");
    // The path opened successfully above; now that the folder is readable by others the same call
    // must fail.
    chmod(UserKeychain("login").c_str(), 0755);
    CFHolder<SecKeychainRef> unsafe;
    EXPECT_EQ(SecKeychainOpen(HvxSecLoginKeychainPath(m_home).c_str(), unsafe.out()), errSecInvalidKeychain);
}

} // namespace
