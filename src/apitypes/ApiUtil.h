#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <hvx/foundation/LibraryExport.h>

// How an application attaches; decides the capabilities asked of the agent and
// the operating-mode bits.
enum ClientType : int32_t {
    CLIENT_TYPE_GUI = 0,
    CLIENT_TYPE_GUI_SBL = 1, // started before logon
    CLIENT_TYPE_CLI = 2,
    CLIENT_TYPE_MGMT = 3,    // management tunnel
};

// String helpers of the client API. No state; every operation is static.
class HVX_EXPORT ApiUtil {
public:
    virtual ~ApiUtil() = default;

    static const std::string EmptyString;

    // printf-style into 128 bytes: the result is cut to at most 127 characters.
    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // Empties target, then copies every pair of source.
    static void ApiStringMapCopy(const std::map<std::string, std::string>& source,
                                 std::map<std::string, std::string>& target);
    // Empties target, then appends every element of source in order.
    static void ApiStringListCopy(const std::list<std::string>& source, std::list<std::string>& target);
    static std::string getClientTypeStr(ClientType type);
};
