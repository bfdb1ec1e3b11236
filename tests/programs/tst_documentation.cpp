/*
 * Checks that the package's documentation keeps up with the code. Every group and key that
 * SettingsFile::knownGroups() lists must have a .B line under a [group] section of kestrova(1).
 * Each of those keys, except the main window's group, must also have a key= or ;key= line in the
 * example settings file. Every --option that the three tools print for --help must appear, with
 * its hyphens escaped, in that tool's man page. kestrova(1) must carry its EXIT STATUS, KEYS and
 * ENVIRONMENT sections with the listed items.
 */
#include "core/SettingsFile.h"
#include "tests/support/CoreSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {
// Reads a file of the source tree as UTF-8 at run time. An unreadable file stops the whole run
// through qFatal instead of letting each row search empty text.
QString sourceFile(const QString &path)
{
    QFile file(QStringLiteral(KESTROVA_SOURCE_DIR "/") + path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    return QString::fromUtf8(file.readAll());
}

// A name as a man page writes it: hyphens escaped.
QString roff(QString text)
{
    // Example: --config becomes \-\-config, the form in which options are searched for in the page
    // text.
    return text.replace(u'-', QStringLiteral("\\-"));
}

// The text of the man page's section `heading` (.SH or .SS), up to the next section of either kind.
QString section(const QString &page, const QString &heading)
{
    // Matches a whole line only, so `.SH KEYS` or `.SS [Network]` counts but `.SH KEYS AND MORE`
    // does not. The heading is escaped because group names carry the regex brackets [ and ].
    const QRegularExpression start(QStringLiteral("^\\.S[HS] ") + QRegularExpression::escape(heading) + u'$',
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch found = start.match(page);
    // A missing heading gives an empty string, which the callers treat as the section being
    // absent. A heading with nothing under it looks the same.
    if (!found.hasMatch())
        return QString();
    const QRegularExpression next(QStringLiteral("^\\.S[HS] "), QRegularExpression::MultilineOption);
    // Searches from the end of the heading line, so the heading itself is not taken as the next
    // section.
    const QRegularExpressionMatch end = next.match(page, found.capturedEnd());
    // The text starts right after the heading's last character, so its line break is included. A
    // length of -1 takes the rest of the page when no later .SH or .SS follows.
    return page.mid(found.capturedEnd(), end.hasMatch() ? end.capturedStart() - found.capturedEnd() : -1);
}
} // namespace

// What the program, its tools and its settings are is written down where an operator looks: the man
// pages and the example settings file of the package say every option, group and key there is.
class TestDocumentation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everySettingIsDescribed_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("key");
        // One row per known key, named group/key, so a failure names the setting.
        for (const SettingsFile::KnownGroup &known : SettingsFile::knownGroups()) {
            for (const QString &key : known.keys)
                QTest::newRow(qPrintable(known.name + u'/' + key)) << known.name << key;
        }
    }

    void everySettingIsDescribed()
    {
        QFETCH(QString, group);
        QFETCH(QString, key);
        // The page is read again for each row. A group G is looked for under the heading [G].
        const QString described = section(sourceFile(QStringLiteral("packaging/man/kestrova.1")), u'[' + group + u']');
        QVERIFY2(!described.isEmpty(), qPrintable(QStringLiteral("kestrova(1) has no section [%1]").arg(group)));
        // The key must stand alone on a .B line, with the line break right after it, so a key that
        // only appears in running text or as the start of a longer name does not count.
        QVERIFY2(described.contains(QStringLiteral(".B ") + key + u'\n'),
                 qPrintable(QStringLiteral("kestrova(1) does not describe %1 in [%2]").arg(key, group)));
        // The program keeps the main window's layout by itself: nobody sets it for every user.
        if (group == SettingsFile::kMainWindowGroup)
            return;
        const QString example = sourceFile(QStringLiteral("packaging/Kestrova.conf"));
        // A header counts only at the start of a line and alone on it. The block runs to the next
        // line that starts with [, or to the end of the file.
        const qsizetype groupAt = example.indexOf(QStringLiteral("\n[") + group + QStringLiteral("]\n"));
        QVERIFY2(groupAt >= 0, qPrintable(QStringLiteral("the example settings have no group [%1]").arg(group)));
        const qsizetype nextGroup = example.indexOf(QStringLiteral("\n["), groupAt + 1);
        const QString keys = example.mid(groupAt, nextGroup < 0 ? -1 : nextGroup - groupAt);
        // An active `key=` and one commented out as `;key=` both count, at the start of any line
        // of the block.
        const QRegularExpression line(QStringLiteral("^;?") + key + u'=', QRegularExpression::MultilineOption);
        QVERIFY2(keys.contains(line),
                 qPrintable(QStringLiteral("the example settings do not show %1 in [%2]").arg(key, group)));
    }

    void everyOptionIsInTheManPage_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("helpArguments");
        // The row name is also the page's file name: packaging/man/<program>.1.
        QTest::newRow("kestrova") << "kestrova" << QStringList{"--help"};
        QTest::newRow("kestrova-send") << "kestrova-send" << QStringList{"--help"};
        QTest::newRow("kestrova-catalogue") << "kestrova-catalogue" << QStringList{"--help"};
    }

    void everyOptionIsInTheManPage()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, helpArguments);
        const TestSupport::Run help = TestSupport::runTool(program, helpArguments);
        // A nonzero exit fails the row before the page is read.
        QCOMPARE(help.exitCode, 0);
        const QString page = sourceFile(QStringLiteral("packaging/man/%1.1").arg(program));
        QStringList options;
        // A long option is two hyphens, a lowercase letter, then letters and hyphens, with no word
        // character or hyphen before it. So --config=FILE yields --config, while x--y and ---x
        // yield nothing.
        const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]*"));
        for (auto it = option.globalMatch(help.out); it.hasNext();) {
            const QString name = it.next().captured();
            // Duplicates are dropped in first-seen order, so each missing option is reported once.
            if (!options.contains(name))
                options << name;
        }
        // Requiring --version keeps a help text that lists no options at all from passing with
        // nothing checked.
        QVERIFY2(options.contains(QStringLiteral("--version")),
                 qPrintable(program + QStringLiteral(" --help does not list --version")));
        // The escaped name may appear anywhere in the page, not in one particular section.
        for (const QString &name : std::as_const(options))
            QVERIFY2(page.contains(roff(name)), qPrintable(QStringLiteral("%1(1) does not say %2").arg(program, name)));
    }

    void theProgramsPageSaysWhatAnOperatorLooksFor_data()
    {
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QStringList>("says");
        // Each exit code is looked for as a bold line, .B 0 to .B 2.
        QTest::newRow("exit status") << "EXIT STATUS" << QStringList{".B 0", ".B 1", ".B 2"};
        QTest::newRow("keys") << "KEYS" << QStringList{"F2", "Enter"};
        QTest::newRow("folders") << "ENVIRONMENT"
                                 << QStringList{"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                                "XDG_RUNTIME_DIR", "JOURNAL_STREAM", "KESTROVA_RASTER"};
    }

    void theProgramsPageSaysWhatAnOperatorLooksFor()
    {
        QFETCH(QString, heading);
        QFETCH(QStringList, says);
        // Each row takes one section of kestrova(1) and needs each listed text as a plain
        // substring of it.
        const QString described = section(sourceFile(QStringLiteral("packaging/man/kestrova.1")), heading);
        QVERIFY2(!described.isEmpty(), qPrintable(QStringLiteral("kestrova(1) has no section %1").arg(heading)));
        for (const QString &text : std::as_const(says))
            QVERIFY2(described.contains(text),
                     qPrintable(QStringLiteral("%1 of kestrova(1) does not say %2").arg(heading, text)));
    }
};

QTEST_GUILESS_MAIN(TestDocumentation)
#include "tst_documentation.moc"
