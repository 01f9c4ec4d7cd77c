#include "crypto/CDataCrypt.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "foundation/CAppLog.h"
#include "foundation/CWipedBuffer.h"

namespace {
// AllocBlock, SetBlockSize and CryptMemFree all step by this distance and must agree on it. The
// caller's pointer lies this far into the allocation, so a value that is not a multiple of
// wchar_t's alignment would misalign the wide text DecryptStringAlloc returns.
constexpr unsigned kPrefix = sizeof(uint32_t);

// A block of prefix + n bytes; the caller sees the bytes after the prefix.
unsigned char* AllocBlock(unsigned n)
{
    // The cast makes the sum a size_t. In 32-bit arithmetic an n of 4294967295 plus 4 would wrap
    // to 3 and give a block far smaller than asked for.
    auto* block = new (std::nothrow) unsigned char[kPrefix + static_cast<size_t>(n)];
    if (block == nullptr)
        return nullptr;
    const uint32_t size = n;
    std::memcpy(block, &size, kPrefix);
    return block + kPrefix;
}

// Changes only the recorded length, which CryptMemFree later uses for wiping; the allocation keeps
// its size. data must be a pointer that AllocBlock returned.
void SetBlockSize(unsigned char* data, unsigned n)
{
    const uint32_t size = n;
    std::memcpy(data - kPrefix, &size, kPrefix);
}

// Counts bytes including the terminator: "abc" gives (3 + 1) * 4 = 16 where wchar_t has four
// bytes.
unsigned WideBytes(const wchar_t* text) { return static_cast<unsigned>((std::wcslen(text) + 1) * sizeof(wchar_t)); }
} // namespace

// A constructor has no return value, so a missing manager is reported through result and the
// object still exists. The data methods test m_pMgr again before they use it.
CDataCrypt::CDataCrypt(long& result) : m_pMgr(CSingletonObfuscationMgr::acquireInstance())
{
    result = 0;
    if (m_pMgr.get() == nullptr) {
        result = OBFUSCATIONMGR_ERROR_NULL_POINTER;
        HVX_LOG_DEBUG('E', "CSingletonObfuscationMgr::acquireInstance returned NULL");
    }
}

long CDataCrypt::CreateDataCrypt(IDataCrypt*& crypt)
{
    long rc = 0;
    auto* created = new CDataCrypt(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("CDataCrypt", rc);
        // The failed object was still allocated, so it is released here before the error goes back
        // with a null crypt.
        created->DestroyDataCrypt();
        crypt = nullptr;
        return rc;
    }
    crypt = created;
    return 0;
}

// Valid only for an object made with new, as CreateDataCrypt does; the pointer is dead once this
// returns.
void CDataCrypt::DestroyDataCrypt() { delete this; }

long CDataCrypt::EncryptDataAlloc(const unsigned char* data, unsigned length, unsigned char*& out,
                                  unsigned& outLength)
{
    out = nullptr;
    outLength = 0;
    if (data == nullptr || length == 0)
        return DATACRYPT_ERROR_BAD_PARAMETER;
    if (m_pMgr.get() == nullptr)
        return OBFUSCATIONMGR_ERROR_NULL_POINTER;

    ObfuscatedData* record = nullptr;
    long rc = m_pMgr->SymmetricEncrypt(data, length, record);
    if (rc != 0) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::SymmetricEncrypt", rc);
        CObfuscationMgr::FreeObfuscatedData(record);
        return rc;
    }
    unsigned size = 0;
    // A null buffer makes this a size query, so "insufficient buffer" is the expected answer and
    // size then holds the bytes to allocate.
    rc = CObfuscationMgr::SerializeObfuscatedData(record, size, nullptr);
    if (rc != OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::SerializeObfuscatedData", rc);
        CObfuscationMgr::FreeObfuscatedData(record);
        return rc;
    }
    unsigned char* block = AllocBlock(size);
    if (block == nullptr) {
        CObfuscationMgr::FreeObfuscatedData(record);
        return DATACRYPT_ERROR_MEMALLOC_FAILED;
    }
    rc = CObfuscationMgr::SerializeObfuscatedData(record, size, block);
    // The record is not needed after the second serialization, so it is freed before rc is tested
    // and both outcomes share one release.
    CObfuscationMgr::FreeObfuscatedData(record);
    if (rc != 0) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::SerializeObfuscatedData", rc);
        CryptMemFree(block, false);
        return rc;
    }
    out = block;
    outLength = size;
    return 0;
}

long CDataCrypt::EncryptData(const unsigned char* data, unsigned length, unsigned char* out, unsigned& outLength)
{
    if (data == nullptr || length == 0)
        return DATACRYPT_ERROR_BAD_PARAMETER;
    // Zero capacity makes the comparison below fail, which turns a null out into a size query. The
    // query still runs a full encryption.
    if (out == nullptr)
        outLength = 0;
    unsigned char* block = nullptr;
    unsigned size = 0;
    long rc = EncryptDataAlloc(data, length, block, size);
    if (rc != 0) {
        outLength = 0;
        return rc;
    }
    if (outLength >= size)
        std::memcpy(out, block, size);
    else
        rc = DATACRYPT_ERROR_INSUFFICIENT_BUFFER;
    // Set on success and on a short buffer alike. With 50 bytes offered and 80 needed, nothing is
    // copied, outLength becomes 80 and the caller can retry.
    outLength = size;
    // No wipe is asked for because the block holds only encrypted bytes.
    const long freed = CryptMemFree(block, false);
    if (freed != 0)
        HVX_LOG_ERROR("CryptMemFree", freed);
    return rc;
}

// The terminator is encrypted with the text, so decryption gives back a terminated string without
// adding anything.
long CDataCrypt::EncryptString(const char* text, unsigned char* out, unsigned& outLength)
{
    if (text == nullptr)
        return DATACRYPT_ERROR_BAD_PARAMETER;
    return EncryptData(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(std::strlen(text) + 1),
                       out, outLength);
}

long CDataCrypt::EncryptString(const wchar_t* text, unsigned char* out, unsigned& outLength)
{
    if (text == nullptr)
        return DATACRYPT_ERROR_BAD_PARAMETER;
    return EncryptData(reinterpret_cast<const unsigned char*>(text), WideBytes(text), out, outLength);
}

long CDataCrypt::EncryptStringAlloc(const char* text, unsigned char*& out, unsigned& outLength)
{
    if (text == nullptr)
        return DATACRYPT_ERROR_BAD_PARAMETER;
    return EncryptDataAlloc(reinterpret_cast<const unsigned char*>(text),
                            static_cast<unsigned>(std::strlen(text) + 1), out, outLength);
}

long CDataCrypt::EncryptStringAlloc(const wchar_t* text, unsigned char*& out, unsigned& outLength)
{
    if (text == nullptr)
        return DATACRYPT_ERROR_BAD_PARAMETER;
    return EncryptDataAlloc(reinterpret_cast<const unsigned char*>(text), WideBytes(text), out, outLength);
}

long CDataCrypt::DecryptData(const unsigned char* data, unsigned length, unsigned char* out, unsigned& outLength)
{
    if (data == nullptr || length == 0)
        return DATACRYPT_ERROR_BAD_PARAMETER;
    if (m_pMgr.get() == nullptr)
        return OBFUSCATIONMGR_ERROR_NULL_POINTER;
    // A buffer that holds no whole, consistent record leaves no record, which
    // the manager then refuses: bytes from the peer are never read past their end.
    ObfuscatedData* record = nullptr;
    CObfuscationMgr::DeserializeToObfuscatedData(data, length, record);
    // The manager takes n as the capacity and may change it; outLength receives the result
    // whatever rc says, which is how a size query gets its answer.
    unsigned n = outLength;
    long rc = m_pMgr->SymmetricDecrypt(record, out, n);
    outLength = n;
    // Translated to this class's own code, which DecryptDataAlloc tests for. It is not logged,
    // since a size query ends this way in normal use.
    if (rc == OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER) {
        rc = DATACRYPT_ERROR_INSUFFICIENT_BUFFER;
    } else if (rc != 0) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::SymmetricDecrypt", rc);
    }
    CObfuscationMgr::FreeObfuscatedData(record);
    return rc;
}

long CDataCrypt::DecryptDataAlloc(const unsigned char* data, unsigned length, unsigned char*& out,
                                  unsigned& outLength)
{
    // Decrypts twice: a null buffer with zero capacity yields the size, then the second pass fills
    // a block of that size. out and outLength are written only after the second pass succeeds.
    unsigned needed = 0;
    long rc = DecryptData(data, length, nullptr, needed);
    if (rc != DATACRYPT_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_ERROR("CDataCrypt::DecryptData", rc);
        return rc;
    }
    unsigned char* block = AllocBlock(needed);
    if (block == nullptr)
        return DATACRYPT_ERROR_MEMALLOC_FAILED;
    unsigned plainLength = needed;
    rc = DecryptData(data, length, block, plainLength);
    if (rc != 0) {
        // The buffer may hold partly decrypted bytes.
        CWipedBuffer::Wipe(block, needed);
        CryptMemFree(block, false);
        HVX_LOG_ERROR("CDataCrypt::DecryptData", rc);
        return rc;
    }
    // From here CryptMemFree would wipe only plainLength bytes. With needed 32 and plainLength 20,
    // the prefix becomes 20 and bytes 20 to 31 must be wiped now, as no later wipe reaches them.
    SetBlockSize(block, plainLength);
    // The padding the decryption wrote past the plaintext is wiped too.
    if (needed > plainLength)
        CWipedBuffer::Wipe(block + plainLength, needed - plainLength);
    out = block;
    outLength = plainLength;
    return 0;
}

// Adds no terminator: the result is terminated only if the encrypted bytes included one, as those
// from EncryptString do.
long CDataCrypt::DecryptString(const unsigned char* data, unsigned length, char* out, unsigned& outLength)
{
    return DecryptData(data, length, reinterpret_cast<unsigned char*>(out), outLength);
}

// outLength counts bytes, not characters, both as capacity and as result.
long CDataCrypt::DecryptString(const unsigned char* data, unsigned length, wchar_t* out, unsigned& outLength)
{
    return DecryptData(data, length, reinterpret_cast<unsigned char*>(out), outLength);
}

// The local block keeps the caller's out unchanged when decryption fails.
long CDataCrypt::DecryptStringAlloc(const unsigned char* data, unsigned length, char*& out, unsigned& outLength)
{
    unsigned char* block = nullptr;
    const long rc = DecryptDataAlloc(data, length, block, outLength);
    if (rc == 0)
        out = reinterpret_cast<char*>(block);
    return rc;
}

long CDataCrypt::DecryptStringAlloc(const unsigned char* data, unsigned length, wchar_t*& out,
                                    unsigned& outLength)
{
    unsigned char* block = nullptr;
    const long rc = DecryptDataAlloc(data, length, block, outLength);
    if (rc == 0)
        out = reinterpret_cast<wchar_t*>(block);
    return rc;
}

long CDataCrypt::CryptMemFree(void* memory, bool wipe)
{
    if (memory == nullptr)
        return 0;
    auto* data = static_cast<unsigned char*>(memory);
    unsigned char* block = data - kPrefix;
    if (wipe) {
        // The length comes from the prefix, so the caller need not know it. It must be read before
        // delete[] releases the block.
        uint32_t size = 0;
        std::memcpy(&size, block, kPrefix);
        CWipedBuffer::Wipe(data, size);
    }
    delete[] block;
    return 0;
}
