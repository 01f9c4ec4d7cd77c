/*
 * Holds at most one dlopen handle and closes it when the object goes or takes another library.
 * Assignment moves the handle and leaves the source empty. Symbols must not be used once their
 * library has been freed.
 */
#include "foundation/CHModuleMgr.h"

#include <dlfcn.h>

#include "foundation/CAppLog.h"

namespace {
const char* LoaderError()
{
    const char* text = dlerror();
    return text == nullptr ? "" : text;
}
} // namespace

CHModuleMgr::~CHModuleMgr() { STFreeLibrary(); }

CHModuleMgr& CHModuleMgr::operator=(CHModuleMgr& other)
{
    if (this != &other)
        Attach(other.Detach());
    return *this;
}

long CHModuleMgr::STLoadLibrary(const char* path, bool quiet) { return STLoadLibraryEx(path, RTLD_LAZY, quiet); }

long CHModuleMgr::STLoadLibraryEx(const char* path, unsigned flags, bool quiet)
{
    // The old library goes first, so a null path or a failed load leaves the object empty.
    STFreeLibrary();
    if (path == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    m_handle = dlopen(path, static_cast<int>(flags));
    if (m_handle == nullptr) {
        const char* error = LoaderError();
        if (!quiet)
            HVX_LOG_DEBUG('W', "dlopen unable to load '%s': '%s'", path, error);
        return GLOBAL_ERROR_NOT_INITIALIZED;
    }
    return GLOBAL_SUCCESS;
}

long CHModuleMgr::STGetProcAddress(void*& symbol, const char* name, bool quiet)
{
    if (m_handle == nullptr)
        return GLOBAL_ERROR_UNEXPECTED;
    if (name == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    // Discards any older error, so the text fetched after a failure belongs to this lookup.
    dlerror();
    symbol = dlsym(m_handle, name);
    if (symbol == nullptr) {
        const char* error = LoaderError();
        if (!quiet)
            HVX_LOG_DEBUG('W', "dlsym unable to retrieve '%s': '%s'", name, error);
        return GLOBAL_ERROR_NULL_POINTER;
    }
    return GLOBAL_SUCCESS;
}

long CHModuleMgr::STFreeLibrary()
{
    if (m_handle == nullptr)
        return GLOBAL_SUCCESS;
    void* handle = m_handle;
    // Cleared before dlclose, so the destructor does not try a failed close again.
    m_handle = nullptr;
    if (dlclose(handle) != 0) {
        HVX_LOG_RC('E', "dlclose", GLOBAL_ERROR_UNEXPECTED, "%s", LoaderError());
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

void CHModuleMgr::Attach(void* handle)
{
    // Without this check the object would keep a handle it had just closed.
    if (handle == m_handle)
        return;
    STFreeLibrary();
    m_handle = handle;
}

void* CHModuleMgr::Detach()
{
    // From here on the caller has to close the handle.
    void* handle = m_handle;
    m_handle = nullptr;
    return handle;
}
