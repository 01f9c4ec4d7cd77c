#pragma once
// The SCEP library's logging: every message goes to the application log
// through log_px; the level only switches the debug descriptions on.
#include <cstdarg>
#include <cstdio>

constexpr int SCEP_LOG_ERROR = 1;
constexpr int SCEP_LOG_WARNING = 2;
constexpr int SCEP_LOG_INFO = 4;
constexpr int SCEP_LOG_DEBUG = 8;

// Creates the log context once; later calls change nothing. Always 3.
int scep_logging_set(int level, FILE* file);
int scep_logging_unset();
int scep_logging_file_set(FILE* file);
// True when the context exists and its level has the debug bit.
bool scep_logging_debug_enabled();

void scep_log(int kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The sink into the application log.
void log_px(const char* function, const char* file, unsigned line, int kind, const char* format, va_list args)
    __attribute__((format(printf, 5, 0)));
// Explains OpenSSL's FIPS refusal and, at debug level, logs and empties the error queue.
void scep_log_openssl_err();
