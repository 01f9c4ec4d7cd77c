#pragma once
#include "crypto/CSingletonObfuscationMgr.h"
#include "crypto/IDataCrypt.h"
#include "foundation/CInstanceSmartPtr.h"

// Value protection through the process-wide data protection manager: every
// data crypt of the process uses the same keys, so it can be made only while
// the manager exists. Allocated blocks carry a hidden 4-byte length prefix.
class CDataCrypt : public IDataCrypt {
public:
    explicit CDataCrypt(long& result);
    ~CDataCrypt() override = default;

    // The factory handed to protected message bodies.
    static long CreateDataCrypt(IDataCrypt*& crypt);

    long EncryptData(const unsigned char* data, unsigned length, unsigned char* out, unsigned& outLength) override;
    long EncryptDataAlloc(const unsigned char* data, unsigned length, unsigned char*& out,
                          unsigned& outLength) override;
    long EncryptString(const char* text, unsigned char* out, unsigned& outLength) override;
    long EncryptString(const wchar_t* text, unsigned char* out, unsigned& outLength) override;
    long EncryptStringAlloc(const char* text, unsigned char*& out, unsigned& outLength) override;
    long EncryptStringAlloc(const wchar_t* text, unsigned char*& out, unsigned& outLength) override;
    long DecryptData(const unsigned char* data, unsigned length, unsigned char* out, unsigned& outLength) override;
    long DecryptDataAlloc(const unsigned char* data, unsigned length, unsigned char*& out,
                          unsigned& outLength) override;
    long DecryptString(const unsigned char* data, unsigned length, char* out, unsigned& outLength) override;
    long DecryptString(const unsigned char* data, unsigned length, wchar_t* out, unsigned& outLength) override;
    long DecryptStringAlloc(const unsigned char* data, unsigned length, char*& out, unsigned& outLength) override;
    long DecryptStringAlloc(const unsigned char* data, unsigned length, wchar_t*& out,
                            unsigned& outLength) override;
    long CryptMemFree(void* memory, bool wipe) override;
    void DestroyDataCrypt() override;

private:
    CInstanceSmartPtr<CSingletonObfuscationMgr> m_pMgr;
};
