#pragma once

#include <QString>

class CatalogueStore;

// Creating a new, empty catalogue database. The program itself only opens existing ones.
namespace CatalogueSchema {

inline const QString kCreateTable = QStringLiteral("create table ACTIONS (\n"
                                                   "  ID integer not null,\n"
                                                   "  NAME varchar(20) not null,\n"
                                                   "  BODY blob sub_type 0,\n"
                                                   "  CODE varchar(20) not null,\n"
                                                   "  IDX integer not null,\n"
                                                   "  ISTIMER smallint,\n"
                                                   "  TIMERTIME smallint,\n"
                                                   "  SUBIDX smallint,\n"
                                                   "  constraint PK_ACTIONS primary key (ID)\n"
                                                   ")");

// The event a catalogue posts when a transaction that added, changed or deleted actions commits.
inline const QString kChangedEvent = QStringLiteral("KESTROVA_ACTIONS_CHANGED");
inline const QString kChangedTrigger = QStringLiteral("ACTIONS_CHANGED");
inline const QString kCreateTrigger = QStringLiteral("create or alter trigger ACTIONS_CHANGED for ACTIONS\n"
                                                     "active after insert or update or delete position 0\n"
                                                     "as\n"
                                                     "begin\n"
                                                     "  post_event 'KESTROVA_ACTIONS_CHANGED';\n"
                                                     "end");

// An action's own transition ("crossfade 400"; NULL: the show's default), added by upgrade.
inline const QString kTransitionColumn = QStringLiteral("TRANSITION");
inline const QString kAddTransition = QStringLiteral("alter table ACTIONS add TRANSITION varchar(32)");

// What follows the end of an action's clip ("Hold", "Loop", "Back"; NULL: the show's default), added by
// upgrade.
inline const QString kVideoEndColumn = QStringLiteral("VIDEOEND");
inline const QString kAddVideoEnd = QStringLiteral("alter table ACTIONS add VIDEOEND varchar(8)");

// Creates the database file (default character set WIN1251) with the table ACTIONS and the trigger
// that tells other stations of changes. Refuses a local file that exists already. Throws KestrovaError.
void create(const QString &databaseName, const QString &user, const QString &password);

// What upgrade added to a catalogue made by an earlier version.
struct Upgrade
{
    bool changeTrigger = false; // the trigger that tells other stations of changes
    bool transitionColumn = false;
    bool videoEndColumn = false;
};

// Adds what a catalogue made by an earlier version lacks: the trigger that tells other stations of
// changes and the columns TRANSITION and VIDEOEND. Changes no row, and leaves what is there as it is. Throws
// KestrovaError.
Upgrade upgrade(const QString &databaseName, const QString &user, const QString &password);

// True when the connected catalogue has the trigger that tells of its changes. Throws KestrovaError.
bool hasChangeTrigger(CatalogueStore &store);

} // namespace CatalogueSchema
