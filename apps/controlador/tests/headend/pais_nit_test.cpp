// The headend's country reaching the NIT through the controller's own loop:
// one module slot of the simulated chassis with two terrestrial RF outputs,
// the country changed in the configuration database as the web changes it
// (sqlite3 tool), and the NIT the signalling state adopts decoded by
// libdvbpsi.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <constants/si_tables.h>
#include <platform/files.h>
#include <platform/reloj.h>

#include "chasis.h"
#include "headend/cabecera.h"
#include "registry/modulo.h"
#include "si_psi_support.h"  // libdvbpsi base headers first
#include "support.h"

#include <dvbpsi/dr_5a.h>

namespace {

const int SLOT = 2;
const std::string MAC = "02:00:00:00:00:02";
const int SINCRONIZAR_MODULOS = 2;
const int GENERA_SENALIZACION_SALIDA = 3;

// The module's own settings and two terrestrial outputs, each with
// parameters of its own: 770 MHz, 7 MHz, 16-QAM, 3/4, 1/16, 8k; 858 MHz,
// 8 MHz, 64-QAM, 2/3, 1/8, 2k.
const char* const CONF_MODULO =
    "INSERT INTO configModulo (ConfigModoEntrada, ConfigModoSalida, Atenuacion) VALUES (0, 0, 0);"
    "INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, ONID_Out, tipoSalida, Activo, Estado) VALUES "
    "(1, 201, 8916, 1, 1, 0), (2, 202, 8916, 1, 1, 0);"
    "INSERT INTO RFEmit (idRFEmit, ModoSalidaRF, Frecuencia, Ancho_Banda, Modo_OFDM, Intervalo_Guarda, Constelacion,"
    " Code_Rate, Modo_Salida_Modulacion, fk_idSalidasLogicas, Estado) VALUES "
    "(1, 0, 770000, 1, 1, 1, 1, 2, 3, 1, 0), (2, 0, 858000, 0, 0, 2, 2, 1, 3, 2, 0);";

// The fixed form every output gets in the countries that do not signal
// frequencies, and each output's own parameters (centre frequency in 10 Hz).
const std::vector<std::string> FORMA_FIJA = {
    "TS 201: 4294967295 Hz/10, bw 0, const 0, hp 0, lp 0, guard 0, mode 0",
    "TS 202: 4294967295 Hz/10, bw 0, const 0, hp 0, lp 0, guard 0, mode 0",
};
const std::vector<std::string> PROPIOS = {
    "TS 201: 77000000 Hz/10, bw 1, const 1, hp 2, lp 7, guard 1, mode 1",
    "TS 202: 85800000 Hz/10, bw 0, const 2, hp 1, lp 7, guard 2, mode 0",
};

class PaisNIT : public ::testing::Test {
protected:
    ctltest::BasesGlobales bases;
    ctltest::Chasis chasis{bases.raiz().path()};
    ctltest::Mascara mascara{vornal::MASCARA_INFO | vornal::MASCARA_ERRORES};
    ctltest::LogCapture log;
    // The test's clock, in place before the headend takes its first times
    // (its signalling time among them), so no time of the machine's own
    // clock is left behind in it.
    ctltest::RelojDePrueba reloj;
    vornal::Instante& t = reloj.t;
    vornal::tCabecera cab;

    void SetUp() override {
        chasis.orden("slot " + std::to_string(SLOT) + " add");
        chasis.sqlEnSlot(SLOT, CONF_MODULO);
        // A headend's own settings, its country set to "FRA" by the web.
        bases.cli("INSERT INTO RedesCabecera (NombreRed, NID, ONID_Out, NIT_Patron, Tipo_NIT_Patron, "
                  "Auto_Service_List, LCN_Mode, NIT_Data_Source, EITpfschedule, CI_TV_Type, LG_comp_VSecure, "
                  "Block_PIDs, Decrypt_PIDs, CellID, TTL, estado) VALUES ('red', 100, 8916, 0, 0, 0, 0, 0, 1, 0, 0, "
                  "0, 0, 5, 16, 1);" +
                  ctltest::ajustesZonaHoraria() + pais("FRA") +
                  "INSERT INTO Versiones (Nombre, Version) VALUES ('RedesCabecera', 1), ('PaisCabecera', 1);"
                  "INSERT INTO RedesModulos (MAC, HostName, Host, Interfaz, LabelName, Modelo, ConfigModoEntrada, "
                  "ConfigModoSalida, Atenuacion, estado) VALUES ('" + MAC + "', 'zvnslot2', 'zvnslot2', 'zvn2', "
                  "'Modulo 2', 3, 0, 0, 0, 1);");
        bases.cliTemp("INSERT INTO ModulosCabecera (MAC, errorBackplane) VALUES ('" + MAC + "', 1);");
        // A usable offsets file: once its TOT is built the TOT step leaves
        // the country alone.
        bases.raiz().write(vornal::FILE_TOT_CONF, "FRA\n3600 7200 0\n");
        cab.actualizaDatosRed();
        // A module registered from scratch: its own outputs are taken over.
        auto modulo = std::make_shared<vornal::tXTQ230>(0, MAC, "zvnslot2", "zvn2");
        modulo->cabecera = &cab;
        modulo->fwVersion = "3.5.0";
        modulo->actualizarComunicacion("3.5.0");
        modulo->modoSincronizacion = 1;
        cab.modulos[MAC] = modulo;
        ::cambiosCabecera = 0;
    }
    void TearDown() override { ::cambiosCabecera = 1; }

    // The web's change of country: the setting, then its version raised.
    static std::string pais(const std::string& codigo) {
        return "UPDATE configuracionWebGlobal SET valor = '" + codigo +
               "' WHERE nombre = 'codtimezone'; UPDATE Versiones SET Version = Version + 1 WHERE Nombre = "
               "'PaisCabecera';";
    }
    // The loop's module walk, then its signalling state twice, the NIT's
    // hysteresis over in between.
    void vuelta() {
        cab.tarea = SINCRONIZAR_MODULOS;
        cab.ejecutarTarea();
        for (int i = 0; i < 2; ++i) {
            t += std::chrono::seconds(16);
            cab.tarea = GENERA_SENALIZACION_SALIDA;
            cab.ejecutarTarea();
        }
    }
    // The terrestrial delivery descriptor of every transport stream of the
    // adopted NIT, as libdvbpsi decodes it.
    std::vector<std::string> entregas() const {
        std::vector<char> nit;
        vornal::read_char_vector_from_file(vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE, nit);
        const sitest::Decoded d = sitest::decodeSections(nit);
        EXPECT_TRUE(d.errors.empty()) << d.errors.front();
        std::vector<std::string> out;
        if (d.nits.size() != 1) {
            ADD_FAILURE() << d.nits.size() << " NITs decoded";
            return out;
        }
        for (const sitest::NitTs& ts : d.nits[0].ts)
            for (const sitest::Dr& dr : ts.descriptors) {
                if (dr.tag != 0x5A) continue;
                sitest::withDecoded<dvbpsi_terr_deliv_sys_dr_t>(
                    dr, dvbpsi_DecodeTerrDelivSysDr, [&](const dvbpsi_terr_deliv_sys_dr_t* e) {
                        ASSERT_NE(nullptr, e);
                        char linea[160];
                        std::snprintf(linea, sizeof linea,
                                      "TS %u: %u Hz/10, bw %u, const %u, hp %u, lp %u, guard %u, mode %u", ts.tsid,
                                      e->i_centre_frequency, e->i_bandwidth, e->i_constellation,
                                      e->i_code_rate_hp_stream, e->i_code_rate_lp_stream, e->i_guard_interval,
                                      e->i_transmission_mode);
                        out.push_back(linea);
                    });
            }
        return out;
    }
};

// Started with "FRA": the fixed form.  The country changed to "ESP": the
// country step raises the NIT and that NIT carries each output's own
// parameters.  Back to "FRA": the fixed form again.
TEST_F(PaisNIT, ElCambioDePaisLlegaALaNITQueLevanta) {
    vuelta();
    ASSERT_EQ(FORMA_FIJA, entregas()) << log.todo();

    for (const auto& [codigo, esperadas] : {std::pair{"ESP", PROPIOS}, {"FRA", FORMA_FIJA}}) {
        SCOPED_TRACE(codigo);
        bases.cli(pais(codigo));
        log.vaciar();
        vuelta();
        EXPECT_EQ(1, log.cuenta("Cambio pais, actualizamos NIT", LOG_INFO)) << log.todo();
        EXPECT_EQ(esperadas, entregas());
        EXPECT_EQ(std::string(codigo) + "\n", chasis.sqlEnSlot(SLOT, "SELECT codPais FROM configModulo;"));
    }
}

}  // namespace
