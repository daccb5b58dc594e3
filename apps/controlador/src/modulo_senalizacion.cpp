// The module proxy's part of the network NIT, SDT and TOT: what it needs,
// what it adds to the network tables and the sends of the table files.
#include "modulo.h"

namespace vornal {

uint8_t tModulo::necesitaGenerarNIT() { return 0; }
void tModulo::limpiarFlagsNIT() {}
int tModulo::actualizarResumenNITEntradas(int) { return 0; }
void tModulo::fusionarNITEntradas(tNIT&) {}
void tModulo::buscarEntradaConNIT(uint16_t, uint16_t&, uint16_t&) {}
void tModulo::anadirSalidasNIT(tNIT&) {}
void tModulo::enviarNIT(const std::vector<char>&) {}
bool tModulo::necesitaGenerarSDT() { return false; }
uint8_t tModulo::generarSDT(uint16_t) { return 0; }
void tModulo::limpiarFlagsSDT() {}
void tModulo::anadirSDTOtherRed(std::map<uint16_t, std::vector<unsigned char>>&) {}
uint32_t tModulo::getTamanoSDTRed() { return 0; }
void tModulo::enviarSDT(const std::map<uint16_t, std::vector<unsigned char>>&) {}
void tModulo::setFlagGenerarSDTSalida(uint16_t, uint16_t) {}
void tModulo::enviarTOT(const std::vector<char>&) {}
int tModulo::leerTablaSIEntrada(uint16_t, uint16_t, std::vector<char>&, uint16_t, uint16_t, uint16_t) { return 0; }
int tModulo::enviarTablaSI(int, uint16_t, const std::vector<char>&) { return 0; }

}  // namespace vornal
