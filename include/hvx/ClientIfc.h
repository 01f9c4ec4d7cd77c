#pragma once
// What an application includes to use the library: the public client class
// and the types its callbacks and requests use. Call detach() first in your
// client's destructor: once it returns no callback runs. What attach() and its
// arguments mean, how long it blocks, how to answer the login, on which
// threads callbacks run and what they may call, and what the library does
// while the agent service is away: see the comments of ClientIfc in
// <hvx/api/ClientIfc.h>. examples/state-monitor and examples/login in the
// source tree are complete small applications.
#include <hvx/api/ApiUtil.h>
#include <hvx/api/ClientIfc.h>
#include <hvx/api/ConnectPromptInfo.h>
#include <hvx/api/PromptEntry.h>
#include <hvx/api/ProtocolInfo.h>
#include <hvx/api/VPNStats.h>
#include <hvx/config/Preference.h>
#include <hvx/config/PreferenceInfo.h>
#include <hvx/connect/CAHSSettings.h>
