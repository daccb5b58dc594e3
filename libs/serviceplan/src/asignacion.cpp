// One allocation pass: placement primitives, the fill and checking states and the tidying step.
#include <syslog.h>

#include <cstdint>
#include <iterator>

#include "mapa_servicios.h"
#include "platform/log.h"
#include "serviceplan/recalculo.h"

namespace vornal {

namespace {

// Ordering an input gets from the pass's option (0: not filled).
int ordenacionEntrada(char opcion, uint16_t numEntrada) {
    // Option 1 gives every input ordering 1 (the stream with the most eligible services) and
    // option 3 gives every input ordering 3 (the fewest). Options 2 and 4 fill only inputs 1 and
    // 2, one with each ordering. Every other input, like any other option, gets 0, so estadoFill
    // leaves it alone. Example: with option 4, input 1 gets 3, input 2 gets 1 and input 3 gets 0.
    switch (opcion) {
    case 1: return 1;
    case 3: return 3;
    case 2: return numEntrada == 1 ? 1 : numEntrada == 2 ? 3 : 0;
    case 4: return numEntrada == 1 ? 3 : numEntrada == 2 ? 1 : 0;
    default: return 0;
    }
}

// Here an input counts as tuned when either ONID or TSID is nonzero, so estadoUncompleteModules
// tops up inputs where only one of them is 0. The unify code in mejoras.cpp needs both to be
// nonzero.
bool configurada(const tRec_Entrada& e) { return e.ONID != 0 || e.TSID != 0; }

}  // namespace

// ------------------------------------------------------ placement primitives

int tRecalculo::Try_to_Insert_Service_Input_Output(tRec_Modulo& modulo, tRec_Entrada& entrada,
                                                   const tMapaServicios::value_type& servicio) {
    // Outputs are tried in ascending output-number order, and the service goes on the first one
    // that passes the count, bitrate and PID tests. The bitrate sum is widened to 64 bits so a
    // large peak cannot wrap past BitRateMax. The test is strict, so an output at 9000 of 10000
    // refuses a peak of 1000. The PID budget belongs to the whole module, so it gives the same
    // answer on every output.
    const tRec_Servicio& s = *servicio.second;
    for (auto& par : modulo.mapSalidas) {
        tRec_Salida& salida = par.second;
        logSys(LOG_DEBUG, "Salida %d BitrateActual %u BitrateMax %u", salida.NumSalida,
               salida.BitRateActual, salida.BitRateMax);
        logSys(LOG_DEBUG, "if ( ( (itSalida->second.BitRateActual (%u) + itService->second->peakBitRate (%u) ) < itSalida->second.BitRateMax (%u) ) &&  )",
               salida.BitRateActual, s.peakBitRate, salida.BitRateMax);
        logSys(LOG_DEBUG, "if ( && ( itModulo->second.PIDsModulo (%d) + itService->second->number_PIDs_CA (%d) <= itModulo->second.PIDsModuloMax (%d) ) )",
               modulo.PIDsModulo, s.number_PIDs_CA, modulo.PIDsModuloMax);
        const bool cabe = salida.NumServicios < salida.NumServiciosMax &&
                          uint64_t{salida.BitRateActual} + s.peakBitRate < salida.BitRateMax &&
                          uint32_t{modulo.PIDsModulo} + s.number_PIDs_CA <= modulo.PIDsModuloMax;
        if (!cabe) continue;
        // A transcoding service also needs a free transcoder. The combined SD and HD count is
        // compared with HD_MAX_Transcoding once any HD service is counted, and otherwise with
        // SD_MAX_Transcoding. Example: SD 2, HD 0 and SD_MAX 2 give 2 >= 2, so 0 is returned at
        // once; the counters are module-wide, so later outputs would fail the same way.
        if (s.transcoding == 1) {
            const uint32_t limite = modulo.HD_Transcoding != 0 ? modulo.HD_MAX_Transcoding
                                                               : modulo.SD_MAX_Transcoding;
            if (uint32_t{modulo.SD_Transcoding} + modulo.HD_Transcoding >= limite) return 0;
            if (s.VideoFormat == 4) ++modulo.HD_Transcoding;
            else ++modulo.SD_Transcoding;
        }
        // Bitrate, PID and transcoding counters are charged before the service is filed under its
        // key in both the input and the output. These are the same amounts that
        // Try_to_Delete_Service_Input_Output takes back and reponerServicio in mejoras.cpp
        // restores.
        salida.BitRateActual += s.peakBitRate;
        modulo.PIDsModulo = static_cast<uint16_t>(modulo.PIDsModulo + s.number_PIDs_CA);
        entrada.MapaServicios.emplace(servicio.first, servicio.second);
        salida.MapaServicios.emplace(servicio.first, servicio.second);
        ++salida.NumServicios;
        logSys(LOG_DEBUG, "He añadido el servicio: %d", servicio.first);
        return 1;
    }
    return 0;
}

int tRecalculo::Try_to_Delete_Service_Input_Output(tRec_Modulo& modulo, tRec_Entrada& entrada,
                                                   const tMapaServicios::value_type& servicio) {
    // The entry may be the input's own: keep key and service before removing it.
    const int32_t clave = servicio.first;
    const tServicioPtr srv = servicio.second;
    // Returns 0 when the pointer is null or when the input does not hold this very object under
    // the key; a different service sharing the idService does not count.
    if (!srv || !serviceplan::contieneServicio(entrada.MapaServicios, clave, srv)) return 0;
    const tRec_Servicio& s = *srv;
    // Only the output holding the same object is charged back. When no output holds it, the input
    // keeps the service and 0 is returned. Bitrate and PIDs clamp at 0 instead of wrapping below
    // zero.
    for (auto& par : modulo.mapSalidas) {
        tRec_Salida& salida = par.second;
        if (!serviceplan::contieneServicio(salida.MapaServicios, clave, srv)) continue;
        salida.BitRateActual = salida.BitRateActual >= s.peakBitRate ? salida.BitRateActual - s.peakBitRate : 0;
        modulo.PIDsModulo = modulo.PIDsModulo >= s.number_PIDs_CA
                                ? static_cast<uint16_t>(modulo.PIDsModulo - s.number_PIDs_CA) : 0;
        serviceplan::quitarServicio(entrada.MapaServicios, clave, srv);
        serviceplan::quitarServicio(salida.MapaServicios, clave, srv);
        if (salida.NumServicios > 0) --salida.NumServicios;
        // The counter is picked by VideoFormat 4 exactly as on insertion, so an insert followed by
        // a delete leaves both transcoding counters as they were.
        if (s.transcoding == 1) {
            uint16_t& contador = s.VideoFormat == 4 ? modulo.HD_Transcoding : modulo.SD_Transcoding;
            if (contador > 0) --contador;
        }
        return 1;
    }
    return 0;
}

// Used for the trial placements of evaluarIntercambio. It fills the output only, with no input,
// PID or transcoding accounting; the caller checks those as totals. It returns the key of the
// first output whose spare bitrate is strictly above the peak, or 0 when there is none. Example:
// max 10000, actual 4000 and peak 6000 leave 6000 spare, which is not above 6000, so that output
// is passed over.
uint32_t tRecalculo::Find_OutputID_to_insert_Service(tRec_Modulo& modulo, const tServicioPtr& servicio) {
    for (auto& par : modulo.mapSalidas) {
        tRec_Salida& salida = par.second;
        if (salida.NumServicios < salida.NumServiciosMax &&
            int64_t{salida.BitRateMax} - salida.BitRateActual > int64_t{servicio->peakBitRate}) {
            salida.MapaServicios.emplace(servicio->idService, servicio);
            salida.BitRateActual += servicio->peakBitRate;
            ++salida.NumServicios;
            return par.first;
        }
    }
    return 0;
}

int tRecalculo::Asignar_listaServicios(tRec_Modulo& modulo, tRec_Entrada& entrada, int ordenacion,
                                       bool transcoding) {
    const bool conIdServicio = Exist_Service_with_idService();
    const bool conTranscoding = Exist_Transcoding_Service();
    logSys(LOG_DEBUG, " ");
    logSys(LOG_DEBUG, "exists_Transcoding_Services %d", conTranscoding ? 1 : 0);
    logSys(LOG_DEBUG, " ");
    if (Mapa_Servicios_Procesado.empty()) return 0;

    // The stream with the most (ordering 1) or fewest (ordering 3) eligible services.
    Rec_ONID* redElegida = nullptr;
    Rec_TSID* tsElegido = nullptr;
    // Ordering 1 keeps the first stream with a strictly larger count and ordering 3 the first with
    // a strictly smaller one, starting from 0 and 99999 and walking in ONID then TSID order.
    // Streams with no eligible service are skipped. Any other ordering picks nothing, so 0 is
    // returned.
    int mejor = ordenacion == 3 ? 99999 : 0;
    for (auto& onid : Mapa_Servicios_Procesado) {
        for (auto& tsid : onid.second.MapRec_TSIDs) {
            int cuenta = 0;
            for (const auto& s : tsid.second.MapRec_Services) {
                // When Exist_Service_with_idService holds, services keyed 0 or less are not
                // counted. When Exist_Transcoding_Service holds, only services of the requested
                // transcoding kind are counted.
                if (conIdServicio && s.first <= 0) continue;
                if (conTranscoding && s.second->transcoding != (transcoding ? 1 : 0)) continue;
                ++cuenta;
            }
            if (cuenta == 0) continue;
            if ((ordenacion == 1 && cuenta > mejor) || (ordenacion == 3 && cuenta < mejor)) {
                mejor = cuenta;
                redElegida = &onid.second;
                tsElegido = &tsid.second;
            }
        }
    }
    if (tsElegido == nullptr) return 0;
    // ONID and TSID are copied because Clear_ONID_TSID below may erase the TSID and ONID entries
    // that redElegida, tsElegido and servicios refer to.
    const uint16_t onid = redElegida->ONID;
    const uint16_t tsid = tsElegido->TSID;
    logSys(LOG_DEBUG, "MAC[%s]: ONID= %d / TSID %d", modulo.MAC.c_str(), onid, tsid);

    int colocados = 0;
    tMapaServicios& servicios = tsElegido->MapRec_Services;
    // Every service of the stream is tried, not only the counted ones: non-transcoding ones
    // always, and transcoding ones only in a transcoding fill. The key test used for the count is
    // not applied here. Each placed service leaves the pool.
    for (auto it = servicios.begin(); it != servicios.end();) {
        const uint16_t t = it->second->transcoding;
        const bool probar = t == 0 || (t == 1 && transcoding);
        if (probar && Try_to_Insert_Service_Input_Output(modulo, entrada, *it) == 1) {
            it = servicios.erase(it);
            ++colocados;
        } else {
            ++it;
        }
    }
    // The input is tuned only when it received something, so a stream that fits nowhere leaves the
    // input untuned. The emptied stream is then dropped from the pool.
    if (colocados > 0) {
        entrada.ONID = onid;
        entrada.TSID = tsid;
    }
    Clear_ONID_TSID(onid, tsid);
    return colocados;
}

// Tops up an input already tuned to a stream with that stream's remaining pool services, of any
// transcoding kind. Returns 0 when the stream is no longer in the pool. Each service is printed at
// debug level before it is tried.
int tRecalculo::Fill_Services_in_Module_Input(tRec_Modulo& modulo, tRec_Entrada& entrada) {
    auto red = Mapa_Servicios_Procesado.find(entrada.ONID);
    if (red == Mapa_Servicios_Procesado.end()) return 0;
    auto ts = red->second.MapRec_TSIDs.find(entrada.TSID);
    if (ts == red->second.MapRec_TSIDs.end()) return 0;
    const uint16_t onid = entrada.ONID;
    const uint16_t tsid = entrada.TSID;
    int colocados = 0;
    tMapaServicios& servicios = ts->second.MapRec_Services;
    for (auto it = servicios.begin(); it != servicios.end();) {
        it->second->Print_Servicio(0);
        if (Try_to_Insert_Service_Input_Output(modulo, entrada, *it) == 1) {
            it = servicios.erase(it);
            ++colocados;
        } else {
            ++it;
        }
    }
    // The stream entry is cleared only when something was placed, and only after the loop, since
    // Clear_ONID_TSID may erase the map that servicios refers to.
    if (colocados > 0) Clear_ONID_TSID(onid, tsid);
    return colocados;
}

// Results: -1 when the stream is not in the pool, 0 when it still holds services, 1 when the TSID
// entry was removed and its network stays, and 2 when the network went with it. Iterators or
// references to a removed entry can no longer be used.
int tRecalculo::Clear_ONID_TSID(uint16_t ONID, uint16_t TSID) {
    auto red = Mapa_Servicios_Procesado.find(ONID);
    if (red == Mapa_Servicios_Procesado.end()) return -1;
    auto ts = red->second.MapRec_TSIDs.find(TSID);
    if (ts == red->second.MapRec_TSIDs.end()) return -1;
    if (!ts->second.MapRec_Services.empty()) return 0;
    red->second.MapRec_TSIDs.erase(ts);
    logSys(LOG_DEBUG, "ELIMINAMOS EL TSID: %d", TSID);
    if (!red->second.MapRec_TSIDs.empty()) return 1;
    Mapa_Servicios_Procesado.erase(red);
    logSys(LOG_DEBUG, "ELIMINAMOS EL ONID: %d", ONID);
    return 2;
}

int tRecalculo::ModuleisUncomplete(const tRec_Modulo& modulo) const {
    // A result of 1 means the module can take more: its PID budget is not used up, and some output
    // has room for one more service with more than 6000 bitrate units spare. Example: actual 4000
    // with max 10001 passes (10000 < 10001); with max 10000 it does not.
    if (modulo.PIDsModulo >= modulo.PIDsModuloMax) return 0;
    for (const auto& par : modulo.mapSalidas) {
        const tRec_Salida& s = par.second;
        if (s.NumServicios < s.NumServiciosMax && uint64_t{s.BitRateActual} + 6000 < s.BitRateMax)
            return 1;
    }
    return 0;
}

int tRecalculo::Module_check_empty_input(const tRec_Modulo& modulo) const {
    // Any input holding no services counts, tuned or not.
    for (const auto& e : modulo.mapEntradas)
        if (e.second.MapaServicios.empty()) return 1;
    return 0;
}

// ------------------------------------------------------------------ the pass

void tRecalculo::RecalculationAlgorithm(char option, int mode) {
    tPasada pasada;
    pasada.opcion = option;
    pasada.modo = mode;
    // Mode 1 starts with, and later returns to, the non-transcoding fill, so it never runs the
    // transcoding fill. Any other mode starts with transcoding services. estadoFill keeps that
    // starting state for the states that go back to filling.
    pasada.estadoFill = mode == 1 ? STATUS_FILL_INPUTS_SERVICE_NO_TRASCODING
                                  : STATUS_FILL_INPUTS_SERVICE_TRANSCODING;
    int estado = pasada.estadoFill;
    bool desdeUnify = false;
    // The states hand each other the next state until one returns 0. Unify returns 0 only when the
    // pool is empty and nothing changed; optimise returns it after its rounds or once the pool is
    // empty.
    while (estado != 0) {
        switch (estado) {
        case STATUS_FILL_INPUTS_SERVICE_TRANSCODING:
            logSys(LOG_DEBUG, " RecalculationAlgorithm ---> STATUS_FILL_INPUTS_SERVICE_TRANSCODING");
            estado = estadoFill(pasada, true);
            break;
        case STATUS_FILL_INPUTS_SERVICE_NO_TRASCODING:
            logSys(LOG_DEBUG, " RecalculationAlgorithm ---> STATUS_FILL_INPUTS_SERVICE_NO_TRASCODING");
            estado = estadoFill(pasada, false);
            break;
        case STATUS_CHECK_EMPTY_INPUT:
            logSys(LOG_DEBUG, " RecalculationAlgorithm ---> STATUS_CHECK_EMPTY_INPUT");
            estado = estadoCheckEmptyInput(pasada);
            break;
        case STATUS_UNCOMPLETE_MODULES:
            logSys(LOG_DEBUG, " RecalculationAlgorithm ---> STATUS_UNCOMPLETE_MODULES");
            estado = estadoUncompleteModules(pasada);
            break;
        case STATUS_UNIFY_INPUTS:
            logSys(LOG_DEBUG, " RecalculationAlgorithm ---> STATUS_UNIFY_INPUTS");
            estado = estadoUnifyInputs(pasada);
            // Records whether unify ended the pass; if so, the tidying step leaves out its trace
            // line.
            desdeUnify = estado == 0;
            break;
        case STATUS_OPTIMIZE:
            logSys(LOG_DEBUG, " RecalculationAlgorithm ---> STATUS_OPTIMIZE");
            estado = estadoOptimize(pasada);
            break;
        default:
            estado = 0;
            break;
        }
    }
    ordenarEntradas(!desdeUnify);
}

int tRecalculo::estadoFill(tPasada& pasada, bool transcoding) {
    // Only inputs holding no services are filled, and nothing more once the pool is empty.
    // resultadoFill keeps the count of the latest fill, which estadoUncompleteModules reads to
    // choose between optimising and filling again.
    pasada.resultadoFill = 0;
    for (auto& m : Mapa_ModulosCabecera_Proceso) {
        for (auto& e : m.second.mapEntradas) {
            if (transcoding)
                logSys(LOG_DEBUG, " RecalculationAlgorithm ---> itEntrada : %d", e.first);
            if (!e.second.MapaServicios.empty() || Mapa_Servicios_Procesado.empty()) continue;
            const int ordenacion = ordenacionEntrada(pasada.opcion, e.first);
            if (ordenacion == 0) continue;
            pasada.resultadoFill += Asignar_listaServicios(m.second, e.second, ordenacion, transcoding);
        }
    }
    // A transcoding fill that placed something moves on to the non-transcoding fill, and a
    // non-transcoding one moves to the empty-input check. A fill that placed nothing goes to
    // unify.
    if (pasada.resultadoFill != 0) {
        logSys(LOG_DEBUG, " RecalculationAlgorithm ---> FIN STATUS_INPUT_RECALCULATION");
        return transcoding ? STATUS_FILL_INPUTS_SERVICE_NO_TRASCODING : STATUS_CHECK_EMPTY_INPUT;
    }
    logSys(LOG_DEBUG, " Por más que se quiera por este metodo no se pueden añadir más servicios");
    logSys(LOG_DEBUG, " RecalculationAlgorithm ---> FIN STATUS_INPUT_RECALCULATION");
    return STATUS_UNIFY_INPUTS;
}

int tRecalculo::estadoCheckEmptyInput(tPasada& pasada) {
    // Unify follows when nothing is left to place, there are no modules or no module has room.
    // Otherwise, any module with an empty input, full or not, sends the pass back to its starting
    // fill. Only when no input is empty do the modules with room get topped up.
    if (Mapa_Servicios_Procesado.empty() || Mapa_ModulosCabecera_Proceso.empty())
        return STATUS_UNIFY_INPUTS;
    bool incompleto = false;
    for (const auto& m : Mapa_ModulosCabecera_Proceso)
        if (ModuleisUncomplete(m.second) == 1) incompleto = true;
    if (!incompleto) return STATUS_UNIFY_INPUTS;
    for (const auto& m : Mapa_ModulosCabecera_Proceso)
        if (Module_check_empty_input(m.second) == 1) return pasada.estadoFill;
    return STATUS_UNCOMPLETE_MODULES;
}

int tRecalculo::estadoUncompleteModules(tPasada& pasada) {
    if (Mapa_Servicios_Procesado.empty() || Mapa_ModulosCabecera_Proceso.empty())
        return STATUS_UNIFY_INPUTS;
    // Unify is the default. An untuned input in a module with room asks for optimise when the
    // latest fill placed nothing, and otherwise for the starting fill again.
    int siguiente = STATUS_UNIFY_INPUTS;
    for (auto& m : Mapa_ModulosCabecera_Proceso) {
        if (Mapa_Servicios_Procesado.empty()) break;
        if (ModuleisUncomplete(m.second) != 1) continue;
        for (auto& e : m.second.mapEntradas) {
            if (Mapa_Servicios_Procesado.empty()) break;
            if (configurada(e.second))
                Fill_Services_in_Module_Input(m.second, e.second);
            else
                siguiente = pasada.resultadoFill == 0 ? STATUS_OPTIMIZE : pasada.estadoFill;
        }
    }
    return siguiente;
}

// Tidying: a module whose input 1 receives nothing takes the first later
// input that holds services into input 1.  An input 1 that holds services
// (on a stream whose ONID or TSID is 0) keeps them, so no input carries two
// streams.
void tRecalculo::ordenarEntradas(bool trazarEstado) {
    // The trace line is written unless unify ended the pass.
    if (trazarEstado) logSys(LOG_DEBUG, " status_algorithm %d", 0);
    for (auto& m : Mapa_ModulosCabecera_Proceso) {
        auto& entradas = m.second.mapEntradas;
        auto primera = entradas.find(1);
        if (primera == entradas.end()) continue;
        tRec_Entrada& e1 = primera->second;
        if ((e1.ONID != 0 && e1.TSID != 0) || !e1.MapaServicios.empty()) continue;
        pausar(2);
        logSys(LOG_DEBUG, "PRIMERA ENTRADA VACIA");
        // The search runs from the input after 1 in key order and stops at the first input holding
        // services, so only one input moves per module. That input hands over its tuning and
        // services and is left untuned and empty, while outputs stay unchanged because the
        // services remain in the module. Example: with input 2 empty and input 3 on a stream,
        // input 3's stream moves to input 1.
        for (auto it = std::next(primera); it != entradas.end(); ++it) {
            tRec_Entrada& otra = it->second;
            if (otra.MapaServicios.empty()) continue;
            pausar(2);
            logSys(LOG_DEBUG, "SUSTITUIMOS CON OTRA ENTRADA");
            e1.ONID = otra.ONID;
            e1.TSID = otra.TSID;
            e1.MapaServicios.insert(otra.MapaServicios.begin(), otra.MapaServicios.end());
            otra.MapaServicios.clear();
            otra.ONID = 0;
            otra.TSID = 0;
            break;
        }
    }
}

}  // namespace vornal
