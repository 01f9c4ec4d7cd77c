// The collective store and the certificate facade over it: one counted
// instance whose member stores answer in priority order, their verdicts
// merged into one; a gateway chain handed over by a real TLS handshake;
// concurrent verifications that must never see each other's pins or
// intermediates; and client identities imported from PKCS #12, listed,
// sorted, opened and handed out as PKCS #7.
#include "crypto/CCollectiveCertStore.h"
// Ahead of the system headers, one of which defines BLOCK_SIZE as a macro.
#include "crypto/CSingletonObfuscationMgr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "KeychainFixture.h"
#include "crypto/CCertHelper.h"
#include "crypto/OpensslPtr.h"

namespace c_collective_cert_store_test {

namespace {

using Bytes = std::vector<unsigned char>;
using SslCtxPtr = OpensslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpensslPtr<SSL, SSL_free>;

// A member store whose verification answers as scripted and notes what it was
// asked and which pins it held then.
class ScriptedStore : public CCertStore {
public:
    // The defaults mean trust: code 0 and no reasons.
    struct Verdict {
        long rc = 0;
        unsigned int reasons = 0;
    };
    // All scripted stores of a test write to one journal, which is how the order between stores
    // becomes visible. The lock covers the stores' access; the tests reset and read the journal
    // between verifications.
    struct Journal {
        std::mutex lock;
        std::vector<unsigned int> consulted;
        std::vector<std::list<std::string>> pinsSeen;
        // Keyed by store type. A store without an entry gets a default verdict through operator[],
        // so it trusts the chain.
        std::map<unsigned int, Verdict> verdicts;
    };

    ScriptedStore(unsigned int storeType, Journal& journal) : CCertStore(storeType), m_journal(journal) {}

    long VerifyServerCertificate(unsigned int, const unsigned char*, eCertContextID, const char*,
                                 unsigned int& confirmReasons, eCertVerifyRevocationType, bool) override
    {
        std::lock_guard<std::mutex> guard(m_journal.lock);
        m_journal.consulted.push_back(m_storeType);
        // The pin list is copied at the moment of the call, because the collective store may
        // change what a member holds before the next one is asked.
        m_journal.pinsSeen.push_back(m_pinList);
        // Looked up on every call, so a test can change the script while the stores stay in place.
        const Verdict verdict = m_journal.verdicts[m_storeType];
        confirmReasons = verdict.reasons;
        return verdict.rc;
    }
    // From here on the overrides only complete the interface; the scripted tests exercise nothing
    // but the verification above.
    long Enumerate(eCertType, std::list<CCertificate*>&) override { return CERTSTORE_ERROR_CERT_NOT_FOUND; }
    long OpenCertificate(unsigned int, const unsigned char*, CCertificate*&) override
    {
        return CERTSTORE_ERROR_NOT_IMPLEMENTED;
    }
    long GetCertChain(CCertificate*, std::list<CCertificate*>&) override { return CERTSTORE_ERROR_NOT_IMPLEMENTED; }
    long AddVerificationCertificate(unsigned int, const unsigned char*) override { return 0; }
    long ClearVerificationCertificates() override { return 0; }
    long ImportPKCS12(unsigned int, const unsigned char*, const std::string&, const std::string&,
                      CCertificate*&) override
    {
        return CERTSTORE_ERROR_NOT_IMPLEMENTED;
    }
    long ImportCertificate(const std::vector<unsigned char>&, const std::string&, eCertType, CCertificate**) override
    {
        return CERTSTORE_ERROR_NOT_IMPLEMENTED;
    }
    bool FindCertInStore(const std::vector<unsigned char>&, eCertType) override { return false; }
    bool ExternalVerificationNeeded() override { return false; }

private:
    // Held by reference, so the journal has to outlive the store. It is a member of the fixture,
    // while the tests hold the collective store in local pointers that go first.
    Journal& m_journal;
};

// The upper-case hexadecimal SHA-1 of der, as thumbprints are written.
std::string Sha1Text(const Bytes& der)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-1 fills 20 bytes of the buffer, which gives a text of 40 digits.
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    return OpensslCli::Hex(digest, length);
}

X509Ptr Parse(const Bytes& der)
{
    // d2i_X509 moves the pointer it is given, so it works on a copy. Bytes that do not decode give
    // an empty pointer; otherwise the caller owns the certificate.
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

class CollectiveStore : public KeychainFixture {
protected:
    void TearDown() override
    {
        // The factory is static and outlives the fixture, and the scripted one captures this
        // fixture. It has to be removed here, or the next test would build its stores through a
        // dangling pointer.
        CCollectiveCertStore::SetMemberStoreFactoryForTesting(nullptr);
        KeychainFixture::TearDown();
    }
    // Member stores are scripted doubles writing to m_journal.
    void UseScriptedStores()
    {
        CCollectiveCertStore::SetMemberStoreFactoryForTesting(
            [this](long& result, const std::string&, unsigned int storeType) -> CCertStore* {
                // Creation reports its outcome through this argument, so the double has to set 0
                // or the store would not count as made.
                result = 0;
                return new ScriptedStore(storeType, m_journal);
            });
    }
    ScriptedStore::Journal m_journal;
};

TEST_F(CollectiveStore, AcquisitionsShareOneInstanceWhoseLastReleaseEndsIt)
{
    UseScriptedStores();
    {
        // Both pointers live in this inner scope; its end releases them one after the other, and
        // the count is checked again after that.
        CInstanceSmartPtr<CCollectiveCertStore> first;
        CInstanceSmartPtr<CCollectiveCertStore> second;
        ASSERT_EQ(CCollectiveCertStore::AcquireStore(first, CERT_STORE_FILE_USER, "", CERT_CONTEXT_ANY), 0);
        ASSERT_EQ(CCollectiveCertStore::AcquireStore(second, CERT_STORE_MAC | CERT_STORE_MAC_SYSTEM, "",
                                                     CERT_CONTEXT_GATEWAY_SERVER),
                  0);
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(CCollectiveCertStore::GetAcquisitionCount(), 2u);
        // The second acquisition extends the existing instance instead of replacing it: its two
        // stores join behind the file store that the first one brought in.
        EXPECT_EQ(first->GetMemberStoreTypes(),
                  (std::list<unsigned int>{CERT_STORE_FILE_USER, CERT_STORE_MAC, CERT_STORE_MAC_SYSTEM}));
        unsigned int allowed = 0;
        ASSERT_TRUE(CCollectiveCertStore::GetAllowedStores(CERT_CONTEXT_GATEWAY_SERVER, allowed));
        // The allowed stores are kept per context. The file store was acquired for another
        // context, so it is a member of the instance but not part of this mask.
        EXPECT_EQ(allowed, CERT_STORE_MAC | CERT_STORE_MAC_SYSTEM);
    }
    EXPECT_EQ(CCollectiveCertStore::GetAcquisitionCount(), 0u);
    unsigned int allowed = 0;
    // The last release also ends the record of allowed stores, so the context that had a mask a
    // moment ago has none now.
    EXPECT_FALSE(CCollectiveCertStore::GetAllowedStores(CERT_CONTEXT_GATEWAY_SERVER, allowed));

    // A mask naming no store this system has makes nothing.
    CInstanceSmartPtr<CCollectiveCertStore> none;
    EXPECT_EQ(CCollectiveCertStore::AcquireStore(none, CERT_STORE_MSCAPI_USER, "", CERT_CONTEXT_ANY),
              CERTSTORE_ERROR_NO_STORE);
    EXPECT_EQ(none.get(), nullptr);
    // The failed acquisition must not be counted, because the empty pointer has nothing to release
    // later.
    EXPECT_EQ(CCollectiveCertStore::GetAcquisitionCount(), 0u);
}

TEST_F(CollectiveStore, MemberVerdictsMergeInPriorityOrder)
{
    using V = ScriptedStore::Verdict;
    constexpr unsigned int kMac = CERT_STORE_MAC;
    constexpr unsigned int kSystem = CERT_STORE_MAC_SYSTEM;
    constexpr unsigned int kFile = CERT_STORE_FILE_USER;
    // One verification: what each store answers, then the merged code and reasons, and the exact
    // order in which stores were asked. The fields with defaults come last, so most rows can stop
    // at consulted.
    struct Row {
        const char* what;
        // Stores left out of this map trust the chain, so an empty map means that every store
        // does.
        std::map<unsigned int, V> verdicts;
        long rc;
        unsigned int reasons;
        std::vector<unsigned int> consulted;
        const char* host = kGatewayName;
        eCertContextID context = CERT_CONTEXT_GATEWAY_SERVER;
        // Selects which member stores this verification may ask. It is separate from the mask the
        // instance was acquired with.
        unsigned int serverMask = kMac | kSystem | kFile;
        // When false, the first reason found ends the verification instead of being collected with
        // others.
        bool gather = true;
    };
    const long askUser = CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER;
    // The walk goes from the keychain to the system store to the file store and ends once a store
    // trusts the chain with no reason outstanding. An untrusted source reported by the first is
    // dropped when the second trusts, so the third is not asked. An expired date stays, so all
    // three are asked. Pin failures depend on the code: the pin check code lets the walk go on,
    // while the same reason under the ask-user code stops it.
    const std::vector<Row> rows = {
        {"the first store trusts the chain", {}, 0, 0, {kMac}},
        {"an untrusted source is forgotten once a later store trusts the chain",
         {{kMac, {CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER, CERT_CONFIRM_UNTRUSTED_SOURCE}}},
         0,
         0,
         {kMac, kSystem}},
        {"untrusted everywhere",
         {{kMac, {askUser, CERT_CONFIRM_UNTRUSTED_SOURCE}},
          {kSystem, {askUser, CERT_CONFIRM_UNTRUSTED_SOURCE}},
          {kFile, {askUser, CERT_CONFIRM_UNTRUSTED_SOURCE}}},
         askUser,
         CERT_CONFIRM_UNTRUSTED_SOURCE,
         {kMac, kSystem, kFile}},
        {"a failed pin check is forgotten once a later store's passes",
         {{kMac, {CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED, CERT_CONFIRM_PIN_MISMATCH}}},
         0,
         0,
         {kMac, kSystem}},
        {"a pin mismatch with another code ends the walk",
         {{kMac, {askUser, CERT_CONFIRM_PIN_MISMATCH}}},
         CCertStore::GetStatusCodeFromConfirmReasons(CERT_CONFIRM_PIN_MISMATCH),
         CERT_CONFIRM_PIN_MISMATCH,
         {kMac}},
        {"a stop code ends the walk and is never a success",
         {{kMac, {CERTIFICATE_ERROR_EXPLICITLY_DISTRUSTED, 0}}},
         CERTIFICATE_ERROR_EXPLICITLY_DISTRUSTED,
         0,
         {kMac}},
        {"an unexpected code is returned at once without reasons",
         {{kMac, {CERTSTORE_ERROR_PROVIDER_ERROR, CERT_CONFIRM_EXPIRED}}},
         CERTSTORE_ERROR_PROVIDER_ERROR,
         0,
         {kMac}},
        {"the stores' name verdict is left to the collective one",
         {{kMac, {askUser, CERT_CONFIRM_NAME_MISMATCH}}},
         0,
         0,
         {kMac, kSystem}},
        {"the date reasons outrank the general one, and every store is heard while reasons remain",
         {{kMac, {askUser, CERT_CONFIRM_EXPIRED | CERT_CONFIRM_INVALID_DATE}}},
         CCertStore::GetStatusCodeFromConfirmReasons(CERT_CONFIRM_EXPIRED),
         CERT_CONFIRM_EXPIRED,
         {kMac, kSystem, kFile}},
        {"a wrong name is gathered and the stores still asked",
         {},
         CCertStore::GetStatusCodeFromConfirmReasons(CERT_CONFIRM_NAME_MISMATCH),
         CERT_CONFIRM_NAME_MISMATCH,
         {kMac, kSystem, kFile},
         "other.example.test"},
        {"a wrong name ends at once when reasons are not gathered",
         {},
         CERTIFICATE_ERROR_VERIFY_NAME_FAILED,
         CERT_CONFIRM_NAME_MISMATCH,
         {},
         "other.example.test",
         CERT_CONTEXT_GATEWAY_SERVER,
         kMac | kSystem | kFile,
         false},
        {"no candidate store leaves the source untrusted", {}, askUser, CERT_CONFIRM_UNTRUSTED_SOURCE, {},
         kGatewayName, CERT_CONTEXT_GATEWAY_SERVER, CERT_STORE_MAC_SCARD},
        {"context any is refused", {}, CERTIFICATE_ERROR_BAD_PARAMETER, 0, {}, kGatewayName, CERT_CONTEXT_ANY},
    };

    UseScriptedStores();
    // One instance serves all rows, so a row would also fail if something from an earlier
    // verification were left behind.
    CInstanceSmartPtr<CCollectiveCertStore> store;
    ASSERT_EQ(CCollectiveCertStore::AcquireStore(store, kFile | kMac | kSystem, "", CERT_CONTEXT_ANY), 0);
    // The stores are scripted, but the certificate has to be real: the collective store compares
    // the host with it itself, which is how a wrong name is found while every member trusts.
    const Bytes leaf = Der("server");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m_journal.consulted.clear();
        m_journal.pinsSeen.clear();
        // Assigning the whole map also removes the verdicts of the previous row.
        m_journal.verdicts = row.verdicts;
        // No row expects this value, so an output that is never written shows up as a failure.
        unsigned int reasons = 0xDEAD;
        long rc = 0;
        {
            // The mask is state of the shared instance, so the hold has to cover both setting it
            // and verifying; otherwise another user could change it in between. The result is
            // declared outside because the hold ends with this block.
            CCollectiveCertStore::CLockHold hold;
            store->SetServerVerificationStoreMask(row.serverMask);
            rc = store->VerifyServerCertificate(static_cast<unsigned int>(leaf.size()), leaf.data(), row.context,
                                                row.host, reasons, CERT_VERIFY_REVOCATION_DEFAULT, row.gather);
        }
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(reasons, row.reasons);
        // Compares order as well as membership. An empty list means that the verdict was reached
        // without asking any store.
        EXPECT_EQ(m_journal.consulted, row.consulted);
    }
}

TEST_F(CollectiveStore, PinsServeOneVerificationAndOnlyUntilAStoreSatisfiesThem)
{
    UseScriptedStores();
    CInstanceSmartPtr<CCollectiveCertStore> store;
    ASSERT_EQ(CCollectiveCertStore::AcquireStore(store, CERT_STORE_MAC | CERT_STORE_MAC_SYSTEM | CERT_STORE_FILE_USER,
                                                 "", CERT_CONTEXT_ANY),
              0);
    const Bytes leaf = Der("server");
    // The texts need not be real pins, because the scripted stores only record what they hold.
    const std::list<std::string> pins = {"AA", "BB"};
    // Runs one verification against a cleared journal. A null argument sets no pins at all, which
    // differs from setting an empty list and lets leftovers show.
    auto verify = [&](const std::list<std::string>* given) {
        m_journal.consulted.clear();
        m_journal.pinsSeen.clear();
        // Mask, pins and verification belong together, so they share one hold on the instance.
        CCollectiveCertStore::CLockHold hold;
        store->SetServerVerificationStoreMask(CERT_STORE_MAC | CERT_STORE_MAC_SYSTEM | CERT_STORE_FILE_USER);
        if (given != nullptr)
            store->SetCertificatePinList(*given);
        unsigned int reasons = 0;
        return store->VerifyServerCertificate(static_cast<unsigned int>(leaf.size()), leaf.data(),
                                              CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons,
                                              CERT_VERIFY_REVOCATION_DEFAULT, true);
    };
    // The first store misses the pins and doubts the source, the second
    // passes the pin check and doubts too, the third trusts.
    m_journal.verdicts = {
        {CERT_STORE_MAC, {CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED,
                          CERT_CONFIRM_PIN_MISMATCH | CERT_CONFIRM_UNTRUSTED_SOURCE}},
        {CERT_STORE_MAC_SYSTEM, {CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER, CERT_CONFIRM_UNTRUSTED_SOURCE}},
    };
    EXPECT_EQ(verify(&pins), 0);
    // The first store misses the pins, so the second still receives them. The second reports no
    // mismatch, which counts as a passed check, so the third gets an empty list. Since the third
    // trusts the chain, the earlier mismatch and doubt are both dropped and the result is 0.
    EXPECT_EQ(m_journal.pinsSeen, (std::vector<std::list<std::string>>{pins, pins, {}}));
    // The next verification finds no pins left over from this one.
    EXPECT_EQ(verify(nullptr), 0);
    // The verdicts are unchanged, so again all three stores are asked, this time each with an
    // empty list.
    EXPECT_EQ(m_journal.pinsSeen, (std::vector<std::list<std::string>>{{}, {}, {}}));
}

// ---- The facade over the real keychain stores ----

// `openssl s_server` on loopback for one handshake, serving cert with the
// chain file (or none) given.
class OneHandshakeServer {
public:
    // Starts the server as a child process and returns once its port is known. If it cannot start,
    // the port stays 0, which callers have to check.
    OneHandshakeServer(const TestCertificates& pki, const std::string& cert, const std::string& chain)
    {
        // Each server gets its own output file. With a shared name the parent could read the
        // previous server's port before the new child has truncated the file.
        m_out = pki.Path("s_server." + std::to_string(++sm_count) + ".out");
        // Port 0 lets the system choose a free one, which the server then prints. The server
        // leaves after one connection, and timeout ends it after 30 seconds if no client comes.
        std::vector<std::string> args = {"timeout",  "30",          "openssl", "s_server",  "-accept",
                                         "127.0.0.1:0", "-naccept", "1",       "-cert",     pki.Path(cert + ".pem"),
                                         "-key",    pki.Path(cert + ".key"), "-www"};
        // Without a chain file the server sends its own certificate alone.
        if (!chain.empty()) {
            args.push_back("-cert_chain");
            args.push_back(pki.Path(chain + ".pem"));
        }
        // A failed fork gives -1, which skips the child branch, the wait for the port and the
        // clean-up in the destructor.
        m_pid = fork();
        if (m_pid == 0) {
            // The opened descriptors close on exec, but the copies made by dup2 do not inherit
            // that flag, so input, output and errors stay connected in the new program.
            const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
            dup2(devnull, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            // execvp needs a null pointer at the end. The other entries point into the strings of
            // args, which are still alive at the call.
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only if exec fails. _exit leaves without running the exit handlers or
            // flushing the buffers the child inherited from the test process.
            _exit(127);
        }
        // The wait ends well before the 30 seconds after which timeout would stop the server.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_port == 0 && m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(m_out);
            std::stringstream text;
            text << in.rdbuf();
            const std::string all = text.str();
            const size_t at = all.find("ACCEPT 127.0.0.1:");
            // The line end must have arrived too, or a port that is only partly written would be
            // taken as complete: 43127 could be read as 43. The offset 17 is the length of the
            // text searched for, so the number starts right behind it.
            if (at != std::string::npos && all.find('\n', at) != std::string::npos)
                m_port = std::atoi(all.c_str() + at + 17);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~OneHandshakeServer()
    {
        if (m_pid > 0) {
            // The signal goes to timeout, which passes it on to the server. Waiting afterwards
            // collects the child, so no zombie process remains.
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    int Port() const { return m_port; }

private:
    static inline int sm_count = 0;
    std::string m_out;
    pid_t m_pid = -1;
    int m_port = 0;
};

// What the facade answered inside a handshake's certificate check.
struct HandshakeVerdict {
    // Tells a check that ran and refused from one that never ran.
    bool called = false;
    long rc = -1;
    unsigned int reasons = 0;
    std::string thumbprint;
    // The pins and the host are set by the test before the handshake; the other members are filled
    // in during it.
    std::list<std::string> pins;
    const char* host = nullptr;
};

// OpenSSL calls this in place of its own chain verification, with a context that already holds the
// server's leaf and the certificates sent along with it. The argument is the pointer registered
// with the callback.
int VerifyInHandshake(X509_STORE_CTX* context, void* argument)
{
    auto* verdict = static_cast<HandshakeVerdict*>(argument);
    verdict->called = true;
    long rc = -1;
    CCertHelper helper(rc, CERT_STORE_MAC, "");
    // Returning 0 aborts the handshake, so a facade that could not be set up also shows as a
    // failed connection.
    if (rc != 0)
        return 0;
    helper.SetCertificatePinList(verdict->pins);
    verdict->rc = helper.VerifyServerCertificate(context, CERT_CONTEXT_GATEWAY_SERVER, verdict->host,
                                                 verdict->thumbprint, verdict->reasons,
                                                 CERT_VERIFY_REVOCATION_DEFAULT, true, CERT_STORE_MAC);
    // The handshake continues whatever the verdict was. The test judges the recorded answer, so
    // rows that expect a refusal still connect.
    return 1;
}

// Runs one TLS handshake against the server on port, the facade judging the
// server's chain.
void Handshake(int port, HandshakeVerdict& verdict)
{
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(context);
    // With peer verification on, a 0 from the callback ends the client's handshake; without it
    // OpenSSL would carry on.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context.get(), VerifyInHandshake, &verdict);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Ten seconds for each send and receive keep a silent server from blocking the test for good.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // FAIL returns from the function at once, so the socket is closed before it.
        close(fd);
        FAIL() << "no connection to s_server";
    }
    SslPtr ssl(SSL_new(context.get()));
    // SSL_set_fd does not hand over the descriptor: freeing the SSL object leaves it open, which
    // is why it is closed separately at the end.
    SSL_set_fd(ssl.get(), fd);
    // Sends the host in the server name extension. The check of the certificate against the host
    // happens in the callback, not through this call.
    SSL_set_tlsext_host_name(ssl.get(), verdict.host);
    EXPECT_EQ(SSL_connect(ssl.get()), 1) << ERR_error_string(ERR_get_error(), nullptr);
    // A single call sends the closing alert and does not wait for the server's reply.
    SSL_shutdown(ssl.get());
    ssl.reset();
    close(fd);
}

TEST_F(CollectiveStore, GatewayChainOfARealHandshakeVerifiesWithPinsAndMergedReasons)
{
    Need({"server", "inter", "root"});
    Anchor("root");
    // The pin belongs to the intermediate, so the match has to be found in the chain and not on
    // the leaf.
    const std::string interPin = PinOf("inter");
    // The server may be gone by the time the client closes.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // Writing to a connection the peer has closed raises SIGPIPE, whose default action would end
    // the test process. The old handling is kept and put back after the loop.
    sigaction(SIGPIPE, &ignore, &previous);
    struct Row {
        const char* what;
        const char* chain;
        std::list<std::string> pins;
        const char* host;
        long rc;
        unsigned int reasons;
    };
    const long askUser = CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER;
    // One matching pin is enough: "00" fits nothing, yet the first row passes through the second
    // entry. A matching pin does not make up for a wrong name, and without the intermediate the
    // leaf cannot be linked to the root, which leaves the source untrusted.
    const std::vector<Row> rows = {
        {"trusted and pinned", "inter", {"00", interPin}, kGatewayName, 0, 0},
        {"trusted, no pins", "inter", {}, kGatewayName, 0, 0},
        {"pins missed", "inter", {"00"}, kGatewayName, CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED,
         CERT_CONFIRM_PIN_MISMATCH},
        {"other name", "inter", {interPin}, "other.example.test", askUser, CERT_CONFIRM_NAME_MISMATCH},
        {"intermediate not sent", "", {}, kGatewayName, askUser, CERT_CONFIRM_UNTRUSTED_SOURCE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each server takes a single connection, so every row starts its own and stops it at the
        // end of the iteration.
        OneHandshakeServer server(Pki(), "server", row.chain);
        ASSERT_NE(server.Port(), 0) << "s_server did not start";
        HandshakeVerdict verdict;
        verdict.pins = row.pins;
        verdict.host = row.host;
        Handshake(server.Port(), verdict);
        // A failed assertion inside Handshake leaves only that function, so the test has to notice
        // here that no verdict was recorded.
        ASSERT_TRUE(verdict.called);
        EXPECT_EQ(verdict.rc, row.rc);
        EXPECT_EQ(verdict.reasons, row.reasons);
        // The thumbprint is expected in the refused rows as well, so it does not depend on the
        // verdict.
        EXPECT_EQ(verdict.thumbprint, Sha1Text(Der("server")));
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

// A verification context as a TLS handshake hands it over: the leaf, and
// the peer's other certificates as untrusted ones.
class PeerChain {
public:
    // The first certificate is the leaf, so the list must not be empty.
    explicit PeerChain(const std::vector<Bytes>& ders)
    {
        for (const Bytes& der : ders)
            m_certificates.push_back(Parse(der));
        // Starts at 1 to leave out the leaf. The stack takes no reference of its own;
        // m_certificates keeps the certificates alive.
        for (size_t i = 1; i < m_certificates.size(); ++i)
            sk_X509_push(m_untrusted.get(), m_certificates[i].get());
        // The store is empty, so nothing in this context is trusted; trust has to come from the
        // stores of the class under test. The context keeps these pointers without copying what
        // they point to.
        X509_STORE_CTX_init(m_context.get(), m_store.get(), m_certificates[0].get(), m_untrusted.get());
    }
    X509_STORE_CTX* Context() const { return m_context.get(); }

private:
    // The order of the members matters: they are destroyed in reverse, so the context goes first
    // and the certificates it points to go last.
    std::vector<X509Ptr> m_certificates;
    X509ShallowStackPtr m_untrusted{sk_X509_new_null()};
    X509StorePtr m_store{X509_STORE_new()};
    X509StoreCtxPtr m_context{X509_STORE_CTX_new()};
};

TEST_F(CollectiveStore, ConcurrentGatewaysNeverSeeEachOthersPinsOrIntermediates)
{
    Need({"server", "inter", "server2", "inter2", "root"});
    Anchor("root");
    struct Gateway {
        const char* host;
        std::vector<Bytes> chain;
        std::string pin;
    };
    // The two chains share neither leaf nor intermediate, so anything taken over from the other
    // thread produces a wrong result and cannot go unnoticed.
    const Gateway gateways[] = {
        {kGatewayName, {Der("server"), Der("inter")}, PinOf("inter")},
        {"vpn2.example.test", {Der("server2"), Der("inter2")}, PinOf("inter2")},
    };
    // Each gateway's chain holds only if its own intermediate is used, and
    // its pin matches only its own intermediate.
    constexpr int kRounds = 25;
    // The threads only count their failures; the single expectation is checked after both have
    // ended.
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    auto run = [&](const Gateway& gateway) {
        // Each thread builds its own context, since an X509_STORE_CTX must not be used by two
        // threads at once. What they share is the collective store beneath their facades.
        PeerChain chain(gateway.chain);
        ready++;
        // Both threads wait here until the other has arrived. Otherwise the first could finish its
        // rounds before the second begins, and nothing would overlap.
        while (ready.load() < 2)
            std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            long rc = -1;
            // A new facade for every round makes the threads overlap in setting up and giving up
            // the store as well as in verifying.
            CCertHelper helper(rc, CERT_STORE_MAC, "");
            std::string thumbprint;
            unsigned int reasons = 0;
            if (rc == 0 && helper.SetCertificatePinList({gateway.pin}) == 0)
                rc = helper.VerifyServerCertificate(chain.Context(), CERT_CONTEXT_GATEWAY_SERVER, gateway.host,
                                                    thumbprint, reasons, CERT_VERIFY_REVOCATION_DEFAULT, true,
                                                    CERT_STORE_MAC);
            // The other gateway's pin would give a mismatch and a missing intermediate an
            // untrusted source, so either mix-up makes one of these values differ from 0.
            if (rc != 0 || reasons != 0)
                wrong++;
        }
    };
    // Passed by reference to avoid copying the chains; the array outlives both threads because
    // they are joined below.
    std::thread first(run, std::cref(gateways[0]));
    std::thread second(run, std::cref(gateways[1]));
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CollectiveStore, FacadeChecksThumbprintsBundlesAndItsArguments)
{
    Need({"server", "inter", "root"});
    Anchor("root");
    long rc = -1;
    CCertHelper helper(rc, CERT_STORE_MAC, "");
    ASSERT_EQ(rc, 0);
    const PeerChain peer({Der("server"), Der("inter")});
    const std::string thumbprint = Sha1Text(Der("server"));
    std::string lower = thumbprint;
    // The lambda takes an unsigned char because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(helper.CheckServerCertThumbprint(peer.Context(), thumbprint, HASH_ALG_SHA1), 0);
    // Thumbprints are compared as text with case respected, so the same digest in lower case is a
    // mismatch. An empty one is refused as an argument before any comparison.
    EXPECT_EQ(helper.CheckServerCertThumbprint(peer.Context(), lower, HASH_ALG_SHA1), CERTSTORE_ERROR_HASH_MISMATCH);
    EXPECT_EQ(helper.CheckServerCertThumbprint(peer.Context(), "", HASH_ALG_SHA1), CERTSTORE_ERROR_BAD_PARAMETER);

    // The same chain as a PKCS #7 bundle, as the API hands it over.
    Bytes bundle;
    ASSERT_EQ(CCertHelper::GetCertPKCS7(peer.Context(), bundle), 0);
    Bytes first;
    ASSERT_EQ(helper.GetServerCertificate(bundle, first), 0);
    // The bundle has to give back the leaf, not the intermediate, because the calls below judge
    // and fingerprint this first certificate.
    EXPECT_EQ(first, Der("server"));
    std::string fromBundle;
    EXPECT_EQ(helper.GetCertThumbprintPKCS7(bundle, fromBundle), 0);
    EXPECT_EQ(fromBundle, thumbprint);
    unsigned int reasons = 0xDEAD;
    EXPECT_EQ(helper.VerifyServerCertificate(bundle, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons,
                                             CERT_VERIFY_REVOCATION_DEFAULT, true, CERT_STORE_MAC),
              0);
    EXPECT_EQ(reasons, 0u);
    // The intermediate served that verification only.
    const Bytes leafOnly = Der("server");
    {
        // Declared before the store pointer, so it is destroyed after it and the instance is still
        // held while the pointer is released.
        CCollectiveCertStore::CLockHold hold;
        CInstanceSmartPtr<CCollectiveCertStore> store;
        ASSERT_EQ(CCollectiveCertStore::AcquireStore(store, CERT_STORE_MAC, "", CERT_CONTEXT_ANY), 0);
        store->SetServerVerificationStoreMask(CERT_STORE_MAC);
        // This asks the shared store directly with the leaf alone. Had the intermediate from the
        // bundle remained there, the chain would still reach the root and the call would succeed.
        EXPECT_EQ(store->VerifyServerCertificate(static_cast<unsigned int>(leafOnly.size()), leafOnly.data(),
                                                 CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons,
                                                 CERT_VERIFY_REVOCATION_DEFAULT, true),
                  CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER);
        EXPECT_EQ(reasons, CERT_CONFIRM_UNTRUSTED_SOURCE);
    }
    EXPECT_EQ(helper.VerifyServerCertificate(Bytes{}, CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, reasons,
                                             CERT_VERIFY_REVOCATION_DEFAULT, true, CERT_STORE_MAC),
              CERTIFICATE_ERROR_BAD_PARAMETER);
    // A mask of 0 names no store and is refused as an argument. With a store named, the thumbprint
    // gets as far as the deletion and fails there.
    EXPECT_EQ(helper.DeleteCertificate(thumbprint, 0, ""), CERTSTORE_ERROR_BAD_PARAMETER);
    EXPECT_EQ(helper.DeleteCertificate(thumbprint, CERT_STORE_MAC, ""), CERTSTORE_ERROR_CERT_DELETE_FAILED);

    // A facade whose mask opens no store answers as having none.
    CCertHelper empty(rc, CERT_STORE_MSCAPI_USER, "");
    // The constructor reports the failure through rc but leaves an object that can still be
    // called; each call below answers with a code and needs no store.
    EXPECT_EQ(rc, CERTSTORE_ERROR_NO_STORE);
    std::string ignored;
    EXPECT_EQ(empty.VerifyServerCertificate(peer.Context(), CERT_CONTEXT_GATEWAY_SERVER, kGatewayName, ignored,
                                            reasons, CERT_VERIFY_REVOCATION_DEFAULT, true, CERT_STORE_MAC),
              CERTSTORE_ERROR_NOT_INITIALIZED);
    std::list<CCertificate*> none;
    EXPECT_EQ(empty.GetClientCertificates(nullptr, nullptr, none, 0xFFFFFFFF), CERTSTORE_ERROR_NOT_INITIALIZED);
    CCertificate* opened = nullptr;
    EXPECT_EQ(empty.OpenClientCertificate(thumbprint, opened, 0xFFFFFFFF), CERTSTORE_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(empty.SetCertificatePinList({"00"}), CERTSTORE_ERROR_NOT_INITIALIZED);
}

TEST_F(CollectiveStore, ImportedIdentitiesAreListedSortedOpenedAndExportedWithoutTheirRoot)
{
    CSingletonObfuscationMgr* manager = nullptr;
    ASSERT_EQ(CSingletonObfuscationMgr::createSingletonInstance(manager), 0);
    // The deleter gives the instance back through releaseInstance, also when an assertion leaves
    // the test early. It is declared before the facade, so the manager outlives it.
    std::unique_ptr<CSingletonObfuscationMgr, void (*)(CSingletonObfuscationMgr*)> release(
        manager, [](CSingletonObfuscationMgr* m) { m->releaseInstance(); });
    unsigned int reference = 0;
    // The key is generated before the first import, while the manager is held for the whole test.
    ASSERT_EQ(manager->GenerateSymmetricKey(reference), 0);
    Need({"alice", "rsa", "p384", "inter", "root"});
    Anchor("root");
    TestCertificates& pki = const_cast<TestCertificates&>(Pki());
    const std::string password = "Imp0rt-Pa55";

    long rc = -1;
    CCertHelper helper(rc, CERT_STORE_MAC, "");
    ASSERT_EQ(rc, 0);
    // The import order is the reverse of the sorted order expected below, so the listing cannot
    // pass merely by keeping the order of arrival.
    for (const char* each : {"rsa", "alice", "p384"}) {
        const std::string name = each;
        SCOPED_TRACE(name);
        // Each file carries the identity with its intermediate and its root, which gives the
        // import a root to leave out.
        ASSERT_TRUE(pki.MakePkcs12(name + ".p12", name, {"inter", "root"}, password));
        const Bytes file = pki.Bytes(name + ".p12");
        CCertificate* imported = nullptr;
        ASSERT_EQ(helper.ImportPKCS12(static_cast<unsigned int>(file.size()), file.data(), password, "", imported,
                                      CERT_STORE_MAC),
                  0);
        ASSERT_NE(imported, nullptr);
        EXPECT_EQ(DerOf(*imported), Der(name));
        // The imported certificate belongs to the caller. Deleting the object does not remove it
        // from the keychain, as the lookups below show.
        delete imported;
    }
    // The roots stayed out of the keychain; the identities and their issuer went in.
    EXPECT_FALSE(helper.FindCertInStore(Der("root"), CERT_STORE_MAC, CERT_TYPE_SERVER));
    EXPECT_TRUE(helper.FindCertInStore(Der("inter"), CERT_STORE_MAC, CERT_TYPE_SERVER));
    EXPECT_TRUE(helper.FindCertInStore(Der("alice"), CERT_STORE_MAC, CERT_TYPE_CLIENT));

    std::list<CCertificate*> listed;
    // The two null criteria do not narrow the list, so all three identities come back. The
    // intermediate is not among them.
    ASSERT_EQ(helper.GetClientCertificates(nullptr, nullptr, listed, CERT_STORE_MAC), 0);
    CCertHelper::SortCertList(listed);
    EXPECT_EQ(DersOf(listed), (std::vector<Bytes>{Der("p384"), Der("alice"), Der("rsa")}));
    // Frees the listed certificates and returns how many there were.
    EXPECT_EQ(helper.FreeCertificates(listed), 3u);

    const std::string thumbprint = Sha1Text(Der("alice"));
    CCertificate* opened = nullptr;
    ASSERT_EQ(helper.OpenClientCertificate(thumbprint, opened, CERT_STORE_MAC), 0);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(DerOf(*opened), Der("alice"));
    delete opened;
    std::string lower = thumbprint;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    opened = nullptr;
    // The lookup respects case, as the thumbprint check does. A miss leaves the output null, so
    // there is nothing to delete.
    EXPECT_EQ(helper.OpenClientCertificate(lower, opened, CERT_STORE_MAC), CERTIFICATE_ERROR_NO_SUCH_ENTRY);
    EXPECT_EQ(opened, nullptr);

    // The bundle carries the chain the stores build, leaf first.
    opened = nullptr;
    ASSERT_EQ(helper.OpenClientCertificate(thumbprint, opened, CERT_STORE_MAC), 0);
    // Takes ownership so that the certificate stays alive while its chain is built and is freed on
    // every way out of the test.
    std::unique_ptr<CCertificate> identity(opened);
    std::list<CCertificate*> chain;
    ASSERT_EQ(helper.GetCertChain(identity.get(), chain), 0);
    std::vector<std::string> expected;
    for (CCertificate* member : chain) {
        X509Ptr parsed = Parse(DerOf(*member));
        // As the openssl command prints names.
        BioPtr text(BIO_new(BIO_s_mem()));
        // The one-line format puts blanks around the equals sign, as in "CN = Alice", which is the
        // form the openssl command's output is compared in.
        X509_NAME_print_ex(text.get(), X509_get_subject_name(parsed.get()), 0, XN_FLAG_ONELINE);
        char* data = nullptr;
        // The pointer leads into the BIO's own buffer and the text has no terminator, so it is
        // copied by length before the BIO is freed.
        const long length = BIO_get_mem_data(text.get(), &data);
        expected.emplace_back(data, static_cast<size_t>(length));
    }
    // The chain's certificates belong to the caller; by now their names have been copied out.
    helper.FreeCertificates(chain);
    // Has to stop the test, because calling front on an empty vector is undefined.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.front(), "CN = Alice");

    Bytes bundle;
    // This overload starts from a thumbprint and finds the certificate in the stores, unlike the
    // static one that reads a verification context.
    ASSERT_EQ(helper.GetCertPKCS7(thumbprint, bundle), 0);
    pki.Cli().Write("alice.p7b", bundle);
    // The openssl command reads the bundle back, so the encoding is checked by something other
    // than the code that wrote it.
    ASSERT_TRUE(pki.Run("pkcs7 -inform DER -in alice.p7b -print_certs -out alice.printed"))
        << pki.ReadText("stderr.txt");
    const std::string printed = pki.ReadText("alice.printed");
    std::vector<std::string> subjects;
    // Each hit is 8 characters long, and the name runs from there to the line end: "subject=CN =
    // Alice" yields "CN = Alice". Searching on from at + 1 keeps the loop from finding the same
    // hit again.
    for (size_t at = printed.find("subject="); at != std::string::npos; at = printed.find("subject=", at + 1))
        subjects.push_back(printed.substr(at + 8, printed.find('\n', at) - at - 8));
    // Order and number both count, so the bundle must hold exactly the members of the chain, leaf
    // first.
    EXPECT_EQ(subjects, expected) << printed;
}

} // namespace

}  // namespace c_collective_cert_store_test
