#pragma once
// Applications include the API's value types from here; they live below the
// layers that hold them.
#include <hvx/apitypes/ConnectPromptInfoBase.h>
