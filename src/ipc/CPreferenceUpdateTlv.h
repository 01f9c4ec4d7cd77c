#pragma once
#include <cstdint>
#include <string>

#include "ipc/CIPCTLV.h"

// Defined with the preference model; declared opaque here so the message
// needs none of their enumerators. The definitions must keep the 32-bit
// unsigned underlying type.
enum PreferenceId : uint32_t;
enum AutoPreferenceId : uint32_t;

// The preferences that govern the tunnel, handed to the agent: (id, value)
// pairs, the profile in use and the automatic values. Pair i is occurrence i
// of the id attribute and occurrence i of the value attribute.
class CPreferenceUpdateTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_PREFERENCE_UPDATE;

    CPreferenceUpdateTlv(long& result, IIpcResponseCB* requester);
    CPreferenceUpdateTlv(long& result, CIpcMessage& frame);

    long setPreferenceCount(unsigned count);
    long getPreferenceCount(unsigned& count) const;
    long addPreferenceSetting(PreferenceId id, const std::string& value);
    long getPreferenceSetting(unsigned index, PreferenceId& id, std::string& value) const;
    long setAutoPreferenceCount(unsigned count);
    long getAutoPreferenceCount(unsigned& count) const;
    long addAutoPreferenceSetting(AutoPreferenceId id, const std::string& value);
    long getAutoPreferenceSetting(unsigned index, AutoPreferenceId& id, std::string& value) const;
    long SetProfileName(const std::string& name);
    long GetProfileName(std::string& name) const;

private:
    template <typename Id>
    long addPair(const IpcField<Id>& idField, Id id, const IpcField<std::string>& valueField,
                 const std::string& value);
    template <typename Id>
    long getPair(unsigned index, const IpcField<Id>& idField, Id& id, const IpcField<std::string>& valueField,
                 std::string& value) const;
};
