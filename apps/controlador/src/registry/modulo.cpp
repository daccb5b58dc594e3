// The module proxy: construction, registration, communication, firmware
// check, remote commands, and the operations on its outputs, inputs and
// services as a whole.
#include "modulo.h"

#include <cctype>

#include <constants/controller_name.h>
#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <headendcommon/sysload.h>

#include "model/globales.h"
#include "network.h"
#include <platform/reloj.h>

namespace vornal {

namespace {

// Time-outs in milliseconds: remote commands, SQL statements, the web status document, and tuning
// calls.
const int TIMEOUT_COMANDO_MS = 4000;
const int TIMEOUT_SQL_MS = 5000;
const int TIMEOUT_WEB_MS = 6000;
const int TIMEOUT_SINTONIA_MS = 16000;

// The numero tag goes in the parentheses of the message, and __FILE__ names this file, not the
// caller's.
void errorBD(int codigo, int numero, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (%d). Code error : %d in file %s, line %d\n", numero,
               codigo, __FILE__, linea);
}

// Major and minor of a firmware text; false when the text is no valid
// version (fewer than three parts, or a part that is not a decimal number).
bool versionFW(const std::string& texto, long& mayor, long& menor) {
    std::vector<std::string> partes = getSemanticVersioningVector(texto, '+');
    if (partes.size() < 3) return false;
    for (const std::string& parte : partes) {
        // Each part must have 1 to 9 decimal digits. Nine digits stay below 2^31, so std::stol
        // cannot go out of range. For example, parts 3, 4 and 1 give mayor 3 and menor 4.
        if (parte.empty() || parte.size() > 9) return false;
        for (char c : parte)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    mayor = std::stol(partes[0]);
    menor = std::stol(partes[1]);
    return true;
}

// Number of the rows of table Fila that condicion selects; -1 after a fault
// (logged, the database rolled back).
template <typename Fila>
int contarFilas(vornaldb::CDB* bd, const std::string& condicion) {
    // Rows are counted by selecting them all. The fault is read before the vector is freed.
    std::vector<Fila*>* leidas = Fila::select(bd, condicion, "*");
    const bool fallo = bd->fault || leidas == nullptr;
    const int n = leidas != nullptr ? static_cast<int>(leidas->size()) : 0;
    Fila::freeVector(leidas);
    if (!fallo) return n;
    errorBD(bd->faultCode, 4, __LINE__);
    bd->Rollback();
    return -1;
}

}  // namespace

// The slot comes from the host text. crearCliente runs last and may leave cliente null when init
// fails.
tModulo::tModulo(uint16_t base_, const std::string& mac_, const std::string& host_, const std::string& interfaz_)
    : sincronizacion(mac_), slot(getSlotNumberFromZvknetHost(host_)), base(base_), mac(mac_), host(host_),
      interfaz(interfaz_) {
    servicios.modulo = this;
    logMascara(MASCARA_INFO, LOG_INFO, "Creando Modulo con MAC %s", mac.c_str());
    crearCliente();
}

// The client is dropped and sincronizacion's pointer to it cleared, so sincronizacion holds no
// pointer to a destroyed client.
tModulo::~tModulo() {
    cliente.reset();
    sincronizacion.cliente = nullptr;
    logMascara(MASCARA_INFO, LOG_DEBUG, "MODULO DESTROYED");
}

void tModulo::crearCliente() {
    cliente = std::make_unique<XmlrpcClient>(host, PUERTO_ESCLAVO, interfaz, TEXT_CONTROLADOR, TEXT_CLIENT_VERSION);
    if (cliente->init() != 0) {
        logMascara(MASCARA_INFO, LOG_ERR, "No se ha podido inicializar el cliente");
        cliente.reset();
    }
    // Set after the failure branch, so sincronizacion gets null whenever init failed.
    sincronizacion.cliente = cliente.get();
}

// The model constructors call this once the base is built. sincronizacion.modulo is set before
// inicializarVersiones runs.
void tModulo::iniciarModelo(uint16_t codigo, const char* nombreClase) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "%s created", nombreClase);
    sincronizacion.modulo = this;
    modelo = codigo;
    sincronizacion.inicializarVersiones();
}

bool tModulo::llamadaCorrecta(int linea) {
    // Only a client whose last call left no fault counts as correct. A missing client is logged
    // with FAULT_NOT_CONNECTED.
    if (cliente != nullptr && !cliente->fault) return true;
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing REMOTE module (2). Code error : %d in file %s, line %d\n",
               cliente != nullptr ? cliente->faultCode : XmlrpcClient::FAULT_NOT_CONNECTED, __FILE__, linea);
    return false;
}

// Without a headend, the type is 1, ONID and fixed PMT PID are 0, and the candidate TSID comes
// back unchanged.
int tModulo::getTipoCabecera() { return cabecera != nullptr ? cabecera->getTipoCabecera() : 1; }

uint16_t tModulo::getONIDSalida() { return cabecera != nullptr ? cabecera->getNetwork().ONID_Out : 0; }

uint16_t tModulo::getFixedPMTPID() { return cabecera != nullptr ? cabecera->getFixedPMTPID() : 0; }

uint16_t tModulo::getTSIDSalidaLibre(const std::string& macModulo, uint16_t idSalida, uint16_t candidato) {
    return cabecera != nullptr ? cabecera->getTSIDSalidaLibre(macModulo, idSalida, candidato) : candidato;
}

// --- registration and communication -------------------------------------

void tModulo::actualizarDatosModulo(const vornaldb::tRedesModulos& fila) {
    // Numeric columns go through atoi: a NULL column gives 0, and the value is cut to 16 bits.
    auto numero = [](const vornaldb::tSqlite2parent& c) {
        return static_cast<uint16_t>(c.text != nullptr ? std::atoi(c.text) : 0);
    };
    base = numero(fila.Base);
    bool direccionCambiada = false;
    // The slot is recomputed only when the host changes. The client is told of a new host or
    // interface only when one of them changed and a client exists.
    if (fila.Host.toString() != host) {
        host = fila.Host.toString();
        slot = getSlotNumberFromZvknetHost(host);
        direccionCambiada = true;
    }
    if (fila.Interfaz.toString() != interfaz) {
        interfaz = fila.Interfaz.toString();
        direccionCambiada = true;
    }
    hostName = fila.HostName.toString();
    labelName = fila.LabelName.toString();
    hwVersion = fila.HWVersion.toString();
    fwVersion = fila.FWVersion.toString();
    numeroSerie = fila.NumeroSerie.toString();
    configModoEntrada = numero(fila.ConfigModoEntrada);
    configModoSalida = numero(fila.ConfigModoSalida);
    if (direccionCambiada && cliente != nullptr) cliente->updateHostInterfaz(host, interfaz);
}

int tModulo::registrarModulo(uint16_t modo) {
    // Its result is not checked: registration goes on even when the module could not be reached.
    restablecerServiciosSalida();
    modoSincronizacion = modo;
    flagEnviarSDT = true;
    flagEnviarNIT = true;
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    // The MACHost row is replaced by a delete by MAC, then an insert with estado 0. A fault at
    // either step is rolled back and returns 0.
    vornaldb::tMACHost::deleteByMAC(bd, vornaldb::tSqlite2parent(mac.c_str()));
    if (bd->fault) {
        errorBD(bd->faultCode, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    vornaldb::tMACHost fila;
    vornaldb::setText(fila.MAC, mac.c_str());
    vornaldb::setText(fila.Host, host.c_str());
    vornaldb::setText(fila.estado, "0");
    fila.insert(bd);
    if (bd->fault) {
        errorBD(bd->faultCode, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    return 1;
}

void tModulo::borrarModulo() {
    const std::string condicion = "WHERE MAC = " + vornaldb::sqlQuote(mac);
    // Six attempts in all, 200 ms apart.
    int fallos = 0;
    // A missing headend counts as a failed attempt. The sixth failure breaks before sleeping, so
    // there are at most five 200 ms pauses.
    while (cabecera == nullptr || cabecera->borrarDatosGlobales(condicion, true) == 0) {
        if (++fallos >= 6) break;
        logMascara(MASCARA_INFO, LOG_ERR, "Error deleting the Module: %s . Attemp %i", mac.c_str(), fallos);
        dormir(std::chrono::milliseconds(200));
    }
    // fallos is 5 or more only when the first five attempts all failed.
    if (fallos >= 5) logMascara(MASCARA_INFO, LOG_WARNING, "WARNING: Impossible to delete some data from the database");
    logMascara(MASCARA_INFO, LOG_DEBUG, "Módulo eliminado: %s", mac.c_str());
}

// Data deletion is optional. Regeneration of the NIT and SDT is always asked of the headend when
// one exists, then the MACHost row is deleted.
int tModulo::eliminarModulo(bool borrarDatos) {
    if (borrarDatos) borrarModulo();
    if (cabecera != nullptr) cabecera->setFlagGenerarNITySDT();
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    vornaldb::tMACHost::deleteByMAC(bd, vornaldb::tSqlite2parent(mac.c_str()));
    if (bd->fault) {
        errorBD(bd->faultCode, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    return 1;
}

// Returns -1 when there is no database or a fault, 1 when a required table has no row for the MAC,
// and 0 when every table checked has one.
int tModulo::comprobarRegistro() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return -1;
    const std::string condicion = " WHERE MAC LIKE " + vornaldb::sqlQuote(mac);
    int n = contarFilas<vornaldb::tEntradasGlobal>(bd, condicion);
    // A count of 0 means not registered (1); -1 passes the fault on.
    if (n <= 0) return n < 0 ? -1 : 1;
    n = contarFilas<vornaldb::tSalidasLogicasGlobal>(bd, condicion);
    if (n <= 0) return n < 0 ? -1 : 1;
    // IPTV/OTT rows are required only when the model supports such inputs, has some, and its
    // firmware allows syncing them.
    if (soportaEntradasIptvOtt() != 0 && getNumEntradasIptvOtt() != 0 && syncIptvPermitida) {
        n = contarFilas<vornaldb::tIptvOttGlobal>(bd, condicion);
        if (n <= 0) return n < 0 ? -1 : 1;
    }
    // When firmware does not allow network sync, the network table is not read and the module
    // counts as registered.
    if (!syncRedPermitida) return 0;
    n = contarFilas<vornaldb::tNetworkConfigurationGlobal>(bd, condicion);
    if (n < 0) return -1;
    return n == 0 ? 1 : 0;
}

void tModulo::actualizarComunicacion(const std::string& versionControlador) {
    // In states 1 and -1, reading the versions alone decides the new state, 1 or 0.
    if (estadoComunicacion == 1 || estadoComunicacion == -1) {
        if (sincronizacion.leerVersiones() == 0) {
            actualizarEstadoComunicacion(0);
            logMascara(MASCARA_INFO, LOG_WARNING, "actualizarComunicacion: Modulo SIN COMUNICACION. MAC : %s",
                       mac.c_str());
        } else {
            actualizarEstadoComunicacion(1);
            logMascara(MASCARA_INFO, LOG_INFO, "Modulo COMUNICACION OK. MAC : %s", mac.c_str());
        }
        return;
    }
    // Only state 0 tries to recover. Any other value returns without action.
    if (estadoComunicacion != 0) return;
    if (cliente != nullptr)
        cliente->resetConn();
    else
        reconectarCliente(true);
    // Recovery needs both a version read and compatible firmware. Otherwise the state stays 0.
    if (sincronizacion.leerVersiones() == 0 || fwIncompatible) {
        logMascara(MASCARA_INFO, LOG_WARNING, "actualizarComunicacion: NO COMMUNICATION with module . MAC : %s",
                   mac.c_str());
        return;
    }
    logMascara(MASCARA_INFO, LOG_INFO, "actualizarComunicacion: COMUNICACION Recuperada . MAC : %s", mac.c_str());
    actualizarEstadoComunicacion(1);
    FPGASOCRehusado = false;
    checkFPGASOC = true;
    // Runs after the state is set to 1. An incompatible version found here sets it back to 0.
    comprobarVersionFW(versionControlador);
}

void tModulo::actualizarEstadoComunicacion(int estado) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "Nuevo estado comunicacion : %d, estado anterior comunicacion : %d", estado,
               estadoComunicacion);
    const int anterior = estadoComunicacion;
    // Examples: 0 to 1 reports 1; 1 to 0 reports 0; -1 to x reports x; 1 to 1 reports nothing.
    // With incompatible firmware, any non-zero state is reported as 0.
    if (estado != 0 && fwIncompatible)
        sincronizacion.actualizaEstadoModulosCabecera(0);
    else if (estado == 1 && anterior == 0)
        sincronizacion.actualizaEstadoModulosCabecera(1);
    else if (estado == 0 && (anterior == 1 || fwIncompatible))
        sincronizacion.actualizaEstadoModulosCabecera(0);
    else if (anterior == -1)
        sincronizacion.actualizaEstadoModulosCabecera(estado);
    estadoComunicacion = estado;
}

void tModulo::comprobarVersionFW(const std::string& versionControlador) {
    // Both permissions are granted again first, so only the checks below can withdraw them.
    syncIptvPermitida = true;
    syncRedPermitida = true;
    if (esModuloLocal()) {
        fwDistinta = false;
        return;
    }
    fwDistinta = fwVersion != versionControlador;
    // An identical version returns here and leaves fwIncompatible as it was.
    if (!fwDistinta) return;
    long mayor = 0, menor = 0, mayorControlador = 0, menorControlador = 0;
    if (!versionFW(fwVersion, mayor, menor)) {
        logMascara(MASCARA_INFO, LOG_WARNING, "MAC %s - Invalid FW Version: %s", mac.c_str(), fwVersion.c_str());
        fwIncompatible = true;
        actualizarEstadoComunicacion(0);
        return;
    }
    // A controller version that does not split cannot be matched: incompatible.
    if (!versionFW(versionControlador, mayorControlador, menorControlador) || mayor != mayorControlador) {
        logMascara(MASCARA_INFO, LOG_WARNING, "MAC %s - Incompatible FW version", mac.c_str());
        fwIncompatible = true;
        actualizarEstadoComunicacion(0);
        return;
    }
    fwIncompatible = false;
    // Only major 3 is limited. For example, 3.1 allows neither IPTV nor network sync, 3.3 allows
    // IPTV only, and 3.5 allows both.
    if (mayor == 3 && menor < 2) {
        syncIptvPermitida = false;
        logMascara(MASCARA_INFO, LOG_WARNING, "MAC %s - Cannot sync iptv inputs", mac.c_str());
    }
    if (mayor == 3 && menor < 5) {
        syncRedPermitida = false;
        logMascara(MASCARA_INFO, LOG_WARNING, "MAC %s - Cannot sync networking config", mac.c_str());
    }
}

void tModulo::reconectarCliente(bool nuevo) {
    // Without nuevo, the existing connection is only reset. With nuevo, a fresh client is built,
    // clearing sincronizacion's pointer before the old client is destroyed.
    if (!nuevo) {
        if (cliente != nullptr) cliente->resetConn();
        return;
    }
    sincronizacion.cliente = nullptr;
    cliente.reset();
    crearCliente();
}

int tModulo::resetFactory() {
    logMascara(MASCARA_INFO, LOG_DEBUG, "resetModuleToFactorySettings del módulo con MAC %s", mac.c_str());
    if (cliente != nullptr) cliente->resetModuleToFactorySettings(TIMEOUT_COMANDO_MS);
    // 1 when a client exists and the command left no fault, else 0.
    return llamadaCorrecta(__LINE__) ? 1 : 0;
}

int tModulo::ejecutarScriptRemoto(const std::string& script) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "ejecutarScriptRemoto: script: %s", script.c_str());
    if (cliente != nullptr) cliente->ejecutar_script(script, TIMEOUT_COMANDO_MS);
    return llamadaCorrecta(__LINE__) ? 1 : 0;
}

int tModulo::reiniciarMorvand() {
    if (cliente != nullptr) cliente->ejecutar_script("killall morvand", TIMEOUT_COMANDO_MS);
    return llamadaCorrecta(__LINE__) ? 1 : 0;
}

int tModulo::borrarFicheroEsclavo(const std::string& ruta) {
    // codigo starts at -1, so without a client, or without a code of 0 from the module, the result
    // is 0.
    int codigo = -1;
    if (cliente != nullptr) cliente->DlFicheroEsclavo(ruta, codigo, TIMEOUT_SQL_MS);
    return llamadaCorrecta(__LINE__) && codigo == 0 ? 1 : 0;
}

int tModulo::getJSONWeb(int detalle, std::string& json) {
    if (cliente != nullptr) cliente->generarJSONWeb(detalle, json, TIMEOUT_WEB_MS);
    // An oversized document is logged on its own line. llamadaCorrecta still logs the fault and
    // returns 0.
    if (cliente != nullptr && cliente->fault && cliente->faultCode == XMLRPC_LIMIT_EXCEEDED_ERROR)
        logMascara(MASCARA_ERRORES, LOG_ERR, "Module %s (%s): web status document refused, larger than %zu bytes",
                   mac.c_str(), hostName.c_str(), XmlrpcClient::WEB_JSON_SIZE_LIMIT);
    return llamadaCorrecta(__LINE__) ? 1 : 0;
}

// --- outputs, inputs and services ---------------------------------------

int tModulo::restablecerServiciosSalida() {
    // Whatever the module makes of the marks below, its output services and
    // PIDs wait to be written again: the next pass sends every one of them,
    // live, as on a module's first pass.
    sincronizacion.invalidarVersion(VERSION_SERVICIOS_SALIDA_GLOBAL);
    sincronizacion.invalidarVersion(VERSION_PIDS_SALIDA_GLOBAL);
    // Without a client, llamadaCorrecta logs FAULT_NOT_CONNECTED and the result is 0.
    if (cliente == nullptr) return llamadaCorrecta(__LINE__) ? 1 : 0;
    // The client stays on ConfDB for the calls that follow this method.
    cliente->dbName = "ConfDB";
    int ultimo = 0;
    vornaldb::tServiciosSalida servicio;
    vornaldb::setText(servicio.EstadoPendienteWR, "1");
    vornaldb::setText(servicio.EstadoBorrado, "2");
    std::string sentencia;
    servicio.buildUpdate(sentencia);
    // WHERE 1=1 marks every ServiciosSalida row as pending write with EstadoBorrado 2.
    cliente->execQuery(sentencia + " WHERE 1=1 ", ultimo, "ServiciosSalida", TIMEOUT_SQL_MS);
    if (!llamadaCorrecta(__LINE__)) return 0;
    vornaldb::tPIDsSalida pid;
    vornaldb::setText(pid.EstadoPendienteWR, "1");
    vornaldb::setText(pid.EstadoBorrado, "2");
    sentencia.clear();
    pid.buildUpdate(sentencia);
    cliente->execQuery(sentencia + " WHERE 1=1 ", ultimo, "PIDsSalida", TIMEOUT_SQL_MS);
    if (!llamadaCorrecta(__LINE__)) return 0;
    // Each input is tuned with a channel whose only field set is its number. Up to five calls are
    // made until resultado is 0. Faults other than a time-out do not stop the loop, and the result
    // is 1 either way.
    for (const auto& entrada : entradas) {
        if (entrada == nullptr) continue;
        tcanal canal;
        canal.entrada = entrada->idEntrada;
        int resultado = 1;
        for (int llamada = 0; llamada < 5 && resultado != 0; ++llamada) {
            cliente->sintonizarCanalSat(canal, 0, resultado, false, 99, TIMEOUT_SINTONIA_MS);
            // A call without answer ends the module's re-tuning: one time-out,
            // not five per input.
            if (cliente->fault && cliente->faultCode == XmlrpcClient::FAULT_TIMEOUT) return 1;
        }
    }
    return 1;
}

int tModulo::resintonizarEntradas() {
    int total = 1;
    for (const auto& entrada : entradas) {
        // Only inputs in NIM mode 2 are retuned.
        if (entrada == nullptr || entrada->modoNIM != 2) continue;
        int resultado = 1;
        for (int intento = 1;; ++intento) {
            tcanal canal;
            canal.entrada = entrada->idEntrada;
            // Type 1 gets a terrestrial call and type 0 a satellite one. With another type or no
            // client, no call is made, resultado stays 1, and five attempts make the total 0.
            if (cliente != nullptr && entrada->tipoEntrada == 1)
                cliente->sintonizarCanalTerr(canal, 0, resultado, false, TIMEOUT_SINTONIA_MS);
            else if (cliente != nullptr && entrada->tipoEntrada == 0)
                cliente->sintonizarCanalSat(canal, 0, resultado, false, 99, TIMEOUT_SINTONIA_MS);
            logMascara(MASCARA_INFO, LOG_INFO, "Resultado %i, intento %i", resultado, intento);
            if (resultado == 0) break;
            if (intento >= 5) {
                total = 0;
                break;
            }
        }
    }
    return total;
}

uint32_t tModulo::getBitRateActualSalida(uint16_t numSalida) {
    uint32_t suma = 0;
    // Only selected original services (Duplicado_Clonado 0) on that output count. The 32-bit sum
    // wraps past 2^32 - 1.
    for (const tServicioMem& s : servicios)
        if (s.Seleccionado == 1 && s.Duplicado_Clonado == 0 && s.NumSalida == numSalida) suma += s.peakBitRateSalida;
    logMascara(MASCARA_INFO, LOG_DEBUG, "getBitRateActualSalida: PEAK BITRATE ACTUAL EN LA SALIDA %u del modulo %s ES: %lu",
               numSalida, mac.c_str(), static_cast<unsigned long>(suma));
    return suma;
}

// The rate of every RF and IP output is recomputed from the services.
void tModulo::actualizarBitRateSalidas() {
    for (tSalidasMemVector* lista : {&salidasRF, &salidasIP})
        for (const auto& salida : *lista)
            if (salida != nullptr) salida->setBitRateActual(getBitRateActualSalida(salida->idSalida));
}

void tModulo::modificarBitRateSalida(uint16_t numSalida, bool sumar, uint32_t cantidad) {
    for (tSalidasMemVector* lista : {&salidasRF, &salidasIP}) {
        // The output of that number is changed in each list that holds it, RF and IP alike.
        std::shared_ptr<tSalidaMem> salida = lista->getSalida(numSalida);
        if (salida == nullptr) continue;
        const uint32_t actual = salida->getBitRateActual();
        salida->setBitRateActual(sumar ? actual + cantidad : actual - cantidad);
    }
}

uint16_t tModulo::getNumEntradaPorTSIDONID(uint16_t tsid, uint16_t onid) {
    // The first active input with that TSID and ONID; 0 when none matches.
    for (const auto& e : entradas)
        if (e != nullptr && e->activo == 1 && e->TSID == tsid && e->ONID == onid) return e->idEntrada;
    return 0;
}

uint16_t tModulo::getNumSalidaServicio(uint16_t tsid, uint16_t onid, uint16_t osid) {
    tServicioMem* s = servicios.getServicio(tsid, onid, osid);
    // 0 also when the service exists but is not selected.
    return s != nullptr && s->Seleccionado == 1 ? s->NumSalida : 0;
}

uint16_t tModulo::getNumServiciosSeleccionadosEntrada(uint16_t numEntrada) {
    uint16_t n = 0;
    for (const tServicioMem& s : servicios) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "servicio.Seleccionado %i servicio.NumEntrada %i ", s.Seleccionado,
                   s.NumEntrada);
        if (s.Seleccionado == 1 && s.NumEntrada == numEntrada) ++n;
    }
    return n;
}

// The first input without selected services, in the inputs' order; null when every input has one.
tEntradaMem* tModulo::getEntradaSinServicios() {
    for (const auto& e : entradas) {
        if (e == nullptr) continue;
        const uint16_t n = getNumServiciosSeleccionadosEntrada(e->idEntrada);
        logMascara(MASCARA_INFO, LOG_DEBUG, "Entrada %i, num_servicios %i", e->idEntrada, n);
        if (n == 0) return e.get();
    }
    return nullptr;
}

int tModulo::getTSIDONIDSalida(uint16_t numSalida, uint16_t& tsid, uint16_t& onid) {
    // RF outputs are searched before IP ones. When neither holds the number, both outputs are
    // zeroed and the result is 0.
    std::shared_ptr<tSalidaMem> salida = salidasRF.getSalida(numSalida);
    if (salida == nullptr) salida = salidasIP.getSalida(numSalida);
    if (salida == nullptr) {
        tsid = 0;
        onid = 0;
        return 0;
    }
    tsid = salida->TSID;
    onid = salida->ONID;
    return 1;
}

// --- models and plug-ins -------------------------------------------------

tXTQ210::tXTQ210(uint16_t base_, std::string mac_, std::string host_, std::string interfaz_)
    : tModulo(base_, mac_, host_, interfaz_) {
    // The model codes passed here are 1, 3, 4, 9 and 7 for the five models below.
    iniciarModelo(1, "tXTQ210");
}

tXTQ230::tXTQ230(uint16_t base_, std::string mac_, std::string host_, std::string interfaz_)
    : tModulo(base_, mac_, host_, interfaz_) {
    iniciarModelo(3, "tXTQ230");
}

tXTQ330::tXTQ330(uint16_t base_, std::string mac_, std::string host_, std::string interfaz_)
    : tModulo(base_, mac_, host_, interfaz_) {
    iniciarModelo(4, "tXTQ330");
}

tXTQ310::tXTQ310(uint16_t base_, std::string mac_, std::string host_, std::string interfaz_)
    : tModulo(base_, mac_, host_, interfaz_) {
    iniciarModelo(9, "tXTQ310");
}

tWQY230::tWQY230(uint16_t base_, std::string mac_, std::string host_, std::string interfaz_)
    : tModulo(base_, mac_, host_, interfaz_) {
    iniciarModelo(7, "tWQY230");
}

int tModulosPlugInManager::registrarPlugIns() {
    const std::shared_ptr<tModuloPlugIn> nuevos[] = {
        std::make_shared<tModuloPlugInXTQ210>(), std::make_shared<tModuloPlugInXTQ230>(),
        std::make_shared<tModuloPlugInXTQ330>(), std::make_shared<tModuloPlugInXTQ310>(),
        std::make_shared<tModuloPlugInWQY230>(),
    };
    for (const auto& plugIn : nuevos) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "tModuloPlugIn Created %s", plugIn->nombre.c_str());
        // emplace keeps the first plug-in of a given codigo, so a repeated code does not replace
        // it. The method returns 1 in every case.
        plugIns.emplace(plugIn->codigo, plugIn);
    }
    return 1;
}

}  // namespace vornal
