#pragma once
#include <hvx/config/PreferenceInfoBase.h>
#include <hvx/foundation/LibraryExport.h>

// The preference set every caller holds; the application receives copies.
class HVX_EXPORT PreferenceInfo : public PreferenceInfoBase {
public:
    PreferenceInfo() = default;
    PreferenceInfo(const PreferenceInfo& other) : PreferenceInfoBase(other) {}
    explicit PreferenceInfo(const PreferenceInfoBase& other) : PreferenceInfoBase(other) {}
    ~PreferenceInfo() override = default;
};
