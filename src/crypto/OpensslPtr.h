#pragma once
// The OpenSSL holders live with the platform layer, which uses them too.
#include "platform/OpensslPtr.h"
