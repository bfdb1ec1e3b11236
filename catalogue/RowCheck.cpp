/*
 * Checks each value of an action row before it is stored and lists every fault rather than
 * stopping at the first: NAME and CODE for emptiness, length and unstorable characters, then
 * whether the protocol can deliver CODE, then the three integer columns against SMALLINT range.
 */
#include "catalogue/RowCheck.h"

namespace StoredValues {

QList<Fault> check(const ActionRecord &record)
{
    QList<Fault> faults;
    for (const auto &[column, text] :
         {std::pair{QStringLiteral("NAME"), &record.name}, std::pair{QStringLiteral("CODE"), &record.code}}) {
        if (text->isEmpty()) {
            faults.append({Fault::Kind::Empty, column, 0, {}, {}});
            // An empty text gets only the Empty fault; its length and character checks are
            // skipped.
            continue;
        }
        if (text->size() > kTextLimit)
            faults.append({Fault::Kind::TooLong, column, text->size(), {}, {}});
        // Only the first unstorable character is reported, even if the text holds several.
        if (const qsizetype at = firstUnstorable(*text); at >= 0)
            faults.append({Fault::Kind::Unstorable, column, 0, text->at(at), {}});
    }
    // This runs for every CODE, empty included, so an empty CODE can carry this fault as well.
    if (const CommandCode::Check code = CommandCode::check(record.code); !code.ok())
        faults.append({Fault::Kind::CannotArrive, QStringLiteral("CODE"), 0, code.character, code});
    for (const auto &[column, value] : {std::pair{QStringLiteral("ISTIMER"), record.isTimer},
                                        std::pair{QStringLiteral("TIMERTIME"), record.timerTime},
                                        std::pair{QStringLiteral("SUBIDX"), record.subIdx}}) {
        if (!fitsSmallInt(value))
            faults.append({Fault::Kind::OutOfRange, column, value, {}, {}});
    }
    return faults;
}

} // namespace StoredValues
