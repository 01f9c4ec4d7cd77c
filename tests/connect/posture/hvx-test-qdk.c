/* A posture module for tests: the five entry points, each call, argument and
 * callback appended as one line to the file named by HVX_QDK_RECORD. The
 * results of qdk_init, qdk_prelogin and qdk_run come from HVX_QDK_INIT_RC,
 * HVX_QDK_PRELOGIN_RC and HVX_QDK_RUN_RC (default 0). A successful run reports
 * a scanning state at once and, from its own thread, a finished state after
 * HVX_QDK_SCAN_MS (default 300) milliseconds. Built
 * with HVX_QDK_WITHOUT_RUN it lacks qdk_run. qdk_init writes what the
 * module was loaded from (the target of a descriptor path) to the file named
 * by HVX_QDK_WHERE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "connect/QdkState.h"

#define EXPORT __attribute__((visibility("default")))

static void* g_context;
static qdk_state_cb g_callback;
static pthread_t g_thread;
static int g_threadRunning;
static pthread_mutex_t g_recordLock = PTHREAD_MUTEX_INITIALIZER;

static void record(const char* line)
{
    const char* path = getenv("HVX_QDK_RECORD");
    if (path == NULL)
        return;
    pthread_mutex_lock(&g_recordLock);
    FILE* file = fopen(path, "a");
    if (file != NULL) {
        fprintf(file, "%s\n", line);
        fclose(file);
    }
    pthread_mutex_unlock(&g_recordLock);
}

static int result_of(const char* name)
{
    const char* text = getenv(name);
    return text != NULL ? atoi(text) : 0;
}

static void report(int state, int type, const char* text)
{
    qdk_state message;
    char line[64];
    memset(&message, 0, sizeof(message));
    message.state = state;
    message.messageType = type;
    snprintf(message.text, sizeof(message.text), "%s", text);
    if (g_callback != NULL)
        g_callback(g_context, &message);
    snprintf(line, sizeof(line), "cb %d %d", state, type);
    record(line);
}

static void record_where(void)
{
    const char* where = getenv("HVX_QDK_WHERE");
    Dl_info self;
    char target[4096];
    if (where == NULL || dladdr((void*)&record_where, &self) == 0 || self.dli_fname == NULL)
        return;
    const ssize_t length = readlink(self.dli_fname, target, sizeof(target) - 1);
    FILE* file = fopen(where, "w");
    if (file == NULL)
        return;
    if (length > 0) {
        target[length] = '\0';
        fputs(target, file);
    } else {
        fputs(self.dli_fname, file);
    }
    fclose(file);
}

EXPORT int qdk_init(void)
{
    record_where();
    record("init");
    g_context = NULL;
    g_callback = NULL;
    return result_of("HVX_QDK_INIT_RC");
}

EXPORT int qdk_setarg(int id, void* value)
{
    char line[4096];
    if (id == 45) {
        g_context = value;
        snprintf(line, sizeof(line), "arg 45 %s", value != NULL ? "context" : "null");
    } else if (id == 30) {
        g_callback = (qdk_state_cb)value;
        snprintf(line, sizeof(line), "arg 30 %s", value != NULL ? "callback" : "null");
    } else {
        snprintf(line, sizeof(line), "arg %d %s", id, value != NULL ? (const char*)value : "(null)");
    }
    record(line);
    return 0;
}

EXPORT int qdk_prelogin(void)
{
    record("prelogin");
    return result_of("HVX_QDK_PRELOGIN_RC");
}

static void* finish_scan(void* unused)
{
    const char* text = getenv("HVX_QDK_SCAN_MS");
    const long ms = text != NULL ? atol(text) : 300;
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
    (void)unused;
    nanosleep(&pause, NULL);
    report(1, 16, "Scan complete");
    return NULL;
}

#ifndef HVX_QDK_WITHOUT_RUN
EXPORT int qdk_run(void)
{
    const int rc = result_of("HVX_QDK_RUN_RC");
    record("run");
    if (rc != 0)
        return rc;
    report(3, 4, "Scanning the endpoint");
    g_threadRunning = pthread_create(&g_thread, NULL, finish_scan, NULL) == 0;
    return 0;
}
#endif

EXPORT void qdk_free(void)
{
    if (g_threadRunning) {
        pthread_join(g_thread, NULL);
        g_threadRunning = 0;
    }
    record("free");
}
