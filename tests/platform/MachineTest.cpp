// The process machine: installed by the program (here the test main, src/backend), never
// chosen by the platform itself.
#include "backend/Backend.h"
#include "platform/Machine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(Machine, NoMachineInstalledIsAProgrammingError) {
    // setMachine hands back the machine that was installed until now; it is kept because the rest
    // of the test run needs it again.
    platform::Machine* const previous = platform::setMachine(nullptr);
    EXPECT_THROW(platform::machine(), std::logic_error);
    EXPECT_THROW(platform::nodes(), std::logic_error);
    // The checks above are EXPECT_ and not ASSERT_, so a failure still reaches this line and later
    // tests find their machine.
    platform::setMachine(previous);
}

TEST(Machine, ScopedMachineInstallsAndRestores) {
    const std::unique_ptr<platform::Machine> sim = backend::makeMachine("sim");
    platform::Machine* const before = &platform::machine();
    {
        // The inner braces end its life, and its destructor puts the former machine back.
        platform::ScopedMachine scoped(*sim);
        EXPECT_EQ(&platform::machine(), sim.get());
    }
    EXPECT_EQ(&platform::machine(), before);
}

TEST(Backend, MachinesByName) {
    EXPECT_STREQ(backend::makeMachine("sim")->backendName(), "sim");
    EXPECT_STREQ(backend::makeMachine("linux")->backendName(), "linux");
    // Names are matched exactly: a capital letter or a trailing space is enough for the exception.
    for (const char* name : {"", "Sim", "test", "linux "}) {
        try {
            backend::makeMachine(name);
            FAIL() << "no exception for \"" << name << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "unknown platform backend \"" + std::string(name) + "\" (sim or linux)");
        }
    }
}

} // namespace
