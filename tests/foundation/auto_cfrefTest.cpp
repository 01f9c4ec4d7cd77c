/*
 * Checks the reference counting of auto_cfref with a fake object that counts its references and
 * releases, so that a missing or doubled release shows up as a wrong number. Copying, assignment,
 * adoption and the traits parameter are covered.
 */
#include "foundation/auto_cfref.h"

#include <gtest/gtest.h>

namespace {

// A reference-counted stand-in object; CFRetain and CFRelease are found by
// argument-dependent lookup, as they will be for the platform's types.
struct FakeObject {
    // Starts with the creator's reference, which a holder takes over without a retain.
    int refs = 1;
    int releases = 0;
};
using FakeRef = FakeObject*;
void CFRetain(FakeRef ref) { ++ref->refs; }
void CFRelease(FakeRef ref)
{
    --ref->refs;
    ++ref->releases;
}

TEST(auto_cfrefTest, AdoptsRetainsOnCopyAndReleasesOnDestruction)
{
    FakeObject object;
    {
        auto_cfref<FakeRef> adopted(&object);
        EXPECT_EQ(object.refs, 1);
        {
            auto_cfref<FakeRef> copy(adopted);
            EXPECT_EQ(object.refs, 2);
            EXPECT_EQ(copy.get(), &object);
        }
        EXPECT_EQ(object.refs, 1);
    }
    EXPECT_EQ(object.refs, 0);
    EXPECT_EQ(object.releases, 2);
}

TEST(auto_cfrefTest, AssignmentSwapsReferences)
{
    FakeObject first, second;
    {
        auto_cfref<FakeRef> a(&first);
        auto_cfref<FakeRef> b(&second);
        // Takes second from 1 to 2 references and first from 1 to 0.
        a = b;
        EXPECT_EQ(first.refs, 0);
        EXPECT_EQ(second.refs, 2);
        const auto_cfref<FakeRef>& alias = a;
        // Self-assignment, reached through an alias, must leave the count at 2.
        a = alias;
        EXPECT_EQ(second.refs, 2);
    }
    EXPECT_EQ(second.refs, 0);
}

TEST(auto_cfrefTest, NullHolderCallsNothingAndAdoptFillsIt)
{
    FakeObject object;
    {
        auto_cfref<FakeRef> empty;
        EXPECT_EQ(empty.get(), nullptr);
        // A retain on the null reference would dereference it in CFRetain above.
        auto_cfref<FakeRef> copy(empty);
        empty.adopt(&object);
        EXPECT_EQ(object.refs, 1);
    }
    EXPECT_EQ(object.refs, 0);
    EXPECT_EQ(object.releases, 1);
}

// A reference type with no associated namespace names its functions through traits.
int g_voidReleases = 0;
struct VoidTraits {
    static void retain(const void*) {}
    static void release(const void*) { ++g_voidReleases; }
};

TEST(auto_cfrefTest, TraitsServePlainPointerTypes)
{
    int dummy = 0;
    { auto_cfref<const void*, VoidTraits> holder(&dummy); }
    EXPECT_EQ(g_voidReleases, 1);
}

} // namespace
