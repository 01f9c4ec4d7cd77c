#pragma once
// Both halves of the key exchange in one test process: the library's
// process-wide data protection manager, and an agent with its own key pair
// and key table that learns the session key only from the library's
// key-exchange answer. Protected messages the library builds are read here
// with the agent's own protection, and the agent's answers go back the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "IpcTestSupport.h"
#include "crypto/CObfuscationMgr.h"
#include "ipc/CKeyExchangeTLV.h"

// Value protection over the agent's own manager.
class AgentDataCrypt : public IDataCrypt {
public:
    explicit AgentDataCrypt(CObfuscationMgr& mgr) : m_mgr(mgr) {}

    long EncryptDataAlloc(const unsigned char* data, unsigned length, unsigned char*& out, unsigned& outLength) override
    {
        out = nullptr;
        outLength = 0;
        if (data == nullptr || length == 0)
            return DATACRYPT_ERROR_BAD_PARAMETER;
        ObfuscatedData* record = nullptr;
        long rc = m_mgr.SymmetricEncrypt(data, length, record);
        unsigned size = 0;
        if (rc == 0)
            rc = CObfuscationMgr::SerializeObfuscatedData(record, size, nullptr);
        if (rc == OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER) {
            out = Allocate(size);
            rc = CObfuscationMgr::SerializeObfuscatedData(record, size, out);
            outLength = size;
        }
        CObfuscationMgr::FreeObfuscatedData(record);
        return rc;
    }
    long DecryptDataAlloc(const unsigned char* data, unsigned length, unsigned char*& out, unsigned& outLength) override
    {
        out = nullptr;
        outLength = 0;
        if (data == nullptr || length == 0)
            return DATACRYPT_ERROR_BAD_PARAMETER;
        ObfuscatedData* record = nullptr;
        CObfuscationMgr::DeserializeToObfuscatedData(data, length, record);
        unsigned size = 0;
        long rc = m_mgr.SymmetricDecrypt(record, nullptr, size);
        if (rc == OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER) {
            out = Allocate(size);
            rc = m_mgr.SymmetricDecrypt(record, out, size);
            outLength = size;
        }
        CObfuscationMgr::FreeObfuscatedData(record);
        return rc;
    }
    long CryptMemFree(void* memory, bool wipe) override
    {
        if (memory == nullptr)
            return 0;
        auto* block = static_cast<unsigned char*>(memory) - sizeof(unsigned);
        if (wipe) {
            unsigned size = 0;
            std::memcpy(&size, block, sizeof(size));
            explicit_bzero(block + sizeof(unsigned), size);
        }
        std::free(block);
        return 0;
    }
    void DestroyDataCrypt() override { delete this; }

    // The message bodies use none of these.
    long EncryptData(const unsigned char*, unsigned, unsigned char*, unsigned&) override { return NotUsed(); }
    long EncryptString(const char*, unsigned char*, unsigned&) override { return NotUsed(); }
    long EncryptString(const wchar_t*, unsigned char*, unsigned&) override { return NotUsed(); }
    long EncryptStringAlloc(const char*, unsigned char*&, unsigned&) override { return NotUsed(); }
    long EncryptStringAlloc(const wchar_t*, unsigned char*&, unsigned&) override { return NotUsed(); }
    long DecryptData(const unsigned char*, unsigned, unsigned char*, unsigned&) override { return NotUsed(); }
    long DecryptString(const unsigned char*, unsigned, char*, unsigned&) override { return NotUsed(); }
    long DecryptString(const unsigned char*, unsigned, wchar_t*, unsigned&) override { return NotUsed(); }
    long DecryptStringAlloc(const unsigned char*, unsigned, char*&, unsigned&) override { return NotUsed(); }
    long DecryptStringAlloc(const unsigned char*, unsigned, wchar_t*&, unsigned&) override { return NotUsed(); }

private:
    static long NotUsed() { return DATACRYPT_ERROR_NOT_IMPLEMENTED; }
    // A block with its size in front, so it can be wiped when it is freed.
    static unsigned char* Allocate(unsigned size)
    {
        auto* block = static_cast<unsigned char*>(std::malloc(sizeof(unsigned) + size));
        std::memcpy(block, &size, sizeof(size));
        return block + sizeof(unsigned);
    }

    CObfuscationMgr& m_mgr;
};

class AgentSideFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        long rc = -1;
        m_agent = std::make_unique<CObfuscationMgr>(rc);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, m_agent->GenerateNewKeyPair());
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_library));
        sm_agent = m_agent.get();
        ExchangeKeys();
    }
    void TearDown() override
    {
        sm_agent = nullptr;
        if (m_library != nullptr)
            m_library->releaseInstance();
    }

    // The agent's protection factory, as the library's is CDataCrypt::CreateDataCrypt.
    static long AgentCrypt(IDataCrypt*& crypt)
    {
        crypt = sm_agent != nullptr ? new AgentDataCrypt(*sm_agent) : nullptr;
        return crypt != nullptr ? 0 : OBFUSCATIONMGR_ERROR_NULL_POINTER;
    }

    // The key exchange over its real messages: the agent's public key in, the
    // library's wrapped session key out, unwrapped with the agent's private key.
    void ExchangeKeys()
    {
        unsigned size = 0;
        ASSERT_EQ(OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER, m_agent->GetPublicKey(nullptr, size));
        Bytes der(size);
        ASSERT_EQ(0, m_agent->GetPublicKey(der.data(), size));
        long rc = -1;
        CKeyExchangeTLV request(rc, reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x5000}));
        ASSERT_EQ(0, request.SetPublicKey(der.data(), size));
        Frame requestFrame = FrameOf(request);

        // The library's half.
        CKeyExchangeTLV received(rc, *requestFrame);
        unsigned char* buffer = der.data();
        unsigned length = size;
        ASSERT_EQ(0, received.GetPublicKey(buffer, length));
        ASSERT_EQ(0, m_library->SetPublicKey(der.data(), length));
        unsigned keyRef = 0;
        ASSERT_EQ(0, m_library->GenerateSymmetricKey(keyRef));
        Bytes wrapped(256);
        unsigned wrappedLength = 256;
        ASSERT_EQ(0, m_library->GetEncrKeyData(wrapped.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY));
        CKeyExchangeTLV answer(rc, received);
        ASSERT_EQ(0, answer.SetEncryptedKey(wrapped.data(), wrappedLength));
        Frame answerFrame = FrameOf(answer);

        // The agent's half.
        CKeyExchangeTLV answered(rc, *answerFrame);
        buffer = wrapped.data();
        length = static_cast<unsigned>(wrapped.size());
        ASSERT_EQ(0, answered.GetEncryptedKey(buffer, length));
        unsigned added = 0;
        ASSERT_EQ(0, m_agent->AddEncrSymmetricKey(wrapped.data(), length, added));
        ASSERT_EQ(keyRef, added);
    }

    std::unique_ptr<CObfuscationMgr> m_agent;
    CSingletonObfuscationMgr* m_library = nullptr;
    static inline CObfuscationMgr* sm_agent = nullptr;
};
