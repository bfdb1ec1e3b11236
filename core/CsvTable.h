#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

// Comma-separated tables as spreadsheets write them (RFC 4180), in UTF-8: the catalogue's
// export and import files, which an operator may open and edit in any spreadsheet program.
//
// Reading: fields separated by commas, records by CRLF, LF or a lone CR; a field in double quotes
// may hold commas, line breaks and quotes written twice (""). A byte-order mark at the start is
// skipped. Blank lines between records are skipped (a record of one empty field is written "").
// Anything else that is not well formed (a quote inside an unquoted field, text after a closing
// quote, a quoted field never closed, bytes that are not UTF-8) makes the whole table refused
// with the line where it happened: a half-read table must never pass for the whole one.
namespace CsvTable {

struct Record
{
    qsizetype line = 0; // the line, counted from 1, on which the record starts
    QStringList fields;
};

struct Table
{
    QList<Record> records;
    QString error;          // empty when the whole input was read
    qsizetype errorLine = 0; // where the error was found

    bool isValid() const { return error.isEmpty(); }
};

Table parse(QByteArrayView bytes);

// One record in UTF-8 ending with CRLF; a field is quoted only when it has to be.
QByteArray formatRecord(const QStringList &fields);
// Every record, in order. No byte-order mark is written.
QByteArray format(const QList<QStringList> &records);

// A text cell as a spreadsheet must take it: one that begins with "=", "+", "-" or "@" (or a tab
// or a carriage return) is run as a formula when the table is opened, so it is written after an
// apostrophe, which spreadsheets take for "text follows" (and the field is quoted). A text that
// begins with apostrophes before such a character gets one more, so that every text comes back.
// Only text cells: a number such as -5 is written as it is.
QString guardedText(const QString &text);
// The text a guarded cell stands for; any other cell as it is.
QString unguardedText(const QString &cell);

} // namespace CsvTable
