/*
 * Gives each test its own folder tree and points the Security functions at it, so queries run
 * against files the test has placed there. SetUp makes the two roots, redirects the lookups to
 * them and swaps the log sink; TearDown puts the sink back and resets the roots. Between the two,
 * a test makes certificates in m_pki, copies them into keychain or anchor folders with PlaceItem
 * and PlaceAnchor, and reads them back through Find or FindInDomain as DER bytes, which it can
 * compare with Der.
 */
#pragma once
// What the tests of the Security stand-in share: a private home and install
// root (the keychain folders under them), certificates made by openssl, a
// capture of the records the stand-in writes, and small holders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "platform/Security.h"
#include "platform/os_log.h"

// Releases a CoreFoundation-style reference when it goes.
template <typename T>
class CFHolder {
public:
    CFHolder() = default;
    // Takes over the caller's reference without retaining it, which suits the results of Create
    // and Copy functions. A borrowed reference must be retained first.
    explicit CFHolder(T ref) : m_ref(ref) {}
    ~CFHolder()
    {
        if (m_ref != nullptr)
            CFRelease(m_ref);
    }
    // The source is emptied so that only one of the two holders releases the reference.
    CFHolder(CFHolder&& other) noexcept : m_ref(other.m_ref) { other.m_ref = nullptr; }
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
    T get() const { return m_ref; }
    // For functions that hand back a reference through a pointer. Use it on an empty holder:
    // whatever was held is overwritten without being released.
    T* out() { return &m_ref; }

private:
    T m_ref = nullptr;
};

// Every record the stand-in writes, as text.
class SecurityLogCapture : public IOsLogSink {
public:
    bool IsEnabled(os_log_type_t) override { return true; }
    void Write(const std::string&, const std::string&, os_log_type_t, const char* text) override
    {
        // Records may come from threads other than the test's, so writing and reading the text
        // share this lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text += std::string(text) + "\n";
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

class SecurityFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here ends SetUp, and GoogleTest then skips the test body but still
        // runs TearDown.
        ASSERT_TRUE(m_pki.Ready());
        m_home = m_temp / "home";
        m_root = m_temp / "halvex";
        ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m_root.c_str(), 0755), 0);
        // Only the two roots exist so far. The keychain folders under them appear when PlaceItem
        // or PlaceAnchor makes them, so a test can also see what happens without them.
        HvxSecSetRootsForTesting(m_home, m_root);
        m_capture = std::make_shared<SecurityLogCapture>();
        m_previousSink = os_log_set_sink(m_capture);
    }
    void TearDown() override
    {
        // Without a capture, SetUp stopped before it replaced the sink, and m_previousSink holds
        // nothing to put back.
        if (m_capture)
            os_log_set_sink(m_previousSink);
        HvxSecSetRootsForTesting("", "");
    }

    // The system keychain and the code-signing anchors must be root's.
    static bool CanOwnAsRoot() { return geteuid() == 0; }

    std::string UserKeychain(const std::string& relative) const { return m_home + "/.veltrane/keychains/" + relative; }
    std::string SystemKeychain() const { return m_root + "/keychains/system"; }
    std::string CodeSigningAnchors() const { return m_root + "/keychains/codesigning"; }

    // Makes folder and the folders above it that are missing, with mode.
    static void MakeFolders(const std::string& folder, mode_t mode)
    {
        std::filesystem::path path;
        // Goes from the top down: "/a/b" gives "/", "/a" and "/a/b" in turn.
        for (const auto& part : std::filesystem::path(folder)) {
            path /= part;
            // The chmod undoes what the umask took from mkdir's mode: under 077, 0755 would end as
            // 0700. Folders that were already there fail the mkdir and keep their mode.
            if (mkdir(path.c_str(), mode) == 0)
                chmod(path.c_str(), mode);
        }
    }
    void CopyFile(const std::string& from, const std::string& to, mode_t mode) const
    {
        // Placing an item again under the same name replaces its file. This overload throws when
        // the copy fails, which fails the test.
        std::filesystem::copy_file(m_pki.Path(from), to, std::filesystem::copy_options::overwrite_existing);
        // Set explicitly, so the mode depends neither on the source file nor on a file that was
        // overwritten.
        chmod(to.c_str(), mode);
    }
    // Stores certificate name of the PKI (with its key unless bare) as item
    // item of the keychain folder keychain, the way an administrator would.
    void PlaceItem(const std::string& keychain, const std::string& item, const std::string& name, bool bare = false,
                   mode_t folderMode = 0700) const
    {
        MakeFolders(keychain + "/certs", folderMode);
        // MakeFolders leaves an existing folder's mode alone, so the keychain folder itself is set
        // here; a second call with another folderMode therefore takes effect on it.
        chmod(keychain.c_str(), folderMode);
        CopyFile(name + ".pem", keychain + "/certs/" + item + ".pem", 0644);
        // A bare item only skips the key. A key placed earlier under the same item name stays and
        // would still sit beside the new certificate.
        if (!bare) {
            MakeFolders(keychain + "/keys", 0700);
            CopyFile(name + ".key", keychain + "/keys/" + item + ".key", 0600);
        }
    }
    // A certificate file of the PKI placed in a folder of anchors.
    void PlaceAnchor(const std::string& folder, const std::string& name) const
    {
        MakeFolders(folder, 0755);
        CopyFile(name + ".pem", folder + "/" + name + ".pem", 0644);
    }

    bool Make(const std::string& name, const TestCertRecipe& recipe) { return m_pki.Make(name, recipe); }

    // The identities (or certificates) a query finds in keychains, or the
    // failure.
    OSStatus Find(CFTypeRef keychains, bool identities, std::vector<std::vector<unsigned char>>& ders,
                  bool tokens = false) const
    {
        // Cleared first, so a failing query leaves the list empty instead of holding an earlier
        // call's results.
        ders.clear();
        const void* keys[4] = {kSecClass, kSecReturnRef, kSecMatchLimit, nullptr};
        const void* values[4] = {identities ? kSecClassIdentity : kSecClassCertificate, kCFBooleanTrue,
                                 kSecMatchLimitAll, nullptr};
        // The fourth slot counts only when a branch below fills it; otherwise its nulls stay out
        // of the dictionary. Given keychains win over tokens, which is then ignored.
        CFIndex count = 3;
        if (keychains != nullptr) {
            keys[3] = kSecMatchSearchList;
            values[3] = keychains;
            count = 4;
        } else if (tokens) {
            keys[3] = kSecAttrAccessGroup;
            values[3] = kSecAttrAccessGroupToken;
            count = 4;
        }
        CFHolder<CFDictionaryRef> query(CFDictionaryCreate(nullptr, keys, values, count,
                                                           &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks));
        CFHolder<CFTypeRef> result;
        const OSStatus status = SecItemCopyMatching(query.get(), result.out());
        if (status != errSecSuccess)
            return status;
        // The cast relies on kSecMatchLimitAll, which makes the result an array even for a single
        // match.
        const auto array = static_cast<CFArrayRef>(result.get());
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
            CFTypeRef item = CFArrayGetValueAtIndex(array, i);
            SecCertificateRef certificate = nullptr;
            // The array owns its items. Copying an identity's certificate yields a new reference
            // and the other branch retains the item, so both leave exactly one for the CFRelease
            // below.
            if (CFGetTypeID(item) == SecIdentityGetTypeID())
                EXPECT_EQ(SecIdentityCopyCertificate(static_cast<SecIdentityRef>(item), &certificate), errSecSuccess);
            else
                certificate = static_cast<SecCertificateRef>(CFRetain(item));
            CFHolder<CFDataRef> der(SecCertificateCopyData(certificate));
            ders.emplace_back(CFDataGetBytePtr(der.get()), CFDataGetBytePtr(der.get()) + CFDataGetLength(der.get()));
            CFRelease(certificate);
        }
        return errSecSuccess;
    }
    OSStatus FindInDomain(SecPreferencesDomain domain, bool identities,
                          std::vector<std::vector<unsigned char>>& ders) const
    {
        CFHolder<CFArrayRef> list;
        const OSStatus status = SecKeychainCopyDomainSearchList(domain, list.out());
        // When the search list itself can't be had, Find is not reached and ders keeps its earlier
        // contents.
        return status != errSecSuccess ? status : Find(list.get(), identities, ders);
    }

    std::vector<unsigned char> Der(const std::string& name) const { return m_pki.Der(name); }
    // A certificate object of certificate name of the PKI.
    CFHolder<SecCertificateRef> Certificate(const std::string& name) const
    {
        const std::vector<unsigned char> der = Der(name);
        CFHolder<CFDataRef> data(CFDataCreate(nullptr, der.data(), static_cast<CFIndex>(der.size())));
        CFHolder<SecCertificateRef> certificate(SecCertificateCreateWithData(nullptr, data.get()));
        // Does not stop the test, so a caller may receive an empty holder after this failure.
        EXPECT_NE(certificate.get(), nullptr) << name;
        return certificate;
    }
    // Needs a completed SetUp, which creates the capture; the text covers everything logged since
    // then.
    std::string Logged() const { return m_capture->Text(); }

    TestCertificates m_pki;
    ScopedTempDir m_temp;
    std::string m_home;
    std::string m_root;

private:
    std::shared_ptr<SecurityLogCapture> m_capture;
    std::shared_ptr<IOsLogSink> m_previousSink;
};
