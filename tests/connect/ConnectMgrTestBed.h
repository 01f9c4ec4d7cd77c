#pragma once
// A connection manager over the api suite's client doubles, for the tables
// over its operations: the client's internals are made by the factory hook,
// the agent interface is real but never attached.
#include <memory>

#include "ApiTestSupport.h"
#include "api/AgentIfc.h"
#include "connect/ConnectMgr.h"

template <class Internals = apitest::FakeInternals, class Manager = ConnectMgr>
class ConnectMgrTestBed {
public:
    void Build()
    {
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto internals = std::make_unique<Internals>(owner, m_control);
            m_internals = internals.get();
            return internals;
        });
        m_client = std::make_unique<apitest::RecordingBase>();
        m_agent = std::make_unique<AgentIfc>(m_client.get());
        m_mgr = std::make_unique<Manager>(*m_client, *m_agent);
    }
    void Drop()
    {
        m_mgr.reset();
        m_agent.reset();
        m_client.reset();
        m_internals = nullptr;
        SetClientIfcInternalFactoryForTesting(nullptr);
    }

    apitest::FakeControl m_control;
    Internals* m_internals = nullptr;
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<AgentIfc> m_agent;
    std::unique_ptr<Manager> m_mgr;
};
