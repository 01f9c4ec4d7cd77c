#pragma once
// The descriptor owner lives in platform, so the stand-ins below foundation share it.
#include "platform/CScopedFd.h"
