#pragma once
#include <openssl/x509.h>

#include <string>

#include "crypto/CSubjectAltName.h"

template <typename Context>
class CSubjectAltNameParser;

// Reads the subjectAltName extension of a certificate.
template <>
class CSubjectAltNameParser<X509> {
public:
    // A null certificate leaves names as they were; otherwise they are
    // replaced. E-mail and DNS names end at their first NUL byte; IP
    // addresses of other than 4 or 16 bytes are skipped.
    static long ParseContext(CSubjectAltName& names, const X509* certificate);

    // The text of a 4- or 16-byte address; false for any other length.
    static bool AddressText(const unsigned char* bytes, int length, std::string& text);
};
