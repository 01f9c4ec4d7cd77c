#include "crypto/CSingletonObfuscationMgr.h"

#include "foundation/CAppLog.h"

CSingletonObfuscationMgr::CSingletonObfuscationMgr(long& result) : CObfuscationMgr(result) {}

CSingletonObfuscationMgr::~CSingletonObfuscationMgr()
{
    // An operation still running on another thread finishes first.
    m_instanceLock.Lock();
    m_instanceLock.Unlock();
}

long CSingletonObfuscationMgr::createSingletonInstance(CSingletonObfuscationMgr*& instance)
{
    // Cleared first, so every failure leaves the caller with null, including the one where an
    // instance already exists: that instance is not handed out here.
    instance = nullptr;
    // Held from the isFree check through registerInstance; otherwise two threads could both find
    // the place free and each register a manager.
    CManualLockGuard guard(sm_instanceLock);
    if (!isFree())
        return OBFUSCATIONMGR_ERROR_ALREADY_INITIALIZED;
    long rc = 0;
    auto* created = new CSingletonObfuscationMgr(rc);
    // The constructor reports failure through rc, so the object exists even then and must be
    // deleted. It was not registered yet, so nothing else refers to it.
    if (rc != 0) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::CSingletonObfuscationMgr", rc);
        delete created;
        return rc;
    }
    registerInstance(created);
    instance = created;
    return 0;
}

#define HVX_LOCKED(call)                          \
    do {                                          \
        CManualLockGuard guard_(m_instanceLock);  \
        return CObfuscationMgr::call;             \
    } while (0)

long CSingletonObfuscationMgr::SetPublicKey(const unsigned char* der, unsigned length)
{
    HVX_LOCKED(SetPublicKey(der, length));
}
long CSingletonObfuscationMgr::PublicEncrypt(const unsigned char* data, unsigned dataLength, unsigned char* out,
                                             unsigned& outLength)
{
    HVX_LOCKED(PublicEncrypt(data, dataLength, out, outLength));
}
long CSingletonObfuscationMgr::PrivateDecrypt(const unsigned char* data, unsigned dataLength, unsigned char* out,
                                              unsigned& outLength)
{
    HVX_LOCKED(PrivateDecrypt(data, dataLength, out, outLength));
}
long CSingletonObfuscationMgr::GetPublicKey(unsigned char*& buffer, unsigned& length)
{
    HVX_LOCKED(GetPublicKey(buffer, length));
}
long CSingletonObfuscationMgr::GenerateSymmetricKey(unsigned& reference)
{
    HVX_LOCKED(GenerateSymmetricKey(reference));
}
long CSingletonObfuscationMgr::GetEncrKeyData(unsigned char* out, unsigned& outLength, unsigned reference)
{
    HVX_LOCKED(GetEncrKeyData(out, outLength, reference));
}
long CSingletonObfuscationMgr::AddEncrSymmetricKey(unsigned char* data, unsigned length, unsigned& reference)
{
    HVX_LOCKED(AddEncrSymmetricKey(data, length, reference));
}
long CSingletonObfuscationMgr::RemoveSymmetricKey(unsigned reference)
{
    HVX_LOCKED(RemoveSymmetricKey(reference));
}
// The macro's return is valid here too, since a void function may return a void expression.
void CSingletonObfuscationMgr::DeleteSymmetricKeys() { HVX_LOCKED(DeleteSymmetricKeys()); }
long CSingletonObfuscationMgr::SetActiveSymmetricKey(unsigned reference)
{
    HVX_LOCKED(SetActiveSymmetricKey(reference));
}
long CSingletonObfuscationMgr::SymmetricEncrypt(const unsigned char* data, unsigned length, ObfuscatedData*& record)
{
    HVX_LOCKED(SymmetricEncrypt(data, length, record));
}
long CSingletonObfuscationMgr::SymmetricDecrypt(const ObfuscatedData* record, unsigned char* out,
                                                unsigned& outLength)
{
    HVX_LOCKED(SymmetricDecrypt(record, out, outLength));
}
