#pragma once
// Value protection over the agent's own key table, so the agent side reads
// and writes protected message values the way the library's CDataCrypt does.
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "crypto/CObfuscationMgr.h"
#include "crypto/IDataCrypt.h"

class AgentDataCrypt : public IDataCrypt {
public:
    // The manager is borrowed, so it must outlive this object.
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
        // The insufficient-buffer result is the expected outcome of the sizing call, which leaves
        // the needed length in size. Any other result skips the allocation and is returned with
        // out still null.
        if (rc == OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER) {
            out = Allocate(size);
            rc = out == nullptr ? DATACRYPT_ERROR_MEMALLOC_FAILED
                                : CObfuscationMgr::SerializeObfuscatedData(record, size, out);
            outLength = out == nullptr ? 0 : size;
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
            rc = out == nullptr ? DATACRYPT_ERROR_MEMALLOC_FAILED : m_mgr.SymmetricDecrypt(record, out, size);
            // size is read after the second call, while the block's prefix keeps the allocated
            // size, so a later wipe covers the whole block even if that call lowered size.
            outLength = out == nullptr ? 0 : size;
        }
        CObfuscationMgr::FreeObfuscatedData(record);
        return rc;
    }
    long CryptMemFree(void* memory, bool wipe) override
    {
        if (memory == nullptr)
            return 0;
        // Steps back to the pointer malloc gave, so memory must be one that Allocate returned.
        auto* block = static_cast<unsigned char*>(memory) - sizeof(unsigned);
        if (wipe) {
            unsigned size = 0;
            std::memcpy(&size, block, sizeof(size));
            // A plain memset just before free could be optimized away; explicit_bzero is not.
            explicit_bzero(block + sizeof(unsigned), size);
        }
        std::free(block);
        return 0;
    }
    // Requires an object created with new, and nothing may touch it afterwards.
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
        // With a 4-byte unsigned, a size of 20 takes 24 bytes and the caller gets the address 4
        // bytes in.
        auto* block = static_cast<unsigned char*>(std::malloc(sizeof(unsigned) + size));
        if (block == nullptr)
            return nullptr;
        std::memcpy(block, &size, sizeof(size));
        return block + sizeof(unsigned);
    }

    CObfuscationMgr& m_mgr;
};

