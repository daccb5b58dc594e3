// The module proxy's live state: what the module reports of its inputs,
// temperatures, CAMs and alarms, the input that gives the headend its time,
// and the FPGA image the module must run for its outputs.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <vector>

#include <zvkdb/RowOps.h>

#include "model/filas.h"
#include "model/globales.h"
#include "modulo.h"
#include <platform/reloj.h>

namespace vornal {

namespace {

// Timeout for the remote time read and for the FPGA image query and change.
const int TIMEOUT_COMANDO_MS = 4000;
// What the module is given to load a new FPGA image before it is spoken to
// again.
const std::chrono::milliseconds ESPERA_CAMBIO_FPGA{10000};

// Images a module may keep for the one it needs; conCAM always, sinCAM only
// on a model without CAM slots.
struct Compatibles {
    // The image value that getFPGASOCRequerido returns; each row of the table below has a
    // different one.
    uint32_t necesario;
    std::initializer_list<uint32_t> conCAM;
    std::initializer_list<uint32_t> sinCAM;
};
// Looked up by necesario only. An image missing from its row's lists, or a necesario with no row
// at all, is not compatible.
const Compatibles IMAGENES_COMPATIBLES[] = {
    {0x000, {0x000, 0x080, 0x081, 0x100, 0x207, 0x208}, {0x103, 0x200, 0x203, 0x204}},
    {0x001, {0x001, 0x082, 0x085, 0x086, 0x101, 0x209, 0x20A}, {0x201, 0x205, 0x206}},
    {0x002, {0x002, 0x102, 0x202}, {}},
    {0x100, {0x100, 0x207, 0x208}, {}},
    {0x101, {0x101, 0x209, 0x20A}, {}},
    {0x102, {0x102, 0x202}, {}},
    {0x200, {0x200, 0x203, 0x204, 0x207, 0x208}, {}},
    {0x201, {0x201, 0x205, 0x206, 0x209, 0x20A}, {}},
};

bool contiene(std::initializer_list<uint32_t> lista, uint32_t valor) {
    for (uint32_t v : lista)
        if (v == valor) return true;
    return false;
}

}  // namespace

// Stores the sync state, NIM mode and time validity of the input numbered numEntrada. Returns 0
// when the number is outside the 16-bit range or not in memory, so the caller retries later;
// returns 1 otherwise.
int tModulo::actualizarEstadoEntrada(int numEntrada, unsigned sync, unsigned modo, unsigned hora) {
    tEntradaMem* entrada =
        numEntrada >= 0 && numEntrada <= 0xFFFF ? entradas.getEntrada(static_cast<uint16_t>(numEntrada)) : nullptr;
    if (entrada == nullptr) {
        logMascara(MASCARA_INFO, LOG_WARNING, "No existe la entrada %i en memoria, reintentamos mas tarde", numEntrada);
        return 0;
    }
    // Unchanged values return early without any writes; new values are stored cut to 16 bits.
    if (sync == entrada->estadoSync && modo == entrada->modoNIM && (hora != 0) == entrada->horaValida) return 1;
    entrada->estadoSync = static_cast<uint16_t>(sync);
    entrada->modoNIM = static_cast<uint16_t>(modo);
    // Any non-zero hora counts as valid time; the value itself is not kept.
    entrada->horaValida = hora != 0;
    return 1;
}

int tModulo::actualizarTemperaturas(int pcb, int cpu, int fpga) {
    temperaturaPCB = pcb;
    temperaturaCPU = cpu;
    temperaturaFPGA = fpga;
    logMascara(MASCARA_INFO, LOG_DEBUG, "pcb_temperature %i cpu_temperature %i fpga_temperature %i", pcb, cpu, fpga);
    return 1;
}

// A status for an unknown CAM is dropped, and the CAM is added so that the next status finds it.
void tModulo::actualizarEstadosCam(uint16_t numero, uint16_t sync, uint16_t status, uint16_t bitrate,
                                   uint16_t services, uint16_t streams) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "actualizarEstadosCam");
    CAM* cam = cams.getCAM(numero);
    if (cam == nullptr) {
        logMascara(MASCARA_INFO, LOG_WARNING, "No existe la CAM %i en memoria, reintentamos mas tarde", numero);
        cargarCAM(numero);
        return;
    }
    cam->sync = sync;
    cam->status = status;
    cam->bitrate = bitrate;
    cam->services = services;
    cam->streams = streams;
}

// The set is taken by value so it can be moved in. alarmsChanged is set here but never cleared
// here. Always returns 1.
int tModulo::setAlarms(std::set<std::string> nuevas) {
    if (nuevas != alarmas) {
        alarmas = std::move(nuevas);
        alarmsChanged = true;
    }
    logMascara(MASCARA_INFO, LOG_DEBUG, "setAlarms %i alarmsChanged %i", static_cast<int>(alarmas.size()),
               alarmsChanged ? 1 : 0);
    return 1;
}

// Returns the first input, in list order, that has valid time, or null when none has.
tEntradaMem* tModulo::getEntradaHoraValida() {
    for (const auto& entrada : entradas)
        if (entrada != nullptr && entrada->tieneHoraValida()) return entrada.get();
    return nullptr;
}

// Reads the time from the input kept in entradaHora if it still has valid time, or else from the
// first input that has. Returns -1 when no input has valid time or the module answers with a
// non-zero code, resetting entradaHora. Returns -2 on a remote fault, 0 when the source is the
// same input as before, and 1 when the source changed.
int tModulo::getHoraEntrada(uint64_t& hora) {
    tEntradaMem* fuente = nullptr;
    // An entradaHora of -1 means no source input; the range check also guards the cast to 16 bits.
    if (entradaHora >= 0 && entradaHora <= 0xFFFF) {
        fuente = entradas.getEntrada(static_cast<uint16_t>(entradaHora));
        if (fuente != nullptr && !fuente->tieneHoraValida()) fuente = nullptr;
    }
    if (fuente == nullptr) fuente = getEntradaHoraValida();
    if (fuente == nullptr) {
        entradaHora = -1;
        return -1;
    }
    int codigo = 0;
    if (cliente != nullptr) cliente->getHoraModulo(fuente->idEntrada, hora, codigo, TIMEOUT_COMANDO_MS);
    if (cliente == nullptr || cliente->fault) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing REMOTE module (4). Code error : %d in file %s, line %d\n",
                   cliente != nullptr ? cliente->faultCode : XmlrpcClient::FAULT_NOT_CONNECTED, __FILE__, __LINE__);
        // entradaHora is kept on a remote fault, so the next call tries the same input again.
        if (cliente != nullptr) cliente->Rollback();
        return -2;
    }
    if (codigo != 0) {
        entradaHora = -1;
        return -1;
    }
    if (entradaHora == fuente->idEntrada) return 0;
    entradaHora = fuente->idEntrada;
    return 1;
}

// Chooses the image from configModoSalida, the RF outputs' mode, the RF channel count and the CAM
// count. For example, configModoSalida 0, an RF mode other than 1, 6 channels and 2 CAMs give
// 0x100.
uint32_t tModulo::getFPGASOCRequerido() {
    const bool seisCanales = getNumCanalesRF() == 6;
    const bool dosCAMs = getNumCAMs() == 2;
    // A non-zero configModoSalida wins over the RF output mode; configModoSalida must have been
    // read from RedesModulos before this is called.
    if (configModoSalida != 0) return seisCanales ? 0x102 : 0x002;
    if (salidasRF.getModoSalidaRF() == 1) {
        if (!seisCanales) return 0x001;
        return dosCAMs ? 0x101 : 0x201;
    }
    if (!seisCanales) return 0x000;
    return dosCAMs ? 0x100 : 0x200;
}

bool tModulo::esFPGASOCCompatible(uint32_t necesario, uint32_t actual) {
    for (const Compatibles& c : IMAGENES_COMPATIBLES) {
        if (c.necesario != necesario) continue;
        // Images listed under sinCAM count only when the module reports no CAMs; the search
        // returns at the first row that matches.
        return contiene(c.conCAM, actual) || (contiene(c.sinCAM, actual) && getNumCAMs() == 0);
    }
    return false;
}

// Runs while checkFPGASOC is set. It reads configModoSalida, works out the image the module needs,
// asks for its current image and orders a change when that image is neither the needed one nor
// compatible. The flag is cleared once the image fits, has been changed or was refused. It stays
// set after a database error, a missing client or a failed change, so a later call tries again.
void tModulo::checkModuleFPGASOC() {
    logMascara(MASCARA_INFO, LOG_DEBUG, "checkModuleFPGASOC checkFPGASOC %i", checkFPGASOC ? 1 : 0);
    if (!checkFPGASOC) return;

    vornaldb::CDB* bd = bdConfigGlobal.get();
    std::unique_ptr<std::vector<vornaldb::tRedesModulos*>, void (*)(std::vector<vornaldb::tRedesModulos*>*)> filas(
        nullptr, &vornaldb::tRedesModulos::freeVector);
    if (bd != nullptr)
        filas.reset(vornaldb::rowops::select<vornaldb::tRedesModulos>(
            bd, "SELECT * FROM RedesModulos  WHERE MAC LIKE " + vornaldb::sqlQuote(mac)));
    if (bd == nullptr || bd->fault || filas == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (2). Code error : %d in file %s, line %d",
                   bd != nullptr ? bd->faultCode : 0, __FILE__, __LINE__);
        if (bd != nullptr) bd->Rollback();
        return;
    }
    // An unregistered module leaves checkFPGASOC set and configModoSalida unchanged.
    if (filas->empty()) {
        logMascara(MASCARA_INFO, LOG_WARNING,
                   "checkModuleFPGASOC: The module with MAC %s is not registered or there have been an error when "
                   "inserting the module in redesModulos",
                   mac.c_str());
        return;
    }
    // Only the first row is used. It must be read before getFPGASOCRequerido, which depends on it.
    configModoSalida = static_cast<uint16_t>(enteroColumna(filas->front()->ConfigModoSalida));

    const uint32_t necesario = getFPGASOCRequerido();
    logMascara(MASCARA_INFO, LOG_DEBUG, "checkModuleFPGASOC FPGASOCNecesario %lu",
               static_cast<unsigned long>(necesario));
    int codigo = 0;
    if (cliente != nullptr) cliente->getFPGASOC(FPGASOCActual, codigo, TIMEOUT_COMANDO_MS);
    logMascara(MASCARA_INFO, LOG_DEBUG, "checkModuleFPGASOC updateFPGASOCActual %i, %lu", codigo,
               static_cast<unsigned long>(FPGASOCActual));
    // With no client nothing is logged and the flag stays set.
    if (cliente == nullptr) return;
    if (cliente->fault || codigo != 0) {
        // No answer is no image: nothing is ordered and the next pass asks
        // again.  A module that answered with a refusal is not asked again
        // on every pass: only once it registers again.
        const int fallo = cliente->faultCode;
        const bool sinRespuesta = fallo == XmlrpcClient::FAULT_TIMEOUT || fallo == XMLRPC_NETWORK_ERROR ||
                                  fallo == XmlrpcClient::FAULT_NOT_CONNECTED;
        if (codigo != 0 || !sinRespuesta) {
            logMascara(MASCARA_INFO, LOG_INFO, "checkModuleFPGASOC: el modulo %s no da su imagen FPGA (%d)", mac.c_str(),
                       codigo != 0 ? codigo : fallo);
            FPGASOCRehusado = true;
            checkFPGASOC = false;
        }
        return;
    }

    if (necesario == FPGASOCActual || esFPGASOCCompatible(necesario, FPGASOCActual)) {
        checkFPGASOC = false;
        return;
    }
    logMascara(MASCARA_INFO, LOG_ERR, "Loading new FPGA SOC %lu", static_cast<unsigned long>(necesario));
    codigo = 0;
    // Only the low 16 bits of the required image are sent.
    cliente->changeFPGASOC(necesario & 0xFFFF, codigo, TIMEOUT_COMANDO_MS);
    logMascara(MASCARA_INFO, LOG_ERR, "New FPGA loaded with result %i", codigo);
    if (cliente->fault || codigo != 0) return;
    checkFPGASOC = false;
    // After a successful change the version of the active output tables is marked invalid.
    sincronizacion.invalidarVersion(VERSION_TABLAS_SALIDA_ACTIVO);
    // Blocks the calling thread for ESPERA_CAMBIO_FPGA, which is 10 s, while the module loads the
    // image.
    dormir(ESPERA_CAMBIO_FPGA);
}

}  // namespace vornal
