#pragma once
#include <string>

class MachineIDInfo {
public:
    // The machine's serial number (on this platform its machine id); id is
    // emptied first, and false means none could be read.
    static bool GetMachineID(std::string& id);
};
