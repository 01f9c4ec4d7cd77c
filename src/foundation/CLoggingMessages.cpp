#include "foundation/CLoggingMessages.h"

#include <iterator>

namespace {
// Sets 0, 101, 201 and 301: the generic records of the logging front end.
const LoggingMessage kGeneric[] = {
    {"MID_UNKNOWN", 5, "%s"},
    {"MID_DEBUG_MESSAGE", 7, "Function: %s\nFile: %s\nLine: %d\n%s"},
    {"MID_DEBUG_RETURN_CODE", 7,
     "Function: %s\nFile: %s\nLine: %d\nInvoked Function: %s\nReturn Code: %d (0x%.8X)\nDescription: %s\n%s"},
    {"MID_VERBOSE_MESSAGE", 7, "[CLL=%d][%s] %s:%d(%s) %s"},
};

const LoggingMessageSet kSets[] = {
    {kGeneric, 0, std::size(kGeneric)},
};

const LoggingMessage kUnknown = {"UNKNOWN", 7, ""};
} // namespace

const LoggingMessage& CLoggingMessages::GetMessage(Logging::MessageID id)
{
    for (const LoggingMessageSet& set : kSets) {
        if (id >= set.firstId && id - set.firstId < set.count)
            return set.entries[id - set.firstId];
    }
    return kUnknown;
}

const LoggingMessageSet* CLoggingMessages::GetSets(size_t& count)
{
    count = std::size(kSets);
    return kSets;
}
