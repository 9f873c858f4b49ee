#pragma once
// Shared by the reader-object tests: a delegate that records an update's progress increments
// and finish texts, and firmware images of random bytes.
#include "model/cards/DeviceAbstractDelegate.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

namespace modeltest {

class RecordingUpdateDelegate final : public DeviceAbstractDelegate {
public:
    void UpdateInProgress(int increment) override {
        progress.push_back(increment);
        if (onProgress) onProgress(progress.size());
    }
    void UpdateDidFinished(const QString& result) override { finishes << result; }
    int total() const { return std::accumulate(progress.begin(), progress.end(), 0); }
    void reset() {
        progress.clear();
        finishes.clear();
        onProgress = nullptr;
    }

    std::vector<int> progress;
    QStringList finishes;
    std::function<void(std::size_t)> onProgress;  // after the n-th progress call
};

inline QByteArray randomImage(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    QByteArray image(static_cast<qsizetype>(length), Qt::Uninitialized);
    for (auto& c : image) c = static_cast<char>(random());
    return image;
}

} // namespace modeltest
