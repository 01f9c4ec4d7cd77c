#include "crypto/CObfuscationMgr.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "CapturingLogSink.h"
#include "OpensslCli.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "foundation/CAppLog.h"

namespace {
std::vector<unsigned char> Bytes(const char* text) { return {text, text + std::strlen(text)}; }

struct Record {
    ObfuscatedData* p = nullptr;
    ~Record() { CObfuscationMgr::FreeObfuscatedData(p); }
};

// Hands the pair owner's public half to the manager that wraps keys under it.
void SharePublicKey(CObfuscationMgr& owner, CObfuscationMgr& wrapper)
{
    unsigned size = 0;
    ASSERT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER, owner.GetPublicKey(nullptr, size));
    std::vector<unsigned char> der(size);
    ASSERT_EQ(0, owner.GetPublicKey(der.data(), size));
    ASSERT_EQ(0, wrapper.SetPublicKey(der.data(), size));
}

class ObfuscationMgrTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, rc); }
    long rc = -1;
    CObfuscationMgr mgr{rc};
};

TEST_F(ObfuscationMgrTest, RecordLengthsFollowThePlaintext)
{
    unsigned ref = 0;
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(ref));
    struct Case {
        unsigned plain, capacity, cipher, serialised;
    };
    for (const Case& c : {Case{1, 17, 16, 45}, Case{15, 31, 16, 59}, Case{16, 32, 32, 60}, Case{17, 33, 32, 61}}) {
        std::vector<unsigned char> plain(c.plain, 0x5A);
        Record record;
        ASSERT_EQ(0, mgr.SymmetricEncrypt(plain.data(), c.plain, record.p));
        EXPECT_EQ(ref, record.p->keyReference);
        EXPECT_EQ(c.capacity, record.p->capacity);
        EXPECT_EQ(c.cipher, record.p->cipherLength);
        EXPECT_EQ(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(record.p->iv, record.p->iv + 16));
        unsigned size = 0;
        EXPECT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER,
                  CObfuscationMgr::SerializeObfuscatedData(record.p, size, nullptr));
        EXPECT_EQ(c.serialised, size);

        std::vector<unsigned char> out(c.cipher + 16);
        unsigned outLength = static_cast<unsigned>(out.size());
        ASSERT_EQ(0, mgr.SymmetricDecrypt(record.p, out.data(), outLength));
        EXPECT_EQ(plain, std::vector<unsigned char>(out.begin(), out.begin() + outLength));
    }
}

TEST_F(ObfuscationMgrTest, SameKeySamePlaintextSameCiphertext)
{
    unsigned ref = 0;
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(ref));
    const auto plain = Bytes("identical plaintext");
    Record a, b;
    ASSERT_EQ(0, mgr.SymmetricEncrypt(plain.data(), static_cast<unsigned>(plain.size()), a.p));
    ASSERT_EQ(0, mgr.SymmetricEncrypt(plain.data(), static_cast<unsigned>(plain.size()), b.p));
    EXPECT_EQ(0, std::memcmp(a.p->cipherArea(), b.p->cipherArea(), a.p->cipherLength));
}

TEST_F(ObfuscationMgrTest, EncryptUsesTheNewestKeyAndRefusesWithoutOne)
{
    const auto plain = Bytes("x");
    Record none;
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND, mgr.SymmetricEncrypt(plain.data(), 1, none.p));
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_BAD_PARAMETER, mgr.SymmetricEncrypt(plain.data(), 0, none.p));
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_BAD_PARAMETER, mgr.SymmetricEncrypt(nullptr, 1, none.p));
    EXPECT_EQ(nullptr, none.p);

    unsigned first = 0, second = 0;
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(first));
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(second));
    EXPECT_NE(first, second);
    EXPECT_NE(CObfuscationMgr::NEWEST_KEY, first);
    Record record;
    ASSERT_EQ(0, mgr.SymmetricEncrypt(plain.data(), 1, record.p));
    EXPECT_EQ(second, record.p->keyReference);

    // A record naming the reserved reference decrypts with the newest key.
    record.p->keyReference = CObfuscationMgr::NEWEST_KEY;
    unsigned char out[32];
    unsigned outLength = sizeof(out);
    EXPECT_EQ(0, mgr.SymmetricDecrypt(record.p, out, outLength));

    record.p->keyReference = second;
    ASSERT_EQ(0, mgr.RemoveSymmetricKey(second));
    outLength = sizeof(out);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND, mgr.SymmetricDecrypt(record.p, out, outLength));
}

TEST_F(ObfuscationMgrTest, DecryptBufferMustHoldCiphertextPlusABlock)
{
    unsigned ref = 0;
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(ref));
    const auto plain = Bytes("0123456789");
    Record record;
    ASSERT_EQ(0, mgr.SymmetricEncrypt(plain.data(), 10, record.p));
    unsigned char out[32];
    unsigned outLength = 31;
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER, mgr.SymmetricDecrypt(record.p, out, outLength));
    EXPECT_EQ(32u, outLength);
    EXPECT_EQ(0, mgr.SymmetricDecrypt(record.p, out, outLength));
    EXPECT_EQ(10u, outLength);
}

TEST_F(ObfuscationMgrTest, ActiveKeyFallsBackToNewestWhenRemoved)
{
    unsigned first = 0, second = 0;
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(first));
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(second));
    ASSERT_EQ(0, mgr.SetActiveSymmetricKey(first));
    const auto plain = Bytes("v");
    Record a;
    ASSERT_EQ(0, mgr.SymmetricEncrypt(plain.data(), 1, a.p));
    EXPECT_EQ(first, a.p->keyReference);
    ASSERT_EQ(0, mgr.RemoveSymmetricKey(first));
    Record b;
    ASSERT_EQ(0, mgr.SymmetricEncrypt(plain.data(), 1, b.p));
    EXPECT_EQ(second, b.p->keyReference);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND, mgr.SetActiveSymmetricKey(first));
    mgr.DeleteSymmetricKeys();
    mgr.DeleteSymmetricKeys();
    Record c;
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND, mgr.SymmetricEncrypt(plain.data(), 1, c.p));
}

// Both ends of the key exchange: one manager owns the pair, the other wraps
// a key under its public half, and values then travel between them.
TEST_F(ObfuscationMgrTest, WrappedKeyReachesTheKeyPairOwner)
{
    long peerRc = -1;
    CObfuscationMgr peer(peerRc);
    ASSERT_EQ(0, peerRc);
    SharePublicKey(mgr, peer);

    unsigned ref = 0;
    ASSERT_EQ(0, peer.GenerateSymmetricKey(ref));
    unsigned wrappedLength = 1000;
    std::vector<unsigned char> wrapped(1000);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER,
              peer.GetEncrKeyData(wrapped.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY));
    EXPECT_EQ(256u, wrappedLength);
    ASSERT_EQ(0, peer.GetEncrKeyData(wrapped.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY));

    unsigned added = 0;
    ASSERT_EQ(0, mgr.AddEncrSymmetricKey(wrapped.data(), wrappedLength, added));
    EXPECT_EQ(ref, added);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_DUPLICATE_SYMMETRIC_KEY, mgr.AddEncrSymmetricKey(wrapped.data(), wrappedLength, added));
    EXPECT_EQ(CObfuscationMgr::NEWEST_KEY, added);

    const auto plain = Bytes("across the exchange");
    Record record;
    ASSERT_EQ(0, peer.SymmetricEncrypt(plain.data(), static_cast<unsigned>(plain.size()), record.p));
    std::vector<unsigned char> out(64);
    unsigned outLength = 64;
    ASSERT_EQ(0, mgr.SymmetricDecrypt(record.p, out.data(), outLength));
    EXPECT_EQ(plain, std::vector<unsigned char>(out.begin(), out.begin() + outLength));

    unsigned char decrypted[256];
    unsigned decryptedLength = wrappedLength;
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_NO_PRIVATE_KEY,
              peer.PrivateDecrypt(wrapped.data(), wrappedLength, decrypted, decryptedLength));
}

TEST_F(ObfuscationMgrTest, UnparsablePeerKeyLeavesNoKey)
{
    ScopedLogCapture capture;
    long logRc = 0;
    CAppLog front(logRc, "hvx_tunapi");
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_OPENSSL_LIB, mgr.SetPublicKey(junk, sizeof(junk)));
    EXPECT_TRUE(capture->Contains("d2i_PublicKey"));
    unsigned size = 0;
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_NOT_INITIALIZED, mgr.GetPublicKey(nullptr, size));
    unsigned ref = 0;
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(ref));
    unsigned char out[256];
    size = sizeof(out);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_NOT_INITIALIZED, mgr.GetEncrKeyData(out, size, ref));
    EXPECT_EQ(0, mgr.GenerateNewKeyPair());
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER, mgr.GetPublicKey(nullptr, size));
}

// The session key is wrapped with the peer's key: a short modulus or an odd
// exponent would hand it to anyone who can factor or exploit them.
TEST_F(ObfuscationMgrTest, WeakPeerKeysAreRefusedWithAReason)
{
    struct Case {
        int bits;
        bool exponentThree;
        long expected;
        const char* logged;
    };
    for (const Case& c : {Case{1024, false, OBFUSCATIONMGR_ERROR_BAD_PARAMETER, "modulus of 1024 bits"},
                          Case{2048, true, OBFUSCATIONMGR_ERROR_BAD_PARAMETER, "unusual public exponent"},
                          Case{3072, false, 0, nullptr}}) {
        OpensslCli cli;
        ASSERT_TRUE(cli.Ready());
        ASSERT_TRUE(cli.MakeRsaKey(c.bits, c.exponentThree));
        const auto der = cli.Read("pub.der");
        ScopedLogCapture capture;
        long logRc = 0;
        CAppLog front(logRc, "hvx_tunapi");
        EXPECT_EQ(c.expected, mgr.SetPublicKey(der.data(), static_cast<unsigned>(der.size()))) << c.bits;
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture->Contains(c.logged)) << capture->All();
        }
        unsigned size = 0;
        EXPECT_EQ(c.expected == 0 ? OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER : OBFUSCATIONMGR_ERROR_NOT_INITIALIZED,
                  mgr.GetPublicKey(nullptr, size));
    }
}

// A pair its owner kept is held to the peer-key rules, and once taken it
// unwraps what was wrapped under its public half.
TEST_F(ObfuscationMgrTest, AKeptPairIsTakenOnlyWhenItMeetsThePeerKeyRules)
{
    struct Case {
        int bits; // 0: bytes that are no key
        long expected;
    };
    for (const Case& c : {Case{2048, 0}, Case{1024, OBFUSCATIONMGR_ERROR_BAD_PARAMETER},
                          Case{0, OBFUSCATIONMGR_ERROR_OPENSSL_LIB}}) {
        OpensslCli cli;
        ASSERT_TRUE(cli.Ready());
        std::vector<unsigned char> pair = {0x30, 0x03, 0x02, 0x01, 0x00};
        if (c.bits != 0) {
            ASSERT_TRUE(cli.MakeRsaKey(c.bits));
            ASSERT_TRUE(cli.Run("rsa -in key.pem -outform DER -out pair.der"));
            pair = cli.Read("pair.der");
        }
        long ownerRc = -1;
        CObfuscationMgr owner(ownerRc);
        ASSERT_EQ(0, ownerRc);
        EXPECT_EQ(c.expected, owner.SetKeyPair(pair.data(), static_cast<unsigned>(pair.size()))) << c.bits;
        unsigned size = 0;
        if (c.expected != 0) {
            EXPECT_EQ(OBFUSCATIONMGR_ERROR_NOT_INITIALIZED, owner.GetPublicKey(nullptr, size)) << c.bits;
            continue;
        }
        const auto publicHalf = cli.Read("pub.der");
        ASSERT_EQ(0, mgr.SetPublicKey(publicHalf.data(), static_cast<unsigned>(publicHalf.size())));
        unsigned ref = 0;
        ASSERT_EQ(0, mgr.GenerateSymmetricKey(ref));
        std::vector<unsigned char> wrapped(256);
        unsigned wrappedLength = 256;
        ASSERT_EQ(0, mgr.GetEncrKeyData(wrapped.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY));
        unsigned added = 0;
        EXPECT_EQ(0, owner.AddEncrSymmetricKey(wrapped.data(), wrappedLength, added));
        EXPECT_EQ(ref, added);
    }
}

// Records arrive from the peer: every inconsistent head is refused before
// a byte past the buffer is read.
TEST(ObfuscatedDataRecord, HostileHeadsAreRefused)
{
    auto head = [](uint32_t capacity, uint32_t cipher, size_t total) {
        std::vector<unsigned char> bytes(total, 0);
        const uint32_t fields[3] = {1, capacity, cipher};
        std::memcpy(bytes.data(), fields, std::min<size_t>(total, sizeof(fields)));
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        long expected;
    };
    const Case cases[] = {
        {"shorter than the head", head(16, 16, 27), OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER},
        {"capacity past the end", head(17, 16, 28 + 16), OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER},
        {"capacity wrapping 32 bits", head(0xFFFFFFF0u, 16, 28 + 16), OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER},
        {"ciphertext past the capacity", head(16, 32, 28 + 16), OBFUSCATIONMGR_ERROR_BAD_PARAMETER},
        {"consistent", head(17, 16, 28 + 17 + 5), 0},
    };
    for (const Case& c : cases) {
        ObfuscatedData* record = nullptr;
        EXPECT_EQ(c.expected, CObfuscationMgr::DeserializeToObfuscatedData(c.bytes.data(),
                                                                          static_cast<unsigned>(c.bytes.size()), record))
            << c.what;
        EXPECT_EQ(c.expected == 0, record != nullptr) << c.what;
        CObfuscationMgr::FreeObfuscatedData(record);
    }
}

TEST(ObfuscatedDataRecord, DecryptRefusesCiphertextLengthsNoCipherMakes)
{
    long rc = -1;
    CObfuscationMgr mgr(rc);
    ASSERT_EQ(0, rc);
    unsigned ref = 0;
    ASSERT_EQ(0, mgr.GenerateSymmetricKey(ref));
    for (uint32_t cipher : {0u, 15u, 17u}) {
        std::vector<unsigned char> bytes(28 + 32, 0);
        const uint32_t fields[3] = {ref, 32, cipher};
        std::memcpy(bytes.data(), fields, sizeof(fields));
        unsigned char out[64];
        unsigned outLength = sizeof(out);
        EXPECT_EQ(OBFUSCATIONMGR_ERROR_BAD_PARAMETER,
                  mgr.SymmetricDecrypt(reinterpret_cast<ObfuscatedData*>(bytes.data()), out, outLength))
            << cipher;
    }
}

double ThreadCpuMillis()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::vector<unsigned char> PublicKeyOf(CObfuscationMgr& owner)
{
    unsigned size = 0;
    owner.GetPublicKey(nullptr, size);
    std::vector<unsigned char> der(size);
    if (owner.GetPublicKey(der.data(), size) != 0)
        der.clear();
    return der;
}

// A client sets the agent's key right after the manager is made: a key pair
// of its own, never used, must cost nothing. Measured in this thread's CPU
// time against key generations of the same run, so load does not matter.
TEST(ObfuscationMgrKeyPair, MadeOnlyWhenSomethingNeedsIt)
{
    long rc = -1;
    CObfuscationMgr agent(rc);
    ASSERT_EQ(0, rc);
    const std::vector<unsigned char> agentKey = PublicKeyOf(agent);
    ASSERT_FALSE(agentKey.empty());
    // The pair, once made, stays the same; another manager has its own.
    EXPECT_EQ(agentKey, PublicKeyOf(agent));
    CObfuscationMgr other(rc);
    ASSERT_EQ(0, rc);
    EXPECT_NE(agentKey, PublicKeyOf(other));

    double generation = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double start = ThreadCpuMillis();
        ASSERT_EQ(0, agent.GenerateNewKeyPair());
        generation = std::min(generation, ThreadCpuMillis() - start);
    }

    constexpr int kClients = 40;
    const double start = ThreadCpuMillis();
    for (int i = 0; i < kClients; ++i) {
        CObfuscationMgr client(rc);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, client.SetPublicKey(agentKey.data(), static_cast<unsigned>(agentKey.size())));
        unsigned ref = 0;
        ASSERT_EQ(0, client.GenerateSymmetricKey(ref));
        unsigned char wrapped[256];
        unsigned wrappedLength = sizeof(wrapped);
        ASSERT_EQ(0, client.GetEncrKeyData(wrapped, wrappedLength, ref));
    }
    const double clients = ThreadCpuMillis() - start;
    EXPECT_LT(clients, 5 * generation) << kClients << " clients took " << clients
                                       << " ms of CPU; one key generation " << generation << " ms";
}

TEST(SingletonObfuscationMgr, OneInstanceCountedAcrossHolders)
{
    EXPECT_EQ(nullptr, CSingletonObfuscationMgr::acquireInstance());
    CSingletonObfuscationMgr* instance = nullptr;
    ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(instance));
    ASSERT_NE(nullptr, instance);
    CSingletonObfuscationMgr* second = reinterpret_cast<CSingletonObfuscationMgr*>(1);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_ALREADY_INITIALIZED, CSingletonObfuscationMgr::createSingletonInstance(second));
    EXPECT_EQ(nullptr, second);
    {
        CInstanceSmartPtr<CSingletonObfuscationMgr> holder(CSingletonObfuscationMgr::acquireInstance());
        EXPECT_EQ(instance, holder.get());
        EXPECT_EQ(2u, CSingletonObfuscationMgr::GetAcquisitionCount());
    }
    EXPECT_EQ(1u, CSingletonObfuscationMgr::GetAcquisitionCount());
    instance->releaseInstance();
    EXPECT_EQ(nullptr, CSingletonObfuscationMgr::acquireInstance());
}
} // namespace

namespace {
// Forged input from the peer is refused the same way whichever check it
// fails, and the log names no check: a wrapped key whose padding is wrong and
// one that unwraps to too few bytes; a record whose padding is wrong.
TEST(ObfuscationMgrRefusals, ForgedInputSaysNotWhichCheckFailed)
{
    ScopedLogCapture capture;
    TestLogFront front;
    long rc = -1;
    CObfuscationMgr agent(rc);
    ASSERT_EQ(0, rc);
    CObfuscationMgr library(rc);
    ASSERT_EQ(0, rc);
    SharePublicKey(agent, library);

    unsigned wrappedLength = 0;
    unsigned char tooShort[20] = {1, 2, 3, 4};
    ASSERT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER,
              library.PublicEncrypt(tooShort, sizeof tooShort, nullptr, wrappedLength));
    std::vector<unsigned char> wrapped(wrappedLength);
    ASSERT_EQ(0, library.PublicEncrypt(tooShort, sizeof tooShort, wrapped.data(), wrappedLength));
    std::vector<unsigned char> badPadding(wrappedLength, 0x42);

    unsigned reference = 0;
    capture->Clear();
    const long shortRc = agent.AddEncrSymmetricKey(wrapped.data(), wrappedLength, reference);
    const std::string shortLog = capture->All();
    EXPECT_EQ(CObfuscationMgr::NEWEST_KEY, reference);
    capture->Clear();
    const long paddingRc = agent.AddEncrSymmetricKey(badPadding.data(), wrappedLength, reference);
    const std::string paddingLog = capture->All();
    EXPECT_NE(0, shortRc);
    EXPECT_EQ(shortRc, paddingRc);
    EXPECT_NE(std::string::npos, shortLog.find("CObfuscationMgr::PrivateDecrypt"));
    EXPECT_EQ(shortLog, paddingLog);
    for (const char* telling : {"padding", "decoding", "too short"})
        EXPECT_EQ(std::string::npos, paddingLog.find(telling)) << telling << " in " << paddingLog;

    unsigned ref = 0;
    ASSERT_EQ(0, agent.GenerateSymmetricKey(ref));
    const std::vector<unsigned char> plain(40, 0x33);
    Record record;
    ASSERT_EQ(0, agent.SymmetricEncrypt(plain.data(), static_cast<unsigned>(plain.size()), record.p));
    // The first block (all 0x33) in place of the padded last one: its padding
    // is wrong every time, where a flipped byte leaves it valid in about one
    // run in 256.
    std::memcpy(record.p->cipherArea() + record.p->cipherLength - 16, record.p->cipherArea(), 16);
    std::vector<unsigned char> out(record.p->cipherLength + 16);
    unsigned outLength = static_cast<unsigned>(out.size());
    capture->Clear();
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_OPENSSL_LIB, agent.SymmetricDecrypt(record.p, out.data(), outLength));
    EXPECT_EQ(std::string::npos, capture->All().find("bad decrypt")) << capture->All();
}
} // namespace
