#pragma once
// A distinguished name held as its DER encoding. Two names are equal when
// their encodings are equal byte for byte: nothing is normalised, so the same
// name in another string type is another name.
#include <openssl/x509.h>

#include <vector>

class CCertDistName {
public:
    CCertDistName(long& result, const unsigned char* bytes, unsigned int length);
    CCertDistName(long& result, const std::vector<unsigned char>& der);
    CCertDistName(long& result, const X509_NAME* name);
    ~CCertDistName() = default;

    // Replaces the encoding; a refused one leaves the old.
    long setName(const unsigned char* bytes, unsigned int length);
    long GetDER(std::vector<unsigned char>& der) const;
    // A new OpenSSL name that the caller frees with X509_NAME_free.
    long GetName(X509_NAME*& name) const;

    // An empty left side is never equal.
    bool operator==(const CCertDistName& other) const;

private:
    std::vector<unsigned char> m_der;
};
