#pragma once
// Stand-in for opening a URL with the desktop's default browser: the
// freedesktop opener, handed the URL as one argument.

constexpr const char* kUrlOpenerDirectory = "/usr/bin";
constexpr const char* kUrlOpenerProgram = "xdg-open";

// True only for an http or https URL with a host: the opener would also start file and
// custom-scheme handlers, so nothing else is handed to it.
bool url_opener_accepts(const char* url);
