// Tests of the allocation pass: placement primitives, stream choice, fill states and the tidying step.
#include <gtest/gtest.h>

#include <functional>

#include "plan_support.h"

namespace vornal {
namespace {

using plantest::Srv;
using plantest::servicio;
using plantest::moduloTrabajo;
using plantest::colocar;

// Files a service in the unplaced pool, Mapa_Servicios_Procesado, under its network and stream.
void alPool(tRecalculo& r, const tServicioPtr& s) { plantest::anadirRed(r.Mapa_Servicios_Procesado, s); }

struct Caso {
    const char* nombre;
    std::function<void()> prueba;
};

// Every lambda builds its own tRecalculo, and an ASSERT ends only that lambda.
TEST(AllocationPass, EdgeCases) {
    const std::vector<Caso> casos = {
        {"ordering 1 takes the stream with most services, 3 the one with fewest; ties keep the first",
         [] {
             for (int ordenacion : {1, 3}) {
                 tRecalculo r;
                 tRec_Modulo& m = moduloTrabajo(r, "A", 1, 1, 100000);
                 // The pool holds stream (2, 9) with 3 services and stream (3, 1) with 5.
                 for (int i = 1; i <= 3; ++i) alPool(r, servicio({.onid = 2, .tsid = 9, .id = i}));
                 for (int i = 11; i <= 15; ++i) alPool(r, servicio({.onid = 3, .tsid = 1, .id = i}));
                 // Ordering 1 takes (3, 1): 5 placed and 3 left. Ordering 3 takes (2, 9): 3 placed
                 // and 5 left. The false argument is the no-transcoding pass of the third case.
                 EXPECT_EQ(r.Asignar_listaServicios(m, m.mapEntradas.at(1), ordenacion, false), ordenacion == 1 ? 5 : 3);
                 EXPECT_EQ(m.mapEntradas.at(1).ONID, ordenacion == 1 ? 3 : 2);
                 EXPECT_EQ(r.num_servicios_procesado(), ordenacion == 1 ? 3 : 5);
             }
             tRecalculo r;
             tRec_Modulo& m = moduloTrabajo(r, "A", 1, 1, 100000);
             // Three one-service streams tie. Ordering 1 picks (2, 4), which comes first in
             // ascending network, then stream, order.
             alPool(r, servicio({.onid = 2, .tsid = 5, .id = 1}));
             alPool(r, servicio({.onid = 2, .tsid = 4, .id = 2}));
             alPool(r, servicio({.onid = 3, .tsid = 1, .id = 3}));
             EXPECT_EQ(r.Asignar_listaServicios(m, m.mapEntradas.at(1), 1, false), 1);
             EXPECT_EQ(m.mapEntradas.at(1).TSID, 4);
             EXPECT_EQ(r.Asignar_listaServicios(m, m.mapEntradas.at(1), 2, false), 0);  // no such ordering
         }},
        {"with a positive key in the pool, a stream of key-0 services is never chosen but fills a tuned input",
         [] {
             tRecalculo r;
             tRec_Modulo& m = moduloTrabajo(r, "A", 2, 1, 100000);
             // Streams (1, 1) and (1, 2) each hold one service, so ordering 3 would tie and take
             // (1, 1). Because (1, 1) holds only key 0, the run takes (1, 2) instead.
             alPool(r, servicio({.onid = 1, .tsid = 1, .id = 0, .sid = 50}));
             alPool(r, servicio({.onid = 1, .tsid = 2, .id = 5}));
             EXPECT_EQ(r.Asignar_listaServicios(m, m.mapEntradas.at(1), 3, false), 1);
             EXPECT_EQ(m.mapEntradas.at(1).TSID, 2);
             // Only key 0 is left: now it counts.
             EXPECT_EQ(r.Asignar_listaServicios(m, m.mapEntradas.at(2), 1, false), 1);
             // While a positive key that fits nowhere stays, the key-0 stream is not chosen.
             tRecalculo r2;
             tRec_Modulo& m2 = moduloTrabajo(r2, "A", 2, 1, 100000);
             alPool(r2, servicio({.onid = 1, .tsid = 1, .id = 0, .sid = 50}));
             // Key 7's peak of 200000 is above the 100000 output, so it fits no input and stays in
             // the pool. While it does, neither ordering picks the key-0 stream, and input 1 stays
             // unconfigured.
             alPool(r2, servicio({.onid = 1, .tsid = 3, .id = 7, .peak = 200000}));
             for (int ordenacion : {1, 3})
                 EXPECT_EQ(r2.Asignar_listaServicios(m2, m2.mapEntradas.at(1), ordenacion, false), 0);
             EXPECT_EQ(m2.mapEntradas.at(1).ONID, 0);
             // Tuning input 2 to the key-0 stream by hand (TSID 1, ONID 1) lets Fill place that
             // service, leaving only key 7.
             m2.mapEntradas.at(2).confEntrada(1, 1);
             EXPECT_EQ(r2.Fill_Services_in_Module_Input(m2, m2.mapEntradas.at(2)), 1);
             EXPECT_EQ(r2.num_servicios_procesado(), 1);
         }},
        {"a pass without transcoding leaves the stream's transcoded services in the pool, the input takes the stream",
         [] {
             tRecalculo r;
             tRec_Modulo& m = moduloTrabajo(r, "A", 1, 1, 100000);
             // A has transcoder room, yet with false the transcoded key 2 is not placed; keys 1
             // and 3 are placed, and the input is tuned to their stream.
             m.SD_MAX_Transcoding = 5;
             alPool(r, servicio({.id = 1}));
             alPool(r, servicio({.id = 2, .transcoding = 1}));
             alPool(r, servicio({.id = 3}));
             EXPECT_EQ(r.Asignar_listaServicios(m, m.mapEntradas.at(1), 1, false), 2);
             EXPECT_EQ(m.mapEntradas.at(1).ONID, 1);
             EXPECT_EQ(r.num_servicios_procesado(), 1);
             EXPECT_TRUE(r.Exist_Transcoding_Service());
         }},
        {"bitrate equal to the maximum refuses; PIDs equal to the maximum accept; 512 services refuse",
         [] {
             tRecalculo r;
             // The output bitrate maximum is 3000 and the PID maximum is 2.
             tRec_Modulo& m = moduloTrabajo(r, "A", 1, 1, 3000, 2);
             // 3000 of 3000 is refused, so a service must stay strictly below the bitrate maximum.
             // 2999 with 2 PIDs reaches the PID maximum exactly and is accepted. One more PID, 3
             // of 2, is refused even at peak 0.
             EXPECT_FALSE(colocar(r, m, 1, servicio({.id = 1, .peak = 3000})));
             EXPECT_TRUE(colocar(r, m, 1, servicio({.id = 2, .peak = 2999, .pids = 2})));
             EXPECT_EQ(m.PIDsModulo, 2);
             EXPECT_FALSE(colocar(r, m, 1, servicio({.id = 3, .peak = 0, .pids = 1})));
             tRec_Salida& s = m.mapSalidas.at(1);
             // Once bitrate no longer limits, a service is accepted only while the output's count
             // is below 512.
             s.BitRateMax = 1000000;
             s.NumServicios = 512;
             EXPECT_FALSE(colocar(r, m, 1, servicio({.id = 4, .peak = 1})));
             s.NumServicios = 511;
             EXPECT_TRUE(colocar(r, m, 1, servicio({.id = 5, .peak = 1})));
         }},
        {"with the transcoder maxima at 0 no transcoded service is placed; the limit follows any HD present",
         [] {
             tRecalculo r;
             tRec_Modulo& m = moduloTrabajo(r, "A", 1, 1, 100000);
             EXPECT_FALSE(colocar(r, m, 1, servicio({.id = 1, .transcoding = 1})));
             m.SD_MAX_Transcoding = 2;
             m.HD_MAX_Transcoding = 1;
             // This service is counted in HD_Transcoding, as the next check shows.
             EXPECT_TRUE(colocar(r, m, 1, servicio({.id = 2, .transcoding = 1, .formato = 4})));
             EXPECT_EQ(m.HD_Transcoding, 1);
             // HD present: one limit (1) for both kinds.
             EXPECT_FALSE(colocar(r, m, 1, servicio({.id = 3, .transcoding = 1})));
             // Removing the HD service through Try_to_Delete_Service_Input_Output gives its slot
             // back. Without HD, the SD maximum of 2 applies, so two more transcoded services fit.
             EXPECT_EQ(r.Try_to_Delete_Service_Input_Output(m, m.mapEntradas.at(1), *m.mapEntradas.at(1).MapaServicios.begin()), 1);
             EXPECT_EQ(m.HD_Transcoding, 0);
             EXPECT_TRUE(colocar(r, m, 1, servicio({.id = 4, .transcoding = 1})));
             EXPECT_TRUE(colocar(r, m, 1, servicio({.id = 5, .transcoding = 1})));
             EXPECT_EQ(m.SD_Transcoding, 2);
         }},
        {"an output of 6000 or less never makes its module uncomplete",
         [] {
             tRecalculo r;
             tRec_Modulo& m = moduloTrabajo(r, "A", 1, 1, 6000);
             // One output of 6000 keeps A complete. Raising it to 6001 makes A uncomplete, until
             // its PIDs reach the maximum.
             EXPECT_EQ(r.ModuleisUncomplete(m), 0);
             m.mapSalidas.at(1).BitRateMax = 6001;
             EXPECT_EQ(r.ModuleisUncomplete(m), 1);
             m.PIDsModulo = m.PIDsModuloMax;
             EXPECT_EQ(r.ModuleisUncomplete(m), 0);
         }},
        {"options 2 and 4 leave inputs 3 and above to the later states, which do not fill them",
         [] {
             for (char opcion : {1, 2, 3, 4}) {
                 tRecalculo r;
                 r.setPausa(nullptr);
                 // Three inputs and three outputs; streams (1, 1), (1, 2) and (1, 3) hold 1, 2 and
                 // 3 services, with keys 10, 20 to 21 and 30 to 32.
                 moduloTrabajo(r, "A", 3, 3, 100000);
                 for (int t = 1; t <= 3; ++t)
                     for (int i = 0; i < t; ++i) alPool(r, servicio({.onid = 1, .tsid = static_cast<uint16_t>(t), .id = t * 10 + i}));
                 r.RecalculationAlgorithm(opcion, 1);
                 const tRec_Modulo& m = r.Mapa_ModulosCabecera_Proceso.at("A");
                 // With options 1 and 3, input 3 gets a stream and the pool empties; with 2 and 4,
                 // input 3 stays empty and services remain.
                 const bool tercera = opcion == 1 || opcion == 3;
                 EXPECT_EQ(m.mapEntradas.at(3).MapaServicios.empty(), !tercera) << int(opcion);
                 EXPECT_EQ(r.Mapa_Servicios_Procesado.empty(), tercera) << int(opcion);
             }
         }},
        {"tidying: input 1 unconfigured takes input 3's stream and services; all inputs empty only log",
         [] {
             tRecalculo r;
             plantest::Pausas pausas;
             r.setPausa(pausas.funcion());
             tRec_Modulo& m = moduloTrabajo(r, "A", 3, 1, 100000);
             // A has a service only on input 3, stream (4, 5), and B has no services at all.
             ASSERT_TRUE(colocar(r, m, 3, servicio({.onid = 4, .tsid = 5, .id = 1})));
             moduloTrabajo(r, "B", 3, 1, 100000);
             plantest::Captura log;
             r.RecalculationAlgorithm(1, 1);
             const tRec_Modulo& a = r.Mapa_ModulosCabecera_Proceso.at("A");
             EXPECT_EQ(a.mapEntradas.at(1).ONID, 4);
             EXPECT_EQ(a.mapEntradas.at(1).TSID, 5);
             EXPECT_EQ(plantest::claves(a.mapEntradas.at(1).MapaServicios), std::vector<int32_t>{1});
             EXPECT_TRUE(a.mapEntradas.at(3).MapaServicios.empty());
             EXPECT_EQ(a.mapEntradas.at(3).ONID, 0);
             // The empty first input is logged for both A and B, but only A, which has another
             // filled input, moves a stream to input 1.
             EXPECT_EQ(log.cuenta("PRIMERA ENTRADA VACIA"), 2u);
             EXPECT_EQ(log.cuenta("SUSTITUIMOS CON OTRA ENTRADA"), 1u);
             EXPECT_EQ(pausas.segundos, (std::vector<unsigned>{2, 2, 2}));
         }},
        {"tidying: an input 1 holding a stream with ONID 0 keeps it (no input carries two streams)",
         [] {
             tRecalculo r;
             r.setPausa(nullptr);
             tRec_Modulo& m = moduloTrabajo(r, "A", 2, 1, 100000);
             // Input 1 has ONID 0 but TSID 7, so it counts as holding a stream and is not replaced
             // by input 2's.
             ASSERT_TRUE(colocar(r, m, 1, servicio({.onid = 0, .tsid = 7, .id = 1})));
             ASSERT_TRUE(colocar(r, m, 2, servicio({.onid = 3, .tsid = 8, .id = 2})));
             plantest::Captura log;
             r.RecalculationAlgorithm(1, 1);
             const tRec_Modulo& a = r.Mapa_ModulosCabecera_Proceso.at("A");
             EXPECT_EQ(a.mapEntradas.at(1).TSID, 7);
             EXPECT_EQ(plantest::claves(a.mapEntradas.at(1).MapaServicios), std::vector<int32_t>{1});
             EXPECT_EQ(a.mapEntradas.at(2).TSID, 8);
             EXPECT_EQ(plantest::claves(a.mapEntradas.at(2).MapaServicios), std::vector<int32_t>{2});
             EXPECT_FALSE(log.hay("SUSTITUIMOS CON OTRA ENTRADA"));
         }},
        {"Clear_ONID_TSID: 0 while services remain, 1 for the stream, 2 with its network",
         [] {
             tRecalculo r;
             auto a = servicio({.onid = 1, .tsid = 1, .id = 1});
             alPool(r, a);
             alPool(r, servicio({.onid = 1, .tsid = 2, .id = 2}));
             // Stream (1, 1) still holds a, so nothing is removed (0). Once emptied, the stream is
             // removed (1). Emptying (1, 2), the network's last stream, removes the network too
             // (2). A network no longer filed gives -1.
             EXPECT_EQ(r.Clear_ONID_TSID(1, 1), 0);
             r.Mapa_Servicios_Procesado.at(1).MapRec_TSIDs.at(1).MapRec_Services.clear();
             EXPECT_EQ(r.Clear_ONID_TSID(1, 1), 1);
             r.Mapa_Servicios_Procesado.at(1).MapRec_TSIDs.at(2).MapRec_Services.clear();
             EXPECT_EQ(r.Clear_ONID_TSID(1, 2), 2);
             EXPECT_TRUE(r.Mapa_Servicios_Procesado.empty());
             EXPECT_EQ(r.Clear_ONID_TSID(1, 2), -1);
         }},
        {"Find_OutputID_to_insert_Service: first output with room, no PID or input bookkeeping",
         [] {
             tRecalculo r;
             // Two outputs of 5000 and a PID maximum of 0; s carries 3 PIDs and peaks at 4000.
             tRec_Modulo& m = moduloTrabajo(r, "A", 1, 2, 5000, 0);
             auto s = servicio({.id = 1, .peak = 4000, .pids = 3});
             // Each call counts s in the output it returns. Output 1 comes first, then output 2,
             // since 4000 more on output 1 would pass 5000, then 0 once both are taken. The PID
             // maximum is not checked, and nothing is filed on an input.
             EXPECT_EQ(r.Find_OutputID_to_insert_Service(m, s), 1u);
             EXPECT_EQ(r.Find_OutputID_to_insert_Service(m, s), 2u);
             EXPECT_EQ(r.Find_OutputID_to_insert_Service(m, s), 0u);
             EXPECT_EQ(m.PIDsModulo, 0);
             EXPECT_TRUE(m.mapEntradas.at(1).MapaServicios.empty());
             EXPECT_EQ(m.mapSalidas.at(2).NumServicios, 1u);
         }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        c.prueba();
    }
}

}  // namespace
}  // namespace vornal
