// SDT sections made by libdvbpsi's own generator, and an output's SDT read
// back through libdvbpsi's decoder, for the tests of the outputs' SDTs.
#ifndef CONTROLADOR_TESTS_SDT_FIXTURE_H
#define CONTROLADOR_TESTS_SDT_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

// Brings dvbpsi.h and descriptor.h, which may be included only once.
#include "si_psi_support.h"

#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>

namespace ctltest {

struct ServicioSdt {
    uint16_t sid;
    std::string nombre;
};

// The sections of one SDT (table id 0x42 or 0x46) as libdvbpsi generates
// them, each with its CRC, back to back.
inline std::vector<char> seccionesSdt(uint8_t tablaId, uint16_t tsid, uint16_t onid, uint8_t version,
                                      const std::vector<ServicioSdt>& servicios) {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_sdt_t sdt;
    dvbpsi_sdt_init(&sdt, tablaId, tsid, version, true, onid);
    for (const auto& s : servicios) {
        dvbpsi_sdt_service_t* svc = dvbpsi_sdt_service_add(&sdt, s.sid, false, false, 4, false);
        const std::string proveedor = "P";
        std::vector<uint8_t> d{0x01, static_cast<uint8_t>(proveedor.size())};
        d.insert(d.end(), proveedor.begin(), proveedor.end());
        d.push_back(static_cast<uint8_t>(s.nombre.size()));
        d.insert(d.end(), s.nombre.begin(), s.nombre.end());
        dvbpsi_sdt_service_descriptor_add(svc, 0x48, static_cast<uint8_t>(d.size()), d.data());
    }
    dvbpsi_psi_section_t* secciones = dvbpsi_sdt_sections_generate(h, &sdt);
    std::vector<char> out;
    for (dvbpsi_psi_section_t* p = secciones; p != nullptr; p = p->p_next) {
        // The generator writes every SDT as actual; libdvbpsi rebuilds the
        // header and CRC for another table id.
        if (p->i_table_id != tablaId) {
            p->i_table_id = tablaId;
            dvbpsi_BuildPSISection(h, p);
        }
        out.insert(out.end(), p->p_data, p->p_data + p->i_length + 3);
    }
    dvbpsi_DeletePSISections(secciones);
    dvbpsi_sdt_empty(&sdt);
    dvbpsi_delete(h);
    return out;
}

// Service type, provider and name of a service descriptor (tag 0x48), the
// texts without the character-set selector they may begin with.
struct DescripcionServicio {
    int tipo = -1;
    std::string proveedor, nombre;
};

inline DescripcionServicio descripcion(const sitest::SdtService& s) {
    DescripcionServicio r;
    for (const auto& d : s.descriptors) {
        if (d.tag != 0x48 || d.data.size() < 3) continue;
        r.tipo = d.data[0];
        size_t lp = d.data[1];
        r.proveedor.assign(d.data.begin() + 2, d.data.begin() + 2 + static_cast<long>(lp));
        size_t ln = d.data[2 + lp];
        r.nombre.assign(d.data.begin() + 3 + static_cast<long>(lp), d.data.begin() + 3 + static_cast<long>(lp + ln));
    }
    for (std::string* t : {&r.proveedor, &r.nombre})
        if (!t->empty() && static_cast<uint8_t>((*t)[0]) < 0x20) t->erase(0, 1);
    return r;
}

}  // namespace ctltest

#endif
