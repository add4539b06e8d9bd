/*
 * Holds a test's planned faults and answers, for each transfer, whether one applies; it only
 * decides, and the caller must carry the fault out. The completion mode, release flag, sector size
 * and counters are plain state beside that list, all under one mutex, so a test can change them
 * while transfers run.
 */
#include "platform/kernel/fault_device.h"

namespace platform {

void FaultPlan::Add(const Fault& fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The two vectors grow together: m_fired[i] belongs to m_faults[i].
    m_faults.push_back(fault);
    m_fired.push_back(false);
}

void FaultPlan::ForceCompletion(bool atOnce) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forced = atOnce ? CompletionMode::AtOnce : CompletionMode::Pending;
}

void FaultPlan::ReleasePending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
}

void FaultPlan::ReportSectorSize(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sectorReported = true;
    m_sectorSize = bytes;
}

bool FaultPlan::ReportedSectorSize(uint32_t* bytes) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sectorReported && bytes) *bytes = m_sectorSize;
    // A separate flag is needed because 0 is itself a size that can be reported.
    return m_sectorReported;
}

bool FaultPlan::Match(FaultKind kind, int64_t offset, uint32_t length, Fault* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_faults.size(); ++i) {
        const Fault& f = m_faults[i];
        if (f.kind != kind || (f.once && m_fired[i])) continue;
        // A zero-length transfer covers only its own starting offset.
        int64_t end = offset + (length ? static_cast<int64_t>(length) : 1);
        // The end is exclusive: 512 bytes at 512 cover a fault at 1023 but not one at 1024.
        if (kind != FaultKind::FailFlush && (f.offset < offset || f.offset >= end)) continue;
        // The first match in the order added wins; a spent once-fault is skipped, letting a later
        // one fire.
        m_fired[i] = true;
        if (out) *out = f;
        return true;
    }
    return false;
}

CompletionMode FaultPlan::ForcedCompletion() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_forced;
}

bool FaultPlan::PendingReleased() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_released;
}

int FaultPlan::Reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
}

int FaultPlan::Writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

void FaultPlan::CountRead() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_reads;
}

void FaultPlan::CountWrite() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_writes;
}

}  // namespace platform
