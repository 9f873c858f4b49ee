// Posts reach the observers of their name and object at once, in the order the observers were
// added; observers come and go safely, also from inside a post.
#include "model/base/NotificationCenter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct Recorder {
    std::vector<QString> seen;
    NotificationCenter::Callback as(const QString& who) {
        return [this, who](const DeviceNotification& n) { seen.push_back(who + QLatin1Char(':') + n.name); };
    }
};

TEST(NotificationCenterTest, PostsReachTheObserversOfTheirNameAndObjectInOrder) {
    NotificationCenter center;
    Recorder r;
    const int card = 0;
    const int reader = 0;
    const auto a = center.addObserver(QStringLiteral("Kiv_Insert"), nullptr, r.as(QStringLiteral("any card")));
    const auto b = center.addObserver(QStringLiteral("Kiv_Insert"), &card, r.as(QStringLiteral("this card")));
    const auto c = center.addObserver(QString(), nullptr, r.as(QStringLiteral("everything")));
    const auto d = center.addObserver(QStringLiteral("Mola_DisConnect"), &reader, r.as(QStringLiteral("this reader")));

    struct Case {
        QString name;
        const void* object;
        std::vector<QString> expected;
    };
    const Case cases[] = {
        {QStringLiteral("Kiv_Insert"), &card, {"any card:Kiv_Insert", "this card:Kiv_Insert", "everything:Kiv_Insert"}},
        {QStringLiteral("Kiv_Insert"), &reader, {"any card:Kiv_Insert", "everything:Kiv_Insert"}},
        {QStringLiteral("Kiv_Insert"), nullptr, {"any card:Kiv_Insert", "everything:Kiv_Insert"}},
        {QStringLiteral("Mola_DisConnect"), &reader, {"everything:Mola_DisConnect", "this reader:Mola_DisConnect"}},
        {QStringLiteral("Mola_DisConnect"), &card, {"everything:Mola_DisConnect"}},
        {QStringLiteral("Kiv_Remove"), &card, {"everything:Kiv_Remove"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name.toStdString());
        r.seen.clear();
        center.post(k.name, k.object);
        EXPECT_EQ(r.seen, k.expected);
    }
}

TEST(NotificationCenterTest, ObserversComeAndGoSafelyDuringAPost) {
    NotificationCenter center;
    Recorder r;
    std::unique_ptr<NotificationCenter::Observer> self, later, added;
    // The first removes itself and the one after it, adds a new one and posts again inside the
    // post: the removed one is never called, the new one only for posts that start after it was
    // added, and the nested post is delivered before the outer one goes on.
    self = center.addObserver(QStringLiteral("Kiv_Insert"), nullptr, [&](const DeviceNotification& n) {
        r.seen.push_back(QStringLiteral("first:") + n.name);
        self.reset();
        later.reset();
        added = center.addObserver(QString(), nullptr, r.as(QStringLiteral("added")));
        center.post(QStringLiteral("Kiv_Remove"));
    });
    later = center.addObserver(QStringLiteral("Kiv_Insert"), nullptr, r.as(QStringLiteral("later")));
    const auto last = center.addObserver(QString(), nullptr, r.as(QStringLiteral("last")));

    center.post(QStringLiteral("Kiv_Insert"));
    EXPECT_EQ(r.seen, (std::vector<QString>{"first:Kiv_Insert", "last:Kiv_Remove", "added:Kiv_Remove",
                                            "last:Kiv_Insert"}));

    r.seen.clear();
    center.post(QStringLiteral("Kiv_Insert"));
    EXPECT_EQ(r.seen, (std::vector<QString>{"last:Kiv_Insert", "added:Kiv_Insert"}));
}

} // namespace
