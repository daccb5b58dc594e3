// Builders, log capture, pause recorder and the soundness check shared by the service plan tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "serviceplan/recalculo.h"

namespace vornal {
namespace plantest {

// Test description of an ordinary service: its defaults give ONID 1, TSID 1, key 1 and peak 1000.
// servicio() derives the SID, output SID and both names from it when those fields are left at 0 or
// empty.
struct Srv {
    uint16_t onid = 1;
    uint16_t tsid = 1;
    int32_t id = 1;
    uint32_t peak = 1000;
    // A nonzero pids changes two flag arguments of the constructor; a maxPids below pids is raised
    // to pids.
    uint16_t pids = 0;
    uint16_t maxPids = 0;
    uint16_t transcoding = 0;
    uint16_t formato = 1;
    uint16_t sid = 0;   // 0: the id
    uint16_t osid = 0;  // 0: the sid
    std::string nombre;
    std::string nombreSalida;  // empty: the input name
};

// An ordinary service through the 21-argument constructor.
inline tServicioPtr servicio(const Srv& d) {
    // The SID defaults to the key cut to 16 bits, and the output SID defaults to the SID. For
    // example, id 7 with sid and osid at 0 gives SID 7 and output SID 7.
    const uint16_t sid = d.sid != 0 ? d.sid : static_cast<uint16_t>(d.id);
    const uint16_t osid = d.osid != 0 ? d.osid : sid;
    // The default name is "S" followed by the key (e.g. "S7"), and the output name falls back to
    // this name.
    const std::string nombre = d.nombre.empty() ? "S" + std::to_string(d.id) : d.nombre;
    // Only the sixth and twentieth arguments depend on pids: 0 and 2 when it is 0, otherwise 1 and
    // 1. The peak is passed twice and the ONID is passed twice.
    return std::make_shared<tRec_Servicio>(
        osid, sid, d.id, 1, 65535, d.pids != 0 ? 1 : 0, d.pids, std::max(d.maxPids, d.pids), d.peak,
        d.peak, 1, d.formato, d.formato, nombre, d.nombreSalida.empty() ? nombre : d.nombreSalida, 0,
        d.transcoding, d.onid, d.tsid, d.pids != 0 ? 1 : 2, d.onid);
}

// A clone through the 19-argument constructor, its parent's SID given.
inline tServicioPtr clon(uint16_t onid, uint16_t tsid, int32_t id, uint16_t sid, uint16_t parentSid,
                         uint16_t transcoding = 0) {
    // The one SID fills both SID arguments and "C" plus the key fills both names. parentSid is
    // what comprobar later matches against the SID of a non-clone service sharing the clone's
    // input and output.
    return std::make_shared<tRec_Servicio>(sid, sid, id, 1, 65535, 0, 1, 1, 1, "C" + std::to_string(id),
                                           "C" + std::to_string(id), 3000, 0, transcoding, onid, tsid,
                                           2, parentSid, onid);
}

// Every line logged while it lives.
class Captura {
public:
    // Hooks every logged line, with its priority, into lineas for as long as this object lives;
    // the destructor installs an empty function. Copying is deleted because the hook captures this
    // object's address.
    Captura() {
        setLogCapture([this](int prioridad, const std::string& linea) { lineas.emplace_back(prioridad, linea); });
    }
    ~Captura() { setLogCapture({}); }
    Captura(const Captura&) = delete;
    Captura& operator=(const Captura&) = delete;

    // Lines logged at exactly that priority, in the order they were logged.
    std::vector<std::string> en(int prioridad) const {
        std::vector<std::string> r;
        for (const auto& l : lineas)
            if (l.first == prioridad) r.push_back(l.second);
        return r;
    }
    // Counts lines that contain the text anywhere, so a line holding the text twice still counts
    // once.
    size_t cuenta(const std::string& texto) const {
        size_t n = 0;
        for (const auto& l : lineas)
            if (l.second.find(texto) != std::string::npos) ++n;
        return n;
    }
    bool hay(const std::string& texto) const { return cuenta(texto) != 0; }

    // Pairs of priority and text, in logging order.
    std::vector<std::pair<int, std::string>> lineas;
};

// Records the pauses instead of sleeping.
struct Pausas {
    // Each requested pause, in call order.
    std::vector<unsigned int> segundos;
    // The callback captures this, so the Pausas must outlive any tRecalculo that was given it.
    tRecalculo::tPausa funcion() {
        return [this](unsigned int s) { segundos.push_back(s); };
    }
    unsigned int total() const {
        unsigned int t = 0;
        for (unsigned int s : segundos) t += s;
        return t;
    }
};

// Services across every ONID and TSID. For example, one ONID whose TSIDs 1 and 2 hold 3 and 2
// services gives 5.
inline size_t contarRed(const tMapaONIDs& red) {
    size_t n = 0;
    for (const auto& o : red)
        for (const auto& t : o.second.MapRec_TSIDs) n += t.second.MapRec_Services.size();
    return n;
}

// Matches by shared-pointer identity, not by key, so one service filed under two keys counts 2.
inline size_t cuantas(const tMapaServicios& mapa, const tServicioPtr& s) {
    size_t n = 0;
    for (const auto& e : mapa)
        if (e.second == s) ++n;
    return n;
}

// Checks a set of modules and the pool against the services filed: every
// ordinary service on exactly one output, held by an input of that module
// tuned to its stream, or in the pool; limits kept; counters consistent;
// clones beside their parent or still listed.  Returns the faults found.
inline std::vector<std::string> comprobar(const tMapaModulos& modulos, const tMapaONIDs& pool,
                                          const std::vector<tServicioPtr>& ordinarios,
                                          const std::vector<tServicioPtr>& clones,
                                          const tListaServicios& clonesSinColocar) {
    std::vector<std::string> fallos;
    auto fallo = [&](const std::string& t) { fallos.push_back(t); };
    // Clones are recognised by address and left out of every bitrate, PID and service-count total
    // below.
    std::set<const tRec_Servicio*> esClon;
    for (const auto& c : clones) esClon.insert(c.get());

    for (const auto& m : modulos) {
        const tRec_Modulo& mod = m.second;
        // PIDs are summed over all outputs of the module and compared once with the module's own
        // counter and limit.
        uint32_t pids = 0;
        for (const auto& o : mod.mapSalidas) {
            const tRec_Salida& s = o.second;
            uint64_t bitrate = 0;
            uint32_t num = 0;
            for (const auto& e : s.MapaServicios) {
                if (esClon.count(e.second.get())) continue;
                bitrate += e.second->peakBitRate;
                pids += e.second->number_PIDs_CA;
                ++num;
            }
            // The counters must equal the sums exactly. For example, two non-clone services of
            // peak 1000 require BitRateActual 2000 and NumServicios 2.
            if (bitrate != s.BitRateActual) fallo(m.first + ": BitRateActual differs from its services");
            if (bitrate > s.BitRateMax) fallo(m.first + ": output over its bitrate");
            if (num != s.NumServicios) fallo(m.first + ": NumServicios differs from its services");
            if (num > s.NumServiciosMax) fallo(m.first + ": output over its service limit");
        }
        if (pids != mod.PIDsModulo) fallo(m.first + ": PIDsModulo differs from its services");
        if (pids > mod.PIDsModuloMax) fallo(m.first + ": module over its PID limit");
        // Each service held by an input must belong to that input's ONID and TSID.
        for (const auto& e : mod.mapEntradas) {
            for (const auto& s : e.second.MapaServicios) {
                if (s.second->ONID != e.second.ONID || s.second->TSID != e.second.TSID) {
                    std::ostringstream t;
                    t << m.first << " input " << e.first << " (" << e.second.ONID << "," << e.second.TSID
                      << ") holds service " << s.first << " of (" << s.second->ONID << "," << s.second->TSID << ")";
                    fallo(t.str());
                }
            }
        }
    }

    // Counts how often s appears across all outputs and all inputs of every module. modulo ends as
    // the last module whose outputs hold s, which identifies the module only when salidas is 1.
    auto ubicar = [&](const tServicioPtr& s, const tRec_Modulo*& modulo, size_t& salidas, size_t& entradas) {
        salidas = entradas = 0;
        modulo = nullptr;
        for (const auto& m : modulos) {
            for (const auto& o : m.second.mapSalidas) {
                const size_t n = cuantas(o.second.MapaServicios, s);
                if (n) modulo = &m.second;
                salidas += n;
            }
            for (const auto& e : m.second.mapEntradas) entradas += cuantas(e.second.MapaServicios, s);
        }
    };
    auto enEntradaDe = [](const tRec_Modulo& m, const tServicioPtr& s) {
        for (const auto& e : m.mapEntradas)
            if (cuantas(e.second.MapaServicios, s)) return true;
        return false;
    };
    // Only two states pass: exactly one output, one input and no pool entry, with the input in the
    // output's module; or absent from every module and filed once in the pool.
    for (const auto& s : ordinarios) {
        const tRec_Modulo* modulo = nullptr;
        size_t salidas = 0, entradas = 0;
        ubicar(s, modulo, salidas, entradas);
        size_t enPool = 0;
        // The pool is searched only under the service's own ONID, across all of its TSIDs.
        auto o = pool.find(s->ONID);
        if (o != pool.end()) {
            for (const auto& t : o->second.MapRec_TSIDs) enPool += cuantas(t.second.MapRec_Services, s);
        }
        const std::string nombre = "service " + std::to_string(s->idService) + " of (" +
                                   std::to_string(s->ONID) + "," + std::to_string(s->TSID) + ")";
        if (salidas == 1 && entradas == 1 && enPool == 0) {
            // modulo is non-null here because salidas is 1.
            if (!enEntradaDe(*modulo, s)) fallo(nombre + ": on an output, held by another module's input");
        } else if (!(salidas == 0 && entradas == 0 && enPool == 1)) {
            fallo(nombre + ": on " + std::to_string(salidas) + " outputs, " + std::to_string(entradas) +
                  " inputs, " + std::to_string(enPool) + " times in the pool");
        }
    }
    for (const auto& c : clones) {
        const tRec_Modulo* modulo = nullptr;
        size_t salidas = 0, entradas = 0;
        ubicar(c, modulo, salidas, entradas);
        // Listing is checked by pointer. A listed clone must appear on no input or output; an
        // unlisted one must appear exactly once on each.
        const bool listado = std::find(clonesSinColocar.begin(), clonesSinColocar.end(), c) != clonesSinColocar.end();
        const std::string nombre = "clone " + std::to_string(c->idService);
        if (listado) {
            if (salidas || entradas) fallo(nombre + ": placed and still listed");
            continue;
        }
        if (salidas != 1 || entradas != 1) {
            fallo(nombre + ": not listed and not placed once");
            continue;
        }
        // Its parent shares its input and its output.
        bool conPadre = false;
        // On the input that holds the clone, a parent is a non-clone service whose SID equals the
        // clone's Parent_SID and that shares one of the module's outputs with the clone.
        for (const auto& e : modulo->mapEntradas) {
            if (!cuantas(e.second.MapaServicios, c)) continue;
            for (const auto& p : e.second.MapaServicios) {
                if (p.second == c || p.second->SID != c->Parent_SID || esClon.count(p.second.get())) continue;
                for (const auto& o : modulo->mapSalidas)
                    if (cuantas(o.second.MapaServicios, c) && cuantas(o.second.MapaServicios, p.second)) conPadre = true;
            }
        }
        if (!conPadre) fallo(nombre + ": not beside its parent");
    }
    return fallos;
}

}  // namespace plantest
}  // namespace vornal

namespace vornal {
namespace plantest {

// A model-3 module filed in the allocation and copied into the working
// modules; the first module filed is the controller.
inline tRec_Modulo& moduloTrabajo(tRecalculo& r, const std::string& mac, uint16_t entradas, uint16_t salidas,
                                  uint32_t bitrate, uint16_t pids = 256) {
    // Model 3 and the PID limit are filed in the allocation's original map. Every output from 1 to
    // salidas is then configured with the same bitrate before the module is assigned into the
    // working map, so the working copy includes those outputs.
    r.addModulo(mac, 3, entradas, salidas, pids, r.Mapa_ModulosCabecera_Original.empty());
    for (uint16_t s = 1; s <= salidas; ++s) r.configurarSalida(mac, s, bitrate);
    r.Mapa_ModulosCabecera_Proceso[mac] = r.Mapa_ModulosCabecera_Original.at(mac);
    // The returned reference is into the working map, not the original.
    return r.Mapa_ModulosCabecera_Proceso.at(mac);
}

// Tunes the input to the service's stream and places the service through it.
inline bool colocar(tRecalculo& r, tRec_Modulo& m, uint16_t entrada, const tServicioPtr& s) {
    // at() throws if the module has no such input number.
    tRec_Entrada& e = m.mapEntradas.at(entrada);
    // The input is retuned to the service's stream even when the insertion that follows fails.
    e.ONID = s->ONID;
    e.TSID = s->TSID;
    // The service is handed over keyed by its idService, and only a return of 1 counts as placed.
    return r.Try_to_Insert_Service_Input_Output(m, e, {s->idService, s}) == 1;
}

// Creates the ONID and TSID entries on demand, each built from its own number, then files the
// service under idService. emplace leaves an existing entry with the same key unchanged.
inline void anadirRed(tMapaONIDs& red, const tServicioPtr& s) {
    red.try_emplace(s->ONID, s->ONID).first->second.MapRec_TSIDs.try_emplace(s->TSID, s->TSID)
        .first->second.MapRec_Services.emplace(s->idService, s);
}

// Keys in the map's iteration order.
inline std::vector<int32_t> claves(const tMapaServicios& mapa) {
    std::vector<int32_t> r;
    for (const auto& e : mapa) r.push_back(e.first);
    return r;
}

}  // namespace plantest
}  // namespace vornal
