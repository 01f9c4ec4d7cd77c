#pragma once
// What an application includes to use the library: the public client class
// and the types its callbacks and requests use. Call detach() first in your
// client's destructor: once it returns no callback runs. What attach() returns
// and how long it blocks, on which threads callbacks run and what they may
// call, and what the library does while the agent service is away: see the
// comments of ClientIfc in api/ClientIfc.h. examples/state-monitor in the
// source tree is a complete small application.
#include "api/ApiUtil.h"
#include "api/ClientIfc.h"
#include "api/ConnectPromptInfo.h"
#include "api/PromptEntry.h"
#include "api/ProtocolInfo.h"
#include "api/VPNStats.h"
#include "config/Preference.h"
#include "config/PreferenceInfo.h"
#include "connect/CAHSSettings.h"
