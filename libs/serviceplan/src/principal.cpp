// The best-of-four driver, clone placement, the result report, load balancing and module swap.
#include <syslog.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "serviceplan/recalculo.h"

namespace vornal {

namespace {

// Banner text per recalculation option, indexed by the option number 1 to 4 that the driver loop
// uses; slot 0 is an empty placeholder so the indices line up and is never read by that loop.
const char* const NOMBRE_OPCION[] = {
    "",
    "BEGIN OPTION: MAX ----------------------------------------------------->",
    "BEGIN OPTION: MAX MIN ------------------------------------------------->",
    "BEGIN OPTION: MIN ----------------------------------------------------->",
    "BEGIN OPTION: MIN MAX ------------------------------------------------->",
};

// Separator of 112 dashes that frames the per-option count comparison in the debug log.
const std::string GUIONES(112, '-');

// Logs a three-line debug banner: a rule made of 70 copies of the first character of relleno, the
// title with relleno twice on each side, then the rule again; relleno must hold at least one
// character.
void bloque(const char* relleno, const char* titulo) {
    const std::string linea(70, relleno[0]);
    logSys(LOG_DEBUG, "%s", linea.c_str());
    logSys(LOG_DEBUG, "%s%s %s %s%s", relleno, relleno, titulo, relleno, relleno);
    logSys(LOG_DEBUG, "%s", linea.c_str());
}

}  // namespace

// Returns 0 without recalculating when the controller MAC is empty or its model is 0. Otherwise it
// tries up to four options, keeps the one that leaves the fewest services unplaced, attaches
// cloned services to the kept layout, logs the report and returns 1.
int tRecalculo::Main_Recalculo() {
    const std::string macControlador = GetMACControlador();
    const uint16_t modeloControlador = GetModeloControlador();
    const int modo = GetRecursoCabecera();
    if (macControlador.empty() || modeloControlador == 0) {
        logSys(LOG_ERR, "ERROR, impossible to get the controller MAC or MODEL");
        return 0;
    }
    logSys(LOG_NOTICE, "**************** START Service Recalculation *******************");
    logSys(LOG_NOTICE, "HEADEND::: **************** START Service Recalculation *******************");
    const uint16_t total = num_servicios_original();
    logSys(LOG_NOTICE, "HEADEND::: **************** Recalculation: List of %d services *******************", total);
    pausar(1);
    logSys(LOG_DEBUG, "**************** START Recalculo Servicios *******************");
    logSys(LOG_DEBUG, "Controller MAC %s, MODEL %i", macControlador.c_str(), modeloControlador);
    Print_Mapa_ONIDs();

    // A countFinal of -1 marks that no option has been stored yet, and an opcionGuardada of 0
    // means none was kept.
    int countFinal = -1;
    int opcionGuardada = 0;
    // Every option starts again from the original module and service maps, so no option sees the
    // changes an earlier option made.
    for (int opcion = 1; opcion <= 4; ++opcion) {
        pausar(1);
        logSys(LOG_DEBUG, "**************** Continue Recalculo Servicios *******************");
        Mapa_ModulosCabecera_Proceso = Mapa_ModulosCabecera_Original;
        Mapa_Servicios_Procesado = Mapa_Servicios_Original;
        pausar(1);
        logSys(LOG_DEBUG, "%s", NOMBRE_OPCION[opcion]);
        RecalculationAlgorithm(static_cast<char>(opcion), modo);

        // Services still in Mapa_Servicios_Procesado after the algorithm are the ones it could not
        // place; the report later prints the stored map as unassigned and discarded, so
        // countProceso is the option's penalty and is 0 when the map is empty.
        int countProceso = 0;
        const bool vacio = Mapa_Servicios_Procesado.empty();
        if (!vacio) {
            pausar(1);
            logSys(LOG_DEBUG, "Mapa_Servicios_Procesado NOT EMPTY");
            countProceso = num_servicios_procesado();
        } else {
            logSys(LOG_DEBUG, "END OPTION  <----------------------------------------------------->");
            pausar(5);
        }
        pausar(1);
        logSys(LOG_DEBUG, "%s", GUIONES.c_str());
        logSys(LOG_DEBUG, " ");
        logSys(LOG_DEBUG, "%s", GUIONES.c_str());
        logSys(LOG_DEBUG, " (count_servicios_proceso (%d) < count_servicios_final (%d))", countProceso, countFinal);
        logSys(LOG_DEBUG, "%s", GUIONES.c_str());
        logSys(LOG_DEBUG, " ");
        logSys(LOG_DEBUG, "%s", GUIONES.c_str());

        // Only the first result or a strictly lower count replaces the stored layout, so ties keep
        // the earlier option. Example: counts 3, 1, 1 for options 1 to 3 keep option 2 with
        // countFinal 1.
        if (countFinal == -1 || countProceso < countFinal) {
            pausar(1);
            logSys(LOG_DEBUG, "Si hemos encontrado una opción mejor, o es la primera vez que entramos");
            // The working maps are moved into the final ones and then cleared, so they are
            // definitely empty rather than in a moved-from state; the next option overwrites them
            // from the originals anyway.
            Mapa_ModulosCabecera_Final = std::move(Mapa_ModulosCabecera_Proceso);
            Mapa_Servicios_Final = std::move(Mapa_Servicios_Procesado);
            Mapa_ModulosCabecera_Proceso.clear();
            Mapa_Servicios_Procesado.clear();
            opcionGuardada = opcion;
            countFinal = countProceso;
        } else if (countProceso == countFinal) {
            pausar(1);
            logSys(LOG_DEBUG, "Si el recalculo deja fuera el mismo número de servicios");
            if (!Mapa_ModulosCabecera_Final.empty()) {
                pausar(1);
                logSys(LOG_DEBUG, "Y si anteriormente tenemos guardada una configuración. Tamaño %zu",
                       Mapa_ModulosCabecera_Final.size());
            }
        } else {
            pausar(1);
            logSys(LOG_DEBUG, "Esta opción es peor que la que tenemos guardada, liberamos memoria y seguimos.");
            Mapa_ModulosCabecera_Proceso.clear();
            Mapa_Servicios_Procesado.clear();
        }
        // An empty result means zero unplaced services, which no later option can beat, so the
        // loop stops. That result was always stored above, because an earlier zero would already
        // have ended the loop.
        if (vacio) break;
    }

    Print_MapaServiciosClonados();
    logSys(LOG_DEBUG, "Una vez que hemos terminado de reordenar todo, se hora de transferir todos los Servicios Clonados a las salidas lógicas de los módulos donde se haya insertado su Servicio Padre");
    // erase returns the next iterator, so clones placed in the final layout leave
    // ServiciosClonados and those that could not be placed stay in the list.
    for (auto clon = ServiciosClonados.begin(); clon != ServiciosClonados.end();) {
        if (Try_to_Insert_Cloned_Service(clon) == 1) clon = ServiciosClonados.erase(clon);
        else ++clon;
    }

    pausar(2);
    bloque("=", "PRINT MAPA SERVICIOS SIN ASIGNAR EN LA SALIDA");
    Print_Mapa_ONIDs(Mapa_Servicios_Final);
    bloque("=", "END PRINT MAPA SERVICIOS SIN ASIGNAR EN LA SALIDA");
    pausar(2);
    Print_MapaServiciosClonados();
    logSys(LOG_DEBUG, "$$$$$$$$$$$$$$$$$$$$ OPCION UTILIZADA: %d $$$$$$$$$$$$$$$$$$$$", opcionGuardada);
    bloque("_", "PRINT MAPA MODULOS SALIDA");
    pausar(2);
    Print_Mapa_Modulos(Mapa_ModulosCabecera_Final);
    bloque("_", "END PRINT MAPA MODULOS SALIDA");

    logSys(LOG_NOTICE, "**************** END Service Recalculation *******************");
    // Configured count is the original total minus the kept option's unplaced count. Example:
    // total 40 and countFinal 3 log 37 configured and 3 discarded.
    logSys(LOG_NOTICE, "HEADEND::: **************** Recalculation: %d services correctly configured *******************",
           total - countFinal);
    logSys(LOG_NOTICE, "HEADEND::: **************** Recalculation: %d services discarted *******************", countFinal);
    logSys(LOG_NOTICE, "HEADEND::: **************** END Service Recalculation *******************");
    logSys(LOG_NOTICE, "--------------------- RESULTS ------------------------------");
    Print_Resultado(Mapa_ModulosCabecera_Final);
    Print_Descartados(Mapa_Servicios_Final);
    logSys(LOG_NOTICE, "------------------- END RESULTS ----------------------------");
    return 1;
}

// The parent is the service of the clone's stream whose SID is the clone's
// Parent_SID (the SID both filing paths record); the clone joins its input
// and its output.
int tRecalculo::Try_to_Insert_Cloned_Service(tListaServicios::iterator clon) {
    // Searches every module of the final layout for an input on the clone's ONID and TSID, then a
    // service there with the clone's Parent_SID, then an output of that same module that holds
    // that exact parent pointer; the first match takes the clone.
    const tServicioPtr c = *clon;
    for (auto& m : Mapa_ModulosCabecera_Final) {
        tRec_Modulo& modulo = m.second;
        for (auto& e : modulo.mapEntradas) {
            tRec_Entrada& entrada = e.second;
            if (entrada.ONID != c->ONID || entrada.TSID != c->TSID) continue;
            for (const auto& s : entrada.MapaServicios) {
                logSys(LOG_DEBUG, "SID a analizar:%d, Parent_SID que buscamos: %d", s.second->SID, c->Parent_SID);
                // Comparing pointers skips the clone itself if it already sits in the input, so
                // the clone can never be taken as its own parent.
                if (s.second == c || s.second->SID != c->Parent_SID) continue;
                logSys(LOG_DEBUG, "Encontrado el Servicio Padre: %d en la Entrada", s.second->SID);
                for (auto& o : modulo.mapSalidas) {
                    tRec_Salida& salida = o.second;
                    bool tienePadre = false;
                    for (const auto& so : salida.MapaServicios)
                        if (so.second == s.second) tienePadre = true;
                    if (!tienePadre) continue;
                    logSys(LOG_DEBUG, "Encontrado el Servicio Padre: %d en la Salida", s.second->SID);
                    // A clone with nonzero transcoding uses one slot of the module's clone
                    // transcoding quota. Once Clon_Transcoding reaches Clon_MAX_Transcoding, every
                    // output of that module is skipped and the search goes on to other inputs and
                    // modules.
                    if (c->transcoding != 0) {
                        if (modulo.Clon_Transcoding >= modulo.Clon_MAX_Transcoding) continue;
                        ++modulo.Clon_Transcoding;
                    }
                    // Both maps are keyed by idService, and emplace leaves an existing entry with
                    // that key in place; the call still reports success.
                    entrada.MapaServicios.emplace(c->idService, c);
                    salida.MapaServicios.emplace(c->idService, c);
                    return 1;
                }
            }
        }
    }
    // 0 tells the driver to keep the clone in ServiciosClonados.
    return 0;
}

// ------------------------------------------------------------ result report

void tRecalculo::Print_Resultado(const tMapaModulos& modulos) const {
    // Report lines start with "@" and are logged at notice level, the same as the run summary.
    logSys(LOG_NOTICE, "@ SAT MODULES:");
    logSys(LOG_NOTICE, "@ -----------------------------------------");
    for (const auto& m : modulos) {
        logSys(LOG_NOTICE, "@ MAC: %s ", m.first.c_str());
        Print_Transponders_Resultado(m.second);
    }
}

// Lists each input of one module by ONID and TSID with the services assigned to it.
void tRecalculo::Print_Transponders_Resultado(const tRec_Modulo& modulo) const {
    logSys(LOG_NOTICE, "@ ----- TRANSPONDERS");
    logSys(LOG_NOTICE, "@ -----------------------------------------");
    for (const auto& e : modulo.mapEntradas) {
        logSys(LOG_NOTICE, "@ ---- ONID %d | TSID %d ", e.second.ONID, e.second.TSID);
        logSys(LOG_NOTICE, "@ ----------------------------------");
        Print_Servicios_Resultado(e.second.MapaServicios);
    }
}

// Prints a single name when the input and output names match, and "input --> output" when the
// service is renamed.
void tRecalculo::Print_Servicios_Resultado(const tMapaServicios& servicios) const {
    for (const auto& s : servicios) {
        const tRec_Servicio& srv = *s.second;
        if (srv.NombreEntrada == srv.NombreSalida)
            logSys(LOG_NOTICE, "@ --------- Name : %s", srv.NombreEntrada.c_str());
        else
            logSys(LOG_NOTICE, "@ --------- Name : %s --> %s", srv.NombreEntrada.c_str(), srv.NombreSalida.c_str());
    }
}

// Walks the ONID map, then each TSID under it, and lists the services left there, which are the
// services no option could place.
void tRecalculo::Print_Descartados(const tMapaONIDs& red) const {
    logSys(LOG_NOTICE, "@");
    logSys(LOG_NOTICE, "@");
    logSys(LOG_NOTICE, "@ DISCARDED SERVICES:");
    for (const auto& onid : red) {
        for (const auto& tsid : onid.second.MapRec_TSIDs) {
            logSys(LOG_NOTICE, "@ ---- ONID %d | TSID %d ", onid.first, tsid.first);
            logSys(LOG_NOTICE, "@ ----------------------------------");
            Print_Servicios_Resultado(tsid.second.MapRec_Services);
        }
    }
}

// ---------------------------------------------------- balance and swap

int tRecalculo::Load_Balance(tMapaModulos& modulos) {
    // Balances the service counts of each module's outputs pair by pair. Each output is compared
    // with every later one, and services move from the first entry of the fuller map until the two
    // differ by at most one. The method always returns 1.
    logSys(LOG_DEBUG, "Load_Balance....");
    for (auto& m : modulos) {
        logSys(LOG_DEBUG, "---- Evaluando MAC: %s .... num salidas %zu", m.first.c_str(), m.second.mapSalidas.size());
        for (auto a = m.second.mapSalidas.begin(); a != m.second.mapSalidas.end(); ++a) {
            tRec_Salida& actual = a->second;
            logSys(LOG_DEBUG, "-------- Evaluando Salida Actual: %u ....", a->first);
            logSys(LOG_DEBUG, "----------- NumServicios Salida Actual : %zu ....", actual.MapaServicios.size());
            for (auto b = std::next(a); b != m.second.mapSalidas.end(); ++b) {
                tRec_Salida& siguiente = b->second;
                // Only the later output's maximum bitrate is checked: a later output with
                // BitRateMax 0 is never balanced against, while the earlier output is not checked.
                if (siguiente.BitRateMax == 0) continue;
                logSys(LOG_DEBUG, "--------*** Evaluando Salida Siguiente: %u ....", b->first);
                logSys(LOG_DEBUG, "-----------*** NumServicios Salida Siguiente : %zu ....", siguiente.MapaServicios.size());
                // Example: actual holds 1 and siguiente holds 5, so two moves leave 3 and 3. The
                // loop ends only if each add and delete changes the map size by one.
                while (siguiente.MapaServicios.size() > actual.MapaServicios.size() + 1) {
                    const tServicioPtr s = siguiente.MapaServicios.begin()->second;
                    logSys(LOG_DEBUG, "-----------*** Movemos un servicio de itSalidaSiguiente a itSalidaActual ");
                    actual.addServicioALaSalida(s);
                    siguiente.DeleteServicioALaSalida(s);
                }
                while (actual.MapaServicios.size() > siguiente.MapaServicios.size() + 1) {
                    const tServicioPtr s = actual.MapaServicios.begin()->second;
                    logSys(LOG_DEBUG, "-----------*** Movemos un servicio de itSalidaActual a itSalidaSiguiente ");
                    siguiente.addServicioALaSalida(s);
                    actual.DeleteServicioALaSalida(s);
                }
            }
        }
    }
    return 1;
}

// Exchanges the contents of two modules of the same kind.  Every output must
// find its counterpart (an output of the other module with the same maximum
// bitrate) before anything changes, so a refused swap leaves both modules as
// they were.
int tRecalculo::swapModulos(tRec_Modulo& A, tRec_Modulo& B) {
    // Swapping needs the same model, the same numbers of inputs and outputs, and the same
    // PIDsModuloMax.
    logSys(LOG_DEBUG, "SWAP: Primero tenemos que comprobar que son el mismo modelo y tienes las mismas entradas y salidas");
    if (A.Modelo != B.Modelo || A.mapEntradas.size() != B.mapEntradas.size() ||
        A.mapSalidas.size() != B.mapSalidas.size() || A.PIDsModuloMax != B.PIDsModuloMax) {
        logSys(LOG_DEBUG, "SWAP: ERROR_MODULOS_NO_COMPATIBLES ");
        return ERROR_MODULOS_NO_COMPATIBLES;
    }
    // For each output of one module, the first unused output of the other with an equal maximum.
    auto emparejar = [](const tRec_Modulo& destino, const tRec_Modulo& origen,
                        std::vector<const tRec_Salida*>& pareja) {
        // Greedy pairing: each output of destino, in map order, takes the first unused output of
        // origen with an equal BitRateMax. pareja[k] then belongs to destino's k-th output.
        // Example: A with maxima 10 and 20 paired against B with 20 and 10 gives B's second and
        // then first output.
        std::vector<bool> usada(origen.mapSalidas.size(), false);
        for (const auto& d : destino.mapSalidas) {
            const tRec_Salida* encontrada = nullptr;
            size_t i = 0;
            for (auto o = origen.mapSalidas.begin(); o != origen.mapSalidas.end(); ++o, ++i) {
                if (!usada[i] && o->second.BitRateMax == d.second.BitRateMax) {
                    usada[i] = true;
                    encontrada = &o->second;
                    break;
                }
            }
            if (encontrada == nullptr) return false;
            pareja.push_back(encontrada);
        }
        return true;
    };
    // Snapshots are needed because A is overwritten before B is filled from A's old contents; the
    // pairing pointers point into the snapshots, so they stay valid while A and B change.
    const tRec_Modulo copiaA(A), copiaB(B);
    std::vector<const tRec_Salida*> paraA, paraB;
    // Both directions are paired before any write, so a refusal leaves A and B exactly as they
    // were.
    if (!emparejar(A, copiaB, paraA) || !emparejar(B, copiaA, paraB)) {
        logSys(LOG_DEBUG, "SWAP: ERROR_MODULOS_NO_COMPATIBLES");
        return ERROR_MODULOS_NO_COMPATIBLES;
    }
    auto copiar = [](tRec_Modulo& destino, const tRec_Modulo& origen,
                     const std::vector<const tRec_Salida*>& pareja) {
        // The PID fields come from the other module. Inputs are matched by key, and an input key
        // missing from the other module gets ONID 0, TSID 0 and no services, since equal counts do
        // not mean equal keys.
        destino.PIDsModulo = origen.PIDsModulo;
        destino.PIDsModuloMax = origen.PIDsModuloMax;
        for (auto& e : destino.mapEntradas) {
            auto o = origen.mapEntradas.find(e.first);
            if (o == origen.mapEntradas.end()) {
                e.second.ONID = 0;
                e.second.TSID = 0;
                e.second.MapaServicios.clear();
                continue;
            }
            e.second.ONID = o->second.ONID;
            e.second.TSID = o->second.TSID;
            e.second.MapaServicios = o->second.MapaServicios;
        }
        size_t i = 0;
        // Each output keeps its own key and BitRateMax and takes only the current bitrate,
        // services and service count of its paired output.
        for (auto& s : destino.mapSalidas) {
            s.second.BitRateActual = pareja[i]->BitRateActual;
            s.second.MapaServicios = pareja[i]->MapaServicios;
            s.second.NumServicios = pareja[i]->NumServicios;
            ++i;
        }
    };
    copiar(A, copiaB, paraA);
    logSys(LOG_DEBUG, "SWAP: finalmente copiamos de modulo aux a modulo 2");
    copiar(B, copiaA, paraB);
    logSys(LOG_DEBUG, "SWAP: Hacemos clear de los maps del modulo_aux para que no nos borre los servicios, ya que son punteros y el destructor los liberaria");
    logSys(LOG_DEBUG, "SWAP: RETURN_OK");
    return 1;
}

}  // namespace vornal
