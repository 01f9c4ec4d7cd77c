#pragma once
#include "foundation/IMsgCatalogConfigCB.h"

// Gives the message catalogue (in the foundation, below this layer) the
// install paths and the local policy's localisation bypass. The storage paths
// register it when they are set up, so any program using the configuration
// layer gets translations without special link options.
class MsgCatalogConfig : public IMsgCatalogConfigCB {
public:
    long GetMainPath(std::string& path) override;
    long GetUIResourcesPath(std::string& path) override;
    bool GetBypassDefaultLocalization(bool& bypass) override;

    // Makes the one process-wide instance the catalogue's configuration,
    // unless the program has set one of its own. Repeatable.
    static void Register();
};
