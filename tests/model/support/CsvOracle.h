#pragma once
// An independent reader for the CSV files the program writes: Python's csv module (an RFC 4180
// reader), so that a test does not judge the writer by the program's own reading.
#include "support/ShellCommand.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modeltest {

// The rows of the CSV file at path as Python's csv module reads them.
inline std::vector<QStringList> pythonCsvRows(const std::string& path) {
    const auto r = testsupport::runShell(
        "python3 -c 'import csv, json, sys\n"
        "with open(sys.argv[1], newline=\"\", encoding=\"utf-8\") as f: print(json.dumps(list(csv.reader(f))))' " +
        testsupport::shellQuote(path));
    EXPECT_EQ(r.status, 0);
    std::vector<QStringList> rows;
    for (const QJsonValue& row : QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).array()) {
        QStringList fields;
        for (const QJsonValue& f : row.toArray()) fields.append(f.toString());
        rows.push_back(fields);
    }
    return rows;
}

}  // namespace modeltest
