// The network NIT and SDT of a headend whose modules are Python slave peers
// on their own addresses: hysteresis in simulated time, versioning and
// adoption, templates, the state row the web reads, and what each module
// receives, decoded by libdvbpsi.  main() gives the process a private mount
// namespace whose /etc/hosts names the master, where the user-log peer runs.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "red_fixture.h"

using namespace ctltest;

namespace {

const std::string MAC_A = "00:11:22:33:44:0a";
const std::string MAC_B = "00:11:22:33:44:0b";

bool g_hosts = false;

std::string texto(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The service ids of a service list descriptor.
std::vector<uint16_t> listaServicios(const sitest::NitTs& ts) {
    std::vector<uint16_t> sids;
    for (const auto& d : ts.descriptors)
        if (d.tag == 0x41)
            for (size_t i = 0; i + 3 <= d.data.size(); i += 3)
                sids.push_back(static_cast<uint16_t>((d.data[i] << 8) | d.data[i + 1]));
    return sids;
}

bool tieneDescriptor(const std::vector<sitest::Dr>& ds, uint8_t tag, std::vector<uint8_t> datos = {}) {
    return std::any_of(ds.begin(), ds.end(),
                       [&](const sitest::Dr& d) { return d.tag == tag && (datos.empty() || d.data == datos); });
}

sitest::Nit nitUnica(const std::vector<char>& secciones) {
    auto d = sitest::decodeSections(secciones, 0x10);
    EXPECT_TRUE(d.errors.empty()) << (d.errors.empty() ? "" : d.errors.front());
    EXPECT_EQ(1u, d.nits.size());
    return d.nits.empty() ? sitest::Nit{} : d.nits[0];
}

// The transport stream ids of the SDTs in the sections, in their order,
// with their table id.
std::vector<std::pair<int, int>> sdts(const std::vector<char>& secciones) {
    auto d = sitest::decodeSections(secciones, 0x11);
    EXPECT_TRUE(d.errors.empty()) << (d.errors.empty() ? "" : d.errors.front());
    std::vector<std::pair<int, int>> out;
    for (const auto& s : d.sdts) out.emplace_back(s.table_id, s.tsid);
    return out;
}

// A headend of two modules: A with outputs TSID 1 and 2 and an inactive
// one, B with TSID 3.
struct DosModulos : CabeceraDePrueba {
    DosModulos() {
        ModuloConPar& a = anadirModulo(MAC_A, 2);
        a.anadirEntrada(1, 0x0500, 0x0001, reloj.t);
        a.anadirSalida(1, 1, 10, 3);
        a.anadirSalida(2, 2, 20, 2);
        a.anadirSalida(3, 9, 90, 1, false);
        ModuloConPar& b = anadirModulo(MAC_B, 3);
        b.anadirEntrada(1, 0x0600, 0x0001, reloj.t);
        b.anadirSalida(1, 3, 30, 4);
    }
    ModuloConPar& a() { return *modulos[0]; }
    ModuloConPar& b() { return *modulos[1]; }
    // The first NIT and network SDT after start-up: cycles 20 s apart.
    void arranque() {
        ciclo();
        reloj.avanzar(20s);
        ciclo();
        ASSERT_TRUE(vornal::FileExists(rutaNIT()));
    }
};

}  // namespace

TEST(RedNIT, DosCambiosSeguidosDanUnaNITTrasLaHisteresis) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    DosModulos c;
    ASSERT_TRUE(c.userlog.listo());
    // An adopted NIT of version 31: the next is 0.
    const auto previa = seccionesNit(0x40, 100, 31, 7);
    c.bases.raiz().write(rutaNIT(), std::string(previa.begin(), previa.end()));

    c.ciclo();  // start-up: pending, nothing sent
    EXPECT_EQ(previa, leerArchivo(rutaNIT()));
    EXPECT_EQ(0, c.a().envios(0));
    EXPECT_EQ("1|0|1|0,1\n", c.estado());
    c.reloj.avanzar(20s);
    c.ciclo();
    EXPECT_EQ(0, nitUnica(leerArchivo(rutaNIT())).version);
    ASSERT_EQ(1u, c.eventosNIT().size());
    EXPECT_EQ("0", c.eventosNIT()[0]["parameters"]["versionNumber"]);
    EXPECT_EQ("HEADEND", c.eventosNIT()[0]["slot"]);
    EXPECT_EQ("0|0|0|0,1\n", c.estado());

    // Two changes 10 s apart; cycles every 5 s.
    c.cambiarRed("NombreRed = 'Red dos'");
    c.ciclo();
    EXPECT_EQ("1|0|0|0,1\n", c.estado());
    c.reloj.avanzar(10s);
    c.cambiarRed("NID = 321");
    c.ciclo();
    for (auto paso : {5s, 5s, 4s}) {  // 5, 10 and 14 s after the second
        c.reloj.avanzar(paso);
        c.ciclo();
        EXPECT_EQ(1u, c.eventosNIT().size());
    }
    EXPECT_EQ(0, nitUnica(leerArchivo(rutaNIT())).version);
    c.reloj.avanzar(2s);  // 16 s after it
    c.ciclo();
    ASSERT_EQ(2u, c.eventosNIT().size());
    EXPECT_EQ("1", c.eventosNIT()[1]["parameters"]["versionNumber"]);
    EXPECT_FALSE(vornal::FileExists(vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE_AUX));

    const auto bytes = leerArchivo(rutaNIT());
    const sitest::Nit nit = nitUnica(bytes);
    EXPECT_EQ(0x40, nit.table_id);
    EXPECT_EQ(321, nit.network_id);
    EXPECT_EQ(1, nit.version);
    ASSERT_TRUE(tieneDescriptor(nit.descriptors, 0x40));
    for (const auto& d : nit.descriptors)
        if (d.tag == 0x40) {
            EXPECT_NE(std::string::npos, texto(d.data).find("Red dos"));
        }
    // One entry per qualifying output, with its delivery and its services.
    ASSERT_EQ(3u, nit.ts.size());
    const std::vector<std::vector<uint16_t>> servicios = {{10, 11, 12}, {20, 21}, {30, 31, 32, 33}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i + 1, nit.ts[i].tsid);
        EXPECT_EQ(ModuloConPar::ONID, nit.ts[i].onid);
        EXPECT_TRUE(tieneDescriptor(nit.ts[i].descriptors, 0x5A));
        EXPECT_EQ(servicios[i], listaServicios(nit.ts[i]));
    }
    // Every module received that NIT, once per adoption.
    for (auto* m : {&c.a(), &c.b()}) {
        EXPECT_EQ(bytes, m->recibido(0, 0));
        EXPECT_EQ(2, m->envios(0));
        EXPECT_FALSE(m->m->flagEnviarNIT);
    }
}

TEST(RedNIT, VersionadoAutomaticoYFijo) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    DosModulos c;
    c.arranque();
    const auto adoptada = leerArchivo(rutaNIT());
    const int version = nitUnica(adoptada).version;
    c.userlog.vaciar();
    for (auto* m : {&c.a(), &c.b()}) m->par->clearReceived();

    // A change that leaves the NIT's content as it was.
    c.cambiarRed("EITpfschedule = 1");
    c.ciclo();
    c.reloj.avanzar(16s);
    c.ciclo();
    EXPECT_TRUE(c.eventosNIT().empty());
    EXPECT_EQ(adoptada, leerArchivo(rutaNIT()));
    EXPECT_EQ(version, nitUnica(leerArchivo(rutaNIT())).version);
    EXPECT_FALSE(vornal::FileExists(vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE_AUX));
    EXPECT_EQ(0, c.a().envios(0) + c.b().envios(0));
    EXPECT_EQ("0|0|0|0,1\n", c.estado());

    // A fixed version: adopted and sent on every regeneration, even the same.
    c.cambiarRed("NIT_Data_Source = 1, NIT_Version = 263");  // low 8 bits: 7
    for (int vez = 1; vez <= 2; ++vez) {
        SCOPED_TRACE(vez);
        c.ciclo();
        c.reloj.avanzar(16s);
        c.ciclo();
        EXPECT_EQ(7, nitUnica(leerArchivo(rutaNIT())).version);
        ASSERT_EQ(static_cast<size_t>(vez), c.eventosNIT().size());
        EXPECT_EQ("7", c.eventosNIT().back()["parameters"]["versionNumber"]);
        EXPECT_EQ(vez, c.a().envios(0));
        EXPECT_EQ(vez, c.b().envios(0));
        c.cambiarRed("EITpfschedule = " + std::to_string(vez + 1));
    }
}

TEST(RedNIT, UnModuloSinComunicacionRetieneLaNIT) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    DosModulos c;
    c.arranque();
    c.cambiarRed("NombreRed = 'Otra'");
    c.ciclo();
    c.b().parar();
    c.b().m->estadoComunicacion = 0;
    c.ciclo();
    c.ciclo();
    EXPECT_EQ("1|4|0|0,1\n", c.estado());
    c.reloj.avanzar(60s);
    for (int i = 0; i < 3; ++i) c.ciclo();
    EXPECT_EQ("1|4|0|0,1\n", c.estado());
    EXPECT_EQ(1u, c.eventosNIT().size());  // only the start-up one
    EXPECT_EQ(1, c.a().envios(0));

    // It answers again: the NIT comes on the next cycle, to both.
    c.b().arrancar();
    c.b().m->estadoComunicacion = 1;
    c.ciclo();
    EXPECT_EQ("0|0|0|0,1\n", c.estado());
    ASSERT_EQ(2u, c.eventosNIT().size());
    EXPECT_EQ(2, c.a().envios(0));
    EXPECT_EQ(2, c.b().envios(0));  // the start-up NIT and this one
    EXPECT_EQ(leerArchivo(rutaNIT()), c.b().recibido(0, 0));
}

TEST(RedNIT, PlantillasDeLaNIT) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    DosModulos c;
    // Input 1 of B lists network 88 as a NIT other in its summary; the peers
    // serve the inputs' NITs; a stored template of network 77.
    std::vector<char> resumen = {0, 1, 0x41, 0, 88, 4};
    c.b().servirResumen(1, 1, resumen);
    c.b().servirTabla(1, 0x41, seccionesNit(0x41, 88, 4, 1));
    c.a().servirTabla(1, 0x40, seccionesNit(0x40, 100, 2, 3));
    for (auto* m : {&c.a(), &c.b()}) ASSERT_EQ(1, m->m->actualizarResumenNITEntradas(1));
    const auto plantilla = seccionesNit(0x40, 77, 1, 2);
    c.bases.raiz().write(vornal::PATH_NIT_FILES + vornal::SI_NIT_TABLE + "77",
                         std::string(plantilla.begin(), plantilla.end()));

    struct Caso {
        const char* nombre;
        uint16_t tipo, patron;
        int marca;            // the 0x5F value expected; 0: none
        const char* aviso;    // logged when the template is missing
    } casos[] = {
        {"input NIT", 1, 88, 1, nullptr},
        {"input NIT nobody receives", 1, 99, 0, "No existe la NIT patron seleccionada"},
        {"stored file", 2, 77, 2, nullptr},
        {"stored file missing", 2, 78, 0, "Tamaño del archivo NIT erroneo o imposible leer el archivo"},
        {"merge of the inputs' NITs", 0, 1, 3, nullptr},
        {"no template", 0, 0, 0, "NIT patron no seleccionada"},
    };
    c.red().NIT_Data_Source = 1;  // every generation adopted
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        c.red().Tipo_NIT_Patron = caso.tipo;
        c.red().NIT_Patron = caso.patron;
        Mascara mascara(vornal::MASCARA_SINCRO);
        LogCapture log;
        EXPECT_EQ(1, c.red().generaNIT("ESP"));
        const sitest::Nit nit = nitUnica(leerArchivo(rutaNIT()));
        EXPECT_EQ(3u, nit.ts.size());
        if (caso.marca != 0)
            EXPECT_TRUE(tieneDescriptor(nit.descriptors, 0x5F, {0, 0, 0, static_cast<uint8_t>(caso.marca)}));
        else
            EXPECT_FALSE(tieneDescriptor(nit.descriptors, 0x5F));
        if (caso.aviso != nullptr) {
            EXPECT_EQ(1, log.cuenta(caso.aviso)) << log.todo();
        }
    }
    // The template of network 88 was asked of B's input 1 as a NIT other.
    bool pedida = false;
    for (const auto& r : c.b().par->received())
        if (r["method"] == "RdFicheroTablasSI" && r["params"][1][1] == 0x41 && r["params"][2][1] == 88)
            pedida = r["params"][0][1] == 1;
    EXPECT_TRUE(pedida);
}

TEST(RedSDT, SDTDeRedYLoQueRecibeCadaSalida) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    DosModulos c;
    // B's second output repeats TSID 1: A's output keeps it (A's MAC first).
    c.b().anadirSalida(2, 1, 40, 1);
    c.bases.raiz().write(rutaZip(), "zip");

    c.ciclo();
    EXPECT_EQ("1|0|1|0,1\n", c.estado());
    EXPECT_FALSE(vornal::FileExists(rutaSDT()));
    c.reloj.avanzar(16s);
    c.ciclo();
    EXPECT_EQ("0|0|0|0,1\n", c.estado());
    EXPECT_FALSE(vornal::FileExists(rutaZip()));

    // The file: the SDT other of each stream, ascending TSID, TSID 1 A's.
    const auto archivo = leerArchivo(rutaSDT());
    const std::vector<std::pair<int, int>> esperadas = {{0x46, 1}, {0x46, 2}, {0x46, 3}};
    EXPECT_EQ(esperadas, sdts(archivo));
    auto decodificado = sitest::decodeSections(archivo, 0x11);
    ASSERT_EQ(3u, decodificado.sdts.size());
    ASSERT_EQ(3u, decodificado.sdts[0].services.size());
    EXPECT_EQ(10, decodificado.sdts[0].services[0].sid);

    // Each output: its SDT actual, and the SDT other of every other stream.
    struct Recibe {
        ModuloConPar* m;
        uint16_t salida;
        int tsid;
        std::vector<int> otras;
    } casos[] = {
        {&c.a(), 1, 1, {2, 3}},
        {&c.a(), 2, 2, {1, 3}},
        {&c.b(), 1, 3, {1, 2}},
        {&c.b(), 2, 1, {2, 3}},
    };
    for (const auto& r : casos) {
        SCOPED_TRACE(r.m->ip + " output " + std::to_string(r.salida));
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0x42, r.tsid}}), sdts(r.m->recibido(1, r.salida)));
        std::vector<std::pair<int, int>> otras;
        for (int t : r.otras) otras.emplace_back(0x46, t);
        EXPECT_EQ(otras, sdts(r.m->recibido(2, r.salida)));
    }
    EXPECT_TRUE(c.a().recibido(1, 3).empty());  // the inactive output
    EXPECT_EQ(2, c.a().envios(1));
    EXPECT_EQ(2, c.b().envios(1));
    EXPECT_FALSE(c.a().m->flagEnviarSDT || c.b().m->flagEnviarSDT);

    // No output qualifies any more: map and file stay.
    for (auto* m : {&c.a(), &c.b()})
        for (auto& s : m->m->salidasRF) s->activo = 0;
    c.red().generarSDTRed();
    EXPECT_EQ(archivo, leerArchivo(rutaSDT()));
    EXPECT_EQ(3u, c.red().mapaSDTRed.size());
}

TEST(RedSDT, UnModuloSinComunicacionRetieneLaSDTDeRed) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    DosModulos c;
    c.arranque();
    c.a().anadirSalida(4, 4, 50, 1);  // a new output: A's SDT changes
    c.a().m->flagGenerarSDT = true;
    c.b().parar();
    c.b().m->estadoComunicacion = 0;
    c.ciclo();
    c.reloj.avanzar(30s);
    c.ciclo();
    EXPECT_EQ("1|4|1|4", c.estado().substr(0, 7));
    EXPECT_EQ(3u, sdts(leerArchivo(rutaSDT())).size());

    c.b().arrancar();
    c.b().m->estadoComunicacion = 1;
    c.ciclo();
    EXPECT_EQ("0|0|0|0,1\n", c.estado());
    EXPECT_EQ(4u, sdts(leerArchivo(rutaSDT())).size());
    EXPECT_EQ(2, c.b().envios(2));  // at start-up and now
}

TEST(RedParametros, QueColumnasPidenUnaNITNueva) {
    BasesGlobales bases;
    bases.cli("INSERT INTO RedesCabecera (idRed, NombreRed, NID) VALUES (1, 'Red', 100);");
    vornal::tCabecera cab;
    auto cargar = [&] {
        auto* filas = vornaldb::tRedesCabecera::selectAll(bdConfigGlobal.get());
        ASSERT_TRUE(filas != nullptr && filas->size() == 1);
        cab.network.actualizarParametrosRed(*(*filas)[0]);
        vornaldb::tRedesCabecera::freeVector(filas);
    };
    cargar();
    EXPECT_EQ("0,0,0,0,0,1\n", bases.cliTemp("SELECT fk_idRed - 1, estadoNIT, alarmaNIT, estadoSDT, alarmaSDT,"
                                              " estadoBackplane FROM TempRedesCabecera;"));
    const struct {
        const char* asignacion;
        bool pide;
    } casos[] = {
        {"Force_ServiceName = 1", false}, {"Fixed_PMT_PID = 256", false}, {"NombreRed = 'Otra'", true},
        {"NombreRed = NULL", true},       {"NID = 7", true},              {"NID = 65543", false},  // 7 in 16 bits
        {"ONID_Out = 1", true},           {"LCN_Mode = 1", true},         {"LCN_Offset = 1", true},
        {"Auto_Service_List = 1", true},  {"Tipo_NIT_Patron = 2", true},  {"NIT_Patron = 5", true},
        {"CellID = 3", true},             {"NIT_Version = 4", true},      {"NIT_Data_Source = 1", true},
        {"EITpfschedule = 1", true},      {"CI_TV_Type = 1", false},      {"EITpfschedule = 1", false},
    };
    for (const auto& c : casos) {
        cab.network.flagGenerarNIT = 0;
        bases.cli(std::string("UPDATE RedesCabecera SET ") + c.asignacion + ";");
        cargar();
        EXPECT_EQ(c.pide ? 1 : 0, cab.network.flagGenerarNIT) << c.asignacion;
    }
    EXPECT_EQ(256, cab.network.Fixed_PMT_PID);
    EXPECT_EQ(1, cab.network.Force_ServiceName);
    EXPECT_EQ("NULL", cab.network.NombreRed);

    // Without modules a NIT cycle does nothing.
    cab.network.cabecera = &cab;
    Mascara mascara(0xFFFFFFFF);
    LogCapture log;
    cab.network.generarNITs("ESP");
    ASSERT_EQ(1u, log.lineas().size()) << log.todo();
    EXPECT_EQ("Generate NITs", log.lineas()[0].texto);
    EXPECT_FALSE(vornal::FileExists(rutaNIT()));
}

TEST(RedParametros, FilaDeEstadoSinDuplicarTrasUnFallo) {
    BasesGlobales bases;
    vornal::tNetwork red;
    red.idRed = 1;
    red.actualizarTempRedesCabecera();
    red.estadoNIT = 1;
    red.actualizarTempRedesCabecera();
    EXPECT_EQ("1,1\n", bases.cliTemp("SELECT estadoNIT, count(*) FROM TempRedesCabecera;"));

    // The UPDATE refused right after a statement that changed no row: no
    // second row.
    bases.cliTemp("CREATE TRIGGER no BEFORE UPDATE ON TempRedesCabecera BEGIN SELECT RAISE(FAIL, 'no'); END;");
    int fila = 0;
    bdTempGlobal->execQuery("DELETE FROM TempRedesCabecera WHERE 0", fila, "TempRedesCabecera", 5000);
    ASSERT_FALSE(bdTempGlobal->fault);
    Mascara mascara(vornal::MASCARA_ERRORES);
    LogCapture log;
    red.estadoNIT = 0;
    red.actualizarTempRedesCabecera();
    EXPECT_EQ(1, log.cuenta("Error accesing database (4). Code error : 19 in file", LOG_ERR)) << log.todo();
    EXPECT_EQ("1,1\n", bases.cliTemp("SELECT estadoNIT, count(*) FROM TempRedesCabecera;"));
}

TEST(RedNIT, UnaNITQueNoSePuedeAdoptarNoSeAnuncia) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    DosModulos c;
    vornal::createDirectory(rutaNIT(), 0755);  // the adopted NIT's place is taken
    c.red().NIT_Data_Source = 1;                // (nothing reads it then)
    for (auto* m : {&c.a(), &c.b()}) m->m->flagEnviarNIT = false;
    Mascara mascara(vornal::MASCARA_ERRORES);
    LogCapture log;
    EXPECT_EQ(1, c.red().generaNIT("ESP"));
    EXPECT_EQ(1, log.cuenta("Error adoptando la NIT", LOG_ERR)) << log.todo();
    EXPECT_TRUE(c.eventosNIT().empty());
    EXPECT_FALSE(c.a().m->flagEnviarNIT || c.b().m->flagEnviarNIT);
}

TEST(RedNIT, ModuloCargadoDeSusFilas) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    CabeceraDePrueba c;
    const std::string mac = "00:11:22:33:44:0c";
    const std::string m = "'" + mac + "'";
    // One satellite input; RF outputs 1 (TSID 41) and 2 (TSID 42) on air, 3
    // (TSID 43) inactive; services on outputs 1 and 3.
    std::string filas = "INSERT INTO EntradasGlobal (idEntradasGlobal, MAC, tipoEntrada, TSID, ONID, Activo,"
                        " fk_idEntrada, Estado) VALUES (1, " + m + ", 0, 1280, 1, 1, 1, 0);"
                        "INSERT INTO NimGlobal VALUES (11, " + m + ", 11778, 27500, 1, 0, 9750, 3, 1, 1, 2, 1, 1, 1,"
                        " 0, -1, 0);";
    for (int n = 1; n <= 3; ++n) {
        const std::string id = std::to_string(10 + n);
        filas += "INSERT INTO SalidasLogicasGlobal VALUES (" + id + ", " + m + ", " + std::to_string(40 + n) +
                 ", 8916, 1, 0, 0, " + (n == 3 ? "0" : "1") + ", " + std::to_string(n) + ", 0);"
                 "INSERT INTO RFEmitGlobal VALUES (" + id + ", " + m + ", 0, " + std::to_string(474000 + 8000 * n) +
                 ", 6900, 0, 1, 2, 3, 4, 1, 3, " + id + ", " + std::to_string(n) + ", 0);";
    }
    for (int sid : {101, 102, 301})
        filas += "INSERT INTO ServiciosSalidaGlobal (MAC, OSID, SID, NombreSalida, Tipo, fk_idEntrada,"
                 " fk_idSalidasLogicas, Seleccionado, Descifrar, LCN, DuplicadoClonado, EstadoBorrado) VALUES (" +
                 m + ", " + std::to_string(sid + 1000) + ", " + std::to_string(sid) + ", 'S" + std::to_string(sid) +
                 "', 1, 1, " + std::to_string(sid / 100) + ", 1, 0, " + std::to_string(sid) + ", 0, 0);";
    c.bases.cli(filas);

    ModuloConPar& mp = c.anadirModulo(mac, 4);
    mp.m->cargarEntradasPendiente = mp.m->cargarSalidasPendiente = mp.m->cargarServiciosPendiente = true;
    mp.m->cargarEntradas();
    mp.m->cargarSalidas(false);
    mp.m->cargarServicios();
    ASSERT_EQ(1u, mp.m->entradas.size());
    ASSERT_EQ(3u, mp.m->salidasRF.size());
    ASSERT_EQ(3u, mp.m->servicios.size());
    auto& entrada = *mp.m->entradas[0];  // locked for long, as its status would say
    entrada.estadoSync = entrada.estadoSyncAnterior = 1;
    entrada.horaSync = c.reloj.t - 60s;

    c.ciclo();
    c.reloj.avanzar(16s);
    c.ciclo();
    const auto nit = leerArchivo(rutaNIT());
    const sitest::Nit decodificada = nitUnica(nit);
    ASSERT_EQ(2u, decodificada.ts.size());
    EXPECT_EQ(41, decodificada.ts[0].tsid);
    EXPECT_EQ((std::vector<uint16_t>{101, 102}), listaServicios(decodificada.ts[0]));
    EXPECT_EQ(42, decodificada.ts[1].tsid);
    EXPECT_TRUE(listaServicios(decodificada.ts[1]).empty());
    EXPECT_EQ(nit, mp.recibido(0, 0));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0x46, 41}, {0x46, 42}}), sdts(leerArchivo(rutaSDT())));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0x42, 41}}), sdts(mp.recibido(1, 1)));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0x46, 42}}), sdts(mp.recibido(2, 1)));
}

int main(int argc, char** argv) {
    g_hosts = masterEnLoopback();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
