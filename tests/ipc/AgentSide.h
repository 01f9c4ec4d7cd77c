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
#include "LibraryClient.h"
#include "agent-sim/AgentDataCrypt.h"
#include "agent-sim/AgentKeyExchange.h"
#include "crypto/CObfuscationMgr.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "ipc/CKeyExchangeTLV.h"

class AgentSideFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        long rc = -1;
        m_keys = std::make_unique<AgentKeyExchange>(rc);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_library));
        m_agent = &m_keys->Manager();
        sm_agent = m_agent;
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
        CIpcMessage* built = nullptr;
        ASSERT_EQ(0, m_keys->BuildRequest(reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x5000}), VPN_TUNNEL_SCOPE_USER,
                                          built));
        Frame requestFrame(built);

        // The library's half.
        long rc = -1;
        CKeyExchangeTLV received(rc, *requestFrame);
        ASSERT_EQ(0, rc);
        unsigned keyRef = 0;
        CIpcMessage* answered = nullptr;
        ASSERT_EQ(0, AnswerKeyExchange(received, *m_library, VPN_TUNNEL_SCOPE_USER, answered, keyRef));
        Frame answerFrame(answered);

        // The agent's half.
        unsigned added = 0;
        VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_UNDEFINED;
        ASSERT_EQ(0, m_keys->TakeAnswer(*answerFrame, added, scope));
        ASSERT_EQ(keyRef, added);
        ASSERT_EQ(VPN_TUNNEL_SCOPE_USER, scope);
    }

    std::unique_ptr<AgentKeyExchange> m_keys;
    CObfuscationMgr* m_agent = nullptr;
    CSingletonObfuscationMgr* m_library = nullptr;
    static inline CObfuscationMgr* sm_agent = nullptr;
};
