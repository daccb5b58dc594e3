// The records of the modules' input and output tables, one case per table:
// the columns and kinds a fixture row reads back with, the operations each
// class has, the statements they log and what the sqlite3 CLI then reads.
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <platform/opendb.h>
#include <remotecmd/tables/InputTables.h>
#include <remotecmd/tables/OutputTables.h>

#include "queue_fixture.h"

using namespace vornaldb;
using namespace vornaldb::sq3;
using vornal::test::runCommand;
using vornal::test::shellQuote;
using Json = nlohmann::json;

namespace remotecmd_test {
namespace {

// A table as its columns are listed: "name/i" an integer column, "name/t" a
// text one, a trailing '+' for a column with a setter.
struct Column {
    // Column name as it appears in the schema and in the SQL.
    std::string name;
    // True for a text column ("/t"), false for an integer one ("/i").
    bool text;
    // True when the listed word ends in '+'. Such a column has a setter, and the expected update
    // and insert write it.
    bool settable;
};

// Splits the list on whitespace and expects a '/' in each word. For example, "Frequency/i+" gives
// {Frequency, integer, settable} and "MAC/t" gives {MAC, text, not settable}.
std::vector<Column> columnsOf(const std::string& list) {
    std::vector<Column> columns;
    std::istringstream in(list);
    for (std::string word; in >> word;) {
        const size_t slash = word.find('/');
        columns.push_back({word.substr(0, slash), word[slash + 1] == 't', word.back() == '+'});
    }
    return columns;
}

// The fixture row's values, and the ones the setters are given.
const int KEY = 7;
// The apostrophe makes every text written by the test and read back through the library go through
// SQL quoting.
std::string fixtureText(size_t i) { return "O'Neil " + std::to_string(i); }
// Column 0 gets the key; the others get 100 plus their position, so column 2 holds 102.
int fixtureInt(size_t i) { return i == 0 ? KEY : 100 + static_cast<int>(i); }
// Holds an apostrophe and a '%'. Update writes the '%' as a blank while insert keeps it, so
// newText(3) = "it's 50% 3" is expected back from an update as "it's 50  3".
std::string newText(size_t i) { return "it's 50% " + std::to_string(i); }
int newInt(size_t i) { return 200 + static_cast<int>(i); }

// Wraps the text in single quotes and doubles each apostrophe: "O'Neil 1" becomes 'O''Neil 1'.
std::string sqlQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The values a setter is given for a column, by the column's name.
class Values {
public:
    // Keeps a reference to the column list, which must outlive this object.
    explicit Values(const std::vector<Column>& columns) : columns_(columns) {}
    // The value comes from the column's position, not from its name. In EntradasGlobal, TSID is
    // column 3, so v.i("TSID") gives 203.
    tSqlite3int i(const char* name) { return tSqlite3int(newInt(index(name, false))); }
    tSqlite3parent t(const char* name) { return tSqlite3parent(newText(index(name, true)).c_str()); }

private:
    // Checks that a setter only touches a settable column of the right kind. A name not in the
    // list fails the test and falls back to column 0.
    size_t index(const char* name, bool text) {
        for (size_t i = 0; i < columns_.size(); ++i)
            if (columns_[i].name == name) {
                EXPECT_EQ(columns_[i].text, text) << name;
                EXPECT_TRUE(columns_[i].settable) << name;
                return i;
            }
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
    const std::vector<Column>& columns_;
};

// Which operations a class has.
template <class T, class = void>
struct HasUpdate : std::false_type {};
// Detection idiom: the specialization is chosen only when the expression in decltype compiles.
// Each trait then says whether T has that member or static function.
template <class T>
struct HasUpdate<T, std::void_t<decltype(std::declval<T&>().update(nullptr))>> : std::true_type {};
template <class T, class = void>
struct HasInsert : std::false_type {};
template <class T>
struct HasInsert<T, std::void_t<decltype(std::declval<T&>().insert(nullptr))>> : std::true_type {};
template <class T, class = void>
struct HasDeleteAll : std::false_type {};
template <class T>
struct HasDeleteAll<T, std::void_t<decltype(T::deleteAll(nullptr, false))>> : std::true_type {};
template <class T, class = void>
struct HasDeleteMac : std::false_type {};
template <class T>
struct HasDeleteMac<T, std::void_t<decltype(T::deleteMac(nullptr, tSqlite3parent("")))>> : std::true_type {};
template <class T, class = void>
struct HasFreeVector : std::false_type {};
template <class T>
struct HasFreeVector<T, std::void_t<decltype(T::freeVector(nullptr))>> : std::true_type {};

// A record's columns in order, open to the test.
template <class T>
struct Open : T {
    // Copies the record into a derived object so the using-declaration below can put walk in
    // Open's public interface.
    explicit Open(const T& record) : T(record) {}
    using T::walk;
};

// What one table showed.
struct Seen {
    std::string operations;             // "update insert deleteAll deleteMac freeVector", those it has
    std::vector<std::string> read;      // "name/kind=value" of the fixture row
    std::vector<std::string> statements;  // the debug lines of the statements run
    Json afterWrites;                   // the rows, as the CLI reads them
    // The rows as the CLI reads them after deleteMac and deleteAll.
    Json afterDeletes;
};

// Each case inserts into its own table of one shared configuration database, created from the
// schema program's SQL.
class ConfigurationTables : public QueueFixture {
protected:
    void SetUp() override {
        QueueFixture::SetUp();
        // The schema program's output is piped into sqlite3 to create the configuration database
        // before the library opens it.
        ASSERT_EQ(runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                             shellQuote(root.file(vornal::DB_CONFIG_GLOBAL))),
                  0);
        db = openDb(vornal::DB_CONFIG_GLOBAL);
        ASSERT_NE(db, nullptr);
    }
    // The connection is closed before the base fixture tears down the directory it lives in.
    void TearDown() override {
        sqlite3_close(db);
        QueueFixture::TearDown();
    }

    // Rows are ordered by the first column, so the fixture row (id 7) comes before an inserted one
    // (id 8). The CLI prints nothing for an empty table, hence the empty array.
    Json rows(const std::string& table) {
        std::string out;
        EXPECT_EQ(runCommand("sqlite3 -json " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " " +
                                 shellQuote("SELECT * FROM " + table + " ORDER BY 1"),
                             &out),
                  0);
        return out.empty() ? Json::array() : Json::parse(out);
    }

public:
    // Reads the fixture row, then runs each writer the class has: the
    // setters on the row read and update, the setters on a new record and
    // insert, deleteMac of the fixture row's MAC, deleteAll.
    template <class T>
    Seen exercise(const std::string& table, const std::string& list, const std::function<void(T&, Values&)>& setAll) {
        // The fixture row is inserted through the CLI with every column set, settable or not, so
        // the read covers every column the record walks.
        const std::vector<Column> columns = columnsOf(list);
        std::string names;
        std::string values;
        for (size_t i = 0; i < columns.size(); ++i) {
            names += (i > 0 ? ", " : "") + columns[i].name;
            values += (i > 0 ? ", " : "") + (columns[i].text ? sqlQuoted(fixtureText(i)) : std::to_string(fixtureInt(i)));
        }
        EXPECT_EQ(runCommand("sqlite3 " + shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " " +
                             shellQuote("INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")")),
                  0);
        // Cleared after the CLI insert so only the statements the library logs from here on are
        // gathered.
        logged.clear();

        Seen seen;
        // The names are joined in a fixed order: update, insert, deleteAll, deleteMac, freeVector.
        // Each case's expected operations must list them in that order.
        for (auto [has, name] : {std::pair{HasUpdate<T>::value, "update"}, {HasInsert<T>::value, "insert"},
                                 {HasDeleteAll<T>::value, "deleteAll"}, {HasDeleteMac<T>::value, "deleteMac"},
                                 {HasFreeVector<T>::value, "freeVector"}})
            if (has) seen.operations += std::string(seen.operations.empty() ? "" : " ") + name;

        // Exactly one row is expected: the fixture row inserted above.
        std::vector<T*>* read = T::doSelect(db, nullptr);
        EXPECT_EQ(read->size(), 1u) << table;
        Values given(columns);
        if (!read->empty()) {
            Open<T> open(*read->front());
            // The kind is judged by whether the walked value is a tSqlite3int. Anything else is
            // reported as text, as "name/t=value".
            open.walk([&](const char* name, auto*& value, bool&) {
                const bool integer = dynamic_cast<const tSqlite3int*>(value) != nullptr;
                seen.read.push_back(std::string(name) + (integer ? "/i=" : "/t=") + value->toString());
            });
            // if constexpr keeps update out of the instantiation for classes that lack it, so
            // those classes still compile.
            if constexpr (HasUpdate<T>::value) {
                setAll(*read->front(), given);
                EXPECT_TRUE(read->front()->update(db)) << table;
            }
        }
        // Classes with freeVector release the vector themselves. For the others each row and the
        // vector are deleted here.
        if constexpr (HasFreeVector<T>::value) {
            T::freeVector(read);
        } else {
            for (T* row : *read) delete row;
            delete read;
        }
        // A new record gets every setter's value and is inserted. Its first walked value is then
        // expected to be the new row's id, KEY + 1. "(none)" stays if that value is null.
        if constexpr (HasInsert<T>::value) {
            T fresh;
            setAll(fresh, given);
            EXPECT_TRUE(fresh.insert(db)) << table;
            std::string key = "(none)";
            // The mutable init-captured flag limits the capture to the first column's value.
            Open<T>(fresh).walk([&, first = true](const char*, auto*& value, bool&) mutable {
                if (first && value != nullptr) key = value->toString();
                first = false;
            });
            EXPECT_EQ(key, std::to_string(KEY + 1)) << table;  // the new row's id
        }
        // The snapshot is taken before the deletes, so it shows the effect of the update and
        // insert alone.
        seen.afterWrites = rows(table);
        if constexpr (HasDeleteMac<T>::value) {
            // Column 1 is MAC in the tables that have deleteMac. So this deletes the fixture row,
            // whose MAC is fixtureText(1), and leaves the inserted row, whose MAC is newText(1).
            EXPECT_TRUE(T::deleteMac(db, tSqlite3parent(fixtureText(1).c_str())));
        }
        if constexpr (HasDeleteAll<T>::value) {
            EXPECT_TRUE(T::deleteAll(db, false));
        }
        seen.afterDeletes = rows(table);

        // Only log lines carrying ": Query: " are kept, in the order they were logged.
        for (const std::string& line : loggedTexts())
            if (line.find(": Query: ") != std::string::npos) seen.statements.push_back(line);
        return seen;
    }

protected:
    // Opened in SetUp and closed in TearDown.
    sqlite3* db = nullptr;
};

struct Case {
    std::string table;
    std::string columns;
    std::string operations;
    // When set, the expected statements have each quoted literal replaced by '***'.
    bool masked;  // the table holds a key: every literal of its statements is hidden
    // Runs the typed exercise for this case's record class.
    std::function<Seen(ConfigurationTables&, const Case&)> exercise;
};

// What a case should show, made from its column list alone.
Seen expectedOf(const Case& c) {
    const std::vector<Column> columns = columnsOf(c.columns);
    const bool update = c.operations.find("update") != std::string::npos;
    const bool insert = c.operations.find("insert") != std::string::npos;
    Seen seen;
    seen.operations = c.operations;
    Json fixture = Json::object();
    Json inserted = Json::object();
    std::string sets;
    std::string names;
    std::string values;
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column& col = columns[i];
        // The read is expected in column order, with the values the fixture insert wrote.
        seen.read.push_back(col.name + (col.text ? "/t=" + fixtureText(i) : "/i=" + std::to_string(fixtureInt(i))));
        fixture[col.name] = col.text ? Json(fixtureText(i)) : Json(fixtureInt(i));
        std::string written = newText(i);
        std::replace(written.begin(), written.end(), '%', ' ');  // update writes a blank for it
        // Each settable column adds " name = 'value' ", joined by commas, and integers are quoted
        // too. For example, two columns give " TSID = '203' , ONID = '204' ", and the statement
        // reads "SET  TSID = '203' , ONID = '204'  WHERE idX = '7'".
        if (col.settable && update) {
            sets += std::string(sets.empty() ? "" : ",") + " " + col.name + " = " +
                    (col.text ? sqlQuoted(written) : sqlQuoted(std::to_string(newInt(i)))) + " ";
            fixture[col.name] = col.text ? Json(written) : Json(newInt(i));
        }
        names += (i > 0 ? ", " : "") + col.name;
        // The insert writes NULL for the columns without setters, and the CLI reads those back as
        // JSON null.
        values += (i > 0 ? ", " : "") +
                  (!col.settable ? std::string("NULL") : col.text ? sqlQuoted(newText(i)) : sqlQuoted(std::to_string(newInt(i))));
        inserted[col.name] = !col.settable ? Json(nullptr) : col.text ? Json(newText(i)) : Json(newInt(i));
    }
    // The id column is not settable, so the insert gives NULL. It is expected back as the next id,
    // 8.
    inserted[columns[0].name] = KEY + 1;

    // Every case starts with the select, logged with a trailing space.
    seen.statements.push_back("[DEBUG_DB]doSelect: Query: SELECT * FROM " + c.table + " ");
    if (update)
        seen.statements.push_back("[DEBUG_DB]update: Query: UPDATE " + c.table + " SET " + sets + " WHERE " + columns[0].name +
                                  " = '" + std::to_string(KEY) + "'");
    if (insert)
        seen.statements.push_back("[DEBUG_DB]insert: Query: INSERT INTO " + c.table + " (" + names + ")  VALUES (" + values + " )");
    seen.afterWrites = Json::array({fixture});
    if (insert) seen.afterWrites.push_back(inserted);
    seen.afterDeletes = seen.afterWrites;
    // deleteMac removes the fixture row, which is element 0, and leaves any inserted one.
    if (c.operations.find("deleteMac") != std::string::npos) {
        seen.statements.push_back("[DEBUG_DB]deleteMac: Query: DELETE FROM " + c.table + " WHERE MAC = " + sqlQuoted(fixtureText(1)));
        seen.afterDeletes.erase(0);
    }
    if (c.operations.find("deleteAll") != std::string::npos) {
        seen.statements.push_back("[DEBUG_DB]deleteAll: Query: DELETE FROM " + c.table);
        seen.afterDeletes = Json::array();
    }
    // The pattern takes a quoted literal together with its doubled apostrophes. So 'O''Neil 1'
    // becomes a single '***' rather than two pieces.
    if (c.masked)
        for (std::string& s : seen.statements) s = std::regex_replace(s, std::regex("'([^']|'')*'"), "'***'");
    return seen;
}

template <class T>
std::function<Seen(ConfigurationTables&, const Case&)> with(std::function<void(T&, Values&)> setAll) {
    // Adapts a setter lambda typed for one record class to the common signature every Case stores.
    return [setAll](ConfigurationTables& test, const Case& c) {
        return test.template exercise<T>(c.table, c.columns, setAll);
    };
}

// Each case lists the columns, the operations the class should have, and a lambda that calls every
// setter. The expected SET and VALUES assume every '+' column is written, so a setter missing from
// a lambda shows up as a statement mismatch. A setter called for a column not marked '+' fails
// inside Values.
TEST_F(ConfigurationTables, EachClassReadsAndWritesItsTableAsListed) {
    const Case cases[] = {
        {"EntradasGlobal",
         "idEntradasGlobal/i MAC/t tipoEntrada/i+ TSID/i+ ONID/i+ Activo/i+ ResumenNIT/t fk_idEntrada/i "
         "DescifrarSITASK/i+ ClaveDescifrarSITASK/t+ Estado/i+",
         "update freeVector", true, with<tEntradasGlobal>([](tEntradasGlobal& r, Values& v) {
             r.setTipoEntrada(v.i("tipoEntrada"));
             r.setTSID(v.i("TSID"));
             r.setONID(v.i("ONID"));
             r.setActivo(v.i("Activo"));
             r.setDescifrarSITASK(v.i("DescifrarSITASK"));
             r.setClaveDescifrarSITASK(v.t("ClaveDescifrarSITASK"));
             r.setEstado(v.i("Estado"));
         })},
        {"NimGlobal",
         "idNimGlobal/i MAC/t Frequency/i+ SymbolRate/i banda_FI/i+ Polaridad/i+ FrecOscilador/i+ fe/i+ STANDBY/i+ "
         "fk_idLNBlistGlobal/i+ DiSEqC/i+ fk_idEntradasGlobal/i fk_idNim/i ModoPLS/i+ ScramblingID/i+ StreamID/i+ "
         "Estado/i+",
         "update freeVector", false, with<tNimGlobal>([](tNimGlobal& r, Values& v) {
             r.setFrequency(v.i("Frequency"));
             r.setBanda_FI(v.i("banda_FI"));
             r.setPolaridad(v.i("Polaridad"));
             r.setFrecOscilador(v.i("FrecOscilador"));
             r.setFe(v.i("fe"));
             r.setSTANDBY(v.i("STANDBY"));
             r.setFk_idLNBlistGlobal(v.i("fk_idLNBlistGlobal"));
             r.setDiSEqC(v.i("DiSEqC"));
             r.setModoPLS(v.i("ModoPLS"));
             r.setScramblingID(v.i("ScramblingID"));
             r.setStreamID(v.i("StreamID"));
             r.setEstado(v.i("Estado"));
         })},
        {"NimCOFDMGlobal",
         "idNimCOFDMGlobal/i MAC/t Frequency/i+ Bandwidth/i+ Hierarchy/i+ PLP_ID/i+ trackingStatusEn/i+ "
         "TSID_Tracking/i+ ONID_Tracking/i+ AlimentacionPrevio/i+ STANDBY/i+ fk_idEntradasGlobal/i fk_idNimCOFDM/i "
         "Estado/i+",
         "update freeVector", false, with<tNimCOFDMGlobal>([](tNimCOFDMGlobal& r, Values& v) {
             r.setFrequency(v.i("Frequency"));
             r.setBandwidth(v.i("Bandwidth"));
             r.setHierarchy(v.i("Hierarchy"));
             r.setPLP_ID(v.i("PLP_ID"));
             r.setTrackingStatusEn(v.i("trackingStatusEn"));
             r.setTSID_Tracking(v.i("TSID_Tracking"));
             r.setONID_Tracking(v.i("ONID_Tracking"));
             r.setAlimentacionPrevio(v.i("AlimentacionPrevio"));
             r.setSTANDBY(v.i("STANDBY"));
             r.setEstado(v.i("Estado"));
         })},
        {"NimQAMGlobal",
         "idNimQAMGlobal/i MAC/t Frequency/i+ SymbolRate/i+ Constelacion/i+ STANDBY/i+ fk_idEntradasGlobal/i "
         "fk_idNimQAM/i Estado/i+",
         "update freeVector", false, with<tNimQAMGlobal>([](tNimQAMGlobal& r, Values& v) {
             r.setFrequency(v.i("Frequency"));
             r.setSymbolRate(v.i("SymbolRate"));
             r.setConstelacion(v.i("Constelacion"));
             r.setSTANDBY(v.i("STANDBY"));
             r.setEstado(v.i("Estado"));
         })},
        {"IptvOttGlobal",
         "idIptvOttGlobal/i MAC/t fk_idEntradasGlobal/i fk_idIptvOtt/i Protocol/i+ IpAddress/t+ IpPort/i+ Url/t+ "
         "STANDBY/i+ Estado/i+",
         "update freeVector", false, with<tIptvOttGlobal>([](tIptvOttGlobal& r, Values& v) {
             r.setProtocol(v.i("Protocol"));
             r.setIpAddress(v.t("IpAddress"));
             r.setIpPort(v.i("IpPort"));
             r.setUrl(v.t("Url"));
             r.setSTANDBY(v.i("STANDBY"));
             r.setEstado(v.i("Estado"));
         })},
        {"DiSEqCGlobal",
         "idDiSEqCGlobal/i Nombre/t+ Posicion/i+ Orbita/i+ Polaridad/i+ Banda/i+ BandaSatelite/i+ FrecOscilador/i+ "
         "Estado/i+",
         "insert deleteAll freeVector", false, with<tDiSEqCGlobal>([](tDiSEqCGlobal& r, Values& v) {
             r.setNombre(v.t("Nombre"));
             r.setPosicion(v.i("Posicion"));
             r.setOrbita(v.i("Orbita"));
             r.setPolaridad(v.i("Polaridad"));
             r.setBanda(v.i("Banda"));
             r.setBandaSatelite(v.i("BandaSatelite"));
             r.setFrecOscilador(v.i("FrecOscilador"));
             r.setEstado(v.i("Estado"));
         })},
        {"LNBlistGlobal",
         "idLNBlistGlobal/i Type/i+ Nombre/t+ Orbita/i+ BandaSatelite/i+ Polarizacion/i+ NumBandas/i+ FrecAlta/i+ "
         "FrecBaja/i+ FrecBanda/i+ EstadoLNB/i+ EstadoBorrado/i",
         "insert deleteAll freeVector", false, with<tLNBlistGlobal>([](tLNBlistGlobal& r, Values& v) {
             r.setType(v.i("Type"));
             r.setNombre(v.t("Nombre"));
             r.setOrbita(v.i("Orbita"));
             r.setBandaSatelite(v.i("BandaSatelite"));
             r.setPolarizacion(v.i("Polarizacion"));
             r.setNumBandas(v.i("NumBandas"));
             r.setFrecAlta(v.i("FrecAlta"));
             r.setFrecBaja(v.i("FrecBaja"));
             r.setFrecBanda(v.i("FrecBanda"));
             r.setEstadoLNB(v.i("EstadoLNB"));
         })},
        {"SalidasLogicasGlobal",
         "idSalidasLogicasGlobal/i MAC/t TSID_Out/i+ ONID_Out/i+ tipoSalida/i PAT_version/i+ CAT_version/i+ "
         "Activo/i+ fk_idSalidasLogicas/i Estado/i+",
         "update freeVector", false, with<tSalidasLogicasGlobal>([](tSalidasLogicasGlobal& r, Values& v) {
             r.setTSID_Out(v.i("TSID_Out"));
             r.setONID_Out(v.i("ONID_Out"));
             r.setPAT_version(v.i("PAT_version"));
             r.setCAT_version(v.i("CAT_version"));
             r.setActivo(v.i("Activo"));
             r.setEstado(v.i("Estado"));
         })},
        {"RFEmitGlobal",
         "idRFEmitGlobal/i MAC/t ModoSalidaRF/i+ Frecuencia/i+ Symbol_Rate/i+ Ancho_Banda/i+ Modo_OFDM/i+ "
         "Intervalo_Guarda/i+ Constelacion/i+ Code_Rate/i+ Espectro_Salida/i+ Modo_Salida_Modulacion/i+ "
         "fk_idSalidasLogicasGlobal/i fk_idRFEmit/i Estado/i+",
         "update freeVector", false, with<tRFEmitGlobal>([](tRFEmitGlobal& r, Values& v) {
             r.setModoSalidaRF(v.i("ModoSalidaRF"));
             r.setFrecuencia(v.i("Frecuencia"));
             r.setSymbol_Rate(v.i("Symbol_Rate"));
             r.setAncho_Banda(v.i("Ancho_Banda"));
             r.setModo_OFDM(v.i("Modo_OFDM"));
             r.setIntervalo_Guarda(v.i("Intervalo_Guarda"));
             r.setConstelacion(v.i("Constelacion"));
             r.setCode_Rate(v.i("Code_Rate"));
             r.setEspectro_Salida(v.i("Espectro_Salida"));
             r.setModo_Salida_Modulacion(v.i("Modo_Salida_Modulacion"));
             r.setEstado(v.i("Estado"));
         })},
        {"IPOutGlobal",
         "idIPOutGlobal/i MAC/t fk_idSalidasLogicasGlobal/i fk_idIPOut/i fk_idSAPGroupGlobal/i+ Protocol/i+ QoS/i+ "
         "BitRate/i+ IP_address_dest/t+ IP_port_dest/i+ Activo/i+ Estado/i+",
         "update", false, with<tIPOutGlobal>([](tIPOutGlobal& r, Values& v) {
             r.setFk_idSAPGroupGlobal(v.i("fk_idSAPGroupGlobal"));
             r.setProtocol(v.i("Protocol"));
             r.setQoS(v.i("QoS"));
             r.setBitRate(v.i("BitRate"));
             r.setIP_address_dest(v.t("IP_address_dest"));
             r.setIP_port_dest(v.i("IP_port_dest"));
             r.setActivo(v.i("Activo"));
             r.setEstado(v.i("Estado"));
         })},
        {"ServiciosSalidaGlobal",
         "idSSG/i MAC/t+ OSID/i+ SID/i+ NombreEntrada/t+ NombreSalida/t+ NombreForzado/i+ Tipo/i+ VideoFormat/i+ "
         "fk_idEntrada/i+ fk_idSalidasLogicas/i+ Seleccionado/i+ Descifrar/i+ OLCN/i+ LCN/i+ LCNForzado/i+ "
         "SimulcastLCN/i+ DuplicadoClonado/i+ SSU/i+ PMT_pid/i+ PMT_version/i+ Prioridad/i+ IdiomaAudio/t+ "
         "IdiomaOtros/t+ EstadoBorrado/i+ EstadoServicio/i+",
         "update insert", false, with<tServiciosSalidaGlobal>([](tServiciosSalidaGlobal& r, Values& v) {
             r.setMAC(v.t("MAC"));
             r.setOSID(v.i("OSID"));
             r.setSID(v.i("SID"));
             r.setNombreEntrada(v.t("NombreEntrada"));
             r.setNombreSalida(v.t("NombreSalida"));
             r.setNombreForzado(v.i("NombreForzado"));
             r.setTipo(v.i("Tipo"));
             r.setVideoFormat(v.i("VideoFormat"));
             r.setFk_idEntrada(v.i("fk_idEntrada"));
             r.setFk_idSalidasLogicas(v.i("fk_idSalidasLogicas"));
             r.setSeleccionado(v.i("Seleccionado"));
             r.setDescifrar(v.i("Descifrar"));
             r.setOLCN(v.i("OLCN"));
             r.setLCN(v.i("LCN"));
             r.setLCNForzado(v.i("LCNForzado"));
             r.setSimulcastLCN(v.i("SimulcastLCN"));
             r.setDuplicadoClonado(v.i("DuplicadoClonado"));
             r.setSSU(v.i("SSU"));
             r.setPMT_pid(v.i("PMT_pid"));
             r.setPMT_version(v.i("PMT_version"));
             r.setPrioridad(v.i("Prioridad"));
             r.setIdiomaAudio(v.t("IdiomaAudio"));
             r.setIdiomaOtros(v.t("IdiomaOtros"));
             r.setEstadoBorrado(v.i("EstadoBorrado"));
             r.setEstadoServicio(v.i("EstadoServicio"));
         })},
        {"PIDsSalidaGlobal",
         "idPSG/i MAC/t+ fk_idSSG/i+ fk_idEntrada/i+ fk_idSalidasLogicas/i+ OrdenBlock/i+ OrdenDecrypt/i+ "
         "OrdenEncrypt/i+ Tipo/i+ StreamId/i+ AudioCode/t+ PID/i+ EstadoPID/i+ EstadoBorrado/i+",
         "update insert", false, with<tPIDsSalidaGlobal>([](tPIDsSalidaGlobal& r, Values& v) {
             r.setMAC(v.t("MAC"));
             r.setFk_idSSG(v.i("fk_idSSG"));
             r.setFk_idEntrada(v.i("fk_idEntrada"));
             r.setFk_idSalidasLogicas(v.i("fk_idSalidasLogicas"));
             r.setOrdenBlock(v.i("OrdenBlock"));
             r.setOrdenDecrypt(v.i("OrdenDecrypt"));
             r.setOrdenEncrypt(v.i("OrdenEncrypt"));
             r.setTipo(v.i("Tipo"));
             r.setStreamId(v.i("StreamId"));
             r.setAudioCode(v.t("AudioCode"));
             r.setPID(v.i("PID"));
             r.setEstadoPID(v.i("EstadoPID"));
             r.setEstadoBorrado(v.i("EstadoBorrado"));
         })},
        {"RemappingPIDsGlobal", "idRemappingPIDsGlobal/i MAC/t+ input_pid/i+ output_pid/i+ origen/i+ Estado/i+",
         "insert deleteMac", false, with<tRemappingPIDsGlobal>([](tRemappingPIDsGlobal& r, Values& v) {
             r.setMAC(v.t("MAC"));
             r.setInput_pid(v.i("input_pid"));
             r.setOutput_pid(v.i("output_pid"));
             r.setOrigen(v.i("origen"));
             r.setEstado(v.i("Estado"));
         })},
        {"RemappingServiciosGlobal",
         "idRemappingServiciosGlobal/i MAC/t+ input_sid/i+ output_sid/i+ origen/i+ Estado/i+", "insert deleteMac",
         false, with<tRemappingServiciosGlobal>([](tRemappingServiciosGlobal& r, Values& v) {
             r.setMAC(v.t("MAC"));
             r.setInput_sid(v.i("input_sid"));
             r.setOutput_sid(v.i("output_sid"));
             r.setOrigen(v.i("origen"));
             r.setEstado(v.i("Estado"));
         })},
        {"SAPGlobal", "idSAP/i Mode/i+ IP/i+ User/t+ Time/i+ Estado/i+", "insert deleteAll", false,
         with<tSAPGlobal>([](tSAPGlobal& r, Values& v) {
             r.setMode(v.i("Mode"));
             r.setIP(v.i("IP"));
             r.setUser(v.t("User"));
             r.setTime(v.i("Time"));
             r.setEstado(v.i("Estado"));
         })},
        {"SAPGroupGlobal", "idSAPGroupGlobal/i GroupName/t+ Estado/i+", "insert deleteAll", false,
         with<tSAPGroupGlobal>([](tSAPGroupGlobal& r, Values& v) {
             r.setGroupName(v.t("GroupName"));
             r.setEstado(v.i("Estado"));
         })},
    };
    // Each case reads and writes its own table, so the cases do not see each other's rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const Seen seen = c.exercise(*this, c);
        // The expectation is built from the column list alone, independently of the library's
        // behaviour.
        const Seen expected = expectedOf(c);
        // Checks that the class has exactly the operations listed for the case, in the fixed
        // order.
        EXPECT_EQ(seen.operations, expected.operations);
        EXPECT_EQ(seen.read, expected.read);
        // Compares the logged statements one by one against the text built by expectedOf.
        EXPECT_EQ(seen.statements, expected.statements);
        EXPECT_EQ(seen.afterWrites, expected.afterWrites);
        EXPECT_EQ(seen.afterDeletes, expected.afterDeletes);
    }
}

}  // namespace
}  // namespace remotecmd_test
