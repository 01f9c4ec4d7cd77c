/*
 * Answers the message catalogue's questions by acquiring the storage paths or the local policy
 * manager for the length of one call. No answer is cached, so each call sees the current state of
 * those instances. Register has to run before the catalogue can ask anything through this class.
 */
#include "config/MsgCatalogConfig.h"

#include "config/CStoragePath.h"
#include "config/XmlLocalPXPolMgr.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/MsgCatalog.h"

namespace {

// Shared by both path getters; getPath picks the path. On failure path keeps its old content, so
// callers must check for 0.
template <class GetPath>
long FromStoragePath(std::string& path, GetPath getPath)
{
    CInstanceSmartPtr<CStoragePath> storage(CStoragePath::acquireInstance());
    if (storage == nullptr)
        return CSTORAGEPATH_ERROR_NO_INSTANCE;
    path = getPath(*storage);
    return 0;
}

} // namespace

long MsgCatalogConfig::GetMainPath(std::string& path)
{
    return FromStoragePath(path, [](const CStoragePath& storage) { return storage.GetMainPath(); });
}

long MsgCatalogConfig::GetUIResourcesPath(std::string& path)
{
    return FromStoragePath(path, [](const CStoragePath& storage) { return storage.GetUIResourcesPath(); });
}

bool MsgCatalogConfig::GetBypassDefaultLocalization(bool& bypass)
{
    CInstanceSmartPtr<XmlLocalPXPolMgr> policy(XmlLocalPXPolMgr::acquireInstance());
    // Without a policy manager bypass is left unwritten, and false tells the caller not to use it.
    if (policy == nullptr)
        return false;
    bypass = policy->GetLocalPolicyInfo().BypassDefaultLocalization();
    return true;
}

void MsgCatalogConfig::Register()
{
    // Never destroyed: the catalogue may still translate during exit.
    static MsgCatalogConfig* const config = new MsgCatalogConfig;
    // A configuration the program set itself stays.
    if (MsgCatalog::GetConfigCB() == nullptr)
        MsgCatalog::SetConfigCB(config);
}
