/*
 * Checks the counting that lets several users share one load of the CSSM modules. Starts raise the
 * count and stops lower it, and the module state is read back along the way to see whether it is
 * initialised and how many loads and attached handles remain. Stores take part through their
 * constructor and destructor. The counts are shared by the whole process, so they are reset before
 * and after each test.
 */
#include "crypto/CMacCertUtils.h"

#include <gtest/gtest.h>

#include <memory>

#include "crypto/CMacCertStore.h"
#include "crypto/CertResultCodes.h"

namespace {

class MacCertUtils : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        // Both sides are reset together, as a count kept by CMacCertUtils would not fit module
        // state that has just been cleared.
        CMacCertUtils::ResetForTesting();
        HvxCssmResetForTesting();
    }
    static std::unique_ptr<CMacCertStore> NewStore(long& rc)
    {
        rc = -1;
        return std::make_unique<CMacCertStore>(rc, "", CERT_STORE_MAC);
    }
};

TEST_F(MacCertUtils, StoresShareOneLoadOfTheCertificateLibrary)
{
    long rc = -1;
    auto first = NewStore(rc);
    ASSERT_EQ(rc, 0);
    auto second = NewStore(rc);
    ASSERT_EQ(rc, 0);
    HvxCssmState state = HvxCssmStateForTesting();
    EXPECT_TRUE(state.initialised);
    EXPECT_EQ(state.clLoads, 1u);
    EXPECT_EQ(state.attachedHandles, 1u);

    first.reset();
    state = HvxCssmStateForTesting();
    EXPECT_TRUE(state.initialised);
    EXPECT_EQ(state.clLoads, 1u);

    second.reset();
    state = HvxCssmStateForTesting();
    EXPECT_FALSE(state.initialised);
    EXPECT_EQ(state.clLoads, 0u);
    EXPECT_EQ(state.attachedHandles, 0u);
}

TEST_F(MacCertUtils, AStopWithoutAStartFailsAndCountsNothing)
{
    EXPECT_EQ(CMacCertUtils::ShutdownAPI(), CSSMERR_CSSM_INVALID_ADDIN_HANDLE);
    EXPECT_EQ(CMacCertUtils::ShutdownCrypto(), CSSMERR_CSSM_INVALID_ADDIN_HANDLE);
    // Starts and stops still pair up.
    ASSERT_EQ(CMacCertUtils::StartAPI(), CSSM_OK);
    ASSERT_EQ(CMacCertUtils::StartCrypto(), CSSM_OK);
    HvxCssmState state = HvxCssmStateForTesting();
    EXPECT_EQ(state.clLoads, 1u);
    EXPECT_EQ(state.cspLoads, 1u);
    // One handle for the certificate library and one for the crypto module make two.
    EXPECT_EQ(state.attachedHandles, 2u);
    EXPECT_EQ(CMacCertUtils::ShutdownAPI(), CSSM_OK);
    EXPECT_TRUE(HvxCssmStateForTesting().initialised);
    EXPECT_EQ(CMacCertUtils::ShutdownCrypto(), CSSM_OK);
    state = HvxCssmStateForTesting();
    EXPECT_FALSE(state.initialised);
    EXPECT_EQ(state.attachedHandles, 0u);
}

TEST_F(MacCertUtils, AFailedAttachLeavesTheModuleLoadedAndTheStoreUnstarted)
{
    HvxCssmFailNextAttachForTesting(CSSMERR_CSSM_INTERNAL_ERROR);
    EXPECT_EQ(CMacCertUtils::StartAPI(), CSSMERR_CSSM_INTERNAL_ERROR);
    HvxCssmState state = HvxCssmStateForTesting();
    EXPECT_TRUE(state.initialised);
    EXPECT_EQ(state.clLoads, 1u);
    EXPECT_EQ(state.attachedHandles, 0u);
    // The module's count did not move: the next start loads and attaches again.
    ASSERT_EQ(CMacCertUtils::StartAPI(), CSSM_OK);
    state = HvxCssmStateForTesting();
    // The failed start left its load behind, so this second load makes two while just one handle
    // is attached.
    EXPECT_EQ(state.clLoads, 2u);
    EXPECT_EQ(state.attachedHandles, 1u);
    ASSERT_EQ(CMacCertUtils::ShutdownAPI(), CSSM_OK);

    long rc = -1;
    // A store whose start failed does not stop the start of a store made after it.
    HvxCssmFailNextAttachForTesting(CSSMERR_CSSM_INTERNAL_ERROR);
    auto failed = NewStore(rc);
    EXPECT_EQ(rc, CERTSTORE_ERROR_PROVIDER_ERROR);
    auto kept = NewStore(rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(HvxCssmStateForTesting().attachedHandles, 1u);
    // failed holds no start of its own. If its destructor stopped one anyway, the handle count
    // would drop to 0 while kept still needs it.
    failed.reset();
    EXPECT_EQ(HvxCssmStateForTesting().attachedHandles, 1u);
    kept.reset();
    EXPECT_EQ(HvxCssmStateForTesting().attachedHandles, 0u);
}

} // namespace
