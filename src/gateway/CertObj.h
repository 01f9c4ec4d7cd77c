#pragma once
// The API's certificate object. So far only what the connection record reads
// of it: the certificate store it comes from.
class CertObj {
public:
    explicit CertObj(unsigned storeType) : m_storeType(storeType) {}
    virtual ~CertObj() = default;

    unsigned GetStoreType() const { return m_storeType; }

private:
    unsigned m_storeType;
};
