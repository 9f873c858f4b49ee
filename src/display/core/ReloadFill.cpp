/*
 * Fills in card details on a worker thread while the window thread goes on. A call to start leaves
 * a list of cards and its generation under the mutex and wakes run, which takes the list and works
 * through it unlocked. Results go back in batches through the window thread's dispatcher, each
 * with its generation. A newer start or the destructor makes the running work stop at its next
 * check.
 */
#include "display/core/ReloadFill.h"

#include "display/core/MediaNameSearch.h"

#include "platform/Clock.h"

#include <chrono>
#include <utility>

ReloadFill::ReloadFill(DisplayServices& services, platform::Dispatcher& windowThread, Deliver deliver)
    : m_services(services), m_windowThread(windowThread), m_deliver(std::make_shared<Deliver>(std::move(deliver))) {
    // Started last, because run uses the other members at once.
    m_thread = std::thread([this] { run(); });
}

ReloadFill::~ReloadFill() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // The lock is released before the join, since run needs the mutex to see the flag. The join
    // lasts until a device call in progress returns.
    m_cv.notify_all();
    m_thread.join();
}

void ReloadFill::start(std::uint64_t generation, std::vector<Card> cards) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each call needs a new number: with the same one, work still running would not notice
        // that it was replaced. A list not yet taken is overwritten.
        m_generation = generation;
        m_cards = std::move(cards);
        m_hasWork = true;
    }
    m_cv.notify_all();
}

void ReloadFill::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stopping || m_hasWork; });
        if (m_stopping) return;
        const std::uint64_t generation = m_generation;
        const std::vector<Card> cards = std::move(m_cards);
        m_cards.clear();
        m_hasWork = false;
        // Device commands can be slow; with the mutex held, start would block the window thread
        // for as long.
        lock.unlock();
        work(generation, cards);
        lock.lock();
    }
}

bool ReloadFill::current(std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_stopping && m_generation == generation;
}

bool ReloadFill::pause(std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = platform::clock().now() + std::chrono::milliseconds(AdaptorModel::kVolumePauseMs);
    const bool replaced =
        platform::waitOnClock(m_cv, lock, deadline, [&] { return m_stopping || m_generation != generation; });
    // True means the full pause passed and the work is still wanted; a new start or a stop ends
    // the wait early.
    return !replaced;
}

void ReloadFill::post(std::uint64_t generation, std::vector<Result> results) {
    if (results.empty()) return;
    // The weak pointer lets a task that is still queued when this object is destroyed do nothing
    // instead of calling a dead receiver.
    m_windowThread.post([deliver = std::weak_ptr<Deliver>(m_deliver), generation, results = std::move(results)] {
        if (const auto d = deliver.lock()) (*d)(generation, results);
    });
}

void ReloadFill::work(std::uint64_t generation, const std::vector<Card>& cards) {
    using Part = Result::Part;
    // First every card once: key and volume.
    std::vector<QString> keys(cards.size());
    // Indexes into cards whose volume has no name yet but may still be mounted. It is filled only
    // when the volume port exists, so the later rounds use that port unchecked.
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (!current(generation)) return;
        const Card& c = cards[i];
        std::vector<Result> found;
        if (m_services.commands) {
            keys[i] = AdaptorModel::readCardKey(*m_services.commands, c.kind, c.bsdName);
            found.push_back({Part::Key, c.reader, c.slot, keys[i], {}});
        }
        if (m_services.volumes) {
            const AdaptorModel::VolumeLook look = AdaptorModel::lookVolume(*m_services.volumes, c.bsdName);
            found.push_back({Part::Volume, c.reader, c.slot, look.name, look.path});
            if (look.name.isEmpty() && look.mountPending) waiting.push_back(i);
        }
        post(generation, std::move(found));
    }
    // The registered names, from one snapshot.
    bool anyKey = false;
    // Making the search copies the whole store, which is pointless when no card gave a key.
    for (const QString& k : keys) anyKey = anyKey || !k.isEmpty();
    if (anyKey && m_services.makeSearch && current(generation)) {
        if (const std::unique_ptr<MediaNameSearch> search = m_services.makeSearch()) {
            std::vector<Result> names;
            for (std::size_t i = 0; i < cards.size(); ++i) {
                if (keys[i].isEmpty()) continue;
                if (const auto name = search->getNameWithSerialNumber(keys[i]))
                    names.push_back({Part::MediaName, cards[i].reader, cards[i].slot, *name, {}});
            }
            post(generation, std::move(names));
        }
    }
    // Volumes still to be mounted: looked at again while their mount may come.
    for (int attempt = 1; attempt < AdaptorModel::kVolumeAttempts && !waiting.empty(); ++attempt) {
        if (!pause(generation)) return;
        std::vector<std::size_t> still;
        std::vector<Result> found;
        for (const std::size_t i : waiting) {
            const Card& c = cards[i];
            const AdaptorModel::VolumeLook look = AdaptorModel::lookVolume(*m_services.volumes, c.bsdName);
            if (!look.name.isEmpty())
                found.push_back({Part::Volume, c.reader, c.slot, look.name, look.path});
            else if (look.mountPending)
                still.push_back(i);
        }
        post(generation, std::move(found));
        waiting = std::move(still);
    }
    // A default Result closes the sequence, even for an empty card list or when no name was found;
    // work abandoned at a check returns without it.
    post(generation, {Result{}});
}
