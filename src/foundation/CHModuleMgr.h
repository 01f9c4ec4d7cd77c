#pragma once

// Holds one dynamically loaded library and unloads it when it goes.
class CHModuleMgr {
public:
    CHModuleMgr() = default;
    ~CHModuleMgr();
    CHModuleMgr(const CHModuleMgr&) = delete;
    // Takes the other's library, leaving the other empty.
    CHModuleMgr& operator=(CHModuleMgr& other);

    // Lazy binding; GLOBAL_ERROR_NOT_INITIALIZED when the library cannot be loaded.
    long STLoadLibrary(const char* path, bool quiet);
    long STLoadLibraryEx(const char* path, unsigned flags, bool quiet);
    // GLOBAL_ERROR_UNEXPECTED without a library, GLOBAL_ERROR_NULL_POINTER for
    // a missing symbol.
    long STGetProcAddress(void*& symbol, const char* name, bool quiet);
    long STFreeLibrary();

    void Attach(void* handle);
    void* Detach();
    void* GetHandle() const { return m_handle; }

private:
    void* m_handle = nullptr;
};
