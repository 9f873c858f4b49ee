// The script is run as root only when no one but root can have written or can swap it: each
// way of failing that, on real files (root-owned ones need the tests to run as root).
#include "uninstaller/core/ScriptTrust.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Layout {
    QTemporaryDir temporary;
    QString top;     // the checked folders end here
    QString folder;  // top/libexec/orlune
    QString script;  // folder/uninstall.sh

    Layout() {
        top = temporary.path() + QStringLiteral("/root");
        folder = top + QStringLiteral("/libexec/orlune");
        script = folder + QStringLiteral("/uninstall.sh");
        QDir().mkpath(folder);
        QFile file(script);
        if (file.open(QIODevice::WriteOnly)) file.write("#!/bin/sh\nexit 0\n");
        file.close();
        for (const QString& path : {top, top + QStringLiteral("/libexec"), folder}) ::chmod(QFile::encodeName(path), 0755);
        ::chmod(QFile::encodeName(script), 0755);
    }
};

TEST(ScriptTrust, RootOwnedScriptInRootOwnedFoldersIsTrustedAndEachWeaknessIsNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
    const struct {
        const char* what;
        std::function<void(const Layout&)> weaken;  // null: left as installed
    } cases[] = {
        {"as installed", nullptr},
        {"script writable by its group", [](const Layout& l) { ::chmod(QFile::encodeName(l.script), 0775); }},
        {"script writable by others", [](const Layout& l) { ::chmod(QFile::encodeName(l.script), 0757); }},
        {"script not executable", [](const Layout& l) { ::chmod(QFile::encodeName(l.script), 0644); }},
        {"script owned by another user", [](const Layout& l) { (void)::chown(QFile::encodeName(l.script), 65534, 0); }},
        {"its folder writable by others", [](const Layout& l) { ::chmod(QFile::encodeName(l.folder), 0777); }},
        {"a folder above owned by another user",
         [](const Layout& l) { (void)::chown(QFile::encodeName(l.top + QStringLiteral("/libexec")), 65534, 65534); }},
        {"the top folder writable by its group", [](const Layout& l) { ::chmod(QFile::encodeName(l.top), 0775); }},
        {"script is a folder",
         [](const Layout& l) {
             QFile::remove(l.script);
             QDir().mkdir(l.script);
         }},
        {"script missing", [](const Layout& l) { QFile::remove(l.script); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layout layout;
        ASSERT_TRUE(layout.temporary.isValid());
        if (c.weaken) c.weaken(layout);
        const ScriptTrust trust = checkScriptTrust(layout.script, layout.top);
        EXPECT_EQ(trust.trusted, !c.weaken) << trust.reason.toStdString();
        if (trust.trusted) {
            EXPECT_EQ(trust.path, layout.script);
        } else {
            EXPECT_FALSE(trust.reason.isEmpty());
        }
    }
}

TEST(ScriptTrust, LinkIsFollowedToTheFileThatIsCheckedAndRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
    Layout layout;
    const QString link = layout.folder + QStringLiteral("/link.sh");
    ASSERT_TRUE(QFile::link(layout.script, link));
    const ScriptTrust trust = checkScriptTrust(link, layout.top);
    EXPECT_TRUE(trust.trusted) << trust.reason.toStdString();
    EXPECT_EQ(trust.path, layout.script);
    // A link in a trusted folder to a script in a folder others can write is refused.
    QTemporaryDir open;
    const QString elsewhere = open.path() + QStringLiteral("/uninstall.sh");
    ASSERT_TRUE(QFile::copy(layout.script, elsewhere));
    ::chmod(QFile::encodeName(open.path()), 0777);
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(elsewhere, link));
    EXPECT_FALSE(checkScriptTrust(link, layout.top).trusted);
}

TEST(ScriptTrust, WholePathIsCheckedUpToTheRootFolder) {
    // The temporary folder is writable by everyone: below it, nothing is trusted by default.
    Layout layout;
    const ScriptTrust trust = checkScriptTrust(layout.script);
    EXPECT_FALSE(trust.trusted);
    EXPECT_FALSE(checkScriptTrust(QStringLiteral("relative/uninstall.sh")).trusted);
}

} // namespace
