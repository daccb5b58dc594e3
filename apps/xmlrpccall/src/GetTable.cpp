// "GetTable": the accepted tables, their record classes and the objects the
// web back end reads them as.
#include "GetTable.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <zvkdb/Tables.h>

#include "PHPSerializer.h"
#include "registro.h"

namespace vornal {

// Absolute path that serializeTable writes after every successful call.
const char* const PHP_SERIALIZE_FILE = "/tmp/vornal/PHPserialize.txt";

namespace {

using Rows = std::vector<std::unique_ptr<vornaldb::CInfoPars>>;

// One property of a serialised object: its name and the column it carries,
// as a text ('s') or an integer ('i').
struct Property {
    const char* name;
    const char* column;
    // 'i' columns are written as integers, anything else as strings.
    char kind;
};

// How the failure of a serialised table is logged: the first line plain,
// with the row count (0), or with the table name; then the second line,
// always.
enum class FirstLine { PLAIN, SIZE, TABLE };

// One description per serialised table. objectClass names the object, while prefix is what
// privateName joins to each property name. Properties are written in vector order.
struct Serialised {
    const char* objectClass;
    const char* prefix;  // class declaring the private properties
    std::vector<Property> properties;  // key (column 0 again) follows them
    FirstLine firstLine;
    const char* secondLine;
};

struct AcceptedTable {
    const char* name;
    // Appends the table's rows to the given vector and returns false on a fault.
    std::function<bool(XmlrpcClient&, const std::string&, Rows&)> select;
    const Serialised* serialised;  // null: read and discarded
};

// Row::select with "*", the rows moved into owners; false on a fault.
template <class Row>
bool selectRows(XmlrpcClient& client, const std::string& where, Rows& rows)
{
    // Row::select hands back a heap vector of heap rows. Each row is handed to a unique_ptr in
    // rows, and the vector alone is deleted. rows is appended to, never cleared.
    std::vector<Row*>* selected = Row::select(&client, where, "*");
    if (selected == nullptr)
        return false;
    for (Row* row : *selected)
        rows.emplace_back(row);
    delete selected;
    return true;
}

const char* const ERROR_GETTABLE = "HEADEND::: Error petición XMLRPC getTable";
const char* const ERROR_XMLRPC = "HEADEND::: Error petición XMLRPC";

const Serialised ENTRADAS{"tEntradas", "tEntradas",
    {{"fidentrada", "idEntrada", 's'}, {"ftipoentrada", "tipoEntrada", 's'}, {"ftsid", "TSID", 's'},
     {"fonid", "ONID", 's'}, {"factivo", "Activo", 's'}, {"fdescifrarsitask", "DescifrarSITASK", 's'},
     {"fclavedescifrarsitask", "ClaveDescifrarSITASK", 's'}, {"festado", "Estado", 's'},
     {"festadopendientewr", "EstadoPendienteWR", 's'}},
    FirstLine::SIZE, ERROR_GETTABLE};

const Serialised NIM_COFDM{"tNimCOFDM", "tNimCOFDM",
    {{"fidnimcofdm", "idNimCOFDM", 's'}, {"ffrequency", "Frequency", 's'}, {"fbandwidth", "Bandwidth", 's'},
     {"fhierarchy", "Hierarchy", 's'}, {"fplp_id", "PLP_ID", 's'}, {"ftrackingstatusen", "trackingStatusEn", 's'},
     {"ftsid_tracking", "TSID_Tracking", 's'}, {"fonid_tracking", "ONID_Tracking", 's'},
     {"falimentacionprevio", "AlimentacionPrevio", 's'}, {"fstandby", "STANDBY", 's'},
     {"ffk_identrada", "fk_idEntrada", 's'}, {"estado", "Estado", 's'},
     {"festadopendientewr", "EstadoPendienteWR", 's'}},
    FirstLine::SIZE, "HEADEND::: Error petición XMLRPC getTable para la tabla NimCOFDM"};

const Serialised NIM_QAM{"tNimQAM", "tNimQAM",
    {{"fidnimqam", "idNimQAM", 's'}, {"ffrequency", "Frequency", 's'}, {"fsymbolrate", "SymbolRate", 's'},
     {"fconstelacion", "Constelacion", 's'}, {"fstandby", "STANDBY", 's'}, {"ffk_identrada", "fk_idEntrada", 's'},
     {"estado", "Estado", 's'}, {"festadopendientewr", "EstadoPendienteWR", 's'}},
    FirstLine::SIZE, "HEADEND::: Error petición XMLRPC getTable para la tabla NimQAM"};

const Serialised NIM{"tNim", "tNim",
    {{"fidnim", "idNim", 's'}, {"ffrequency", "Frequency", 's'}, {"fsymbolrate", "SymbolRate", 's'},
     {"fbanda_fi", "banda_FI", 's'}, {"fpolaridad", "Polaridad", 's'}, {"ffrecoscilador", "FrecOscilador", 's'},
     {"ffe", "fe", 's'}, {"fstandby", "STANDBY", 's'}, {"fdiseqc", "DiSEqC", 's'},
     {"ffk_idlnblist", "fk_idLNBlist", 's'}, {"ffk_identrada", "fk_idEntrada", 's'}, {"fmodopls", "ModoPLS", 's'},
     {"fscramblingid", "ScramblingID", 's'}, {"fstreamid", "StreamID", 's'}, {"estado", "Estado", 's'},
     {"festadopendientewr", "EstadoPendienteWR", 's'}},
    FirstLine::SIZE, "HEADEND::: Error petición XMLRPC getTable para la tabla Nim"};

const Serialised SERVICIOS_ENTRADA{"tServiciosEntrada", "tServiciosEntrada",
    {{"fidservicio", "idServicio", 's'}, {"fosid", "OSID", 's'}, {"ftipo", "Tipo", 's'},
     {"fvideoformat", "VideoFormat", 's'}, {"fnombre", "Nombre", 's'}, {"fproveedor", "Proveedor", 's'},
     {"fbandera", "Bandera", 's'}, {"fbitrate", "Bitrate", 's'}, {"folcn", "OLCN", 's'},
     {"fsimulcastlcn", "SimulcastLCN", 's'}, {"ffk_identrada", "fk_idEntrada", 's'},
     {"fnumpidsca", "numPIDsCA", 's'}, {"fnummaxpidsca", "numMaxPIDsCA", 's'},
     {"festadoservicio", "EstadoServicio", 's'}},
    FirstLine::SIZE, ERROR_GETTABLE};

// The class name and the prefix differ here, so the object's class is "tVersionesE" while its
// private names use "tVersiones". InputScan below does the same.
const Serialised VERSIONES{"tVersionesE", "tVersiones",
    {{"fidversion", "idVersion", 'i'}, {"fnombre", "Nombre", 's'}, {"fversion", "Version", 'i'}},
    FirstLine::PLAIN, ERROR_GETTABLE};

const Serialised INPUT_SCAN{"tInputScanE", "tInputScan",
    {{"fidts", "idIS", 'i'}, {"ffk_identrada", "fk_idEntrada", 'i'}, {"finputtype", "InputType", 'i'},
     {"fchannel", "Channel", 's'}, {"ffrequency", "Frequency", 'i'}, {"fdiseqc", "DiSEqC", 'i'},
     {"fbandwidth", "Bandwidth", 'i'}, {"fsymbolrate", "SymbolRate", 'i'},
     {"fconstellation", "Constellation", 'i'}, {"fstream", "Stream", 'i'}, {"fisdvb", "isDVB", 'i'},
     {"ftsid", "TSID", 'i'}, {"fonid", "ONID", 'i'}, {"fcellid", "CellID", 'i'}, {"fberok", "BerOK", 'i'}},
    FirstLine::PLAIN, ERROR_XMLRPC};

const Serialised SCAN_SERVICES{"tScanServices", "tScanServices",
    {{"fidscanservice", "idScanService", 'i'}, {"fonid", "ONID", 'i'}, {"ftsid", "TSID", 'i'},
     {"ffk_idis", "fk_idIS", 'i'}, {"fosid", "OSID", 'i'}, {"fservicename", "ServiceName", 's'},
     {"folcn", "OLCN", 'i'}, {"ftype", "Type", 'i'}, {"fvideoformat", "VideoFormat", 'i'},
     {"festado", "Estado", 'i'}},
    FirstLine::TABLE, ERROR_XMLRPC};

const Serialised SCAN_PIDS{"tScanPIDs", "tScanPIDs",
    {{"fidscanpid", "idScanPID", 'i'}, {"ffk_idscanservice", "fk_idScanService", 'i'},
     {"fstreamid", "StreamId", 'i'}, {"ftipostream", "TipoStream", 'i'}, {"faudiocode", "AudioCode", 's'},
     {"festado", "Estado", 'i'}},
    FirstLine::TABLE, ERROR_XMLRPC};

const std::vector<AcceptedTable>& acceptedTables()
{
    using namespace vornaldb;
    // Built once, on the first call. serializeTable matches names exactly and case-sensitively.
    static const std::vector<AcceptedTable> tables = {
        {"configuracionWeb", selectRows<tConfiguracionWeb>, nullptr},
        {"DiSEqC", selectRows<tDiSEqC>, nullptr},
        {"Entradas", selectRows<tEntradas>, &ENTRADAS},
        {"NimCOFDM", selectRows<tNimCOFDM>, &NIM_COFDM},
        {"NimQAM", selectRows<tNimQAM>, &NIM_QAM},
        {"Nim", selectRows<tNim>, &NIM},
        {"PIDsSalida", selectRows<tPIDsSalida>, nullptr},
        {"RFEmit", selectRows<tRFEmit>, nullptr},
        {"SalidasLogicas", selectRows<tSalidasLogicas>, nullptr},
        {"Scrambling", selectRows<tScrambling>, nullptr},
        {"ScramblingKeys", selectRows<tScramblingKeys>, nullptr},
        {"ServiciosEntrada", selectRows<tServiciosEntrada>, &SERVICIOS_ENTRADA},
        {"ServiciosSalida", selectRows<tServiciosSalida>, nullptr},
        {"Versiones", selectRows<tVersiones>, &VERSIONES},
        {"InputScan", selectRows<tInputScan>, &INPUT_SCAN},
        {"ScanServices", selectRows<tScanServices>, &SCAN_SERVICES},
        {"ScanPIDs", selectRows<tScanPIDs>, &SCAN_PIDS},
    };
    return tables;
}

// The value of a record's column (null for SQL NULL or no such column).
const char* columnText(const vornaldb::CInfoPars& row, const char* column)
{
    const int i = row.findMember(column);
    // A column the record lacks yields null, which writeProperty treats like SQL NULL.
    if (i < 0)
        return nullptr;
    // Reads the member at the row's base address plus that member's offset as a tSqlite2parent and
    // returns its text pointer.
    return reinterpret_cast<const vornaldb::tSqlite2parent*>(row.getBase() + row.getInfo()[i].offset)->text;
}

void writeProperty(PHPSerializer& out, const std::string& name, const char* text, char kind)
{
    // strtol stops at the first non-digit: "12" gives 12, "12abc" gives 12, "abc" gives 0. A null
    // value is written as 0 for integers and as the string "NULL" for text.
    if (kind == 'i')
        out.writeIntProperty(name, text != nullptr ? std::strtol(text, nullptr, 10) : 0);
    else
        out.writeStringProperty(name, text != nullptr ? text : "NULL");
}

void logFailure(const char* table, const Serialised& s)
{
    switch (s.firstLine) {
    case FirstLine::PLAIN:
        XLOG(LOG_ERR, "Algo ha fallado en la petición XMLRPC");
        break;
    case FirstLine::SIZE:
        // The count logged is always the literal 0, whatever the query returned.
        XLOG(LOG_ERR, "Algo ha fallado en la petición XMLRPC. size %i", 0);
        break;
    case FirstLine::TABLE:
        XLOG(LOG_ERR, "Algo ha fallado en la petición XMLRPC a %s", table);
        break;
    }
    XLOG_ALWAYS(LOG_ERR, "%s", s.secondLine);
}

}  // namespace

bool setDbName(XmlrpcClient& client, const std::string& database)
{
    // Only these three names are accepted, compared case-sensitively. client.dbName is changed
    // only on a match.
    for (const char* known : {"ConfDB", "TempDB", "SIDB"}) {
        if (database == known) {
            client.dbName = database;
            return true;
        }
    }
    XLOG(LOG_ERR, "Base de datos %s desconocida", database.c_str());
    XLOG_ALWAYS(LOG_ERR, "HEADEND::: Base de datos desconocida");
    return false;
}

bool serializeTable(XmlrpcClient& client, const std::string& database, const std::string& table,
                    const std::string& where)
{
    XLOG(LOG_INFO, "INICIO PETICION DE GET TABLE");
    // The database is checked first, so a call with an unknown database and an unknown table logs
    // only the database error.
    if (!setDbName(client, database))
        return false;
    PHPSerializer out;
    const AcceptedTable* accepted = nullptr;
    // No break: the last name that matches wins, and the list's names are distinct.
    for (const AcceptedTable& t : acceptedTables())
        if (table == t.name)
            accepted = &t;
    if (accepted == nullptr) {
        XLOG(LOG_ERR, "Tabla %s desconocida", table.c_str());
        XLOG_ALWAYS(LOG_ERR, "HEADEND::: Error petición XMLRPC");
        return false;
    }
    Rows rows;
    // where is passed through to the query unchanged.
    const bool read = accepted->select(client, where, rows);
    const Serialised* s = accepted->serialised;
    // For discarded tables the rows are dropped, and the file is rewritten from a serializer
    // nothing was added to.
    if (s == nullptr) {
        // Read and discarded; a query that failed leaves the file alone.
        if (!read) {
            XLOG_CLIENT_FAULT(client);
            return false;
        }
        return out.writeToFile(PHP_SERIALIZE_FILE);
    }
    // For serialised tables an empty result counts as a failure too. No file is written then, so
    // whatever file an earlier call left stays in place.
    if (!read || rows.empty()) {
        logFailure(accepted->name, *s);
        return false;
    }
    // One array entry per row: key k from 0, then an object with one member more than its
    // properties, for the trailing "key".
    out.beginArray(rows.size());
    for (size_t k = 0; k < rows.size(); k++) {
        out.writeInt(static_cast<long>(k));
        out.beginObject(s->objectClass, s->properties.size() + 1);
        for (const Property& p : s->properties)
            writeProperty(out, PHPSerializer::privateName(s->prefix, p.name), columnText(*rows[k], p.column),
                          p.kind);
        // "key" repeats the first property's column and kind, so for Versiones it is idVersion
        // written as an integer.
        const Property& first = s->properties.front();
        writeProperty(out, "key", columnText(*rows[k], first.column), first.kind);
        out.end();
    }
    // The array is closed and the file written only after every row has been added.
    out.end();
    return out.writeToFile(PHP_SERIALIZE_FILE);
}

}  // namespace vornal
