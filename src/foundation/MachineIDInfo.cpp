/*
 * Reads the platform serial number as a CFString and converts it to a std::string; a failure
 * leaves the id empty.
 */
#include "foundation/MachineIDInfo.h"

#include "foundation/CAppLog.h"
#include "platform/IOPlatformExpert.h"

bool MachineIDInfo::GetMachineID(std::string& id)
{
    id.clear();
    CFStringRef serial = HvxIOPlatformCopySerialNumber();
    if (serial == nullptr) {
        HVX_LOG_DEBUG('E', "No platform serial number");
        return false;
    }
    char buffer[256];
    const bool ok = CFStringGetCString(serial, buffer, sizeof(buffer), kCFStringEncodingMacRoman);
    // The string is owned here, so it is released whether or not the conversion worked.
    CFRelease(serial);
    if (ok)
        id = buffer;
    return ok;
}
