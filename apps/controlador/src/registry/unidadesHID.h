// The USB power-supply and amplifier units: one reading of a unit through
// the hiddev interface of its MCP2221 bridge.
#ifndef CONTROLADOR_UNIDADESHID_H
#define CONTROLADOR_UNIDADESHID_H

#include <cstdint>
#include <string>

namespace vornal {

// Model codes of the units (they share the number space of the modules).
const uint16_t MODELO_JVR_160 = 5;
const uint16_t MODELO_ZPW_140 = 6;
const uint16_t MODELO_JVR_T160 = 8;
// Model code of a unit or module not identified.
const uint16_t MODELO_DESCONOCIDO = 99;

// Bytes of one HID report of the bridge.
const int TAMANO_INFORME_HID = 64;

// What one reading gives.
struct tUnidadHID {
    uint16_t modelo = MODELO_DESCONOCIDO;
    std::string versionHW;
    std::string versionFW;
    std::string numeroSerie;
    uint32_t canalADC0 = 0;
    uint32_t canalADC1 = 0;
    uint32_t canalADC2 = 0;
};

// Sends buffer bytes 0 and 1 as the first two usages of every field of the
// output report; the usages written for the last field, or -1.
int escribirInformeHID(int fd, unsigned char* buffer);
// The low bytes of the input report's usages into buffer; the usages of the
// last field (at most 64), or -1.
int leerInformeHID(int fd, unsigned char* buffer);
// Reads the unit of the device file nombre (in "/dev/") into unidad: -1 on a
// failure, 1 when the model or the serial number changed, else 0.
int leerUnidadHID(const std::string& nombre, tUnidadHID& unidad);

}  // namespace vornal

#endif
