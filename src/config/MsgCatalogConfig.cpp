#include "config/MsgCatalogConfig.h"

#include "config/CStoragePath.h"
#include "config/XmlLocalPXPolMgr.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/MsgCatalog.h"

namespace {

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
    if (policy == nullptr)
        return false;
    bypass = policy->GetLocalPolicyInfo().BypassDefaultLocalization();
    return true;
}

namespace {

MsgCatalogConfig g_msgCatalogConfig;

// Registers during static initialisation; MsgCatalog's hook is constant-
// initialised, so the order against its own statics does not matter.
struct MsgCatalogConfigRegistration {
    MsgCatalogConfigRegistration() { MsgCatalog::SetConfigCB(&g_msgCatalogConfig); }
    ~MsgCatalogConfigRegistration()
    {
        if (MsgCatalog::GetConfigCB() == &g_msgCatalogConfig)
            MsgCatalog::SetConfigCB(nullptr);
    }
} g_msgCatalogConfigRegistration;

} // namespace

// Named by the link options of hvx_config so that this object file (and so the
// registration) is always linked, although nothing calls into it directly.
extern "C" void hvx_config_msgcatalog_link() {}
