// libFuzzer target for the table reader and writer behind catalogue export and import. Build
// with -DKESTROVA_FUZZ=ON and clang, as the framer's target.
//
// Input: byte 0 picks the mode.
//   even: the rest is a file as an operator's spreadsheet might have saved it. Whatever it holds,
//         the reader ends without a fault, a refusal names a line of the input, and a table it
//         accepts is written and read back to the same fields.
//   odd:  the rest is a table: records split at 0x01, fields at 0x02, text as lossy UTF-8. The
//         writer's bytes read back to exactly the fields written.

#include "core/CsvTable.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void violated(const char *what)
{
    std::fprintf(stderr, "table invariant violated: %s\n", what);
    std::abort();
}

qsizetype lineCount(QByteArrayView bytes)
{
    qsizetype breaks = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')))
            ++breaks;
    }
    return breaks + 1;
}

QList<QStringList> fieldsOf(const CsvTable::Table &table)
{
    QList<QStringList> records;
    for (const CsvTable::Record &record : table.records)
        records.append(record.fields);
    return records;
}

void readsBackTheSame(const QList<QStringList> &records)
{
    const QByteArray written = CsvTable::format(records);
    const CsvTable::Table again = CsvTable::parse(written);
    if (!again.isValid())
        violated("the reader refused what the writer wrote");
    if (fieldsOf(again) != records)
        violated("what the writer wrote reads back to other fields");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QLoggingCategory::setFilterRules(QStringLiteral("kestrova.*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    if ((data[0] & 1) == 0) {
        const CsvTable::Table table = CsvTable::parse(rest);
        const qsizetype lines = lineCount(rest);
        if (!table.isValid()) {
            if (table.errorLine < 1 || table.errorLine > lines)
                violated("a refusal names a line outside the input");
            if (!table.records.isEmpty())
                violated("a refused table still hands out records");
            return 0;
        }
        qsizetype previous = 0;
        for (const CsvTable::Record &record : table.records) {
            if (record.line <= previous || record.line > lines)
                violated("record lines are not increasing within the input");
            if (record.fields.isEmpty())
                violated("a record without fields");
            previous = record.line;
        }
        readsBackTheSame(fieldsOf(table));
        return 0;
    }

    QList<QStringList> records;
    for (const QByteArray &recordBytes : rest.toByteArray().split('\x01')) {
        QStringList fields;
        for (const QByteArray &field : recordBytes.split('\x02'))
            fields.append(QString::fromUtf8(field));
        records.append(fields);
    }
    readsBackTheSame(records);
    return 0;
}
