#pragma once
// The one public header of the planted library (see check_planted_hook.sh).
#define HVX_EXPORT __attribute__((visibility("default")))

class HVX_EXPORT Planted {
public:
    static int Value();
};
