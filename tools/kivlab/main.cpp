// kivlab: a developer tool that changes a lab's simulated machine while programs run on it.
// Each operation is checked by loading the lab (with the events already appended) and applying
// it in-process; only then is it appended to the lab's events file, where every program on the
// lab picks it up.
//
// Exit status: 0 done, 1 the operation was refused (its error is printed, nothing appended),
// 2 bad usage.
#include "UsageError.h"
#include "UserLab.h"

#include "platform/sim/Lab.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::sim::Lab;

const char* const kUsage =
    "usage: kivlab COMMAND FOLDER [ARGUMENTS]\n"
    "\n"
    "  create FOLDER                      a new lab in FOLDER (new or empty) from the default lab\n"
    "  insert FOLDER CARD HOLDER [SLOT]   puts CARD from the shelf into slot SLOT (default 0) of\n"
    "                                     HOLDER: \"pcie\" or a reader's id\n"
    "  remove FOLDER CARD                 takes CARD out of its slot, back to the shelf\n"
    "  connect FOLDER ID                  connects the reader, storage drive or HXB medium ID\n"
    "  disconnect FOLDER ID               disconnects the reader, storage drive or HXB medium ID\n"
    "  fault FOLDER ID 'JSON'             sets the fault knobs of card ID: a fault object, or an\n"
    "                                     array of them, as lab.json's \"faults\" takes it ('{}'\n"
    "                                     clears them); of HXB medium ID: an object as its\n"
    "                                     \"faults\" field takes it; of MOLA-KR41 reader ID: its\n"
    "                                     firmware-command knobs (lab.json's \"faults\")\n"
    "\n"
    "Each change is checked on the lab as it stands (lab.json and the events so far) and then\n"
    "appended to FOLDER/events; programs running on the lab apply it as it comes.\n"
    "Exit status: 0 done, 1 refused (nothing appended), 2 bad usage.\n";

using toollab::UsageError;

void create(const std::string& folder) {
    std::error_code ec;
    if (fs::exists(folder, ec) && !(fs::is_directory(folder, ec) && fs::is_empty(folder, ec)))
        throw std::runtime_error(folder + " is there and is not an empty folder; a lab is made only in a new one");
    fs::create_directories(folder);
    toollab::copyDefaultLab(ORLUNE_DEFAULT_LAB, folder);
    // The new lab must load as it is.
    Lab::load(folder);
}

std::size_t slotNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("SLOT \"" + text + "\" is not a slot number (0, 1, ...)");
    return std::stoul(text);
}

// The event line of an operation; UsageError for a wrong count of arguments.
std::string eventLine(const std::string& command, const std::vector<std::string>& args) {
    auto need = [&](std::size_t least, std::size_t most) {
        if (args.size() < least || args.size() > most) throw UsageError(command + ": wrong number of arguments");
    };
    nlohmann::json e;
    e["op"] = command;
    if (command == "insert") {
        need(2, 3);
        e["card"] = args[0];
        e["holder"] = args[1];
        e["slot"] = args.size() == 3 ? slotNumber(args[2]) : 0;
    } else if (command == "remove") {
        need(1, 1);
        e["card"] = args[0];
    } else if (command == "connect" || command == "disconnect") {
        need(1, 1);
        e["device"] = args[0];
    } else if (command == "fault") {
        need(2, 2);
        // The fault's text goes in as it was given (checked below with the whole line); line
        // breaks are white space to JSON and the event is one line.
        std::string fault = args[1];
        for (char& c : fault)
            if (c == '\n' || c == '\r') c = ' ';
        e["device"] = args[0];
        std::string line = e.dump();
        line.pop_back();  // the closing brace
        return line + ",\"fault\":" + fault + "}";
    } else {
        throw UsageError("unknown command \"" + command + "\"");
    }
    return e.dump();
}

int run(const std::vector<std::string>& a) {
    if (a.empty()) throw UsageError("no command given");
    if (a[0] == "--help" || a[0] == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (a.size() < 2) throw UsageError(a[0] + ": no lab folder given");
    const std::string& command = a[0];
    const std::string& folder = a[1];
    if (command == "create") {
        if (a.size() != 2) throw UsageError("create: wrong number of arguments");
        create(folder);
        std::printf("lab created in %s\n", folder.c_str());
        return 0;
    }
    const std::string line = eventLine(command, {a.begin() + 2, a.end()});
    auto lab = Lab::load(folder);
    lab->applyEvent(line);
    Lab::appendEvent(lab->folder(), line);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const toollab::UsageError& e) {
        std::fprintf(stderr, "kivlab: %s\n\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivlab: %s\n", e.what());
        return 1;
    }
}
