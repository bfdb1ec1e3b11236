/*
 * Checks the StoredValues rules that decide what a catalogue row may hold: which characters the
 * WIN1251 columns keep, where a text first stops being storable, the SMALLINT range, how a
 * character is written as U+XXXX in messages, and the full list of faults that check() returns for
 * one ActionRecord. Each test slot takes its cases from the matching _data slot through QFETCH.
 * The last test turns each Fault into a short string so that the whole list, in order, is compared
 * at once.
 */
#include "catalogue/RowCheck.h"

#include <QTest>

#include <limits>

// What the catalogue's columns hold decides what the editor refuses and what the store sends, so a
// wrong entry here either loses a character or lets the database refuse what the operator typed.
class TestStoredValues : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // held is what isWin1251 answers, and stored is whether firstUnstorable accepts the character;
    // among these rows they differ only for NUL.
    void win1251HoldsTheCharacter_data()
    {
        QTest::addColumn<QChar>("character");
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("stored"); // NUL is WIN1251, but C strings end at it
        QTest::newRow("NUL") << QChar(0x0000) << true << false;
        QTest::newRow("DEL, the last ASCII") << QChar(0x007F) << true << true;
        QTest::newRow("А, the byte 0xC0") << QChar(0x0410) << true << true;
        QTest::newRow("я, the byte 0xFF") << QChar(0x044F) << true << true;
        QTest::newRow("Ё") << QChar(0x0401) << true << true;
        QTest::newRow("ё") << QChar(0x0451) << true << true;
        QTest::newRow("euro sign") << QChar(0x20AC) << true << true;
        QTest::newRow("numero sign") << QChar(0x2116) << true << true;
        QTest::newRow("no-break space") << QChar(0x00A0) << true << true;
        QTest::newRow("Ukrainian ґ") << QChar(0x0491) << true << true;
        QTest::newRow("U+0098, where WIN1251 has no character") << QChar(0x0098) << false << false;
        QTest::newRow("U+0080") << QChar(0x0080) << false << false;
        QTest::newRow("Latin-1 ß") << QChar(0x00DF) << false << false;
        QTest::newRow("Latin-1 ä") << QChar(0x00E4) << false << false;
        // U+0400 and U+0450 sit just outside the run from А (U+0410) to я (U+044F), while Ё and ё
        // next to them are held, so both edges of the block are tested.
        QTest::newRow("Ѐ, just below А") << QChar(0x0400) << false << false;
        QTest::newRow("ѐ, just above я") << QChar(0x0450) << false << false;
        QTest::newRow("CJK 中") << QChar(0x4E2D) << false << false;
        QTest::newRow("replacement character") << QChar(0xFFFD) << false << false;
    }

    void win1251HoldsTheCharacter()
    {
        QFETCH(QChar, character);
        QFETCH(bool, held);
        QFETCH(bool, stored);
        QCOMPARE(StoredValues::isWin1251(character), held);
        // The character goes after "ab", so an unstorable one is reported at index 2 (for "abß"
        // that gives 2), and -1 means the whole text can be stored.
        QCOMPARE(StoredValues::firstUnstorable(QStringLiteral("ab") + character), qsizetype(stored ? -1 : 2));
    }

    // Each of the 255 assigned bytes has a character of its own, and nothing else is held.
    void win1251HoldsExactlyItsOwnCharacters()
    {
        int held = 0;
        // A char32_t counter lets the loop pass 0xFFFF and stop; a char16_t counter would wrap
        // back to 0 and never end.
        for (char32_t c = 0; c <= 0xFFFF; ++c) {
            if (StoredValues::isWin1251(QChar(char16_t(c))))
                ++held;
        }
        // The count of 255 includes NUL, which isWin1251 holds even though firstUnstorable refuses
        // it.
        QCOMPARE(held, 255);
    }

    void firstUnstorableNamesTheFirst_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("at");
        // A null text has nothing to refuse, so -1 is expected.
        QTest::newRow("empty") << QString() << qsizetype(-1);
        QTest::newRow("Cyrillic and signs") << QStringLiteral("«Зал № 5 — €»") << qsizetype(-1);
        QTest::newRow("first character") << QStringLiteral("ßA") << qsizetype(0);
        // The index counts UTF-16 units: З, а and л take 0 to 2, so 中 at 3 is reported and the ä
        // after it is not.
        QTest::newRow("first of two") << QStringLiteral("Зал中ä") << qsizetype(3);
        QTest::newRow("last character") << QStringLiteral("Straß") << qsizetype(4);
        // NUL inside a text is refused where it stands, here at index 4, just after "Hall".
        QTest::newRow("NUL inside") << QStringLiteral("Hall") + QChar(0) + QStringLiteral("2") << qsizetype(4);
    }

    void firstUnstorableNamesTheFirst()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, at);
        QCOMPARE(StoredValues::firstUnstorable(text), at);
    }

    void smallIntRange_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<bool>("fits");
        QTest::newRow("smallest") << qint64(-32768) << true;
        QTest::newRow("one below") << qint64(-32769) << false;
        QTest::newRow("zero") << qint64(0) << true;
        QTest::newRow("largest") << qint64(32767) << true;
        QTest::newRow("one above") << qint64(32768) << false;
        // 40000 − 65536 = −25536, the value a 16-bit cut would leave.
        QTest::newRow("40000, stored as -25536 if let through") << qint64(40000) << false;
        // The qint32 limits are passed as qint64, so a check that only tested the 32-bit range
        // would fail these rows.
        QTest::newRow("largest int") << qint64(std::numeric_limits<qint32>::max()) << false;
        QTest::newRow("smallest int") << qint64(std::numeric_limits<qint32>::min()) << false;
    }

    void smallIntRange()
    {
        QFETCH(qint64, value);
        QFETCH(bool, fits);
        QCOMPARE(StoredValues::fitsSmallInt(value), fits);
    }

    void codePointAsMessagesWriteIt_data()
    {
        QTest::addColumn<QChar>("character");
        QTest::addColumn<QString>("text");
        // Code points are written with four hex digits, zero-padded and in capitals, as in U+0041.
        QTest::newRow("ASCII, four digits") << QChar(u'A') << "U+0041";
        QTest::newRow("Latin-1, capital hex") << QChar(0x00DF) << "U+00DF";
        QTest::newRow("CJK") << QChar(0x4E2D) << "U+4E2D";
        QTest::newRow("top of the plane") << QChar(0xFFFD) << "U+FFFD";
    }

    void codePointAsMessagesWriteIt()
    {
        QFETCH(QChar, character);
        QFETCH(QString, text);
        QCOMPARE(StoredValues::codePoint(character), text);
    }

    // The one check every writer of a row relies on: what it misses reaches the database (which cuts
    // a SMALLINT to 16 bits without a word) or a code that can never be shown.
    void rowCheckListsEveryFault_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QList<qint32>>("numbers"); // ISTIMER, TIMERTIME, SUBIDX
        QTest::addColumn<QStringList>("faults");
        // A text of exactly kTextLimit characters should pass, and one more character makes 21,
        // which the TooLong fault reports as its value.
        const QString twenty(StoredValues::kTextLimit, QLatin1Char('n'));
        QTest::newRow("a row that fits") << QStringLiteral("Зал 1") << QStringLiteral("A1")
                                         << QList<qint32>{1, 32767, -32768} << QStringList{};
        QTest::newRow("twenty characters fit") << twenty << QStringLiteral("A") << QList<qint32>{0, 0, 0}
                                               << QStringList{};
        QTest::newRow("empty texts") << QString() << QString() << QList<qint32>{0, 0, 0}
                                     << QStringList{"Empty NAME", "Empty CODE"};
        QTest::newRow("twenty-one characters")
            << twenty + QLatin1Char('n') << QStringLiteral("A") << QList<qint32>{0, 0, 0}
            << QStringList{"TooLong NAME 21"};
        // One column can give two faults, TooLong before Unstorable, and both must be listed in
        // that order.
        QTest::newRow("too long and a character WIN1251 lacks, both told")
            << QStringLiteral("ß") + twenty << QStringLiteral("A") << QList<qint32>{0, 0, 0}
            << QStringList{"TooLong NAME 21", "Unstorable NAME U+00DF"};
        // A NUL in the code is both unstorable and unable to arrive, so it gives two faults for
        // one character.
        QTest::newRow("NUL in a code, which also cannot arrive")
            << QStringLiteral("n") << QStringLiteral("A") + QChar(0) << QList<qint32>{0, 0, 0}
            << QStringList{"Unstorable CODE U+0000", "CannotArrive CODE U+0000"};
        // ">" is held in WIN1251 but still refused for a code, so only CannotArrive is expected.
        QTest::newRow("a code ending the packet") << QStringLiteral("n") << QStringLiteral("A>")
                                                  << QList<qint32>{0, 0, 0} << QStringList{"CannotArrive CODE U+003E"};
        // Я is held in WIN1251, so there is no Unstorable fault, yet it is refused as a code.
        QTest::newRow("a code beyond one byte a character")
            << QStringLiteral("n") << QStringLiteral("Я") << QList<qint32>{0, 0, 0}
            << QStringList{"CannotArrive CODE U+042F"};
        QTest::newRow("every SMALLINT just outside its range")
            << QStringLiteral("n") << QStringLiteral("A") << QList<qint32>{32768, -32769, 40000}
            << QStringList{"OutOfRange ISTIMER 32768", "OutOfRange TIMERTIME -32769", "OutOfRange SUBIDX 40000"};
    }

    void rowCheckListsEveryFault()
    {
        QFETCH(QString, name);
        QFETCH(QString, code);
        QFETCH(QList<qint32>, numbers);
        QFETCH(QStringList, faults);
        // Only the five fields that check() is tested on are set; the rest keep their default
        // values.
        ActionRecord record;
        record.name = name;
        record.code = code;
        record.isTimer = numbers.at(0);
        record.timerTime = numbers.at(1);
        record.subIdx = numbers.at(2);
        QStringList found;
        for (const StoredValues::Fault &fault : StoredValues::check(record)) {
            using Kind = StoredValues::Fault::Kind;
            switch (fault.kind) {
            case Kind::Empty:
                found << QStringLiteral("Empty %1").arg(fault.column);
                break;
            case Kind::TooLong:
            case Kind::OutOfRange:
                // TooLong and OutOfRange share one format, and value is the length for TooLong and
                // the number for OutOfRange, as in "OutOfRange SUBIDX 40000".
                found << QStringLiteral("%1 %2 %3")
                             .arg(fault.kind == Kind::TooLong ? "TooLong" : "OutOfRange", fault.column)
                             .arg(fault.value);
                break;
            case Kind::Unstorable:
                found << QStringLiteral("Unstorable %1 %2").arg(fault.column, StoredValues::codePoint(fault.character));
                break;
            case Kind::CannotArrive:
                // A CannotArrive fault must carry a code check that failed, and that check's
                // character names what was refused.
                QVERIFY(!fault.code.ok());
                found << QStringLiteral("CannotArrive %1 %2")
                             .arg(fault.column, StoredValues::codePoint(fault.code.character));
                break;
            }
        }
        // Comparing whole lists checks count and order, so a missing, extra or reordered fault
        // fails the case.
        QCOMPARE(found, faults);
    }
};

QTEST_GUILESS_MAIN(TestStoredValues)
#include "tst_storedvalues.moc"
