#pragma once
#include "ipc/COpaqueDataAccessorBase.h"
#include "ipc/CTLV.h"

// A plain attribute list with typed values (the certificate-information blob).
// No value protection; text carries no NUL.
class CSmartTLV : public CTLV, public COpaqueDataAccessorBase {
public:
    long setDataHelper(unsigned type, const unsigned char* data, unsigned long length) override;
    long getDataHelper(unsigned type, unsigned char* buffer, unsigned long& length, unsigned occurrence,
                       unsigned reserved) const override;
};
