// A seeded synthetic headend for the service plan: modules, output bitrates, services, clones and PIDs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "serviceplan/recalculo.h"

namespace vornal {
namespace sintetica {

struct Forma {
    unsigned modulos = 10;
    unsigned entradas = 4;
    unsigned salidas = 4;
    uint32_t bitrateMin = 31670;  // per output, in the caller's unit (kbit/s)
    uint32_t bitrateMax = 31670;
    uint16_t pidsMin = 256;       // descrambling PIDs per module
    uint16_t pidsMax = 256;
    unsigned servicios = 500;
    unsigned flujos = 50;
    unsigned redes = 5;
    unsigned pctHD = 25;
    unsigned pctCifrados = 30;
    unsigned pctTranscodificados = 4;
    unsigned pctClones = 5;          // clones naming their parent (Parent_SID) under its key
    unsigned pctDuplicados = 0;      // filed under a parent's key (clone by key)
    unsigned pctClaveRepetida = 0;   // key of a service of another stream
    unsigned pctClaveCero = 0;       // key 0 (found by its OSID)
    unsigned pctModeloRechazado = 0; // modules of a model the plan refuses
    uint16_t transcodificadores = 0; // SD/HD/clone transcoder maxima set on every module
};

struct Cabecera {
    std::vector<tServicioPtr> ordinarios;  // as filed in ListaServicios
    std::vector<tServicioPtr> clones;      // as filed in ServiciosClonados
    unsigned pids = 0;                     // PIDs handed over
};

inline std::string mac(unsigned n) {
    char texto[32];
    std::snprintf(texto, sizeof texto, "00:1A:2B:3C:%02X:%02X", (n >> 8) & 0xFF, n & 0xFF);
    return texto;
}

// Files a headend of that shape into the allocation; the first module is the controller.
inline Cabecera rellenar(tRecalculo& r, const Forma& f, std::mt19937& rng) {
    auto azar = [&rng](uint32_t a, uint32_t b) { return std::uniform_int_distribution<uint32_t>(a, b)(rng); };
    auto pct = [&](unsigned p) { return azar(1, 100) <= p; };

    for (unsigned m = 0; m < f.modulos; ++m) {
        const uint16_t modelo = pct(f.pctModeloRechazado) ? 7 : 3;
        r.addModulo(mac(m + 1), modelo, static_cast<uint16_t>(f.entradas), static_cast<uint16_t>(f.salidas),
                    static_cast<uint16_t>(azar(f.pidsMin, f.pidsMax)), m == 0);
        for (unsigned s = 1; s <= f.salidas; ++s)
            r.configurarSalida(mac(m + 1), static_cast<uint16_t>(s), azar(f.bitrateMin, f.bitrateMax));
        tRec_Modulo& modulo = r.Mapa_ModulosCabecera_Original.at(mac(m + 1));
        modulo.SD_MAX_Transcoding = modulo.HD_MAX_Transcoding = modulo.Clon_MAX_Transcoding = f.transcodificadores;
    }

    // Streams (ONID, TSID), distinct.
    std::vector<std::pair<uint16_t, uint16_t>> flujos;
    std::set<std::pair<uint16_t, uint16_t>> vistos;
    while (flujos.size() < std::max(1u, f.flujos)) {
        std::pair<uint16_t, uint16_t> p(static_cast<uint16_t>(azar(1, std::max(1u, f.redes))),
                                        static_cast<uint16_t>(azar(1, 2000)));
        if (vistos.insert(p).second) flujos.push_back(p);
    }

    Cabecera c;
    std::vector<tServicioPtr> archivados;
    int32_t siguienteClave = 1;
    uint16_t siguienteSid = 100;
    for (unsigned i = 0; i < f.servicios; ++i) {
        const auto flujo = flujos[azar(0, static_cast<uint32_t>(flujos.size() - 1))];
        const uint16_t sid = siguienteSid++;
        std::vector<tServicioPtr> mismoFlujo;
        for (const auto& a : archivados)
            if (a->ONID == flujo.first && a->TSID == flujo.second && a->Parent_SID == 0) mismoFlujo.push_back(a);
        tServicioPtr s;
        if (!mismoFlujo.empty() && pct(f.pctClones)) {
            const auto& padre = mismoFlujo[azar(0, static_cast<uint32_t>(mismoFlujo.size() - 1))];
            // Under its parent's key, so it is filed as a clone.
            s = std::make_shared<tRec_Servicio>(sid, sid, padre->idService, 1, 65535, 0, 1, padre->VideoFormat,
                                                padre->VideoFormat, "Clon " + std::to_string(sid),
                                                "Clon " + std::to_string(sid), padre->videoPeakBitRate, 0,
                                                static_cast<uint16_t>(pct(f.pctTranscodificados) ? 1 : 0),
                                                flujo.first, flujo.second, 2, padre->SID, flujo.first);
        } else {
            const bool hd = pct(f.pctHD);
            const bool cifrado = pct(f.pctCifrados);
            const bool transcodificado = pct(f.pctTranscodificados);
            const uint32_t pico = transcodificado ? 7000 : hd ? azar(7000, 12000) : azar(2500, 4500);
            const uint16_t pidsCA = cifrado ? static_cast<uint16_t>(azar(1, 2)) : 0;
            int32_t clave = siguienteClave++;
            if (!mismoFlujo.empty() && pct(f.pctDuplicados))
                clave = mismoFlujo[azar(0, static_cast<uint32_t>(mismoFlujo.size() - 1))]->idService;
            else if (!archivados.empty() && pct(f.pctClaveRepetida))
                clave = archivados[azar(0, static_cast<uint32_t>(archivados.size() - 1))]->idService;
            else if (pct(f.pctClaveCero))
                clave = 0;
            const std::string nombre = "Servicio " + std::to_string(sid);
            s = std::make_shared<tRec_Servicio>(
                sid, sid, clave, 1, 65535, cifrado ? 1 : 0, pidsCA, static_cast<uint16_t>(pidsCA + 2), pico,
                pico, 1, hd ? 4 : 1, hd ? 4 : 1, nombre, azar(0, 3) == 0 ? nombre + " (out)" : nombre, 0,
                transcodificado ? 1 : 0, flujo.first, flujo.second, cifrado ? 1 : 2, flujo.first);
        }
        const size_t antes = r.ServiciosClonados.size();
        if (r.addRec_Servicio(s) != 1) continue;
        if (r.ServiciosClonados.size() > antes) {
            c.clones.push_back(s);
        } else {
            c.ordinarios.push_back(s);
            archivados.push_back(s);
        }
        for (unsigned a = azar(0, 2); a > 0; --a) {
            ++c.pids;
            r.addRec_PID(std::make_unique<tRec_PID>(static_cast<int32_t>(c.pids), 3, 3, 0, "spa", 1, sid));
        }
    }
    return c;
}

}  // namespace sintetica
}  // namespace vornal
