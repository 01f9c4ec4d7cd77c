/*
 * Checks the life cycle of CSSM modules: initialise, load, attach, then detach, unload and
 * terminate in the reverse order. Each step is also tried out of turn to pin down its error code,
 * and the counters from HvxCssmStateForTesting show that refused calls leave nothing behind. The
 * library's state is process-wide, so the fixture resets it around each test.
 */
#include "platform/cssm.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const CSSM_VERSION kVersion = {2, 0};
const CSSM_GUID kCaller = {0xFADE, 0, 0, {1, 2, 3, 4, 5, 6, 7, 0}};

void* Allocate(CSSM_SIZE size, void*) { return std::malloc(size); }
void Free(void* block, void*) { std::free(block); }
void* Reallocate(void* block, CSSM_SIZE size, void*) { return std::realloc(block, size); }
void* AllocateZeroed(uint32_t count, CSSM_SIZE size, void*) { return std::calloc(count, size); }
// Filled by position: malloc, free, realloc, calloc, then the context passed to each function as
// its last argument, unused here.
const CSSM_API_MEMORY_FUNCS kMemory = {Allocate, Free, Reallocate, AllocateZeroed, nullptr};

CSSM_RETURN Attach(const CSSM_GUID& module, CSSM_SERVICE_TYPE type, CSSM_MODULE_HANDLE& handle)
{
    return CSSM_ModuleAttach(&module, &kVersion, &kMemory, 0, type, 0, CSSM_KEY_HIERARCHY_NONE, nullptr, 0, nullptr,
                             &handle);
}

class CssmTest : public ::testing::Test {
protected:
    // Reset on both sides, because a test may stop at a failed ASSERT or end with a module still
    // loaded and attached.
    void SetUp() override { HvxCssmResetForTesting(); }
    void TearDown() override { HvxCssmResetForTesting(); }
};

TEST_F(CssmTest, ModulesLoadAttachAndGoAwayInPairs)
{
    CSSM_MODULE_HANDLE handle = 0;
    EXPECT_EQ(CSSM_ModuleLoad(&gGuidAppleX509CL, CSSM_KEY_HIERARCHY_NONE, nullptr, nullptr),
              CSSMERR_CSSM_NOT_INITIALIZED);
    ASSERT_EQ(CSSM_Init(&kVersion, CSSM_PRIVILEGE_SCOPE_PROCESS, &kCaller, CSSM_KEY_HIERARCHY_NONE, nullptr, nullptr),
              CSSM_OK);
    EXPECT_EQ(Attach(gGuidAppleX509CL, CSSM_SERVICE_CL, handle), CSSMERR_CSSM_MODULE_NOT_LOADED);
    ASSERT_EQ(CSSM_ModuleLoad(&gGuidAppleX509CL, CSSM_KEY_HIERARCHY_NONE, nullptr, nullptr), CSSM_OK);
    // The module is loaded but does not offer this service. The refusal does no harm: the right
    // service attaches next.
    EXPECT_EQ(Attach(gGuidAppleX509CL, CSSM_SERVICE_CSP, handle), CSSMERR_CSSM_INVALID_SERVICE_MASK);
    ASSERT_EQ(Attach(gGuidAppleX509CL, CSSM_SERVICE_CL, handle), CSSM_OK);
    CSSM_SUBSERVICE_UID uid{};
    EXPECT_EQ(CSSM_GetSubserviceUIDFromHandle(handle, &uid), CSSM_OK);
    EXPECT_EQ(uid.SubserviceType, CSSM_SERVICE_CL);
    HvxCssmState state = HvxCssmStateForTesting();
    EXPECT_TRUE(state.initialised);
    // One load and one handle: the refused attaches above added nothing.
    EXPECT_EQ(state.clLoads, 1u);
    EXPECT_EQ(state.attachedHandles, 1u);

    EXPECT_EQ(CSSM_ModuleDetach(handle), CSSM_OK);
    // A handle is good for one detach; the second try fails just as the never-issued handle 0
    // does.
    EXPECT_EQ(CSSM_ModuleDetach(handle), CSSMERR_CSSM_INVALID_ADDIN_HANDLE);
    EXPECT_EQ(CSSM_ModuleDetach(0), CSSMERR_CSSM_INVALID_ADDIN_HANDLE);
    EXPECT_EQ(CSSM_ModuleUnload(&gGuidAppleX509CL, nullptr, nullptr), CSSM_OK);
    // One load was paired with one unload, so the count is already zero.
    EXPECT_EQ(CSSM_ModuleUnload(&gGuidAppleX509CL, nullptr, nullptr), CSSMERR_CSSM_MODULE_NOT_LOADED);
    EXPECT_EQ(CSSM_Terminate(), CSSM_OK);
    EXPECT_EQ(CSSM_Terminate(), CSSMERR_CSSM_NOT_INITIALIZED);
    // The state is a snapshot, so it must be fetched again after the calls above.
    state = HvxCssmStateForTesting();
    EXPECT_FALSE(state.initialised);
    EXPECT_EQ(state.clLoads + state.cspLoads + state.attachedHandles, 0u);
}

TEST_F(CssmTest, AFailingAttachLeavesTheModuleLoaded)
{
    ASSERT_EQ(CSSM_Init(&kVersion, CSSM_PRIVILEGE_SCOPE_PROCESS, &kCaller, CSSM_KEY_HIERARCHY_NONE, nullptr, nullptr),
              CSSM_OK);
    ASSERT_EQ(CSSM_ModuleLoad(&gGuidAppleCSP, CSSM_KEY_HIERARCHY_NONE, nullptr, nullptr), CSSM_OK);
    // Arms a single failure: the next attach returns this code and the one after it works without
    // loading the module again.
    HvxCssmFailNextAttachForTesting(CSSMERR_CSSM_INTERNAL_ERROR);
    CSSM_MODULE_HANDLE handle = 0;
    EXPECT_EQ(Attach(gGuidAppleCSP, CSSM_SERVICE_CSP, handle), CSSMERR_CSSM_INTERNAL_ERROR);
    EXPECT_EQ(HvxCssmStateForTesting().cspLoads, 1u);
    EXPECT_EQ(HvxCssmStateForTesting().attachedHandles, 0u);
    EXPECT_EQ(Attach(gGuidAppleCSP, CSSM_SERVICE_CSP, handle), CSSM_OK);
}

} // namespace
