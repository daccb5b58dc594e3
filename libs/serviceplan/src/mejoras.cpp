// Improvement states of the allocation pass: unifying inputs on one stream and optimising by swaps.
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>

#include "mapa_servicios.h"
#include "platform/log.h"
#include "serviceplan/recalculo.h"

namespace vornal {

namespace {

// Log text of every rejected exchange and swap.
const char* const RECHAZO = "Se ve claramente que este cambio no es compatible, salimos....";

// Both ONID and TSID must be nonzero here, which is stricter than the test in asignacion.cpp. An
// input on a stream with a zero ONID or TSID therefore never takes part in unifying.
bool configurada(const tRec_Entrada& e) { return e.ONID != 0 && e.TSID != 0; }

bool enFlujo(const tRec_Servicio& s, uint16_t onid, uint16_t tsid) {
    return s.ONID == onid && s.TSID == tsid;
}

// A copy of the input numbers. A made exchange replaces the whole module, so the unify loops look
// each input up again by number instead of keeping iterators into mapEntradas.
std::vector<uint16_t> numerosEntradas(const tRec_Modulo& m) {
    std::vector<uint16_t> numeros;
    for (const auto& e : m.mapEntradas) numeros.push_back(e.first);
    return numeros;
}

// Services destined for one module of an exchange, by peak bitrate.
struct tListaSalida {
    // Keyed by peak bitrate so the trial placement can take the highest peak first. The bitrate
    // total is 64-bit so summing many peaks cannot wrap.
    std::multimap<uint32_t, tServicioPtr> servicios;
    uint32_t pids = 0;
    uint64_t bitrate = 0;
    uint32_t transcodingHD = 0;
    uint32_t transcodingSD = 0;

    void anadir(const tServicioPtr& s) {
        servicios.emplace(s->peakBitRate, s);
        pids += s->number_PIDs_CA;
        bitrate += s->peakBitRate;
        // Any nonzero transcoding value counts here, while the placement primitives count only the
        // value 1.
        if (s->transcoding != 0) {
            if (s->VideoFormat == 4) ++transcodingHD;
            else ++transcodingSD;
        }
    }
};

// The sum over outputs only screens an exchange; whether the services really fit each output is
// found by the trial placement.
uint64_t bitrateMaximo(const tRec_Modulo& m) {
    uint64_t total = 0;
    for (const auto& s : m.mapSalidas) total += s.second.BitRateMax;
    return total;
}

// Inputs, PIDsModulo and the transcoding counters are left as they were; evaluarIntercambio
// rewrites them after the trial placement.
void vaciarSalidas(tRec_Modulo& m) {
    for (auto& s : m.mapSalidas) {
        s.second.MapaServicios.clear();
        s.second.BitRateActual = 0;
        s.second.NumServicios = 0;
    }
}

// Puts a service back where Try_to_Delete_Service_Input_Output took it from.
void reponerServicio(tRec_Modulo& m, tRec_Entrada& entrada, tRec_Salida& salida,
                     const tMapaServicios::value_type& servicio) {
    // Charges the same amounts as a successful Try_to_Insert_Service_Input_Output but without its
    // capacity tests, since the service fitted there before. The output must be the one the
    // service came from, which sacar captures with salidaDe before deleting.
    const tRec_Servicio& s = *servicio.second;
    entrada.MapaServicios.emplace(servicio.first, servicio.second);
    salida.MapaServicios.emplace(servicio.first, servicio.second);
    salida.BitRateActual += s.peakBitRate;
    ++salida.NumServicios;
    m.PIDsModulo = static_cast<uint16_t>(m.PIDsModulo + s.number_PIDs_CA);
    if (s.transcoding == 1) {
        if (s.VideoFormat == 4) ++m.HD_Transcoding;
        else ++m.SD_Transcoding;
    }
}

tRec_Salida* salidaDe(tRec_Modulo& m, const tMapaServicios::value_type& servicio) {
    // Returns the first output holding this very object under its key, or null.
    for (auto& s : m.mapSalidas)
        if (serviceplan::contieneServicio(s.second.MapaServicios, servicio.first, servicio.second))
            return &s.second;
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------- unify

int tRecalculo::estadoUnifyInputs(tPasada& /*pasada*/) {
    int resultado = 0;
    // Every ordered pair of modules is visited, including each module with itself, so an exchange
    // may be tried in both directions.
    for (auto& parM : Mapa_ModulosCabecera_Proceso) {
        tRec_Modulo& M = parM.second;
        for (auto& parAux : Mapa_ModulosCabecera_Proceso) {
            tRec_Modulo& Maux = parAux.second;
            // Within one module, each later input tuned to the same stream as an earlier
            // configured one hands it its services and is left untuned. Outputs and counters stay,
            // since the services remain in the module. The freed inputs send the pass to
            // STATUS_UNCOMPLETE_MODULES.
            if (&Maux == &M) {
                logSys(LOG_DEBUG, "SI es el mismo módulo y tiene la misma entrada configurada, meterlo todo en 1 entrada");
                for (auto a = M.mapEntradas.begin(); a != M.mapEntradas.end(); ++a) {
                    if (!configurada(a->second)) {
                        logSys(LOG_DEBUG, "Entradas sin configurar, no se pueden unificar");
                        continue;
                    }
                    for (auto b = std::next(a); b != M.mapEntradas.end(); ++b) {
                        if (b->second.ONID != a->second.ONID || b->second.TSID != a->second.TSID) continue;
                        a->second.MapaServicios.insert(b->second.MapaServicios.begin(),
                                                       b->second.MapaServicios.end());
                        b->second.MapaServicios.clear();
                        b->second.ONID = 0;
                        b->second.TSID = 0;
                        resultado = STATUS_UNCOMPLETE_MODULES;
                        logSys(LOG_DEBUG, "status_algorithm = STATUS_UNCOMPLETE_MODULES    ----  2");
                    }
                }
                continue;
            }
            // For each configured input E of M, Maux's configured inputs are read in key order,
            // and the first one on another stream ends the search for E. An exchange is therefore
            // tried only while Maux's leading configured inputs are on E's stream.
            for (uint16_t numE : numerosEntradas(M)) {
                auto e = M.mapEntradas.find(numE);
                if (e == M.mapEntradas.end()) continue;
                if (!configurada(e->second)) {
                    logSys(LOG_DEBUG, "Entradas sin configurar, no se pueden unificar");
                    continue;
                }
                // Copied because a made exchange replaces M, and with it the input that e refers
                // to.
                const uint16_t onid = e->second.ONID;
                const uint16_t tsid = e->second.TSID;
                for (uint16_t numAux : numerosEntradas(Maux)) {
                    auto eaux = Maux.mapEntradas.find(numAux);
                    if (eaux == Maux.mapEntradas.end()) continue;
                    if (!configurada(eaux->second)) {
                        logSys(LOG_DEBUG, "Entradas sin configurar, no se pueden unificar");
                        continue;
                    }
                    if (eaux->second.ONID != onid || eaux->second.TSID != tsid) {
                        logSys(LOG_DEBUG, "%s", RECHAZO);
                        break;
                    }
                    // SiguienteEntrada moves on to M's next input. SiguienteEntradaAux and Hecho
                    // go on to Maux's next input, which after an exchange is checked against
                    // Maux's new tuning.
                    const tEvaluacion ev = evaluarIntercambio(M, Maux, numE);
                    if (ev == tEvaluacion::SiguienteEntrada) break;
                    // A made exchange asks for more filling only while services remain unplaced.
                    if (ev == tEvaluacion::Hecho && !Mapa_Servicios_Procesado.empty()) {
                        logSys(LOG_DEBUG, "status_algorithm = STATUS_UNCOMPLETE_MODULES    ----  1");
                        resultado = STATUS_UNCOMPLETE_MODULES;
                    }
                }
            }
        }
    }
    logSys(LOG_DEBUG, "||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||");
    logSys(LOG_DEBUG, "||||||||| DESPUES DE UNIFY PRINT MAPA MODULOS SALIDA |||||||||");
    logSys(LOG_DEBUG, "||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||");
    Print_Mapa_Modulos(Mapa_ModulosCabecera_Proceso);
    logSys(LOG_DEBUG, "||||||||||||| END PRINT MAPA MODULOS SALIDA ||||||||||||||||||");
    // Optimise follows when services remain and nothing changed, and STATUS_UNCOMPLETE_MODULES
    // follows when anything changed. A result of 0 ends the pass when the pool is empty and
    // nothing changed.
    if (!Mapa_Servicios_Procesado.empty() && resultado == 0) return STATUS_OPTIMIZE;
    return resultado;  // 0: the tidying step
}

// Gathers the services of stream X (E's) of M and Maux on M and every other
// service of both on Maux, when both modules can take them.  After the
// exchange every service on an output of a module is held by an input of
// that module tuned to its stream: M's other inputs holding services move to
// inputs of Maux (those that were tuned to X first, then unconfigured empty
// ones); when one finds no place, nothing changes.
tRecalculo::tEvaluacion tRecalculo::evaluarIntercambio(tRec_Modulo& M, tRec_Modulo& Maux, uint16_t numE) {
    // numE must be an input of M; the caller found it just before. X is the stream that E is tuned
    // to.
    const uint16_t onid = M.mapEntradas.at(numE).ONID;
    const uint16_t tsid = M.mapEntradas.at(numE).TSID;
    logSys(LOG_DEBUG, "ANTES: itModulo->second.HD_Transcoding (%d)  <=  itModulo->second.HD_MAX_Transcoding (%d) ) && ( itModulo->second.SD_Transcoding (%d) <= itModulo->second.SD_MAX_Transcoding (%d) ",
           M.HD_Transcoding, M.HD_MAX_Transcoding, M.SD_Transcoding, M.SD_MAX_Transcoding);
    logSys(LOG_DEBUG, "ANTES: itModulo_Aux->second.HD_Transcoding (%d)  <=  itModulo_Aux->second.HD_MAX_Transcoding (%d) ) && ( itModulo_Aux->second.SD_Transcoding (%d) <= itModulo_Aux->second.SD_MAX_Transcoding (%d) ",
           Maux.HD_Transcoding, Maux.HD_MAX_Transcoding, Maux.SD_Transcoding, Maux.SD_MAX_Transcoding);

    tListaSalida lista, listaAux;
    // Only services held by inputs are gathered. Those on X from either module are destined for M,
    // and all others for Maux. The size lines are logged after each module.
    for (const tRec_Modulo* m : {&M, &Maux}) {
        for (const auto& e : m->mapEntradas)
            for (const auto& s : e.second.MapaServicios)
                (enFlujo(*s.second, onid, tsid) ? lista : listaAux).anadir(s.second);
        logSys(LOG_DEBUG, "ListaServiciosSalida_Modulo.size = %zu", lista.servicios.size());
        logSys(LOG_DEBUG, "ListaServiciosSalida_Modulo_Aux.size = %zu", listaAux.servicios.size());
    }
    logSys(LOG_DEBUG, "(Count_PIDs (%u) <= itModulo->second.PIDsModuloMax (%d) ) && ( Count_PIDs_Aux(%u)  <= itModulo_Aux->second.PIDsModuloMax(%d) )",
           lista.pids, M.PIDsModuloMax, listaAux.pids, Maux.PIDsModuloMax);
    logSys(LOG_DEBUG, "Transcoding_HD_Modulo (%u)  <=  itModulo->second.HD_MAX_Transcoding (%d) ) && ( Transcoding_SD_Modulo (%u) <= itModulo->second.SD_MAX_Transcoding (%d) ",
           lista.transcodingHD, M.HD_MAX_Transcoding, lista.transcodingSD, M.SD_MAX_Transcoding);
    logSys(LOG_DEBUG, "Transcoding_HD_Modulo_Aux (%u)  <=  itModulo_Aux->second.HD_MAX_Transcoding (%d) ) && ( Transcoding_SD_Modulo_Aux (%u) <= itModulo_Aux->second.SD_MAX_Transcoding (%d) ",
           listaAux.transcodingHD, Maux.HD_MAX_Transcoding, listaAux.transcodingSD, Maux.SD_MAX_Transcoding);
    pausar(1);

    // PID and transcoding totals are each checked against the receiving module's own maximum, with
    // HD and SD checked apart. Example: lista.pids 12 with M.PIDsModuloMax 10 rejects, and the
    // caller tries Maux's next input. A failure after this point ends the search for E instead.
    if (!(lista.pids <= M.PIDsModuloMax && listaAux.pids <= Maux.PIDsModuloMax &&
          lista.transcodingHD <= M.HD_MAX_Transcoding && lista.transcodingSD <= M.SD_MAX_Transcoding &&
          listaAux.transcodingHD <= Maux.HD_MAX_Transcoding &&
          listaAux.transcodingSD <= Maux.SD_MAX_Transcoding)) {
        logSys(LOG_DEBUG, "%s", RECHAZO);
        return tEvaluacion::SiguienteEntradaAux;
    }
    pausar(2);
    logSys(LOG_DEBUG, "El intercambio no es problema para la CAM");
    logSys(LOG_DEBUG, "El intercambio no es problema para el transcoder");

    // This aggregate test is inclusive. The trial placement below is stricter, needing spare
    // bitrate strictly above each peak on a single output.
    const uint64_t maxM = bitrateMaximo(M);
    const uint64_t maxAux = bitrateMaximo(Maux);
    const bool cabe = lista.bitrate <= maxM && listaAux.bitrate <= maxAux;
    logSys(LOG_DEBUG, " ( ( Bitrate_ListaServiciosSalida_Modulo (%llu) <= Bitrate_Max_Salida_Modulo(%llu) ) && ( Bitrate_ListaServiciosSalida_Modulo_Aux (%llu) <= Bitrate_Max_Salida_Modulo_Aux (%llu) ) ) = %d",
           static_cast<unsigned long long>(lista.bitrate), static_cast<unsigned long long>(maxM),
           static_cast<unsigned long long>(listaAux.bitrate), static_cast<unsigned long long>(maxAux),
           cabe ? 1 : 0);
    if (!cabe) {
        logSys(LOG_DEBUG, "%s", RECHAZO);
        return tEvaluacion::SiguienteEntrada;
    }

    // Trial placement on copies with empty outputs, highest peak first (among
    // equal peaks the one collected last first).
    tRec_Modulo copia(M), copiaAux(Maux);
    vaciarSalidas(copia);
    vaciarSalidas(copiaAux);
    // Work happens on copies, so any rejection leaves M and Maux as they were. The multimaps are
    // walked in reverse to place the highest peak first, and the first service that fits no output
    // rejects the exchange.
    for (auto [destino, servicios] : {std::make_pair(&copia, &lista.servicios),
                                      std::make_pair(&copiaAux, &listaAux.servicios)}) {
        for (auto it = servicios->rbegin(); it != servicios->rend(); ++it) {
            if (Find_OutputID_to_insert_Service(*destino, it->second) == 0) {
                logSys(LOG_DEBUG, "%s", RECHAZO);
                return tEvaluacion::SiguienteEntrada;
            }
        }
    }

    // Inputs: E takes every X service; Maux's X inputs are freed.
    std::vector<tRec_Entrada*> libres;
    // Free places for M's other streams: first Maux's inputs on X, emptied because their services
    // now go to M, then Maux's untuned empty inputs, each listed once.
    for (auto& e : copiaAux.mapEntradas) {
        if (e.second.ONID == onid && e.second.TSID == tsid) {
            e.second.MapaServicios.clear();
            e.second.ONID = 0;
            e.second.TSID = 0;
            libres.push_back(&e.second);
        }
    }
    for (auto& e : copiaAux.mapEntradas)
        if (!configurada(e.second) && e.second.MapaServicios.empty() &&
            std::find(libres.begin(), libres.end(), &e.second) == libres.end())
            libres.push_back(&e.second);
    // M's inputs are walked in key order. E receives every X service, keyed by idService, and
    // keeps its tuning. Every other input is emptied and untuned, but one holding services on
    // another stream first hands its tuning and services to the next free place of Maux. X inputs
    // other than E have nothing to hand over, since their services are in lista. Running out of
    // free places rejects the exchange.
    auto libre = libres.begin();
    for (auto& e : copia.mapEntradas) {
        tRec_Entrada& I = e.second;
        if (e.first == numE) {
            I.MapaServicios.clear();
            for (const auto& s : lista.servicios) I.MapaServicios.emplace(s.second->idService, s.second);
            continue;
        }
        const bool mover = !I.MapaServicios.empty() && !(I.ONID == onid && I.TSID == tsid);
        if (mover) {
            if (libre == libres.end()) {
                logSys(LOG_DEBUG, "%s", RECHAZO);
                return tEvaluacion::SiguienteEntrada;
            }
            (*libre)->ONID = I.ONID;
            (*libre)->TSID = I.TSID;
            (*libre)->MapaServicios = I.MapaServicios;
            ++libre;
        }
        I.MapaServicios.clear();
        I.ONID = 0;
        I.TSID = 0;
    }

    pausar(2);
    logSys(LOG_DEBUG, "Parece que todo a ido bien. Hacemos el intercambio");
    // The counters come from the list totals because the trial placement touched only outputs;
    // then both modules are replaced whole.
    copia.PIDsModulo = static_cast<uint16_t>(lista.pids);
    copia.HD_Transcoding = static_cast<uint16_t>(lista.transcodingHD);
    copia.SD_Transcoding = static_cast<uint16_t>(lista.transcodingSD);
    copiaAux.PIDsModulo = static_cast<uint16_t>(listaAux.pids);
    copiaAux.HD_Transcoding = static_cast<uint16_t>(listaAux.transcodingHD);
    copiaAux.SD_Transcoding = static_cast<uint16_t>(listaAux.transcodingSD);
    M = std::move(copia);
    Maux = std::move(copiaAux);
    return tEvaluacion::Hecho;
}

// ---------------------------------------------------------------- optimise

int tRecalculo::estadoOptimize(tPasada& pasada) {
    // Rounds are counted over the whole pass. After each of the first three, services still
    // unplaced send the pass back to the empty-input check. The fourth call ends the pass whatever
    // remains, as does an empty pool.
    ++pasada.vueltasOptimize;
    auto& pool = Mapa_Servicios_Procesado;
    // optimizarServicio may change the pool, and Clear_ONID_TSID may erase the current stream or
    // network, so iteration goes by keys. Services are copied first, the stream is found again
    // before each try, services already gone are skipped, and the walk resumes with upper_bound on
    // the saved TSID and ONID. Each unplaced service gets one try per round, and the result of the
    // try is not used.
    for (auto red = pool.begin(); red != pool.end() && !pool.empty();) {
        const uint16_t onid = red->first;
        logSys(LOG_DEBUG, "Hay servicios sin asignar con ONID %d ", onid);
        auto ts = red->second.MapRec_TSIDs.begin();
        while (ts != red->second.MapRec_TSIDs.end()) {
            const uint16_t tsid = ts->first;
            logSys(LOG_DEBUG, "Hay servicios ( %zu ) sin asignar con TSID %d ",
                   ts->second.MapRec_Services.size(), tsid);
            const std::vector<tMapaServicios::value_type> servicios(ts->second.MapRec_Services.begin(),
                                                                    ts->second.MapRec_Services.end());
            int n = 0;
            for (const auto& sout : servicios) {
                auto r = pool.find(onid);
                if (r == pool.end()) break;
                auto t = r->second.MapRec_TSIDs.find(tsid);
                if (t == r->second.MapRec_TSIDs.end()) break;
                if (!serviceplan::contieneServicio(t->second.MapRec_Services, sout.first, sout.second)) continue;
                logSys(LOG_DEBUG, "soy el servicio nº%d", ++n);
                logSys(LOG_DEBUG, "Hay servicios sin asignar con  idServicio: (itService_Out) %d", sout.first);
                optimizarServicio(pasada, onid, tsid, sout.second);
                if (pool.empty()) break;
            }
            red = pool.find(onid);
            if (red == pool.end()) break;
            ts = red->second.MapRec_TSIDs.upper_bound(tsid);
        }
        red = pool.upper_bound(onid);
    }
    logSys(LOG_DEBUG, " Hemos hecho %d vueltas del Optimize", pasada.vueltasOptimize);
    if (pasada.vueltasOptimize <= 3) {
        logSys(LOG_DEBUG, " Por más que se quiera por este metodo no se pueden añadir más servicios");
        if (pool.empty()) return 0;
        logSys(LOG_DEBUG, " status_algorithm %d", STATUS_CHECK_EMPTY_INPUT);
        return STATUS_CHECK_EMPTY_INPUT;
    }
    return 0;
}

// A swap of two services of stream X between the first module receiving the
// unplaced service's stream T and another module receiving X, making room
// for the unplaced service.  The swap is made whole or not at all.
bool tRecalculo::optimizarServicio(const tPasada& pasada, uint16_t onid, uint16_t tsid,
                                   const tServicioPtr& sout) {
    // The principal module is the first, in MAC order, with an input on the unplaced service's
    // stream T. numSalidaOut is its first input on T, and X is the tuning of its last other input
    // in key order, whatever that tuning is.
    tRec_Modulo* principal = nullptr;
    tRec_Modulo* auxiliar = nullptr;
    uint16_t numSalidaOut = 0, numX = 0, numAux = 0, xOnid = 0, xTsid = 0;
    for (auto& m : Mapa_ModulosCabecera_Proceso) {
        logSys(LOG_DEBUG, " itModulo %s ", m.first.c_str());
        bool recibe = false;
        for (const auto& e : m.second.mapEntradas)
            if (e.second.ONID == onid && e.second.TSID == tsid) recibe = true;
        if (!recibe) continue;
        for (const auto& e : m.second.mapEntradas) {
            logSys(LOG_DEBUG, " itModulo %s itEntradaModulo %d", m.first.c_str(), e.first);
            if (e.second.ONID == onid && e.second.TSID == tsid) {
                if (numSalidaOut == 0) numSalidaOut = e.first;
                logSys(LOG_DEBUG, " MAC 1 %s ", m.first.c_str());
            } else {
                xOnid = e.second.ONID;
                xTsid = e.second.TSID;
                numX = e.first;
            }
        }
        principal = &m.second;
        break;
    }
    if (principal != nullptr) {
        logSys(LOG_DEBUG, " Buscaremos modulos con ONID %d  y TSID %d NumEntrada %d ", xOnid, xTsid, numX);
        // The auxiliary module is the first other module with an input on X, and numAux is its
        // first such input. In mode 3 only modules of the principal's Modelo are looked at.
        for (auto& m : Mapa_ModulosCabecera_Proceso) {
            if (&m.second == principal) continue;
            if (pasada.modo == 3 && m.second.Modelo != principal->Modelo) continue;
            logSys(LOG_DEBUG, " itModuloAux %s", m.first.c_str());
            for (const auto& e : m.second.mapEntradas) {
                logSys(LOG_DEBUG, " ENTRADA QUE BUSCAMOS ONID %d  y TSID %d NumEntrada %d ", xOnid, xTsid, numX);
                logSys(LOG_DEBUG, " ENTRADA ACTUAL ONID %d  y TSID %d NumEntrada %d ", e.second.ONID,
                       e.second.TSID, e.first);
                if (e.second.ONID == xOnid && e.second.TSID == xTsid) {
                    numAux = e.first;
                    break;
                }
            }
            if (numAux != 0) {
                auxiliar = &m.second;
                logSys(LOG_DEBUG, " MAC 2 %s ", m.first.c_str());
                break;
            }
        }
    }
    logSys(LOG_DEBUG, " MAC 1 %s y MAC 2 %s ", principal ? principal->MAC.c_str() : "",
           auxiliar ? auxiliar->MAC.c_str() : "");
    // Both modules must be found, the principal must have a non-T input with a nonzero number, and
    // the models must match in every mode. Outside mode 3, a first candidate of another model ends
    // the attempt rather than the search skipping to the next module.
    if (principal == nullptr || auxiliar == nullptr || numX == 0 || principal->Modelo != auxiliar->Modelo)
        return false;
    logSys(LOG_DEBUG, " Modulos NO vacios y compatibles");

    tRec_Modulo& main = *principal;
    tRec_Modulo& aux = *auxiliar;
    tRec_Entrada& entradaX = main.mapEntradas.at(numX);
    tRec_Entrada& entradaAux = aux.mapEntradas.at(numAux);
    tRec_Entrada& entradaOut = main.mapEntradas.at(numSalidaOut);
    // Free PIDs are signed 64-bit so the sums below may go negative.
    const int64_t libresMain = int64_t{main.PIDsModuloMax} - main.PIDsModulo;
    const int64_t libresAux = int64_t{aux.PIDsModuloMax} - aux.PIDsModulo;

    // Every pair of outputs, one from each module, is tried. Their service lists are copied, since
    // a swap changes the maps. Only pairs of two distinct services on X are candidates.
    for (auto& o1 : main.mapSalidas) {
        logSys(LOG_DEBUG, " MAC 1 %s itSalida %u", main.MAC.c_str(), o1.first);
        for (const auto& s : o1.second.MapaServicios) logSys(LOG_DEBUG, "itService_Salida->first %d", s.first);
        pausar(1);
        for (auto& o2 : aux.mapSalidas) {
            logSys(LOG_DEBUG, " MAC 2 %s itSalida_Aux %u", aux.MAC.c_str(), o2.first);
            for (const auto& s : o2.second.MapaServicios) logSys(LOG_DEBUG, "itService_Salida_Aux->first %d", s.first);
            pausar(10);
            const std::vector<tMapaServicios::value_type> lista1(o1.second.MapaServicios.begin(),
                                                                 o1.second.MapaServicios.end());
            const std::vector<tMapaServicios::value_type> lista2(o2.second.MapaServicios.begin(),
                                                                 o2.second.MapaServicios.end());
            for (const auto& s1 : lista1) {
                if (!enFlujo(*s1.second, xOnid, xTsid)) continue;
                logSys(LOG_DEBUG, " Evaluando nuevo Servicio Principal %d", s1.first);
                for (const auto& s2 : lista2) {
                    logSys(LOG_DEBUG, " Evaluando nuevo Servicio Auxiliar %d", s2.first);
                    if (!enFlujo(*s2.second, xOnid, xTsid)) {
                        logSys(LOG_DEBUG, "if ( itService_Salida_Aux->second->TSID != TSID ) continue;");
                        continue;
                    }
                    if (s2.first == s1.first) continue;
                    logSys(LOG_DEBUG, " Son diferentes, seguimos");
                    const tRec_Servicio& S1 = *s1.second;
                    const tRec_Servicio& S2 = *s2.second;
                    // Main gives S1 and takes S2 and the unplaced service; aux gives S2 and takes
                    // S1. Example: 2 free in main, S1 with 3, S2 with 4 and the unplaced service
                    // with 2 give 2+3-4-2 = -1, so the pair is skipped.
                    if (libresMain + S1.number_PIDs_CA - S2.number_PIDs_CA - sout->number_PIDs_CA < 0 ||
                        libresAux + S2.number_PIDs_CA - S1.number_PIDs_CA < 0)
                        continue;
                    logSys(LOG_DEBUG, " 1. Si el número de pids libres en el módulo .... idService %d idService_Aux %d idService_Out %d",
                           s1.first, s2.first, sout->idService);
                    logSys(LOG_DEBUG, " Mirar si el cambio también es viable también teniendo en cuenta los BitRate");
                    pausar(1);
                    // Bitrate screen on this output pair, strict as on insertion. The real
                    // insertion takes the first output of the module with room, which need not be
                    // o1 or o2.
                    if (!(int64_t{o1.second.BitRateActual} - S1.peakBitRate + S2.peakBitRate + sout->peakBitRate <
                              int64_t{o1.second.BitRateMax} &&
                          int64_t{o2.second.BitRateActual} - S2.peakBitRate + S1.peakBitRate <
                              int64_t{o2.second.BitRateMax}))
                        continue;

                    // The swap, step by step; a failed step undoes the steps made.
                    Rec_TSID& T = Mapa_Servicios_Procesado.at(onid).MapRec_TSIDs.at(tsid);
                    // Undo actions are stacked as steps succeed and run newest first.
                    std::vector<std::function<void()>> deshacer;
                    auto deshacerTodo = [&deshacer] {
                        for (auto it = deshacer.rbegin(); it != deshacer.rend(); ++it) (*it)();
                    };
                    // S1 and S2 are filed under T's pool entry, though they are on X, so poner can
                    // insert them through a pool entry it then erases. T's map node stays in place
                    // until the final Clear_ONID_TSID, so the reference stays valid.
                    auto aparcar = [&](const tMapaServicios::value_type& s) {
                        T.MapRec_Services.emplace(s.first, s.second);
                        deshacer.push_back([&T, s] { serviceplan::quitarServicio(T.MapRec_Services, s.first, s.second); });
                    };
                    // sacar records the output before deleting, so that undoing puts the service
                    // back on that same output and input.
                    auto sacar = [&](tRec_Modulo& m, tRec_Entrada& e, const tMapaServicios::value_type& s) {
                        tRec_Salida* salida = salidaDe(m, s);
                        if (salida == nullptr || Try_to_Delete_Service_Input_Output(m, e, s) != 1) return false;
                        deshacer.push_back([&m, &e, salida, s] { reponerServicio(m, e, *salida, s); });
                        return true;
                    };
                    // poner takes the exact object from T's pool entry, inserts it into module m
                    // on input e and erases the pool entry. Its undo deletes the service from the
                    // module and files it in the pool again.
                    auto poner = [&](tRec_Modulo& m, tRec_Entrada& e, const tMapaServicios::value_type& s) {
                        auto entrada = T.MapRec_Services.end();
                        auto rango = T.MapRec_Services.equal_range(s.first);
                        for (auto it = rango.first; it != rango.second; ++it)
                            if (it->second == s.second) entrada = it;
                        if (entrada == T.MapRec_Services.end() || Try_to_Insert_Service_Input_Output(m, e, *entrada) != 1)
                            return false;
                        T.MapRec_Services.erase(entrada);
                        deshacer.push_back([this, &T, &m, &e, s] {
                            Try_to_Delete_Service_Input_Output(m, e, s);
                            T.MapRec_Services.emplace(s.first, s.second);
                        });
                        return true;
                    };

                    logSys(LOG_DEBUG, " Añadiremos el servicio principal ( %d ) a la lista de servicios sin asignar ", s1.first);
                    S1.Print_Servicio(0);
                    // The steps run in this order: park S1 and S2; take S1 off main's X input and
                    // S2 off aux's; put S1 on aux's X input and S2 on main's; then put the
                    // unplaced service on main's T input. Any failure undoes everything, and the
                    // next S2 is tried.
                    aparcar(s1);
                    logSys(LOG_DEBUG, " Añadiremos el servicio auxiliar ( %d ) a la lista de servicios sin asignar", s2.first);
                    S2.Print_Servicio(0);
                    aparcar(s2);
                    if (!sacar(main, entradaX, s1)) {
                        logSys(LOG_DEBUG, "No se ha podido eliminar el servicio principal %d", s1.first);
                        deshacerTodo();
                        continue;
                    }
                    Print_Mapa_ONIDs(Mapa_Servicios_Procesado);
                    if (!sacar(aux, entradaAux, s2)) {
                        logSys(LOG_DEBUG, "No se ha podido eliminar el servicio auxiliar %d", s2.first);
                        deshacerTodo();
                        continue;
                    }
                    if (!poner(aux, entradaAux, s1)) {
                        logSys(LOG_DEBUG, "No se ha podido añadir el servicio principal al módulo auxiliar %d", s1.first);
                        deshacerTodo();
                        continue;
                    }
                    logSys(LOG_DEBUG, "Eliminaremos el servicio %d de la lista de TSIDs ( %d )", s1.first, tsid);
                    if (!poner(main, entradaX, s2)) {
                        logSys(LOG_DEBUG, "No se ha podido añadir el servicio auxiliar al módulo principal %d", s2.first);
                        deshacerTodo();
                        continue;
                    }
                    logSys(LOG_DEBUG, "Eliminaremos el servicio %d de la lista de TSIDs ( %d )", s2.first, tsid);
                    logSys(LOG_DEBUG, " Intentaremos añadir el servicio ORIGINAL que queriamos añadir al módulo principal");
                    pausar(1);
                    if (!poner(main, entradaOut, {sout->idService, sout})) {
                        logSys(LOG_DEBUG, "No se ha podido añadir el servicio ORIGINAL al módulo principal %d", sout->idService);
                        deshacerTodo();
                        continue;
                    }
                    logSys(LOG_DEBUG, "Eliminaremos el servicio ORIGINAL %d de la lista de TSIDs ( %d )",
                           sout->idService, tsid);
                    // Stream T, and its network with it, leave the pool when the placed service
                    // was the last; the result is only logged.
                    logSys(LOG_DEBUG, "clear = %d", Clear_ONID_TSID(onid, tsid));
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace vornal
