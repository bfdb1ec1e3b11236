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

// Creates the database file (default character set WIN1251) with the table ACTIONS and the trigger
// that tells other stations of changes. Refuses a local file that exists already. Throws KestrovaError.
void create(const QString &databaseName, const QString &user, const QString &password);

// Adds the trigger that tells other stations of changes to a catalogue made before it existed;
// changes no row, and does nothing more when the trigger is there. True when it was added now.
// Throws KestrovaError.
bool upgrade(const QString &databaseName, const QString &user, const QString &password);

// True when the connected catalogue has the trigger that tells of its changes. Throws KestrovaError.
bool hasChangeTrigger(CatalogueStore &store);

} // namespace CatalogueSchema
