#pragma once
// Key-usage rules: a comma-separated list of digits 0 to 8, one per key-usage
// bit, all of which the certificate must carry. The parse is strict: any
// other item fails the whole rule.
#include <string>

class CVerifyKeyUsage {
public:
    // certificateBits: the first two keyUsage octets, the first in the low byte.
    static long Verify(std::string rule, unsigned long certificateBits);
    static long parseKU(std::string rule, unsigned long& requiredBits);
};
