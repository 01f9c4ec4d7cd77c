#pragma once
#include "crypto/CObfuscationMgr.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"

// The one process-wide data protection manager, reference-counted; every
// keyed operation runs under the instance lock, so the IPC thread, the
// connect thread and application threads may share it.
class CSingletonObfuscationMgr : public CObfuscationMgr, public CRefCountedSingleton<CSingletonObfuscationMgr> {
public:
    static long createSingletonInstance(CSingletonObfuscationMgr*& instance);

    long SetPublicKey(const unsigned char* der, unsigned length);
    long PublicEncrypt(const unsigned char* data, unsigned dataLength, unsigned char* out, unsigned& outLength);
    long PrivateDecrypt(const unsigned char* data, unsigned dataLength, unsigned char* out, unsigned& outLength);
    long GetPublicKey(unsigned char*& buffer, unsigned& length);
    long GenerateSymmetricKey(unsigned& reference);
    long GetEncrKeyData(unsigned char* out, unsigned& outLength, unsigned reference);
    long AddEncrSymmetricKey(unsigned char* data, unsigned length, unsigned& reference);
    long RemoveSymmetricKey(unsigned reference);
    void DeleteSymmetricKeys();
    long SetActiveSymmetricKey(unsigned reference);
    long SymmetricEncrypt(const unsigned char* data, unsigned length, ObfuscatedData*& record);
    long SymmetricDecrypt(const ObfuscatedData* record, unsigned char* out, unsigned& outLength);

    ~CSingletonObfuscationMgr() override;

private:
    explicit CSingletonObfuscationMgr(long& result);

    CManualLock m_instanceLock{500};
};
