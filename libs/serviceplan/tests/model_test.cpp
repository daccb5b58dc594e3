// Tests of the service plan's records and set-up: modules, outputs, services, clones, PIDs and home channels.
#include <gtest/gtest.h>

#include "plan_support.h"

namespace vornal {
namespace {

using plantest::Srv;
using plantest::servicio;

TEST(ModelSetUp, ModulesAndOutputs) {
    tRecalculo r;
    // The arguments are the MAC, model 3, 4 inputs, 2 outputs, a PID maximum of 256 and the
    // controller flag; 1 means filed.
    EXPECT_EQ(r.addModulo("00:00:00:00:00:01", 3, 4, 2, 256, true), 1);
    const tRec_Modulo& m = r.Mapa_ModulosCabecera_Original.at("00:00:00:00:00:01");
    EXPECT_EQ(m.Modelo, 3);
    EXPECT_TRUE(m.esControlador);
    EXPECT_EQ(m.PIDsModuloMax, 256);
    ASSERT_EQ(m.mapEntradas.size(), 4u);
    ASSERT_EQ(m.mapSalidas.size(), 2u);
    // New inputs start unconfigured (ONID and TSID 0) and point back to the filed module. Outputs
    // allow 512 services and have no bitrate maximum until configurarSalida sets one.
    for (const auto& e : m.mapEntradas) {
        EXPECT_EQ(e.second.NumEntrada, e.first);
        EXPECT_EQ(e.second.ONID, 0);
        EXPECT_EQ(e.second.TSID, 0);
        EXPECT_EQ(e.second.modulo, &m);
    }
    for (const auto& s : m.mapSalidas) {
        EXPECT_EQ(s.second.NumServiciosMax, 512u);
        EXPECT_EQ(s.second.BitRateMax, 0u);
        EXPECT_EQ(s.second.modulo, &m);
    }

    // Set-up codes.
    EXPECT_EQ(r.configurarSalida("00:00:00:00:00:01", 2, 31670), 1);
    EXPECT_EQ(m.mapSalidas.at(2).BitRateMax, 31670u);
    // Output 3 does not exist (-105), the MAC is unknown (-104), and filing an existing MAC again
    // gives -102 and leaves the first module as it was.
    EXPECT_EQ(r.configurarSalida("00:00:00:00:00:01", 3, 31670), -105);
    EXPECT_EQ(r.configurarSalida("00:00:00:00:00:09", 1, 31670), -104);
    EXPECT_EQ(r.addModulo("00:00:00:00:00:01", 3, 1, 1, 10, false), -102);
    EXPECT_EQ(m.mapEntradas.size(), 4u);
    EXPECT_TRUE(m.esControlador);

    // A refused model is filed unconfigured, and answers 1.
    EXPECT_EQ(r.addModulo("00:00:00:00:00:02", 7, 4, 4, 256, false), 1);
    const tRec_Modulo& refused = r.Mapa_ModulosCabecera_Original.at("00:00:00:00:00:02");
    // A refused model gets Modelo 99 with no inputs, no outputs and no PID room, so configuring
    // any of its outputs gives -105.
    EXPECT_EQ(refused.Modelo, 99);
    EXPECT_TRUE(refused.mapEntradas.empty());
    EXPECT_TRUE(refused.mapSalidas.empty());
    EXPECT_EQ(refused.PIDsModuloMax, 0);
    EXPECT_EQ(r.configurarSalida("00:00:00:00:00:02", 1, 31670), -105);

    // No inputs asked, none made.
    EXPECT_EQ(r.addModulo("00:00:00:00:00:03", 3, 0, 1, 256, false), 1);
    EXPECT_TRUE(r.Mapa_ModulosCabecera_Original.at("00:00:00:00:00:03").mapEntradas.empty());
}

TEST(ModelSetUp, ConfigurarModeloRefusals) {
    // configurarModelo with model 2 gives -202 and leaves the module at 99. Once model 3 is set, a
    // second call gives -201 and keeps the first set-up: one input and 5 PIDs.
    tRec_Modulo m("AA");
    EXPECT_EQ(m.configurarModelo(2, 1, 1, 5), -202);
    EXPECT_EQ(m.Modelo, 99);
    EXPECT_TRUE(m.mapEntradas.empty());
    EXPECT_EQ(m.configurarModelo(3, 1, 1, 5), 1);
    EXPECT_EQ(m.configurarModelo(3, 2, 2, 9), -201);
    EXPECT_EQ(m.mapEntradas.size(), 1u);
    EXPECT_EQ(m.PIDsModuloMax, 5);
    EXPECT_EQ(tRec_Modulo().MAC, "XX:XX:XX:XX:XX");
}

TEST(ModelSetUp, CopiedModuleRefersToTheCopy) {
    tRec_Modulo m("AA");
    m.configurarModelo(3, 2, 2, 5);
    tMapaModulos mapa;
    mapa.emplace("AA", m);
    // Copying the map copies each module; every input and output of the copy must point at the
    // copy, not at the module in mapa.
    tMapaModulos copia = mapa;
    const tRec_Modulo& c = copia.at("AA");
    for (const auto& e : c.mapEntradas) EXPECT_EQ(e.second.modulo, &c);
    for (const auto& s : c.mapSalidas) EXPECT_EQ(s.second.modulo, &c);
}

TEST(ModelSetUp, ServicesAndClones) {
    tRecalculo r;
    // padre has two CA PIDs, a maximum of 3 and SID 70.
    auto padre = servicio({.onid = 1, .tsid = 2, .id = 7, .pids = 2, .maxPids = 3, .sid = 70});
    EXPECT_EQ(r.addRec_Servicio(padre), 1);
    // The same key in another stream is another ordinary service.
    auto otro = servicio({.onid = 1, .tsid = 3, .id = 7, .sid = 71});
    EXPECT_EQ(r.addRec_Servicio(otro), 1);
    EXPECT_EQ(r.ListaServicios.size(), 2u);
    EXPECT_EQ(r.Mapa_Servicios_Original.at(1).MapRec_TSIDs.size(), 2u);

    // The same key in the same stream: a clone; CA PIDs merged up to the parent's maximum.
    auto clon1 = servicio({.onid = 1, .tsid = 2, .id = 7, .peak = 5000, .pids = 1, .sid = 72});
    // Filing clon1 adds its one PID to padre (2 + 1 = 3), records padre's SID as its parent, and
    // zeroes clon1's own CA PIDs and peak.
    EXPECT_EQ(r.addRec_Servicio(clon1), 1);
    EXPECT_EQ(padre->number_PIDs_CA, 3);
    EXPECT_EQ(clon1->Parent_SID, 70);
    EXPECT_EQ(clon1->number_PIDs_CA, 0);
    EXPECT_EQ(clon1->peakBitRate, 0u);
    auto clon2 = servicio({.onid = 1, .tsid = 2, .id = 7, .pids = 4, .sid = 73});
    EXPECT_EQ(r.addRec_Servicio(clon2), 1);
    EXPECT_EQ(padre->number_PIDs_CA, 3);  // capped at max_PIDs_CA

    // A clone that names its parent is kept as it is.
    auto clon3 = plantest::clon(1, 2, 7, 74, 70);
    EXPECT_EQ(r.addRec_Servicio(clon3), 1);
    EXPECT_EQ(clon3->Parent_SID, 70);
    // clon1, clon2 and clon3 are the clones filed so far.
    EXPECT_EQ(r.ServiciosClonados.size(), 3u);

    // Key 0 looks its parent up by the negated OSID: none here.
    auto cero = servicio({.onid = 5, .tsid = 5, .id = 0, .sid = 80, .osid = 9});
    // cero is filed as an ordinary service. ceroDup, with the same network, stream and OSID, is
    // refused with -109, and a null service gives 0.
    EXPECT_EQ(r.addRec_Servicio(cero), 1);
    auto ceroDup = servicio({.onid = 5, .tsid = 5, .id = 0, .sid = 81, .osid = 9});
    EXPECT_EQ(r.addRec_Servicio(ceroDup), -109);
    EXPECT_EQ(r.ServiciosClonados.size(), 3u);
    EXPECT_EQ(r.addRec_Servicio(nullptr), 0);

    // The ordinary services are padre, otro and cero; padre's LCN is 7, the value of its key.
    EXPECT_EQ(r.num_servicios_original(), 3);
    EXPECT_EQ(padre->LCN, 7);
}

TEST(ModelSetUp, PIDs) {
    tRecalculo r;
    auto ordinario = servicio({.id = 1, .sid = 100});
    auto clon = plantest::clon(1, 1, 2, 100, 55);
    r.addRec_Servicio(ordinario);
    r.addRec_Servicio(clon);  // another key: filed as ordinary with Parent_SID kept
    tRecalculo r2;
    r2.addRec_Servicio(ordinario);
    // clonDup has ordinario's key 1, stream and SID 100, so r2 files it as a clone.
    auto clonDup = plantest::clon(1, 1, 1, 100, 100);
    r2.addRec_Servicio(clonDup);
    ASSERT_EQ(r2.ServiciosClonados.size(), 1u);

    // A clone with the PID's SID is preferred.
    EXPECT_EQ(r2.addRec_PID(std::make_unique<tRec_PID>(1, 3, 3, 0, "spa", 1, 100)), 1);
    EXPECT_EQ(clonDup->MapaPIDs.size(), 1u);
    EXPECT_TRUE(ordinario->MapaPIDs.empty());
    EXPECT_EQ(clonDup->MapaPIDs.at(1)->servicio, clonDup.get());
    // A second PID with that id is dropped, still 1.
    EXPECT_EQ(r2.addRec_PID(std::make_unique<tRec_PID>(1, 4, 4, 0, "eng", 1, 100)), 1);
    EXPECT_EQ(clonDup->MapaPIDs.at(1)->AudioCode, "spa");
    // No service with that SID: the PID stays with the caller.
    auto pid = std::make_unique<tRec_PID>(9, 0, 0, 0, "fra", 1, 999);
    // pid is still set after the call, so addRec_PID takes it by reference and leaves it in place
    // on -110; std::move here only casts.
    EXPECT_EQ(r2.addRec_PID(std::move(pid)), -110);
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid->AudioCode, "fra");
}

TEST(ModelSetUp, HomeChannels) {
    tRecalculo r;
    // Each (network, stream) pair is filed once: (1, 2) again gives -106, leaving network 1 with
    // streams 2 and 3.
    EXPECT_EQ(r.addHomeChannel(1, 2), 1);
    EXPECT_EQ(r.addHomeChannel(1, 3), 1);
    EXPECT_EQ(r.addHomeChannel(1, 2), -106);
    EXPECT_EQ(r.Mapa_HomeChannels.at(1).MapRec_TSIDs.size(), 2u);
}

TEST(ModelRecords, InputsOutputsAndModules) {
    tRec_Modulo m("AA");
    m.configurarModelo(3, 1, 1, 10);
    tRec_Entrada& e = m.mapEntradas.at(1);
    tRec_Salida& s = m.mapSalidas.at(1);
    // With no services the satellite id is 0. confEntrada takes the TSID first, then the ONID.
    EXPECT_EQ(e.getSatIdfromService(), 0);
    EXPECT_EQ(e.confEntrada(20, 10), 1);
    EXPECT_EQ(e.TSID, 20);
    EXPECT_EQ(e.ONID, 10);

    auto a = servicio({.onid = 10, .tsid = 20, .id = 5, .peak = 1000, .pids = 2});
    auto b = servicio({.onid = 10, .tsid = 20, .id = 3, .peak = 500});
    a->satId = 55;
    b->satId = 33;
    // addService(service, input, output) sets both back-pointers, adds the peaks to output 1 (1000
    // + 500 = 1500) and adds a's two PIDs to the module.
    EXPECT_EQ(m.addService(a, 1, 1), 1);
    EXPECT_EQ(m.addService(b, 1, 1), 1);
    EXPECT_EQ(e.getSatIdfromService(), 33);  // lowest key
    EXPECT_EQ(a->entrada, &e);
    EXPECT_EQ(a->salida, &s);
    EXPECT_EQ(s.BitRateActual, 1500u);
    EXPECT_EQ(s.NumServicios, 0u);  // record operations leave the count alone
    EXPECT_EQ(m.PIDsModulo, 2);

    // Input 2 does not exist (-203), and neither does output 9 (-204).
    EXPECT_EQ(m.addService(a, 2, 1), -203);
    EXPECT_EQ(m.addService(servicio({.id = 8}), 1, 9), -204);
    EXPECT_EQ(e.MapaServicios.count(8), 1u);  // the input keeps it

    EXPECT_EQ(m.deleteService(a, 2, 1), -203);
    EXPECT_EQ(m.deleteService(servicio({.id = 77}), 1, 1), 0);
    // Removing a takes back its 1000 and its two PIDs and clears its pointers. A second removal
    // from the input or the output alone is refused, with -400 and -300.
    EXPECT_EQ(m.deleteService(a, 1, 1), 1);
    EXPECT_EQ(m.PIDsModulo, 0);
    EXPECT_EQ(s.BitRateActual, 500u);
    EXPECT_EQ(a->entrada, nullptr);
    EXPECT_EQ(a->salida, nullptr);
    EXPECT_EQ(e.DeleteServicioALaEntrada(a), -400);
    EXPECT_EQ(s.DeleteServicioALaSalida(a), -300);
    EXPECT_EQ(s.confSalida(777), 1);
    EXPECT_EQ(s.BitRateMax, 777u);
}

// Two services under one key in one output: removing one leaves the other
// in place with its bitrate counted.
TEST(ModelRecords, RemovalTakesOnlyThatService) {
    tRec_Salida s(1, 512);
    tRec_Entrada e(1);
    // Both services share key 4 but come from streams 1 and 2, so removal has to match the service
    // itself, not only the key.
    auto uno = servicio({.onid = 1, .tsid = 1, .id = 4, .peak = 1000});
    auto dos = servicio({.onid = 1, .tsid = 2, .id = 4, .peak = 2000});
    s.addServicioALaSalida(uno);
    s.addServicioALaSalida(dos);
    e.addServicioALaEntrada(uno);
    e.addServicioALaEntrada(dos);
    EXPECT_EQ(s.DeleteServicioALaSalida(uno), 1);
    EXPECT_EQ(e.DeleteServicioALaEntrada(uno), 1);
    ASSERT_EQ(s.MapaServicios.size(), 1u);
    EXPECT_EQ(s.MapaServicios.begin()->second, dos);
    // 3000 less uno's 1000.
    EXPECT_EQ(s.BitRateActual, 2000u);
    ASSERT_EQ(e.MapaServicios.size(), 1u);
    EXPECT_EQ(dos->salida, &s);
}

TEST(ModelRecords, Dumps) {
    plantest::Captura log;
    auto s = servicio({.id = 9, .transcoding = 1});
    s->addPID_AlServicio(std::make_unique<tRec_PID>(2, 1, 1, 0, "deu", 3, 9));
    auto c = plantest::clon(1, 1, 9, 90, 9);
    // The argument is the position shown in brackets, which is why the dumps contain [ -4- ] and [
    // -5- ].
    s->Print_Servicio(4);
    c->Print_Servicio(5);
    tRec_Modulo m("AA:BB");
    m.configurarModelo(3, 1, 1, 10);
    m.Print_Modulo();
    EXPECT_TRUE(log.hay("[ -4- ]"));
    EXPECT_TRUE(log.hay("TRANSCODING ACTIVADO"));
    EXPECT_TRUE(log.hay("PIDs Bloqueados"));
    EXPECT_TRUE(log.hay("idPSG: 2  --> Orden:3 --> AudioCode: deu"));
    EXPECT_TRUE(log.hay("[ -5- ] ---> Parent_SID: 9"));
    EXPECT_TRUE(log.hay("Añadimos PID al servicio 9"));
    EXPECT_TRUE(log.hay("[ MAC: AA:BB ]  --> Modelo:3"));
    EXPECT_TRUE(log.hay("PID_Max:10  --> PIDs Actual:0"));
    EXPECT_TRUE(log.hay("Nº Entradas: 1  --> Nº Salidas 1"));
    EXPECT_TRUE(log.hay("[ENTRADA 1] TSID: 0  --> ONID:0"));
    EXPECT_TRUE(log.hay("[SALIDA 1] BitRateMax: 0  --> BitRate Actual:0"));
    // Every dump line, and the line logged when a PID is added, is written at LOG_DEBUG.
    for (const auto& l : log.lineas) EXPECT_EQ(l.first, LOG_DEBUG) << l.second;
}

}  // namespace
}  // namespace vornal
