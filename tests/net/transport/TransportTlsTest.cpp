// The TLS side of the gateway transport: the server-certificate decision, real
// handshakes against nginx with trusted, wrongly named and self-signed
// certificates, pins, a user slower than the connect time-out, a gateway that
// never answers after the user accepted its certificate, and the
// protocol floor of every context.
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "TransportPeers.h"
#include "crypto/CFileCertificate.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "GatewaySimProcess.h"

namespace {

// DecidePeerCertificate must hand this code back unchanged, while a whole transfer reports the
// same refusal as CTRANSPORT_ERROR_PEER_CERT_REJECTED.
constexpr long kUserDeclined = MakeResultCode(FACILITY_CERTIFICATE, 0x2C);

// What the certificate check found, as a result code plus reason bits, and what the decision must
// make of it. The two inputs are independent: either one alone can keep a certificate from being
// trusted.
struct Verdict {
    const char* name;
    long result;
    unsigned int reasons;
    long refusal; // the code that refuses it whatever else holds; 0: trusted or confirmable
};

// The rows cover the pairs that are easy to confuse. "expired, no code" has result 0 and still
// needs confirming because of its reason bit. "revoked and misnamed" carries the code that
// normally leads to a question, but the revocation refuses it, although a name mismatch alone
// could be confirmed.
const Verdict kVerdicts[] = {
    {"trusted", 0, 0, 0},
    {"name mismatch", CERTIFICATE_ERROR_VERIFY_NAME_FAILED, CERT_CONFIRM_NAME_MISMATCH, 0},
    {"untrusted source", CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER, CERT_CONFIRM_UNTRUSTED_SOURCE, 0},
    {"expired, no code", 0, CERT_CONFIRM_EXPIRED, 0},
    {"revoked and misnamed", CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER,
     CERT_CONFIRM_REVOKED | CERT_CONFIRM_NAME_MISMATCH, CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED},
    {"invalid date alone", CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER, CERT_CONFIRM_INVALID_DATE,
     CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED},
    {"pin mismatch", CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED, CERT_CONFIRM_PIN_MISMATCH,
     CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED},
    {"chain refused", CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED, 0, CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED},
    {"no store", CERTSTORE_ERROR_NOT_INITIALIZED, 0, CERTSTORE_ERROR_NOT_INITIALIZED},
};

// Test names and failures show the verdict by its name.
void PrintTo(const Verdict& verdict, std::ostream* out) { *out << verdict.name; }

// NoOneToAsk stands for a transport without a callback, which must end differently from a user who
// declines.
enum Answer { Accept, Decline, NoOneToAsk };

class CertificateDecisionTest : public ::testing::TestWithParam<std::tuple<Verdict, bool, bool, Answer>> {};

TEST_P(CertificateDecisionTest, FollowsVerdictAlwaysOnStrictTrustAndTheUser)
{
    const auto& [verdict, alwaysOn, strict, answer] = GetParam();
    // With NoOneToAsk this user is built but not passed on, so its count has to stay 0.
    ScriptedUser user(answer == Accept ? 0 : kUserDeclined);
    const std::vector<unsigned char> der = {0x30, 0x03, 0x02, 0x01, 0x01};
    const long decided = CTransportCurlStatic::DecidePeerCertificate(
        verdict.result, verdict.reasons, alwaysOn, strict, answer == NoOneToAsk ? nullptr : &user, "gw.test", der);

    long expected;
    bool asks = false;
    // The order of the branches is the rule under test: a fixed refusal beats everything, full
    // trust comes next, then always-on, then strict trust, and only then does the user count. A
    // name mismatch with both alwaysOn and strict set therefore expects the always-on code, and no
    // question is asked even if the user would accept.
    if (verdict.refusal != 0)
        expected = verdict.refusal;
    else if (verdict.result == 0 && verdict.reasons == 0)
        expected = 0;
    else if (alwaysOn)
        expected = CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_ALWAYS_ON;
    else if (strict)
        expected = CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED;
    else if (answer == NoOneToAsk)
        expected = CTRANSPORT_ERROR_PEER_CERT;
    else {
        expected = answer == Accept ? 0 : kUserDeclined;
        asks = true;
    }
    EXPECT_EQ(decided, expected);
    // A right result is not enough: a user who was asked although the policy had already settled
    // the matter would go unnoticed without this count.
    EXPECT_EQ(user.asked, asks ? 1 : 0);
    // The callback must receive the host, the reasons and the certificate bytes exactly as they
    // were passed in, since the user decides on them.
    if (asks) {
        EXPECT_EQ(user.lastHost, "gw.test");
        EXPECT_EQ(user.lastReasons, verdict.reasons);
        EXPECT_EQ(user.lastDer, der);
    }
}

// Nine verdicts, two values each for always-on and strict, and three answers make 108 cases.
INSTANTIATE_TEST_SUITE_P(Table, CertificateDecisionTest,
                         ::testing::Combine(::testing::ValuesIn(kVerdicts), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(Accept, Decline, NoOneToAsk)),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and they must be unique. "expired, no code" with always-on
                             // and Accept becomes "expired__no_code_AlwaysOn_Accept", the comma
                             // and the space each giving an underscore.
                             std::string name = std::get<0>(info.param).name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             name += std::get<1>(info.param) ? "_AlwaysOn" : "";
                             name += std::get<2>(info.param) ? "_Strict" : "";
                             const Answer answer = std::get<3>(info.param);
                             return name + (answer == Accept ? "_Accept" : answer == Decline ? "_Decline" : "_NoOne");
                         });

class TransportTlsTest : public TransportFixture {
protected:
    // A transport for https://gw.test:PORT/ok with the name pinned to loopback.
    std::unique_ptr<CTransportCurlStatic> Pinned(const NginxPeer& nginx)
    {
        long rc = 0;
        auto transport = NewTransport();
        EXPECT_EQ(transport->SetPeerURL(nginx.Url("gw.test", "/ok"), true), 0);
        // Only the address to connect to is fixed here. The certificate is still checked against
        // gw.test from the URL, which is why "wrongname" fails on a loopback connection.
        transport->SetPeerAddress(CIPAddr(rc, "127.0.0.1"));
        return transport;
    }
};

TEST_F(TransportTlsTest, OnlyATrustedCertificateForTheNamePassesUnasked)
{
    // "wrongname" and "selfsigned" appear both with and without a callback, so the same
    // certificate shows that its fate depends on whether someone can be asked, while the reasons
    // stay the same.
    struct Case {
        const char* certificate;
        long answer; // -1: no callback
        long result;
        unsigned int reasons;
        int asked;
    } cases[] = {
        {"server", 0, 0, 0, 0},
        {"wrongname", -1, CTRANSPORT_ERROR_PEER_CERT, CERT_CONFIRM_NAME_MISMATCH, 0},
        {"selfsigned", -1, CTRANSPORT_ERROR_PEER_CERT, CERT_CONFIRM_UNTRUSTED_SOURCE, 0},
        {"wrongname", 0, 0, CERT_CONFIRM_NAME_MISMATCH, 1},
        {"selfsigned", kUserDeclined, CTRANSPORT_ERROR_PEER_CERT_REJECTED,
         CERT_CONFIRM_UNTRUSTED_SOURCE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " answer " + std::to_string(c.answer));
        // The certificate is fixed when nginx starts, so each case needs its own server, which
        // also keeps the request counts apart.
        NginxPeer nginx;
        ASSERT_TRUE(nginx.Start(m_pki, {c.certificate}));
        ScriptedUser user(c.answer);
        auto t = Pinned(nginx);
        if (c.answer != -1)
            t->m_pTransportCB = &user;
        EXPECT_EQ(t->SendRequest(), c.result);
        // The reasons outlive the decision: after the user accepts "wrongname" the result is 0,
        // yet the name mismatch is still reported.
        EXPECT_EQ(t->getCertConfirmReasons(), c.reasons);
        EXPECT_EQ(user.asked, c.asked);
        // The thumbprint has to be available after a refusal too, not just after a completed
        // transfer.
        EXPECT_EQ(t->GetPeerCertThumbprint(), m_pki.Sha1(c.certificate));
        // A refused certificate must stop the transfer before the request is sent, so nginx may
        // log it only when the result is 0.
        EXPECT_EQ(nginx.Requests("/ok", c.result == 0 ? 1 : 0).size(), c.result == 0 ? 1u : 0u);
        if (c.asked != 0) {
            EXPECT_EQ(user.lastHost, "gw.test");
            EXPECT_EQ(user.lastDer, m_pki.Der(c.certificate));
        }
    }
}

// A failed transfer's record describes libcurl's code with libcurl's own text:
// its small numbers are errno values too, whose texts say something else.
TEST_F(TransportTlsTest, ALibcurlFailureIsDescribedWithLibcurlsText)
{
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(m_pki, {"selfsigned"}));
    ScriptedUser declines(kUserDeclined);
    auto declined = Pinned(nginx);
    declined->m_pTransportCB = &declines;
    auto closed = NewTransport();
    // FreePort supplies a port with no server behind it, so this transfer fails while connecting,
    // before any TLS takes place.
    ASSERT_EQ(closed->SetPeerURL("https://127.0.0.1:" + std::to_string(LoopbackServer::FreePort()) + "/", true), 0);
    const struct {
        const char* name;
        CTransportCurlStatic* transport;
        CURLcode code;
    } cases[] = {
        {"nothing listens", closed.get(), CURLE_COULDNT_CONNECT},
        {"certificate declined", declined.get(), CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log ties the record found below to this case's transfer.
        m_log->Clear();
        EXPECT_NE(c.transport->SendRequest(), 0);
        // The opening parenthesis ends the number: CURLE_COULDNT_CONNECT is 7, and "Return Code: 7
        // (" cannot match a code such as 77.
        const std::string failed =
            "Invoked Function: curl_easy_perform Return Code: " + std::to_string(c.code) + " (";
        std::string record;
        for (const auto& r : m_log->Records())
            if (r.text.find(failed) != std::string::npos)
                record = r.text;
        ASSERT_FALSE(record.empty()) << m_log->All();
        EXPECT_NE(record.find(std::string("Description: ") + curl_easy_strerror(c.code) + " CURL error '"),
                  std::string::npos)
            << record;
        // On Linux, errno 7 reads "Argument list too long", which would send a reader of the log
        // in the wrong direction.
        EXPECT_EQ(record.find(strerror(c.code)), std::string::npos) << record;
    }
}

// A trusted CA's certificate with a weak key or a SHA-1 signature is refused
// outright, with the reason logged and reported as what it is: the user is
// never asked.
TEST_F(TransportTlsTest, WeakServerCertificatesAreRefusedUnasked)
{
    ASSERT_TRUE(m_pki.MakeServer("rsa1024", "gw.test", "rsa:1024"));
    ASSERT_TRUE(m_pki.MakeServer("sha1", "gw.test", "rsa:2048", "sha1"));
    const struct {
        const char* certificate;
        const char* logged;
        unsigned int reason;
    } cases[] = {
        {"rsa1024", "EE certificate key too weak", CERT_CONFIRM_FIPS_KEY_SIZE},
        {"sha1", "CA signature digest algorithm too weak", CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        NginxPeer::Options weak;
        weak.certificate = c.certificate;
        // The server has to be willing to present such a certificate, or the refusal would not
        // come from the client, which is the side under test.
        weak.weakSecurity = true;
        NginxPeer nginx;
        ASSERT_TRUE(nginx.Start(m_pki, weak));
        // This user would accept, so a transfer that fails cannot owe its failure to the answer.
        ScriptedUser user(0);
        auto t = Pinned(nginx);
        t->m_pTransportCB = &user;
        m_log->Clear();
        EXPECT_NE(t->SendRequest(), 0);
        EXPECT_EQ(user.asked, 0);
        // The mask drops unrelated reason bits but keeps both weakness bits, so reporting the
        // wrong one, or both together, fails the test.
        EXPECT_EQ(t->getCertConfirmReasons() & (CERT_CONFIRM_FIPS_KEY_SIZE | CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM),
                  c.reason);
        EXPECT_TRUE(nginx.Requests("/ok", 0).empty());
        EXPECT_TRUE(m_log->Contains(c.logged)) << m_log->All();
    }
}

// A gateway reached by its address is named only by an address entry of its
// certificate: a wildcard DNS name that happens to end like it is no match.
TEST_F(TransportTlsTest, AnAddressIsNamedOnlyByAnAddressEntry)
{
    // Compared as plain text, "*.0.0.1" would cover 127.0.0.1. The "server" row is the
    // counterpart, showing that the same address passes with a certificate that really names it.
    ASSERT_TRUE(m_pki.MakeServer("wildaddress", "*.0.0.1", "ec:P-256"));
    const struct {
        const char* certificate;
        unsigned int reasons;
    } cases[] = {
        {"wildaddress", CERT_CONFIRM_NAME_MISMATCH},
        {"server", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        NginxPeer nginx;
        ASSERT_TRUE(nginx.Start(m_pki, {c.certificate}));
        auto t = NewTransport();
        ASSERT_EQ(t->SetPeerURL(nginx.Url("127.0.0.1", "/ok"), true), 0);
        EXPECT_EQ(t->SendRequest(), c.reasons == 0 ? 0 : CTRANSPORT_ERROR_PEER_CERT);
        EXPECT_EQ(t->getCertConfirmReasons(), c.reasons);
    }
}

TEST_F(TransportTlsTest, PinsAcceptOnlyTheirKeys)
{
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(m_pki, {}));
    // One matching pin in the list is enough, and it may belong to the CA instead of the server.
    // The key of "wrongname" is a real one from the same test PKI but not in this server's chain,
    // so pinning it must fail just like a pin that matches nothing.
    struct Case {
        std::list<std::string> pins;
        long result;
    } cases[] = {
        {{"00"}, CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED},
        {{"00", m_pki.Pin("server")}, 0},
        {{m_pki.Pin("ca")}, 0},
        {{m_pki.Pin("wrongname")}, CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED},
    };
    for (const Case& c : cases) {
        auto t = Pinned(nginx);
        t->SetCertificatePins(c.pins);
        // The last pin is printed because two of the rows begin with the same "00".
        EXPECT_EQ(t->SendRequest(), c.result) << c.pins.back();
    }
}

TEST_F(TransportTlsTest, AUserSlowerThanTheConnectTimeoutIsAskedOnce)
{
    // Under TLS 1.2 the handshake goes on after the certificate, so a
    // question that outlasts the connect time-out ends the attempt with a
    // time-out.
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(m_pki, {"wrongname", "TLSv1.2"}));
    // The answer takes 1500 ms against a connect time-out of one second, so the first attempt is
    // lost while the user is still thinking. The transfer can succeed with a single question only
    // if the acceptance is remembered and used by a new attempt.
    ScriptedUser slow(0, 1500);
    auto t = Pinned(nginx);
    t->m_pTransportCB = &slow;
    ASSERT_EQ(t->SetConnectTimeout(1), 0);
    EXPECT_EQ(t->SendRequest(), 0);
    EXPECT_EQ(slow.asked, 1);
    // The attempt that timed out never got as far as sending its request, so nginx sees just one.
    EXPECT_EQ(nginx.Requests("/ok", 1).size(), 1u);
}

TEST_F(TransportTlsTest, AGatewayThatNeverAnswersGetsFourAttemptsAfterTheUserAcceptedAtOnce)
{
    // gateway-sim presents a certificate of a CA this machine does not
    // trust, then never answers the request.
    ScopedTempDir dir;
    GatewaySimProcess gateway(dir);
    ASSERT_TRUE(gateway.StartWithScenario(R"({"routes": [{"when": {"path": "/ok"}, "reply": {"action": "hang"}}]})"))
        << gateway.Errors();
    ScriptedUser user(0);
    long rc = 0;
    auto t = NewTransport();
    ASSERT_EQ(t->SetPeerURL("https://gw.test:" + std::to_string(gateway.Port()) + "/ok", true), 0);
    t->SetPeerAddress(CIPAddr(rc, "127.0.0.1"));
    t->m_pTransportCB = &user;
    // The one-second limits keep the test short, since each hanging attempt has to run into a
    // time-out. The user answers at once, so the connect limit is not what ends them.
    ASSERT_EQ(t->SetConnectTimeout(1), 0);
    ASSERT_EQ(t->SetReceiveTimeout(1), 0);
    EXPECT_EQ(t->SendRequest(), CTRANSPORT_ERROR_TIMEOUT);
    // Each repeated attempt meets the untrusted certificate again, but the first acceptance must
    // cover them all.
    EXPECT_EQ(user.asked, 1);
    // Both strings must be in a line for it to count, which leaves out other events and other
    // paths. Four lines mean the first attempt and three repeats, each of which got through its
    // handshake and sent the request.
    const std::vector<std::string> requests =
        gateway.LogLines({GatewaySimProcess::Event("request"), "\"path\":\"/ok\""});
    EXPECT_EQ(requests.size(), 4u);
}

TEST_F(TransportTlsTest, ARequestedClientCertificateIsNotedAndOneWhoseKeyCannotSignFailsTheHandshake)
{
    NginxPeer::Options asking;
    // nginx asks for a certificate here but does not insist on one, so the first request succeeds
    // without any.
    asking.askClientCertificate = true;
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(m_pki, asking));
    auto t = Pinned(nginx);
    // The flag is false before the first handshake, so its later value can come only from what the
    // server asked for.
    EXPECT_FALSE(t->IsClientAuthCertNeeded());
    ASSERT_EQ(t->SendRequest(), 0);
    EXPECT_TRUE(t->IsClientAuthCertNeeded());

    // With a certificate to offer, the handshake is signed through the
    // provider; a certificate without a usable key fails the handshake rather
    // than letting it go on unsigned.
    long rc = -1;
    COpenSSLCertificate client(rc);
    ASSERT_EQ(rc, 0);
    const std::vector<unsigned char> der = m_pki.Der("wrongname");
    // Only the public certificate is opened, so there is no private key behind it to sign with.
    ASSERT_EQ(client.Open(static_cast<unsigned int>(der.size()), der.data()), 0);
    EXPECT_TRUE(t->SetClientCert(&client));
    // The same transport has just succeeded, so a connection kept from that request must not be
    // used again: it would let this request through without the new certificate ever being tried.
    EXPECT_EQ(t->SendRequest(), CTRANSPORT_ERROR_SSL_HANDSHAKE);
    EXPECT_TRUE(m_log->Contains("CCertificate::HashAndSign")) << m_log->All();
    // The failure has to come from the signing itself and not from a provider that could not be
    // loaded, which would end the handshake as well.
    EXPECT_FALSE(m_log->Contains("Failed to load CryptoProvider"));
    // The one request is the first, anonymous one; the failed handshake adds none.
    EXPECT_EQ(nginx.Requests("/ok", 1).size(), 1u);
}

// A client certificate whose key only the certificate layer can use, as the
// stores hand it out.
std::unique_ptr<CFileCertificate> ClientCertificate(const TestPki& pki, const std::string& name)
{
    const std::vector<unsigned char> der = pki.Der(name);
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it works on a copy.
    const unsigned char* cursor = der.data();
    X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    long rc = -1;
    // The key is passed as a path next to the certificate's own, so this helper never loads it and
    // signing has to go through the certificate object.
    auto certificate = std::make_unique<CFileCertificate>(rc, CERT_STORE_FILE_USER, x509.get(),
                                                          pki.Path(name + ".pem"), pki.Path(name + ".key"));
    EXPECT_EQ(rc, 0);
    return certificate;
}

TEST_F(TransportTlsTest, ClientCertificatesSignTheHandshakeThroughTheProvider)
{
    // Every key kind on both protocols, to openssl s_server demanding a
    // certificate and checking the CertificateVerify signature (PKCS #1 v1.5
    // under TLS 1.2, where s_server accepts only that, PSS under TLS 1.3), and
    // to nginx verifying it.
    ASSERT_TRUE(m_pki.MakeClients());
    // The RSA rows differ in the signature they expect, although the key is the same. The
    // signature algorithms in the first row hold TLS 1.2 to PKCS #1 v1.5, since an RSA key could
    // sign with PSS there too.
    struct Case {
        const char* certificate;
        const char* sserverProtocol;
        const char* nginxProtocol;
        const char* signature; // the kind s_server found in the CertificateVerify
    } cases[] = {
        {"client-rsa", "-tls1_2 -client_sigalgs RSA+SHA256:ECDSA+SHA256", "TLSv1.2", "RSA"},
        {"client-rsa", "-tls1_3", "TLSv1.3", "RSA-PSS"},
        {"client-ec", "-tls1_2", "TLSv1.2", "ECDSA"},
        {"client-ec", "-tls1_3", "TLSv1.3", "ECDSA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.nginxProtocol);
        // Declared before the transports, the certificate is destroyed after them, which matters
        // because they are given only a raw pointer to it.
        auto certificate = ClientCertificate(m_pki, c.certificate);
        // One side is made a std::string so that the text is compared and not two pointers.
        // "client-rsa" gives "CN=rsa client".
        const std::string subject = std::string("CN=") + (c.certificate == std::string("client-rsa") ? "rsa" : "ec") +
                                    " client";

        SServerPeer sserver;
        ASSERT_TRUE(sserver.Start(m_pki, c.sserverProtocol)) << sserver.Output();
        long rc = 0;
        auto t = NewTransport();
        ASSERT_EQ(t->SetPeerURL(sserver.Url("gw.test", "/"), true), 0);
        t->SetPeerAddress(CIPAddr(rc, "127.0.0.1"));
        ASSERT_TRUE(t->SetClientCert(certificate.get()));
        ASSERT_EQ(t->SendRequest(), 0) << m_log->All() << sserver.Output();
        EXPECT_TRUE(t->IsClientAuthCertNeeded());
        const std::string page = Body(*t);
        EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
        EXPECT_NE(page.find(subject), std::string::npos) << page;
        // The line break after the signature type keeps "RSA" from also matching a page that says
        // "RSA-PSS".
        EXPECT_NE(page.find(std::string("Peer signature type: ") + c.signature + "\n"), std::string::npos) << page;

        NginxPeer::Options demanding;
        demanding.requireClientCertificate = true;
        demanding.protocols = c.nginxProtocol;
        NginxPeer nginx;
        ASSERT_TRUE(nginx.Start(m_pki, demanding));
        // The assignment destroys the first transport, so nginx is reached with a new handshake
        // and the certificate has to sign a second time.
        t = NewTransport();
        ASSERT_EQ(t->SetPeerURL(nginx.Url("gw.test", "/client"), true), 0);
        t->SetPeerAddress(CIPAddr(rc, "127.0.0.1"));
        ASSERT_TRUE(t->SetClientCert(certificate.get()));
        ASSERT_EQ(t->SendRequest(), 0) << m_log->All();
        // nginx reports its own check of the certificate, so for the first row the body is
        // "SUCCESS|CN=rsa client|TLSv1.2". The last field also proves that the intended protocol
        // was used.
        EXPECT_EQ(Body(*t), "SUCCESS|" + subject + "|" + c.nginxProtocol);
    }
}

TEST_F(TransportTlsTest, EveryContextKeepsTheProtocolFloorAndSecurityDefaults)
{
    auto t = NewTransport();
    // Each context starts out weaker than, equal to or stricter than the floor. TLS 1.0 and 0,
    // which OpenSSL takes as the lowest version it supports, must both be raised to TLS 1.2, while
    // a minimum of TLS 1.3 must not be lowered.
    struct Case {
        int minimum;
        int level;
        int expectedMinimum;
    } cases[] = {
        {TLS1_VERSION, 0, TLS1_2_VERSION},
        {0, 2, TLS1_2_VERSION},
        {TLS1_3_VERSION, 3, TLS1_3_VERSION},
    };
    for (const Case& c : cases) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(context, nullptr);
        SSL_CTX_set_min_proto_version(context, c.minimum);
        SSL_CTX_set_security_level(context, c.level);
        // The option is switched on first so that the check below proves it is cleared, whatever
        // the library's default.
        SSL_CTX_set_options(context, SSL_OP_LEGACY_SERVER_CONNECT);
        // The callback is called directly, in the way libcurl calls its SSL context function, with
        // the transport as the user pointer, so no connection is needed.
        EXPECT_EQ(CTransportCurlStatic::SslCtxFun(nullptr, context, t.get()), CURLE_OK);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context), c.expectedMinimum);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(context), TLS1_3_VERSION);
        // Level 0 is raised to 1, while 2 and 3 stay as they are: the callback may tighten a
        // system setting but not loosen it.
        EXPECT_EQ(SSL_CTX_get_security_level(context), std::max(1, c.level));
        EXPECT_EQ(SSL_CTX_get_options(context) & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
        EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_PEER);
        SSL_CTX_free(context);
    }
    // No context or no transport: nothing is set up, the transfer fails.
    EXPECT_EQ(CTransportCurlStatic::SslCtxFun(nullptr, nullptr, t.get()), CURLE_FAILED_INIT);
}

} // namespace
