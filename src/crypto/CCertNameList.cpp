/*
 * Keeps names as heap objects it owns, fills the list one at a time or from an OpenSSL stack, and
 * finds a name by comparing the entries in order. Both ways of adding append to the same list and
 * the destructor deletes its entries, so a pointer handed over must not be deleted or added again.
 */
#include "crypto/CCertNameList.h"

#include <new>

#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"

CCertNameList::CCertNameList(long& result)
{
    result = 0;
}

CCertNameList::~CCertNameList()
{
    for (CCertDistName* name : m_names)
        delete name;
}

long CCertNameList::AddName(CCertDistName* name)
{
    if (name == nullptr)
        return CERTSTORE_ERROR_NULL_POINTER;
    m_names.push_back(name);
    return 0;
}

long CCertNameList::AddStack(const STACK_OF(X509_NAME)* names)
{
    if (names == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    const int count = sk_X509_NAME_num(names);
    for (int i = 0; i < count; ++i) {
        const X509_NAME* entry = sk_X509_NAME_value(names, i);
        if (entry == nullptr)
            continue;
        // The constructor reports through rc, so a failed object still exists and is deleted here
        // before it can enter the list.
        long rc = 0;
        auto* name = new (std::nothrow) CCertDistName(rc, entry);
        if (name == nullptr)
            rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
        if (rc != 0) {
            HVX_LOG_ERROR("CCertDistName", rc);
            delete name;
            return rc;
        }
        m_names.push_back(name);
    }
    return 0;
}

// A null name matches nothing and ends as not found.
long CCertNameList::FindName(const CCertDistName* name) const
{
    for (const CCertDistName* entry : m_names) {
        if (entry == nullptr)
            return CERTSTORE_ERROR_NULL_POINTER;
        if (name != nullptr && *entry == *name)
            return 0;
    }
    return CERTSTORE_ERROR_CERT_NOT_FOUND;
}
