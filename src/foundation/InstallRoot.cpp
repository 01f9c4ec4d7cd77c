/*
 * Keeps the install root in one function-local static, built at first use, so static initialisers
 * elsewhere can read it.
 */
#include "foundation/InstallRoot.h"

namespace {
std::string& Root()
{
    static std::string root = "/opt/veltrane/halvex";
    return root;
}
} // namespace

const std::string& HvxInstallRoot() { return Root(); }

#ifdef HVX_TEST_HOOKS
void HvxSetInstallRootForTesting(const std::string& root)
{
    Root() = root.empty() ? std::string("/opt/veltrane/halvex") : root;
}
#endif
