#pragma once
// <regex> for the project's code. GCC 12 reports a false maybe-uninitialized
// inside std::regex's own std::function members at -O1.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
