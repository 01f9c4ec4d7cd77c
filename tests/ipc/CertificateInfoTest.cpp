// The certificate-information blob: its serialised bytes, its refusals, and
// real certificates made by the openssl command carried through a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "CapturingLogSink.h"
#include "IpcTestSupport.h"
#include "OpensslCli.h"
#include "ipc/CCertificateInfoTlv.h"
#include "crypto/CDataCrypt.h"
#include "ipc/CDnldrArgsTlv.h"
#include "ipc/CStartParameters.h"
#include "ipc/UserAuthenticationTlv.h"

namespace {
using Info = CCertificateInfoTlv;

// Text values travel as their bare characters, with no terminator.
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One table row: set stores a value, wire is the exact element it must produce, and check reads
// the value back from a parsed object. name labels failures.
struct Field {
    const char* name;
    std::function<long(Info&)> set;
    Bytes wire;
    std::function<void(const Info&)> check;
};

TEST(CCertificateInfoTlv, EveryAttributeSerialisesAndReadsBack)
{
    // These bytes are no complete PKCS#7 structure; the object is expected to store and return
    // them as they are. The table's lambdas capture this variable by reference, so it has to
    // outlive them.
    const Bytes pkcs7 = {0x30, 0x82, 0x01, 0x00, 0xAA};
    // Row order matters: elements are serialised in the order they were set, so the expected blob
    // is the wire bytes of the rows joined from top to bottom.
    const std::vector<Field> fields = {
        {"1 thumbprint", [](Info& i) { return i.SetThumbprint("ab"); }, Element(1, Raw("ab")),
         [](const Info& i) {
             std::string v;
             EXPECT_TRUE(i.HasThumbprint());
             EXPECT_EQ(0, i.GetThumbprint(v));
             EXPECT_EQ("ab", v);
         }},
        {"2 store", [](Info& i) { return i.SetCertStore(4u); }, Element(2, LE32(4)),
         [](const Info& i) {
             // Integer values are little-endian, unlike the big-endian element heads: 4 travels as
             // 04 00 00 00.
             unsigned v = 0;
             EXPECT_EQ(0, i.GetCertStore(v));
             EXPECT_EQ(4u, v);
         }},
        {"3 pkcs7", [&](Info& i) { return i.SetCertPKCS7(pkcs7); }, Element(3, pkcs7),
         [&](const Info& i) {
             // The old contents are longer than the five stored bytes, so the getter must shrink
             // the vector as well as overwrite it.
             Bytes v = {9, 9, 9, 9, 9, 9, 9, 9};
             EXPECT_EQ(0, i.GetCertPKCS7(v));
             EXPECT_EQ(pkcs7, v);
         }},
        {"4 container", [](Info& i) { return i.SetContainerName("c"); }, Element(4, Raw("c")),
         [](const Info& i) {
             std::string v;
             EXPECT_EQ(0, i.GetContainerName(v));
             EXPECT_EQ("c", v);
         }},
        {"5 provider", [](Info& i) { return i.SetProviderName("p"); }, Element(5, Raw("p")),
         [](const Info& i) {
             std::string v;
             EXPECT_EQ(0, i.GetProviderName(v));
             EXPECT_EQ("p", v);
         }},
        {"6 provider type", [](Info& i) { return i.SetProviderType(0x0102030405060708UL); },
         Element(6, LE64(0x0102030405060708ULL)),
         [](const Info& i) {
             // Eight different bytes reveal a wrong width or order: on the wire the value starts
             // with 08 and ends with 01.
             unsigned long v = 0;
             EXPECT_EQ(0, i.GetProviderType(v));
             EXPECT_EQ(0x0102030405060708UL, v);
         }},
        {"7 smart card", [](Info& i) { return i.SetFromSmartcard(true); }, Element(7, {1}),
         [](const Info& i) {
             bool v = false;
             EXPECT_EQ(0, i.GetFromSmartcard(v));
             EXPECT_TRUE(v);
         }},
        {"9 reader", [](Info& i) { return i.SetReaderName("r"); }, Element(9, Raw("r")),
         [](const Info& i) {
             std::string v;
             EXPECT_EQ(0, i.GetReaderName(v));
             EXPECT_EQ("r", v);
             // True here because the parsed object also carries the container, provider and
             // provider type from the rows above; the reader alone would not be enough.
             EXPECT_TRUE(i.IsSmartcardInfoPopulated());
         }},
        {"10 multi-cert store", [](Info& i) { return i.SetCertStoreMultiCertAuth("user"); }, Element(10, Raw("user")),
         [](const Info& i) {
             std::string v;
             EXPECT_EQ(0, i.GetCertStoreMultiCertAuth(v));
             EXPECT_EQ("user", v);
         }},
        {"11 base64", [](Info& i) { return i.SetCertBase64("TUlJ"); }, Element(11, Raw("TUlJ")),
         [](const Info& i) {
             std::string v;
             EXPECT_EQ(0, i.GetCertBase64(v));
             EXPECT_EQ("TUlJ", v);
         }},
        {"12 format", [](Info& i) { return i.SetCertFormat("pkcs7"); }, Element(12, Raw("pkcs7")),
         [](const Info& i) {
             std::string v;
             EXPECT_EQ(0, i.GetCertFormat(v));
             EXPECT_EQ("pkcs7", v);
         }},
        {"13 signature", [](Info& i) { return i.SetCertAuthSignatureBase64("c2ln"); }, Element(13, Raw("c2ln")),
         [](const Info& i) {
             std::string v;
             EXPECT_EQ(0, i.GetCertAuthSignatureBase64(v));
             EXPECT_EQ("c2ln", v);
         }},
        {"14 hash algorithm", [](Info& i) { return i.SetCertAuthSignatureHashAlg("sha256"); },
         Element(14, Raw("sha256")),
         [](const Info& i) {
             std::string v;
             EXPECT_EQ(0, i.GetCertAuthSignatureHashAlg(v));
             EXPECT_EQ("sha256", v);
         }},
        {"15 exchanged by protocol", [](Info& i) { return i.SetCertExchangedViaProtocol(false); }, Element(15, {0}),
         [](const Info& i) {
             // A false value is still stored, as an element with one zero byte, so presence and
             // value are separate questions. v starts as true to prove that the getter writes it.
             bool v = true;
             EXPECT_TRUE(i.HasCertExchangedViaProtocol());
             EXPECT_EQ(0, i.GetCertExchangedViaProtocol(v));
             EXPECT_FALSE(v);
         }},
        {"16 key storage provider", [](Info& i) { return i.SetKSPName(""); }, Element(16, {}),
         [](const Info& i) {
             std::string v = "stale";
             EXPECT_TRUE(i.HasKSPName());
             EXPECT_EQ(0, i.GetKSPName(v));
             EXPECT_EQ("", v);
         }},
    };
    Info built;
    Bytes golden;
    for (const Field& f : fields) {
        EXPECT_EQ(0, f.set(built)) << f.name;
        golden = Concat({golden, f.wire});
    }
    // The leftover byte must vanish: Serialize replaces the vector's contents and does not append
    // to them.
    Bytes blob = {0xEE};
    ASSERT_EQ(0, built.Serialize(blob));
    EXPECT_EQ(golden, blob);

    // The checks run on a second object filled from the blob alone, so a value that was set but
    // not serialised would be noticed.
    Info parsed;
    ASSERT_EQ(0, parsed.Deserialize(blob));
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        f.check(parsed);
    }
    // The constructor reports through rc, which starts at -1 so that a zero afterwards must have
    // been written by it.
    long rc = -1;
    Info copy(rc, parsed);
    ASSERT_EQ(0, rc);
    Bytes again;
    ASSERT_EQ(0, copy.Serialize(again));
    EXPECT_EQ(golden, again);
}

TEST(CCertificateInfoTlv, EmptyMissingAndMisshapenValues)
{
    ScopedLogCapture capture;
    TestLogFront front;
    Info empty;
    // Old contents make it visible that a refused Serialize also clears the output.
    Bytes blob = {1, 2, 3};
    EXPECT_EQ(CERTIFICATEINFO_ERROR_NO_DATA, empty.Serialize(blob));
    EXPECT_TRUE(blob.empty());
    long rc = 0;
    Info copy(rc, empty);
    EXPECT_EQ(CERTIFICATEINFO_ERROR_NO_DATA, rc);

    // An empty blob keeps what the object holds; a broken one leaves nothing.
    Info info;
    ASSERT_EQ(0, info.SetThumbprint("keep"));
    EXPECT_EQ(0, info.Deserialize({}));
    EXPECT_TRUE(info.HasThumbprint());
    // The head promises 9 bytes and one follows, so parsing fails, and the thumbprint set earlier
    // is dropped along with the rest.
    EXPECT_NE(0, info.Deserialize({0x00, 0x01, 0x00, 0x09, 'x'}));
    EXPECT_EQ(0u, info.GetAttributeCount());

    // Integers must have exactly their width; a missing value is reported.
    ASSERT_EQ(0, info.Deserialize(Concat({Element(2, {4, 0}), Element(6, LE32(7))})));
    unsigned store = 99;
    unsigned long providerType = 99;
    EXPECT_EQ(GLOBAL_ERROR_UNEXPECTED, info.GetCertStore(store));
    EXPECT_EQ(99u, store);
    EXPECT_EQ(GLOBAL_ERROR_UNEXPECTED, info.GetProviderType(providerType));
    EXPECT_TRUE(capture->Contains("Invalid size"));
    std::string text;
    bool flag = true;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, info.GetThumbprint(text));
    // Unlike the store getter above, this one writes its output even on failure: flag turns from
    // true to false when the element is absent. Only the return code tells a missing value from a
    // stored false.
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, info.GetFromSmartcard(flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(info.HasThumbprint());
}

TEST(CCertificateInfoTlv, SmartcardInfoNeedsAllFourValues)
{
    const std::vector<std::pair<const char*, std::function<long(Info&)>>> setters = {
        {"container", [](Info& i) { return i.SetContainerName("c"); }},
        {"provider", [](Info& i) { return i.SetProviderName("p"); }},
        {"provider type", [](Info& i) { return i.SetProviderType(1UL); }},
        {"reader", [](Info& i) { return i.SetReaderName("r"); }},
    };
    // Each round leaves out one value, checks that the other three are not enough, then adds it
    // last. So each of the four is shown to count, and a different one completes the set each
    // time.
    for (size_t left = 0; left < setters.size(); ++left) {
        Info info;
        for (size_t i = 0; i < setters.size(); ++i) {
            if (i != left) {
                ASSERT_EQ(0, setters[i].second(info));
            }
        }
        EXPECT_FALSE(info.IsSmartcardInfoPopulated()) << "without " << setters[left].first;
        ASSERT_EQ(0, setters[left].second(info));
        EXPECT_TRUE(info.IsSmartcardInfoPopulated());
    }
}

// Readers only see the first element of a number: the thumbprint and PKCS#7
// setters replace theirs, the others append as before.
TEST(CCertificateInfoTlv, ThumbprintAndPkcs7AreReplaced)
{
    Info info;
    ASSERT_EQ(0, info.SetThumbprint("first"));
    ASSERT_EQ(0, info.SetCertFormat("one"));
    ASSERT_EQ(0, info.SetThumbprint("second"));
    ASSERT_EQ(0, info.SetCertPKCS7({1}));
    ASSERT_EQ(0, info.SetCertPKCS7({2, 2}));
    ASSERT_EQ(0, info.SetCertFormat("two"));
    std::string thumbprint, format;
    Bytes pkcs7;
    EXPECT_EQ(0, info.GetThumbprint(thumbprint));
    EXPECT_EQ("second", thumbprint);
    EXPECT_EQ(0, info.GetCertPKCS7(pkcs7));
    EXPECT_EQ(Bytes({2, 2}), pkcs7);
    EXPECT_EQ(0, info.GetCertFormat(format));
    EXPECT_EQ("one", format);
    // Six setter calls leave four elements: one thumbprint, one PKCS#7 and both formats, of which
    // the getter sees only the first.
    EXPECT_EQ(4u, info.GetAttributeCount());
}

// How each carrying message treats an empty and an over-long description;
// the refused ones add nothing.
TEST(CCertificateInfoTlv, CarryingMessagesRefuseWhatCannotTravel)
{
    Info empty;
    Info huge;
    // Each value fits a 16-bit length on its own, but with two four-byte heads they come to 40000
    // + 30000 + 8 = 70008 bytes. The description travels as one element of the carrying message,
    // whose length cannot exceed 65535, so it is the total that gets refused.
    ASSERT_EQ(0, huge.SetCertBase64(std::string(40000, 'A')));
    ASSERT_EQ(0, huge.SetCertAuthSignatureBase64(std::string(30000, 'B')));
    Info small;
    ASSERT_EQ(0, small.SetThumbprint("ab"));

    // The user-authentication message needs protection; a session key for it.
    CSingletonObfuscationMgr* mgr = nullptr;
    ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(mgr));
    unsigned keyRef = 0;
    ASSERT_EQ(0, mgr->GenerateSymmetricKey(keyRef));
    long rc = -1;
    CStartParameters start(rc, IPC_RESPONSE_AS_MESSAGE);
    CDnldrArgsTlv dnldr(rc);
    UserAuthenticationTlv userAuth(rc, CIpcResponseInfo(), CDataCrypt::CreateDataCrypt);
    ASSERT_EQ(0, rc);
    struct Case {
        const char* what;
        std::function<long(const Info&)> set;
        // Reads the carrier's attribute count, to show whether a refused description left anything
        // behind.
        std::function<unsigned()> count;
        // Expected result for an empty description. The carriers differ: start parameters report
        // success and still add nothing, while the other two return the no-data code.
        long empty;
    };
    const Case cases[] = {
        {"start parameters", [&](const Info& i) { return start.SetCertificateInfo(i); },
         [&] { return start.GetAttributeCount(); }, 0},
        {"downloader arguments", [&](const Info& i) { return dnldr.SetAggAuthCertificateInfo(i); },
         [&] { return dnldr.GetAttributeCount(); }, CERTIFICATEINFO_ERROR_NO_DATA},
        {"user authentication", [&](const Info& i) { return userAuth.setCertificateInfo(i); },
         [&] { return userAuth.GetAttributeCount(); }, CERTIFICATEINFO_ERROR_NO_DATA},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.empty, c.set(empty)) << c.what;
        EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, c.set(huge)) << c.what;
        // Read after both the empty and the over-long attempt, so one zero covers the two.
        EXPECT_EQ(0u, c.count()) << c.what;
        // A refusal must not spoil the message: a small description still goes in afterwards, as a
        // single element.
        EXPECT_EQ(0, c.set(small)) << c.what;
        EXPECT_EQ(1u, c.count()) << c.what;
    }
    mgr->releaseInstance();
}

// A client certificate with its chain, made by openssl: the PKCS#7 and the
// thumbprint travel in a start-parameters message, come back unchanged, and
// the PKCS#7 read back still opens with openssl.
TEST(CCertificateInfoTlv, OpensslChainTravelsInAMessage)
{
    OpensslCli cli;
    ASSERT_TRUE(cli.Ready());
    // The commands build on each other's files: the CA must exist before it signs the request, and
    // both certificates before they are bundled. With -nodes the keys stay unencrypted and -subj
    // supplies the name, so openssl has no passphrase or name to ask for.
    ASSERT_TRUE(cli.Run("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA"));
    ASSERT_TRUE(cli.Run("req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=alice"));
    ASSERT_TRUE(cli.Run("x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"));
    // With -nocrl this wraps just the two certificates in a DER PKCS#7 structure, without a
    // revocation list.
    ASSERT_TRUE(cli.Run("crl2pkcs7 -nocrl -certfile leaf.pem -certfile ca.pem -outform DER -out chain.p7b"));
    ASSERT_TRUE(cli.Run("x509 -in leaf.pem -noout -fingerprint -sha1 -out fingerprint.txt"));
    const Bytes pkcs7 = cli.Read("chain.p7b");
    const Bytes fingerprintLine = cli.Read("fingerprint.txt");
    std::string fingerprint(fingerprintLine.begin(), fingerprintLine.end());
    // openssl prints a label, an equals sign and hex pairs split by colons. Cutting after the
    // equals sign and erasing colons and the newline turns an ending such as =AB:CD into ABCD.
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.erase(
        std::remove_if(fingerprint.begin(), fingerprint.end(), [](char c) { return c == ':' || c == '\n'; }),
        fingerprint.end());
    // SHA-1 gives 20 bytes, hence 40 hex digits.
    ASSERT_EQ(40u, fingerprint.size());
    // Two certificates with 2048-bit keys take more than 1000 bytes together, so a smaller result
    // means the bundle was not made or read in full.
    ASSERT_GT(pkcs7.size(), 1000u);

    Info info;
    ASSERT_EQ(0, info.SetThumbprint(fingerprint));
    ASSERT_EQ(0, info.SetCertStore(2u));
    ASSERT_EQ(0, info.SetCertPKCS7(pkcs7));
    long rc = -1;
    CStartParameters message(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, message.SetCertificateInfo(info));
    // received is built from this frame alone, so the values compared below must have passed
    // through the serialised message.
    Frame frame = FrameOf(message);
    ASSERT_TRUE(frame);

    CStartParameters received(rc, *frame);
    ASSERT_EQ(0, rc);
    // Two layers are undone in turn: the message yields the nested description, and the
    // description then yields its own values.
    Info back;
    ASSERT_EQ(0, received.GetCertificateInfo(back));
    std::string thumbprint;
    Bytes chain;
    ASSERT_EQ(0, back.GetThumbprint(thumbprint));
    ASSERT_EQ(0, back.GetCertPKCS7(chain));
    EXPECT_EQ(fingerprint, thumbprint);
    EXPECT_EQ(pkcs7, chain);
    // The bytes were compared above; handing them back to openssl also shows that they still form
    // a readable bundle with both certificates in it.
    cli.Write("back.p7b", chain);
    ASSERT_TRUE(cli.Run("pkcs7 -inform DER -in back.p7b -print_certs -out certs.pem"));
    const Bytes certs = cli.Read("certs.pem");
    const std::string text(certs.begin(), certs.end());
    EXPECT_NE(std::string::npos, text.find("subject=CN = alice")) << text;
    EXPECT_NE(std::string::npos, text.find("subject=CN = Test-CA")) << text;
}
} // namespace
