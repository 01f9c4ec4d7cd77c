#pragma once
// One keychain folder on disk (layout and safe forms in SecKeychain.h): reads
// its certificates and keys after checking who owns them and who may write
// them, and stores and removes items. Refusals are written to the unified
// log where they are found.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/OpensslPtr.h"
#include "platform/PosixFile.h"
#include "platform/SecBase.h"

using X509CrlPtr = OpensslPtr<X509_CRL, X509_CRL_free>;

class CKeychainFolder {
public:
    // path: the folder; owner: whose it and everything in it must be;
    // checkFrom: the highest folder checked, path itself or a folder above it;
    // privateFolder: the folder itself must be 0700 (a user's keychain).
    CKeychainFolder(std::string path, uid_t owner, std::string checkFrom, bool privateFolder);

    const std::string& Path() const { return m_path; }
    uid_t Owner() const { return m_owner; }

    // errSecSuccess when the folder and those above it up to checkFrom are
    // safe; errSecNoSuchKeychain when one does not exist; errSecInvalidKeychain
    // (logged) when one is not safe.
    OSStatus Check() const;

    struct Item {
        std::string name;
        std::vector<unsigned char> der;
        X509Ptr x509;
    };
    // The certificate items of certs/ in name order (after Check). Files that
    // are refused or do not parse are logged and left out.
    OSStatus ReadItems(std::vector<Item>& items) const;
    // Every certificate in the *.pem files of subfolder ("" for the folder
    // itself), in file name order, the same way.
    OSStatus ReadCertificateFiles(const std::string& subfolder, std::vector<X509Ptr>& certificates) const;
    // Appends the identity of every entry that a read of subfolder's
    // certificate files depends on (the checked folders, subfolder, its *.pem
    // files; down to the first missing one, and none already in identities):
    // while they stay the same, a read gives the same.
    void AddCertificateFileIdentities(const std::string& subfolder, std::vector<FileIdentity>& identities) const;
    // Every revocation list in the *.crl files (PEM) of subfolder, the same way.
    OSStatus ReadCrlFiles(const std::string& subfolder, std::vector<X509CrlPtr>& crls) const;
    // The private key of item name, when it matches certificate:
    // errSecItemNotFound when there is none; errSecInvalidKeychain (logged)
    // when the key file is refused, does not parse or does not match.
    OSStatus ReadKey(const std::string& name, X509* certificate, EvpPkeyPtr& key) const;

    // Stores a certificate (and its key, when given) as an item, making the
    // folders as needed. name is the item's: an existing item with the same
    // bytes keeps its name and gets the key if it had none. errSecDuplicateItem
    // when nothing had to be stored.
    OSStatus AddItem(const std::vector<unsigned char>& der, EVP_PKEY* key, std::string& name) const;
    // Removes the item's key, then its certificate.
    OSStatus RemoveItem(const std::string& name) const;

    // Item names are the stems of certs/<name>.pem: letters, digits, ".", "_"
    // and "-", not starting with ".".
    static bool IsItemName(const std::string& name);

private:
    // The folders from checkFrom down to the keychain folder.
    std::vector<std::string> CheckedFolders() const;
    OSStatus CheckFolder(const std::string& folder, bool privateFolder) const;
    OSStatus MakeFolder(const std::string& folder, mode_t mode) const;
    // Opens a file of the keychain for reading after the checks (private: no
    // group or other bits at all; else not writable by them).
    OSStatus OpenChecked(const std::string& file, bool privateFile, std::vector<unsigned char>& bytes) const;
    // Calls read for each file of folder whose name ends in suffix (after the
    // checks) with its name without suffix, its path and its bytes.
    OSStatus ReadPemFiles(const std::string& folder, const char* suffix,
                          const std::function<void(const std::string&, const std::string&, BIO*)>& read) const;
    OSStatus WriteFile(const std::string& file, const void* data, size_t size, mode_t mode) const;

    std::string m_path;
    uid_t m_owner;
    std::string m_checkFrom;
    bool m_private;
};
