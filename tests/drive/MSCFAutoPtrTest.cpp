// The reference holders release what they hold once, also when an exception passes, and never
// a null reference.
#include "drive/MSCFAutoPtr.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace {

struct Counted {
    explicit Counted(int& released) : m_released(released) {}
    ~Counted() { ++m_released; }
    int& m_released;
};

// A handle type of its own: a number, zero for none, released into a log.
std::vector<unsigned> g_releasedHandles;
struct HandlePolicy {
    static bool IsNull(unsigned h) { return h == 0; }
    static void Release(unsigned& h) noexcept { g_releasedHandles.push_back(h); }
};

TEST(MSCFAutoPtrTest, ReleasesOnceOnScopeExitAndWhenAnExceptionPasses) {
    int released = 0;
    { HXB::MSCFAutoPtr<Counted*> held(new Counted(released)); }
    EXPECT_EQ(released, 1);
    try {
        HXB::MSCFAutoPtr<Counted*> held(new Counted(released));
        throw std::runtime_error("passing");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(released, 2);

    // Moved and detached references are released by their new owner only.
    HXB::MSCFAutoPtr<Counted*> first(new Counted(released));
    HXB::MSCFAutoPtr<Counted*> second(std::move(first));
    EXPECT_FALSE(first);
    std::unique_ptr<Counted> taken(second.Detach());
    EXPECT_FALSE(second);
    EXPECT_EQ(released, 2);
    taken.reset();
    EXPECT_EQ(released, 3);
}

TEST(MSCFAutoPtrTest, ValueHandlesAreResetAndHandlesWithAPolicyReleasedUnlessZero) {
    auto shared = std::make_shared<int>(1);
    {
        HXB::MSCFAutoPtr<std::shared_ptr<int>> held(shared);
        EXPECT_EQ(shared.use_count(), 2);
    }
    EXPECT_EQ(shared.use_count(), 1);
    { HXB::MSCFAutoPtr<std::optional<int>> none; }

    g_releasedHandles.clear();
    {
        HXB::MSIOAutoPtr<unsigned, HandlePolicy> zero(0u);
        HXB::MSIOAutoPtr<unsigned, HandlePolicy> handle(0x2a03u);
        handle.Reset(0x2a07u);
        EXPECT_EQ(g_releasedHandles, std::vector<unsigned>{0x2a03u});
    }
    EXPECT_EQ(g_releasedHandles, (std::vector<unsigned>{0x2a03u, 0x2a07u}));
}

}  // namespace
