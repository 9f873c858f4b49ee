// The library store's hot paths on a store in a folder of the caller's (bench/store.sh):
//   populate  CARDS cards with READINGS readings each (one save per card)
//   insert    the card-insertion path OPS times: fetch the card by serial, add a reading, save
//             (one transaction, journal mode DELETE: the file is synced per save)
//   newest    the newest reading of every card (ORDER BY CheckDate DESC LIMIT 1)
//   contains  a store of STORAGE drive records (two serials each): the whole-element serial
//             lookup and the plain substring test, QUERIES times each
// Prints one "key=value" line per phase. Not part of ctest.
#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/StorageInformation.h"
#include "store/StoreContainer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The number is padded to seven digits, so serial("KIV", 42) is "KIV0000042". Up to 9999999 the
// serials of one prefix have the same length, so none is a substring of another; the substring
// lookup, which must find exactly one record, relies on that.
std::string serial(const char* prefix, std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%07zu", prefix, i);
    return text;
}

// Durations of one measured step, kept in microseconds. percentile() sorts the samples in place,
// so their order of arrival is lost after its first call; mean() doesn't depend on the order.
struct Samples {
    std::vector<double> us;
    void add(Clock::duration d) { us.push_back(seconds(d) * 1e6); }
    // Picks a sample by rank without interpolating: of 200 samples, p = 0.99 takes index 198. The
    // min keeps p = 1 on the last sample, and no samples answer 0.
    double percentile(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
    }
    double mean() const {
        double sum = 0;
        for (double v : us) sum += v;
        return us.empty() ? 0 : sum / static_cast<double>(us.size());
    }
};

// std::exit ends the process without unwinding main, so the destructors of its locals, the
// container among them, don't run.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "store_bench: %s\n", what.c_str());
    std::exit(1);
}

void checkSaved(CoreDataManager& m) {
    if (auto error = m.save()) die("save failed: " + error->message);
}

// One day per reading and one second per card, so a card's later reading has the later date:
// stamp(3, 2) is 700000000 + 172800 + 3 = 700172803.
double stamp(std::size_t card, std::size_t reading) {
    return 700000000.0 + static_cast<double>(reading) * 86400.0 + static_cast<double>(card);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: store_bench DIR CARDS READINGS OPS STORAGE QUERIES\n");
        return 2;
    }
    const std::string dir = argv[1];
    // strtoul answers 0 for text that isn't a number, so a mistyped count runs as 0.
    const auto cards = std::strtoul(argv[2], nullptr, 10);
    const auto readings = std::strtoul(argv[3], nullptr, 10);
    const auto ops = std::strtoul(argv[4], nullptr, 10);
    const auto storage = std::strtoul(argv[5], nullptr, 10);
    const auto queries = std::strtoul(argv[6], nullptr, 10);

    StoreContainer container(dir);
    auto& m = container.getInstance("KivInformation");
    if (auto error = m.open()) die(error->message);

    // populate
    auto start = Clock::now();
    for (std::size_t c = 0; c < cards; ++c) {
        auto card = m.newRecord<KivInformation>();
        card->setText("SerialNumber", serial("KIV", c));
        card->setText("MediaName", "card " + std::to_string(c));
        for (std::size_t r = 0; r < readings; ++r) {
            auto reading = m.newRecord("RewritingLifes");
            // The values run from 100 down to 1 and start again: reading 0 gets 100, reading 99
            // gets 1, reading 100 gets 100.
            reading->setInteger("RewritingLife", static_cast<std::int64_t>(100 - r % 100));
            reading->setValue("CheckDate", stamp(c, r));
            reading->setRelated("Kiv", card);
        }
        checkSaved(m);
    }
    const double populate = seconds(Clock::now() - start);
    std::printf("phase=populate cards=%lu readings=%lu rows=%lu seconds=%.3f rows_per_s=%.0f\n", cards, readings,
                cards * (readings + 1), populate, static_cast<double>(cards * (readings + 1)) / populate);

    // insert path
    Samples fetch, add, save, total;
    for (std::size_t i = 0; i < ops; ++i) {
        // The stride spreads consecutive operations over the cards: with 1000 cards, operations 0,
        // 1 and 2 take cards 0, 919 and 838.
        const std::size_t c = (i * 7919) % cards;
        const auto t0 = Clock::now();
        auto found = m.select<KivInformation>(StorePredicate::equal("SerialNumber", serial("KIV", c)), 1);
        if (!found || found->size() != 1) die("card not found");
        const auto t1 = Clock::now();
        auto card = found->front();
        auto reading = m.newRecord("RewritingLifes");
        reading->setInteger("RewritingLife", 42);
        // Populating used reading numbers up to readings - 1, so readings + i dates this one after
        // them and makes it the card's newest.
        reading->setValue("CheckDate", stamp(c, readings + i));
        reading->setRelated("Kiv", card);
        card->setText("NewRewritingLife", "Good");
        card->setValue("LatestMediaInfo", stamp(c, readings + i));
        // The three spans share their end points, so fetch, add and save together make up the
        // total. The fetch includes building the serial and the predicate.
        const auto t2 = Clock::now();
        checkSaved(m);
        const auto t3 = Clock::now();
        fetch.add(t1 - t0);
        add.add(t2 - t1);
        save.add(t3 - t2);
        total.add(t3 - t0);
    }
    std::printf("phase=insert ops=%lu mean_us=%.1f p50_us=%.1f p99_us=%.1f fetch_p50_us=%.1f add_p50_us=%.1f "
                "save_p50_us=%.1f save_p99_us=%.1f\n",
                ops, total.mean(), total.percentile(0.5), total.percentile(0.99), fetch.percentile(0.5),
                add.percentile(0.5), save.percentile(0.5), save.percentile(0.99));

    // newest reading of every card
    auto all = m.select<KivInformation>();
    if (!all) die("cards not fetched");
    Samples newest;
    // A card without a reading ends the run, so with READINGS at 0 the insert phase must have
    // reached each card. The check comes after the sample is taken and isn't timed.
    for (const auto& card : *all) {
        const auto t0 = Clock::now();
        auto n = card->newestRewritingLife();
        newest.add(Clock::now() - t0);
        if (!n || n->size() != 1) die("no newest reading");
    }
    std::printf("phase=newest queries=%zu mean_us=%.1f p50_us=%.1f p99_us=%.1f\n", all->size(), newest.mean(),
                newest.percentile(0.5), newest.percentile(0.99));

    // serial lookups over the storage records
    auto& drives = container.getInstance("StorageInformation");
    // The fill time covers making the records and one save for the whole set, unlike the populate
    // phase, which saves per card.
    start = Clock::now();
    for (std::size_t d = 0; d < storage; ++d) {
        auto r = drives.newRecord<StorageInformation>();
        // Drive d takes serials 2d and 2d + 1: drive 3 has WD0000006 and WD0000007. That makes 2 *
        // STORAGE different serials over the whole store.
        r->addSerial(serial("WD", 2 * d));
        r->addSerial(serial("WD", 2 * d + 1));
        r->setText("mediaName", "drive " + std::to_string(d));
        r->setText("smartRawValues", "bf=000000000003,c0=000000000000|05=00000000000a");
    }
    checkSaved(drives);
    const double fill = seconds(Clock::now() - start);
    Samples element, substring;
    for (std::size_t q = 0; q < queries; ++q) {
        // The queries jump about the serials and reach first and second ones alike: with 1000
        // drives, query 1 asks for number 104729 % 2000 = 729, the second serial of drive 364.
        const std::string wanted = serial("WD", (q * 104729) % (2 * storage));
        auto t0 = Clock::now();
        auto byElement = drives.selectStorageInformationBySerialNumbers({wanted});
        element.add(Clock::now() - t0);
        t0 = Clock::now();
        auto bySubstring = drives.select<StorageInformation>(StorePredicate::contains("serialNumber", wanted));
        substring.add(Clock::now() - t0);
        // Both lookups must find exactly one record, so a wrong answer ends the run and is never
        // reported as a fast one.
        if (!byElement || byElement->size() != 1 || !bySubstring || bySubstring->size() != 1)
            die("serial lookup found " + std::to_string(byElement ? byElement->size() : 0) + " records");
    }
    std::printf("phase=contains records=%lu fill_seconds=%.3f queries=%lu element_p50_us=%.1f element_p99_us=%.1f "
                "substring_p50_us=%.1f substring_p99_us=%.1f\n",
                storage, fill, queries, element.percentile(0.5), element.percentile(0.99),
                substring.percentile(0.5), substring.percentile(0.99));
    return 0;
}
