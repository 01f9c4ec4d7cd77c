#pragma once
// Process-wide, counted start and stop of the platform's certificate service
// layer and of its certificate library and cryptographic service provider
// modules. The first start of a module brings the layer up for it, the last
// stop takes it down again, so every keychain store can pair its own start
// and stop. Results are the layer's own codes, 0 on success.
#include <cstdint>

#include "foundation/CManualLock.h"
#include "platform/cssm.h"

class CMacCertUtils {
public:
    static CSSM_RETURN StartAPI();
    static CSSM_RETURN ShutdownAPI();
    static CSSM_RETURN StartCrypto();
    static CSSM_RETURN ShutdownCrypto();

    // The memory functions handed to the modules; reference is not used.
    static void* AppMalloc(CSSM_SIZE size, void* reference);
    static void AppFree(void* pointer, void* reference);
    static void* AppRealloc(void* pointer, CSSM_SIZE size, void* reference);
    static void* AppCalloc(uint32_t count, CSSM_SIZE size, void* reference);

#ifdef HVX_TEST_HOOKS
    // Test build only: every count back to 0, no handle held.
    static void ResetForTesting();
#endif

private:
    // What differs between the two modules: which one, and the names their
    // failures are logged under (no subservice read when null).
    struct Module {
        const CSSM_GUID& guid;
        CSSM_SERVICE_TYPE serviceType;
        const char* loadName;
        const char* attachName;
        const char* subserviceName;
        const char* detachName;
    };
    static const Module kCertificateLibrary;
    static const Module kServiceProvider;

    static CSSM_RETURN startModule(unsigned int& count, CSSM_MODULE_HANDLE& handle, const Module& module);
    static CSSM_RETURN shutdownModule(unsigned int& count, CSSM_MODULE_HANDLE& handle, const Module& module);
    static CSSM_RETURN startCSSM();
    static CSSM_RETURN shutdownCSSM();
    static CSSM_RETURN startCL();
    static CSSM_RETURN shutdownCL();
    static CSSM_RETURN startCSP();
    static CSSM_RETURN shutdownCSP();

    // Guards everything below; recursive, so the module functions can start
    // and stop the layer while they hold it.
    static CManualLock sm_staticDataLock;
    static unsigned int sm_uiCSSMCount;
    static unsigned int sm_uiCLHandleCount;
    static CSSM_MODULE_HANDLE sm_hCL;
    static unsigned int sm_uiCSPHandleCount;
    static CSSM_MODULE_HANDLE sm_hCSP;
    static const CSSM_VERSION sm_cssmVers;
    static const CSSM_GUID sm_cssmGuid;
    static const CSSM_API_MEMORY_FUNCS sm_memFuncs;
};
