// The trust evaluator over OpenSSL (SecTrust.h): builds and checks the chain,
// collecting every fault OpenSSL reports instead of stopping at the first,
// and maps the faults onto the result types, codes and status bits.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PosixFile.h"
#include "platform/SecKeychain.h"
#include "platform/SecRuntime.h"
#include "platform/SecTrust.h"

namespace {

// Orders DER encodings byte by byte.
struct DerLess {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        // GCC 12's libstdc++ false positive: an impossible length in the inlined byte comparison.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wstringop-overread"
        #endif
        return a < b;
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
};
using DerSet = std::set<std::vector<unsigned char>, DerLess>;

// What a fault makes of the evaluation; a fault not in the table below is
// fatal.
enum class Fault {
    Soft,   // a fault of one certificate: recoverable
    Anchor, // no trusted anchor at the end of the chain: recoverable
    Deny,   // revoked
};

struct Mapping {
    int error; // X509_V_ERR_*
    CSSM_RETURN code;
    Fault fault;
    CSSM_TP_APPLE_CERT_STATUS bits;
};

// The least OpenSSL security level a server chain must meet: 112-bit keys
// and signatures (no RSA under 2048 bits, no SHA-1), as TLS on this machine
// would ask.
constexpr int kServerSecurityLevel = 2;

// Self-signed verdicts kept at once: a process meets a few roots.
constexpr size_t kMostKnownRoots = 64;

// OpenSSL's verification errors as this platform reports them. A key under
// the security level is an unsupported key size, a signature digest under it
// (SHA-1, MD5) an invalid algorithm: each is told as what it is.
const Mapping kMappings[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, CSSMERR_TP_CERT_EXPIRED, Fault::Soft, CSSM_CERT_STATUS_EXPIRED},
    {X509_V_ERR_CERT_NOT_YET_VALID, CSSMERR_TP_CERT_NOT_VALID_YET, Fault::Soft, CSSM_CERT_STATUS_NOT_VALID_YET},
    {X509_V_ERR_HOSTNAME_MISMATCH, CSSMERR_APPLETP_HOSTNAME_MISMATCH, Fault::Soft, 0},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, CSSMERR_APPLETP_HOSTNAME_MISMATCH, Fault::Soft, 0},
    {X509_V_ERR_INVALID_PURPOSE, CSSMERR_APPLETP_INVALID_EXTENDED_KEY_USAGE, Fault::Soft, 0},
    {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, CSSMERR_APPLETP_INVALID_KEY_USAGE, Fault::Soft, 0},
    {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, CSSMERR_APPLETP_INVALID_KEY_USAGE, Fault::Soft, 0},
    {X509_V_ERR_INVALID_CA, CSSMERR_TP_INVALID_CERT_AUTHORITY, Fault::Soft, 0},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, CSSMERR_TP_INVALID_CERT_AUTHORITY, Fault::Soft, 0},
    {X509_V_ERR_EE_KEY_TOO_SMALL, CSSMERR_CSP_UNSUPPORTED_KEY_SIZE, Fault::Soft, 0},
    {X509_V_ERR_CA_KEY_TOO_SMALL, CSSMERR_CSP_UNSUPPORTED_KEY_SIZE, Fault::Soft, 0},
    {X509_V_ERR_CA_MD_TOO_WEAK, CSSMERR_CSP_INVALID_ALGORITHM, Fault::Soft, 0},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, CSSMERR_TP_NOT_TRUSTED, Fault::Anchor, 0},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CSSMERR_TP_NOT_TRUSTED, Fault::Anchor, 0},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, CSSMERR_TP_NOT_TRUSTED, Fault::Anchor, 0},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CSSMERR_TP_INVALID_ANCHOR_CERT, Fault::Anchor, 0},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, CSSMERR_TP_INVALID_ANCHOR_CERT, Fault::Anchor, 0},
    {X509_V_ERR_CERT_UNTRUSTED, CSSMERR_TP_INVALID_ANCHOR_CERT, Fault::Anchor, 0},
    {X509_V_ERR_CERT_REVOKED, CSSMERR_TP_CERT_REVOKED, Fault::Deny, 0},
};

struct Found {
    int depth;
    int error;
};

CKeychainFolder SystemKeychainFolder()
{
    SecKeychainRef system = HvxSecCopySystemKeychain();
    const CKeychainFolder folder = HvxSecKeychainOf(system)->folder;
    CFRelease(system);
    return folder;
}

// The certificates of a folder of certificate files, with their DER bytes.
void ReadAnchors(const CKeychainFolder& folder, const std::string& subfolder, std::vector<X509Ptr>& certificates,
                 DerSet& ders)
{
    certificates.clear();
    if (folder.Check() != errSecSuccess || folder.ReadCertificateFiles(subfolder, certificates) != errSecSuccess)
        certificates.clear();
    for (const X509Ptr& certificate : certificates)
        ders.insert(HvxSecDerOf(certificate.get()));
}

// The PEM objects of bio in order, up to the first that does not parse.
template <typename Ptr, typename Read>
std::vector<Ptr> ReadPemObjects(BIO* bio, Read read)
{
    std::vector<Ptr> objects;
    while (bio != nullptr) {
        Ptr object(read(bio, nullptr, nullptr, const_cast<char*>("")));
        if (!object)
            break;
        objects.push_back(std::move(object));
    }
    ERR_clear_error();
    return objects;
}

// Larger than any certificate or revocation list file a CA folder holds.
constexpr size_t kMaxPemFileSize = 64 * 1024 * 1024;

// The bytes of a regular file as a memory BIO: a FIFO or device in the CA
// folder is never waited on. Null when it cannot be read; error says why
// (ReadWholeFile's errno).
BioPtr ReadRegularFile(const std::string& path, std::vector<unsigned char>& bytes, int& error)
{
    error = ReadWholeFile(path, bytes, kMaxPemFileSize);
    if (error != 0 || bytes.empty())
        return nullptr;
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The objects of a PEM file in order, up to the first that does not parse;
// none when it cannot be read.
template <typename Ptr, typename Read>
std::vector<Ptr> ReadPemFile(const std::string& path, Read read, int* error = nullptr)
{
    std::vector<unsigned char> bytes;
    int rc = 0;
    const BioPtr bio = ReadRegularFile(path, bytes, rc);
    if (error != nullptr)
        *error = rc;
    return ReadPemObjects<Ptr>(bio.get(), read);
}

// The revocation lists of a file; none when it cannot be read. Missing:
// whether nothing could be opened there, rather than something that is no
// readable list.
std::vector<X509CrlPtr> ReadCrlFile(const std::string& path, bool& missing)
{
    int rc = 0;
    std::vector<X509CrlPtr> lists = ReadPemFile<X509CrlPtr>(path, PEM_read_bio_X509_CRL, &rc);
    missing = rc != 0 && rc != EINVAL && rc != EFBIG;
    return lists;
}

// Fills in what OpenSSL otherwise works out of a certificate on first use
// (extensions, key identifiers, signature strength), so that threads which
// share it later only read it.
void CacheExtensions(X509* certificate)
{
    X509_check_purpose(certificate, -1, 0);
    ERR_clear_error();
}

// The certificates of the machine's hashed CA folder, each file decoded once
// and again whenever it changes, that a chain's issuers are looked up among.
// OpenSSL's folder lookup would read and decode them for every evaluation,
// and would add them to the store it serves, which is shared.
class MachineFolder {
public:
    static MachineFolder& Shared()
    {
        static MachineFolder* folder = new MachineFolder();
        return *folder;
    }

    // Adds to store what the folder lookup would load for names of hash: the
    // certificates of every <hash>.<n> file up to the first missing one. The
    // folder is named outright: the default lookup would take SSL_CERT_DIR
    // from the environment.
    void AddHashedTo(X509_STORE* store, unsigned long hash)
    {
        const std::string folder = X509_get_default_cert_dir();
        std::lock_guard<std::mutex> guard(m_lock);
        for (int suffix = 0;; ++suffix) {
            char file[32];
            std::snprintf(file, sizeof(file), "/%08lx.%d", hash, suffix);
            FileIdentity now = FileIdentity::Of(folder + file, true);
            if (!now.exists) {
                m_files.erase(now.path);
                break;
            }
            File& known = m_files[now.path];
            if (!(known.identity == now) || known.certificates.empty()) {
                known.certificates = ReadPemFile<X509Ptr>(now.path, PEM_read_bio_X509_AUX);
                for (const X509Ptr& certificate : known.certificates)
                    CacheExtensions(certificate.get());
                known.identity = std::move(now);
            }
            if (known.certificates.empty())
                break;
            for (const X509Ptr& certificate : known.certificates)
                X509_STORE_add_cert(store, certificate.get());
        }
        ERR_clear_error();
    }

private:
    struct File {
        FileIdentity identity;
        std::vector<X509Ptr> certificates;
    };

    std::mutex m_lock;
    std::map<std::string, File> m_files;
};

// What one evaluation keeps of its own beside the shared anchors.
struct Evaluation {
    std::vector<Found> found;
    // The machine folder's certificates this evaluation looked up, and a
    // context to choose among them as OpenSSL chooses in a store.
    bool machineFolder = false;
    X509StorePtr folderStore;
    X509StoreCtxPtr folderContext;
    std::set<unsigned long> askedHashes;
};

// Records every fault and lets the verification go on, so the whole chain is
// examined.
int CollectFault(int ok, X509_STORE_CTX* context)
{
    if (ok != 1) {
        auto* evaluation = static_cast<Evaluation*>(X509_STORE_CTX_get_app_data(context));
        if (evaluation != nullptr)
            evaluation->found.push_back(
                Found{X509_STORE_CTX_get_error_depth(context), X509_STORE_CTX_get_error(context)});
    }
    return 1;
}

// The trusted issuer of certificate: from the shared store, or, for a name
// the shared store has no certificate of, from the machine's hashed CA folder
// (the names OpenSSL's folder lookup would be asked for). 1 found, 0 none,
// -1 the lookup failed.
int FindIssuer(X509** issuer, X509_STORE_CTX* context, X509* certificate)
{
    const int found = X509_STORE_CTX_get1_issuer(issuer, context, certificate);
    auto* evaluation = static_cast<Evaluation*>(X509_STORE_CTX_get_app_data(context));
    if (found != 0 || evaluation == nullptr || !evaluation->machineFolder)
        return found;
    const X509_NAME* name = X509_get_issuer_name(certificate);
    X509_STORE* shared = X509_STORE_CTX_get0_store(context);
    if (X509_STORE_lock(shared) != 1)
        return -1;
    const bool known = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(shared), X509_LU_X509,
                                                       const_cast<X509_NAME*>(name)) != nullptr;
    X509_STORE_unlock(shared);
    if (known)
        return 0;
    if (!evaluation->folderContext) {
        evaluation->folderStore.reset(X509_STORE_new());
        X509StoreCtxPtr folderContext(X509_STORE_CTX_new());
        if (!evaluation->folderStore || !folderContext ||
            X509_STORE_CTX_init(folderContext.get(), evaluation->folderStore.get(), nullptr, nullptr) != 1 ||
            X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(folderContext.get()),
                                   X509_STORE_CTX_get0_param(context)) != 1)
            return -1;
        evaluation->folderContext = std::move(folderContext);
    }
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
    ERR_clear_error();
    if (hashed == 1 && evaluation->askedHashes.insert(hash).second)
        MachineFolder::Shared().AddHashedTo(evaluation->folderStore.get(), hash);
    return X509_STORE_CTX_get1_issuer(issuer, evaluation->folderContext.get(), certificate);
}

// The anchors of an evaluation as one store, with the system keychain's
// distrusted certificates.
struct Anchors {
    X509StorePtr store;
    DerSet systemAnchorDers; // the system keychain's anchors (a chain ending there proceeds)
    std::vector<X509Ptr> distrusted;
    DerSet distrustedDers;
};

// The anchors of one kind of policy, built once and shared by every
// evaluation until a file they were read from changes: building a store of
// the machine's CA certificates costs more than the evaluation. The store is
// never added to once shared (OpenSSL lets concurrent verifications share a
// store only so); what an evaluation adds stays in its own context and store.
// An evaluation keeps the anchors it started with, whatever is built meanwhile.
class SharedAnchors {
public:
    explicit SharedAnchors(bool codeSigning) : m_codeSigning(codeSigning) {}

    // anchorFolderMissing: whether the anchors' folder, or one above it,
    // did not exist when the files were looked at (revocation lists lie
    // beside the anchors).
    std::shared_ptr<const Anchors> Current(bool& anchorFolderMissing)
    {
        const CKeychainFolder systemFolder = SystemKeychainFolder();
        const CKeychainFolder anchorFolder = m_codeSigning ? HvxSecCodeSigningAnchors() : systemFolder;
        const std::string anchorSubfolder = m_codeSigning ? "" : "anchors";
        // Taken before the files are read, so a change while they are read
        // shows at the next evaluation.
        std::vector<FileIdentity> sources;
        // The machine's CA folder, and its bundle while the folder holds no
        // hash links (as the last build found it: a change of the folder's
        // entries makes the next build look again). The fixed defaults, never
        // SSL_CERT_DIR or SSL_CERT_FILE: the environment of a process does
        // not choose whom the gateway is trusted by.
        if (!m_codeSigning) {
            sources.push_back(FileIdentity::Of(X509_get_default_cert_dir(), true));
            if (m_bundleRead.load(std::memory_order_relaxed))
                sources.push_back(FileIdentity::Of(X509_get_default_cert_file(), true));
        }
        const size_t before = sources.size();
        anchorFolder.AddCertificateFileIdentities(anchorSubfolder, sources);
        const std::string anchorPath =
            anchorSubfolder.empty() ? anchorFolder.Path() : anchorFolder.Path() + "/" + anchorSubfolder;
        // The anchors' folder or a folder above it, not a file in it.
        const auto missingFolder = [&anchorPath](const FileIdentity& source) {
            const bool onTheWay = anchorPath.compare(0, source.path.size(), source.path) == 0 &&
                                  (anchorPath.size() == source.path.size() || anchorPath[source.path.size()] == '/');
            return onTheWay && !source.exists && (source.error == ENOENT || source.error == ENOTDIR);
        };
        anchorFolderMissing =
            std::any_of(sources.begin() + static_cast<std::ptrdiff_t>(before), sources.end(), missingFolder);
        systemFolder.AddCertificateFileIdentities("distrusted", sources);

        std::lock_guard<std::mutex> guard(m_lock);
        if (m_anchors && sources == m_sources)
            return m_anchors;
        auto anchors = std::make_shared<Anchors>();
        anchors->store.reset(X509_STORE_new());
        if (!anchors->store)
            return nullptr;
        std::vector<X509Ptr> certificates;
        DerSet ignored;
        ReadAnchors(anchorFolder, anchorSubfolder, certificates, m_codeSigning ? ignored : anchors->systemAnchorDers);
        if (!m_codeSigning) {
            // Parsing the whole bundle costs a process more than its
            // handshakes; a hashed folder is looked up by name instead.
            const FileIdentity& folder = sources.front();
            const bool hashed = folder.exists && S_ISDIR(folder.info.st_mode) && HoldsHashLinks(folder.path);
            const bool bundleKnown = sources.size() > 1 && sources[1].path == X509_get_default_cert_file();
            if (hashed && bundleKnown)
                sources.erase(sources.begin() + 1);
            if (!hashed && !bundleKnown)
                sources.insert(sources.begin() + 1, FileIdentity::Of(X509_get_default_cert_file(), true));
            if (!hashed)
                AddMachineBundle(anchors->store.get());
            m_bundleRead.store(!hashed, std::memory_order_relaxed);
            X509_STORE_set_get_issuer(anchors->store.get(), FindIssuer);
        }
        for (const X509Ptr& certificate : certificates)
            X509_STORE_add_cert(anchors->store.get(), certificate.get());
        ReadAnchors(systemFolder, "distrusted", anchors->distrusted, anchors->distrustedDers);
        X509StackPtr all(X509_STORE_get1_all_certs(anchors->store.get()));
        for (int i = 0; i < sk_X509_num(all.get()); ++i)
            CacheExtensions(sk_X509_value(all.get(), i));
        for (const X509Ptr& certificate : anchors->distrusted)
            CacheExtensions(certificate.get());
        ERR_clear_error();
        m_sources = std::move(sources);
        m_anchors = std::move(anchors);
        return m_anchors;
    }

private:
    // Whether folder holds a certificate link as `openssl rehash` names
    // them: <8 hex digits>.<number>.
    static bool HoldsHashLinks(const std::string& folder)
    {
        DIR* directory = opendir(folder.c_str());
        if (directory == nullptr)
            return false;
        bool found = false;
        const auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        while (!found) {
            const dirent* entry = readdir(directory);
            if (entry == nullptr)
                break;
            const std::string_view name(entry->d_name);
            found = name.size() > 9 && name[8] == '.' &&
                    std::all_of(name.begin(), name.begin() + 8, lowerHex) &&
                    std::all_of(name.begin() + 9, name.end(), digit);
        }
        closedir(directory);
        return found;
    }

    // The machine's CA certificates in the bundle file OpenSSL's default
    // paths name, for a machine whose CA folder is not hashed.
    static void AddMachineBundle(X509_STORE* store)
    {
        std::vector<unsigned char> bytes;
        int error = 0;
        const BioPtr bio = ReadRegularFile(X509_get_default_cert_file(), bytes, error);
        const X509InfoStackPtr infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
            X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
            if (certificate != nullptr)
                X509_STORE_add_cert(store, certificate);
        }
        ERR_clear_error();
    }

    const bool m_codeSigning;
    // Whether the last build read the bundle (its folder was not hashed).
    std::atomic<bool> m_bundleRead{false};
    std::mutex m_lock;
    std::vector<FileIdentity> m_sources;
    std::shared_ptr<const Anchors> m_anchors;
};

std::shared_ptr<const Anchors> CurrentAnchors(HvxSecPolicyKind policy, bool& anchorFolderMissing)
{
    static SharedAnchors* machine = new SharedAnchors(false);
    static SharedAnchors* codeSigning = new SharedAnchors(true);
    return (policy == kHvxSecPolicyCodeSigning ? codeSigning : machine)->Current(anchorFolderMissing);
}

// Whether certificate is self-signed, its signature checked. That check
// costs as much as the chain's own, and its answer for one encoding never
// changes, so it is kept for the few roots a process meets.
bool SelfSigned(X509* certificate, const std::vector<unsigned char>& der)
{
    // Names or key identifiers that differ leave no signature to check.
    if (X509_self_signed(certificate, 0) != 1)
        return false;
    static std::mutex lock;
    static auto* known = new std::map<std::vector<unsigned char>, bool, DerLess>();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (const auto it = known->find(der); it != known->end())
            return it->second;
    }
    const bool self = X509_self_signed(certificate, 1) == 1;
    ERR_clear_error();
    std::lock_guard<std::mutex> guard(lock);
    if (known->size() >= kMostKnownRoots)
        known->clear();
    known->emplace(der, self);
    return self;
}

// Adds to lists those of the machine's hashed CA folder for the issuers of
// chain: <issuer hash>.r0, .r1, ... up to the first missing number, each
// file on its own, so one that cannot be read hides none after it.
void AddMachineFolderLists(STACK_OF(X509) * chain, std::vector<X509CrlPtr>& lists)
{
    std::vector<std::string> folders;
    const std::string named = X509_get_default_cert_dir();
    for (size_t start = 0; start <= named.size();) {
        const size_t end = std::min(named.find(':', start), named.size());
        if (end > start)
            folders.push_back(named.substr(start, end - start));
        start = end + 1;
    }
    std::set<unsigned long> hashes;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        int hashed = 0;
        const unsigned long hash = X509_NAME_hash_ex(X509_get_issuer_name(sk_X509_value(chain, i)), nullptr, nullptr,
                                                     &hashed);
        if (hashed != 1 || !hashes.insert(hash).second)
            continue;
        for (const std::string& folder : folders) {
            for (int suffix = 0;; ++suffix) {
                char name[32];
                std::snprintf(name, sizeof(name), "/%08lx.r%d", hash, suffix);
                const std::string path = folder + name;
                bool missing = false;
                std::vector<X509CrlPtr> read = ReadCrlFile(path, missing);
                if (missing)
                    break;
                if (read.empty())
                    HvxSecLog(OS_LOG_TYPE_ERROR, "Revocation list %s cannot be read; it is skipped", path.c_str());
                for (X509CrlPtr& list : read)
                    lists.push_back(std::move(list));
            }
        }
    }
    ERR_clear_error();
}

// Adds a revocation fault to found for every certificate of chain that a
// list signed by its issuer names: the next certificate up, or a root
// itself. A list in its issuer's name whose signature does not verify with
// that issuer's key counts for nothing and is logged. Read at the time of
// the call, whatever time the chain was checked at: a revocation, once
// known, holds for every signature. A certificate without a list is not
// checked.
void AddRevocations(STACK_OF(X509) * chain, std::vector<X509CrlPtr> lists, bool machineFolder,
                    std::vector<Found>& found)
{
    if (machineFolder)
        AddMachineFolderLists(chain, lists);
    const int length = sk_X509_num(chain);
    for (int depth = 0; depth < length && !lists.empty(); ++depth) {
        X509* certificate = sk_X509_value(chain, depth);
        X509* issuer = depth + 1 < length ? sk_X509_value(chain, depth + 1) : nullptr;
        if (issuer == nullptr && X509_self_signed(certificate, 0) == 1)
            issuer = certificate;
        if (issuer == nullptr ||
            X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(certificate)) != 0)
            continue;
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        for (const X509CrlPtr& list : lists) {
            if (X509_NAME_cmp(X509_CRL_get_issuer(list.get()), X509_get_subject_name(issuer)) != 0)
                continue;
            if (key == nullptr || X509_CRL_verify(list.get(), key) != 1) {
                char name[256];
                X509_NAME_oneline(X509_CRL_get_issuer(list.get()), name, sizeof(name));
                HvxSecLog(OS_LOG_TYPE_ERROR, "A revocation list of %s does not verify with its issuer's key; it "
                                             "is not counted", name);
                continue;
            }
            X509_REVOKED* entry = nullptr;
            // 2 is an entry taken off the list again (removeFromCRL).
            if (X509_CRL_get0_by_cert(list.get(), &entry, certificate) == 1) {
                found.push_back(Found{depth, X509_V_ERR_CERT_REVOKED});
                break;
            }
        }
    }
    ERR_clear_error();
}

void AddCode(HvxSecTrustCertificate& certificate, CSSM_RETURN code)
{
    if (std::find(certificate.statusCodes.begin(), certificate.statusCodes.end(), code) ==
        certificate.statusCodes.end())
        certificate.statusCodes.push_back(code);
}

void Fail(HvxSecTrustOutcome& outcome, OSStatus status)
{
    ERR_clear_error();
    outcome.result = kSecTrustResultOtherError;
    outcome.cssmResultCode = CSSMERR_TP_VERIFY_ACTION_FAILED;
    outcome.evaluateStatus = status;
}

} // namespace

void HvxSecTrustEvaluateChain(const HvxSecTrustInput& input, HvxSecTrustOutcome& outcome)
{
    outcome = HvxSecTrustOutcome();
    std::vector<HvxSharedX509> given;
    const bool decoded = input.parsed.size() == input.certificates.size();
    for (size_t i = 0; i < input.certificates.size(); ++i) {
        HvxSharedX509 certificate;
        if (decoded) {
            certificate = input.parsed[i];
        } else {
            const unsigned char* next = input.certificates[i].data();
            certificate.reset(d2i_X509(nullptr, &next, static_cast<long>(input.certificates[i].size())), X509_free);
        }
        if (!certificate)
            return Fail(outcome, errSecParam);
        given.push_back(std::move(certificate));
    }
    if (given.empty())
        return Fail(outcome, errSecParam);
    // A gateway's chain is judged alike over TLS and IPsec: strength and
    // revocation. Only TLS names the server and its usage here; the IPsec
    // name and usages are the caller's checks.
    const bool serverChain = input.policy == kHvxSecPolicySSL || input.policy == kHvxSecPolicyIPsec;
    const DerSet inputDers(input.certificates.begin(), input.certificates.end());

    bool anchorFolderMissing = false;
    const std::shared_ptr<const Anchors> anchors = CurrentAnchors(input.policy, anchorFolderMissing);
    // Borrows the certificates: they stay owned by the vectors.
    X509ShallowStackPtr untrusted(sk_X509_new_null());
    if (!anchors || !untrusted)
        return Fail(outcome, errSecAllocate);
    // Revocation lists placed beside the anchors; none where the anchors'
    // folder was just found missing.
    std::vector<X509CrlPtr> crls;
    if (!anchorFolderMissing && input.policy == kHvxSecPolicyCodeSigning) {
        const CKeychainFolder codeSigning = HvxSecCodeSigningAnchors();
        if (codeSigning.Check() != errSecSuccess || codeSigning.ReadCrlFiles("", crls) != errSecSuccess)
            crls.clear();
    } else if (!anchorFolderMissing && serverChain) {
        const CKeychainFolder systemFolder = SystemKeychainFolder();
        if (systemFolder.Check() != errSecSuccess || systemFolder.ReadCrlFiles("anchors", crls) != errSecSuccess)
            crls.clear();
    }
    ERR_clear_error();
    // Distrusted certificates may complete the chain, so that it is refused
    // for them rather than for a missing issuer.
    for (size_t i = 1; i < given.size(); ++i)
        if (!sk_X509_push(untrusted.get(), given[i].get()))
            return Fail(outcome, errSecAllocate);
    for (const X509Ptr& certificate : anchors->distrusted)
        if (!sk_X509_push(untrusted.get(), certificate.get()))
            return Fail(outcome, errSecAllocate);

    Evaluation evaluation;
    evaluation.machineFolder = input.policy != kHvxSecPolicyCodeSigning;
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), anchors->store.get(), given[0].get(), untrusted.get()) != 1)
        return Fail(outcome, errSecAllocate);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // A fresh context checks no strength at all; the TLS security level
    // never reaches it, as this evaluation replaces OpenSSL's own.
    if (serverChain)
        X509_VERIFY_PARAM_set_auth_level(parameters, kServerSecurityLevel);
    if (input.policy == kHvxSecPolicySSL) {
        if (X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1)
            return Fail(outcome, errSecInternalComponent);
        if (input.hasServerName) {
            OpensslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> address(a2i_IPADDRESS(input.serverName.c_str()));
            ERR_clear_error();
            const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(parameters, input.serverName.c_str())
                                      : X509_VERIFY_PARAM_set1_host(parameters, input.serverName.data(),
                                                                    input.serverName.size());
            if (named != 1)
                return Fail(outcome, errSecParam);
        }
    }
    if (input.verifyTime != 0)
        X509_VERIFY_PARAM_set_time(parameters, static_cast<time_t>(input.verifyTime));
    X509_STORE_CTX_set_app_data(context.get(), &evaluation);
    X509_STORE_CTX_set_verify_cb(context.get(), CollectFault);
    const int verified = X509_verify_cert(context.get());
    if (verified < 0)
        return Fail(outcome, errSecInternalComponent);
    // Every fault reaches the callback, which lets it pass: a refusal without
    // one is a fault it never saw, and fails closed.
    std::vector<Found>& found = evaluation.found;
    if (verified != 1)
        found.push_back(Found{0, X509_V_ERR_UNSPECIFIED});
    ERR_clear_error();

    X509StackPtr chain(X509_STORE_CTX_get1_chain(context.get()));
    const int chainLength = chain ? sk_X509_num(chain.get()) : 0;
    if (chainLength == 0)
        return Fail(outcome, errSecInternalComponent);
    const int untrustedCount = X509_STORE_CTX_get_num_untrusted(context.get());
    bool deny = false;
    bool isDistrusted = false;
    for (int i = 0; i < chainLength; ++i) {
        X509* certificate = sk_X509_value(chain.get(), i);
        HvxSecTrustCertificate entry;
        entry.der = HvxSecDerOf(certificate);
        entry.parsed = HvxShareX509(certificate);
        if (inputDers.count(entry.der) != 0)
            entry.statusBits |= CSSM_CERT_STATUS_IS_IN_INPUT_CERTS;
        if (i >= untrustedCount)
            entry.statusBits |= CSSM_CERT_STATUS_IS_IN_ANCHORS;
        if (SelfSigned(certificate, entry.der))
            entry.statusBits |= CSSM_CERT_STATUS_IS_ROOT;
        if (anchors->distrustedDers.count(entry.der) != 0)
            isDistrusted = deny = true;
        outcome.chain.push_back(std::move(entry));
    }
    ERR_clear_error();
    if (serverChain || input.policy == kHvxSecPolicyCodeSigning)
        AddRevocations(chain.get(), std::move(crls), serverChain, found);
    if (input.policy == kHvxSecPolicyCodeSigning) {
        X509* leaf = sk_X509_value(chain.get(), 0);
        if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
            (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0)
            found.push_back(Found{0, X509_V_ERR_INVALID_PURPOSE});
    }

    CSSM_RETURN anchorCode = CSSM_OK;
    bool unclassified = false;
    bool soft = false;
    for (const Found& fault : found) {
        HvxSecTrustCertificate& entry = outcome.chain[fault.depth >= 0 && fault.depth < chainLength ? fault.depth : 0];
        const Mapping* mapping = nullptr;
        for (const Mapping& candidate : kMappings)
            if (candidate.error == fault.error)
                mapping = &candidate;
        if (mapping == nullptr) {
            unclassified = true;
            AddCode(entry, CSSMERR_TP_VERIFY_ACTION_FAILED);
            continue;
        }
        if (mapping->code == CSSMERR_CSP_UNSUPPORTED_KEY_SIZE || mapping->code == CSSMERR_CSP_INVALID_ALGORITHM)
            HvxSecLog(OS_LOG_TYPE_ERROR, "Certificate %d of the chain is too weak: %s", fault.depth,
                      X509_verify_cert_error_string(fault.error));
        switch (mapping->fault) {
        case Fault::Soft:
            soft = true;
            entry.statusBits |= mapping->bits;
            AddCode(entry, mapping->code);
            break;
        case Fault::Anchor:
            if (anchorCode == CSSM_OK)
                anchorCode = mapping->code;
            break;
        case Fault::Deny:
            deny = true;
            AddCode(entry, mapping->code);
            break;
        }
    }
    if (anchorCode == CSSM_OK && (outcome.chain.back().statusBits & CSSM_CERT_STATUS_IS_IN_ANCHORS) == 0)
        anchorCode = CSSMERR_TP_NOT_TRUSTED;

    if (deny) {
        outcome.result = kSecTrustResultDeny;
        outcome.cssmResultCode = isDistrusted ? CSSMERR_APPLETP_TRUST_SETTING_DENY : CSSMERR_TP_CERT_REVOKED;
    } else if (unclassified) {
        outcome.result = kSecTrustResultFatalTrustFailure;
        outcome.cssmResultCode = CSSMERR_TP_VERIFY_ACTION_FAILED;
    } else if (anchorCode != CSSM_OK || soft) {
        outcome.result = kSecTrustResultRecoverableTrustFailure;
        outcome.cssmResultCode = anchorCode;
        for (const HvxSecTrustCertificate& entry : outcome.chain)
            if (outcome.cssmResultCode == CSSM_OK && !entry.statusCodes.empty())
                outcome.cssmResultCode = entry.statusCodes.front();
    } else {
        outcome.result = anchors->systemAnchorDers.count(outcome.chain.back().der) != 0
                             ? kSecTrustResultProceed
                             : kSecTrustResultUnspecified;
    }
}
