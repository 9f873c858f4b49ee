// The main of the test binaries: GoogleTest with a simulated machine installed as the process
// machine for the whole run. A test that builds a machine of its own installs it over this one
// for its time (platform::ScopedMachine).
#include "backend/Backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class SimulatedMachine final : public ::testing::Environment {
public:
    void SetUp() override {
        m_machine = backend::makeMachine("sim");
        m_previous = platform::setMachine(m_machine.get());
    }
    void TearDown() override {
        platform::setMachine(m_previous);
        m_machine.reset();
    }

private:
    std::unique_ptr<platform::Machine> m_machine;
    platform::Machine* m_previous = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SimulatedMachine);  // owned by GoogleTest
    return RUN_ALL_TESTS();
}
