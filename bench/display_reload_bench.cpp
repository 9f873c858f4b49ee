// The display program's reload (bench/display_reload.sh): a simulated lab of READERS listed
// readers, each with a card (from 2 readers on, the first two are a KW500 chain on Thunderbolt),
// and a main-program store of CARDS registered cards with READINGS rewriting-life readings each,
// the lab's cards among them. One reload is what a device change or an edit of the main
// program's store costs: the watcher's rebuild on the window's thread ("held": how long the
// reload holds it), then on the reload's worker every card's commands and volume look-up and
// one snapshot of the store for all the name lookups ("filled": until the last is in the list).
// "slept" is the time the window's thread slept inside the reloads (the process clock).
//
//   display_reload_bench READERS CARDS READINGS RUNS WORK_DIR
//
// Prints one "key=value" line. Not part of ctest.
#include "platform/sim/Lab.h"

#include "display/core/AdapterNameStore.h"
#include "display/core/DeviceWatcherReaderWriterDisplay.h"
#include "display/core/DisplayController.h"
#include "display/core/DisplayDevicePorts.h"
#include "display/core/MediaNameSearch.h"

#include "platform/Machine.h"
#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "display_reload_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string hex16(std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llX", 0xC0DE000000000000ULL + static_cast<unsigned long long>(i));
    return text;
}

// The card's key as both programs build it: its serial in "xx:" pairs, then the manufacture date.
std::string keyOf(std::size_t i) {
    const std::string s = hex16(i);
    std::string key;
    for (std::size_t k = 0; k < 16; k += 2) {
        if (k) key += ':';
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k + 1])));
    }
    return key + "-20240102:030405";
}

std::string labJson(std::size_t readers) {
    std::string r, c;
    const auto card = [&c](std::size_t i) {
        if (!c.empty()) c += ",\n";
        c += R"({ "id": "c)" + std::to_string(i) + R"(", "product": "Kiv 32GB", "capacityBytes": 1073741824,
  "pageBytes": 2048, "pageGroupPages": 32, "eraseBlockPages": 2048, "serial": ")" + hex16(i) +
             R"(", "manufactured": "2024-01-02T03:04:05" })";
        return "c" + std::to_string(i);
    };
    const auto add = [&r](const std::string& text) { r += (r.empty() ? "" : ",\n") + text; };
    std::size_t made = 0;
    if (readers >= 2) {
        add(R"({ "id": "tb1", "model": "MOLA-KW500", "serial": "T1", "pair": "T2", "firmware": "2.16", "bus": "thunderbolt", "slots": [ { "card": ")" +
            card(made) + R"(" }, {} ] })");
        ++made;
        add(R"({ "id": "tb2", "model": "MOLA-KW500", "serial": "T3", "pair": "T4", "firmware": "2.16", "bus": "thunderbolt", "chainedTo": "tb1", "slots": [ { "card": ")" +
            card(made) + R"(" }, {} ] })");
        ++made;
    }
    static const char* models[] = {"MOLA-KR42", "MOLA-KR43", "MOLA-KR41"};
    static const char* firmware[] = {"2.12", "2.16", "1.06"};
    for (std::size_t k = 0; made < readers; ++k, ++made) {
        const std::size_t m = k % 3;
        char location[16];
        std::snprintf(location, sizeof location, "0x%02zx100000", 0x20 + made);
        add(std::string(R"({ "id": "r)") + std::to_string(made) + R"(", "model": ")" + models[m] + R"(", "serial": "S)" +
            std::to_string(made) + R"(", "firmware": ")" + firmware[m] + R"(", "location": ")" + location +
            R"(", "slots": [ { "card": ")" + card(made) + R"(" } ] })");
    }
    return "{ \"readers\": [\n" + r + "\n], \"cards\": [\n" + c + "\n] }";
}

// The system clock, counting what the thread that made it sleeps through it.
class CountingClock final : public platform::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return m_real.now(); }
    std::chrono::system_clock::time_point wallNow() const override { return m_real.wallNow(); }
    void sleepFor(std::chrono::nanoseconds d) override {
        if (std::this_thread::get_id() == m_owner) m_sleptNs += d.count();
        m_real.sleepFor(d);
    }
    double windowThreadSleptMs() const { return static_cast<double>(m_sleptNs.load()) / 1e6; }

private:
    platform::SystemClock m_real;
    std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<long long> m_sleptNs{0};
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) die("usage: display_reload_bench READERS CARDS READINGS RUNS WORK_DIR");
    const std::size_t readers = std::strtoul(argv[1], nullptr, 10);
    const std::size_t cards = std::strtoul(argv[2], nullptr, 10);
    const std::size_t readings = std::strtoul(argv[3], nullptr, 10);
    const int runs = std::atoi(argv[4]);
    const fs::path work = fs::path(argv[5]) / ("display-bench-" + std::to_string(::getpid()));
    if (readers == 0 || runs <= 0) die("READERS and RUNS must be positive");
    fs::create_directories(work / "lab");
    std::ofstream(work / "lab" / "lab.json") << labJson(readers);

    // The main program's store: the lab's cards first, then the rest, one save per 1000 cards.
    const auto populateStart = Clock::now();
    {
        StoreContainer main(work / "main", StoreSchema::library(), kLibraryStoreFile);
        auto& m = main.getInstance("KivInformation", kLibraryStoreFile);
        for (std::size_t c = 0; c < cards; ++c) {
            auto card = m.newRecord<KivInformation>();
            card->setText("SerialNumber", keyOf(c));
            card->setText("MediaName", "card " + std::to_string(c));
            for (std::size_t r = 0; r < readings; ++r) {
                auto reading = m.newRecord("RewritingLifes");
                reading->setInteger("RewritingLife", static_cast<std::int64_t>(100 - r % 100));
                reading->setRelated("Kiv", card);
            }
            if ((c + 1) % 1000 == 0 || c + 1 == cards)
                if (auto error = m.save()) die("save failed: " + error->message);
        }
    }
    const double populate = std::chrono::duration<double>(Clock::now() - populateStart).count();
    const fs::path mainFile = work / "main" / kLibraryStoreFile;

    auto lab = platform::sim::Lab::load((work / "lab").string());
    platform::ScopedMachine installed(lab->machine());
    StoreContainer own(work / "display", StoreSchema::readerNames(), kReaderNamesStoreFile);
    AdapterNameStore names(&own);
    DeviceCardCommands commands;
    DiskArbitrationVolumes volumes;
    platform::QueueDispatcher dispatcher;
    DisplayServices services;
    services.tree = &lab->machine().deviceTree();
    services.commands = &commands;
    services.volumes = &volumes;
    services.names = &names;
    services.makeSearch = [&mainFile, &work] { return std::make_unique<MediaNameSearch>(std::vector{mainFile}, work); };
    DeviceWatcherReaderWriterDisplay watcher(lab->machine().deviceTree(), dispatcher, services);
    DisplayController controller(watcher, names);
    controller.readCardsWith(services, dispatcher);
    const auto settle = [&] {
        while (controller.filling() || dispatcher.pending()) {
            if (!dispatcher.drain()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    controller.start();
    settle();
    if (controller.readerWriters().size() != readers)
        die("listed " + std::to_string(controller.readerWriters().size()) + " readers, not " + std::to_string(readers));
    std::size_t named = 0;
    for (const AdaptorModel* a : controller.readerWriters())
        named += static_cast<std::size_t>(!a->mediaName1().isEmpty()) + static_cast<std::size_t>(!a->mediaName2().isEmpty());

    std::vector<double> held, filled;
    held.reserve(static_cast<std::size_t>(runs));
    filled.reserve(static_cast<std::size_t>(runs));
    // The window thread's sleeps: a clock that sleeps for real and counts.
    CountingClock counting;
    platform::ScopedClock clockScope(counting);
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        controller.reloadButtonClicked();
        held.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        settle();
        filled.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double slept = counting.windowThreadSleptMs();
    std::sort(held.begin(), held.end());
    std::sort(filled.begin(), filled.end());
    std::printf("readers=%zu cards=%zu readings=%zu store_bytes=%ju populate_s=%.2f named=%zu runs=%d "
                "held_ms_median=%.2f held_ms_max=%.2f filled_ms_median=%.2f filled_ms_min=%.2f filled_ms_max=%.2f "
                "window_thread_slept_ms=%.1f\n",
                readers, cards, readings, static_cast<std::uintmax_t>(fs::file_size(mainFile)), populate, named, runs,
                held[held.size() / 2], held.back(), filled[filled.size() / 2], filled.front(), filled.back(), slept);
    lab.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
