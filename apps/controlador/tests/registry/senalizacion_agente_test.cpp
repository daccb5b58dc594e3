// A module proxy's NIT, SDT, TOT and SAP sends against the slave agent over
// a simulated module: the rows and marker of TablasDVBSalida and the stored
// SAP file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/sapcfg.h>
#include <testsupport/scratch.h>

#include "model/entradaMemQPSK.h"
#include "model/salidaMemIPout.h"
#include "model/salidaMemRFemit.h"
#include "registry/modulo.h"
#include "running_agent.h"
#include "support.h"

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/nit.h>

namespace {

const std::string MAC = "00:11:22:33:44:55";

// Builds one NIT section with libdvbpsi: table id 0x40, network id and extension both `red`,
// version 4, current, listing one stream (TSID 0x101, ONID 0x300). The copy takes i_length + 3
// bytes because the section length field leaves out the three header bytes in front of it. Only
// the first generated section is copied, and one stream fits in it.
std::vector<char> nitDeRed(uint16_t red) {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_nit_t nit;
    dvbpsi_nit_init(&nit, 0x40, red, red, 4, true);
    dvbpsi_nit_ts_add(&nit, 0x101, 0x300);
    dvbpsi_psi_section_t* s = dvbpsi_nit_sections_generate(h, &nit, 0x40);
    std::vector<char> out(s->p_data, s->p_data + s->i_length + 3);
    dvbpsi_DeletePSISections(s);
    dvbpsi_nit_empty(&nit);
    dvbpsi_delete(h);
    return out;
}

// A service manager first on PATH that records its arguments under the
// module's root, for the agent started while it lives.
struct GestorServicios {
    std::string dir, pathPrevio;
    GestorServicios() {
        dir = vornal::test::makeScratchFolder("controlador-sap-");
        // The fake systemctl writes each argument in brackets to a temporary file and then renames
        // it. A reader polling tmp/systemctl therefore sees either nothing or the whole line. The
        // folder comes from HEADEND_ROOT in the environment the script runs with.
        std::ofstream(dir + "/systemctl") << "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$HEADEND_ROOT/tmp/systemctl.tmp\"\n"
                                             "mv \"$HEADEND_ROOT/tmp/systemctl.tmp\" \"$HEADEND_ROOT/tmp/systemctl\"\n";
        ::chmod((dir + "/systemctl").c_str(), 0755);
        // An unset PATH is kept as an empty string so the destructor can still restore something.
        pathPrevio = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir + ":" + pathPrevio).c_str(), 1);
    }
    // PATH goes back before the script and its folder are deleted. Only the one file is removed,
    // so rmdir works only if nothing else was left in the folder.
    ~GestorServicios() {
        ::setenv("PATH", pathPrevio.c_str(), 1);
        std::remove((dir + "/systemctl").c_str());
        ::rmdir(dir.c_str());
    }
};

// The agent's files are reached by their full paths: the controller's own
// scratch root is another.
bool existe(const std::string& ruta) { return ::access(ruta.c_str(), F_OK) == 0; }

// A missing file reads as an empty string, which is what the wait on the restart record polls for.
std::string leer(const std::string& ruta) {
    std::ifstream in(ruta, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SenalizacionConAgente, TablasSIYArchivoSAPLleganAlModulo) {
    // The service manager is built before the agent so the agent starts with the fake systemctl
    // first on PATH. Being destroyed after the agent, it outlives it.
    GestorServicios gestor;
    esclavo_test::RunningAgent agente;
    ASSERT_TRUE(esclavo_test::portOpen(8087));
    const std::string bdModulo = agente.module.file(vornal::DB_CONFIG_LOCAL);
    const std::string marca = agente.module.file(vornal::PATH_TABLE_MARKERS + "TablasDVBSalida");
    const std::string trabajo = agente.module.file("/trabajo");
    // Writing an empty file in each folder makes sure /etc and the SAP folder exist under the
    // module root before the agent stores files there.
    agente.module.root().write("/etc/.keep", "");
    agente.module.root().write("/trabajo/vornal/datosWeb/SAP/.keep", "");
    // Each row comes back from the sqlite3 tool as output|table type|pending flag, ordered by
    // output and then type, one line per row.
    const auto filas = [&] {
        std::string out;
        vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(bdModulo) +
                                     " 'SELECT fk_idSalidasLogicas, tipoTabla, EstadoPendienteWR FROM TablasDVBSalida "
                                     "ORDER BY 1, 2;'",
                                 &out);
        return out;
    };
    ctltest::BasesGlobales bases;

    vornal::tXTQ230 m(1, MAC, "127.0.0.1", "lo");
    ASSERT_NE(nullptr, m.cliente);
    m.estadoComunicacion = 1;
    auto entrada = std::make_unique<vornal::tEntradaMemQPSK>();
    entrada->idEntrada = 1;
    m.entradas.push_back(std::move(entrada));
    for (uint16_t n : {1, 2}) {
        auto s = std::make_shared<vornal::tSalidaMemRFemit>();
        s->modulo = &m;
        s->idSalida = n;
        s->TSID = static_cast<uint16_t>(0x100 + n);
        s->ONID = 0x300;
        s->activo = 1;
        s->Modo_Salida_Modulacion = 3;
        m.salidasRF.push_back(s);
    }
    auto ip = std::make_shared<vornal::tSalidaMemIPout>();
    ip->modulo = &m;
    ip->idSalida = 4;
    ip->tipoSalida = 2;
    ip->TSID = 0x104;
    ip->activo = ip->ActivoIP = 1;
    ip->IP_address_dest = "239.2.2.4";
    ip->IP_port_dest = 5004;
    m.salidasIP.push_back(ip);
    for (uint16_t n : {1, 2, 4}) {
        vornal::tServicioMem s;
        s.SID = static_cast<uint16_t>(n * 100);
        s.NumSalida = n;
        s.NumEntrada = 1;
        s.Seleccionado = 1;
        s.NombreSalida = "Canal " + std::to_string(n);
        m.servicios.push_back(s);
    }

    // SDTs: actual of every qualifying output, SDT other of the RF outputs.
    EXPECT_NE(0, m.generarSDT(0));
    std::map<uint16_t, std::vector<unsigned char>> red;
    m.anadirSDTOtherRed(red);
    // The marker is deleted first, so finding it afterwards proves this very send touched it.
    std::remove(marca.c_str());
    m.enviarSDT(red);
    EXPECT_FALSE(m.flagEnviarSDT);
    EXPECT_TRUE(existe(marca));
    // Each RF output gets two rows, table types 1 and 2, while IP output 4 gets only type 1. Every
    // row is left pending.
    EXPECT_EQ("1|1|1\n1|2|1\n2|1|1\n2|2|1\n4|1|1\n", filas());

    // The NIT and the time offsets, once for the module.
    std::remove(marca.c_str());
    m.enviarNIT(nitDeRed(0x1234));
    EXPECT_FALSE(m.flagEnviarNIT);
    EXPECT_TRUE(existe(marca));
    std::remove(marca.c_str());
    // The byte string is built with explicit lengths because it contains zero bytes, which a plain
    // literal would cut short.
    const std::string lto = std::string("\xF0\x0F\x58\x0D", 4) + "ESP" +
                            std::string("\x07\x01\x00\xE0\xC8\x01\x00\x00\x02\x00", 10);
    m.enviarTOT(std::vector<char>(lto.begin(), lto.end()));
    EXPECT_FALSE(m.flagEnviarTOT);
    EXPECT_TRUE(existe(marca));
    // The NIT and TOT rows are keyed to output 0, as types 0 and 5, next to the SDT rows that are
    // still there.
    EXPECT_EQ("0|0|1\n0|5|1\n1|1|1\n1|2|1\n2|1|1\n2|2|1\n4|1|1\n", filas());

    // The SAP file, written under the working directory and stored by the
    // agent, which restarts the announcer.
    char previo[4096];
    // The SAP file is written to a path relative to the working directory. The test therefore
    // moves into the module's /trabajo and moves back before checking anything else.
    ASSERT_NE(nullptr, ::getcwd(previo, sizeof previo));
    ASSERT_EQ(0, ::chdir(trabajo.c_str()));
    SAPCfg::SAPCfgFile sap;
    EXPECT_EQ(1, m.generarConfiguracionSAP(sap, false));
    m.configurarServidorSAP(1, 1);
    // The file name carries the module number and its host address.
    const std::string escrito = leer("vornal/datosWeb/SAP/sap.cfg_1_127.0.0.1");
    EXPECT_EQ(0, ::chdir(previo));
    EXPECT_FALSE(m.flagEnviarSAP);
    EXPECT_NE(std::string::npos, escrito.find("name=-MPTS-4\n")) << escrito;
    EXPECT_EQ(escrito, leer(agente.module.file(vornal::FILE_SAP_CONFIG_SYSTEM)));
    // The restart is recorded asynchronously by the agent's call to the fake systemctl. The wait
    // therefore lasts up to 5000 ms for the file to appear before its contents are compared.
    EXPECT_TRUE(esclavo_test::waitFor([&] { return !leer(agente.module.file("/tmp/systemctl")).empty(); }, 5000));
    EXPECT_EQ("[restart][sapserver.service]", leer(agente.module.file("/tmp/systemctl")));
}
