#pragma once
#include <cstdint>

class IIpcResponseCB;

// The routing part of a frame header that ties a response to its request:
// cookie, request id and peer id travel back unchanged.
class CIpcResponseInfo {
public:
    CIpcResponseInfo() = default;
    CIpcResponseInfo(IIpcResponseCB* responseCB, uint32_t requestId, uint32_t peerId)
        : m_pResponseCB(responseCB), m_requestId(requestId), m_peerId(peerId)
    {
    }
    virtual ~CIpcResponseInfo() = default;
    CIpcResponseInfo(const CIpcResponseInfo&) = default;
    CIpcResponseInfo& operator=(const CIpcResponseInfo&) = default;

    IIpcResponseCB* GetResponseCB() const { return m_pResponseCB; }
    uint32_t GetRequestId() const { return m_requestId; }
    uint32_t GetPeerId() const { return m_peerId; }
    void SetResponseCB(IIpcResponseCB* responseCB) { m_pResponseCB = responseCB; }
    void SetRequestId(uint32_t requestId) { m_requestId = requestId; }
    void SetPeerId(uint32_t peerId) { m_peerId = peerId; }

protected:
    IIpcResponseCB* m_pResponseCB = nullptr;
    uint32_t m_requestId = 0;
    uint32_t m_peerId = 0;
};
