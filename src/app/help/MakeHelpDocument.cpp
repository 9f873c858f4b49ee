// Turns the main program's help text (Markdown, UTF-8) into the PDF document its Help menu opens:
// A4 pages with a 2 cm margin, DejaVu Sans for the text, numbered pages. The same source gives
// the same bytes: the time stamps and the document identifier the PDF writer puts in are
// replaced by values derived from the source, each of the same length, so that no offset moves.
//
// Usage: orlune_makehelp SOURCE.md OUTPUT.pdf   (needs a Qt platform; the build runs it on
//        "offscreen"). The document is written beside OUTPUT and renamed onto it once complete.
#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QHashSeed>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <cstdio>

namespace {

constexpr qreal kBodyPoints = 10.5;

// Point size and space above of a heading level (1 to 3; deeper levels read as level 3).
struct HeadingStyle {
    qreal points;
    qreal spaceAbove;
};

HeadingStyle headingStyle(int level) {
    switch (level) {
    case 1: return {20.0, 0.0};
    case 2: return {15.0, 18.0};
    default: return {12.0, 10.0};
    }
}

// The Markdown reader leaves headings at the body's size; give them sizes and space, set the
// body's line spacing, and frame the tables.
void style(QTextDocument& doc) {
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QTextCursor cursor(block);
        QTextBlockFormat format = block.blockFormat();
        const int level = format.headingLevel();
        if (level > 0) {
            const HeadingStyle h = headingStyle(level);
            format.setTopMargin(h.spaceAbove);
            format.setBottomMargin(6.0);
            format.setPageBreakPolicy(QTextFormat::PageBreak_Auto);
            cursor.setBlockFormat(format);
            cursor.select(QTextCursor::BlockUnderCursor);
            QTextCharFormat chars;
            chars.setFontPointSize(h.points);
            chars.setFontWeight(QFont::Bold);
            chars.setForeground(level == 1 ? QColor(0, 84, 160) : QColor(20, 20, 20));
            cursor.mergeCharFormat(chars);
        } else {
            format.setLineHeight(115, QTextBlockFormat::ProportionalHeight);
            if (format.bottomMargin() < 4.0) format.setBottomMargin(4.0);
            cursor.setBlockFormat(format);
        }
    }
    for (QTextFrame* frame : doc.rootFrame()->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(frame);
        if (!table) continue;
        QTextTableFormat format = table->format();
        format.setBorder(1);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setBorderBrush(QColor(150, 150, 150));
        format.setBorderCollapse(true);
        format.setHeaderRowCount(1);
        format.setCellPadding(4);
        format.setCellSpacing(0);
        format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        format.setTopMargin(4);
        format.setBottomMargin(8);
        table->setFormat(format);
    }
}

// Replaces every match of pattern with text of the same length made from fill (repeated).
void sameLength(QByteArray& pdf, const QRegularExpression& pattern, const QByteArray& fill) {
    const QString text = QString::fromLatin1(pdf);
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        for (qsizetype i = 0; i < m.capturedLength(1); ++i)
            pdf[m.capturedStart(1) + i] = fill.at(i % fill.size());
    }
}

// The writer stamps the time of writing and a random identifier; both become functions of the
// source so that one source gives one document.
QByteArray reproducible(QByteArray pdf, const QByteArray& source) {
    const QByteArray digest = QCryptographicHash::hash(source, QCryptographicHash::Md5).toHex();
    // Info dictionary dates: D:YYYYMMDDHHmmSS followed by a zone; the fixed one is the year 2000.
    sameLength(pdf, QRegularExpression(QStringLiteral("\\(D:([0-9]{14}[^)]*)\\)")),
               QByteArrayLiteral("20000101000000Z00'00'"));
    // XMP dates: YYYY-MM-DDTHH:MM:SS with an optional zone.
    sameLength(pdf, QRegularExpression(QStringLiteral("Date>([0-9T:+\\-Z.]+)<")),
               QByteArrayLiteral("2000-01-01T00:00:00+00:00"));
    // Identifiers: the trailer's /ID strings and the XMP uuids, as hex digits of the source's digest.
    sameLength(pdf, QRegularExpression(QStringLiteral("/ID \\[\\s*<([0-9a-fA-F]+)>")), digest);
    sameLength(pdf, QRegularExpression(QStringLiteral("<([0-9a-fA-F]{32})>\\s*\\]")), digest);
    sameLength(pdf, QRegularExpression(QStringLiteral("uuid:([0-9a-fA-F\\-]{36})")), digest);
    return pdf;
}

int fail(const char* what, const QString& path) {
    std::fprintf(stderr, "orlune_makehelp: %s %s\n", what, qPrintable(path));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // The writer keeps its fonts in a hash: a fixed seed keeps their order, and so the bytes.
    QHashSeed::setDeterministicGlobalSeed();
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: orlune_makehelp SOURCE.md OUTPUT.pdf\n");
        return 2;
    }
    const QString sourcePath = QString::fromLocal8Bit(argv[1]);
    const QString outputPath = QString::fromLocal8Bit(argv[2]);

    QFile sourceFile(sourcePath);
    if (!sourceFile.open(QIODevice::ReadOnly)) return fail("cannot read", sourcePath);
    const QByteArray source = sourceFile.readAll();
    if (source.trimmed().isEmpty()) return fail("empty help text:", sourcePath);

    QTextDocument doc;
    QFont body(QStringLiteral("DejaVu Sans"));
    body.setStyleHint(QFont::SansSerif);
    body.setPointSizeF(kBodyPoints);
    doc.setDefaultFont(body);
    doc.setMarkdown(QString::fromUtf8(source), QTextDocument::MarkdownDialectGitHub);
    style(doc);

    // The document is laid out on a temporary buffer first; the PDF writer's own margins stay at
    // zero, since printing an unpaginated document adds the 2 cm margin and the page numbers.
    QByteArray pdf;
    {
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setTitle(QStringLiteral("Orlune Utility Help"));
        writer.setCreator(QStringLiteral("Orlune Utility"));
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
        doc.print(&writer);
    }
    if (!pdf.startsWith("%PDF-")) return fail("no document written for", sourcePath);

    QSaveFile out(outputPath);
    if (!out.open(QIODevice::WriteOnly)) return fail("cannot write", outputPath);
    const QByteArray bytes = reproducible(pdf, source);
    if (out.write(bytes) != bytes.size() || !out.commit()) return fail("cannot write", outputPath);
    return 0;
}
