// Builds the NIT of 12 outputs by 20 services once, with the logging configuration under $HEADEND_ROOT.
#include <headendcommon/si_nit.h>
#include <platform/log.h>

#include <cstdio>

int main() {
    unsigned long mask = 0;
    // Reads the logging configuration under the name si_nit_probe into mask before the NIT is
    // built, so its detail lines follow that configuration.
    configure_global_syslog(nullptr, "si_nit_probe", &mask, -1);
    vornal::tNIT nit("ESP", 0x3001, "Red", 1, 1, 0x40);
    for (uint16_t o = 0; o < 12; ++o) {
        vornal::datos_salidas out;
        // Outputs alternate between the two RF modes and sit 8000 apart, from 306000 up to 394000.
        out.ModoSalidaRF = o % 2;
        out.TSID = static_cast<uint16_t>(0x10 + o);
        out.ONID = 0x2174;
        out.Frecuencia = 306000u + 8000u * o;
        out.Constelacion = 2;
        out.Symbol_Rate = 6875;
        for (uint16_t s = 0; s < 20; ++s) {
            vornal::datos_servicios svc;
            svc.SID = static_cast<uint16_t>(0x100 * (o + 1) + s);
            svc.LCN = static_cast<uint16_t>(o * 20 + s + 1);
            svc.service_type = 1;
            out.servicios[svc.SID] = svc;
        }
        nit.salidas[out.TSID] = out;
    }
    nit.generarNIT();
    std::printf("%zu sections\n", nit.sections.size());
    // Exit 1 when no section was built, so a calling test fails on an empty NIT.
    return nit.sections.empty() ? 1 : 0;
}
