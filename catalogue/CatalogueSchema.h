#pragma once

#include <QString>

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

// Creates the database file (default character set WIN1251) with the table ACTIONS.
// Refuses a local file that exists already. Throws KestrovaError.
void create(const QString &databaseName, const QString &user, const QString &password);

} // namespace CatalogueSchema
