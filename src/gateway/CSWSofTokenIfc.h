#pragma once
#include <string>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(SWSOFTOKENIFC);

// The adapter to the SafeWord software token: a stand-by that never finds
// its software, so its pages are always answered by the user.
class CSWSofTokenIfc {
public:
    explicit CSWSofTokenIfc(long& result);
    virtual ~CSWSofTokenIfc() = default;

    bool IsTokenSoftwareAvailable() const { return m_bSoftwareAvailable; }
    // Always SWSOFTOKENIFC_ERROR_NOT_IMPLEMENTED.
    long GeneratePasscode(const std::string& challenge, const std::string& pin, std::string& passcode);

private:
    bool m_bSoftwareAvailable = false;
};
