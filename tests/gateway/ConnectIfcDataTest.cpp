/*
 * Tests the connection record that travels between client parts: what reset, copying and the agent
 * channel do to each field, how it signs certificate request data, and the rules of its accessors.
 * One table, Fields(), states the expected behaviour per field, and Populate() moves each of those
 * fields away from its initial value, so three tests can walk the same table and compare a
 * populated, a fresh and a processed record as text. The channel tests write a record into a
 * message, turn that into a frame and read the frame back. The signing and event name tests check
 * results against the external openssl and sha1sum programs instead of the library's own code.
 */
#include "gateway/ConnectIfcData.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "CapturingLogSink.h"
#include "FakeCertificate.h"
#include "crypto/CDataCrypt.h"
#include "crypto/CFileCertificate.h"
#include "crypto/OpensslPtr.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "foundation/CCEvent.h"
#include "gateway/AggAuth.h"
#include "gateway/CertObj.h"
#include "ipc/CConnectIfcDataTLV.h"
#include "ipc/CIpcMessage.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "ScopedTempDir.h"
#include "TestCertificates.h"

namespace {

// Secrets the record carries; none may show in a frame or the log.
const char* const kAuthCookie = "auth-cookie-4711";
// The secrets all differ, so a failed search tells which field became readable.
const char* const kCredentialSecret = "credential-secret-0815";
const char* const kProxyUser = "proxy-user-secret";
const char* const kProxyPassword = "proxy-password-secret";
const char* const kProxyAuthority = "proxy-domain-secret";

// Gives flags, numbers and enumerations one text form so that unlike fields fit one table. The
// cast also accepts scoped enumerations, which std::to_string does not.
template <typename T>
std::string Text(T value)
{
    if constexpr (std::is_same_v<T, bool>)
        return value ? "1" : "0";
    else
        return std::to_string(static_cast<long long>(value));
}
// An unset address becomes the word "default", so the comparison does not hang on how an empty
// address prints.
std::string Address(const CIPAddr& address) { return address.isZero() ? "default" : address.getIPAddrStr(); }
// Compares by identity: two records agree only if they hold the same certificate object, not an
// equal one.
std::string Pointer(const void* p) { return p == nullptr ? "none" : std::to_string(reinterpret_cast<uintptr_t>(p)); }

// Joins the proxy's parts so that a change in one of them changes the whole text. No proxy reads
// as "none", which stays different from a proxy with empty parts.
std::string ProxyText(const ConnectIfcData& d)
{
    const ProxyIfc* p = d.getProxy();
    if (p == nullptr)
        return "none";
    return p->m_host + "|" + p->m_port + "|" + p->m_realm + "|" + p->getProxyMessage() + "|" +
           Text(static_cast<long long>(p->getProxyType())) + "|" + p->getProxyUser() + "|" + p->getProxyPswd() + "|" +
           p->getProxyAuthority();
}

// Works on a copy of the map and writes pairs such as "username=alice;", a form that one of the
// tests below compares directly.
std::string Credentials(const ConnectIfcData& d)
{
    ConnectIfcData::CredentialMap map;
    d.getCredentialMapCopy(map);
    std::string text;
    for (const auto& [name, value] : map)
        text += name + "=" + static_cast<const std::string&>(value) + ";";
    return text;
}

// Uses the stored length rather than a terminator, so zero bytes in the data would be compared
// too. Without a buffer the length still appears, and a reset that freed the blob but forgot its
// length would be noticed.
std::string Blob(const ConnectIfcData& d)
{
    if (!d.m_pResponseBlob)
        return "none/" + std::to_string(d.m_responseBlobLength);
    return std::string(reinterpret_cast<const char*>(d.m_pResponseBlob.get()), d.m_responseBlobLength);
}

// One field of the record: how to read it, and whether reset keeps it, a
// copy carries it and the agent channel maps it.
struct Field {
    // Printed when a check fails, and used by the channel test to find the one row it skips.
    const char* name;
    std::function<std::string(const ConnectIfcData&)> get;
    // False means that after reset() the field must equal that of a newly built record.
    bool keptByReset;
    // Holds for the copy constructor and for assignment alike; false means the copy has the
    // initial value.
    bool copied;
    // False means that the field of the reading record keeps its initial value after a trip
    // through the channel.
    bool mapped;
};

// The central list of expectations. A field added to the record needs a row here and a value in
// Populate: a row without a value fails the reset test, while a field without a row goes
// unnoticed.
std::vector<Field> Fields()
{
    using D = const ConnectIfcData&;
    // The three flags in each row are keptByReset, copied and mapped, in that order. For example,
    // clientAuthCertAccepted has true, false, false: it survives a reset, but neither a copy nor
    // the channel carries it.
    return {
        {"lastError", [](D d) { return d.m_lastError; }, false, true, true},
        {"configCookie", [](D d) { return d.getConfigCookie(); }, false, true, true},
        {"groupURLCookie", [](D d) { return d.getGroupURLCookie(); }, false, true, true},
        {"authCookie", [](D d) { return d.getAuthCookie(); }, false, true, true},
        {"availableVersion", [](D d) { return d.getAvailableVersion(); }, false, false, false},
        {"responseString", [](D d) { return d.getResponseString(); }, false, true, true},
        {"certMatchPattern", [](D d) { return d.getCertMatchPattern(); }, false, true, true},
        {"enrollmentCAHref", [](D d) { return d.getEnrollmentCAHref(); }, false, true, true},
        {"responseType", [](D d) { return Text(d.getResponseType()); }, false, true, true},
        {"opcode", [](D d) { return Text(d.getOpcode()); }, false, true, true},
        {"serverCertThumbprint", [](D d) { return d.getServerCertThumbprint(); }, true, true, true},
        {"clientAuthCertNeeded", [](D d) { return Text(d.m_bClientAuthCertNeeded); }, false, false, true},
        {"clientCertAuthFailed", [](D d) { return Text(d.m_bClientCertAuthFailed.load()); }, false, false, false},
        {"clientAuthCertAccepted", [](D d) { return Text(d.isClientAuthCertAccepted()); }, true, false, false},
        {"multiCertReplySent", [](D d) { return Text(d.m_bMultiCertReplySent); }, true, false, false},
        {"clientAuthCert", [](D d) { return Pointer(d.getClientAuthCert()); }, true, true, false},
        {"clientCertThumbprint", [](D d) { return d.m_clientCertThumbprint; }, true, true, true},
        {"proxy", ProxyText, false, true, true},
        {"url", [](D d) { return d.getURL(); }, false, true, true},
        {"origURL", [](D d) { return d.getOrigURL(); }, true, true, true},
        {"peerPrimaryAddr", [](D d) { return Address(d.getPeerPrimaryAddr()); }, false, true, true},
        {"peerSecondaryAddr", [](D d) { return Address(d.getPeerSecondaryAddr()); }, false, true, true},
        {"usePeerPrimaryAddr", [](D d) { return Text(d.m_bUsePeerPrimaryAddr); }, false, true, true},
        {"tunnelScope", [](D d) { return Text(d.m_tunnelScope); }, false, true, true},
        {"cachedProxyString", [](D d) { return d.getCachedProxyString(); }, false, true, true},
        {"determineProxy", [](D d) { return Text(d.getDetermineProxy()); }, false, false, false},
        {"credentials", Credentials, false, true, true},
        {"newConnectionNeeded", [](D d) { return Text(d.m_bNewConnectionNeeded); }, true, true, false},
        {"useEnrollmentCA", [](D d) { return Text(d.useEnrollmentCA()); }, true, true, false},
        {"contentType", [](D d) { return Text(d.m_contentType); }, false, true, true},
        {"responseBlob", Blob, false, true, true},
        {"destFilePath", [](D d) { return d.getDestFilePath(); }, false, true, true},
        {"qdkToken", [](D d) { return d.m_qdkToken; }, false, true, true},
        {"qdkTicket", [](D d) { return d.m_qdkTicket; }, false, true, true},
        {"qdkStubURL", [](D d) { return d.m_qdkStubURL; }, false, true, true},
        {"qdkStartURL", [](D d) { return d.m_qdkStartURL; }, false, true, true},
        {"qdkWaitURL", [](D d) { return d.getQDKWaitUrl(); }, true, false, false},
        {"qdkErrorText", [](D d) { return d.getQdkErrorText(); }, false, false, false},
        {"posturonText", [](D d) { return d.getPosturonText(); }, false, false, false},
        {"qdkTokenVerified", [](D d) { return Text(d.isQDKTokenVerified()); }, false, true, true},
        {"processedQDKData", [](D d) { return Text(d.getProcessedQDKData()); }, false, true, true},
        {"verifyQDKTokenOnly", [](D d) { return Text(d.getVerifyQDKTokenOnly()); }, false, true, true},
        {"useQdkApi", [](D d) { return Text(d.getUseQdkApi()); }, false, false, false},
        {"qdkApiInitialized", [](D d) { return Text(d.isQdkApiInitialized()); }, true, false, false},
        {"userPromptDisplayed", [](D d) { return Text(d.getUserPromptDisplayed()); }, false, false, false},
        {"qdkApiState", [](D d) { return Text(d.getQDKApiState()); }, false, false, false},
        {"qdkEvent", [](D d) { return Text(d.getQDKEvent() != nullptr); }, false, false, false},
        {"qdkEventFired", [](D d) { return Text(d.hasQDKEventFired()); }, false, false, true},
        {"isGUI", [](D d) { return Text(d.isGUI()); }, true, true, false},
        {"connectMessageResult", [](D d) { return Text(d.m_connectMessageResult); }, true, true, true},
        {"lastErrorCode", [](D d) { return Text(d.m_lastErrorCode); }, true, false, false},
        {"lastErrorCaptivePortal", [](D d) { return Text(d.m_bLastErrorCaptivePortal); }, true, false, false},
        {"agentResponseReceived", [](D d) { return Text(d.m_bAgentResponseReceived); }, true, true, false},
        {"pid", [](D d) { return Text(d.m_pid); }, true, true, true},
        {"protocolType", [](D d) { return Text(d.m_protocolType); }, true, false, true},
        {"protocolVersion", [](D d) { return Text(d.m_protocolVersion); }, false, false, true},
        {"ikeAuthMethod", [](D d) { return Text(d.m_ikeAuthMethod); }, true, false, true},
        {"ikeIdentity", [](D d) { return d.m_ikeIdentity; }, true, false, true},
        {"aggAuthRequest", [](D d) { return d.m_aggAuthRequest; }, true, true, true},
        {"aggAuthFlag", [](D d) { return d.m_aggAuthFlag; }, true, true, true},
        {"basePackageURI", [](D d) { return d.m_basePackageURI; }, true, false, false},
        {"isSBL", [](D d) { return Text(d.m_bIsSBL); }, true, true, true},
        {"certAuthTimedOut", [](D d) { return Text(d.isCertAuthTimedOut()); }, false, false, false},
        {"proxyNotAllowedWithAlwaysOn", [](D d) { return Text(d.m_bProxyNotAllowedWithAlwaysOn); }, false, true,
         false},
        {"proxyMayBeRequired", [](D d) { return Text(d.m_bProxyMayBeRequired); }, false, true, false},
        {"ssoSessionId", [](D d) { return d.getSsoSessionId(); }, false, false, false},
        {"ssoSessionIdBase64", [](D d) { return d.getSsoSessionIdBase64(); }, false, false, false},
        {"ssoSessionIdHash", [](D d) { return d.getSsoSessionIdHash(); }, false, false, false},
        {"ssoSessionIdHashBase64", [](D d) { return d.getSsoSessionIdHashBase64(); }, true, false, false},
        {"ssoAuthPollExpired", [](D d) { return Text(d.isSsoAuthPollTimeExpired()); }, true, false, false},
        {"ssoLoginURL", [](D d) { return d.m_ssoLoginURL; }, false, false, false},
        {"ssoLogoutURL", [](D d) { return d.m_ssoLogoutURL; }, true, false, false},
        {"ssoLoginFinalURL", [](D d) { return d.m_ssoLoginFinalURL; }, false, false, false},
        {"ssoLogoutFinalURL", [](D d) { return d.m_ssoLogoutFinalURL; }, true, false, false},
        {"ssoTokenCookieName", [](D d) { return d.m_ssoTokenCookieName; }, false, false, false},
        {"ssoErrorCookieName", [](D d) { return d.m_ssoErrorCookieName; }, false, false, false},
        {"ssoBrowserMode", [](D d) { return d.m_ssoBrowserMode; }, true, false, false},
        {"hashAlgorithm", [](D d) { return Text(d.m_hashAlgorithm); }, true, true, false},
        {"hashAlgorithmName", [](D d) { return d.m_hashAlgorithmName; }, true, true, false},
        {"multiCertRequestData", [](D d) { return d.m_multiCertRequestData; }, true, true, false},
        {"multiCertRequested", [](D d) { return Text(d.m_bMultiCertRequested); }, false, false, false},
        {"multiCertAuthRequired", [](D d) { return Text(d.m_bMultiCertAuthRequired); }, false, false, false},
        {"multiCertAuthenticated", [](D d) { return Text(d.m_bMultiCertAuthenticated); }, true, false, false},
        {"aggAuthClientCert", [](D d) { return Pointer(d.getAggAuthClientCert()); }, true, false, false},
        {"certificatePins", [](D d) { return Text(static_cast<long long>(d.m_certificatePins.size())); }, false, false,
         false},
        {"authIdleTimeout", [](D d) { return Text(d.m_authIdleTimeout); }, false, false, false},
        {"strapPubKey", [](D d) { return d.m_strapPubKey; }, false, true, true},
        {"strapDHPubKey", [](D d) { return d.m_strapDHPubKey; }, false, true, true},
        {"sgFriendlyHostName", [](D d) { return d.m_sgFriendlyHostName; }, false, true, true},
    };
}

// Every field away from its initial value.
void Populate(ConnectIfcData& d, CertObj& certificate)
{
    // One call covers three rows of the table, lastError, lastErrorCode and
    // lastErrorCaptivePortal, which nothing else here sets.
    d.setLastError("gateway said no", 0x7E000001, true);
    d.setConfigCookie("config-cookie");
    d.setGroupURLCookie("group-cookie");
    d.setAuthCookie(kAuthCookie);
    d.setAvailableVersion("5.1.2");
    // The type goes in before the text, because setResponseString trims the text of a response
    // that has no type yet. This text begins with its XML, so it would come through either way.
    d.setResponseType(RESPONSE_SERVER_CERT_ERROR);
    d.setResponseString("<?xml version=\"1.0\"?><config-auth/>");
    d.setCertMatchPattern("cn=user");
    d.setEnrollmentCAHref("https://ca.example.test/enroll");
    d.setOpcode(OPERATION_POST);
    d.setServerCertThumbprint("AB:CD:EF");
    d.m_bClientAuthCertNeeded = true;
    d.m_bClientCertAuthFailed = true;
    d.setClientAuthCertAccepted();
    d.m_bMultiCertReplySent = true;
    // The record stores the pointer and does not copy the certificate, so the caller's object has
    // to live longer than the record.
    d.setClientAuthCert(&certificate);
    d.m_clientCertThumbprint = "01:02:03";
    // Created with new and handed to setProxy, after which the record owns it; nothing here
    // deletes it.
    auto* proxy = new ProxyIfc(PROXY_TYPE_NTLM, false);
    proxy->m_host = "proxy.example.test";
    proxy->m_port = "3128";
    proxy->m_realm = "corp";
    proxy->setProxyMessage("Proxy says hello");
    // These setters can fail, so their results are checked. SetUp has the session key ready before
    // it calls this function.
    EXPECT_EQ(0, proxy->setProxyUser(kProxyUser));
    EXPECT_EQ(0, proxy->setProxyPswd(kProxyPassword));
    EXPECT_EQ(0, proxy->setProxyAuthority(kProxyAuthority));
    d.setProxy(proxy);
    // No "#qdktoken=" fragment is used, as setURL would move such a token into m_qdkToken.
    d.setURL("https://vpn.example.test:8443/group");
    d.setOrigURL("https://orig.example.test/start");
    // One IPv4 and one IPv6 address, so both kinds go through copying and the channel.
    EXPECT_EQ(0, d.updateHostAddresses("192.0.2.7", "2001:db8::7"));
    // The flag starts as true in a new record, which makes false the value that tells populated
    // from fresh.
    d.m_bUsePeerPrimaryAddr = false;
    d.m_tunnelScope = VPN_TUNNEL_SCOPE_MANAGEMENT;
    d.setCachedProxyString("PROXY proxy.example.test:3128");
    d.setDetermineProxy(true);
    // The names go in out of alphabetical order on purpose for the channel test, which expects
    // them back sorted.
    d.addCredential("username", "alice");
    d.addCredential("password", kCredentialSecret);
    d.addCredential("answer", "42");
    d.m_bNewConnectionNeeded = true;
    d.setUseEnrollmentCA(true);
    d.m_contentType = CONTENT_PKCS12;
    const std::string blob = "PKCS12-bytes";
    // Buffer and length are separate members and have to be set together. The blob is 12 bytes
    // with no terminator.
    d.m_pResponseBlob = std::make_unique<unsigned char[]>(blob.size());
    std::memcpy(d.m_pResponseBlob.get(), blob.data(), blob.size());
    d.m_responseBlobLength = static_cast<unsigned>(blob.size());
    d.setDestFilePath("/tmp/download.p12");
    d.m_qdkToken = "token-1";
    d.m_qdkTicket = "ticket-1";
    d.m_qdkStubURL = "https://vpn.example.test/stub";
    d.m_qdkStartURL = "https://vpn.example.test/start";
    d.m_qdkWaitURL = "/custom/wait.html";
    d.setQdkErrorText("posture error");
    d.setPosturonText("posture scanning");
    d.setQDKTokenVerified();
    d.setProcessedQDKData();
    d.setVerifyQDKTokenOnly();
    d.setUseQdkApi();
    d.setQdkApiInitialized();
    d.setUserPromptDisplayed();
    d.setQDKApiState(static_cast<QDKApiStateType>(3));
    // The event's name is derived from m_qdkToken, so this has to follow the assignment of the
    // token above; without one the call returns false.
    EXPECT_TRUE(d.createQDKEvent());
    d.setQDKEventFired();
    d.setGUI(true);
    d.m_connectMessageResult = -5;
    d.m_bAgentResponseReceived = true;
    d.m_pid = 4242;
    d.m_protocolType = PROTOCOL_TYPE_IPSEC;
    d.m_protocolVersion = PROTOCOL_VERSION_TLS_1_3;
    d.m_ikeAuthMethod = USER_AUTH_METHOD_EAP_MD5;
    d.m_ikeIdentity = "ike-id";
    d.m_aggAuthRequest = "<config-auth type=\"auth-reply\"/>";
    d.m_aggAuthFlag = "1";
    d.m_basePackageURI = "https://vpn.example.test/pkg";
    d.m_bIsSBL = true;
    d.setCertAuthTimedOut(true);
    d.m_bProxyNotAllowedWithAlwaysOn = true;
    d.m_bProxyMayBeRequired = true;
    d.setSsoSessionId("sso-id");
    d.setSsoSessionIdBase64("c3NvLWlk");
    d.setSsoSessionIdHash("hash");
    d.setSsoSessionIdHashBase64("aGFzaA==");
    // A new record already counts as expired, so a limit far ahead is what gives this field its
    // other value. It has to be long enough not to run out during a test.
    d.setSsoAuthPollExpireTime(600000);
    d.m_ssoLoginURL = "https://sso/login";
    d.m_ssoLogoutURL = "https://sso/logout";
    d.m_ssoLoginFinalURL = "https://sso/final";
    d.m_ssoLogoutFinalURL = "https://sso/logout-final";
    d.m_ssoTokenCookieName = "token";
    d.m_ssoErrorCookieName = "error";
    d.m_ssoBrowserMode = "external";
    d.m_hashAlgorithm = static_cast<eHashAlg>(3);
    d.m_hashAlgorithmName = "sha256";
    d.m_multiCertRequestData = "sign me";
    d.m_bMultiCertRequested = true;
    d.m_bMultiCertAuthRequired = true;
    d.m_bMultiCertAuthenticated = true;
    d.setAggAuthClientCert(&certificate);
    // The table compares just the number of pins, so a single entry is enough.
    d.m_certificatePins = {"pin-1"};
    d.m_authIdleTimeout = 120;
    d.m_strapPubKey = "strap-public";
    d.m_strapDHPubKey = "strap-dh-public";
    d.m_sgFriendlyHostName = "Friendly Gateway";
}

// The process's data protection with one session key, as after a key exchange.
class ConnectIfcDataTest : public ::testing::Test {
protected:
    // The order is fixed: the manager, then its key, then the record that is filled while both
    // exist. If a step fails, GoogleTest skips the test body but still runs TearDown.
    void SetUp() override
    {
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_mgr));
        unsigned keyRef = 0;
        ASSERT_EQ(0, m_mgr->GenerateSymmetricKey(keyRef));
        Populate(m_populated, m_certificate);
    }
    void TearDown() override
    {
        // The pointer is still null if creating the instance failed in SetUp. Otherwise this
        // release pairs with the createSingletonInstance call there.
        if (m_mgr != nullptr)
            m_mgr->releaseInstance();
    }

    static std::unique_ptr<CConnectIfcDataTLV> NewMessage()
    {
        // The constructor reports through this argument. Starting at -1 exposes a constructor that
        // never sets it.
        long rc = -1;
        auto message = std::make_unique<CConnectIfcDataTLV>(rc, IPC_RESPONSE_AS_MESSAGE, CDataCrypt::CreateDataCrypt);
        EXPECT_EQ(0, rc);
        return message;
    }
    // The message as the peer receives it.
    static std::unique_ptr<CConnectIfcDataTLV> Received(const CConnectIfcDataTLV& sent, std::string* frameBytes = nullptr)
    {
        // getIpcMessage hands over a frame that the caller has to give back with
        // destroyIpcMessage.
        CIpcMessage* frame = nullptr;
        EXPECT_EQ(0, sent.getIpcMessage(frame));
        // ASSERT macros cannot be used in a function that returns a value, so the null case needs
        // its own exit. Callers then get a null message.
        if (frame == nullptr)
            return nullptr;
        // Copies the frame's full length, zero bytes included, so that a test can search the raw
        // bytes for secrets. It has to happen before the frame is destroyed.
        if (frameBytes != nullptr)
            frameBytes->assign(reinterpret_cast<const char*>(frame), frame->frameLength());
        long rc = -1;
        auto received = std::make_unique<CConnectIfcDataTLV>(rc, *frame, CDataCrypt::CreateDataCrypt);
        EXPECT_EQ(0, rc);
        // The frame may go only now, after the received message has been built from it.
        frame->destroyIpcMessage();
        return received;
    }

    // The first member is the last to be destroyed, so the capture outlives the records and
    // certificates below it.
    ScopedLogCapture m_log;
    TestLogFront m_front;
    CSingletonObfuscationMgr* m_mgr = nullptr;
    // Declared before the CertObj that points to it, and that in turn before the record that
    // points to the CertObj. Members are destroyed in reverse order, so no pointer outlasts its
    // target.
    FakeCertificate m_machineCertificate{CERT_STORE_MSCAPI_MACHINE};
    CertObj m_certificate{&m_machineCertificate, CERT_OBJ_TYPE_CLIENT, false};
    ConnectIfcData m_populated;
    // The baseline for initial values. It is const because a change to it would shift what the
    // tests expect.
    const ConnectIfcData m_fresh;
};

TEST_F(ConnectIfcDataTest, ResetKeepsOnlyTheFieldsThatOutliveAResponse)
{
    // A separate record is reset, so that m_populated remains as the reference for the kept
    // fields.
    ConnectIfcData record;
    Populate(record, m_certificate);
    record.reset();
    for (const Field& field : Fields()) {
        const std::string populated = field.get(m_populated);
        const std::string fresh = field.get(m_fresh);
        // Guards the table itself: if a field were the same in both records, the next check would
        // pass whatever reset does.
        ASSERT_NE(populated, fresh) << field.name << ": the fixture leaves it at its initial value";
        // For example, serverCertThumbprint must still read "AB:CD:EF", while availableVersion
        // must go from "5.1.2" back to its initial text.
        EXPECT_EQ(field.keptByReset ? populated : fresh, field.get(record)) << field.name;
    }
}

TEST_F(ConnectIfcDataTest, CopiesCarryTheRequestFieldsButNeverThePostureEvent)
{
    // Held by pointer so that the copy can be destroyed in the middle of the test, while its
    // source lives on.
    auto copied = std::make_unique<ConnectIfcData>(m_populated);
    ConnectIfcData assigned;
    assigned = m_populated;
    // The assignment goes through a reference, so the compiler does not see a plain
    // self-assignment. The copies above were made earlier: a field lost here would make
    // m_populated differ from them in the loop.
    ConnectIfcData& self = m_populated;
    m_populated = self; // self-assignment changes nothing
    for (const Field& field : Fields()) {
        const std::string expected = field.get(field.copied ? m_populated : m_fresh);
        EXPECT_EQ(expected, field.get(*copied)) << field.name;
        EXPECT_EQ(expected, field.get(assigned)) << field.name;
    }
    // Deep copies: the copy owns its proxy and blob; the certificate is shared.
    EXPECT_NE(copied->getProxy(), m_populated.getProxy());
    EXPECT_NE(copied->m_pResponseBlob.get(), m_populated.m_pResponseBlob.get());
    EXPECT_EQ(&m_certificate, copied->getClientAuthCert());
    // The source's posture event outlives its copy.
    copied.reset();
    // The copy is gone by now. Had it shared the event, its destructor would have closed it, and
    // setting the event through the source would fail.
    ASSERT_NE(nullptr, m_populated.getQDKEvent());
    EXPECT_EQ(0, m_populated.getQDKEvent()->SetEvent());
}

// The record goes through the agent channel with real protection: every
// mapped field comes back, the unmapped ones stay at their reset values, and
// no secret is readable in the frame or the log.
TEST_F(ConnectIfcDataTest, ARecordSurvivesTheAgentChannelAndItsSecretsStayHidden)
{
    auto message = NewMessage();
    ASSERT_EQ(0, m_populated.populateTlvFromData(*message));
    // Writing the message also changes the source: the event that Populate created is no longer
    // held afterwards.
    EXPECT_EQ(nullptr, m_populated.getQDKEvent());
    std::string frame;
    auto received = Received(*message, &frame);
    ASSERT_NE(nullptr, received);

    ConnectIfcData answer;
    ASSERT_EQ(0, answer.populateDataFromTlv(*received));
    for (const Field& field : Fields()) {
        if (field.name == std::string("qdkEvent"))
            continue;
        // For example, pid has to come back as 4242, while newConnectionNeeded is not mapped and
        // must read as in a fresh record although the source had it set.
        const std::string expected = field.mapped ? field.get(m_populated) : field.get(m_fresh);
        EXPECT_EQ(expected, field.get(answer)) << field.name;
    }
    // The credentials went in ascending name order, then their count.
    std::string name;
    // Populate added username, password and answer in that order; reading by index must give
    // answer, password, username.
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_EQ(0, received->GetCredentialsName(name, i));
        EXPECT_EQ((std::vector<std::string>{"answer", "password", "username"}[i]), name);
    }
    // The attribute is present because the populated record holds a certificate. The next test
    // shows that it is absent for a record without one.
    unsigned storeType = 0;
    EXPECT_EQ(0, received->GetClientCertStoreType(storeType));
    EXPECT_EQ(0x2u, storeType);

    // The loop above has shown that these values arrive at the reader, so not finding them in the
    // frame means they were protected, not that they were left out.
    for (const char* secret : {kAuthCookie, kCredentialSecret, kProxyUser, kProxyPassword, kProxyAuthority}) {
        EXPECT_EQ(std::string::npos, frame.find(secret)) << secret;
        EXPECT_FALSE(m_log->Contains(secret)) << secret;
    }
}

// What the writer leaves out and where it stops.
TEST_F(ConnectIfcDataTest, TheWriterLeavesOutWhatTheRecordDoesNotHold)
{
    // The proxy has a host, a user and a domain but an empty password, and the record has neither
    // a blob nor a certificate.
    ConnectIfcData record;
    auto* proxy = new ProxyIfc(PROXY_TYPE_BASIC, false);
    proxy->m_host = "proxy.example.test";
    ASSERT_EQ(0, proxy->setProxyUser("user"));
    ASSERT_EQ(0, proxy->setProxyPswd(""));
    ASSERT_EQ(0, proxy->setProxyAuthority("domain"));
    record.setProxy(proxy);
    auto message = NewMessage();
    ASSERT_EQ(0, record.populateTlvFromData(*message));
    auto received = Received(*message);
    // A length of zero with no buffer is used as a probe: "insufficient buffer" proves that the
    // attribute exists, "no attribute" that it was left out.
    unsigned length = 0;
    unsigned storeType = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, received->GetProxyEnPrincipal(length, nullptr));
    // The empty password was accepted by its setter, yet the writer does not send it.
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received->GetProxyEnPassword(length, nullptr));
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, received->GetProxyEnAuthority(length, nullptr));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received->GetDataBlobBuffer(length, nullptr));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received->GetClientCertStoreType(storeType));

    // Without a proxy none of its attributes travels, and the answer has none.
    ConnectIfcData bare;
    message = NewMessage();
    ASSERT_EQ(0, bare.populateTlvFromData(*message));
    received = Received(*message);
    std::string host;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received->GetProxyHost(host));
    // The record still holds the proxy set at the start of the test. Reading an answer that has
    // none must remove it.
    record.populateDataFromTlv(*received);
    EXPECT_FALSE(record.hasProxy());

    // A blob too long for its 16-bit length stops the writing at that point.
    ConnectIfcData large;
    // 0x10000 is 65536, one more than the largest length that 16 bits can hold, 65535.
    large.m_responseBlobLength = 0x10000;
    large.m_pResponseBlob = std::make_unique<unsigned char[]>(large.m_responseBlobLength);
    message = NewMessage();
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, large.populateTlvFromData(*message));
    // A message whose writing stopped halfway can still be framed and read. The content type is in
    // it, the destination path is not.
    received = Received(*message);
    std::string path;
    unsigned short contentType = 0;
    EXPECT_EQ(0, received->GetContentType(contentType));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received->GetDestFilePath(path));
}

// The reader takes an answer as the agent sends it: unchecked enumerations,
// a bad address that does not stop the rest, missing attributes at their
// reset values.
TEST_F(ConnectIfcDataTest, TheReaderAppliesAsMuchOfAnAnswerAsItCan)
{
    auto message = NewMessage();
    ASSERT_EQ(0, message->SetOpCode(5));
    // The bad primary address must neither fail the whole read nor keep the valid secondary one
    // from being taken.
    ASSERT_EQ(0, message->SetPeerPrimaryIPAddress("not-an-address"));
    ASSERT_EQ(0, message->SetPeerSecondaryIPAddress("192.0.2.9"));
    // setResponseString would cut the text before the XML for a response without a type. The
    // reader is expected to store it unchanged.
    ASSERT_EQ(0, message->SetResponseString("  noise <xml/>"));
    ASSERT_EQ(0, message->SetStrapPubKey("pub", "dh"));
    // The count promises a pair the answer does not hold.
    ASSERT_EQ(0, message->AddCredentialsName("username"));
    ASSERT_EQ(0, message->AddCredentialsValue("alice"));
    // One name and one value were added, so the second pair that this count announces cannot be
    // found. The reader has to keep the first and still succeed.
    ASSERT_EQ(0, message->SetCredentialsCount(2));
    auto received = Received(*message);
    ConnectIfcData record;
    // Both values are there before the read and absent from the answer. The thumbprint belongs to
    // the fields that reset keeps, the cookie does not, so one stays and the other is emptied.
    record.setServerCertThumbprint("kept");
    record.setConfigCookie("dropped");
    ASSERT_EQ(0, record.populateDataFromTlv(*received));
    EXPECT_EQ(5u, static_cast<unsigned>(record.getOpcode()));
    // The refused address leaves the field at zero instead of failing the call; the log holds the
    // text that could not be read.
    EXPECT_TRUE(record.getPeerPrimaryAddr().isZero());
    EXPECT_EQ("192.0.2.9", Address(record.getPeerSecondaryAddr()));
    EXPECT_TRUE(m_log->Contains("invalid primary IP address not-an-address"));
    EXPECT_EQ("  noise <xml/>", record.getResponseString());
    EXPECT_EQ("pub", record.m_strapPubKey);
    EXPECT_EQ("dh", record.m_strapDHPubKey);
    EXPECT_EQ("kept", record.getServerCertThumbprint());
    EXPECT_EQ("", record.getConfigCookie());
    EXPECT_EQ("", record.m_sgFriendlyHostName);
    EXPECT_EQ("username=alice;", Credentials(record));
}

// The record signs the gateway's multiple-certificate request data with a
// certificate of the file store; the openssl command, given only the Base64
// text, the data and the public key, must accept the signature.
TEST(ConnectIfcDataSigning, TheMultiCertSignatureVerifiesWithTheOpensslCommand)
{
    ScopedLogCapture log;
    TestLogFront front;
    TestCertificates pki;
    ASSERT_TRUE(pki.Ready());
    // Each row pairs the record's hash algorithm with the openssl option for the same digest. The
    // key types cover both signature formats, RSA and elliptic curve.
    struct Row {
        const char* name;
        const char* key;
        eHashAlg algorithm;
        const char* digest;
    } rows[] = {
        {"rsa256", "rsa:2048", HASH_ALG_SHA256, "-sha256"},
        {"rsa512", "rsa:2048", HASH_ALG_SHA512, "-sha512"},
        {"ec256", "ec:P-256", HASH_ALG_SHA256, "-sha256"},
        {"ec384", "ec:P-384", HASH_ALG_SHA384, "-sha384"},
    };
    const std::string data = "multiple-certificate request <data> from the gateway: " + std::string(100, 'z');
    pki.WriteText("request.bin", data);
    // Differs from the signed data by one added character, for the counter-check at the end of the
    // loop.
    pki.WriteText("tampered.bin", data + "!");
    for (const Row& row : rows) {
        const std::string name = row.name;
        ASSERT_TRUE(pki.Make(name, TestCertRecipe::Leaf("/CN=" + name, "", TestCertificates::kClient, row.key)))
            << name;
        ASSERT_TRUE(pki.MakePublicKey(name)) << name;
        // The private key becomes readable and writable by its owner alone before its path is
        // given to the certificate object.
        ASSERT_EQ(0, chmod(pki.Path(name + ".key").c_str(), 0600));
        const std::vector<unsigned char> der = pki.Der(name);
        // d2i_X509 moves the pointer it is given past what it has read, so it gets a separate one.
        const unsigned char* cursor = der.data();
        X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        ASSERT_TRUE(x509) << name;
        long rc = -1;
        // The file certificate works with the parsed certificate and the two paths, while x509
        // keeps its own reference and frees it. The CertObj below points to this object, so both
        // stay in the same scope.
        CFileCertificate file(rc, CERT_STORE_FILE_USER, x509.get(), pki.Path(name + ".pem"), pki.Path(name + ".key"));
        ASSERT_EQ(0, rc) << name;
        CertObj certificate(&file, CERT_OBJ_TYPE_CLIENT, false);

        ConnectIfcData record;
        record.m_multiCertRequestData = data;
        record.m_hashAlgorithm = row.algorithm;
        std::string signature;
        ASSERT_EQ(0, record.HashAndSignMultiCertRequestData(&certificate, signature)) << name << "\n" << log->All();

        // Lines of 64 Base64 characters; only the last may be shorter.
        std::vector<std::string> lines;
        size_t start = 0;
        // Splits at newlines without keeping them. A final newline adds no empty line, because
        // start then equals the size and the loop ends.
        while (start < signature.size()) {
            const size_t end = signature.find('\n', start);
            lines.push_back(signature.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? signature.size() : end + 1;
        }
        // With a single line the length check below would test nothing. An RSA 2048 signature has
        // 256 bytes, or 344 characters in 6 lines; the 64 bytes of P-256 give 88 characters in 2
        // lines.
        ASSERT_GT(lines.size(), 1u) << name;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i + 1 < lines.size()) {
                EXPECT_EQ(64u, lines[i].size()) << name << " line " << i;
            }
            EXPECT_EQ(std::string::npos,
                      lines[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
                << name << " line " << i;
        }

        // The openssl decoder works line by line, so the last line gets a newline if the signature
        // does not end with one.
        pki.WriteText(name + ".b64", signature.back() == '\n' ? signature : signature + "\n");
        ASSERT_TRUE(pki.Run("base64 -d -in " + name + ".b64 -out " + name + ".sig")) << name;
        // rfind with position 0 can match only at the beginning, which makes this a test for the
        // prefix.
        if (std::string(row.key).rfind("ec:", 0) == 0) {
            // EC signatures are the raw r and s halves; the command reads them DER-encoded.
            const std::vector<unsigned char> raw = pki.Bytes(name + ".sig");
            ASSERT_FALSE(raw.empty()) << name;
            ASSERT_EQ(0u, raw.size() % 2) << name;
            // Both halves have the same length, 32 bytes each for a 64-byte P-256 signature. The
            // checks above rule out an empty or odd number of bytes before the split.
            const int half = static_cast<int>(raw.size() / 2);
            ECDSA_SIG* pair = ECDSA_SIG_new();
            ASSERT_NE(nullptr, pair);
            // On success the pair takes over both numbers, so the single ECDSA_SIG_free below
            // releases them as well.
            ASSERT_EQ(1, ECDSA_SIG_set0(pair, BN_bin2bn(raw.data(), half, nullptr),
                                        BN_bin2bn(raw.data() + half, half, nullptr)));
            // A null pointer tells i2d_ECDSA_SIG to allocate the output itself. The bytes are
            // copied into a vector before that buffer is freed.
            unsigned char* encoded = nullptr;
            const int length = i2d_ECDSA_SIG(pair, &encoded);
            ECDSA_SIG_free(pair);
            ASSERT_GT(length, 0) << name;
            std::vector<unsigned char> bytes(encoded, encoded + length);
            OPENSSL_free(encoded);
            // Replaces the raw signature under the same name, so the verify command is the same
            // for both key types.
            pki.Cli().Write(name + ".sig", bytes);
        }
        const std::string verify = std::string("dgst ") + row.digest + " -verify " + name + ".pub -signature " + name +
                                   ".sig ";
        EXPECT_TRUE(pki.Run(verify + "request.bin")) << name << ": " << signature;
        // Shows that the command really compares data and signature; a check that accepted
        // anything would fail here.
        EXPECT_FALSE(pki.Run(verify + "tampered.bin")) << name;
    }
}

// Nothing to sign is refused before the certificate is asked; a key that
// wants its password is the caller's to handle, without an error record.
TEST(ConnectIfcDataSigning, MissingInputSignsNothingAndAKeyPasswordIsNoLoggedFailure)
{
    // In the first three rows the certificate would answer with an unexpected error. Getting the
    // bad parameter result instead proves that the input was refused before the certificate was
    // asked.
    struct Row {
        const char* name;
        bool withCertificate;
        const char* data;
        eHashAlg algorithm;
        long signerAnswer; // the certificate's answer when it is asked
        // What the fake signer produces. The "nothing signed" row has it empty while the signer
        // reports success, which must still end as a logged signing failure.
        std::string made;
        long result;
        bool failureLogged;
    } rows[] = {
        {"no certificate", false, "data", HASH_ALG_SHA256, CERTIFICATE_ERROR_UNEXPECTED, "sig", GLOBAL_ERROR_BAD_PARAMETER,
         false},
        {"no data", true, "", HASH_ALG_SHA256, CERTIFICATE_ERROR_UNEXPECTED, "sig", GLOBAL_ERROR_BAD_PARAMETER, false},
        {"no algorithm", true, "data", HASH_ALG_NONE, CERTIFICATE_ERROR_UNEXPECTED, "sig", GLOBAL_ERROR_BAD_PARAMETER,
         false},
        {"key needs its password", true, "data", HASH_ALG_SHA256, CERTIFICATE_ERROR_BAD_PASSWORD, "sig",
         CERTIFICATE_ERROR_BAD_PASSWORD, false},
        {"nothing signed", true, "data", HASH_ALG_SHA256, 0, "", CERTIFICATE_ERROR_SIGN_FAILED, true},
        {"signed", true, "data", HASH_ALG_SHA1, 0, "\x01\x02\x03\xFF", 0, false},
    };
    for (const Row& row : rows) {
        // A new capture for each row, so that a failure logged by one does not count for the next.
        ScopedLogCapture log;
        TestLogFront front;
        FakeCertificate fake(CERT_STORE_FILE_USER);
        fake.sizeAnswer = row.signerAnswer;
        fake.madeSignature = row.made;
        CertObj certificate(&fake, CERT_OBJ_TYPE_CLIENT, false);
        ConnectIfcData record;
        record.m_multiCertRequestData = row.data;
        record.m_hashAlgorithm = row.algorithm;
        // Text from before the call shows that the output is left alone unless signing succeeds.
        std::string signature = "earlier";
        EXPECT_EQ(row.result,
                  record.HashAndSignMultiCertRequestData(row.withCertificate ? &certificate : nullptr, signature))
            << row.name;
        // The bytes 01 02 03 encode to "AQID" and the single FF to "/w==".
        EXPECT_EQ(row.result == 0 ? "AQID/w==" : "earlier", signature) << row.name;
        EXPECT_EQ(row.failureLogged, log->Contains("CertObj::HashAndSignData")) << row.name << "\n" << log->All();
    }
}

// The posture module finds the event by its name: the SHA-1 of the token's
// bytes and the program's fixed GUID, as sha1sum prints it, upper-cased.
TEST(ConnectIfcDataRules, ThePostureEventNameIsTheSha1sumOfTokenAndGuid)
{
    TestLogFront front;
    ScopedTempDir folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string guid = ConnectIfcData::sm_qdkEventGuid;
    // 38 characters are the 36 of a GUID in text form plus the two braces, which are part of what
    // is hashed.
    ASSERT_EQ(38u, guid.size());
    ASSERT_EQ('{', guid.front());
    ASSERT_EQ('}', guid.back());
    // The second token has a space, "#", "%" and a quote, and the third is 300 characters long:
    // the bytes must be hashed as they are, without escaping or cutting.
    for (const std::string& token : {std::string("token"), std::string("a b#c%d\"q"), std::string(300, 'x')}) {
        const std::string file = folder.path() + "/input";
        // The stream is a temporary, so it is closed and its content written out at the end of
        // this statement, before sha1sum opens the file.
        std::ofstream(file, std::ios::binary) << token << guid;
        FILE* pipe = popen(("timeout 10 sha1sum '" + file + "'").c_str(), "r");
        ASSERT_NE(nullptr, pipe);
        char line[128] = {};
        // The result is kept in a variable so that the pipe gets closed before the test can stop
        // on a failed read.
        const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
        ASSERT_EQ(0, pclose(pipe));
        ASSERT_TRUE(read);
        // sha1sum prints 40 hex digits and then the file name, so a long path cut off by the
        // buffer does no harm.
        std::string digest(line, 40);
        // sha1sum writes lower case and the event name uses upper case. The cast to unsigned char
        // is needed because toupper is undefined for other negative values.
        for (char& c : digest)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ConnectIfcData record;
        record.m_qdkToken = token;
        EXPECT_EQ("Local\\" + digest, record.getQDKEventName()) << token;
    }
}

TEST(ConnectIfcDataRules, TheURLFragmentCarriesThePostureToken)
{
    struct Row {
        const char* text;
        // Selects setHost or setURL; the fragment rule has to hold for both.
        bool viaHost;
        const char* host;
        // Null where the row does not check the URL.
        const char* url;
        const char* token;
    } rows[] = {
        {"vpn.example.test#qdktoken=abc", true, "vpn.example.test", nullptr, "abc"},
        {"vpn.example.test#other=1#qdktoken=xyz", true, "vpn.example.test", nullptr, "xyz"},
        {"vpn.example.test#x-qdktoken=no", true, "vpn.example.test", nullptr, "old"},
        {"https://vpn.example.test/grp#qdktoken=t1", false, "vpn.example.test", "https://vpn.example.test/grp", "t1"},
        {"foo://vpn.example.test#qdktoken=t2", true, "foo://vpn.example.test", nullptr, "t2"},
    };
    TestLogFront front;
    for (const Row& row : rows) {
        ConnectIfcData d;
        // A token from before the call makes it visible when a fragment has none to offer. For
        // "#x-qdktoken=no" the name does not match exactly, so "old" stays, though the fragment is
        // still cut from the host.
        d.m_qdkToken = "old";
        if (row.viaHost)
            d.setHost(row.text);
        else
            d.setURL(row.text);
        EXPECT_EQ(row.host, d.getHost()) << row.text;
        if (row.url != nullptr) {
            EXPECT_EQ(row.url, d.getURL()) << row.text;
        }
        EXPECT_EQ(row.token, d.m_qdkToken) << row.text;
    }
}

TEST(ConnectIfcDataRules, AnUnclassifiedResponseLosesWhatPrecedesItsXml)
{
    ScopedLogCapture log;
    TestLogFront front;
    ConnectIfcData d;
    // No response type has been set yet, and in that state whatever stands before the first "<" is
    // removed and a message is logged. The message must not quote the session token.
    d.setResponseString("\r\n <?xml?><session-token>secret-token</session-token>");
    EXPECT_EQ("<?xml?><session-token>secret-token</session-token>", d.getResponseString());
    EXPECT_TRUE(log->Contains("Incorrectly constructed response string."));
    EXPECT_FALSE(log->Contains("secret-token"));
    // Without any "<" nothing is left, so the stored text is empty.
    d.setResponseString("no xml at all");
    EXPECT_EQ("", d.getResponseString());
    // Once the response has a type, its text is stored unchanged, leading blanks included.
    d.setResponseType(RESPONSE_CONNECTED);
    d.setResponseString("  <kept/>");
    EXPECT_EQ("  <kept/>", d.getResponseString());

    // Mask replaces what stands between the tags with four asterisks whatever its length, and
    // leaves attributes as they are.
    EXPECT_EQ("<a><session-id>****</session-id><session-token attr=\"1\">****</session-token></a>",
              AggAuth::Mask("<a><session-id>x</session-id><session-token attr=\"1\">t</session-token></a>"));
    EXPECT_EQ("<session-token>open", AggAuth::Mask("<session-token>open"));
}

TEST(ConnectIfcDataRules, SmallRulesOfTheAccessors)
{
    TestLogFront front;
    ConnectIfcData d;
    // The refused value leaves the opcode as it was, which in a new record is GET.
    EXPECT_FALSE(d.setOpcode(static_cast<Operation>(3)));
    EXPECT_EQ(OPERATION_GET, d.getOpcode());
    // The first value added for a name wins; a later one does not overwrite it.
    d.addCredential("user", "first");
    d.addCredential("user", "second");
    EXPECT_EQ("first", d.getCredentialValue("user"));
    EXPECT_EQ("", d.getCredentialValue("unknown"));
    // The names are appended to the list, so a caller's earlier entries stay in it.
    std::list<std::string> names{"existing"};
    d.getCredentialNames(names);
    EXPECT_EQ((std::list<std::string>{"existing", "user"}), names);

    // The primary address is handled first. If it is refused, the secondary one is not stored
    // either, even when it is valid.
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, d.updateHostAddresses("", "192.0.2.2"));
    EXPECT_TRUE(d.getPeerSecondaryAddr().isZero());
    // A bad secondary address gives the same error, but the primary one has been stored by then. A
    // failed call can thus leave the record changed.
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, d.updateHostAddresses("192.0.2.1", "nonsense"));
    EXPECT_EQ("192.0.2.1", Address(d.getPeerPrimaryAddr()));

    // Without a time limit polling counts as expired, so the limit has to be set before the first
    // poll.
    EXPECT_TRUE(d.isSsoAuthPollTimeExpired());
    d.setSsoAuthPollExpireTime(3000);
    EXPECT_FALSE(d.isSsoAuthPollTimeExpired());

    EXPECT_FALSE(d.createQDKEvent()); // no token, no name
    d.m_qdkToken = "token";
    const std::string name = d.getQDKEventName();
    // Six characters of "Local\" and the 40 hex digits of a SHA-1 make 46. The search two lines
    // below starts at 6 to skip the prefix.
    EXPECT_EQ(46u, name.size());
    EXPECT_EQ(0u, name.find("Local\\"));
    EXPECT_EQ(std::string::npos, name.find_first_not_of("0123456789ABCDEF", 6));
    EXPECT_TRUE(d.createQDKEvent());
    // A second call while an event exists returns false and also drops the first one, so the
    // record ends up without an event.
    EXPECT_FALSE(d.createQDKEvent());
    EXPECT_EQ(nullptr, d.getQDKEvent());

    EXPECT_EQ("Captive Portal detected", ConnectIfcData::GetResponseTypeString(RESPONSE_CAPTIVE_PORTAL));
    // Numbers without a response type of their own get "undefined" instead of an empty or invalid
    // text, so the result can go straight into a message.
    EXPECT_EQ("undefined", ConnectIfcData::GetResponseTypeString(static_cast<ResponseType>(16)));
    EXPECT_EQ("undefined", ConnectIfcData::GetResponseTypeString(static_cast<ResponseType>(34)));
    EXPECT_EQ("pkcs12", ConnectIfcData::GetContentTypeString(CONTENT_PKCS12));
    EXPECT_EQ("undefined", ConnectIfcData::GetContentTypeString(static_cast<ContentType>(5)));
}

} // namespace
