/*
 * Routes the library's printf-style messages to CAppLog. scep_log packs its arguments and log_px
 * maps the kind to an importance letter and a word, formats the text and passes it on. The level
 * set by the first scep_logging_set call decides whether callers prepare debug details.
 */
#include "crypto/scep/scep_logging.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <atomic>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

namespace {
// The process-wide log context of "libscep": made once, never torn down.
std::atomic<bool> g_contextExists{false};
// A bit mask tested against SCEP_LOG_DEBUG; it has no influence on errors, warnings and infos.
std::atomic<int> g_level{0};
// OpenSSL's reason for an algorithm that FIPS mode refuses.
constexpr int kFipsRefusedReason = 166;
} // namespace

// The exchange succeeds for one caller, even among threads; later calls leave the level alone and
// still report 3.
int scep_logging_set(int level, FILE*)
{
    bool expected = false;
    if (g_contextExists.compare_exchange_strong(expected, true))
        g_level.store(level);
    return 3;
}

int scep_logging_unset() { return 3; }

int scep_logging_file_set(FILE*) { return 3; }

bool scep_logging_debug_enabled() { return g_contextExists.load() && (g_level.load() & SCEP_LOG_DEBUG) != 0; }

void scep_log(int kind, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_px("scep_log", __FILE__, __LINE__, kind, format, args);
    va_end(args);
}

void log_px(const char* function, const char* file, unsigned line, int kind, const char* format, va_list args)
{
    Logging::DebugImportance importance = 'I';
    const char* kindText = "Unknown";
    switch (kind) {
    case SCEP_LOG_ERROR:
        importance = 'E';
        kindText = "Error";
        break;
    case SCEP_LOG_WARNING:
        importance = 'W';
        kindText = "Warn";
        break;
    case SCEP_LOG_INFO:
        kindText = "Info";
        break;
    case SCEP_LOG_DEBUG:
        return;
    default:
        break;
    }
    char text[1024];
    std::memset(text, 0, sizeof(text));
    safe_vsnprintfA(text, sizeof(text), format, args);
    // The finished text goes in as an argument, so percent signs in it are not read as format
    // directives again.
    CAppLog::LogDebugMessage(function, file, line, importance, "%s : %s", kindText, text);
}

void scep_log_openssl_err()
{
    // Peeking leaves the error queued, so ERR_print_errors below can still print it; that call
    // then empties the queue.
    if (ERR_GET_REASON(ERR_peek_error()) == kFipsRefusedReason)
        scep_log(SCEP_LOG_ERROR,
                 "Certificate enrollment required an algorithm not supported in FIPS mode. This error usually "
                 "indicates a non-FIPS compliant ceriticate authority is being used(e.g. MS 2000 CA).");
    if (!scep_logging_debug_enabled())
        return;
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr)
        return;
    ERR_print_errors(memory);
    char* text = nullptr;
    const long length = BIO_get_mem_data(memory, &text);
    if (length > 0)
        scep_log(SCEP_LOG_DEBUG, "openssl errors: %.*s\n", static_cast<int>(length), text);
    BIO_free(memory);
}
