/*
 * Wraps each table's row in a family::Record over its shape values and flags pair. Rows are read
 * through the select each class declares with REMOTECMD_DECLARE_DO_SELECT, changed through setters
 * that hand setColumn a column and its Modified flag, and written back with update (updateRow) or
 * insert (insertRow). The list tables are rewritten by deleteAll followed by one insert per entry.
 * Because update works from the Modified flags, columns must be set before update is called.
 * tVersiones and tVersionesModulos pass false to updateRow where the other tables pass true.
 */
#pragma once
// The headend's networks, bases and modules, its network interfaces, its
// named settings, channel-mapping lists, preferred audio languages and
// scrambling configuration: tables of /vornal/DB/config_global.sqlite, and
// ModulosCabecera of /tmp/vornal/temp_global.sqlite.  Each class has the
// operations its callers need, nothing more.
#include <map>
#include <string>
#include <vector>

#include <remotecmd/tables/Record.h>

namespace vornaldb {
namespace sq3 {

// Written only as a whole list, by deleteAll and then one insert per row; there is no update.
class tRedesBases : public family::Record<shape::tRedesBasesValues, shape::tRedesBasesFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tRedesBases)
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }
    // Writes the lower-case member estado, as tRedesCabecera and tRedesModulos do; the interface,
    // scrambling and version-less tables use Estado instead.
    void setEstado(tSqlite3int value) { setColumn(estado, estadoModified, value); }
    using Record::setColumn;
};

class tRedesCabecera : public family::Record<shape::tRedesCabeceraValues, shape::tRedesCabeceraFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tRedesCabecera)
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }
    void setEstado(tSqlite3int value) { setColumn(estado, estadoModified, value); }
    // Any column by its members (the document's sections walk them by table).
    using Record::setColumn;
};

// Only updated, never inserted or deleted: commands change these settings on module rows that
// already exist.
class tRedesModulos : public family::Record<shape::tRedesModulosValues, shape::tRedesModulosFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tRedesModulos)
    bool update(sqlite3* db) { return updateRow(db, true); }
    REMOTECMD_FREE_VECTOR(tRedesModulos)

    REMOTECMD_SETTER(Atenuacion, Atenuacion)
    REMOTECMD_SETTER(ConfigModoEntrada, ConfigModoEntrada)
    REMOTECMD_SETTER(ConfigModoSalida, ConfigModoSalida)
    REMOTECMD_SETTER(Estado, estado)
};

// Read only: the run-time module table of temp_global.sqlite, so it declares no write operation
// and no setters.
class tModulosCabecera : public family::Record<shape::tModulosCabeceraValues, shape::tModulosCabeceraFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tModulosCabecera)
};

// One row per network interface; update writes only the columns marked through the setters below,
// and the other columns stay as stored.
class tNetworkConfigurationGlobal
    : public family::Record<shape::tNetworkConfigurationGlobalValues, shape::tNetworkConfigurationGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tNetworkConfigurationGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    void setEstado(tSqlite3int value) { setColumn(Estado, EstadoModified, value); }
    REMOTECMD_FREE_VECTOR(tNetworkConfigurationGlobal)
    REMOTECMD_SETTER(DefaultInterfaz, DefaultInterfaz)
    REMOTECMD_SETTER(ConfigureNET, ConfigureNET)
    REMOTECMD_SETTER(UseDHCPIP, UseDHCPIP)
    REMOTECMD_SETTER(IP, IP)
    REMOTECMD_SETTER(Netmask, Netmask)
    REMOTECMD_SETTER(Gateway, Gateway)
    REMOTECMD_SETTER(PrimaryDNS, PrimaryDNS)
    REMOTECMD_SETTER(SecondaryDNS, SecondaryDNS)
};

// Named settings rows (nombre, valor). Both setters take tSqlite3parent, and copyVectorToMap below
// indexes the rows by nombre.
class tConfiguracionWebGlobal
    : public family::Record<shape::tConfiguracionWebGlobalValues, shape::tConfiguracionWebGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tConfiguracionWebGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    bool insert(sqlite3* db) { return insertRow(db); }
    void setValor(tSqlite3parent value) { setColumn(valor, valorModified, value); }
    void setNombre(tSqlite3parent value) { setColumn(nombre, nombreModified, value); }
    REMOTECMD_FREE_VECTOR(tConfiguracionWebGlobal)
};

// No setters and no update: the list is rewritten by deleteAll and one insert per entry.
class tChannelMappingList : public family::Record<shape::tChannelMappingListValues, shape::tChannelMappingListFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tChannelMappingList)
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }
};

// Handled like the channel-mapping list: emptied, then every entry is inserted again.
class tAudioLanguageListGlobal
    : public family::Record<shape::tAudioLanguageListGlobalValues, shape::tAudioLanguageListGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tAudioLanguageListGlobal)
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }
};

// The scrambling configuration with its Mode and Estado; update writes the stored row, and insert
// adds a new one.
class tScramblingGlobal : public family::Record<shape::tScramblingGlobalValues, shape::tScramblingGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tScramblingGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    bool insert(sqlite3* db) { return insertRow(db); }
    void setMode(tSqlite3int value) { setColumn(Mode, ModeModified, value); }
    void setEstado(tSqlite3int value) { setColumn(Estado, EstadoModified, value); }
};

// Scrambling keys: Odd and Even with their EK_Odd and EK_Even companions, K_Shared, Frequency,
// Mode, Date and Estado. Each setter marks its column, so update writes only what was set.
class tScramblingKeysGlobal
    : public family::Record<shape::tScramblingKeysGlobalValues, shape::tScramblingKeysGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tScramblingKeysGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    bool insert(sqlite3* db) { return insertRow(db); }
    void setMode(tSqlite3int value) { setColumn(Mode, ModeModified, value); }
    void setFrequency(tSqlite3int value) { setColumn(Frequency, FrequencyModified, value); }
    void setOdd(tSqlite3parent value) { setColumn(Odd, OddModified, value); }
    void setEven(tSqlite3parent value) { setColumn(Even, EvenModified, value); }
    void setEK_Odd(tSqlite3parent value) { setColumn(EK_Odd, EK_OddModified, value); }
    void setEK_Even(tSqlite3parent value) { setColumn(EK_Even, EK_EvenModified, value); }
    REMOTECMD_SETTER(K_Shared, K_Shared)
    REMOTECMD_FREE_VECTOR(tScramblingKeysGlobal)
    void setDate(tSqlite3parent value) { setColumn(Date, DateModified, value); }
    void setEstado(tSqlite3int value) { setColumn(Estado, EstadoModified, value); }
};

// The table versions the controller's synchronisation follows: headend-wide
// (Versiones) and per module (VersionesModulos).
class tVersiones : public family::Record<shape::tVersionesValues, shape::tVersionesFlags> {
public:
    // Nombre and Version pair a table name with its version; update passes false to updateRow,
    // unlike the configuration tables.
    REMOTECMD_DECLARE_DO_SELECT(tVersiones)
    bool update(sqlite3* db) { return updateRow(db, false); }
    bool insert(sqlite3* db) { return insertRow(db); }
    REMOTECMD_SETTER(Nombre, Nombre)
    REMOTECMD_SETTER(Version, Version)
};

// The MAC column names the module a version row belongs to; otherwise this class works like
// tVersiones.
class tVersionesModulos : public family::Record<shape::tVersionesModulosValues, shape::tVersionesModulosFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tVersionesModulos)
    bool update(sqlite3* db) { return updateRow(db, false); }
    bool insert(sqlite3* db) { return insertRow(db); }
    REMOTECMD_SETTER(Nombre, Nombre)
    REMOTECMD_SETTER(Version, Version)
    REMOTECMD_SETTER(MAC, MAC)
};

}  // namespace sq3

// The settings rows by nombre; of rows with the same nombre the last one
// wins.  The map does not own the rows.
std::map<std::string, sq3::tConfiguracionWebGlobal*> copyVectorToMap(
    const std::vector<sq3::tConfiguracionWebGlobal*>& rows);

}  // namespace vornaldb
