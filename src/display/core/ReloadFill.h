#pragma once
// What a reload reads behind the window. For every card of the new list: its key (the card
// commands), its volume name, and from one private snapshot of the main program's store taken
// for the whole reload, its registered name; then, for a card whose volume waits for its mount,
// a look every 0.5 s up to 30 looks in all. One worker thread: a newer reload's reads replace an
// older one's at its next step (a wait ends at once). Results go to the window's thread through
// the dispatcher, in batches, each with the reload's generation; the last batch of a reload
// holds `Done`.
#include "display/core/AdaptorModel.h"

#include "platform/Dispatcher.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ReloadFill {
public:
    // One card to read: the reader's place in the list and the slot.
    struct Card {
        std::size_t reader = 0;
        int slot = 1;
        ReaderKind kind = ReaderKind::KR43;
        QString bsdName;
    };
    struct Result {
        enum class Part { Key, Volume, MediaName, Done };
        Part part = Part::Done;
        std::size_t reader = 0;
        int slot = 1;
        QString text;
        QString path;  // Volume: the device path last tried
    };
    using Deliver = std::function<void(std::uint64_t generation, const std::vector<Result>& results)>;

    // services: the ports the worker uses (commands, volumes, makeSearch); they must allow use
    // from the worker's thread. deliver runs on the dispatcher's thread, never after this goes.
    ReloadFill(DisplayServices& services, platform::Dispatcher& windowThread, Deliver deliver);
    ~ReloadFill();
    ReloadFill(const ReloadFill&) = delete;
    ReloadFill& operator=(const ReloadFill&) = delete;

    // The reads of a new list; whatever an older one still had to do is dropped.
    void start(std::uint64_t generation, std::vector<Card> cards);

private:
    void run();
    void work(std::uint64_t generation, const std::vector<Card>& cards);
    bool current(std::uint64_t generation);
    // Waits the pause between two volume looks; false when the reads were replaced or stopped.
    bool pause(std::uint64_t generation);
    void post(std::uint64_t generation, std::vector<Result> results);

    DisplayServices& m_services;
    platform::Dispatcher& m_windowThread;
    std::shared_ptr<Deliver> m_deliver;  // the posted batches hold it weakly
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_generation = 0;
    std::vector<Card> m_cards;
    bool m_hasWork = false;
    bool m_stopping = false;
    std::thread m_thread;
};
