// The database methods: GetTable, ExecQuery and Changes on the module's
// three databases.
#ifndef ESCLAVO_METODOSBBDD_H
#define ESCLAVO_METODOSBBDD_H

#include <string>

#include <zvkdb/ResultSet.h>

#include "CDispatcher.h"

namespace vornal {

// Answer of ExecQuery on ConfDB for a table name that is not a plain file
// name (empty, holding '/' or "..", or a NUL): nothing is run and no marker
// is made.
const int EXECQUERY_BAD_TABLE_NAME = -4001;

// Runs query on the named database into result; the code of the answer
// (the database's fault code, 0 on success and for an unknown name).
int getTableWorker(const std::string& dbName, const std::string& query,
                   vornaldb::ResultSet& result);

// Runs sql on the named database; rowId receives the last inserted row id
// (0 when nothing ran or the statement failed).  On ConfDB the marker of
// tableName is made afterwards unless it is NO_TABLE.  Returns the code of
// the answer.
int execQueryWorker(const std::string& dbName, const std::string& tableName,
                    const std::string& sql, int& rowId);

// Rows changed by the last write statement on the named database; 2 for an
// unknown name.
int changesWorker(const std::string& dbName);

// True when name can be the name of a marker file in the marker folder.
bool isPlainTableName(const std::string& name);

// Creates the empty marker of a configuration table for the module's
// database manager (the marker folder is made when missing).
void createTableMarker(const std::string& tableName);

// From then on execQueryWorker leaves the markers it makes to
// flushTableMarkers, which makes each of them once: the server turns it on
// and flushes at the end of every call, before the reply goes, so a
// multicall of many statements on one table makes its marker once.
void deferTableMarkers();
void flushTableMarkers();

class CGetTable : public CDispatcher {
public:
    std::string getName() override;
    xmlrpc_method2 getHandler() override;
    XmlrpcServer::RawMethod getRawHandler() override;
};

class CExecQuery : public CDispatcher {
public:
    std::string getName() override;
    xmlrpc_method2 getHandler() override;
};

class CChanges : public CDispatcher {
public:
    std::string getName() override;
    xmlrpc_method2 getHandler() override;
};

}  // namespace vornal

#endif
