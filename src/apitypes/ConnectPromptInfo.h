#pragma once
#include <string>

#include <hvx/apitypes/ConnectPromptInfoBase.h>
#include <hvx/foundation/LibraryExport.h>

// The prompt set an application sees; the operations are ConnectPromptInfoBase's.
class HVX_EXPORT ConnectPromptInfo : public ConnectPromptInfoBase {
public:
    explicit ConnectPromptInfo(std::string defaultSubmitName);
    ConnectPromptInfo(const ConnectPromptInfo& other) = default;
    ConnectPromptInfo& operator=(const ConnectPromptInfo& other) = default;
    ~ConnectPromptInfo() override = default;
};
