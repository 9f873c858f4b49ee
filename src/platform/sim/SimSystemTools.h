#pragma once
// The system tools of the simulated machine.
//
// eraseVolumeAsFat32 runs no tool: it logs the call and answers the scripted result (exit
// status 0 unless set; -1 with the scripted errno for a tool that cannot be started). It
// touches neither the medium nor the mount table. repairFat32Volume and formatFat32Volume are
// simulated the same way: each logs its call and answers its own scripted result.
//
// rereadPartitionTable reads the partition table from the disk's image as libblkid's partition
// probing reads it, with Linux's numbering (SimPartitionTable.h): MBR primaries by slot (the
// extended container included), logical partitions from 5 in chain order, GPT entries by
// index. The disk's partition nodes are replaced by nodes of the table's partitions
// ("/dev/sdb5" is the first logical partition), each a window of the image; an entry that does
// not lie inside the disk is left out.
// The old partitions disappear and the new ones appear to disk-arbitration sessions; nothing
// is mounted. Refused with EBUSY while a partition of the disk is mounted or open.
#include "platform/SystemTools.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::sim {

struct SimCore;
class SimDiskArbitration;

// One eraseVolumeAsFat32 call.
struct SimEraseCall {
    std::string partitionNode;
    std::string label;
    bool operator==(const SimEraseCall&) const = default;
};

// One formatFat32Volume call.
struct SimFormatCall {
    std::string node;
    std::string label;
    bool operator==(const SimFormatCall&) const = default;
};

class SimSystemTools final : public SystemTools {
public:
    SimSystemTools(std::shared_ptr<SimCore> core, SimDiskArbitration& arbitration);

    int eraseVolumeAsFat32(const std::string& partitionNode, const std::string& label) override;
    int rereadPartitionTable(const std::string& diskNode) override;
    int repairFat32Volume(const std::string& partitionNode) override;
    int formatFat32Volume(const std::string& node, const std::string& label) override;

    // The erase tool's next answers: its exit status, or -1 ("cannot start") with error as
    // errno. Holds until changed.
    void setEraseResult(int status, int error = ENOENT);
    std::vector<SimEraseCall> eraseCalls() const;
    // Disk nodes given to rereadPartitionTable, in call order (refused calls included).
    std::vector<std::string> rereadCalls() const;
    // The repair and format tools' next answers, as setEraseResult.
    void setRepairResult(int status, int error = ENOENT);
    void setFormatResult(int status, int error = ENOENT);
    // Partition nodes given to repairFat32Volume, in call order.
    std::vector<std::string> repairCalls() const;
    std::vector<SimFormatCall> formatCalls() const;
    void clearCalls();

private:
    std::shared_ptr<SimCore> m_core;
    SimDiskArbitration& m_arbitration;

    mutable std::mutex m_mutex;  // the fields below; never held while calling the machine
    int m_eraseStatus = 0;
    int m_eraseError = ENOENT;
    std::vector<SimEraseCall> m_eraseCalls;
    std::vector<std::string> m_rereadCalls;
    int m_repairStatus = 0;
    int m_repairError = ENOENT;
    std::vector<std::string> m_repairCalls;
    int m_formatStatus = 0;
    int m_formatError = ENOENT;
    std::vector<SimFormatCall> m_formatCalls;
};

} // namespace platform::sim
