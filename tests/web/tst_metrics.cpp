/*
 * Checks the text Metrics produces by parsing it back against the text format's line grammar. Each
 * sample line becomes a map entry keyed by its full name with labels, and each comment line is
 * only checked. Any sample line that fails the grammar adds the key "!malformed", which both tests
 * reject. Each test feeds timings, counts or a gauge into a fresh Metrics and then looks up exact
 * series in that map. A label written in another order or escaped differently would not be found.
 */
#include "web/Metrics.h"

#include <QRegularExpression>
#include <QTest>

// What a Prometheus server scrapes: every line in the text format's grammar, histogram buckets
// cumulative, label values escaped.
class TestMetrics : public QObject
{
    Q_OBJECT

    static QMap<QString, double> samples(const QByteArray &text)
    {
        // A sample line: a metric name, optional labels with quoted values, a number.
        static const QRegularExpression sample(
            QStringLiteral("^([a-zA-Z_:][a-zA-Z0-9_:]*(\\{([a-zA-Z_][a-zA-Z0-9_]*=\"([^\"\\\\\\n]|\\\\[\\\\\"n])*\",?)*\\})?) (\\S+)$"));
        static const QRegularExpression comment(QStringLiteral("^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+$"));
        // Capture 1 is the name with its braces, used verbatim as the key; capture 5 is the value.
        // A label value may hold any character but quote, backslash or newline, or else one of the
        // escapes \\, \" or \n.
        QMap<QString, double> values;
        // Empty lines, including the one after the final newline, are skipped. A later line with
        // the same key overwrites an earlier one.
        for (const QByteArray &line : text.split('\n')) {
            if (line.isEmpty())
                continue;
            const QString row = QString::fromUtf8(line);
            if (row.startsWith(QLatin1Char('#'))) {
                if (!comment.match(row).hasMatch())
                    qWarning("not a comment line of the format: %s", line.constData());
                continue;
            }
            const QRegularExpressionMatch match = sample.match(row);
            if (!match.hasMatch()) {
                qWarning("not a sample line of the format: %s", line.constData());
                // A bad line is recorded under a key no real series can have, since the grammar
                // forbids "!" in names. One bad line is then enough to fail a test.
                values.insert(QStringLiteral("!malformed"), 1);
                continue;
            }
            bool ok = false;
            const double value = match.captured(5) == QLatin1String("+Inf") ? qInf() : match.captured(5).toDouble(&ok);
            values.insert(match.captured(1), value);
        }
        return values;
    }

private Q_SLOTS:
    // Five timings are traced through the buckets. 0.0004 falls under le 0.001, giving 1. The two
    // 0.0015 values raise le 0.002 to 3. 0.03 first counts at le 0.05, giving 4. 2.5 counts only
    // at +Inf, giving 5. The sum is 0.0004 + 0.003 + 0.03 + 2.5 = 2.5334.
    void histogramIsCumulative()
    {
        Metrics metrics;
        for (const double seconds : {0.0004, 0.0015, 0.0015, 0.03, 2.5})
            metrics.observeTimeToScreen(seconds);
        const QMap<QString, double> values = samples(metrics.text());
        QVERIFY(!values.contains(QStringLiteral("!malformed")));
        // A missing bucket reads as -1, so a series that was never written cannot pass as a zero
        // count.
        const auto bucket = [&](const char *le) {
            return values.value(QStringLiteral("kestrova_time_to_screen_seconds_bucket{le=\"%1\"}").arg(QLatin1String(le)), -1);
        };
        QCOMPARE(bucket("0.001"), 1.0);
        QCOMPARE(bucket("0.002"), 3.0);
        QCOMPARE(bucket("0.02"), 3.0);
        QCOMPARE(bucket("0.05"), 4.0);
        QCOMPARE(bucket("1"), 4.0);
        QCOMPARE(bucket("+Inf"), 5.0);
        QCOMPARE(values.value(QStringLiteral("kestrova_time_to_screen_seconds_count")), 5.0);
        QVERIFY(qAbs(values.value(QStringLiteral("kestrova_time_to_screen_seconds_sum")) - 2.5334) < 1e-9);
    }

    void commandsBySourceAndAnswer()
    {
        Metrics metrics;
        metrics.countCommand(QStringLiteral("serial"), QStringLiteral("shown"));
        metrics.countCommand(QStringLiteral("serial"), QStringLiteral("shown"));
        metrics.countCommand(QStringLiteral("udp"), QStringLiteral("none"));
        // A source named by a sender must not break the format.
        metrics.countCommand(QStringLiteral("odd \"name\"\\\nx"), QStringLiteral("busy"));
        metrics.countPlay();
        metrics.setGauge(QStringLiteral("port_up"), QStringLiteral("Whether the serial port is open."), 1);
        const QMap<QString, double> values = samples(metrics.text());
        QVERIFY(!values.contains(QStringLiteral("!malformed")));
        QCOMPARE(values.value(QStringLiteral("kestrova_commands_total{source=\"serial\",answer=\"shown\"}")), 2.0);
        QCOMPARE(values.value(QStringLiteral("kestrova_commands_total{source=\"udp\",answer=\"none\"}")), 1.0);
        QCOMPARE(values.value(QStringLiteral("kestrova_commands_total{source=\"odd \\\"name\\\"\\\\\\nx\",answer=\"busy\"}")), 1.0);
        QCOMPARE(values.value(QStringLiteral("kestrova_plays_total")), 1.0);
        // The gauge's name gains the same prefix as the other series.
        QCOMPARE(values.value(QStringLiteral("kestrova_port_up")), 1.0);
    }
};

QTEST_APPLESS_MAIN(TestMetrics)
#include "tst_metrics.moc"
