#pragma once
#include <string>

// What the message catalogue needs from the configuration layer, which sits
// above the foundation: the install paths and the local policy's localisation
// bypass. The configuration layer registers its implementation with
// MsgCatalog::SetConfigCB when it is linked in; without one the catalogue acts
// as if neither the storage-path singleton nor the local policy manager
// existed.
class IMsgCatalogConfigCB {
public:
    virtual ~IMsgCatalogConfigCB() = default;
    // The install root with its trailing "/", or a result code when there is
    // no storage-path instance.
    virtual long GetMainPath(std::string& path) = 0;
    // The graphical client's resources folder with its trailing "/", or a
    // result code when there is no storage-path instance.
    virtual long GetUIResourcesPath(std::string& path) = 0;
    // The local policy's BypassDefaultLocalization; false when there is no
    // local policy manager.
    virtual bool GetBypassDefaultLocalization(bool& bypass) = 0;
};
