// Func_Class: the CSV export of the libraries.
#include "model/utility/Func_Class.h"

#include "model/base/ModelLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The line breaks trimmed from the ends of a text value.
bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

QString trimLineBreaks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isLineBreak(text.at(begin))) ++begin;
    while (end > begin && isLineBreak(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

QString doubledQuotes(QString text) { return text.replace(QLatin1Char('"'), QLatin1String("\"\"")); }

// The field of one value: a text or a date in double quotes; nothing for anything else.
QString fieldOf(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return QLatin1Char('"') + doubledQuotes(trimLineBreaks(value.toString())) + QLatin1Char('"');
    case QMetaType::QDateTime:
        return QLatin1Char('"') + doubledQuotes(Func_Class::changeDateToString(value.toDateTime())) + QLatin1Char('"');
    default:
        return {};
    }
}

// Writes all of bytes to fd; false (errno set) when it cannot.
bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A file name beside path that nothing holds yet, opened for writing (0666 less the umask, as
// the file itself would be made): its descriptor, or -1 (errno set).
int openBeside(const QByteArray& path, QByteArray& tempPath) {
    static std::atomic<unsigned> counter{0};
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray dir = slash >= 0 ? path.left(slash + 1) : QByteArray();
    const QByteArray name = slash >= 0 ? path.mid(slash + 1) : path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = dir + '.' + name + '.' + QByteArray::number(::getpid()) + '-' +
                   QByteArray::number(counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

bool Func_Class::writeCsvFile(const QString& path, const QStringList& keys, const QHash<QString, QString>& titles,
                              const QList<QVariantMap>& records) {
    return writeCsvFile(path, keys, titles, records.size(), [&records](qsizetype i) { return records[i]; });
}

bool Func_Class::writeCsvFile(const QString& path, const QStringList& keys, const QHash<QString, QString>& titles,
                              qsizetype count, const std::function<QVariantMap(qsizetype)>& recordAt) {
    if (path.isNull() || path.isEmpty() || keys.isEmpty()) return false;
    const QByteArray local = path.toUtf8();
    QByteArray temp;
    const int fd = openBeside(local, temp);
    if (fd < 0) return false;

    bool ok = true;
    ::tzset();  // the dates below in the zone as it is now
    try {
        // Header: the titles of the keys that have one. A title is a user's free-column title:
        // its quotes are doubled like a value's, so that the line stays one field per title.
        QString header;
        for (qsizetype i = 0; i < keys.size(); ++i) {
            const auto title = titles.constFind(keys[i]);
            if (title == titles.constEnd()) continue;
            if (i > 0) header += QLatin1Char(',');
            header += QLatin1Char('"') + doubledQuotes(*title) + QLatin1Char('"');
        }
        ok = writeAll(fd, (header + QLatin1Char('\n')).toUtf8());
        // Lines are gathered into blocks of about 64 KiB, each written whole.
        QByteArray block;
        for (qsizetype r = 0; ok && r < count; ++r) {
            const QVariantMap record = recordAt(r);
            QString line;
            for (qsizetype i = 0; i < keys.size(); ++i) {
                if (i > 0) line += QLatin1Char(',');
                line += fieldOf(record.value(keys[i]));
            }
            line += QLatin1Char('\n');
            block += line.toUtf8();
            if (block.size() >= 65536) {
                ok = writeAll(fd, block);
                block.clear();
            }
        }
        if (ok && !block.isEmpty()) ok = writeAll(fd, block);
        if (ok && ::fsync(fd) != 0) ok = false;
        if (!ok)
            ModelLog::exception("Func_Class", QStringLiteral("File Write Exception"),
                                QString::fromUtf8(std::strerror(errno)));
    } catch (const std::exception& e) {
        ModelLog::exception("Func_Class", QStringLiteral("std::exception"), QString::fromUtf8(e.what()));
        ok = false;
    }
    if (::close(fd) != 0) ok = false;
    // Only a whole file takes the name; the earlier file (if any) stays until then.
    if (ok && ::rename(temp.constData(), local.constData()) != 0) {
        ModelLog::exception("Func_Class", QStringLiteral("File Write Exception"), QString::fromUtf8(std::strerror(errno)));
        ok = false;
    }
    if (!ok) ::unlink(temp.constData());
    return ok;
}
