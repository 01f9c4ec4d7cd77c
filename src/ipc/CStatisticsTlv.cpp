/*
 * Carries the counters as one byte attribute: setting serialises the stats object into a blob and
 * adds it, getting copies the blob out and feeds it to DeSerialize. A failure at either step is
 * returned to the caller.
 */
#include "ipc/CStatisticsTlv.h"

#include <array>

namespace {
constexpr IpcField<std::vector<unsigned char>> kStatisticsInfo{1, IpcEncoding::Bytes};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CStatisticsTlv::MESSAGE_ID);
} // namespace

CStatisticsTlv::CStatisticsTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CStatisticsTlv::SetStatisticsInfo(CExtensibleStats& stats)
{
    unsigned char* blob = nullptr;
    unsigned length = 0;
    const long rc = stats.GetSerialized(blob, length);
    if (rc != 0) {
        HVX_LOG_ERROR("CExtensibleStats::Serialize", rc);
        return rc;
    }
    return setBytes(kStatisticsInfo, blob, length);
}

long CStatisticsTlv::GetStatisticsInfo(CExtensibleStats& stats) const
{
    std::array<unsigned char, CExtensibleStats::MAX_SERIALIZED_SIZE> blob{};
    // Goes in as the buffer's capacity and comes back as the blob's real size, which keeps
    // DeSerialize off the unused zeros behind it.
    unsigned length = static_cast<unsigned>(blob.size());
    long rc = getBytes(kStatisticsInfo, blob.data(), length);
    if (rc != 0)
        return rc;
    rc = stats.DeSerialize(blob.data(), length);
    if (rc != 0)
        HVX_LOG_ERROR("CExtensibleStatistics::DeSerialize", rc);
    return rc;
}
