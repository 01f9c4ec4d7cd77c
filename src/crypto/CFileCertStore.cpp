/*
 * Reads certificates from PEM files in per-type folders, for one user or for the whole machine,
 * and uses them to build chains and verify server certificates. The constructor fixes the store
 * folder, and enumerateCert then scans it afresh on each call, sending authorities to an OpenSSL
 * stack and other types to a list of certificate objects. Intermediates added through
 * AddVerificationCertificate stay in memory and feed both GetCertChain and
 * VerifyServerCertificate, so they have to be added before either call. Machine-wide authorities
 * are accepted only after ownership and permission checks.
 */
#include "crypto/CFileCertStore.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "crypto/CFileCertificate.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"
#include "foundation/FileUtility.h"
#include "platform/PosixFile.h"

const char* const CFileCertStore::MACHINE_STORE_FOLDER = "/opt/.veltrane/certificates/";

namespace {
// Lets unique_ptr close the folder on every way out of the scan.
struct DirClose {
    void operator()(DIR* directory) const { closedir(directory); }
};

const char* const kStoreSubfolder = ".veltrane/certificates/";

// The folder of each certificate type below the store folder.
const std::map<eCertType, std::string> kTypeFolders = {
    {CERT_TYPE_CLIENT, "client/"},
    {CERT_TYPE_CA, "ca/"},
    {CERT_TYPE_SERVER, "server/"},
};

// A PEM file is larger than this only by mistake.
constexpr size_t kPemFileLimit = 4 * 1024 * 1024;

// PEM files here hold certificates; nothing is ever decrypted, so no
// pass phrase is asked for (and none from a terminal).
int NoPassword(char*, int, int, void*) { return 0; }

// The file's bytes as a memory stream, or null with errno's text in why.
BioPtr ReadPemFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& why)
{
    const int error = ReadWholeFile(path, bytes, kPemFileLimit);
    if (error != 0) {
        why = std::strerror(error);
        return BioPtr();
    }
    // A memory BIO reads the vector's storage in place without copying it. That is why bytes
    // belongs to the caller: it must stay alive and unchanged for as long as the BIO is used.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio)
        why = "out of memory";
    return bio;
}

// Only root may be able to change what every user of the machine trusts: the
// path and each folder above it must belong to root and be writable by no
// one else. why names the first that is not.
bool RootOnlyWritable(const std::string& path, std::string& why)
{
    // Symbolic links are resolved first, so the walk checks the folders that really hold the files
    // and not those that hold a link.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    std::string current = resolved;
    std::free(resolved);
    for (;;) {
        struct stat info;
        if (stat(current.c_str(), &info) != 0) {
            why = current + ": " + std::strerror(errno);
            return false;
        }
        // Mode 0755 owned by root passes; 0775 fails on the group write bit.
        if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = current;
            return false;
        }
        if (current == "/")
            return true;
        const size_t slash = current.find_last_of('/');
        // Drops the last component: "/opt/a" becomes "/opt", whose only slash is at 0, so the next
        // step is "/". The root folder is itself checked before the loop ends.
        current = slash == 0 || slash == std::string::npos ? "/" : current.substr(0, slash);
    }
}

// A private key the user alone owns and can read.
bool KeyFileIsPrivate(const struct stat& info)
{
    // Any group or other permission bit disqualifies the key: 0600 and 0400 pass, 0640 does not.
    // The effective user counts, as that is the identity the process opens files with.
    return info.st_uid == geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}
} // namespace

// The object exists even when result is nonzero, with an empty store folder, so callers have to
// check result before using the store.
CFileCertStore::CFileCertStore(long& result, std::string userName, unsigned int storeType)
    : CCertStore(storeType), m_userName(std::move(userName))
{
    result = determineStoreLocation();
    if (result != 0)
        HVX_LOG_ERROR("CFileCertStore::determineStoreLocation", result);
}

CFileCertStore::~CFileCertStore() { ClearVerificationCertificates(); }

long CFileCertStore::determineStoreLocation()
{
    m_storeFolder.clear();
    if (m_storeType == CERT_STORE_FILE_MACHINE) {
        m_storeFolder = MACHINE_STORE_FOLDER;
        return 0;
    }
    if (m_storeType != CERT_STORE_FILE_USER)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    std::string home;
    struct passwd entry;
    struct passwd* found = nullptr;
    // getpwnam_r places the strings that entry points to in this buffer, so pw_dir is copied into
    // home while the buffer is still alive.
    std::vector<char> buffer(16384);
    if (getpwnam_r(m_userName.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        home = found->pw_dir;
    // A home of "/home/user1" gives "/home/user1/.veltrane/certificates/". If the lookup fails or
    // yields no home, the user name becomes a folder below the root:
    // "/user1/.veltrane/certificates/".
    m_storeFolder = (home.empty() ? "/" + m_userName : home) + "/" + kStoreSubfolder;
    return 0;
}

// ---- Reading the folders ----

long CFileCertStore::enumerateCert(std::list<CCertificate*>& certificates, STACK_OF(X509) * authorities,
                                   eCertType type)
{
    const auto folder = kTypeFolders.find(type);
    if (folder == kTypeFolders.end()) {
        HVX_LOG_DEBUG('E', "Invalid cert type.");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    const std::string machineAuthorities = std::string(MACHINE_STORE_FOLDER) + kTypeFolders.at(CERT_TYPE_CA);
    std::list<std::string> folders = {m_storeFolder + folder->second};
    // A user store also reads the machine's authorities, after its own. A machine store has that
    // folder in the list already, so adding it would read it twice.
    if (type == CERT_TYPE_CA && m_storeType == CERT_STORE_FILE_USER)
        folders.push_back(machineAuthorities);

    // Without a caller's stack the authorities are read and let go again.
    X509StackPtr ownAuthorities;
    if (type == CERT_TYPE_CA && authorities == nullptr) {
        ownAuthorities.reset(sk_X509_new_null());
        if (!ownAuthorities)
            return CERTSTORE_ERROR_PROVIDER_ERROR;
        authorities = ownAuthorities.get();
    }

    // Becomes 0 with the first file that loads and is never set back, so one unreadable file or
    // folder does not spoil what others supplied.
    long result = CERTSTORE_ERROR_CERT_NOT_FOUND;
    for (const std::string& path : folders) {
        // Compared by path and not by store type, so the checks apply whether the folder was added
        // for a user store or is the machine store's own.
        const bool machineAnchors = path == machineAuthorities;
        std::string why;
        // The existence test comes first so that a machine without this folder gets no ownership
        // warning; opendir then fails and the folder is skipped.
        if (machineAnchors && access(path.c_str(), F_OK) == 0 && !RootOnlyWritable(path, why)) {
            HVX_LOG_DEBUG('W',
                          "Ignoring the certificate authorities in %s: %s is not owned by root or is writable by "
                          "others",
                          path.c_str(), why.c_str());
            continue;
        }
        std::unique_ptr<DIR, DirClose> directory(opendir(path.c_str()));
        if (!directory)
            continue;
        while (const struct dirent* item = readdir(directory.get())) {
            const std::string name = item->d_name;
            // Besides unrelated files, this drops the "." and ".." entries that readdir returns.
            const std::string extension = FileUtility::getFileExtension(name);
            if (extension != "pem" && extension != "crt")
                continue;
            const std::string file = path + name;
            if (machineAnchors) {
                // The folder check says nothing about the files inside, which can have other
                // owners or modes. stat follows links, so a link is judged by the file it points
                // to.
                struct stat info;
                if (stat(file.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                    HVX_LOG_DEBUG('W', "Ignoring the certificate authority file %s: not owned by root or writable "
                                       "by others", file.c_str());
                    continue;
                }
            }
            std::string keyPath;
            if (type == CERT_TYPE_CA) {
                // A file read into the stack is finished here and adds nothing to certificates.
                // Only a file the stack reader rejects goes on to the single-certificate path
                // below.
                if (x509StackFromPEMFile(file, authorities) == 0) {
                    result = 0;
                    continue;
                }
            } else if (type == CERT_TYPE_CLIENT) {
                // The extension test leaves four characters to cut, the dot and three letters:
                // "work.pem" in client/ needs its key at client/private/work.key.
                keyPath = path + "private/" + name.substr(0, name.size() - 4) + ".key";
                struct stat info;
                if (stat(keyPath.c_str(), &info) != 0) {
                    HVX_LOG_RC('W', "_tstat", static_cast<unsigned>(errno),
                               "missing private key for client cert file: %s", file.c_str());
                    continue;
                }
                if (!KeyFileIsPrivate(info)) {
                    HVX_LOG_DEBUG('W',
                                  "Ignoring client cert file %s: its private key must belong to the user and allow "
                                  "no access to others",
                                  file.c_str());
                    continue;
                }
            }
            CFileCertificate* certificate = nullptr;
            // For types other than client, keyPath is still empty at this point. The caller owns
            // the objects added to the list.
            if (certObjFromPEMFile(file, keyPath, m_storeType, certificate) == 0) {
                certificates.push_back(certificate);
                result = 0;
            }
        }
        // result spans all folders, so an empty second folder is not reported once the first has
        // supplied something.
        if (result != 0)
            HVX_LOG_DEBUG('W', "Could not acquire any X509 certificates in the %s directory.", path.c_str());
    }
    return result;
}

// Adds every certificate of a bundle to authorities, which must not be null. A failed file leaves
// the stack as it was.
long CFileCertStore::x509StackFromPEMFile(const std::string& path, STACK_OF(X509) * authorities)
{
    std::vector<unsigned char> bytes;
    std::string why;
    BioPtr bio = ReadPemFile(path, bytes, why);
    if (!bio) {
        HVX_LOG_DEBUG('E', "BIO_new_file could not read file: %s. %s", path.c_str(), why.c_str());
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    }
    X509InfoStackPtr items(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, NoPassword, nullptr));
    if (!items) {
        // OpenSSL keeps errors in a per-thread queue; entries left there could be mistaken for the
        // failure of a later, unrelated call.
        ERR_clear_error();
        HVX_LOG_DEBUG('E', "PEM_X509_INFO_read_bio failed to convert file: %s to X509 certificates.", path.c_str());
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    }
    // A PEM file may also carry keys or revocation lists, which give items without a certificate.
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items.get(), i);
        if (item == nullptr || item->x509 == nullptr)
            continue;
        // If the push fails, the item keeps its certificate and frees it with items. Without
        // clearing the pointer after a successful push, the certificate would be freed twice.
        if (sk_X509_push(authorities, item->x509) > 0)
            item->x509 = nullptr; // now the stack's
    }
    return 0;
}

long CFileCertStore::certObjFromPEMFile(const std::string& certificatePath, const std::string& keyPath,
                                        unsigned int storeType, CFileCertificate*& certificate)
{
    certificate = nullptr;
    std::vector<unsigned char> bytes;
    std::string why;
    BioPtr bio = ReadPemFile(certificatePath, bytes, why);
    if (!bio) {
        HVX_LOG_DEBUG('E', "fopen Could not read file: %s. Please check file permissions.", certificatePath.c_str());
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    }
    // Only the file's first certificate.
    X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (!x509) {
        ERR_clear_error();
        HVX_LOG_DEBUG('E', "PEM_read_X509 Could not convert file: %s to a X509 certificate",
                      certificatePath.c_str());
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    }
    long rc = 0;
    CFileCertificate* made = new (std::nothrow) CFileCertificate(rc, storeType, x509.get(), certificatePath, keyPath);
    if (made == nullptr)
        rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
    // Covers both a failed allocation and a constructor that reported an error; deleting a null
    // pointer does nothing, so one path serves both.
    if (rc != 0) {
        HVX_LOG_RC('W', "CFileCertificate", rc, "Error creating CFileCertificate object.");
        delete made;
        return rc;
    }
    certificate = made;
    return 0;
}

// ---- Store operations ----

long CFileCertStore::Enumerate(eCertType type, std::list<CCertificate*>& certificates)
{
    if (type == CERT_TYPE_UNKNOWN)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    const long rc = enumerateCert(certificates, nullptr, type);
    // An empty store is an ordinary outcome: its code is returned to the caller but not logged as
    // an error.
    if (rc != 0 && rc != CERTSTORE_ERROR_CERT_NOT_FOUND)
        HVX_LOG_ERROR("CFileCertStore::enumerateCert", rc);
    return rc;
}

long CFileCertStore::OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& certificate)
{
    certificate = nullptr;
    if (der == nullptr || length == 0)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    long rc = 0;
    CFileCertificate* made = new (std::nothrow) CFileCertificate(rc, m_storeType);
    if (made == nullptr)
        return CERTSTORE_ERROR_MEMALLOC_FAILED;
    // Handed out before the checks below, so the caller can receive an object together with an
    // error code and owns it either way.
    certificate = made;
    if (rc != 0) {
        HVX_LOG_ERROR("CFileCertificate", rc);
        return rc;
    }
    rc = made->Open(length, der);
    if (rc != 0)
        HVX_LOG_ERROR("CFileCertificate::Open", rc);
    return rc;
}

// Collects the file authorities and the added intermediates in one stack, decodes the given
// certificate into a separate X509, and wraps each member of the built chain in a new object that
// the caller owns.
long CFileCertStore::GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain)
{
    // chain must start empty because a failure further down frees everything in it, which would
    // include entries the caller had put there.
    if (certificate == nullptr || !chain.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    X509Ptr leaf(X509_new());
    X509StackPtr authorities(sk_X509_new_null());
    X509StackPtr built(sk_X509_new_null());
    if (!leaf || !authorities || !built) {
        HVX_LOG_ERROR(!leaf ? "X509_new" : "sk_X509_new_null", CERTSTORE_ERROR_PROVIDER_ERROR);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    std::list<CCertificate*> unused;
    long rc = enumerateCert(unused, authorities.get(), CERT_TYPE_CA);
    // The list can hold an object when a CA file was rejected by the stack reader but accepted as
    // a single certificate.
    FreeCertList(unused);
    // Not fatal: the chain is still attempted with the intermediates alone.
    if (rc != 0)
        HVX_LOG_RC('W', "enumerateCert", rc, nullptr);
    for (const std::vector<unsigned char>& der : m_verificationCerts) {
        X509* intermediate = X509_new();
        rc = intermediate != nullptr
                 ? COpenSSLCertUtils::GetX509FromDER(static_cast<unsigned int>(der.size()), der.data(), intermediate)
                 : CERTSTORE_ERROR_MEMALLOC_FAILED;
        // The push is tried only after a successful decode. Once it succeeds the stack owns the
        // object; otherwise it is freed here and the loop goes on with the next intermediate.
        if (rc != 0 || sk_X509_push(authorities.get(), intermediate) <= 0) {
            HVX_LOG_RC('W', "COpenSSLCertUtils::GetX509FromDER", rc, nullptr);
            X509_free(intermediate);
        }
    }

    unsigned int length = 0;
    unsigned char* der = nullptr;
    rc = certificate->GetCertDERAlloc(length, der);
    if (rc != 0) {
        HVX_LOG_ERROR("GetCertDERAlloc", rc);
        return rc;
    }
    // The decoder replaces the object it is given, or leaves it on a failure.
    X509* leafObject = leaf.release();
    rc = COpenSSLCertUtils::GetX509FromDER(length, der, leafObject);
    leaf.reset(leafObject);
    // Released before rc is tested, so the error return does not leak it.
    delete[] der;
    if (rc != 0) {
        HVX_LOG_RC('W', "COpenSSLCertUtils::GetX509FromDER", rc, nullptr);
        return rc;
    }

    rc = COpenSSLCertUtils::GetCertChain(leaf.get(), authorities.get(), built.get());
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetCertChain", rc);
        return rc;
    }
    for (int i = 0; i < sk_X509_num(built.get()); ++i) {
        CFileCertificate* member = new (std::nothrow) CFileCertificate(rc, m_storeType, sk_X509_value(built.get(), i));
        if (member == nullptr)
            rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
        // The chain is all or nothing: one member that cannot be made discards those already
        // added.
        if (rc != 0) {
            delete member;
            HVX_LOG_ERROR("CFileCertificate", rc);
            FreeCertList(chain);
            return rc;
        }
        chain.push_back(member);
    }
    return 0;
}

// The bytes are stored without being parsed, so a malformed certificate is accepted here and shows
// up only as a warning when a chain is built or a server is verified.
long CFileCertStore::AddVerificationCertificate(unsigned int length, const unsigned char* der)
{
    if (der == nullptr || length == 0)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    std::vector<unsigned char> copy(der, der + length);
    // Compares whole encodings byte for byte, so adding the same certificate again succeeds
    // without storing a second copy.
    if (std::find(m_verificationCerts.begin(), m_verificationCerts.end(), copy) == m_verificationCerts.end())
        m_verificationCerts.push_back(std::move(copy));
    return 0;
}

long CFileCertStore::ClearVerificationCertificates()
{
    m_verificationCerts.clear();
    return 0;
}

// Each setup step runs only if the one before it succeeded, and past the argument check all
// outcomes meet at the end, where confirmReasons is completed. Intermediates, authorities and pins
// are all handed to the certificate before Verify, which decides the result.
long CFileCertStore::VerifyServerCertificate(unsigned int length, const unsigned char* der, eCertContextID context,
                                             const char* serverName, unsigned int& confirmReasons,
                                             eCertVerifyRevocationType, bool)
{
    if (der == nullptr || length == 0)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    long rc = 0;
    std::unique_ptr<CFileCertificate> certificate(new (std::nothrow) CFileCertificate(rc, m_storeType));
    if (!certificate) {
        rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
        HVX_LOG_ERROR("CFileCertificate", rc);
    } else if (rc != 0) {
        HVX_LOG_ERROR("CFileCertificate", rc);
    } else if ((rc = certificate->Open(length, der)) != 0) {
        HVX_LOG_ERROR("CFileCertificate::Open", rc);
    } else {
        for (const std::vector<unsigned char>& intermediate : m_verificationCerts) {
            const long added =
                certificate->AddVerificationCert(static_cast<unsigned int>(intermediate.size()), intermediate.data());
            // An intermediate that cannot be added costs only a warning; added is kept apart from
            // rc so that it cannot replace the verification result.
            if (added != 0)
                HVX_LOG_RC('W', "CFileCertificate::AddVerificationCert", added, nullptr);
        }
        X509StackPtr authorities(sk_X509_new_null());
        if (!authorities) {
            rc = CERTSTORE_ERROR_PROVIDER_ERROR;
            HVX_LOG_ERROR("sk_X509_new_null", rc);
        } else {
            std::list<CCertificate*> unused;
            const long read = enumerateCert(unused, authorities.get(), CERT_TYPE_CA);
            FreeCertList(unused);
            // Finding no authorities is not worth a warning, and verification goes ahead without
            // them.
            if (read != 0 && read != CERTSTORE_ERROR_CERT_NOT_FOUND)
                HVX_LOG_RC('W', "enumerateCert", read, nullptr);
            // The count decides and not the return code, since a PEM file that parses without
            // containing a certificate also counts as read.
            if (sk_X509_num(authorities.get()) > 0) {
                const long trusted = certificate->SetTrusted(authorities.get());
                if (trusted != 0)
                    HVX_LOG_RC('W', "CFileCertificate::setTrusted", trusted, nullptr);
            }
            certificate->SetCertificatePinList(m_pinList);
            rc = certificate->Verify(context, m_verifyFlag, serverName, confirmReasons);
            // Codes that ask the user for a decision are returned like the others but not logged
            // as errors.
            if (rc != 0 && !IsCertAskUserCode(rc))
                HVX_LOG_ERROR("CFileCertificate::Verify", rc);
        }
    }
    // Either specific FIPS reason also sets the general flag, so a caller can test that one bit;
    // the specific bits stay set.
    if (confirmReasons & (CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM | CERT_CONFIRM_FIPS_KEY_SIZE))
        confirmReasons |= CERT_CONFIRM_NOT_FIPS_COMPLIANT;
    return rc;
}

long CFileCertStore::ImportPKCS12(unsigned int, const unsigned char*, const std::string&, const std::string&,
                                  CCertificate*&)
{
    return CERTSTORE_ERROR_NOT_IMPLEMENTED;
}

long CFileCertStore::ImportCertificate(const std::vector<unsigned char>&, const std::string&, eCertType,
                                       CCertificate**)
{
    return CERTSTORE_ERROR_NOT_IMPLEMENTED;
}

bool CFileCertStore::FindCertInStore(const std::vector<unsigned char>&, eCertType) { return false; }

bool CFileCertStore::ExternalVerificationNeeded() { return true; }
