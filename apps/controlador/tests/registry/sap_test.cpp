// A module's SAP file under the working directory and its send to the Python
// slave peer.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <platform/files.h>
#include <platform/sapcfg.h>
#include <platform/strings.h>

#include "headend/cabecera.h"
#include "model/salidaMemIPout.h"
#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

namespace {

json i4(int v) { return json::array({"i4", v}); }

// The working directory is a scratch folder holding vornal/datosWeb/SAP
// while it lives.
struct DirectorioTrabajo {
    vornal::test::ScratchRoot raiz;
    std::string previo;
    DirectorioTrabajo() {
        char buf[4096];
        previo = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
        const std::string dir = raiz.file("/trabajo");
        EXPECT_EQ(0, vornal::createDirectory(dir + "/vornal/datosWeb/SAP", 0755));
        EXPECT_EQ(0, ::chdir(dir.c_str()));
    }
    ~DirectorioTrabajo() { EXPECT_EQ(0, ::chdir(previo.c_str())); }
    std::vector<std::string> archivos() const {
        std::vector<std::string> v;
        vornal::readDirectory("vornal/datosWeb/SAP", v);
        return v;
    }
};

std::string leer(const std::string& ruta) {
    std::string texto;
    vornal::readFILEtoString(ruta, texto);
    return texto;
}

void salidaIP(vornal::tModulo& m, uint16_t numero, uint16_t tipo, uint16_t activo, uint16_t activoIP,
              uint16_t protocolo, uint16_t grupo) {
    auto s = std::make_shared<vornal::tSalidaMemIPout>();
    s->modulo = &m;
    s->idSalida = numero;
    s->tipoSalida = tipo;
    s->activo = activo;
    s->ActivoIP = activoIP;
    s->Protocol = protocolo;
    s->fk_idSAPGroupGlobal = grupo;
    s->IP_address_dest = "239.1.1." + std::to_string(numero);
    s->IP_port_dest = static_cast<uint16_t>(1230 + numero);
    m.salidasIP.push_back(s);
}

struct ModuloSAP {
    DirectorioTrabajo trabajo;
    std::unique_ptr<SlavePeerProcess> peer;
    vornal::tCabecera cabecera;
    vornal::tXTQ230 m{2, "00:11:22:33:44:55", "zvnslot3", "zvn3"};
    SAPCfg::SAPCfgFile sap;

    ModuloSAP() {
        peer = std::make_unique<SlavePeerProcess>(trabajo.raiz.file("/peer"), "");
        m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer->port(), "lo", "controlador", "1.0");
        EXPECT_EQ(0, m.cliente->init());
        m.cabecera = &cabecera;
        m.labelName = "Cab";
        salidaIP(m, 4, 2, 1, 1, 0, 0);   // MPTS, udp
        salidaIP(m, 5, 3, 1, 1, 1, 0);   // SPTS of one service, rtp
        salidaIP(m, 6, 2, 1, 0, 0, 0);   // IP configuration inactive
        salidaIP(m, 7, 2, 0, 1, 0, 0);   // logical output inactive
        salidaIP(m, 12, 3, 1, 1, 0, 3);  // SPTS without services, a group not loaded
        vornal::tServicioMem s;
        s.NumSalida = 5;
        s.NombreSalida = "Canal Cinco";
        s.Seleccionado = 0;
        m.servicios.push_back(s);
    }
    std::vector<json> configuraciones() const {
        std::vector<json> v;
        for (const auto& r : peer->received())
            if (r["method"] == "configureSAP") v.push_back(r["params"]);
        return v;
    }
};

const char* const RUTA = "vornal/datosWeb/SAP/sap.cfg_2_zvnslot3";

const char* const ARCHIVO =
    "time=5\ninterface=eth0.501\nuser=\nip=\nprograms=3\n"
    "\n[program 1]\nprotocol=udp\nname=Cab-MPTS-4\nfield3=\nfield4=\nfield5=\naddress=239.1.1.4\nport=1234\n"
    "group=\nfield9=\nflag=0\n"
    "\n[program 2]\nprotocol=rtp\nname=Canal Cinco\nfield3=\nfield4=\nfield5=\naddress=239.1.1.5\nport=1235\n"
    "group=\nfield9=\nflag=0\n"
    "\n[program 3]\nprotocol=udp\nname=\nfield3=\nfield4=\nfield5=\naddress=239.1.1.12\nport=1242\n"
    "group=\nfield9=\nflag=0\n";

}  // namespace

TEST(SAPModulo, ElArchivoListaLasSalidasIPActivasYSeEnviaEntero) {
    ModuloSAP f;
    ASSERT_TRUE(f.peer->running());
    auto& m = f.m;
    EXPECT_EQ(3, m.generarConfiguracionSAP(f.sap, false));
    EXPECT_EQ(ARCHIVO, leer(RUTA));
    EXPECT_EQ(std::vector<std::string>{"sap.cfg_2_zvnslot3"}, f.trabajo.archivos());
    EXPECT_FALSE(m.flagGenerarSAP);
    EXPECT_TRUE(m.flagEnviarSAP);
    EXPECT_EQ(3, m.programasSAP);

    m.configurarServidorSAP(1, 3);
    auto c = f.configuraciones();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(i4(1), c[0][0]);
    EXPECT_EQ(i4(3), c[0][1]);
    EXPECT_EQ(ARCHIVO, leer(f.trabajo.raiz.file("/peer/sap.cfg"))) << "the bytes configureSAP received";
    EXPECT_FALSE(m.flagEnviarSAP);

    // Neither force nor flag: nothing written, nothing sent.
    vornal::writeStringToFile(RUTA, "previo");
    EXPECT_EQ(0, m.generarConfiguracionSAP(f.sap, false));
    m.configurarServidorSAP(1, 3);
    EXPECT_EQ("previo", leer(RUTA));
    EXPECT_EQ(1u, f.configuraciones().size());

    // Forced: written and sent again.
    EXPECT_EQ(3, m.generarConfiguracionSAP(f.sap, true));
    EXPECT_EQ(ARCHIVO, leer(RUTA));
    EXPECT_TRUE(m.flagEnviarSAP);
}

TEST(SAPModulo, FallosYModulosSinSalidasIP) {
    ModuloSAP f;
    ASSERT_TRUE(f.peer->running());
    auto& m = f.m;

    // The module refuses the file: it stays to be sent, the same file again.
    f.peer->script({{"configureSAP", {{"reply", json::array({i4(-7)})}}}});
    m.generarConfiguracionSAP(f.sap, false);
    {
        ctltest::LogCapture log;
        ctltest::Mascara mascara(0x10);
        m.configurarServidorSAP(1, 3);
        EXPECT_EQ(1, log.cuenta("Error configuring SAP server REMOTE module 00:11:22:33:44:55. Code error : -7", LOG_ERR))
            << log.todo();
    }
    EXPECT_TRUE(m.flagEnviarSAP);
    f.peer->script(json::object());
    m.configurarServidorSAP(1, m.programasSAP);
    EXPECT_FALSE(m.flagEnviarSAP);
    EXPECT_EQ(2u, f.configuraciones().size());

    // A file that cannot be read back keeps the flag.
    m.flagEnviarSAP = true;
    ASSERT_TRUE(vornal::DeleteFile(RUTA));
    {
        ctltest::LogCapture log;
        ctltest::Mascara mascara(0x10);
        m.configurarServidorSAP(1, 3);
        EXPECT_EQ(1, log.cuenta("Imposible leer el archivo SAP de configuración. Module base 2, host zvnslot3", LOG_ERR));
    }
    EXPECT_TRUE(m.flagEnviarSAP);
    EXPECT_EQ(2u, f.configuraciones().size());

    // A host that is not a plain name: nothing written anywhere, flags kept.
    for (const char* host : {"../x", "a/b", ""}) {
        SCOPED_TRACE(host);
        vornal::tXTQ230 otro(2, "00:11:22:33:44:66", host, "zvn4");
        otro.salidasIP = m.salidasIP;
        otro.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", f.peer->port(), "lo", "controlador", "1.0");
        ASSERT_EQ(0, otro.cliente->init());
        EXPECT_EQ(0, otro.generarConfiguracionSAP(f.sap, true));
        otro.configurarServidorSAP(1, 3);
        EXPECT_TRUE(otro.flagGenerarSAP);
        EXPECT_TRUE(otro.flagEnviarSAP);
    }
    EXPECT_TRUE(f.trabajo.archivos().empty());
    std::vector<std::string> datosWeb;
    vornal::readDirectory("vornal/datosWeb", datosWeb);
    EXPECT_EQ(std::vector<std::string>{"SAP"}, datosWeb);
    EXPECT_EQ(2u, f.configuraciones().size());

    // Without IP outputs: no file, the flag stays; an earlier file is sent
    // with SAP mode 0.
    m.salidasIP.clear();
    m.flagGenerarSAP = true;
    EXPECT_EQ(0, m.generarConfiguracionSAP(f.sap, true));
    EXPECT_TRUE(m.flagGenerarSAP);
    EXPECT_TRUE(f.trabajo.archivos().empty());
    vornal::writeStringToFile(RUTA, "antiguo");
    m.configurarServidorSAP(1, 2);
    auto c = f.configuraciones();
    ASSERT_EQ(3u, c.size());
    EXPECT_EQ(i4(0), c[2][0]);
    EXPECT_EQ(i4(2), c[2][1]);
    EXPECT_EQ("antiguo", leer(f.trabajo.raiz.file("/peer/sap.cfg")));
}

namespace {

// The headend's SAP step over two IP modules and one without IP outputs,
// each with its own slave peer, and the SAP tables in the configuration
// database.
struct CabeceraSAP {
    DirectorioTrabajo trabajo;
    ctltest::BasesGlobales bases;
    vornal::tCabecera cabecera;
    struct Modulo {
        std::unique_ptr<SlavePeerProcess> peer;
        std::shared_ptr<vornal::tModulo> m;
    };
    std::vector<Modulo> modulos;

    CabeceraSAP() {
        anadir(std::make_shared<vornal::tXTQ230>(1, "00:00:00:00:00:0a", "zvnslot2", "zvn2"), "/pa", "MA");
        anadir(std::make_shared<vornal::tXTQ230>(1, "00:00:00:00:00:0b", "zvnslot3", "zvn3"), "/pb", "MB");
        anadir(std::make_shared<vornal::tXTQ210>(1, "00:00:00:00:00:0c", "zvnslot4", "zvn4"), "/pc", "MC");
        salidaIP(*modulos[0].m, 1, 2, 1, 1, 0, 3);  // group 3
        salidaIP(*modulos[0].m, 2, 2, 1, 1, 1, 9);  // a group that is not there
        salidaIP(*modulos[1].m, 1, 2, 1, 1, 0, 0);  // default group
        salidaIP(*modulos[2].m, 1, 2, 1, 1, 0, 4);  // never announced: the model has no IP outputs
    }
    void anadir(std::shared_ptr<vornal::tModulo> m, const std::string& control, const std::string& etiqueta) {
        Modulo mp{std::make_unique<SlavePeerProcess>(trabajo.raiz.file(control), ""), m};
        m->cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", mp.peer->port(), "lo", "controlador", "1.0");
        EXPECT_EQ(0, m->cliente->init());
        m->cabecera = &cabecera;
        m->labelName = etiqueta;
        m->estadoComunicacion = 1;
        cabecera.modulos[m->mac] = m;
        modulos.push_back(std::move(mp));
    }
    // configureSAP calls each module's peer received: [mode, count, file].
    std::vector<std::vector<std::string>> configuraciones() const {
        std::vector<std::vector<std::string>> v;
        for (const auto& mp : modulos) {
            std::vector<std::string> llamadas;
            for (const auto& r : mp.peer->received())
                if (r["method"] == "configureSAP")
                    llamadas.push_back(r["params"][0].dump() + r["params"][1].dump());
            v.push_back(llamadas);
        }
        return v;
    }
    void limpiar() const {
        for (const auto& mp : modulos) mp.peer->clearReceived();
    }
    // The last file a module's peer received (a host path: the peers live
    // under the working directory's root, not the databases').
    std::string recibido(size_t i) const {
        std::ifstream in(modulos[i].peer->control() + "/sap.cfg", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A new version of the SAP table, as the web writes it, read back.
    void cambiarVersion(const std::string& tabla) {
        bases.cli("INSERT INTO Versiones (Nombre, Version) SELECT '" + tabla +
                  "', 0 WHERE NOT EXISTS (SELECT 1 FROM Versiones WHERE Nombre = '" + tabla +
                  "'); UPDATE Versiones SET Version = Version + 1 WHERE Nombre = '" + tabla + "';");
        cabecera.leerVersionesCabecera();
    }
    bool sincronizadas() {
        return cabecera.versiones.isSincronizada(vornal::TABLE_SAP_GLOBAL) &&
               cabecera.versiones.isSincronizada(vornal::TABLE_SAP_GROUP_GLOBAL);
    }
};

using Llamadas = std::vector<std::vector<std::string>>;

}  // namespace

// First pass: the one SAPGlobal row and the groups (first name of a repeated
// id) reach each IP module's file and its server with the file's programs;
// the next pass without change sends nothing, but a file the module refused
// goes again, with its programs, until it arrives.
TEST(SAPCabecera, PrimeraPasadaConfiguraCadaModuloIPYLaSiguienteNada) {
    CabeceraSAP f;
    f.bases.cli("INSERT INTO SAPGlobal (Mode, IP, User, Time) VALUES (1, '10.0.0.1', 'operador', 9);"
                "INSERT INTO SAPGroupGlobal (idSAPGroupGlobal, GroupName) VALUES (3, 'Tres'), (4, 'Cuatro');");
    f.modulos[1].peer->script({{"configureSAP", {{"reply", json::array({i4(-7)})}}}});
    {
        ctltest::LogCapture log;
        ctltest::Mascara mascara(0x10);
        f.cabecera.generarSAPCabecera();
        EXPECT_EQ(1, log.cuenta("Out of Range error: map::at", LOG_ERR)) << log.todo();
    }
    EXPECT_EQ((Llamadas{{R"(["i4",1]["i4",2])"}, {R"(["i4",1]["i4",1])"}, {}}), f.configuraciones());
    const std::string a = f.recibido(0);
    EXPECT_NE(std::string::npos, a.find("time=9\ninterface=eth0.501\nuser=operador\nip=10.0.0.1\nprograms=2\n")) << a;
    EXPECT_NE(std::string::npos, a.find("name=MA-MPTS-1\n")) << a;
    EXPECT_NE(std::string::npos, a.find("port=1231\ngroup=Tres\n")) << a;
    EXPECT_NE(std::string::npos, a.find("port=1232\ngroup=\n")) << a;
    EXPECT_TRUE(f.sincronizadas());
    EXPECT_TRUE(f.cabecera.modoSAP);

    // No change: only the refused file goes again, with its one program.
    f.limpiar();
    f.modulos[1].peer->script(json::object());
    f.cabecera.generarSAPCabecera();
    EXPECT_EQ((Llamadas{{}, {R"(["i4",1]["i4",1])"}, {}}), f.configuraciones());
    f.limpiar();
    f.cabecera.generarSAPCabecera();
    EXPECT_EQ((Llamadas{{}, {}, {}}), f.configuraciones());

    // A changed output: only that module.
    f.limpiar();
    f.modulos[0].m->flagGenerarSAP = true;
    f.cabecera.generarSAPCabecera();
    EXPECT_EQ((Llamadas{{R"(["i4",1]["i4",2])"}, {}, {}}), f.configuraciones());

    // A changed group table: every IP module, SAP off, no group of id 3 now.
    f.limpiar();
    f.bases.cli("UPDATE SAPGlobal SET Mode = 0, User = NULL; DELETE FROM SAPGroupGlobal WHERE idSAPGroupGlobal = 3;");
    f.cambiarVersion(vornal::TABLE_SAP_GROUP_GLOBAL);
    EXPECT_FALSE(f.sincronizadas());
    f.cabecera.generarSAPCabecera();
    EXPECT_EQ((Llamadas{{R"(["i4",0]["i4",2])"}, {R"(["i4",0]["i4",1])"}, {}}), f.configuraciones());
    EXPECT_NE(std::string::npos, f.recibido(0).find("user=NULL\n")) << f.recibido(0);
    EXPECT_NE(std::string::npos, f.recibido(0).find("port=1231\ngroup=\n")) << f.recibido(0);
    EXPECT_TRUE(f.sincronizadas());
}

// Settings that cannot be taken: with no row or two rows the previous ones
// stay and the versions are marked; a faulted read marks nothing, so the
// next pass reads the tables again.
TEST(SAPCabecera, AjustesQueNoSePuedenTomar) {
    CabeceraSAP f;
    f.bases.cli("INSERT INTO SAPGlobal (Mode, IP, User, Time) VALUES (1, 'a', 'b', 7), (0, 'c', 'd', 8);");
    EXPECT_FALSE(f.cabecera.leerConfiguracionSAP());
    f.cabecera.generarSAPCabecera();
    EXPECT_EQ((Llamadas{{R"(["i4",1]["i4",2])"}, {R"(["i4",1]["i4",1])"}, {}}), f.configuraciones());
    EXPECT_NE(std::string::npos, f.recibido(0).find("time=5\ninterface=eth0.501\nuser=\nip=\n")) << f.recibido(0);
    EXPECT_TRUE(f.sincronizadas());

    // The group table faults: logged, nothing marked, every file written
    // again with the settings kept.
    f.limpiar();
    f.bases.cli("DELETE FROM SAPGlobal WHERE Time = 8; ALTER TABLE SAPGroupGlobal RENAME TO SAPGroupGlobalFuera;");
    f.cambiarVersion(vornal::TABLE_SAP_GLOBAL);
    {
        ctltest::LogCapture log;
        ctltest::Mascara mascara(0x1);
        f.cabecera.generarSAPCabecera();
        EXPECT_EQ(1, log.cuenta("Error accesing database (3). Code error : 1 in file cabecera", LOG_ERR)) << log.todo();
    }
    EXPECT_FALSE(f.sincronizadas());
    EXPECT_NE(std::string::npos, f.recibido(0).find("time=5\n")) << f.recibido(0);
    EXPECT_EQ((Llamadas{{R"(["i4",1]["i4",2])"}, {R"(["i4",1]["i4",1])"}, {}}), f.configuraciones());

    // Back: the next pass takes the one row.
    f.limpiar();
    f.bases.cli("ALTER TABLE SAPGroupGlobalFuera RENAME TO SAPGroupGlobal;");
    f.cabecera.generarSAPCabecera();
    EXPECT_TRUE(f.sincronizadas());
    EXPECT_NE(std::string::npos, f.recibido(0).find("time=7\ninterface=eth0.501\nuser=b\nip=a\n")) << f.recibido(0);
    EXPECT_EQ((Llamadas{{R"(["i4",1]["i4",2])"}, {R"(["i4",1]["i4",1])"}, {}}), f.configuraciones());
}
