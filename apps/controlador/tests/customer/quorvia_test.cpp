// The customer headend against a configuration database the sqlite3 CLI
// writes and reads: installation-data check, identification member, default
// rows, and the channel-mapping replies stored with their date.
#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <headendcommon/json11form.h>
#include <platform/files.h>

#include "customer/cabecera_quorvia.h"
#include "pushagent_process.h"
#include "registry/modulo.h"
#include "support.h"

namespace {

using nlohmann::json;

// Each test gets a global configuration database, a log mask for info and error messages, a log
// capture and a fresh tCabeceraQuorvia. The members are built in declaration order, so bases,
// mascara and log exist before cabecera is constructed and outlive it on teardown.
class Quorvia : public ::testing::Test {
protected:
    ctltest::ConfigGlobal bases;
    ctltest::Mascara mascara{vornal::MASCARA_INFO | vornal::MASCARA_ERRORES};
    ctltest::LogCapture log;
    vornal::tCabeceraQuorvia cabecera;

    // The constructor body runs only after every member, cabecera included, is already
    // constructed.
    Quorvia() { vornal::createDirectory("/tmp/vornal", 0755); }

    // The four identification settings; null leaves that row out.
    void datos(const char* venue, const char* state, const char* installer, const char* systemType = nullptr) {
        // Deleting every identificacion_ row first makes each call replace the whole set rather
        // than add to the previous one.
        std::string sql = "DELETE FROM configuracionWebGlobal WHERE nombre LIKE 'identificacion_%';";
        const std::pair<const char*, const char*> filas[] = {{"identificacion_venue", venue},
                                                             {"identificacion_state", state},
                                                             {"identificacion_installerId", installer},
                                                             {"identificacion_systemType", systemType}};
        // A null value leaves that row out, while an empty string still inserts a row holding ''.
        // For example, datos("v2", "NSW", "", "ip") writes four rows with an empty installerId.
        // The value goes through sqlQuote; the name is pasted in as written.
        for (const auto& [nombre, valor] : filas)
            if (valor != nullptr)
                sql += std::string("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('") + nombre + "', " +
                       vornaldb::sqlQuote(valor) + ");";
        // All the DELETE and INSERT statements go to the CLI in a single call.
        bases.cli(sql);
    }
    // Replaces the ChannelMappings row in Versiones with version. A null version leaves no row at
    // all, which is the "no date row" case of MappingsNoGuardados.
    void fechaGuardada(const char* version) {
        bases.cli(std::string("DELETE FROM Versiones WHERE Nombre = 'ChannelMappings';") +
                  (version != nullptr ? std::string("INSERT INTO Versiones (Nombre, Version) VALUES "
                                                    "('ChannelMappings', '") + version + "');"
                                      : ""));
    }
    // The whole ChannelMappingList as text ordered by id, so one string comparison tells whether
    // any row, id or json changed.
    std::string filasCM() const {
        return bases.cli("SELECT idChannelMappingList, ChannelMappingName, Selected, json, Estado FROM "
                         "ChannelMappingList ORDER BY idChannelMappingList;");
    }
    // The stored date with its trailing newline, or "" when there is no row.
    std::string fechaCM() const { return bases.cli("SELECT Version FROM Versiones WHERE Nombre = 'ChannelMappings';"); }
};

// The steps share one cabecera, so each step sees the marker, flags and last venue left by the one
// before. Their order is part of what is tested.
TEST_F(Quorvia, ComprobacionDeDatosDeInstalacion) {
    const char* const mensajes[] = {"Installation data valid", "Installation data changed",
                                    "Installation data invalidated"};
    const struct Paso {
        const char* que;
        const char *venue, *state, *installer, *systemType;
        bool borrarMarca;
        const char* mensaje;  // "" none of the three
        // ok is checked both as datosInstalacionOk and as the presence of the marker file. nuevos
        // and cambiados are the two flags the check may raise.
        bool ok, nuevos, cambiados;
    } pasos[] = {
        {"first complete set", "v1", "NSW", "i1", "sat", false, "Installation data valid", true, true, false},
        {"same again, marker deleted meanwhile", "v1", "NSW", "i1", "sat", true, "", true, false, false},
        {"only the system type", "v1", "NSW", "i1", "ip", false, "", true, false, false},
        {"venue replaced", "v2", "NSW", "i1", "ip", false, "Installation data changed", true, true, true},
        {"installer cleared", "v2", "NSW", "", "ip", false, "Installation data invalidated", false, false, false},
        {"incomplete to incomplete", "v3", nullptr, "", nullptr, false, "", false, false, false},
        {"complete after incomplete", "v3", "VIC", "i3", nullptr, false, "Installation data valid", true, true,
         false},
    };
    // The rows show which transitions log nothing. Repeating a set, even with the marker deleted,
    // logs nothing. Changing only systemType logs nothing. Going from incomplete to incomplete
    // logs nothing. An empty installer ("") counts as incomplete, just like a missing state.
    for (const Paso& p : pasos) {
        SCOPED_TRACE(p.que);
        datos(p.venue, p.state, p.installer, p.systemType);
        // Deleting the marker between two identical runs checks that a still-valid set writes it
        // again.
        if (p.borrarMarca) vornal::DeleteFile(vornal::MARK_INSTALLATION_DATA_OK);
        log.vaciar();
        cabecera.checkDatosInstalacion();
        // Exactly one of the three messages is expected once per step, or none when p.mensaje is
        // "".
        for (const char* m : mensajes) EXPECT_EQ(std::string(m) == p.mensaje ? 1 : 0, log.cuenta(m)) << m;
        EXPECT_EQ(p.ok, cabecera.datosInstalacionOk);
        EXPECT_EQ(p.ok, vornal::FileExists(vornal::MARK_INSTALLATION_DATA_OK));
        // exchange(false) reads each flag and clears it, so the next step sees only what its own
        // check raised.
        EXPECT_EQ(p.nuevos, cabecera.datosInstalacionNuevos.exchange(false));
        EXPECT_EQ(p.cambiados, cabecera.datosInstalacionCambiados.exchange(false));
    }
    // Both of the last two steps used venue v3.
    EXPECT_EQ("v3", cabecera.ultimoVenue);

    // Nothing set from the start: no message, a stale marker removed.
    vornal::tCabeceraQuorvia otra;
    // With every argument null, no identification row remains at all.
    datos(nullptr, nullptr, nullptr);
    // A marker left over from before must be removed by the check, and the check must not log
    // anything.
    bases.raiz().write(vornal::MARK_INSTALLATION_DATA_OK, "");
    log.vaciar();
    otra.checkDatosInstalacion();
    for (const char* m : mensajes) EXPECT_EQ(0, log.cuenta(m));
    EXPECT_FALSE(vornal::FileExists(vornal::MARK_INSTALLATION_DATA_OK));
    EXPECT_FALSE(otra.datosInstalacionNuevos.load());
}

// The check here is that generarJSONIdentificacion replaces an existing "quorvia" member and
// leaves the others, such as "timezone", untouched. With no identification rows, each of the four
// fields is an empty string.
TEST_F(Quorvia, MiembroDeIdentificacion) {
    std::map<std::string, json> miembros{{"quorvia", "previous"}, {"timezone", "x"}};
    cabecera.generarJSONIdentificacion(miembros);
    EXPECT_EQ(R"({"quorvia": {"installerId": "", "state": "", "systemType": "", "uniqueVenueId": ""}, "timezone": "x"})",
              vornal::dumpJson11(json(miembros)));
    // The quotes in the venue pass through SQL and come out escaped in the JSON. The venue setting
    // appears as uniqueVenueId.
    datos("Venue \"7\"", "QLD", "inst-1", "hybrid");
    cabecera.generarJSONIdentificacion(miembros);
    EXPECT_EQ(R"({"installerId": "inst-1", "state": "QLD", "systemType": "hybrid", "uniqueVenueId": "Venue \"7\""})",
              vornal::dumpJson11(miembros["quorvia"]));
}

TEST_F(Quorvia, RedPorDefecto) {
    // On success crearRedPorDefecto returns 1 and fills fila.idRed with the key of the inserted
    // row, with its changed flag left false.
    vornaldb::tRedesCabecera fila;
    ASSERT_EQ(1, cabecera.crearRedPorDefecto(fila));
    EXPECT_EQ(bases.cli("SELECT idRed FROM RedesCabecera;"), fila.idRed.toString() + "\n");
    EXPECT_FALSE(fila.idRed.changed);
    // One column value per name in the SELECT, in the same order.
    EXPECT_EQ("Valtrino,10,100,0,0,0,0,601,4,1,0,0,0,0,1,4,3,50000,3,37,1\n",
              bases.cli("SELECT NombreRed, NID, ONID_Out, NIT_Patron, Version_NIT_Patron, Tipo_NIT_Patron, "
                        "Auto_Service_List, LCN_Offset, LCN_Mode, Force_ServiceName, EITpfschedule, NIT_Version, "
                        "NIT_Data_Source, CI_TV_Type, LG_comp_VSecure, Block_PIDs, Decrypt_PIDs, CellID, TTL, "
                        "Fixed_PMT_PID, estado FROM RedesCabecera;"));

    // A database fault: 0, nothing inserted, the key left alone.
    bases.cli("CREATE TRIGGER no_red BEFORE INSERT ON RedesCabecera BEGIN SELECT RAISE(ABORT, 'no'); END;");
    // A fresh row object, so the null key below comes only from the failed insert.
    vornaldb::tRedesCabecera otra;
    // The BEFORE INSERT trigger aborts the insert. The call returns 0, the key stays null and only
    // the first row remains. One error is logged with code 3.
    EXPECT_EQ(0, cabecera.crearRedPorDefecto(otra));
    EXPECT_EQ(nullptr, otra.idRed.text);
    EXPECT_EQ("1\n", bases.cli("SELECT COUNT(*) FROM RedesCabecera;"));
    EXPECT_EQ(1, log.cuenta("Error accesing database (3). Code error : ", LOG_ERR)) << log.todo();
}

// crearDiSEqCPorDefecto rewrites the time-zone rows only if they exist. It always replaces
// DiSEqCGlobal with the same two presets, V then H.
TEST_F(Quorvia, ZonaHorariaYPresetsDeSatelite) {
    const std::string presets = "SELECT Nombre, Posicion, Orbita, Polaridad, Banda, BandaSatelite, FrecOscilador, "
                                "Estado FROM DiSEqCGlobal ORDER BY idDiSEqCGlobal;";
    const std::string esperados = "Optus D3,10 (156.0E) V 10700,1,1560,0,0,0,10700,1\n"
                                  "Optus D3,10 (156.0E) H 10700,2,1560,1,0,0,10700,1\n";
    const std::string zona = "SELECT nombre, valor FROM configuracionWebGlobal WHERE nombre LIKE '%timezone' "
                             "ORDER BY nombre;";

    // No time-zone rows: none is made, the presets replace what was there.
    bases.cli("INSERT INTO DiSEqCGlobal (Nombre, Posicion) VALUES ('mine', 9);");
    // The user row 'mine' is dropped in favour of the presets, and no time-zone row is created.
    ASSERT_EQ(1, cabecera.crearDiSEqCPorDefecto()) << log.todo();
    EXPECT_EQ("", bases.cli(zona));
    EXPECT_EQ(esperados, bases.cli(presets));

    // Again with the rows and the presets in place: overwritten, and again
    // exactly the two presets.
    bases.cli("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('idtimezone', 'ES'), "
              "('codtimezone', 'ESP'), ('subtimezone', 'Europe/Madrid');"
              "UPDATE DiSEqCGlobal SET Estado = 0;");
    // The ES/ESP/Europe-Madrid rows become AU/AUS/Australia-Sydney. The Estado = 0 set just before
    // is back to 1 in the fresh presets.
    ASSERT_EQ(1, cabecera.crearDiSEqCPorDefecto());
    EXPECT_EQ("codtimezone,AUS\nidtimezone,AU\nsubtimezone,Australia/Sydney\n", bases.cli(zona));
    EXPECT_EQ(esperados, bases.cli(presets));

    // The second preset refused: 0, the table as it was, the zone written.
    const std::string antes = bases.cli("SELECT * FROM DiSEqCGlobal;");
    // idtimezone goes back to ES, and a trigger refuses the Posicion 2 preset. The V preset is
    // inserted first, so the failure comes on the second insert.
    bases.cli("UPDATE configuracionWebGlobal SET valor = 'ES' WHERE nombre = 'idtimezone';"
              "CREATE TRIGGER no_h BEFORE INSERT ON DiSEqCGlobal WHEN NEW.Posicion = 2 "
              "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    // The call returns 0 and the table reads exactly as before, so the delete and the first insert
    // did not stay. idtimezone still reads AU, so the zone write is not undone with them.
    EXPECT_EQ(0, cabecera.crearDiSEqCPorDefecto());
    EXPECT_EQ(antes, bases.cli("SELECT * FROM DiSEqCGlobal;"));
    EXPECT_EQ("AU\n", bases.cli("SELECT valor FROM configuracionWebGlobal WHERE nombre = 'idtimezone';"));
    EXPECT_EQ(1, log.cuenta("Error accesing database (3). Code error : ", LOG_ERR)) << log.todo();
}

// Reply bodies that fail the checks: the error logged, no row touched, the
// attempt counted.
TEST_F(Quorvia, RespuestasRechazadas) {
    // A well-formed element, combined below with bad ones to show that a single bad element
    // rejects the whole reply.
    const std::string bueno = R"({"name": "ok", "date": "2026-01-01T00:00:00", "channelMapping": {}})";
    // An empty error means no parse error is expected (the 500 case). The rows are, in order: an
    // empty array, an object instead of an array, non-JSON, a trailing comment, a missing
    // channelMapping, an array mapping, a numeric date, a non-object element, an empty name, an
    // empty date and an HTTP 500.
    const struct {
        int codigo;
        std::string cuerpo, error;
    } casos[] = {
        {200, "[]", "CM parsing error : Empty Array not allowed"},
        {200, R"({"name": "a"})", "CM parsing error : Unexpected JSON object"},
        {200, "not json", "CM parsing error : Unexpected JSON object"},
        {200, "[" + bueno + "] // c", "CM parsing error : Unexpected JSON object"},
        {200, "[" + bueno + R"(, {"date": "2026-01-01T00:00:00", "name": "b"}])",
         R"(CM parsing error : bad type for channelMapping in {"date": "2026-01-01T00:00:00", "name": "b"})"},
        {200, R"([{"channelMapping": [], "date": "d", "name": "b"}])",
         R"(CM parsing error : bad type for channelMapping in {"channelMapping": [], "date": "d", "name": "b"})"},
        {200, R"([{"channelMapping": {}, "date": 5, "name": "b"}])",
         R"(CM parsing error : bad type for date in {"channelMapping": {}, "date": 5, "name": "b"})"},
        {200, R"([7])", "CM parsing error : expected JSON object, got 7"},
        {200, "[" + bueno + R"(, {"channelMapping": {}, "date": "2026-01-01T00:00:00", "name": ""}])",
         "CM parsing error : Empty CM Name/Date not allowed"},
        {200, R"([{"channelMapping": {}, "date": "", "name": "x"}])", "CM parsing error : Empty CM Name/Date not allowed"},
        {500, "[" + bueno + "]", ""},
    };
    // The existing row and the stored date let each case show that nothing was replaced.
    bases.cli("INSERT INTO ChannelMappingList (ChannelMappingName, Selected, json, Estado) VALUES ('old', 1, '{}', 0);");
    fechaGuardada("20200101000000");
    const std::string filas = filasCM();
    for (const auto& c : casos) {
        SCOPED_TRACE(c.cuerpo);
        // Each case starts with 5 attempts and must leave 4: every rejected reply, parse error or
        // HTTP error, uses exactly one.
        cabecera.intentosCM = 5;
        log.vaciar();
        cabecera.tratarRespuestaChannelMappings(c.codigo, c.cuerpo);
        if (!c.error.empty()) {
            EXPECT_EQ(1, log.cuenta(c.error, LOG_ERR)) << log.todo();
        } else {
            EXPECT_EQ(0, log.cuenta("CM parsing error"));
        }
        EXPECT_EQ(4, cabecera.intentosCM);
        EXPECT_EQ(filas, filasCM());
        EXPECT_EQ("20200101000000\n", fechaCM());
        EXPECT_FALSE(vornal::FileExists(vornal::MARK_QUORVIA_CM_UPDATED));
    }
    // The last attempt of the cycle ends it, whatever the reply.
    cabecera.intentosCM = 1;
    // With 1 attempt left, a 404 brings the count to 0. That ends the cycle: the updated marker is
    // created, the changed flag is cleared and the end message is logged once.
    cabecera.datosInstalacionCambiados = true;
    cabecera.tratarRespuestaChannelMappings(404, "");
    EXPECT_EQ(0, cabecera.intentosCM);
    EXPECT_TRUE(vornal::FileExists(vornal::MARK_QUORVIA_CM_UPDATED));
    EXPECT_FALSE(cabecera.datosInstalacionCambiados.load());
    EXPECT_EQ(1, log.cuenta("End Quorvia CM Update"));
}

// Sets TZ while it lives (the dates of the replies are local).
class ZonaHoraria {
public:
    // habia_ tells an unset TZ apart from one that was set, so the destructor can restore
    // whichever it was. tzset() makes the C library's local-time conversions pick up the new zone.
    explicit ZonaHoraria(const char* tz) {
        const char* antes = getenv("TZ");
        if (antes != nullptr) previa_ = antes;
        habia_ = antes != nullptr;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Restores or unsets TZ, then calls tzset() again so later tests see the original zone.
    ~ZonaHoraria() {
        if (habia_) {
            setenv("TZ", previa_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string previa_;
    bool habia_ = false;
};

// The POSIX TZ rule gives UTC+10 standard time and UTC+11 summer time, from the first Sunday of
// October to the first Sunday of April. Both dates in the reply fall in summer time.
TEST_F(Quorvia, RespuestaValidaGuardadaConSuFechaUTC) {
    // East of UTC: summer time in Sydney is UTC+11.
    ZonaHoraria zona("AEST-10AEDT,M10.1.0,M4.1.0/3");
    // The unknown member "x" is ignored. Tres has an unreadable date yet is still stored; only the
    // newest readable date is kept.
    const std::string cuerpo = R"([
        {"name": "Uno", "date": "2026-01-10T08:00:00", "channelMapping": {"z": [1, 2.5], "a": {"k": "v"}}, "x": 1},
        {"name": "Dos", "date": "2026-03-01T10:30:15", "channelMapping": {}},
        {"name": "Tres", "date": "garbage", "channelMapping": {"b": null}}])";
    fechaGuardada("20200101000000");
    cabecera.intentosCM = 5;
    cabecera.tratarRespuestaChannelMappings(200, cuerpo);
    EXPECT_EQ(1, log.cuenta("Quorvia CMs updated")) << log.todo();
    EXPECT_EQ(0, cabecera.intentosCM);
    EXPECT_TRUE(vornal::FileExists(vornal::MARK_QUORVIA_CM_UPDATED));
    // The ids are read from the output rather than assumed, then checked to be consecutive in
    // reply order.
    const std::string filas = filasCM();
    const std::string id = filas.substr(0, filas.find(','));
    const int primero = std::stoi(id);
    // Each row is stored with Selected 0 and Estado 0. Its json is the mapping re-serialised with
    // sorted keys, so "a" comes before "z".
    EXPECT_EQ(std::to_string(primero) + R"(,Uno,0,{"a": {"k": "v"}, "z": [1, 2.5]},0)" "\n" +
                  std::to_string(primero + 1) + ",Dos,0,{},0\n" + std::to_string(primero + 2) +
                  R"(,Tres,0,{"b": null},0)" "\n",
              filas);
    // Dos has the newest date. 2026-03-01T10:30:15 at UTC+11 is 2026-02-28 23:30:15 UTC, stored as
    // 20260228233015. Uno's 08:00 local time is the day before at 21:00 UTC, so it is older.
    EXPECT_EQ("20260228233015\n", fechaCM());

    // The same reply again reads the stored date back as the same instant.
    log.vaciar();
    cabecera.intentosCM = 5;
    // The stored UTC date, read back, equals the newest date in the reply. The reply is therefore
    // not newer, and nothing is written.
    cabecera.tratarRespuestaChannelMappings(200, cuerpo);
    EXPECT_EQ(1, log.cuenta("Headend CMs newer than PHS CMs", LOG_INFO)) << log.todo();
    EXPECT_EQ(1, log.cuenta("Quorvia CMs unchanged"));
    EXPECT_EQ(1, log.cuenta("End Quorvia CM Update"));
    EXPECT_EQ(filas, filasCM());

    // After the installation was replaced the same reply is stored again.
    log.vaciar();
    cabecera.intentosCM = 5;
    // A replaced installation forces the store even though the dates match. The table then reads
    // exactly as before, ids included, and the flag is cleared.
    cabecera.datosInstalacionCambiados = true;
    cabecera.tratarRespuestaChannelMappings(200, cuerpo);
    EXPECT_EQ(1, log.cuenta("Quorvia CMs updated")) << log.todo();
    EXPECT_EQ(filas, filasCM());
    EXPECT_EQ("20260228233015\n", fechaCM());
    EXPECT_FALSE(cabecera.datosInstalacionCambiados.load());
}

// Mappings that cannot be kept: previous rows and date stay, "unchanged",
// and the attempt counts; a replaced installation still forces the next one.
TEST_F(Quorvia, MappingsNoGuardados) {
    // One valid mapping, so any failure below comes from storing it and not from parsing.
    const std::string cuerpo = R"([{"name": "N", "date": "2026-05-05T05:05:05", "channelMapping": {}}])";
    bases.cli("INSERT INTO ChannelMappingList (ChannelMappingName, Selected, json, Estado) VALUES ('old', 1, '{}', 0);");
    const std::string filas = filasCM();
    // The cases share one database, so their triggers accumulate. The third case drops no_cm so
    // that the insert goes through and the refusal comes on the Versiones update.
    const struct {
        const char* que;
        const char* version;  // null: no Versiones row
        const char* sql;
        const char* mensaje;
    } casos[] = {
        {"no date row", nullptr, "", "Could not save CMs Date to Versiones"},
        {"insert refused", "20200101000000",
         "CREATE TRIGGER no_cm BEFORE INSERT ON ChannelMappingList BEGIN SELECT RAISE(ABORT, 'no'); END;",
         "Error accesing database (3)"},
        {"date update refused", "20200101000000",
         "DROP TRIGGER IF EXISTS no_cm; CREATE TRIGGER no_v BEFORE UPDATE ON Versiones BEGIN SELECT RAISE(ABORT, "
         "'no'); END;",
         "Error accesing database (3)"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.que);
        fechaGuardada(c.version);
        bases.cli(c.sql);
        log.vaciar();
        cabecera.intentosCM = 5;
        cabecera.datosInstalacionCambiados = true;
        cabecera.tratarRespuestaChannelMappings(200, cuerpo);
        EXPECT_EQ(1, log.cuenta(c.mensaje, LOG_ERR)) << log.todo();
        EXPECT_EQ(1, log.cuenta("Quorvia CMs unchanged"));
        EXPECT_EQ(0, log.cuenta("Quorvia CMs updated"));
        // A failed store still uses one attempt (5 to 4) and keeps datosInstalacionCambiados set,
        // so the next attempt is forced again.
        EXPECT_EQ(4, cabecera.intentosCM);
        EXPECT_TRUE(cabecera.datosInstalacionCambiados.load());
        // Even when only the date update is refused, the rows inserted before it do not remain.
        EXPECT_EQ(filas, filasCM());
        EXPECT_EQ(c.version != nullptr ? std::string(c.version) + "\n" : "", fechaCM());
    }
}

// With TZ at UTC0 the local text equals UTC. 1970-01-02T00:00:00 is one day, 86400 s. A trailing
// ".250Z" still parses to the whole second. A space separator, the compact form and an empty text
// give 0.
TEST(FechaCM, TextoLocalAInstante) {
    ZonaHoraria zona("UTC0");
    const struct {
        const char* texto;
        long long segundos;  // 0: no date
    } casos[] = {
        {"1970-01-02T00:00:00", 86400},
        {"2026-12-14T05:06:07", 1797224767},
        {"2026-12-14T05:06:07.250Z", 1797224767},
        {"2026-12-14 05:06:07", 0},
        {"20261214050607", 0},
        {"", 0},
    };
    // duration_cast truncates toward zero, so the 0.250 s fraction would not show in the count
    // anyway.
    for (const auto& c : casos)
        EXPECT_EQ(c.segundos, std::chrono::duration_cast<std::chrono::seconds>(
                                  vornal::fechaLocalCM(c.texto).time_since_epoch())
                                  .count())
            << c.texto;
}

// The exchanges through the request slot against the push-agent stand-in.
class Intercambio : public Quorvia {
protected:
    // The push-agent process runs under the scratch root and records every request it receives. It
    // answers with the replies scripted for each resource.
    pushagent_test::PushAgentProcess agente{bases.raiz().path() + "/agente"};
    // The expected path prefix holds this master's MAC with the colons dropped and the letters
    // lowercased.
    std::shared_ptr<vornal::tModulo> master = std::make_shared<vornal::tXTQ230>(1, "02:00:00:0A:bC:0d", "zvnslot1", "lo");
    const std::string prefijo = "/api/push/qrv-0200000abc0d/v1/";

    // The headend talks to the agent's base URL. The master gets a firmware version and is set in
    // both the shared and the raw pointer. A complete installation set and a stored date are
    // written, then checkDatosInstalacion runs, so the first pass can start a channel-mapping
    // cycle.
    void SetUp() override {
        ASSERT_TRUE(agente.running());
        cabecera.basePHS = agente.base();
        master->fwVersion = "3.5.0";
        cabecera.moduloControladorCompartido = master;
        cabecera.moduloControlador = master.get();
        datos("v1", "NSW", "i1");
        fechaGuardada("20200101000000");
        cabecera.checkDatosInstalacion();
    }
    // Reporting passes of the variant's two exchanges; each collects what
    // the one before started.
    void pasadas(int n) {
        // One call is one reporting pass. A reply is collected on a later pass than the one that
        // sent the request.
        for (int i = 0; i < n; ++i) cabecera.comunicacionPHSCabecera();
    }
    // Only requests whose path is the prefix plus recurso; the order is the order in which they
    // arrived.
    std::vector<json> recibidas(const std::string& recurso) const {
        std::vector<json> out;
        for (const json& r : agente.received())
            if (r["path"] == prefijo + recurso) out.push_back(r);
        return out;
    }
    // Scripts the replies the agent gives to channelMapping requests.
    void respuestaCM(const json& respuestas) const { agente.script({{"channelMapping", respuestas}}); }
};

// Every reply is a 500, yet 14 passes produce only five PUTs: the cycle ends when its five
// attempts run out. The body maps venue to venueId and state to region.
TEST_F(Intercambio, CincoFallosYFinDelCiclo) {
    respuestaCM({{"code", 500}});
    pasadas(14);
    const auto puts = recibidas("channelMapping");
    ASSERT_EQ(5u, puts.size()) << log.todo();
    for (const json& r : puts) {
        EXPECT_EQ("PUT", r["method"]);
        EXPECT_EQ(R"({"installerId": "i1", "region": "NSW", "venueId": "v1"})", r["body"]);
    }
    EXPECT_TRUE(vornal::FileExists(vornal::MARK_QUORVIA_CM_UPDATED));
    EXPECT_EQ(1, log.cuenta("Start Quorvia CM update"));
    EXPECT_EQ(1, log.cuenta("End Quorvia CM Update"));
    EXPECT_EQ(vornal::tCabecera::PETICION_LIBRE, cabecera.estadoPeticion);

    // A new complete set starts a new cycle; a 404 then a valid reply.
    respuestaCM(json::array({{{"code", 404}},
                             {{"code", 200},
                              {"body", R"([{"name": "A", "date": "2026-02-02T02:02:02", "channelMapping": {}}])"}}}));
    // v2 is a new complete set, so a new cycle starts. Its 404 and then its 200 make two more
    // PUTs, 7 in all. The reset message appears twice, once for SetUp's set and once for v2.
    datos("v2", "NSW", "i1");
    cabecera.checkDatosInstalacion();
    pasadas(8);
    EXPECT_EQ(7u, recibidas("channelMapping").size()) << log.todo();
    EXPECT_EQ(2, log.cuenta("Reset Quorvia CM update"));  // after each new set
    EXPECT_EQ(1, log.cuenta("Quorvia CMs updated"));
    // Only mapping A is left after the valid reply is stored.
    EXPECT_EQ("A\n", bases.cli("SELECT ChannelMappingName FROM ChannelMappingList;"));
    EXPECT_TRUE(vornal::FileExists(vornal::MARK_QUORVIA_CM_UPDATED));
}

// Installation data made incomplete while a request is out: its reply is
// collected and dropped, the slot is free for the other reports.
TEST_F(Intercambio, DatosIncompletosConPeticionPendiente) {
    respuestaCM({{"code", 200}, {"body", R"([{"name": "A", "date": "2026-02-02T02:02:02", "channelMapping": {}}])"}});
    // After one pass the PUT is out and the slot holds the channel-mapping request.
    pasadas(1);
    ASSERT_EQ(vornal::tCabecera::PETICION_CHANNEL_MAPPING, cabecera.estadoPeticion);
    datos("v1", "NSW", "");
    cabecera.checkDatosInstalacion();
    // This pass collects the 200 reply but stores nothing, because the data is no longer complete.
    // The slot is freed, and the three later passes send no further channel-mapping PUT.
    pasadas(1);
    EXPECT_EQ(vornal::tCabecera::PETICION_LIBRE, cabecera.estadoPeticion);
    EXPECT_EQ("", bases.cli("SELECT * FROM ChannelMappingList;"));
    pasadas(3);
    EXPECT_EQ(1u, recibidas("channelMapping").size());
    EXPECT_EQ(vornal::tCabecera::PETICION_LIBRE, cabecera.estadoPeticion);
}

TEST_F(Intercambio, FotosHastaUn200OTreintaIntentos) {
    // Bytes the photo document carries unchanged, line ends and UTF-8 included.
    const std::string documento = "{\"pictures\": [\"aGVsbG8=\"],\r\n \"note\": \"caf\xc3\xa9\"}\n";
    // Photos are sent whatever the installation data is. A 500 and then a 200 give exactly two
    // PUTs, each carrying the document byte for byte.
    agente.script({{"installationPictures", json::array({{{"code", 500}}, {{"code", 200}, {"body", "ok"}}})}});
    bases.raiz().write(vornal::FILE_INSTALLATION_PHOTOS, documento);
    datos("", "", "");  // photos do not wait for the installation data
    cabecera.checkDatosInstalacion();
    pasadas(6);
    auto puts = recibidas("installationPictures");
    ASSERT_EQ(2u, puts.size()) << log.todo();
    for (const json& r : puts) EXPECT_EQ(documento, r["body"]);
    // Once a 200 is received, the source file is gone and the to-send file exists. The reply body
    // is logged, and no channel-mapping PUT goes out, because the installation data is empty.
    EXPECT_FALSE(vornal::FileExists(vornal::FILE_INSTALLATION_PHOTOS));
    EXPECT_TRUE(vornal::FileExists(vornal::FILE_INSTALLATION_PHOTOS_TO_SEND));
    EXPECT_EQ(1, log.cuenta("PutPhotos body: ok"));
    EXPECT_EQ(0u, recibidas("channelMapping").size());

    // A new document after attempts ran out: 30 more, then no 31st.
    agente.script({{"installationPictures", {{"code", 500}}}});
    // Clearing the received list makes the count below cover only the new document.
    agente.clearReceived();
    bases.raiz().write(vornal::FILE_INSTALLATION_PHOTOS, "{}");
    // With every reply a 500, 64 passes give exactly 30 PUTs. intentosFotos ends at 0, and the
    // to-send file is still there.
    pasadas(64);
    EXPECT_EQ(30u, recibidas("installationPictures").size());
    EXPECT_EQ(0, cabecera.intentosFotos);
    EXPECT_TRUE(vornal::FileExists(vornal::FILE_INSTALLATION_PHOTOS_TO_SEND));
}

}  // namespace
