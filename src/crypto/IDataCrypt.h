/*
 * Declares the result codes and the abstract interface for encrypting and decrypting values. Each
 * direction comes for raw bytes, narrow text and wide text, and each of these either fills a
 * buffer of the caller or hands back a block through a pointer reference. A caller gets an object
 * from a creation function of type PFDataCryptCreate, uses it through this interface, returns the
 * blocks to it and destroys it last.
 */
#pragma once
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(DATACRYPT);
constexpr long DATACRYPT_ERROR_ENCRYPTING = MakeResultCode(FACILITY_DATACRYPT, 0x0A);
constexpr long DATACRYPT_ERROR_DECRYPTING = MakeResultCode(FACILITY_DATACRYPT, 0x0B);
constexpr long DATACRYPT_ERROR_MEMFREE = MakeResultCode(FACILITY_DATACRYPT, 0x0C);
constexpr long DATACRYPT_ERROR_LOADLIBRARY = MakeResultCode(FACILITY_DATACRYPT, 0x0D);
constexpr long DATACRYPT_ERROR_GETPROCADDR = MakeResultCode(FACILITY_DATACRYPT, 0x0E);
constexpr long DATACRYPT_ERROR_UNKNOWN = MakeResultCode(FACILITY_DATACRYPT, 0x0F);

// Value protection: a value becomes a serialised protected record encrypted
// under the process's current session key, and back. Lengths are in bytes,
// also for wide strings. Blocks from the *Alloc operations go back through
// CryptMemFree; the object itself through DestroyDataCrypt.
class IDataCrypt {
public:
    // The object comes back through the reference, which leaves the return value free for a result
    // code.
    typedef long (*PFDataCryptCreate)(IDataCrypt*& crypt);

    virtual ~IDataCrypt() = default;
    // The order of the virtual methods fixes the layout of the call table, so separately built
    // code must be rebuilt when one is inserted or moved.
    virtual long EncryptData(const unsigned char* data, unsigned length, unsigned char* out,
                             unsigned& outLength) = 0;
    virtual long EncryptDataAlloc(const unsigned char* data, unsigned length, unsigned char*& out,
                                  unsigned& outLength) = 0;
    // The type of the text pointer selects the overload; a bare nullptr is ambiguous and needs a
    // cast.
    virtual long EncryptString(const char* text, unsigned char* out, unsigned& outLength) = 0;
    virtual long EncryptString(const wchar_t* text, unsigned char* out, unsigned& outLength) = 0;
    virtual long EncryptStringAlloc(const char* text, unsigned char*& out, unsigned& outLength) = 0;
    virtual long EncryptStringAlloc(const wchar_t* text, unsigned char*& out, unsigned& outLength) = 0;
    virtual long DecryptData(const unsigned char* data, unsigned length, unsigned char* out,
                             unsigned& outLength) = 0;
    virtual long DecryptDataAlloc(const unsigned char* data, unsigned length, unsigned char*& out,
                                  unsigned& outLength) = 0;
    virtual long DecryptString(const unsigned char* data, unsigned length, char* out, unsigned& outLength) = 0;
    virtual long DecryptString(const unsigned char* data, unsigned length, wchar_t* out, unsigned& outLength) = 0;
    // The reference needs a variable of exactly the matching pointer type.
    virtual long DecryptStringAlloc(const unsigned char* data, unsigned length, char*& out,
                                    unsigned& outLength) = 0;
    virtual long DecryptStringAlloc(const unsigned char* data, unsigned length, wchar_t*& out,
                                    unsigned& outLength) = 0;
    // Taking void* lets byte, narrow and wide blocks all come back through one method.
    virtual long CryptMemFree(void* memory, bool wipe) = 0;
    virtual void DestroyDataCrypt() = 0;
};
