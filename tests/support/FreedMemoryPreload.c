/* A freed-memory probe for whole processes, loaded with LD_PRELOAD: every
 * block given back through free, realloc or operator delete is searched for
 * the patterns of HVX_PROBE_PATTERNS (separated by ',') before it goes, and
 * each find is appended to the file HVX_PROBE_REPORT as one line: the
 * pattern's index, the block's size and the return addresses of the release.
 * Nothing here allocates, so it works under any allocator, the sanitizers'
 * included (they need ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_PATTERNS 8
#define MAX_PATTERN_LENGTH 256

static char g_patterns[MAX_PATTERNS][MAX_PATTERN_LENGTH];
static size_t g_lengths[MAX_PATTERNS];
static size_t g_count;
static int g_report = -1;
/* Initial-exec: reached without __tls_get_addr, which the sanitizers wrap
 * and which is not usable while they start. */
#define PROBE_TLS __thread __attribute__((tls_model("initial-exec")))
static PROBE_TLS int t_inside;

typedef void (*FreeFn)(void*);
typedef void* (*ReallocFn)(void*, size_t);
typedef void (*DeleteFn)(void*);
typedef void (*SizedDeleteFn)(void*, size_t);

static FreeFn g_free;
static ReallocFn g_realloc;
static DeleteFn g_delete, g_deleteArray;
static SizedDeleteFn g_sizedDelete, g_sizedDeleteArray;

static void* Next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The next definitions are looked up once, here: the sanitizers have started
 * by now (they run before any constructor), and a lookup inside free itself
 * would free on its way. A release before this point (libraries started
 * before this one) is not made at all, so a sanitizer run with the probe
 * needs detect_leaks=0. */
__attribute__((constructor)) static void ProbeStart(void)
{
    g_realloc = (ReallocFn)Next("realloc");
    g_delete = (DeleteFn)Next("_ZdlPv");
    g_deleteArray = (DeleteFn)Next("_ZdaPv");
    g_sizedDelete = (SizedDeleteFn)Next("_ZdlPvm");
    g_sizedDeleteArray = (SizedDeleteFn)Next("_ZdaPvm");
    g_free = (FreeFn)Next("free");
    const char* patterns = getenv("HVX_PROBE_PATTERNS");
    const char* report = getenv("HVX_PROBE_REPORT");
    if (patterns == NULL || report == NULL)
        return;
    while (*patterns != '\0' && g_count < MAX_PATTERNS) {
        const char* end = strchr(patterns, ',');
        const size_t length = end != NULL ? (size_t)(end - patterns) : strlen(patterns);
        if (length >= 4 && length < MAX_PATTERN_LENGTH) {
            memcpy(g_patterns[g_count], patterns, length);
            g_lengths[g_count++] = length;
        }
        patterns += length + (end != NULL ? 1 : 0);
    }
    g_report = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

static void WriteNumber(char* line, size_t* at, size_t size, unsigned long value, int base)
{
    char digits[32];
    size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % (unsigned)base];
        value /= (unsigned)base;
    } while (value != 0 && n < sizeof(digits));
    while (n > 0 && *at + 1 < size)
        line[(*at)++] = digits[--n];
}

static void Inspect(void* block, size_t size)
{
    if (block == NULL || g_report < 0 || g_count == 0 || t_inside)
        return;
    t_inside = 1;
    if (size == 0)
        size = malloc_usable_size(block);
    for (size_t i = 0; i < g_count; ++i) {
        if (size < g_lengths[i] || memmem(block, size, g_patterns[i], g_lengths[i]) == NULL)
            continue;
        char line[1024];
        size_t at = 0;
        WriteNumber(line, &at, sizeof(line), i, 10);
        line[at++] = ' ';
        WriteNumber(line, &at, sizeof(line), size, 10);
        void* frames[16];
        const int depth = backtrace(frames, 16);
        for (int f = 1; f < depth && at + 20 < sizeof(line); ++f) {
            line[at++] = ' ';
            Dl_info info;
            if (dladdr(frames[f], &info) != 0 && info.dli_fbase != NULL) {
                /* Offsets into their objects, so addr2line can name them. */
                const char* name = info.dli_fname != NULL ? strrchr(info.dli_fname, '/') : NULL;
                name = name != NULL ? name + 1 : "?";
                for (size_t k = 0; name[k] != '\0' && k < 40 && at + 20 < sizeof(line); ++k)
                    line[at++] = name[k];
                line[at++] = '+';
                WriteNumber(line, &at, sizeof(line),
                            (unsigned long)((char*)frames[f] - (char*)info.dli_fbase), 16);
            } else {
                WriteNumber(line, &at, sizeof(line), (unsigned long)frames[f], 16);
            }
        }
        line[at++] = '\n';
        if (write(g_report, line, at) < 0) {
            /* Nothing to do: the probe must not fail the process. */
        }
    }
    t_inside = 0;
}

void free(void* block)
{
    if (g_free == NULL)
        return;
    Inspect(block, 0);
    g_free(block);
}

void* realloc(void* block, size_t size)
{
    if (g_realloc == NULL)
        return NULL;
    /* A block that moves is freed with its old contents: look at them first. */
    if (block != NULL && size > malloc_usable_size(block))
        Inspect(block, 0);
    return g_realloc(block, size);
}

void _ZdlPv(void* block)
{
    if (g_delete == NULL)
        return;
    Inspect(block, 0);
    g_delete(block);
}

void _ZdaPv(void* block)
{
    if (g_deleteArray == NULL)
        return;
    Inspect(block, 0);
    g_deleteArray(block);
}

void _ZdlPvm(void* block, size_t size)
{
    if (g_sizedDelete == NULL)
        return;
    Inspect(block, 0);
    g_sizedDelete(block, size);
}

void _ZdaPvm(void* block, size_t size)
{
    if (g_sizedDeleteArray == NULL)
        return;
    Inspect(block, 0);
    g_sizedDeleteArray(block, size);
}
