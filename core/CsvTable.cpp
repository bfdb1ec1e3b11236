#include "core/CsvTable.h"

#include <QStringDecoder>

namespace CsvTable {

namespace {

constexpr QChar kQuote = u'"';
constexpr QChar kComma = u',';
constexpr QChar kCr = u'\r';
constexpr QChar kLf = u'\n';
constexpr QChar kBom = QChar(0xFEFF);
constexpr QChar kApostrophe = u'\'';

bool isBreak(QChar c)
{
    return c == kCr || c == kLf;
}

// Line breaks (CRLF, LF or a lone CR) in bytes [0, end).
qsizetype breaksBefore(QByteArrayView bytes, qsizetype end)
{
    qsizetype breaks = 0;
    for (qsizetype i = 0; i < end; ++i) {
        if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')))
            ++breaks;
    }
    return breaks;
}

// The line of the first byte sequence that is not UTF-8, or 0 when all of it is. A multi-byte
// sequence never holds the byte of a line feed, so each line can be checked alone.
qsizetype firstLineNotUtf8(QByteArrayView bytes)
{
    qsizetype from = 0;
    while (from < bytes.size()) {
        qsizetype to = bytes.indexOf('\n', from);
        if (to < 0)
            to = bytes.size();
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder.decode(bytes.sliced(from, to - from));
        if (decoder.hasError())
            return breaksBefore(bytes, from) + 1;
        from = to + 1;
    }
    return 0;
}

class Parser
{
public:
    explicit Parser(const QString &text) : m_text(text) {}

    Table run()
    {
        Table table;
        while (m_pos < m_text.size()) {
            if (isBreak(at())) { // a blank line
                skipBreak();
                continue;
            }
            Record record;
            record.line = m_line;
            for (;;) {
                QString field;
                if (!(at() == kQuote ? quotedField(field) : plainField(field))) {
                    table.error = m_error;
                    table.errorLine = m_errorLine;
                    table.records.clear();
                    return table;
                }
                record.fields.append(std::move(field));
                if (m_pos < m_text.size() && at() == kComma) {
                    ++m_pos;
                    continue;
                }
                break;
            }
            if (m_pos < m_text.size())
                skipBreak();
            table.records.append(std::move(record));
        }
        return table;
    }

private:
    QChar at() const { return m_text.at(m_pos); }

    // At a line break: past it, CRLF taken as one.
    void skipBreak()
    {
        if (at() == kCr && m_pos + 1 < m_text.size() && m_text.at(m_pos + 1) == kLf)
            ++m_pos;
        ++m_pos;
        ++m_line;
    }

    bool fail(const QString &error, qsizetype line)
    {
        m_error = error;
        m_errorLine = line;
        return false;
    }

    bool plainField(QString &field)
    {
        const qsizetype start = m_pos;
        while (m_pos < m_text.size()) {
            const QChar c = at();
            if (c == kComma || isBreak(c))
                break;
            if (c == kQuote) {
                return fail(QStringLiteral("a double quote inside a field that does not start with one (write the "
                                           "whole field in quotes and the quote twice)"),
                            m_line);
            }
            ++m_pos;
        }
        field = m_text.sliced(start, m_pos - start);
        return true;
    }

    bool quotedField(QString &field)
    {
        const qsizetype openedOn = m_line;
        ++m_pos; // the opening quote
        for (;;) {
            if (m_pos >= m_text.size())
                return fail(QStringLiteral("the quoted field opened on this line is never closed"), openedOn);
            const QChar c = at();
            if (c == kQuote) {
                if (m_pos + 1 < m_text.size() && m_text.at(m_pos + 1) == kQuote) {
                    field.append(kQuote);
                    m_pos += 2;
                    continue;
                }
                ++m_pos;
                break;
            }
            if (c == kLf || (c == kCr && (m_pos + 1 >= m_text.size() || m_text.at(m_pos + 1) != kLf)))
                ++m_line;
            field.append(c);
            ++m_pos;
        }
        if (m_pos < m_text.size() && at() != kComma && !isBreak(at()))
            return fail(QStringLiteral("text after the closing quote of a field"), m_line);
        return true;
    }

    const QString &m_text;
    qsizetype m_pos = 0;
    qsizetype m_line = 1;
    QString m_error;
    qsizetype m_errorLine = 0;
};

bool needsQuotes(const QString &field)
{
    for (const QChar c : field) {
        if (c == kQuote || c == kComma || isBreak(c))
            return true;
    }
    // A leading byte-order mark unquoted would be taken for the file's own and dropped; a guarded
    // text is quoted as well, as spreadsheet programs expect.
    return field.startsWith(kBom) || field.startsWith(kApostrophe);
}

// Whether a spreadsheet would take the text for a formula, or it would read as guarded.
bool needsGuard(QStringView text)
{
    qsizetype at = 0;
    while (at < text.size() && text.at(at) == kApostrophe)
        ++at;
    if (at == text.size())
        return false;
    const QChar first = text.at(at);
    return first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t' || first == kCr;
}

} // namespace

Table parse(QByteArrayView bytes)
{
    // Stateless: a character cut off at the end is an error, not left waiting for more bytes. A
    // byte-order mark at the start is skipped.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        Table table;
        table.errorLine = firstLineNotUtf8(bytes);
        if (table.errorLine == 0)
            table.errorLine = breaksBefore(bytes, bytes.size()) + 1; // cut off inside the last character
        table.error = QStringLiteral("the text is not UTF-8 (save the table as \"CSV UTF-8\")");
        return table;
    }
    return Parser(text).run();
}

QByteArray formatRecord(const QStringList &fields)
{
    QString line;
    if (fields.size() == 1 && fields.constFirst().isEmpty()) {
        line = QStringLiteral("\"\""); // an empty line would be skipped as blank
    } else {
        for (qsizetype i = 0; i < fields.size(); ++i) {
            if (i > 0)
                line.append(kComma);
            const QString &field = fields.at(i);
            if (needsQuotes(field)) {
                QString quoted = field;
                quoted.replace(kQuote, QStringLiteral("\"\""));
                line.append(kQuote).append(quoted).append(kQuote);
            } else {
                line.append(field);
            }
        }
    }
    line.append(QStringLiteral("\r\n"));
    return line.toUtf8();
}

QString guardedText(const QString &text)
{
    return needsGuard(text) ? kApostrophe + text : text;
}

QString unguardedText(const QString &cell)
{
    return cell.startsWith(kApostrophe) && needsGuard(QStringView(cell).sliced(1)) ? cell.sliced(1) : cell;
}

QByteArray format(const QList<QStringList> &records)
{
    QByteArray bytes;
    for (const QStringList &fields : records)
        bytes.append(formatRecord(fields));
    return bytes;
}

} // namespace CsvTable
