#pragma once
#include "config/PreferenceInfoBase.h"

// The preference set every caller holds; the application receives copies.
class PreferenceInfo : public PreferenceInfoBase {
public:
    PreferenceInfo() = default;
    PreferenceInfo(const PreferenceInfo& other) : PreferenceInfoBase(other) {}
    explicit PreferenceInfo(const PreferenceInfoBase& other) : PreferenceInfoBase(other) {}
    ~PreferenceInfo() override = default;
};
