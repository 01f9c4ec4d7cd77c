/*
 * Passes the default submit button name on to the base class.
 */
#include "apitypes/ConnectPromptInfo.h"

#include <utility>

ConnectPromptInfo::ConnectPromptInfo(std::string defaultSubmitName)
    : ConnectPromptInfoBase(std::move(defaultSubmitName))
{
}
