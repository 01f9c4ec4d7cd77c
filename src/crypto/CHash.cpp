/*
 * Turns digests into hexadecimal text and adds shortcuts over the streaming interface. The
 * class-level operations build a temporary COpenSSLHash for one buffer, feed it, and let a small
 * function object fetch the result as bytes or as text. HashFile and HashString instead run on an
 * existing object through its virtual Update and GetHash, so data fed to it earlier counts in the
 * digest too.
 */
#include "crypto/CHash.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>

#include "crypto/COpenSSLHash.h"
#include "foundation/CAppLog.h"
#include "foundation/CBinHex.h"
#include "foundation/CScopedFd.h"

namespace {
// The OpenSSL digest each CommonHashAlgorithm stands for.
const char* const kCommonAlgorithmNames[] = {"sha1", "md5", "sha256", "sha384", "sha512"};
constexpr unsigned kFileBlockSize = 1024;
} // namespace

long CHash::GetHash(std::string& hex)
{
    // Both buffers fit the largest digest: 64 bytes become 128 digits, plus one character for a
    // terminator. A 32-byte SHA-256 digest yields 64 digits, and the assign by count below takes
    // exactly those.
    unsigned char digest[MAX_DIGEST_SIZE];
    unsigned int length = sizeof(digest);
    long rc = GetHash(digest, length);
    if (rc != 0)
        return rc;
    char text[2 * MAX_DIGEST_SIZE + 1];
    unsigned int size = sizeof(text);
    rc = CBinHex::bin2hex(digest, length, text, size);
    if (rc != 0)
        return rc;
    hex.assign(text, 2 * length);
    return 0;
}

namespace {
// Builds a digest object for one buffer; finish takes the digest out of it.
// Failures are logged in the name of the calling function.
template <typename Finish>
long OneShot(const char* function, CHash::HashProvider provider, const char* algorithm, unsigned char* data,
             const unsigned int& length, Finish finish)
{
    // A known but unimplemented provider and a value outside the enum get different codes, both
    // before any digest object is built.
    if (provider == CHash::HASH_PROVIDER_NATIVE)
        return HASH_ERROR_NOT_IMPLEMENTED;
    if (provider != CHash::HASH_PROVIDER_OPENSSL)
        return HASH_ERROR_BAD_PARAMETER;
    long rc = 0;
    COpenSSLHash hash(rc, algorithm);
    if (rc != 0) {
        CAppLog::LogReturnCode(function, __FILE__, __LINE__, 'E', "CHash", static_cast<unsigned>(rc), nullptr,
                               "provider = %d", static_cast<int>(provider));
        return rc;
    }
    rc = hash.Update(data, length);
    // Names the step that ran last, so the log entry tells a failed update from a failed fetch of
    // the digest.
    const char* failed = "CHash::UpdateHash";
    if (rc == 0) {
        rc = finish(hash);
        failed = "CHash::GetHash";
    }
    // A short buffer is the size query: the caller asks again.
    if (rc != 0 && rc != HASH_ERROR_INSUFFICIENT_BUFFER)
        CAppLog::LogReturnCode(function, __FILE__, __LINE__, 'E', failed, static_cast<unsigned>(rc), nullptr,
                               nullptr);
    return rc;
}
} // namespace

long CHash::GetHash(HashProvider provider, const char* algorithm, unsigned char* data, const unsigned int& length,
                    unsigned char* digest, unsigned int& digestLength)
{
    return OneShot(__FUNCTION__, provider, algorithm, data, length,
                   [&](COpenSSLHash& hash) { return hash.GetHash(digest, digestLength); });
}

long CHash::GetHash(HashProvider provider, CommonHashAlgorithm algorithm, unsigned char* data,
                    const unsigned int& length, unsigned char* digest, unsigned int& digestLength)
{
    // Converted to unsigned, a negative value becomes a very large one, so a single comparison
    // guards both ends of the name table.
    const auto index = static_cast<unsigned>(algorithm);
    if (index >= std::size(kCommonAlgorithmNames))
        return HASH_ERROR_BAD_PARAMETER;
    return GetHash(provider, kCommonAlgorithmNames[index], data, length, digest, digestLength);
}

long CHash::GetHash(HashProvider provider, const char* algorithm, unsigned char* data, const unsigned int& length,
                    std::string& hex)
{
    return OneShot(__FUNCTION__, provider, algorithm, data, length,
                   [&](COpenSSLHash& hash) { return hash.GetHash(hex); });
}

long CHash::HashFile(const std::string& path, std::string& hex)
{
    CScopedFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        HVX_LOG_RC('E', "std::ifstream::open", HASH_ERROR_IO, "%s", path.c_str());
        return HASH_ERROR_IO;
    }
    unsigned char block[kFileBlockSize];
    for (;;) {
        // A 2500-byte file arrives as blocks of 1024, 1024 and 452 bytes, then a read of 0 ends
        // the loop. Short reads are fine, since only the bytes received are hashed.
        const ssize_t got = read(file.get(), block, sizeof(block));
        if (got < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR)
                continue;
            HVX_LOG_RC('E', "std::ifstream::read", HASH_ERROR_IO, "%s", path.c_str());
            return HASH_ERROR_IO;
        }
        if (got == 0)
            break;
        const unsigned int count = static_cast<unsigned>(got);
        const long rc = Update(block, count);
        if (rc != 0) {
            HVX_LOG_ERROR("CHash::Update", rc);
            return rc;
        }
    }
    file.reset();
    // An empty file gets here without any Update and yields the digest of empty input.
    const long rc = GetHash(hex);
    if (rc != 0)
        HVX_LOG_ERROR("CHash::GetHash", rc);
    return rc;
}

long CHash::HashString(const std::string& text, std::string& hex)
{
    const unsigned int count = static_cast<unsigned>(text.size());
    // The cast is needed because Update takes a non-const pointer.
    long rc = Update(reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), count);
    if (rc != 0) {
        HVX_LOG_ERROR("CHash::Update", rc);
        return rc;
    }
    rc = GetHash(hex);
    if (rc != 0)
        HVX_LOG_ERROR("CHash::GetHash", rc);
    return rc;
}
