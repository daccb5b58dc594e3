// The power-supply and amplifier units: their reading through the hiddev
// interface of their MCP2221 bridge and their rows in ModulosCabecera.
#include <sys/ioctl.h>
#include <linux/hiddev.h>

#include <algorithm>
#include <cstring>

#include <constants/platform.h>
#include <platform/hiddev.h>

#include "cabecera.h"
#include "model/globales.h"
#include <platform/reloj.h>
#include "registry/unidadesHID.h"

namespace vornal {

namespace {

// leerUnidadHID refuses any hiddev device whose vendor and product IDs differ from these two.
const int16_t VID_MCP2221 = 0x04D8;
const int16_t PID_MCP2221 = 0x00DD;
// Commands sent through orden; a good answer repeats the command in byte 0 and has 0 in byte 1.
const unsigned char CMD_STATUS = 0x10;
const unsigned char CMD_LEER_FLASH = 0xB0;
const unsigned char FLASH_NUMERO_SERIE = 0x04;
const unsigned char DESCRIPTOR_CADENA = 0x03;
// The serial number's characters that fit in one report after its 4 bytes
// of header.
const int MAX_CARACTERES_SERIE = (TAMANO_INFORME_HID - 4) / 2;
const std::chrono::milliseconds ESPERA_RESPUESTA(10);

struct ModeloUnidad {
    const std::string* nombre;
    uint16_t codigo;
};
// Product strings, as read from the device with a space at index 3 turned into a hyphen, matched
// exactly to the model code stored in tUnidadHID.
const ModeloUnidad MODELOS_UNIDAD[] = {
    {&MODEL_JVR_160, MODELO_JVR_160},
    {&MODEL_JVR_T160, MODELO_JVR_T160},
    {&MODEL_ZPW_140, MODELO_ZPW_140},
};

// One command to the bridge and its answer in buffer; the usages read.
int orden(int fd, unsigned char* buffer, unsigned char comando, unsigned char subcomando) {
    // The buffer is cleared before the write and again before the read, so bytes the answer does
    // not fill read as 0. Only bytes 0 and 1 reach the device, and the result is leerInformeHID's:
    // the usages read, or -1.
    std::memset(buffer, 0, TAMANO_INFORME_HID);
    buffer[0] = comando;
    buffer[1] = subcomando;
    escribirInformeHID(fd, buffer);
    dormir(ESPERA_RESPUESTA);
    std::memset(buffer, 0, TAMANO_INFORME_HID);
    return leerInformeHID(fd, buffer);
}

std::string dosCaracteres(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p), 2); }

// Little-endian 16 bits: bytes 0x34 then 0x12 give 0x1234.
uint32_t palabra(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

}  // namespace

// For each field of the output report, sets at most its first two usages from buffer[0] and
// buffer[1] and sends the report. Returns the usages set in the last field, 0 when there are no
// fields, or -1 when the report info or a send fails.
int escribirInformeHID(int fd, unsigned char* buffer) {
    hiddev_report_info informe{};
    informe.report_type = HID_REPORT_TYPE_OUTPUT;
    informe.report_id = HID_REPORT_ID_FIRST;
    if (hiddevIoctl(fd, HIDIOCGREPORTINFO, &informe) < 0) {
        logMascara(MASCARA_INFO, LOG_ERR, "hid-ioctl-outrepinfo failed");
        return -1;
    }
    int escritos = 0;
    for (unsigned campo = 0; campo < informe.num_fields; ++campo) {
        hiddev_field_info info{};
        info.report_type = informe.report_type;
        info.report_id = informe.report_id;
        info.field_index = campo;
        hiddevIoctl(fd, HIDIOCGFIELDINFO, &info);
        escritos = 0;
        for (unsigned i = 0; i < info.maxusage && i < 2; ++i) {
            hiddev_usage_ref uso{};
            uso.report_type = informe.report_type;
            uso.report_id = informe.report_id;
            uso.field_index = campo;
            uso.usage_index = i;
            uso.value = buffer[i];
            hiddevIoctl(fd, HIDIOCSUSAGE, &uso);
            ++escritos;
        }
        if (hiddevIoctl(fd, HIDIOCSREPORT, &informe) < 0) {
            logMascara(MASCARA_INFO, LOG_ERR, "ioctl-setout failed");
            return -1;
        }
    }
    return escritos;
}

// Each field's usages are copied from buffer[0] on, at most TAMANO_INFORME_HID of them, keeping
// the low byte of each value; a later field overwrites an earlier one. Returns the count for the
// last field, 0 with no fields, or -1 when the report info fails.
int leerInformeHID(int fd, unsigned char* buffer) {
    hiddev_report_info informe{};
    informe.report_type = HID_REPORT_TYPE_INPUT;
    informe.report_id = HID_REPORT_ID_FIRST;
    if (hiddevIoctl(fd, HIDIOCGREPORTINFO, &informe) < 0) {
        logMascara(MASCARA_INFO, LOG_ERR, "hid-ioctl-inrepinfo failed");
        return -1;
    }
    int leidos = 0;
    for (unsigned campo = 0; campo < informe.num_fields; ++campo) {
        hiddev_field_info info{};
        info.report_type = informe.report_type;
        info.report_id = informe.report_id;
        info.field_index = campo;
        hiddevIoctl(fd, HIDIOCGFIELDINFO, &info);
        leidos = static_cast<int>(std::min<uint32_t>(info.maxusage, TAMANO_INFORME_HID));
        for (int i = 0; i < leidos; ++i) {
            hiddev_usage_ref uso{};
            uso.report_type = informe.report_type;
            uso.report_id = informe.report_id;
            uso.field_index = campo;
            uso.usage_index = static_cast<uint32_t>(i);
            hiddevIoctl(fd, HIDIOCGUCODE, &uso);
            hiddevIoctl(fd, HIDIOCGUSAGE, &uso);
            buffer[i] = static_cast<unsigned char>(uso.value & 0xFF);
        }
    }
    return leidos;
}

// Returns -1 when the device cannot be opened, its IDs or product string are unknown, or the
// status read fails; otherwise 1 when the model or serial number differ from what unidad held,
// else 0. The model is stored before the status read, so a unit that fails later keeps it.
int leerUnidadHID(const std::string& nombre, tUnidadHID& unidad) {
    const char* n = nombre.c_str();
    const int fd = hiddevOpen(DEV_DIR_PSU + nombre);
    if (fd < 0) return -1;
    // Every return after a successful open goes through terminar, so the descriptor is closed.
    auto terminar = [fd](int resultado) {
        hiddevClose(fd);
        return resultado;
    };
    hiddevIoctl(fd, HIDIOCINITREPORT, nullptr);
    hiddev_devinfo dispositivo{};
    hiddevIoctl(fd, HIDIOCGDEVINFO, &dispositivo);
    if (dispositivo.vendor != VID_MCP2221 || dispositivo.product != PID_MCP2221) {
        logMascara(MASCARA_INFO, LOG_ERR, "%s: PID/VID 0x%04x/0x%04x unknown", n,
                   static_cast<unsigned>(static_cast<uint16_t>(dispositivo.product)),
                   static_cast<unsigned>(static_cast<uint16_t>(dispositivo.vendor)));
        return terminar(-1);
    }

    hiddev_string_descriptor producto{};
    producto.index = 2;
    hiddevIoctl(fd, HIDIOCGSTRING, &producto);
    // The text comes from the device, so the last byte is forced to a terminator before it is used
    // as a C string.
    producto.value[sizeof producto.value - 1] = '\0';
    std::string textoProducto(producto.value);
    // For example a product string "AB1 20" becomes "AB1-20" before the table lookup.
    if (textoProducto.size() > 3 && textoProducto[3] == ' ') textoProducto[3] = '-';
    const ModeloUnidad* modelo = nullptr;
    for (const ModeloUnidad& m : MODELOS_UNIDAD)
        if (textoProducto == *m.nombre) modelo = &m;
    if (modelo == nullptr) {
        logMascara(MASCARA_INFO, LOG_ERR, "%s: Unknown Model %s", n, textoProducto.c_str());
        return terminar(-1);
    }
    bool cambio = false;
    if (modelo->codigo != unidad.modelo) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "%s: Model set to %u", n, static_cast<unsigned>(modelo->codigo));
        unidad.modelo = modelo->codigo;
        cambio = true;
    }

    unsigned char buffer[TAMANO_INFORME_HID];
    int usos = orden(fd, buffer, CMD_STATUS, 0x00);
    if (usos <= 0 || buffer[0] != CMD_STATUS || buffer[1] != 0) {
        logMascara(MASCARA_INFO, LOG_ERR, "%s: Status Read Failed", n);
        return terminar(-1);
    }
    // Bytes 46 to 55 of the status answer hold, in turn, the two 2-character versions and three
    // 16-bit little-endian ADC readings.
    unidad.versionHW = dosCaracteres(buffer + 46);
    unidad.versionFW = dosCaracteres(buffer + 48);
    logMascara(MASCARA_INFO, LOG_DEBUG, "HW: %s FW: %s\n", unidad.versionHW.c_str(), unidad.versionFW.c_str());
    unidad.canalADC0 = palabra(buffer + 50);
    unidad.canalADC1 = palabra(buffer + 52);
    unidad.canalADC2 = palabra(buffer + 54);

    usos = orden(fd, buffer, CMD_LEER_FLASH, FLASH_NUMERO_SERIE);
    std::string serie;
    // Byte 2 counts the descriptor's bytes including its 2-byte header, and byte 3 must be
    // DESCRIPTOR_CADENA; each character is the low byte of a 2-byte unit from byte 4. Length 10
    // gives (10 - 2) / 2 = 4 characters from bytes 4, 6, 8 and 10; an odd length or one below 4
    // leaves the serial empty.
    const int longitud = buffer[2];
    if (usos > 0 && buffer[0] == CMD_LEER_FLASH && buffer[1] == 0 && buffer[3] == DESCRIPTOR_CADENA &&
        longitud % 2 == 0 && (longitud - 2) / 2 >= 1) {
        // Never past the report: at most the characters one report holds.
        const int caracteres = std::min((longitud - 2) / 2, MAX_CARACTERES_SERIE);
        for (int i = 0; i < caracteres; ++i) serie += static_cast<char>(buffer[4 + 2 * i]);
    }
    // An empty serial from a failed read also counts as a change when the unit held one.
    if (serie != unidad.numeroSerie) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "%s: Serial Number: %s", n, serie.c_str());
        unidad.numeroSerie = serie;
        cambio = true;
    }
    if (unidad.modelo == MODELO_JVR_160) {
        // Readings scaled for the log only: a count of 512 gives 512 * 5.0 / 1024 = 2.5.
        logMascara(MASCARA_INFO, LOG_DEBUG, "%s: Fan reading: %.3f\n", n, unidad.canalADC1 * 5.0 / 1024);
        logMascara(MASCARA_INFO, LOG_DEBUG, "%s: PSU current: %.3f\n", n, unidad.canalADC2 * 5.0 / 1024);
    }
    return terminar(cambio ? 1 : 0);
}

// Fills every column of a ModulosCabecera row for one unit: the device name goes into the MAC,
// host, interface and label columns, Base and Modificado are 1 and the status columns are 0.
void tCabecera::filaUnidad(const std::string& dispositivo, bool fuente, vornaldb::tModulosCabecera& fila) {
    logMascara(MASCARA_INFO, LOG_DEBUG, fuente ? "Power suply with dev %s" : "Amplifier with dev %s",
               dispositivo.c_str());
    // A fresh unit on each call, so leerUnidadHID's 0 or 1 is not used here; only -1 is acted on.
    tUnidadHID unidad;
    // A unit that was recognised keeps its model when a later step fails;
    // only a unit not identified takes the default of its kind.
    if (leerUnidadHID(dispositivo, unidad) < 0 && unidad.modelo == MODELO_DESCONOCIDO)
        unidad.modelo = fuente ? MODELO_JVR_160 : MODELO_ZPW_140;
    const char* nombre = dispositivo.c_str();
    for (vornaldb::tSqlite2parent* c : {&fila.MAC, &fila.HostName, &fila.Host, &fila.Interfaz, &fila.LabelName})
        vornaldb::setText(*c, nombre);
    vornaldb::setText(fila.Base, "1");
    vornaldb::setText(fila.Modelo, std::to_string(unidad.modelo).c_str());
    vornaldb::setText(fila.HWVersion, unidad.versionHW.c_str());
    vornaldb::setText(fila.FWVersion, unidad.versionFW.c_str());
    vornaldb::setText(fila.NumeroSerie, unidad.numeroSerie.c_str());
    for (vornaldb::tSqlite2parent* c : {&fila.HWOptions, &fila.AlarmaModulo, &fila.EstadoModulo, &fila.RefrescoWeb,
                                        &fila.errorBackplane, &fila.ModoIdentificacion, &fila.Estado})
        vornaldb::setText(*c, "0");
    vornaldb::setText(fila.Modificado, "1");
}

// Inserts into the temporary database; returns 1 on success and 0 when the database is missing or
// the insert faults, logging the caller's line.
int tCabecera::insertarFila(vornaldb::tModulosCabecera& fila, int linea) {
    vornaldb::CDB* bd = bdTempGlobal.get();
    if (bd == nullptr) return 0;
    fila.insert(bd);
    if (bd->fault) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database. Code error : %d in file %s, line %d\n",
                   bd->faultCode, __FILE__, linea);
        return 0;
    }
    return 1;
}

// Built as a power supply, so an unidentified unit defaults to MODELO_JVR_160; the amplifier below
// defaults to MODELO_ZPW_140 instead.
int tCabecera::registrarFuenteAlimentacion(const std::string& dispositivo) {
    vornaldb::tModulosCabecera fila;
    filaUnidad(dispositivo, true, fila);
    return insertarFila(fila, __LINE__);
}

int tCabecera::registrarAmplificador(const std::string& dispositivo) {
    vornaldb::tModulosCabecera fila;
    filaUnidad(dispositivo, false, fila);
    return insertarFila(fila, __LINE__);
}

}  // namespace vornal
