// What the module proxies and the network read and ask of the headend that
// holds them: its modules, its network, its type and the headend-wide
// lookups and changes.  The headend object implements it.
#ifndef CONTROLADOR_CABECERAMODULOS_H
#define CONTROLADOR_CABECERAMODULOS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vornal {

class tModulo;
class tNetwork;

class tCabeceraModulos {
public:
    // The modules by MAC, the headend's network and whether a registered
    // module was missing from the last search.
    virtual std::map<std::string, std::shared_ptr<tModulo>>& getModulos() = 0;
    virtual tNetwork& getNetwork() = 0;
    virtual bool getModuloRegistradoAusente() const = 0;

    virtual int getTipoCabecera() = 0;
    virtual uint16_t getFixedPMTPID() const = 0;
    virtual uint16_t getTSIDSalidaLibre(const std::string& macModulo, uint16_t idSalida, uint16_t candidato) = 0;
    virtual bool checkFrecuenciaSalidaRF(const std::string& macModulo, uint16_t numSalida, uint32_t frecuencia,
                                         uint16_t ancho) = 0;
    virtual std::string getNombreGrupoSAP(int idSAPGroupGlobal) = 0;
    virtual int borrarDatosGlobales(const std::string& condicion, bool todas) = 0;
    virtual void setFlagGenerarNITySDT() = 0;

protected:
    ~tCabeceraModulos() = default;
};

}  // namespace vornal

#endif
