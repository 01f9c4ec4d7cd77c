#pragma once
#include "foundation/IMsgCatalogConfigCB.h"

// Gives the message catalogue (in the foundation, below this layer) the
// install paths and the local policy's localisation bypass. One instance is
// registered with MsgCatalog for as long as the configuration library is part
// of the process.
class MsgCatalogConfig : public IMsgCatalogConfigCB {
public:
    long GetMainPath(std::string& path) override;
    long GetUIResourcesPath(std::string& path) override;
    bool GetBypassDefaultLocalization(bool& bypass) override;
};
