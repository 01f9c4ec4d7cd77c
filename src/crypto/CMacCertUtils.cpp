/*
 * Brings the CSSM layer and two of its modules up on the first start and down on the last stop.
 * The public calls pass through thin wrappers to startModule or shutdownModule, which get the
 * module's counter, handle and description. A module's first start takes one count on the layer
 * and its last stop gives it back, so with both modules running the layer's count is 2, however
 * often each was started. Load, attach, detach and unload all run with the lock held.
 */
#include "crypto/CMacCertUtils.h"

#include <cstdlib>

#include "foundation/CAppLog.h"

CManualLock CMacCertUtils::sm_staticDataLock(500);
unsigned int CMacCertUtils::sm_uiCSSMCount = 0;
unsigned int CMacCertUtils::sm_uiCLHandleCount = 0;
CSSM_MODULE_HANDLE CMacCertUtils::sm_hCL = 0;
unsigned int CMacCertUtils::sm_uiCSPHandleCount = 0;
CSSM_MODULE_HANDLE CMacCertUtils::sm_hCSP = 0;
const CSSM_VERSION CMacCertUtils::sm_cssmVers = {2, 0};
const CSSM_GUID CMacCertUtils::sm_cssmGuid = {0x0000FADE, 0x0000, 0x0000, {1, 2, 3, 4, 5, 6, 7, 0}};
// The trailing null is the reference value passed back to the four functions as their last
// argument, which they ignore.
const CSSM_API_MEMORY_FUNCS CMacCertUtils::sm_memFuncs = {AppMalloc, AppFree, AppRealloc, AppCalloc, nullptr};
const CMacCertUtils::Module CMacCertUtils::kCertificateLibrary = {
    gGuidAppleX509CL, CSSM_SERVICE_CL, "CSSM_ModuleLoad(AppleCL)", "CSSM_ModuleAttach(AppleCL)",
    "CSSM_GetSubserviceUIDFromHandle(AppleCL)", "CSSM_ModuleDetach"};
const CMacCertUtils::Module CMacCertUtils::kServiceProvider = {
    gGuidAppleCSP, CSSM_SERVICE_CSP, "CSSM_ModuleLoad", "CSSM_ModuleAttach", nullptr, "CSSM_ModuleUnload"};

CSSM_RETURN CMacCertUtils::StartAPI() { return startCL(); }

CSSM_RETURN CMacCertUtils::ShutdownAPI() { return shutdownCL(); }

CSSM_RETURN CMacCertUtils::StartCrypto() { return startCSP(); }

CSSM_RETURN CMacCertUtils::ShutdownCrypto() { return shutdownCSP(); }

void* CMacCertUtils::AppMalloc(CSSM_SIZE size, void*) { return std::malloc(size); }

void CMacCertUtils::AppFree(void* pointer, void*)
{
    if (pointer != nullptr)
        std::free(pointer);
}

void* CMacCertUtils::AppRealloc(void* pointer, CSSM_SIZE size, void*) { return std::realloc(pointer, size); }

void* CMacCertUtils::AppCalloc(uint32_t count, CSSM_SIZE size, void*) { return std::calloc(count, size); }

CSSM_RETURN CMacCertUtils::startCSSM()
{
    CManualLockGuard guard(sm_staticDataLock);
    if (sm_uiCSSMCount > 0) {
        ++sm_uiCSSMCount;
        return CSSM_OK;
    }
    CSSM_PVC_MODE policy = 0;
    const CSSM_RETURN rc =
        CSSM_Init(&sm_cssmVers, CSSM_PRIVILEGE_SCOPE_PROCESS, &sm_cssmGuid, CSSM_KEY_HIERARCHY_NONE, &policy, nullptr);
    if (rc != CSSM_OK) {
        HVX_LOG_ERROR("CSSM_Init", rc);
        return rc;
    }
    ++sm_uiCSSMCount;
    return CSSM_OK;
}

CSSM_RETURN CMacCertUtils::shutdownCSSM()
{
    CManualLockGuard guard(sm_staticDataLock);
    // At 2 the count drops to 1 and the layer stays up; at 1 the call goes on to CSSM_Terminate.
    if (sm_uiCSSMCount > 1) {
        --sm_uiCSSMCount;
        return CSSM_OK;
    }
    const CSSM_RETURN rc = CSSM_Terminate();
    if (rc != CSSM_OK) {
        HVX_LOG_ERROR("CSSM_Terminate", rc);
        return rc;
    }
    // A stop without a start must not wrap the count round.
    if (sm_uiCSSMCount > 0)
        --sm_uiCSSMCount;
    return CSSM_OK;
}

CSSM_RETURN CMacCertUtils::startCL()
{
    return startModule(sm_uiCLHandleCount, sm_hCL, kCertificateLibrary);
}

CSSM_RETURN CMacCertUtils::shutdownCL()
{
    return shutdownModule(sm_uiCLHandleCount, sm_hCL, kCertificateLibrary);
}

CSSM_RETURN CMacCertUtils::startCSP()
{
    return startModule(sm_uiCSPHandleCount, sm_hCSP, kServiceProvider);
}

CSSM_RETURN CMacCertUtils::shutdownCSP()
{
    return shutdownModule(sm_uiCSPHandleCount, sm_hCSP, kServiceProvider);
}

// The order is fixed: a module can be loaded only into an initialised layer and attached only once
// loaded. The count goes up last, so after a failure at any step it is still 0 and the next start
// runs the whole sequence again.
CSSM_RETURN CMacCertUtils::startModule(unsigned int& count, CSSM_MODULE_HANDLE& handle, const Module& module)
{
    CManualLockGuard guard(sm_staticDataLock);
    if (count > 0) {
        ++count;
        return CSSM_OK;
    }
    CSSM_RETURN rc = startCSSM();
    if (rc != CSSM_OK) {
        HVX_LOG_ERROR("startCSSM", rc);
        return rc;
    }
    rc = CSSM_ModuleLoad(&module.guid, CSSM_KEY_HIERARCHY_NONE, nullptr, nullptr);
    if (rc != CSSM_OK) {
        HVX_LOG_ERROR(module.loadName, rc);
        return rc;
    }
    // Fills in the handle that later detaches the module. Memory the module allocates for its
    // callers comes from sm_memFuncs.
    rc = CSSM_ModuleAttach(&module.guid, &sm_cssmVers, &sm_memFuncs, 0, module.serviceType, 0,
                           CSSM_KEY_HIERARCHY_NONE, nullptr, 0, nullptr, &handle);
    if (rc != CSSM_OK) {
        HVX_LOG_ERROR(module.attachName, rc);
        return rc;
    }
    // A null name means that this module's start ends with the attach.
    if (module.subserviceName != nullptr) {
        CSSM_SUBSERVICE_UID subservice;
        rc = CSSM_GetSubserviceUIDFromHandle(handle, &subservice);
        if (rc != CSSM_OK) {
            HVX_LOG_ERROR(module.subserviceName, rc);
            return rc;
        }
    }
    ++count;
    return CSSM_OK;
}

// Undoes startModule in reverse: detach, unload, then the layer. After three starts, two stops
// only lower the count to 2 and then 1, and the third takes the module down.
CSSM_RETURN CMacCertUtils::shutdownModule(unsigned int& count, CSSM_MODULE_HANDLE& handle, const Module& module)
{
    CManualLockGuard guard(sm_staticDataLock);
    if (count >= 2) {
        --count;
        return CSSM_OK;
    }
    CSSM_RETURN rc = CSSM_ModuleDetach(handle);
    if (rc != CSSM_OK) {
        HVX_LOG_ERROR(module.detachName, rc);
        return rc;
    }
    handle = 0;
    rc = CSSM_ModuleUnload(&module.guid, nullptr, nullptr);
    if (rc != CSSM_OK) {
        HVX_LOG_ERROR("CSSM_ModuleUnload", rc);
        return rc;
    }
    rc = shutdownCSSM();
    if (rc != CSSM_OK) {
        HVX_LOG_ERROR("shutdownCSSM", rc);
        return rc;
    }
    if (count > 0)
        --count;
    return CSSM_OK;
}

#ifdef HVX_TEST_HOOKS
// Only forgets the counts and handles; nothing is detached, unloaded or terminated.
void CMacCertUtils::ResetForTesting()
{
    CManualLockGuard guard(sm_staticDataLock);
    sm_uiCSSMCount = sm_uiCLHandleCount = sm_uiCSPHandleCount = 0;
    sm_hCL = sm_hCSP = 0;
}
#endif
