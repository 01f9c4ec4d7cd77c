/*
 * Reads, adds and removes the certificates and private keys of one folder on disk. Reads of
 * certificates and revocation lists share ReadPemFiles, which checks the folder, lists its names
 * and passes each file that OpenChecked accepts to an OpenSSL PEM parser. A certificate and its
 * key belong together by sharing a file name stem. AddItem stores the certificate before the key,
 * and RemoveItem goes the other way round. The object holds only paths, owner and privacy flag, so
 * each call looks at the disk afresh; reads do not check the folders above their own, so Check
 * comes first.
 */
#include "platform/CKeychainFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/CAtomicFile.h"
#include "platform/CScopedFd.h"
#include "platform/PosixFile.h"
#include "platform/SecRuntime.h"

namespace {

// Larger than any certificate, key or bundle of anchors a keychain holds.
constexpr size_t kMaxFileSize = 4 * 1024 * 1024;

const char* const kCertsFolder = "certs";
const char* const kKeysFolder = "keys";
const char* const kCertSuffix = ".pem";
const char* const kCrlSuffix = ".crl";
const char* const kKeySuffix = ".key";

// Keys are stored without a password; one that asks for one is not ours.
int NoPassword(char*, int, int, void*) { return -1; }

// Zero maps to success, so WriteFile can pass its last result through here whether or not a step
// failed.
OSStatus StatusOfErrno(int error)
{
    switch (error) {
    case 0: return errSecSuccess;
    case EEXIST: return errSecDuplicateItem;
    case ENOENT: return errSecItemNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return errSecWrPerm;
    case ENOMEM: return errSecAllocate;
    default: return errSecIO;
    }
}

bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    // The text must be longer than the suffix: "a.pem" matches ".pem", but a file called just
    // ".pem" does not, so NamesIn never yields an empty name.
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// The names in folder that end in suffix, without it, in name order.
std::vector<std::string> NamesIn(const std::string& folder, const char* suffix)
{
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    // A folder that cannot be opened looks the same to the caller as one without matching files.
    if (directory == nullptr)
        return names;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (EndsWith(name, suffix))
            names.push_back(name.substr(0, name.size() - std::strlen(suffix)));
    }
    closedir(directory);
    // readdir gives no fixed order; sorting makes the order of items and certificates repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Why an entry of a keychain is not safe, or null: it must be of the right
// kind, the owner's, not writable by group or others, and when private not
// open to them at all.
const char* FaultOf(const struct stat& info, uid_t owner, bool folder, bool privateEntry)
{
    // CheckFolder fills info with lstat, so a symbolic link to a folder fails here as "not a
    // folder".
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return folder ? "not a folder" : "not a regular file";
    if (info.st_uid != owner)
        return "not owned by the keychain's owner";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by group or others";
    // Mode 0750 passes the write test above, but its group bits (050) are refused here when the
    // entry is private; 0700 passes both.
    if (privateEntry && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return folder ? "open to group or others (must be 0700)" : "open to group or others (a key must be 0600)";
    return nullptr;
}

std::string Sha1Hex(const std::vector<unsigned char>& der)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty string means that the digest failed, which AddItem must test before it builds a
    // file name from it.
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return std::string();
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Two digits for each byte, high half first: 0xA7 gives "A7", and the 20 bytes of a SHA-1
    // digest give 40 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xF];
    }
    return hex;
}

std::vector<unsigned char> BioBytes(BIO* bio)
{
    char* data = nullptr;
    // The pointer is into memory that the BIO still owns, so the bytes are copied out before the
    // BIO goes.
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr)
        return {};
    return std::vector<unsigned char>(data, data + length);
}

} // namespace

CKeychainFolder::CKeychainFolder(std::string path, uid_t owner, std::string checkFrom, bool privateFolder)
    : m_path(std::move(path)), m_owner(owner), m_checkFrom(std::move(checkFrom)), m_private(privateFolder)
{
    // CheckedFolders compares the two paths as text, and Check compares each folder with m_path,
    // so trailing slashes must be gone from both.
    while (m_path.size() > 1 && m_path.back() == '/')
        m_path.pop_back();
    while (m_checkFrom.size() > 1 && m_checkFrom.back() == '/')
        m_checkFrom.pop_back();
}

bool CKeychainFolder::IsItemName(const std::string& name)
{
    // Names become parts of paths. With no "/" allowed and no leading ".", a name can neither
    // leave its folder nor be "..".
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::vector<std::string> CKeychainFolder::CheckedFolders() const
{
    std::vector<std::string> folders;
    // The order of the tests matters: once the prefix matches and the two differ, m_path is the
    // longer one and the index is in range. The "/" test keeps "/ab" from counting as below "/a";
    // in such cases only the keychain folder itself is checked.
    if (m_checkFrom.empty() || m_checkFrom == m_path || m_path.compare(0, m_checkFrom.size(), m_checkFrom) != 0 ||
        m_path[m_checkFrom.size()] != '/') {
        folders.push_back(m_path);
        return folders;
    }
    folders.push_back(m_checkFrom);
    // Cuts m_path at each "/" after the prefix and at its end. From "/a" to "/a/b/c", at runs from
    // 3 and stops at 4 for "/a/b" and at 6 for "/a/b/c", so parents come before children.
    for (size_t at = m_checkFrom.size() + 1; at <= m_path.size(); ++at)
        if (at == m_path.size() || m_path[at] == '/')
            folders.push_back(m_path.substr(0, at));
    return folders;
}

OSStatus CKeychainFolder::CheckFolder(const std::string& folder, bool privateFolder) const
{
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0) {
        // Absence gets a status of its own and is not logged, because callers treat it as normal:
        // ReadPemFiles finds nothing, ReadKey has no key, and AddItem makes the folder.
        if (errno == ENOENT || errno == ENOTDIR)
            return errSecNoSuchKeychain;
        HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain folder %s refused: %s", folder.c_str(), std::strerror(errno));
        return errSecInvalidKeychain;
    }
    const char* fault = FaultOf(info, m_owner, true, privateFolder);
    if (fault == nullptr)
        return errSecSuccess;
    HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain folder %s refused: %s (owner %u, expected %u, mode %03o)", folder.c_str(),
              fault, static_cast<unsigned>(info.st_uid), static_cast<unsigned>(m_owner),
              static_cast<unsigned>(info.st_mode & 07777));
    return errSecInvalidKeychain;
}

OSStatus CKeychainFolder::Check() const
{
    for (const std::string& folder : CheckedFolders()) {
        // Only the keychain folder itself has to be closed to others; the folders above it may be
        // 0755.
        const OSStatus status = CheckFolder(folder, m_private && folder == m_path);
        if (status != errSecSuccess)
            return status;
    }
    return errSecSuccess;
}

OSStatus CKeychainFolder::OpenChecked(const std::string& file, bool privateFile,
                                      std::vector<unsigned char>& bytes) const
{
    bytes.clear();
    // Not following links, and not waiting on a FIFO someone put there.
    CScopedFd fd;
    const int opened = OpenForReadingWithoutWaiting(file, false, fd);
    if (opened != 0) {
        if (opened == ENOENT)
            return errSecItemNotFound;
        HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain file %s refused: %s", file.c_str(),
                  opened == ELOOP ? "a symbolic link" : std::strerror(opened));
        return errSecInvalidKeychain;
    }
    struct stat info;
    // The checks use the open descriptor and not the name, so the file that was examined is the
    // one read below, even if the name is given to another file in between.
    const char* fault = fstat(fd.get(), &info) != 0 ? "cannot be examined" : FaultOf(info, m_owner, false, privateFile);
    if (fault != nullptr) {
        HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain file %s refused: %s", file.c_str(), fault);
        return errSecInvalidKeychain;
    }
    const int rc = ReadWholeFile(fd.get(), bytes, kMaxFileSize);
    if (rc != 0) {
        HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain file %s cannot be read: %s", file.c_str(), std::strerror(rc));
        return errSecIO;
    }
    return errSecSuccess;
}

OSStatus CKeychainFolder::ReadPemFiles(const std::string& folder, const char* suffix,
                                       const std::function<void(const std::string&, const std::string&, BIO*)>& read) const
{
    const OSStatus checked = CheckFolder(folder, false);
    // A subfolder that was never made counts as an empty one.
    if (checked == errSecNoSuchKeychain)
        return errSecSuccess;
    if (checked != errSecSuccess)
        return checked;
    for (const std::string& name : NamesIn(folder, suffix)) {
        std::vector<unsigned char> bytes;
        const std::string file = folder + "/" + name + suffix;
        // A file that is refused is skipped and does not fail the whole read; OpenChecked has
        // logged the reason if there was a fault.
        if (name.empty() || name[0] == '.' || OpenChecked(file, false, bytes) != errSecSuccess)
            continue;
        // The BIO reads straight from bytes without a copy, so bytes must outlive it. The size
        // limit of OpenChecked keeps the cast to int in range.
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (bio)
            read(name, file, bio.get());
        // A parser that reaches the end of a file leaves an error in the thread's OpenSSL queue,
        // where later code could take it for its own failure.
        ERR_clear_error();
    }
    return errSecSuccess;
}

OSStatus CKeychainFolder::ReadItems(std::vector<Item>& items) const
{
    items.clear();
    const auto read = [&](const std::string& name, const std::string& file, BIO* bio) {
        if (!IsItemName(name))
            return;
        // Only the first certificate of a file makes an item, unlike in ReadCertificateFiles,
        // which takes all of them.
        X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr));
        std::vector<unsigned char> der = HvxSecDerOf(certificate.get());
        if (der.empty())
            HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain file %s is no PEM certificate", file.c_str());
        else
            items.push_back(Item{name, std::move(der), std::move(certificate)});
    };
    return ReadPemFiles(m_path + "/" + kCertsFolder, kCertSuffix, read);
}

OSStatus CKeychainFolder::ReadCertificateFiles(const std::string& subfolder,
                                               std::vector<X509Ptr>& certificates) const
{
    certificates.clear();
    const std::string folder = subfolder.empty() ? m_path : m_path + "/" + subfolder;
    return ReadPemFiles(folder, kCertSuffix, [&](const std::string&, const std::string& file, BIO* bio) {
        const size_t before = certificates.size();
        // Ends at the first null, be it the end of the file or a block that does not parse; the
        // certificates read before it are kept, and the vector now owns them.
        while (X509* certificate = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr))
            certificates.emplace_back(certificate);
        if (certificates.size() == before)
            HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain file %s holds no PEM certificate", file.c_str());
    });
}

void CKeychainFolder::AddCertificateFileIdentities(const std::string& subfolder,
                                                   std::vector<FileIdentity>& identities) const
{
    // Runs before every evaluation: a folder already listed (another
    // subfolder of the same keychain) is not looked at again, and nothing
    // below a missing folder can exist, so its absence stands for all of it.
    const auto add = [&identities](const std::string& path) {
        // A known path answers with its recorded state, so a folder once found missing also stops
        // this call without another look at the disk.
        for (const FileIdentity& known : identities)
            if (known.path == path)
                return known.exists;
        identities.push_back(FileIdentity::Of(path, false));
        return identities.back().exists;
    };
    for (const std::string& folder : CheckedFolders())
        if (!add(folder))
            return;
    const std::string folder = subfolder.empty() ? m_path : m_path + "/" + subfolder;
    if (!add(folder))
        return;
    for (const std::string& name : NamesIn(folder, kCertSuffix))
        identities.push_back(FileIdentity::Of(folder + "/" + name + kCertSuffix, false));
}

OSStatus CKeychainFolder::ReadCrlFiles(const std::string& subfolder, std::vector<X509CrlPtr>& crls) const
{
    crls.clear();
    const std::string folder = subfolder.empty() ? m_path : m_path + "/" + subfolder;
    return ReadPemFiles(folder, kCrlSuffix, [&](const std::string&, const std::string& file, BIO* bio) {
        const size_t before = crls.size();
        // Works as in ReadCertificateFiles: reading stops at the first null, and the count from
        // before tells a file with no list from one with some.
        while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, NoPassword, nullptr))
            crls.emplace_back(crl);
        if (crls.size() == before)
            HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain file %s holds no PEM revocation list", file.c_str());
    });
}

OSStatus CKeychainFolder::ReadKey(const std::string& name, X509* certificate, EvpPkeyPtr& key) const
{
    key.reset();
    if (!IsItemName(name))
        return errSecItemNotFound;
    const std::string folder = m_path + "/" + kKeysFolder;
    // The keys folder must be private even when the keychain folder itself need not be.
    const OSStatus checked = CheckFolder(folder, true);
    if (checked != errSecSuccess)
        return checked == errSecNoSuchKeychain ? errSecItemNotFound : checked;
    const std::string file = folder + "/" + name + kKeySuffix;
    std::vector<unsigned char> bytes;
    const OSStatus opened = OpenChecked(file, true, bytes);
    if (opened != errSecSuccess)
        return opened;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio)
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    // The BIO still points into bytes, so it is released before they are wiped. The wipe comes
    // before the tests below so that every outcome of the parse passes through it.
    bio.reset();
    HvxSecWipe(bytes);
    ERR_clear_error();
    if (!key) {
        HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain file %s is no unencrypted PEM private key", file.c_str());
        return errSecInvalidKeychain;
    }
    // A null certificate counts as a mismatch, and the key is dropped first, so the caller gets a
    // key only together with errSecSuccess.
    if (certificate == nullptr || X509_check_private_key(certificate, key.get()) != 1) {
        ERR_clear_error();
        key.reset();
        HvxSecLog(OS_LOG_TYPE_ERROR, "Keychain file %s is not the key of its certificate", file.c_str());
        return errSecInvalidKeychain;
    }
    return errSecSuccess;
}

OSStatus CKeychainFolder::MakeFolder(const std::string& folder, mode_t mode) const
{
    // An existing entry is accepted unseen, whatever its kind, owner or mode. AddItem therefore
    // checks afterwards: the path folders in its loop, certs through ReadItems, and keys just
    // before a key is written.
    if (mkdir(folder.c_str(), mode) != 0)
        return errno == EEXIST ? errSecSuccess : StatusOfErrno(errno);
    // The mode without the umask, and the owner's even when made by root for him.
    if (chmod(folder.c_str(), mode) != 0)
        return StatusOfErrno(errno);
    // A group of -1 leaves the group as it is.
    if (m_owner != geteuid() && lchown(folder.c_str(), m_owner, static_cast<gid_t>(-1)) != 0)
        return StatusOfErrno(errno);
    return errSecSuccess;
}

OSStatus CKeychainFolder::WriteFile(const std::string& file, const void* data, size_t size, mode_t mode) const
{
    CAtomicFile out;
    int rc = out.Open(file, CAtomicFile::NO_REPLACE | CAtomicFile::REPLACE_LINK, mode);
    if (rc == 0)
        rc = out.Write(data, size);
    // Mode and owner are set before Commit, so the file already has both when it takes its final
    // name.
    if (rc == 0)
        rc = out.SetMode(mode);
    if (rc == 0 && m_owner != geteuid())
        rc = out.SetOwner(m_owner, static_cast<gid_t>(-1));
    if (rc == 0)
        rc = out.Commit();
    return StatusOfErrno(rc);
}

OSStatus CKeychainFolder::AddItem(const std::vector<unsigned char>& der, EVP_PKEY* key, std::string& name) const
{
    name.clear();
    const unsigned char* next = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
    // d2i_X509 moves next past what it parsed. A certificate of 900 bytes followed by 3 more
    // leaves next at 900 and not at 903, and is refused, since items are matched by their exact
    // bytes.
    if (!certificate || next != der.data() + der.size()) {
        ERR_clear_error();
        return errSecDecode;
    }
    const mode_t folderMode = m_private ? 0700 : 0755;
    for (const std::string& folder : CheckedFolders()) {
        OSStatus status = CheckFolder(folder, m_private && folder == m_path);
        if (status == errSecNoSuchKeychain)
            status = MakeFolder(folder, folderMode);
        // Checks again even after a successful MakeFolder, which may have met a folder that
        // somebody else made in the meantime.
        if (status == errSecSuccess)
            status = CheckFolder(folder, m_private && folder == m_path);
        if (status != errSecSuccess)
            return status;
    }
    const std::string certs = m_path + "/" + kCertsFolder;
    const std::string keys = m_path + "/" + kKeysFolder;
    OSStatus status = MakeFolder(certs, folderMode);
    if (status == errSecSuccess && key != nullptr)
        status = MakeFolder(keys, 0700);
    if (status != errSecSuccess)
        return status;

    std::vector<Item> items;
    status = ReadItems(items);
    if (status != errSecSuccess)
        return status;
    bool stored = false;
    for (const Item& item : items)
        if (item.der == der)
            name = item.name;
    // The name comes from the content, and its 40 hexadecimal digits satisfy IsItemName, so
    // ReadItems will list the new file.
    if (name.empty()) {
        name = Sha1Hex(der);
        BioPtr pem(BIO_new(BIO_s_mem()));
        if (name.empty() || !pem || PEM_write_bio_X509(pem.get(), certificate.get()) != 1) {
            ERR_clear_error();
            return errSecInternalComponent;
        }
        const std::vector<unsigned char> text = BioBytes(pem.get());
        status = WriteFile(certs + "/" + name + kCertSuffix, text.data(), text.size(), 0644);
        if (status != errSecSuccess)
            return status;
        stored = true;
    }
    if (key != nullptr) {
        const std::string file = keys + "/" + name + kKeySuffix;
        struct stat existing;
        // An existing key file is kept without comparing it with key. lstat also counts a dangling
        // link as existing.
        if (lstat(file.c_str(), &existing) != 0) {
            // Secure memory: the key's text is wiped as the buffer goes.
            BioPtr pem(BIO_new(BIO_s_secmem()));
            // No cipher is given, so the key is written unencrypted, the only form that ReadKey
            // accepts.
            if (!pem || PEM_write_bio_PrivateKey(pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
                ERR_clear_error();
                return errSecInternalComponent;
            }
            char* text = nullptr;
            // The text is written straight from the BIO, because a copy through BioBytes would
            // leave the key in ordinary memory. If this write fails, the certificate stays, and a
            // repeated call finds it by its bytes and adds only the key.
            const long length = BIO_get_mem_data(pem.get(), &text);
            status = CheckFolder(keys, true);
            if (status == errSecSuccess)
                status = WriteFile(file, text, length > 0 ? static_cast<size_t>(length) : 0, 0600);
            if (status != errSecSuccess)
                return status;
            stored = true;
        }
    }
    return stored ? errSecSuccess : errSecDuplicateItem;
}

OSStatus CKeychainFolder::RemoveItem(const std::string& name) const
{
    if (!IsItemName(name))
        return errSecInvalidItemRef;
    const std::string key = m_path + "/" + kKeysFolder + "/" + name + kKeySuffix;
    // A certificate without a key is a normal item, so a missing key is no error. With the key
    // gone first, a failure below leaves no key without its certificate, and the call can be
    // repeated.
    if (unlink(key.c_str()) != 0 && errno != ENOENT)
        return StatusOfErrno(errno);
    const std::string certificate = m_path + "/" + kCertsFolder + "/" + name + kCertSuffix;
    if (unlink(certificate.c_str()) != 0)
        return StatusOfErrno(errno);
    return errSecSuccess;
}
