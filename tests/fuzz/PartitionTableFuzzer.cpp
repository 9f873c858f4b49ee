// libFuzzer program over the partition lookup of storage disks (built with Clang and ORLUNE_FUZZ=ON).
#include "fuzz/FuzzSeed.h"
#include "fuzz/PartitionTableFuzz.h"

#include <QtGlobal>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The lookup logs every malformed table it meets.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    kivutill::seedEmptyCorpus(*argc, *argv, partitionTableSeed());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzPartitionTable(data, size);
}
