// The client certificates of the login: the candidates' order and how they
// are taken, the second certificate, the announced hash, the failure when
// none is left, and the second certificate's signature checked by the
// openssl command. Certificates of chosen stores are test doubles; those that
// sign are made by openssl and read from the home's PEM folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "ConnectMgrTestBed.h"
#include "FakeCertificate.h"
#include "SandboxGuard.h"
#include "TestCertificates.h"
#include "api/CUserNoticeData.h"
#include "apitypes/PromptEntry.h"
#include "config/XmlHierarchicalMgr.h"
#include "connect/ConnectMgr.h"
#include "crypto/CertResultCodes.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfcData.h"
#include "gateway/XmlAggAuthMgr.h"

namespace {
namespace fs = std::filesystem;

// Stands in for the internals the manager calls back into. The operating mode is whatever the test
// sets, and notices and prompts are recorded instead of shown, so a prompt gets no answer unless
// the test gives one.
class CertInternals : public apitest::FakeInternals {
public:
    using FakeInternals::FakeInternals;
    // True when at least one of the asked bits is set. With modes at 0, the default, no mode is
    // active.
    bool isOperatingMode(OperatingMode mode) override { return (modes & mode) != 0; }
    void notice(CUserNoticeData& notice) override { notices.push_back(notice.m_text); }
    void setUserPrompt(ConnectPromptInfo& prompt) override { prompts.push_back(prompt); }
    uint32_t modes = 0;
    std::vector<std::string> notices;
    std::vector<ConnectPromptInfo> prompts;
};

// A candidate of a chosen store, valid unless told otherwise.
struct Candidate {
    // A valid certificate runs from a day ago to 30 days ahead, an invalid one ended an hour ago.
    // Both have begun, so expiry is what makes the difference. The times follow the real clock,
    // since the check is made while the test runs.
    explicit Candidate(unsigned int store, bool valid = true) : certificate(store)
    {
        const uint64_t now = static_cast<uint64_t>(time(nullptr));
        certificate.notBefore = now - 86400;
        certificate.notAfter = valid ? now + 30 * 86400 : now - 3600;
        object = std::make_unique<CertObj>(&certificate, CERT_OBJ_TYPE_CLIENT, false);
    }
    // The object is built on a pointer to this member. It must therefore be declared first, to be
    // destroyed last, and a Candidate must not be moved; the fixture keeps each one behind a
    // unique_ptr for that reason.
    FakeCertificate certificate;
    std::unique_ptr<CertObj> object;
};

class ClientCerts : public ::testing::Test {
protected:
    void SetUp() override { m_bed.Build(); }
    // The bed is dropped before any member of the fixture is destroyed, so the candidates still
    // exist while the manager may hold pointers to them.
    void TearDown() override { m_bed.Drop(); }

    ConnectMgr& Mgr() { return *m_bed.m_mgr; }
    ConnectIfcData& Record() { return Mgr().ConnectIfcDataForTesting(); }
    CertInternals& Internals() { return *m_bed.m_internals; }

    // Only creates the candidate; the manager does not know it until UseCandidates() or the test
    // itself hands over a list. The fixture owns the object, and the pointer is good until
    // m_candidates is cleared.
    CertObj* Add(unsigned int store, bool valid = true)
    {
        m_candidates.push_back(std::make_unique<Candidate>(store, valid));
        return m_candidates.back()->object.get();
    }
    // Hands over all candidates in the order they were added, replacing the list the manager had.
    // The pointers are borrowed, so after clearing m_candidates a new list must be set before the
    // manager is asked for a certificate.
    void UseCandidates()
    {
        std::list<CertObj*> list;
        for (const auto& candidate : m_candidates)
            list.push_back(candidate->object.get());
        Mgr().setClientCertList(list);
    }
    // The stores of the candidates in the order they are taken.
    std::vector<unsigned int> Drain()
    {
        std::vector<unsigned int> stores;
        // Passing true takes the certificate off the list, which is what ends this loop. With
        // false a valid head would be returned again and again.
        while (CertObj* next = Mgr().nextClientCert(true))
            stores.push_back(next->GetStoreType());
        return stores;
    }

    ScopedLogCapture m_capture;
    ConnectMgrTestBed<CertInternals> m_bed;
    std::vector<std::unique_ptr<Candidate>> m_candidates;
};

TEST_F(ClientCerts, MachineStoresComeFirstInTheirOwnOrder)
{
    struct Row {
        std::vector<unsigned int> listed;
        std::vector<unsigned int> taken;
    };
    // In the first row the user's file store is listed first but taken last, and the two machine
    // stores keep their places. In the second row the machine stores are listed the other way
    // round, which shows that they follow an order of their own and not that of the list.
    const std::vector<Row> rows = {
        {{CERT_STORE_FILE_USER, CERT_STORE_MAC_SYSTEM, CERT_STORE_FILE_MACHINE},
         {CERT_STORE_MAC_SYSTEM, CERT_STORE_FILE_MACHINE, CERT_STORE_FILE_USER}},
        {{CERT_STORE_MSCAPI_SCARD_MACHINE, CERT_STORE_MSCAPI_MACHINE},
         {CERT_STORE_MSCAPI_MACHINE, CERT_STORE_MSCAPI_SCARD_MACHINE}},
        // Neither user nor machine: the store's order stands.
        {{CERT_STORE_OSSL, CERT_STORE_MAC, CERT_STORE_OSSL_PKCS12}, {CERT_STORE_OSSL, CERT_STORE_MAC, CERT_STORE_OSSL_PKCS12}},
    };
    for (const Row& row : rows) {
        // Drain() has emptied the manager's list by now, so no pointer to the freed candidates of
        // the previous row remains in it.
        m_candidates.clear();
        for (unsigned int store : row.listed)
            Add(store);
        UseCandidates();
        EXPECT_EQ(Drain(), row.taken);
    }
}

TEST_F(ClientCerts, InvalidCandidatesAreDroppedOnTheWay)
{
    CertObj* valid = Add(CERT_STORE_MAC);
    Add(CERT_STORE_FILE_USER);
    UseCandidates();
    // A peek leaves a valid head where it is.
    EXPECT_EQ(Mgr().nextClientCert(false), valid);
    EXPECT_EQ(Mgr().nextClientCert(false), valid);

    // The manager's list still names the two freed candidates until UseCandidates() sets the new
    // one, so nothing may be asked of the manager in between.
    m_candidates.clear();
    Add(CERT_STORE_MAC, false);
    Add(CERT_STORE_MAC, false);
    CertObj* third = Add(CERT_STORE_FILE_USER);
    UseCandidates();
    // A peek stays a peek only while the head is valid. Once it has to skip, it takes what it
    // passes and also what it returns, so a caller that ignores the result loses a certificate.
    EXPECT_EQ(Mgr().nextClientCert(false), third);
    EXPECT_TRUE(m_capture->Contains("Certificate not valid, getting next."));
    // The invalid two went and the one returned was taken as well.
    EXPECT_EQ(Mgr().nextClientCert(false), nullptr);
}

TEST_F(ClientCerts, TheSecondCertificateComesFromAnotherStore)
{
    struct Row {
        const char* name;
        bool beforeLogon;
        unsigned int first;
        std::vector<unsigned int> candidates;
        // Compared with the store type of the result, where 0 stands for a null pointer.
        unsigned int chosen; // 0: none
    };
    // In the first row the first certificate is from a machine file store. MAC_SYSTEM is another
    // store but a machine one, so it is passed over and the user's MAC store is chosen. Before
    // logon the third row takes a machine store, as long as it is not the one the first came from.
    const std::vector<Row> rows = {
        {"user store taken", false, CERT_STORE_FILE_MACHINE, {CERT_STORE_MAC_SYSTEM, CERT_STORE_MAC},
         CERT_STORE_MAC},
        {"never a machine store outside start before logon", false, CERT_STORE_MAC,
         {CERT_STORE_FILE_MACHINE, CERT_STORE_MAC_SYSTEM}, 0},
        {"before logon: any store but the first's", true, CERT_STORE_MAC_SYSTEM,
         {CERT_STORE_MAC_SYSTEM, CERT_STORE_FILE_MACHINE}, CERT_STORE_FILE_MACHINE},
        {"before logon: the first's store only", true, CERT_STORE_MAC, {CERT_STORE_MAC}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_candidates.clear();
        Internals().modes = row.beforeLogon ? static_cast<uint32_t>(OM_STARTED_BEFORE_LOGON) : 0u;
        CertObj* first = Add(row.first);
        for (unsigned int store : row.candidates)
            Add(store);
        std::list<CertObj*> rest;
        // Starts at 1 because index 0 is the first certificate. It lives in m_candidates for its
        // ownership alone and must not be offered as its own partner.
        for (size_t i = 1; i < m_candidates.size(); ++i)
            rest.push_back(m_candidates[i]->object.get());
        Mgr().setClientCertList(rest);
        Record().setClientAuthCert(first);
        // Clears what the previous row chose, so that the record checked at the end was filled by
        // this call.
        Record().clearAggAuthClientCert();
        // Set to true beforehand, so that the false expected below can only come from the call.
        Record().m_bMultiCertAuthenticated = true;
        CertObj* second = Mgr().getNextAggAuthClientCert();
        EXPECT_FALSE(Record().m_bMultiCertAuthenticated);
        EXPECT_EQ(second != nullptr ? second->GetStoreType() : 0u, static_cast<unsigned int>(row.chosen));
        EXPECT_EQ(Record().getAggAuthClientCert(), second);
    }
}

TEST_F(ClientCerts, AMachineCertificateNeedsTheAgentOnlyForTheManagementTunnel)
{
    CertObj* machine = Add(CERT_STORE_MAC_SYSTEM);
    CertObj* user = Add(CERT_STORE_MAC);
    // With no mode set, even a machine certificate can be used without the agent. Both conditions
    // are needed: the management tunnel mode and a certificate from a machine store. A null
    // certificate is answered with false.
    EXPECT_FALSE(Mgr().certNeedsAgentConnect(machine));
    Internals().modes = static_cast<uint32_t>(OM_MANAGEMENT_TUNNEL);
    EXPECT_TRUE(Mgr().certNeedsAgentConnect(machine));
    EXPECT_FALSE(Mgr().certNeedsAgentConnect(user));
    EXPECT_FALSE(Mgr().certNeedsAgentConnect(nullptr));
}

TEST_F(ClientCerts, TheStrongestOfferedHashAlgorithmWins)
{
    struct Row {
        const char* name;
        eHashAlg before;
        std::vector<std::string> offered;
        bool accepted;
        eHashAlg after;
        const char* afterName;
        // An empty text means that nothing is checked. The captured log is not cleared between
        // rows, so a text is of use only if no earlier row logs it.
        const char* logged;
    };
    // Names are matched without regard to case, and the strength decides, not the place in the
    // list. The name is kept as it was offered: "SHA384" and "sha512" come back in their own
    // spelling. An unusable offer is an error only when the record has no algorithm yet.
    const std::vector<Row> rows = {
        {"strongest of two", HASH_ALG_NONE, {"SHA384", "sha256"}, true, HASH_ALG_SHA384, "SHA384", ""},
        {"unknown names skipped", HASH_ALG_NONE, {"md5", "sha512"}, true, HASH_ALG_SHA512, "sha512",
         "received invalid hash algorithm element md5"},
        {"nothing usable", HASH_ALG_NONE, {"md5"}, false, HASH_ALG_NONE, "",
         "no valid <hash-algorithm> elements"},
        {"an earlier value stands", HASH_ALG_SHA256, {"md5"}, true, HASH_ALG_SHA256, "earlier", ""},
        {"no element at all", HASH_ALG_NONE, {}, false, HASH_ALG_NONE, "", "with no <hash-algorithm> element"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" "
                           "type=\"auth-request\"><multiple-client-cert-request>";
        for (const std::string& name : row.offered)
            body += "<hash-algorithm>" + name + "</hash-algorithm>";
        body += "</multiple-client-cert-request></config-auth>";
        long rc = 0;
        XmlAggAuthMgr tree(rc, body, false);
        ASSERT_EQ(rc, 0);
        Record().m_hashAlgorithm = row.before;
        // The word "earlier" is no algorithm name. It shows whether the call left the name alone
        // or wrote a new one.
        Record().m_hashAlgorithmName = row.before != HASH_ALG_NONE ? "earlier" : "";
        EXPECT_EQ(Mgr().setMultiClientCertRequestMessageData(body, tree) == 0, row.accepted);
        EXPECT_EQ(Record().m_hashAlgorithm, row.after);
        EXPECT_EQ(Record().m_hashAlgorithmName, row.afterName);
        // The request is kept to the letter, even when the call fails. The signing tests below
        // verify the signature over exactly this text, so a reformatted copy would not do.
        EXPECT_EQ(Record().m_multiCertRequestData, body);
        if (*row.logged != '\0') {
            EXPECT_TRUE(m_capture->Contains(row.logged));
        }
    }
}

TEST_F(ClientCerts, TheAnnouncedHashComesFromTheConfigOrTheCookie)
{
    // Builds a completed login reply around the given config part, so that the rows differ in that
    // part alone.
    const auto complete = [](const std::string& config) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"complete\">"
               "<session-token>t</session-token><auth id=\"success\"/>" +
               config + "</config-auth>";
    };
    struct Row {
        const char* name;
        std::string aggAuthDocument; // empty: aggregate authentication off
        std::string cookie;
        std::string expected;
        const char* logged;
    };
    // The cookie in the first two rows holds a different hash, FFFF, which would show up if the
    // wrong source were asked. In the second row the config part exists but has no hash, and the
    // result is empty instead of FFFF. In a cookie the parts are separated by "&", and the one
    // beginning with "ch:" gives the hash.
    const std::vector<Row> rows = {
        {"config part", complete("<config client=\"vpn\" type=\"private\"><vpn-base-config><client-cert-hash>"
                                 "A1B2</client-cert-hash></vpn-base-config></config>"),
         "ch:FFFF", "A1B2", ""},
        {"config part without the base config: the cookie is not asked",
         complete("<config client=\"vpn\" type=\"private\"><opaque/></config>"), "ch:FFFF", "",
         "Profile manifest not present"},
        {"configuration cookie", "", "bu:/pkg&ch:C0FFEE", "C0FFEE", ""},
        {"neither", "", "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The flag picks the source. The document processed for the second row is not taken back,
        // so for the last two rows it is the empty flag that makes the manager look at the cookie.
        Record().m_aggAuthFlag = row.aggAuthDocument.empty() ? "" : "1";
        if (!row.aggAuthDocument.empty()) {
            XmlAggAuthMgr parser;
            // The manager's own aggregate authentication object has to process the document,
            // because that is where the hash is looked up later; the parser here just receives the
            // result.
            ASSERT_EQ(Mgr().AggAuthForTesting().processXML(row.aggAuthDocument, parser, false), 0);
        }
        Record().setConfigCookie(row.cookie);
        EXPECT_EQ(Mgr().getClientAuthCertHash(), row.expected);
        if (*row.logged != '\0') {
            EXPECT_TRUE(m_capture->Contains(row.logged));
        }
    }
}

TEST_F(ClientCerts, NoCertificateLeftFailsTheCertificateLogin)
{
    CertObj* rejected = Add(CERT_STORE_MAC);
    // A certificate already in the record means that it was tried. It was never put on the
    // manager's list, since UseCandidates() is not called, so there is no successor.
    Record().setClientAuthCert(rejected);
    // With aggregate authentication on, the failure has to be reported to the gateway in a
    // document, which is examined at the end of the test.
    Record().m_aggAuthFlag = "1";
    Mgr().AggAuthForTesting().m_aggAuthMarker = "1";
    Record().m_protocolType = PROTOCOL_TYPE_SSL;
    ConnectPromptInfo prompt("Connect");
    Mgr().getCertForSslProtocol(prompt);

    EXPECT_TRUE(Record().m_bClientCertAuthFailed);
    EXPECT_FALSE(Record().hasClientAuthCert());
    // Needed although no certificate is left: the connection in use was made with the rejected
    // one.
    EXPECT_TRUE(Record().m_bNewConnectionNeeded);
    EXPECT_EQ(Internals().notices, std::vector<std::string>{"No valid certificates available for authentication."});
    EXPECT_TRUE(m_capture->Contains("no valid certs found in users cert store."));
    long rc = 0;
    // The request is parsed, not searched as text, so the test also fails when the document is not
    // sound XML.
    XmlHierarchicalMgr document(rc, static_cast<const std::string&>(Record().m_aggAuthRequest), false, true);
    ASSERT_EQ(rc, 0) << static_cast<const std::string&>(Record().m_aggAuthRequest);
    EXPECT_NE(document.getDescendant("client-cert-fail", "", ""), nullptr);
}

TEST_F(ClientCerts, ARejectedCertificateMakesWayForTheNext)
{
    CertObj* first = Add(CERT_STORE_MAC_SYSTEM);
    CertObj* next = Add(CERT_STORE_MAC);
    UseCandidates();
    // The connect request peeks at its first choice, which stays on the list.
    Record().setClientAuthCert(Mgr().nextClientCert(false));
    ASSERT_EQ(Record().getClientAuthCert(), first);
    ConnectPromptInfo prompt("Connect");
    Mgr().getCertForSslProtocol(prompt);
    EXPECT_EQ(Record().getClientAuthCert(), next);
    EXPECT_TRUE(Record().m_bNewConnectionNeeded);
    EXPECT_FALSE(Record().m_bClientCertAuthFailed);
    EXPECT_TRUE(Internals().notices.empty());
}

// Signing with certificates made by openssl and read from the user's PEM
// folder, as the login finds them.
class ClientCertSigning : public ClientCerts {
protected:
    // The sandbox is checked before anything else because these tests write into the home folder.
    // The base SetUp has to be called by hand, as this one overrides it; without it there would be
    // no manager.
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        ClientCerts::SetUp();
        ASSERT_TRUE(m_pki.Ready());
        ASSERT_TRUE(m_pki.Make("ca", TestCertRecipe::Ca("/CN=Client Test CA")));
    }

    // The certificate and its key are stored under the same base name. The source of the key is
    // given separately, so that an encrypted file such as locked.enc can be placed as locked.key.
    void Place(const std::string& name, const std::string& keyFile)
    {
        const fs::path folder = fs::path(std::getenv("HOME")) / ".veltrane/certificates/client";
        fs::create_directories(folder / "private");
        // Walks from the private folder up to the home folder, which is left as it is, and closes
        // each step to other users. create_directories() would leave the modes to the umask. The
        // walk ends on an equal path, so HOME must be set and have no slash at its end.
        for (fs::path step = folder / "private"; step != fs::path(std::getenv("HOME")); step = step.parent_path())
            chmod(step.c_str(), 0700);
        fs::copy_file(m_pki.Path(name + ".pem"), folder / (name + ".pem"), fs::copy_options::overwrite_existing);
        fs::copy_file(m_pki.Path(keyFile), folder / "private" / (name + ".key"),
                      fs::copy_options::overwrite_existing);
        chmod((folder / "private" / (name + ".key")).c_str(), 0600);
    }

    // Rebuilds the candidates; the certificates of the last rebuild are gone.
    void Register()
    {
        // Searches the stores afresh, so files must be placed before this call. Taking the
        // candidates leaves the manager's list empty; m_found then holds borrowed pointers that
        // are good until the next registration.
        Mgr().resetCertRegistration("");
        m_found.clear();
        while (CertObj* candidate = Mgr().nextClientCert(true))
            m_found.push_back(candidate);
    }
    CertObj* Find(const std::string& name)
    {
        // Compared by thumbprint because the order of the candidates is not known here, and the
        // folder still holds the certificates of earlier rows. Null means that the certificate was
        // not found.
        const std::string thumbprint = m_pki.Thumbprint(name);
        for (CertObj* candidate : m_found)
            if (candidate->getCertThumbprint() == thumbprint)
                return candidate;
        return nullptr;
    }

    // The signature of the reply's second chain entry verified by openssl
    // with the certificate's public key over the request data.
    void ExpectSignatureVerifies(const std::string& reply, const std::string& name, const char* digest,
                                 const std::string& data, bool ecdsa)
    {
        // The ASSERTs below return from this helper alone, so the caller carries on after a
        // failure, though the test still counts as failed.
        long rc = 0;
        XmlHierarchicalMgr document(rc, reply, false, true);
        ASSERT_EQ(rc, 0) << reply;
        const XmlHierarchicalElement* signature = document.getDescendant("client-cert-auth-signature", "", "");
        ASSERT_NE(signature, nullptr) << reply;
        EXPECT_NE(reply.find("cert-store=\"1U\""), std::string::npos) << reply;
        EXPECT_TRUE(m_pki.SignatureVerifies(name, digest, data, signature->getElementValue(), ecdsa))
            << m_pki.ReadText("stderr.txt");
    }

    TestCertificates m_pki;
    std::vector<CertObj*> m_found;
};

TEST_F(ClientCertSigning, TheSecondCertificateSignsUnderTheStrongestHash)
{
    struct Row {
        const char* key;
        std::vector<std::string> offered;
        // The digest openssl is told to verify with. It is the stronger of the two offered, which
        // stands last in the first row and first in the second, so neither position could pass for
        // the rule.
        const char* digest;
    };
    const std::vector<Row> rows = {
        {"rsa:2048", {"sha256", "SHA512"}, "sha512"},
        {"ec:P-256", {"sha384", "sha256"}, "sha384"},
    };
    int made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // Both names of a row get the same number, which is raised only after the second. Fresh
        // names keep the files of one row from overwriting those of another.
        const std::string first = "first" + std::to_string(made);
        const std::string second = "second" + std::to_string(made++);
        ASSERT_TRUE(m_pki.Make(first, TestCertRecipe::Leaf("/CN=" + first, "ca", TestCertificates::kClient)));
        ASSERT_TRUE(m_pki.Make(second, TestCertRecipe::Leaf("/CN=" + second, "ca", TestCertificates::kClient,
                                                            row.key)));
        Place(first, first + ".key");
        Place(second, second + ".key");
        Register();
        CertObj* firstCert = Find(first);
        ASSERT_NE(firstCert, nullptr);
        Record().setClientAuthCert(firstCert);
        CertObj* secondCert = Find(second);
        ASSERT_NE(secondCert, nullptr);

        std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" "
                           "type=\"auth-request\" aggregate-auth-version=\"2\"><multiple-client-cert-request>";
        for (const std::string& name : row.offered)
            body += "<hash-algorithm>" + name + "</hash-algorithm>";
        // The second certificate's name makes the request differ from row to row, so a signature
        // left from an earlier row would not verify.
        body += "</multiple-client-cert-request><random>" + second + "</random></config-auth>";
        long rc = 0;
        XmlAggAuthMgr tree(rc, body, false);
        ASSERT_EQ(rc, 0);
        // The record still holds the algorithm chosen in the previous row, and an earlier value
        // can stand, so the choice starts from none.
        Record().m_hashAlgorithm = HASH_ALG_NONE;
        ASSERT_EQ(Mgr().setMultiClientCertRequestMessageData(body, tree), 0);
        Mgr().AggAuthForTesting().SetAggAuthVersion(AGGAUTH_VERSION_2);

        std::string reply;
        ASSERT_EQ(Mgr().createMultiCertAuthReplyXML(secondCert, reply), 0) << m_capture->All();
        EXPECT_TRUE(m_capture->Contains("[MCA] Successfully signed Multiple Certificate Authentication data"));
        EXPECT_NE(reply.find("client-cert-sent-via-protocol"), std::string::npos) << reply;
        // The kind of key is read from the prefix: "ec:P-256" asks for an ECDSA check, "rsa:2048"
        // does not.
        ExpectSignatureVerifies(reply, second, row.digest, body, std::string(row.key).rfind("ec:", 0) == 0);
    }
}

TEST_F(ClientCertSigning, AKeyWithAPasswordAsksForItAndSignsAfterTheAnswer)
{
    ASSERT_TRUE(m_pki.Make("first", TestCertRecipe::Leaf("/CN=first", "ca", TestCertificates::kClient)));
    ASSERT_TRUE(m_pki.Make("locked", TestCertRecipe::Leaf("/CN=locked", "ca", TestCertificates::kClient, "rsa:2048")));
    // Writes an encrypted copy of the key beside the plain one. The copy is what gets placed, so
    // the certificate can be found and read while its key stays closed.
    ASSERT_TRUE(m_pki.Run("pkcs8 -topk8 -in locked.key -v2 aes-256-cbc -passout pass:Key-Pw7 -out locked.enc"));
    Place("first", "first.key");
    Place("locked", "locked.enc");
    Register();
    CertObj* first = Find("first");
    ASSERT_NE(first, nullptr);
    Record().setClientAuthCert(first);
    CertObj* locked = Find("locked");
    ASSERT_NE(locked, nullptr);
    // With the list empty, the locked certificate can come back further down only through the
    // answer to the prompt.
    Mgr().setClientCertList({});

    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" "
                             "type=\"auth-request\" aggregate-auth-version=\"2\"><multiple-client-cert-request>"
                             "<hash-algorithm>sha256</hash-algorithm></multiple-client-cert-request></config-auth>";
    long rc = 0;
    XmlAggAuthMgr tree(rc, body, false);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(Mgr().setMultiClientCertRequestMessageData(body, tree), 0);
    Mgr().AggAuthForTesting().SetAggAuthVersion(AGGAUTH_VERSION_2);

    std::string reply;
    // The call does not wait for the user. It puts up the prompt and returns this error, and the
    // reply has to be made again once the answer has come.
    EXPECT_EQ(Mgr().createMultiCertAuthReplyXML(locked, reply), CERTIFICATE_ERROR_BAD_PASSWORD);
    ASSERT_EQ(Internals().prompts.size(), 1u);
    // A copy of the recorded prompt. The entry fetched from it points into this copy, so setting
    // its value fills in the very object that is handed back as the answer.
    ConnectPromptInfo asked = Internals().prompts.front();
    EXPECT_EQ(asked.getMessage(), "Please enter your Certificate store password.");
    EXPECT_EQ(asked.getConnectPromptType(), CONNECT_PROMPT_CREDENTIALS);
    PromptEntry* entry = asked.getPromptEntry("certstorepswd");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getPromptType(), PROMPT_PASSWORD);
    EXPECT_TRUE(Record().getUserPromptDisplayed());

    entry->setValue("Key-Pw7");
    ASSERT_TRUE(Mgr().TakeCertPasswordAnswerForTesting(asked));
    // The locked certificate is the next second certificate, now with its key.
    EXPECT_EQ(Mgr().getNextAggAuthClientCert(), locked);
    ASSERT_EQ(Mgr().createMultiCertAuthReplyXML(locked, reply), 0) << m_capture->All();
    ExpectSignatureVerifies(reply, "locked", "sha256", body, false);
    // Only one answer was awaited.
    EXPECT_FALSE(Mgr().TakeCertPasswordAnswerForTesting(asked));
}

TEST_F(ClientCerts, TheImportPasswordPromptDiffersFromTheStorePrompt)
{
    ConnectPromptInfo import = Mgr().getCertPasswordRequestPrompts(true);
    EXPECT_EQ(import.getConnectPromptType(), CONNECT_PROMPT_CERT_IMPORT_PASSWORD);
    EXPECT_EQ(import.getMessage(), "Please enter the password for certificate import.");
    EXPECT_EQ(import.getSubmitButtonName(), "Import");
    // The two prompts use different entry names, "password" here and "certstorepswd" for the
    // store. Code that reads the answer must ask for the right one, since the other gives null.
    ASSERT_NE(import.getPromptEntry("password"), nullptr);
    EXPECT_EQ(import.getPromptEntry("certstorepswd"), nullptr);
}
} // namespace
