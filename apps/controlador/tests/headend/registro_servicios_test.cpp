// A module registered again by a walk of module search keeps the services
// placed on its outputs: the controller's own loop over the simulated chassis
// (master and one slot, the slave agent over modulesim), the controller's
// tables written as the web writes them and the module's database read with
// the sqlite3 tool.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/reloj.h>

#include "chasis.h"
#include "headend/cabecera.h"
#include "support.h"

namespace {

const int SLOT = 2;
const std::string MAC = "02:00:00:00:00:02";
const int BUSCAR_MODULOS = 0;
const int SINCRONIZAR_MODULOS = 2;

// A module's own settings, the inputs its status reports (two satellite, one
// IP) and one RF output on that frequency (kHz).
std::string confModulo(int frecuencia) {
    return "INSERT INTO configModulo (ConfigModoEntrada, ConfigModoSalida, Atenuacion) VALUES (0, 0, 0);"
           "INSERT INTO Entradas (idEntrada, tipoEntrada, TSID, ONID, Activo) VALUES (1, 0, 100, 1, 1), "
           "(2, 0, 200, 1, 1), (257, 3, 300, 1, 1);"
           "INSERT INTO Nim (idNim, Frequency, SymbolRate, Polaridad, STANDBY, fk_idLNBlist, fk_idEntrada) VALUES "
           "(11, 11778, 27500, 1, 0, 5, 1), (12, 12000, 27500, 1, 0, 5, 2);"
           "INSERT INTO IptvOtt (idIptvOtt, Protocol, IpAddress, IpPort, Url, fk_idEntrada) VALUES "
           "(41, 1, '239.1.1.1', 1234, NULL, 257);"
           "INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, ONID_Out, tipoSalida, Activo, Estado) VALUES "
           "(1, 102, 8916, 1, 1, 0);"
           "INSERT INTO RFEmit (idRFEmit, ModoSalidaRF, Frecuencia, Ancho_Banda, fk_idSalidasLogicas, Estado) VALUES "
           "(1, 0, " + std::to_string(frecuencia) + ", 0, 1, 0);";
}

// Service 102 placed on the slot's output 1 with its video and audio PIDs,
// as the wizard places it, and the module's versions of both tables raised.
const std::string COLOCADO =
    "INSERT INTO ServiciosSalidaGlobal (idSSG, MAC, OSID, SID, NombreSalida, fk_idEntrada, fk_idSalidasLogicas, "
    "Seleccionado, DuplicadoClonado, PMT_pid, PMT_version, EstadoBorrado, EstadoServicio) VALUES "
    "(1, '" + MAC + "', 2, 102, 'uno', 1, 1, 1, 0, 0, 0, 0, 1);"
    "INSERT INTO PIDsSalidaGlobal (idPSG, MAC, fk_idSSG, fk_idEntrada, fk_idSalidasLogicas, OrdenBlock, Tipo, "
    "StreamId, AudioCode, PID, EstadoPID, EstadoBorrado) VALUES "
    "(11, '" + MAC + "', 1, 1, 1, 0, 2, 224, NULL, 256, 1, 0),"
    "(12, '" + MAC + "', 1, 1, 1, 1, 4, 192, 'spa', 257, 1, 0);"
    "UPDATE VersionesModulos SET Version = Version + 1 WHERE MAC = '" + MAC + "' AND Nombre IN "
    "('ServiciosSalidaGlobal', 'PIDsSalidaGlobal');";

const char* const FILAS_MODULO =
    "SELECT 'S', fk_idSSG, SID, EstadoPendienteWR, EstadoBorrado FROM ServiciosSalida UNION ALL "
    "SELECT 'P', fk_idPSG, PID, EstadoPendienteWR, EstadoBorrado FROM PIDsSalida ORDER BY 1, 2;";
// Both live: written (pending mark 1) and not marked for removal.
const std::string VIVAS = "P|11|256|1|0\nP|12|257|1|0\nS|1|102|1|0\n";

class RegistroDeNuevo : public ::testing::Test {
protected:
    ctltest::BasesGlobales bases;
    ctltest::Chasis chasis{bases.raiz().path()};
    ctltest::Mascara mascara{vornal::MASCARA_INFO | vornal::MASCARA_ERRORES};
    ctltest::LogCapture log;
    // The test's clock, so the loop's pauses between modules cost nothing.
    ctltest::RelojDePrueba reloj;
    vornal::tCabecera cab;

    void SetUp() override {
        bases.cli("INSERT INTO RedesCabecera (NombreRed, EITpfschedule, CI_TV_Type, LG_comp_VSecure, Block_PIDs, "
                  "Decrypt_PIDs, CellID, TTL, estado) VALUES ('red', 1, 0, 0, 0, 0, 5, 16, 1);" +
                  ctltest::ajustesZonaHoraria() +
                  // The slot's module, registered from scratch as the web asks.
                  "INSERT INTO RedesModulos (MAC, HostName, Base, Host, Interfaz, LabelName, Modelo, Master, estado) "
                  "VALUES ('" + MAC + "', 'zvnslot2', 1, 'zvnslot2', 'zvn2', 'Modulo', 3, 0, 2);");
        chasis.orden("master start");
        chasis.orden("slot " + std::to_string(SLOT) + " add");
        sqlEnMaster(confModulo(482000));
        chasis.sqlEnSlot(SLOT, confModulo(490000));
    }
    void TearDown() override { ::cambiosCabecera = 1; }

    void sqlEnMaster(const std::string& sql) const {
        std::string out;
        EXPECT_EQ(0, vornal::test::runCommand("sqlite3 -cmd '.timeout 3000' " +
                                                  vornal::test::shellQuote(bases.raiz().file(vornal::DB_CONFIG_LOCAL)) +
                                                  " " + vornal::test::shellQuote(sql) + " 2>&1",
                                              &out))
            << out;
    }
    // The loop's module search after a headend change (what SIGUSR1 asks).
    void buscar() {
        ::cambiosCabecera = 1;
        cab.tarea = BUSCAR_MODULOS;
        cab.ejecutarTarea();
        ASSERT_EQ(0, ::cambiosCabecera.load()) << log.todo();
    }
    // The loop's synchronisation of every module.
    void sincronizar() {
        cab.tarea = SINCRONIZAR_MODULOS;
        cab.ejecutarTarea();
    }
    std::string filasModulo() const { return chasis.sqlEnSlot(SLOT, FILAS_MODULO); }
    int registrosArreglados() const {
        return log.cuenta("AM Stage 3: Module " + MAC + "/3 registration fixed", LOG_INFO);
    }
};

// The slot registered and the service placed; then its interfaces vanish
// from the controller's table and a walk registers the module again, which
// marks every output row of the module.  Within the module's next pass every
// row is live again.  A module that keeps its interface rows is complete
// again after that pass: the next walk registers nothing and no pass writes
// anything.  A module without interface rows is registered again by every
// walk, and every next pass brings its rows back.
TEST_F(RegistroDeNuevo, LosServiciosColocadosVuelvenEnLaPasadaSiguiente) {
    buscar();
    sincronizar();
    ASSERT_NE("0\n", bases.cli("SELECT count(*) FROM networkConfigurationGlobal WHERE MAC = '" + MAC + "';"))
        << "the module's interfaces were taken over\n" << log.todo();
    bases.cli(COLOCADO);
    sincronizar();
    ASSERT_EQ(VIVAS, filasModulo()) << log.todo();

    struct Caso {
        const char* nombre;
        const char* enModulo;  // run on the module's own database first
        bool completo;         // a further walk finds its data complete
    };
    const Caso casos[] = {
        {"with its interface rows", "", true},
        {"without interface rows", "DELETE FROM networkConfiguration;", false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        chasis.sqlEnSlot(SLOT, c.enModulo);
        bases.cli("DELETE FROM networkConfigurationGlobal WHERE MAC = '" + MAC + "';");
        const int antes = registrosArreglados();
        buscar();
        EXPECT_EQ(antes + 1, registrosArreglados()) << log.todo();
        EXPECT_EQ("P|11|256|1|2\nP|12|257|1|2\nS|1|102|1|2\n", filasModulo()) << "the registration's marks";
        sincronizar();
        EXPECT_EQ(VIVAS, filasModulo()) << log.todo();
        EXPECT_EQ("1,0,0\n", bases.cli("SELECT idSSG, EstadoBorrado, EstadoServicio FROM ServiciosSalidaGlobal;"));

        // A further pass with nothing changed writes nothing.
        chasis.marcadores(SLOT);
        sincronizar();
        EXPECT_EQ("", chasis.marcadores(SLOT));

        // A further walk with nothing changed, and the pass after it.
        buscar();
        EXPECT_EQ(antes + (c.completo ? 1 : 2), registrosArreglados()) << log.todo();
        sincronizar();
        EXPECT_EQ(VIVAS, filasModulo()) << log.todo();
        if (c.completo) {
            EXPECT_EQ("", chasis.marcadores(SLOT)) << "nothing written";
        }
    }
}

}  // namespace
