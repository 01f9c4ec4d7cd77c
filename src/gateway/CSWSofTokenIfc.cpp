/*
 * Reports success on construction but answers every passcode request with not-implemented.
 */
#include "gateway/CSWSofTokenIfc.h"

CSWSofTokenIfc::CSWSofTokenIfc(long& result)
{
    result = 0;
}

long CSWSofTokenIfc::GeneratePasscode(const std::string&, const std::string&, std::string&)
{
    return SWSOFTOKENIFC_ERROR_NOT_IMPLEMENTED;
}
