#include "planted.h"

namespace {
int g_value = 1;
} // namespace

int Planted::Value() { return g_value; }

#ifdef PLANT_HOOK
// Hidden, as every seam of the library is: only the whole symbol table shows it.
__attribute__((visibility("hidden"))) void SetValueForTesting(int value) { g_value = value; }
#endif
