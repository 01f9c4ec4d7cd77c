/*
 * Packs preferences into one message as repeated attributes: adding a pair appends an id and then
 * a value, and reading pair i fetches occurrence i of both. Ordinary and automatic preferences use
 * separate field numbers, so each group has its own count and its own indexes. The counts are
 * plain attributes that the add calls do not update, so the sender sets them to match the pairs
 * added. The templates addPair and getPair serve both groups.
 */
#include "ipc/CPreferenceUpdateTlv.h"

namespace {
constexpr IpcField<unsigned> kPreferenceCount{1, IpcEncoding::Fixed};
constexpr IpcField<PreferenceId> kPreferenceId{2, IpcEncoding::Fixed};
constexpr IpcField<std::string> kPreferenceValue{3, IpcEncoding::Text};
constexpr IpcField<unsigned> kAutoPreferenceCount{4, IpcEncoding::Fixed};
constexpr IpcField<AutoPreferenceId> kAutoPreferenceId{5, IpcEncoding::Fixed};
constexpr IpcField<std::string> kAutoPreferenceValue{6, IpcEncoding::Text};
constexpr IpcField<std::string> kProfileName{7, IpcEncoding::Text};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CPreferenceUpdateTlv::MESSAGE_ID);
} // namespace

CPreferenceUpdateTlv::CPreferenceUpdateTlv(long& result, IIpcResponseCB* requester)
    : CIPCTLV(result, MESSAGE_ID, kType, requester)
{
}

CPreferenceUpdateTlv::CPreferenceUpdateTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // Tests the id and type only if the base accepted the frame, so its error is not overwritten.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

// One pair: the id, then its value; a value that is refused leaves the id added.
template <typename Id>
long CPreferenceUpdateTlv::addPair(const IpcField<Id>& idField, Id id, const IpcField<std::string>& valueField,
                                   const std::string& value)
{
    long rc = setField(idField, id);
    // The value is added only after its id, as a value without an id would shift the later values
    // against their ids.
    if (rc == 0)
        rc = setField(valueField, value);
    if (rc != 0)
        HVX_LOG_ERROR("CIPCTLV::AddAttribute", rc);
    return rc;
}

template <typename Id>
long CPreferenceUpdateTlv::getPair(unsigned index, const IpcField<Id>& idField, Id& id,
                                   const IpcField<std::string>& valueField, std::string& value) const
{
    // The same index is used for both reads, which is what joins an id to its value. If the second
    // read fails, id may already be filled, so the caller should use neither output unless the
    // result is 0.
    long rc = getField(idField, id, index);
    if (rc != 0) {
        HVX_LOG_ERROR("CIPCTLV::GetInfoByType", rc);
        return rc;
    }
    rc = getField(valueField, value, index);
    if (rc != 0)
        HVX_LOG_ERROR("CIPCTLV::getStringValue", rc);
    return rc;
}

long CPreferenceUpdateTlv::setPreferenceCount(unsigned count) { return setField(kPreferenceCount, count); }
long CPreferenceUpdateTlv::getPreferenceCount(unsigned& count) const { return getField(kPreferenceCount, count); }
long CPreferenceUpdateTlv::addPreferenceSetting(PreferenceId id, const std::string& value)
{
    return addPair(kPreferenceId, id, kPreferenceValue, value);
}
long CPreferenceUpdateTlv::getPreferenceSetting(unsigned index, PreferenceId& id, std::string& value) const
{
    return getPair(index, kPreferenceId, id, kPreferenceValue, value);
}
long CPreferenceUpdateTlv::setAutoPreferenceCount(unsigned count) { return setField(kAutoPreferenceCount, count); }
long CPreferenceUpdateTlv::getAutoPreferenceCount(unsigned& count) const
{
    return getField(kAutoPreferenceCount, count);
}
// Counts towards the automatic group, not the ordinary one.
long CPreferenceUpdateTlv::addAutoPreferenceSetting(AutoPreferenceId id, const std::string& value)
{
    return addPair(kAutoPreferenceId, id, kAutoPreferenceValue, value);
}
long CPreferenceUpdateTlv::getAutoPreferenceSetting(unsigned index, AutoPreferenceId& id, std::string& value) const
{
    return getPair(index, kAutoPreferenceId, id, kAutoPreferenceValue, value);
}
long CPreferenceUpdateTlv::SetProfileName(const std::string& name) { return setField(kProfileName, name); }
long CPreferenceUpdateTlv::GetProfileName(std::string& name) const { return getField(kProfileName, name); }
