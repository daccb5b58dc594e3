// The service plan: allocation of services to module inputs and outputs, best of four orderings.
//
// The caller builds one tRecalculo, files the modules (addModulo), the output
// bitrates (configurarSalida), the services (addRec_Servicio) and their PIDs
// (addRec_PID), runs Main_Recalculo and reads Mapa_ModulosCabecera_Final,
// Mapa_Servicios_Final and ServiciosClonados.  Bitrates are in the caller's
// unit (the controller uses kbit/s).  Main_Recalculo pauses between its
// steps through the pause setting (by default sleep(3) of the given seconds).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serviceplan/registros.h"

namespace vornal {

class tRecalculo {
public:
    // Called with the seconds of each pause of the allocation.
    using tPausa = std::function<void(unsigned int segundos)>;

    // Result codes.
    enum : int {
        RECALCULO_OK = 1,
        ERROR_TSID_NO_ENCONTRADO = -101,
        ERROR_MODULO_YA_EXISTE = -102,
        ERROR_MODULO_NO_EXISTE = -104,
        ERROR_SALIDA_NO_EXISTE = -105,
        ERROR_HOME_CHANNEL_YA_EXISTE = -106,
        ERROR_SERVICIO_PADRE_NO_ENCONTRADO = -109,
        ERROR_SERVICIO_PID_NO_ENCONTRADO = -110,
        ERROR_MODULOS_NO_COMPATIBLES = -100,
    };

    // States of one allocation pass.
    enum : int {
        STATUS_FILL_INPUTS_SERVICE_TRANSCODING = 1,
        STATUS_FILL_INPUTS_SERVICE_NO_TRASCODING = 2,
        STATUS_CHECK_EMPTY_INPUT = 3,
        STATUS_UNCOMPLETE_MODULES = 4,
        STATUS_UNIFY_INPUTS = 5,
        STATUS_OPTIMIZE = 6,
    };

    tMapaONIDs Mapa_Servicios_Original;
    tMapaONIDs Mapa_Servicios_Procesado;
    tMapaModulos Mapa_ModulosCabecera_Original;
    tMapaModulos Mapa_ModulosCabecera_Proceso;
    tMapaONIDs Mapa_HomeChannels;
    tListaServicios ListaServicios;
    tMapaModulos Mapa_ModulosCabecera_Final;
    tMapaONIDs Mapa_Servicios_Final;
    tListaServicios ServiciosClonados;

    tRecalculo();

    // Every pause goes through this function; an empty one makes no pause.
    void setPausa(tPausa pausa);

    // Set-up.
    int addModulo(const std::string& MAC, uint16_t Modelo, uint16_t entradas, uint16_t salidas,
                  uint16_t PIDsModuloMax, bool esControlador);
    int configurarSalida(const std::string& MAC, uint16_t NumSalida, uint32_t bitrate);
    int addRec_Servicio(const tServicioPtr& servicio);
    // Takes the PID when a service has its SID; otherwise it stays with the caller.
    int addRec_PID(std::unique_ptr<tRec_PID>&& pid);
    int addHomeChannel(uint16_t ONID, uint16_t TSID);

    // The allocation: 1 when made, 0 without a controller module.
    int Main_Recalculo();
    std::string GetMACControlador() const;
    uint16_t GetModeloControlador() const;
    int GetRecursoCabecera() const;

    // One allocation pass on the working copies; option 1 to 4.
    void RecalculationAlgorithm(char option, int mode);

    // Placement primitives on the working copies.
    int Try_to_Insert_Service_Input_Output(tRec_Modulo& modulo, tRec_Entrada& entrada,
                                           const tMapaServicios::value_type& servicio);
    int Try_to_Delete_Service_Input_Output(tRec_Modulo& modulo, tRec_Entrada& entrada,
                                           const tMapaServicios::value_type& servicio);
    uint32_t Find_OutputID_to_insert_Service(tRec_Modulo& modulo, const tServicioPtr& servicio);
    int Asignar_listaServicios(tRec_Modulo& modulo, tRec_Entrada& entrada, int ordenacion,
                               bool transcoding);
    int Fill_Services_in_Module_Input(tRec_Modulo& modulo, tRec_Entrada& entrada);
    int Clear_ONID_TSID(uint16_t ONID, uint16_t TSID);
    int ModuleisUncomplete(const tRec_Modulo& modulo) const;
    int Module_check_empty_input(const tRec_Modulo& modulo) const;
    bool Exist_Service_with_idService() const;
    bool Exist_Transcoding_Service() const;
    uint16_t num_servicios_procesado() const;
    uint16_t num_servicios_original() const;

    // Files the clone beside its parent in Mapa_ModulosCabecera_Final.
    int Try_to_Insert_Cloned_Service(tListaServicios::iterator clon);

    // Whole-allocation operations nothing in the system calls.
    int Load_Balance(tMapaModulos& modulos);
    int swapModulos(tRec_Modulo& A, tRec_Modulo& B);

    // Result report (notice level, lines beginning "@").
    void Print_Resultado(const tMapaModulos& modulos) const;
    void Print_Transponders_Resultado(const tRec_Modulo& modulo) const;
    void Print_Servicios_Resultado(const tMapaServicios& servicios) const;
    void Print_Descartados(const tMapaONIDs& red) const;

    // Debug dumps.
    void Print_Mapa_ONIDs() const;
    void Print_Mapa_ONIDs(const tMapaONIDs& red) const;
    void Print_Mapa_Modulos(const tMapaModulos& modulos) const;
    void Print_Mapa_Modulos_original() const;
    void Print_MapaServiciosClonados() const;
    void Print_Home_Channels() const;

private:
    // Run-local values of one pass.
    struct tPasada {
        char opcion = 1;
        int modo = 0;
        int estadoFill = STATUS_FILL_INPUTS_SERVICE_TRANSCODING;
        int resultadoFill = 0;
        int vueltasOptimize = 0;
    };

    void pausar(unsigned int segundos) const;

    int estadoFill(tPasada& pasada, bool transcoding);
    int estadoCheckEmptyInput(tPasada& pasada);
    int estadoUncompleteModules(tPasada& pasada);
    int estadoUnifyInputs(tPasada& pasada);
    int estadoOptimize(tPasada& pasada);
    void ordenarEntradas(bool trazar);

    // Unify: one evaluated pair of inputs; true when the exchange was made.
    enum class tEvaluacion { SiguienteEntradaAux, SiguienteEntrada, Hecho };
    tEvaluacion evaluarIntercambio(tRec_Modulo& M, tRec_Modulo& Maux, uint16_t numE);
    // Optimise: tries the swaps for one unplaced service; true when one was made.
    bool optimizarServicio(const tPasada& pasada, uint16_t onid, uint16_t tsid,
                           const tServicioPtr& sout);

    tPausa pausa_;
};

}  // namespace vornal
