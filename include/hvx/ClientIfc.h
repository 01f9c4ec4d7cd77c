#pragma once
// What an application includes to use the library: the public client class
// and the types its callbacks and requests use. Call detach() first in your
// client's destructor: once it returns no callback runs (see ClientIfc).
#include "api/ApiUtil.h"
#include "api/ClientIfc.h"
#include "api/ConnectPromptInfo.h"
#include "api/PromptEntry.h"
#include "api/ProtocolInfo.h"
#include "api/VPNStats.h"
#include "config/Preference.h"
#include "config/PreferenceInfo.h"
