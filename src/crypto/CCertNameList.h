#pragma once
// The certificate authorities a TLS server names as acceptable issuers of
// client certificates: an owning list of names in the order they were added.
#include <openssl/x509.h>

#include <list>

#include "crypto/CCertDistName.h"

class CCertNameList {
public:
    explicit CCertNameList(long& result);
    ~CCertNameList();
    CCertNameList(const CCertNameList&) = delete;
    CCertNameList& operator=(const CCertNameList&) = delete;

    // Takes ownership of name.
    long AddName(CCertDistName* name);
    // Appends every non-null name of the stack in order; on a failure the
    // names appended before it stay.
    long AddStack(const STACK_OF(X509_NAME)* names);
    // 0 when a name equal to name is in the list.
    long FindName(const CCertDistName* name) const;

private:
    std::list<CCertDistName*> m_names;
};
