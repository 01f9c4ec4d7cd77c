#pragma once
// The record the posture module hands to its progress callback, and the
// callback's shape. The module is built apart from us, so this stays plain C.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QDK_STATE_TEXT_SIZE 1024

typedef struct qdk_state {
    int32_t state;
    int32_t messageType; // 1 error, 2 warning, 4 information, 16 status
    char text[QDK_STATE_TEXT_SIZE];
} qdk_state;

typedef void (*qdk_state_cb)(void* context, qdk_state* state);

#ifdef __cplusplus
}
#endif
