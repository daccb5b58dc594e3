// A headend for the network table tests: its two databases, a simulated
// steady clock, modules whose slave agents are Python peers on their own
// 127.0.0.x addresses, the user-log service of the master as a Python peer,
// and NIT and SDT sections made and decoded by libdvbpsi.
#ifndef CONTROLADOR_TESTS_RED_FIXTURE_H
#define CONTROLADOR_TESTS_RED_FIXTURE_H

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <constants/si_tables.h>
#include <headendcommon/userlog.h>
#include <platform/files.h>

#include "headend/cabecera.h"
#include "model/entradaMemQPSK.h"
#include <platform/reloj.h>
#include "model/salidaMemRFemit.h"
#include "sdt_fixture.h"
#include "slave_peer_process.h"
#include "support.h"

#include <dvbpsi/nit.h>

namespace ctltest {

using namespace std::chrono_literals;

// The controller's clock, moved only by the test.
class RelojSimulado {
public:
    RelojSimulado() {
        vornal::setReloj([this] { return t; }, [this](std::chrono::milliseconds d) { t += d; });
    }
    ~RelojSimulado() { vornal::setReloj({}, {}); }
    void avanzar(std::chrono::milliseconds d) { t += d; }

    vornal::Instante t = vornal::Instante{} + 100000s;
};

// /etc/hosts naming the master 127.0.0.1 in a mount namespace of this
// process, so that its user-log events reach ServidorUserLog; while the
// process has a single thread (from main).
inline bool masterEnLoopback() { return vornal::test::hostsOnLoopback(vornal::USER_LOG_MASTER_HOST); }

// The master's user-log service: userlog_server.py on 127.0.0.1:11000 (or
// on the address given).
class ServidorUserLog {
public:
    explicit ServidorUserLog(const std::string& eventos, const std::string& direccion = "127.0.0.1")
        : eventos_(eventos) {
        int tubo[2];
        if (pipe(tubo) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(tubo[1], 1);
            close(tubo[0]);
            const std::string script = vornal::test::sourceDir() + "/apps/controlador/tests/userlog_server.py";
            const std::string python = vornal::test::python();
            execl(python.c_str(), python.c_str(), script.c_str(), "--events", eventos.c_str(), "--host",
                  direccion.c_str(), nullptr);
            _exit(127);
        }
        close(tubo[1]);
        char linea[16] = {};
        listo_ = read(tubo[0], linea, sizeof linea - 1) > 0 && std::string(linea).find("ready") == 0;
        close(tubo[0]);
    }
    ~ServidorUserLog() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool listo() const { return listo_; }
    // The events received, oldest first.
    std::vector<nlohmann::json> eventos() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(eventos_);
        std::string l;
        while (std::getline(in, l))
            if (!l.empty()) out.push_back(nlohmann::json::parse(l));
        return out;
    }
    void vaciar() const { std::remove(eventos_.c_str()); }

private:
    std::string eventos_;
    pid_t pid_ = -1;
    bool listo_ = false;
};

// NIT sections made by libdvbpsi: one transport stream, and a private data
// specifier descriptor (tag 0x5F) with the value given as network
// descriptor.
inline std::vector<char> seccionesNit(uint8_t tablaId, uint16_t nid, uint8_t version, uint8_t marca) {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_nit_t nit;
    dvbpsi_nit_init(&nit, tablaId, nid, nid, version, true);
    uint8_t pds[4] = {0, 0, 0, marca};
    dvbpsi_nit_descriptor_add(&nit, 0x5F, 4, pds);
    dvbpsi_nit_ts_add(&nit, 0x0777, nid);
    dvbpsi_psi_section_t* secciones = dvbpsi_nit_sections_generate(h, &nit, tablaId);
    std::vector<char> out;
    for (dvbpsi_psi_section_t* p = secciones; p != nullptr; p = p->p_next)
        out.insert(out.end(), p->p_data, p->p_data + p->i_length + 3);
    dvbpsi_DeletePSISections(secciones);
    dvbpsi_nit_empty(&nit);
    dvbpsi_delete(h);
    return out;
}

inline std::vector<char> leerArchivo(const std::string& ruta) {
    std::vector<char> v;
    vornal::read_char_vector_from_file(ruta, v);
    return v;
}

inline std::string rutaNIT() { return vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE; }
inline std::string rutaSDT() { return vornal::PATH_SI_TABLE_FILES + vornal::SI_SDT_TABLE; }
inline std::string rutaZip() {
    return vornal::PATH_SI_TABLES + vornal::ARCHIVE_SI_TABLES_PREFIX + vornal::ARCHIVE_ZIP_SUFFIX;
}

// One module of the headend and its slave peer on 127.0.0.<n>:8087.
struct ModuloConPar {
    std::shared_ptr<vornal::tModulo> m;
    std::string control;
    std::string ip;
    std::unique_ptr<zvknet_test::SlavePeerProcess> par;

    void arrancar() { par = std::make_unique<zvknet_test::SlavePeerProcess>(control, ip, 8087, "", "", ""); }
    void parar() { par.reset(); }
    // Bytes the module received as table file type tipo for an output.
    std::vector<char> recibido(int tipo, uint16_t salida) const {
        std::ifstream in(control + "/si_output/" + std::to_string(tipo) + "_" + std::to_string(salida) + ".bin",
                         std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // wrFicheroTablasSI calls of that type received so far.
    int envios(int tipo) const {
        int n = 0;
        for (const auto& r : par->received())
            if (r["method"] == "wrFicheroTablasSI" && r["params"][0][1] == tipo) ++n;
        return n;
    }
    // What the peer serves for an input: a table (by table id) or a summary.
    void servirTabla(uint16_t entrada, int tablaId, const std::vector<char>& datos) const {
        servir("si_input", entrada, tablaId, datos);
    }
    void servirResumen(uint16_t entrada, int tipo, const std::vector<char>& datos) const {
        servir("resumen", entrada, tipo, datos);
    }

    // A locked, active satellite input, locked for long.
    vornal::tEntradaMem& anadirEntrada(uint16_t id, uint16_t tsid, uint16_t onid, vornal::Instante ahora) {
        auto e = std::make_unique<vornal::tEntradaMemQPSK>();
        e->idEntrada = id;
        e->idEntradasGlobal = static_cast<uint16_t>(id + 100);
        e->TSID = tsid;
        e->ONID = onid;
        e->activo = 1;
        e->estadoSync = 1;
        e->estadoSyncAnterior = 1;
        e->horaSync = ahora - 60s;
        m->entradas.push_back(std::move(e));
        return *m->entradas.back();
    }
    // A terrestrial RF output with services sid0, sid0+1, ... of n; active
    // and modulating unless said otherwise.
    vornal::tSalidaMemRFemit& anadirSalida(uint16_t id, uint16_t tsid, uint16_t sid0, int n, bool activa = true) {
        auto s = std::make_shared<vornal::tSalidaMemRFemit>();
        s->modulo = m.get();
        s->idSalida = id;
        s->TSID = tsid;
        s->ONID = ONID;
        s->activo = activa ? 1 : 0;
        s->Modo_Salida_Modulacion = 3;
        s->ModoSalidaRF = 0;
        s->Frecuencia = 474000 + 8000u * id;
        m->salidasRF.push_back(s);
        for (int i = 0; i < n; ++i) {
            vornal::tServicioMem sv;
            sv.SID = static_cast<uint16_t>(sid0 + i);
            sv.OSID = static_cast<uint16_t>(sid0 + i + 1000);
            sv.NumEntrada = 1;
            sv.NumSalida = id;
            sv.Seleccionado = 1;
            sv.TipoSalida = 1;
            sv.TSID = 0x0500;
            sv.ONID = 0x0001;
            sv.NombreSalida = "S" + std::to_string(sid0 + i);
            m->servicios.push_back(sv);
        }
        return *s;
    }

    static constexpr uint16_t ONID = 0x22D4;

private:
    void servir(const char* dir, uint16_t entrada, int id, const std::vector<char>& datos) const {
        const std::string d = control + "/" + dir;
        mkdir(d.c_str(), 0755);
        std::ofstream(d + "/" + std::to_string(entrada) + "_" + std::to_string(id) + ".bin", std::ios::binary)
            .write(datos.data(), static_cast<std::streamsize>(datos.size()));
    }
};

// The headend: databases, clock, user-log service, RedesCabecera row 1 and
// modules.
class CabeceraDePrueba {
public:
    CabeceraDePrueba() : userlog(bases.raiz().file("/userlog/eventos.jsonl")) {
        bases.cli("INSERT INTO RedesCabecera (idRed, NombreRed, NID, ONID_Out, NIT_Patron, Tipo_NIT_Patron,"
                  " Auto_Service_List, LCN_Offset, LCN_Mode, Force_ServiceName, EITpfschedule, NIT_Version,"
                  " NIT_Data_Source, CellID, Fixed_PMT_PID) VALUES (1, 'Red uno', 100, 8916, 0, 0, 1, 0, 0, 0, 0,"
                  " 0, 0, 0, 0);");
        cargarRed();
    }

    // Loads the RedesCabecera row as the headend does.
    void cargarRed() {
        auto* filas = vornaldb::tRedesCabecera::selectAll(bdConfigGlobal.get());
        ASSERT_NE(nullptr, filas);
        ASSERT_FALSE(filas->empty());
        red().actualizarParametrosRed(*(*filas)[0]);
        red().cabecera = &cab;
        vornaldb::tRedesCabecera::freeVector(filas);
    }
    void cambiarRed(const std::string& asignacion) {
        bases.cli("UPDATE RedesCabecera SET " + asignacion + " WHERE idRed = 1;");
        cargarRed();
    }

    // A communicating module of that MAC, its peer on 127.0.0.<n>.
    ModuloConPar& anadirModulo(const std::string& mac, int n) {
        auto mp = std::make_unique<ModuloConPar>();
        mp->ip = "127.0.0." + std::to_string(n);
        mp->control = bases.raiz().file("/pares/" + std::to_string(n));
        mp->arrancar();
        EXPECT_TRUE(mp->par->running()) << mp->ip;
        mp->m = std::make_shared<vornal::tXTQ310>(1, mac, mp->ip, "lo");
        mp->m->cabecera = &cab;
        mp->m->estadoComunicacion = 1;
        cab.modulos[mac] = mp->m;
        modulos.push_back(std::move(mp));
        return *modulos.back();
    }

    // One signalling state: the SDT cycle, then the NIT cycle.
    void ciclo() {
        red().generarSDTs(0);
        red().generarNITs("ESP");
    }
    // estadoNIT|alarmaNIT|estadoSDT|alarmaSDT of the state row, and the
    // number of rows.
    std::string estado() const {
        return bases.cliTemp("SELECT estadoNIT || '|' || alarmaNIT || '|' || estadoSDT || '|' || alarmaSDT,"
                             " (SELECT count(*) FROM TempRedesCabecera) FROM TempRedesCabecera WHERE fk_idRed = 1;");
    }
    std::vector<nlohmann::json> eventosNIT() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : userlog.eventos())
            if (e["id"] == 600) out.push_back(e);
        return out;
    }
    vornal::tNetwork& red() { return cab.network; }

    RelojSimulado reloj;  // before the headend: its network reads the clock
    BasesGlobales bases;
    ServidorUserLog userlog;
    vornal::tCabecera cab;
    std::vector<std::unique_ptr<ModuloConPar>> modulos;
};

}  // namespace ctltest

#endif
