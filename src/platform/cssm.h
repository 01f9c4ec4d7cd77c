#pragma once
// Stand-in for the CSSM layer of the Security services: the data and OID
// records the policy calls take, the status codes and per-certificate status
// bits a trust evaluation reports (SecTrust.h), and the module start and stop
// calls. There are no modules on this platform: the module calls only count,
// so that starting and stopping pair up as they would with real ones.
#include <cstddef>
#include <cstdint>

typedef int32_t CSSM_RETURN;
typedef uint32_t CSSM_BOOL;
typedef size_t CSSM_SIZE;

struct CSSM_DATA {
    CSSM_SIZE Length;
    uint8_t* Data;
};
typedef CSSM_DATA CSSM_OID;

typedef uint32_t CSSM_CERT_TYPE;
enum : CSSM_CERT_TYPE {
    CSSM_CERT_X_509v3 = 3,
};

// Status codes. Those of the trust evaluation are listed with what they mean
// on this platform; the evaluator reports no others (an error it cannot
// classify is CSSMERR_TP_VERIFY_ACTION_FAILED, and a refusal).
enum : CSSM_RETURN {
    CSSM_OK = 0,
    CSSMERR_CSSM_INTERNAL_ERROR = (CSSM_RETURN)0x80010001,
    CSSMERR_CSSM_INVALID_POINTER = (CSSM_RETURN)0x80010004,
    CSSMERR_CSSM_NOT_INITIALIZED = (CSSM_RETURN)0x80010007,
    CSSMERR_CSSM_INVALID_ADDIN_HANDLE = (CSSM_RETURN)0x80010101,
    CSSMERR_CSSM_INVALID_GUID = (CSSM_RETURN)0x8001010C,
    CSSMERR_CSSM_MODULE_NOT_LOADED = (CSSM_RETURN)0x80010111,
    CSSMERR_CSSM_INVALID_SERVICE_MASK = (CSSM_RETURN)0x80010112,
    // A signature digest weaker than the minimum this platform accepts
    // (SHA-1, MD5).
    CSSMERR_CSP_INVALID_ALGORITHM = (CSSM_RETURN)0x80010802,
    // A key weaker than the minimum this platform accepts.
    CSSMERR_CSP_UNSUPPORTED_KEY_SIZE = (CSSM_RETURN)0x80010918,
    CSSMERR_TP_CERT_EXPIRED = (CSSM_RETURN)0x8001210A,
    CSSMERR_TP_CERT_NOT_VALID_YET = (CSSM_RETURN)0x8001210B,
    CSSMERR_TP_CERT_REVOKED = (CSSM_RETURN)0x8001210C,
    CSSMERR_TP_CERT_SUSPENDED = (CSSM_RETURN)0x8001210D,
    // The chain ends in a self-signed certificate that is no trusted anchor.
    CSSMERR_TP_INVALID_ANCHOR_CERT = (CSSM_RETURN)0x80012112,
    // A certificate of the chain is not a valid authority (basic constraints,
    // path length).
    CSSMERR_TP_INVALID_CERT_AUTHORITY = (CSSM_RETURN)0x80012116,
    // Any other error of the chain: a refusal.
    CSSMERR_TP_VERIFY_ACTION_FAILED = (CSSM_RETURN)0x80012118,
    // The chain could not be completed up to a trusted anchor.
    CSSMERR_TP_NOT_TRUSTED = (CSSM_RETURN)0x8001212A,
    CSSMERR_APPLETP_HOSTNAME_MISMATCH = (CSSM_RETURN)0x80012400,
    CSSMERR_APPLETP_INVALID_KEY_USAGE = (CSSM_RETURN)0x80012406,
    CSSMERR_APPLETP_INVALID_EXTENDED_KEY_USAGE = (CSSM_RETURN)0x80012407,
    // A certificate of the chain is among the distrusted ones.
    CSSMERR_APPLETP_TRUST_SETTING_DENY = (CSSM_RETURN)0x8001243A,
};

// Per-certificate status bits of a trust evaluation.
typedef uint32_t CSSM_TP_APPLE_CERT_STATUS;
enum : CSSM_TP_APPLE_CERT_STATUS {
    CSSM_CERT_STATUS_EXPIRED = 0x1,
    CSSM_CERT_STATUS_NOT_VALID_YET = 0x2,
    // The certificate was among those handed to the evaluation.
    CSSM_CERT_STATUS_IS_IN_INPUT_CERTS = 0x4,
    // The certificate is a trusted anchor.
    CSSM_CERT_STATUS_IS_IN_ANCHORS = 0x8,
    // The certificate is self-signed (trusted or not).
    CSSM_CERT_STATUS_IS_ROOT = 0x10,
};

// What a trust evaluation found about one certificate of the chain.
struct CSSM_TP_APPLE_EVIDENCE_INFO {
    CSSM_TP_APPLE_CERT_STATUS StatusBits;
    uint32_t NumStatusCodes;
    CSSM_RETURN* StatusCodes;
};

// Writes how + ": " + the code's text to standard error.
void cssmPerror(const char* how, CSSM_RETURN error);
// The code's text (a fixed string; "unknown error" for other codes).
const char* cssmErrorString(CSSM_RETURN error);

// The module layer.
struct CSSM_VERSION {
    uint32_t Major;
    uint32_t Minor;
};
struct CSSM_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef uint32_t CSSM_PRIVILEGE_SCOPE;
enum : CSSM_PRIVILEGE_SCOPE {
    CSSM_PRIVILEGE_SCOPE_NONE = 0,
    CSSM_PRIVILEGE_SCOPE_PROCESS = 1,
    CSSM_PRIVILEGE_SCOPE_THREAD = 2,
};
typedef uint32_t CSSM_KEY_HIERARCHY;
enum : CSSM_KEY_HIERARCHY {
    CSSM_KEY_HIERARCHY_NONE = 0,
};
typedef uint32_t CSSM_PVC_MODE;
typedef uint32_t CSSM_SERVICE_TYPE;
enum : CSSM_SERVICE_TYPE {
    CSSM_SERVICE_CSP = 0x2,
    CSSM_SERVICE_CL = 0x8,
};
typedef uint32_t CSSM_ATTACH_FLAGS;
typedef uintptr_t CSSM_MODULE_HANDLE;
typedef CSSM_MODULE_HANDLE* CSSM_MODULE_HANDLE_PTR;
typedef uint32_t CSSM_MODULE_EVENT;
typedef CSSM_RETURN (*CSSM_API_ModuleEventHandler)(const CSSM_GUID* moduleGuid, void* appNotifyCallbackCtx,
                                                    uint32_t subserviceId, CSSM_SERVICE_TYPE serviceType,
                                                    CSSM_MODULE_EVENT eventType);
struct CSSM_API_MEMORY_FUNCS {
    void* (*malloc_func)(CSSM_SIZE size, void* allocref);
    void (*free_func)(void* memblock, void* allocref);
    void* (*realloc_func)(void* memblock, CSSM_SIZE size, void* allocref);
    void* (*calloc_func)(uint32_t num, CSSM_SIZE size, void* allocref);
    void* AllocRef;
};
struct CSSM_FUNC_NAME_ADDR {
    char Name[68];
    void (*Address)();
};
struct CSSM_SUBSERVICE_UID {
    CSSM_GUID Guid;
    CSSM_VERSION Version;
    uint32_t SubserviceId;
    CSSM_SERVICE_TYPE SubserviceType;
};

// The two modules there are: the certificate library and the cryptographic
// service provider.
extern const CSSM_GUID gGuidAppleX509CL;
extern const CSSM_GUID gGuidAppleCSP;

// Initialises the layer; again while initialised it is a no-op. Null
// version or caller GUID: CSSMERR_CSSM_INVALID_POINTER.
CSSM_RETURN CSSM_Init(const CSSM_VERSION* version, CSSM_PRIVILEGE_SCOPE scope, const CSSM_GUID* callerGuid,
                      CSSM_KEY_HIERARCHY keyHierarchy, CSSM_PVC_MODE* pvcPolicy, const void* reserved);
// CSSMERR_CSSM_NOT_INITIALIZED when not initialised; otherwise the layer and
// every module are dropped.
CSSM_RETURN CSSM_Terminate();
// Loads (counts a load of) a known module; the layer must be initialised.
CSSM_RETURN CSSM_ModuleLoad(const CSSM_GUID* moduleGuid, CSSM_KEY_HIERARCHY keyHierarchy,
                            CSSM_API_ModuleEventHandler appNotifyCallback, void* appNotifyCallbackCtx);
// Drops one load; CSSMERR_CSSM_MODULE_NOT_LOADED when there is none.
CSSM_RETURN CSSM_ModuleUnload(const CSSM_GUID* moduleGuid, CSSM_API_ModuleEventHandler appNotifyCallback,
                              void* appNotifyCallbackCtx);
// A new handle of a loaded module. The service type must be the module's own.
CSSM_RETURN CSSM_ModuleAttach(const CSSM_GUID* moduleGuid, const CSSM_VERSION* version,
                              const CSSM_API_MEMORY_FUNCS* memoryFuncs, uint32_t subserviceId,
                              CSSM_SERVICE_TYPE subserviceType, CSSM_ATTACH_FLAGS attachFlags,
                              CSSM_KEY_HIERARCHY keyHierarchy, CSSM_FUNC_NAME_ADDR* functionTable,
                              uint32_t numFunctionTable, const void* reserved, CSSM_MODULE_HANDLE_PTR newModuleHandle);
// CSSMERR_CSSM_INVALID_ADDIN_HANDLE for a handle that is not attached (0 included).
CSSM_RETURN CSSM_ModuleDetach(CSSM_MODULE_HANDLE moduleHandle);
CSSM_RETURN CSSM_GetSubserviceUIDFromHandle(CSSM_MODULE_HANDLE moduleHandle, CSSM_SUBSERVICE_UID* subserviceUID);

#ifdef HVX_TEST_HOOKS
// Test build only: what the module layer holds now.
struct HvxCssmState {
    bool initialised;
    unsigned clLoads;
    unsigned cspLoads;
    unsigned attachedHandles;
};
HvxCssmState HvxCssmStateForTesting();
// Test build only: the next CSSM_ModuleAttach fails with error (0 clears).
void HvxCssmFailNextAttachForTesting(CSSM_RETURN error);
// Test build only: back to nothing initialised, loaded or attached.
void HvxCssmResetForTesting();
#endif
