/*
 * Keeps the books for a module layer that does no certificate or cryptographic work itself, and
 * turns status codes into text. One process-wide ModuleState holds the initialised flag, a load
 * count for each of two modules and the set of attached handles; each function that touches it
 * takes its lock first. The working order is init, load, attach, then detach, unload, terminate,
 * and load, attach and unload are refused until init has run. Load and unload share ChangeLoads,
 * which like attach finds the module's counter through ModuleLoads. The text lookup uses a
 * constant table and needs neither the lock nor an initialised layer.
 */
#include "platform/cssm.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace {

struct CodeText {
    CSSM_RETURN code;
    const char* text;
};
// Searched from the top by cssmErrorString. A code added to the header without a row here comes
// out as "unknown error".
const CodeText kCodeTexts[] = {
    {CSSM_OK, "no error"},
    {CSSMERR_CSSM_INTERNAL_ERROR, "internal error"},
    {CSSMERR_CSSM_INVALID_POINTER, "invalid pointer"},
    {CSSMERR_CSSM_NOT_INITIALIZED, "CSSM not initialized"},
    {CSSMERR_CSSM_INVALID_ADDIN_HANDLE, "invalid module handle"},
    {CSSMERR_CSSM_INVALID_GUID, "unknown module"},
    {CSSMERR_CSSM_MODULE_NOT_LOADED, "module not loaded"},
    {CSSMERR_CSSM_INVALID_SERVICE_MASK, "invalid service type for the module"},
    {CSSMERR_CSP_INVALID_ALGORITHM, "signature algorithm too weak"},
    {CSSMERR_CSP_UNSUPPORTED_KEY_SIZE, "unsupported key size"},
    {CSSMERR_TP_CERT_EXPIRED, "certificate expired"},
    {CSSMERR_TP_CERT_NOT_VALID_YET, "certificate not yet valid"},
    {CSSMERR_TP_CERT_REVOKED, "certificate revoked"},
    {CSSMERR_TP_CERT_SUSPENDED, "certificate suspended"},
    {CSSMERR_TP_INVALID_ANCHOR_CERT, "self-signed certificate that is not a trusted anchor"},
    {CSSMERR_TP_INVALID_CERT_AUTHORITY, "certificate is not a valid authority"},
    {CSSMERR_TP_VERIFY_ACTION_FAILED, "certificate chain verification failed"},
    {CSSMERR_TP_NOT_TRUSTED, "certificate does not chain to a trusted anchor"},
    {CSSMERR_APPLETP_HOSTNAME_MISMATCH, "host name mismatch"},
    {CSSMERR_APPLETP_INVALID_KEY_USAGE, "invalid key usage"},
    {CSSMERR_APPLETP_INVALID_EXTENDED_KEY_USAGE, "invalid extended key usage"},
    {CSSMERR_APPLETP_TRUST_SETTING_DENY, "certificate is distrusted"},
};

// The module layer: whether it is initialised, loads per module, attached
// handles with their module.
struct ModuleState {
    std::mutex lock;
    bool initialised = false;
    unsigned clLoads = 0;
    unsigned cspLoads = 0;
    // The flag is part of the key, so finding a handle of unknown kind takes two lookups, one with
    // true and one with false.
    std::set<std::pair<CSSM_MODULE_HANDLE, bool>> handles; // second: the certificate library
    // Starts at 1, so 0 is not issued as the first handle. Neither terminating nor resetting winds
    // it back, so a handle kept from before a restart doesn't match a newly issued one.
    CSSM_MODULE_HANDLE nextHandle = 1;
    // One-shot error for the next attach; CSSM_OK means none is pending.
    CSSM_RETURN failNextAttach = CSSM_OK;
};
ModuleState& State()
{
    // Allocated once on first use and never deleted, so calls made while static objects are being
    // destroyed still find a live mutex and set.
    static ModuleState* state = new ModuleState();
    return *state;
}

// A bytewise compare works because the fields (4 + 2 + 2 + 8 bytes) leave no padding between them.
bool SameGuid(const CSSM_GUID& a, const CSSM_GUID& b) { return std::memcmp(&a, &b, sizeof(CSSM_GUID)) == 0; }

// The load counter of a known module, or null.
unsigned* LoadsOf(ModuleState& state, const CSSM_GUID* guid)
{
    if (guid == nullptr)
        return nullptr;
    if (SameGuid(*guid, gGuidAppleX509CL))
        return &state.clLoads;
    if (SameGuid(*guid, gGuidAppleCSP))
        return &state.cspLoads;
    return nullptr;
}

// The load counter of the module for a call that needs the layer
// initialised, or the call's error.
CSSM_RETURN ModuleLoads(ModuleState& state, const CSSM_GUID* guid, unsigned*& loads)
{
    // Tested before the GUID, so a null GUID on an uninitialised layer reports the missing init,
    // not the bad pointer. The caller must already hold the lock, and may use the returned counter
    // pointer only while holding it.
    if (!state.initialised)
        return CSSMERR_CSSM_NOT_INITIALIZED;
    loads = LoadsOf(state, guid);
    if (loads == nullptr)
        return guid == nullptr ? CSSMERR_CSSM_INVALID_POINTER : CSSMERR_CSSM_INVALID_GUID;
    return CSSM_OK;
}

// Counts a load (or an unload) of a module.
CSSM_RETURN ChangeLoads(const CSSM_GUID* guid, bool load)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    unsigned* loads = nullptr;
    const CSSM_RETURN rc = ModuleLoads(state, guid, loads);
    if (rc != CSSM_OK)
        return rc;
    // The counters are unsigned: without this check, an unload at 0 would wrap to a huge count and
    // the module would look loaded.
    if (!load && *loads == 0)
        return CSSMERR_CSSM_MODULE_NOT_LOADED;
    *loads = load ? *loads + 1 : *loads - 1;
    return CSSM_OK;
}

} // namespace

// The header's extern declarations give these constants external linkage; a namespace-scope const
// would otherwise be private to this source.
const CSSM_GUID gGuidAppleX509CL = {0x48767843, 0x0001, 0x0001, {'h', 'v', 'x', '-', 'x', '5', '0', '9'}};
const CSSM_GUID gGuidAppleCSP = {0x48767843, 0x0002, 0x0001, {'h', 'v', 'x', '-', 'c', 's', 'p', 0}};

const char* cssmErrorString(CSSM_RETURN error)
{
    for (const CodeText& entry : kCodeTexts)
        if (entry.code == error)
            return entry.text;
    return "unknown error";
}

void cssmPerror(const char* how, CSSM_RETURN error)
{
    std::fprintf(stderr, "%s: %s\n", how != nullptr ? how : "", cssmErrorString(error));
}

CSSM_RETURN CSSM_Init(const CSSM_VERSION* version, CSSM_PRIVILEGE_SCOPE, const CSSM_GUID* callerGuid,
                      CSSM_KEY_HIERARCHY, CSSM_PVC_MODE*, const void*)
{
    if (version == nullptr || callerGuid == nullptr)
        return CSSMERR_CSSM_INVALID_POINTER;
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // A flag, not a count: after two inits, a single terminate shuts the layer down. Existing
    // loads and handles are left as they are.
    state.initialised = true;
    return CSSM_OK;
}

CSSM_RETURN CSSM_Terminate()
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.initialised)
        return CSSMERR_CSSM_NOT_INITIALIZED;
    state.initialised = false;
    // Dropping loads and handles here means a later init starts with nothing loaded, whatever was
    // left unpaired before.
    state.clLoads = state.cspLoads = 0;
    state.handles.clear();
    return CSSM_OK;
}

CSSM_RETURN CSSM_ModuleLoad(const CSSM_GUID* moduleGuid, CSSM_KEY_HIERARCHY, CSSM_API_ModuleEventHandler, void*)
{
    return ChangeLoads(moduleGuid, true);
}

CSSM_RETURN CSSM_ModuleUnload(const CSSM_GUID* moduleGuid, CSSM_API_ModuleEventHandler, void*)
{
    return ChangeLoads(moduleGuid, false);
}

CSSM_RETURN CSSM_ModuleAttach(const CSSM_GUID* moduleGuid, const CSSM_VERSION* version,
                              const CSSM_API_MEMORY_FUNCS* memoryFuncs, uint32_t, CSSM_SERVICE_TYPE subserviceType,
                              CSSM_ATTACH_FLAGS, CSSM_KEY_HIERARCHY, CSSM_FUNC_NAME_ADDR*, uint32_t, const void*,
                              CSSM_MODULE_HANDLE_PTR newModuleHandle)
{
    if (version == nullptr || memoryFuncs == nullptr || newModuleHandle == nullptr)
        return CSSMERR_CSSM_INVALID_POINTER;
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Comes after the null checks, so a call with a null argument doesn't use up the pending
    // error, but before the module checks, so the error is returned even when nothing is loaded.
    if (state.failNextAttach != CSSM_OK) {
        const CSSM_RETURN error = state.failNextAttach;
        state.failNextAttach = CSSM_OK;
        return error;
    }
    unsigned* loads = nullptr;
    const CSSM_RETURN rc = ModuleLoads(state, moduleGuid, loads);
    if (rc != CSSM_OK)
        return rc;
    if (*loads == 0)
        return CSSMERR_CSSM_MODULE_NOT_LOADED;
    // The counter's address tells which module the GUID named, saving a second GUID compare.
    const bool isCl = loads == &state.clLoads;
    if (subserviceType != (isCl ? CSSM_SERVICE_CL : CSSM_SERVICE_CSP))
        return CSSMERR_CSSM_INVALID_SERVICE_MASK;
    *newModuleHandle = state.nextHandle++;
    // With the certificate library loaded, a first attach stores {1, true} and the next one {2,
    // true}; attaching leaves the load count unchanged.
    state.handles.insert({*newModuleHandle, isCl});
    return CSSM_OK;
}

CSSM_RETURN CSSM_ModuleDetach(CSSM_MODULE_HANDLE moduleHandle)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // At most one of the two erases removes an entry, so a sum of 0 means the handle isn't
    // attached. Load counts aren't consulted, so a handle can still be detached after its module's
    // last unload. After a terminate the set is empty and the same error results.
    if (state.handles.erase({moduleHandle, true}) + state.handles.erase({moduleHandle, false}) == 0)
        return CSSMERR_CSSM_INVALID_ADDIN_HANDLE;
    return CSSM_OK;
}

CSSM_RETURN CSSM_GetSubserviceUIDFromHandle(CSSM_MODULE_HANDLE moduleHandle, CSSM_SUBSERVICE_UID* subserviceUID)
{
    if (subserviceUID == nullptr)
        return CSSMERR_CSSM_INVALID_POINTER;
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const bool isCl = state.handles.count({moduleHandle, true}) != 0;
    // On failure the caller's record is left untouched; it is filled in only once the handle is
    // known.
    if (!isCl && state.handles.count({moduleHandle, false}) == 0)
        return CSSMERR_CSSM_INVALID_ADDIN_HANDLE;
    *subserviceUID = CSSM_SUBSERVICE_UID{isCl ? gGuidAppleX509CL : gGuidAppleCSP, CSSM_VERSION{2, 0}, 0,
                                         isCl ? CSSM_SERVICE_CL : CSSM_SERVICE_CSP};
    return CSSM_OK;
}

#ifdef HVX_TEST_HOOKS
HvxCssmState HvxCssmStateForTesting()
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // All four values are copied under one lock, so they describe the same moment.
    return HvxCssmState{state.initialised, state.clLoads, state.cspLoads,
                        static_cast<unsigned>(state.handles.size())};
}

void HvxCssmFailNextAttachForTesting(CSSM_RETURN error)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failNextAttach = error;
}

void HvxCssmResetForTesting()
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.initialised = false;
    state.clLoads = state.cspLoads = 0;
    state.handles.clear();
    // Also cancels a pending attach failure, which CSSM_Terminate leaves in place, so it can't
    // leak into the next test.
    state.failNextAttach = CSSM_OK;
}
#endif
