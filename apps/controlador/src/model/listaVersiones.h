// Table versions: the record of one table and the list, by table name, that
// drives the synchronisation.
#ifndef CONTROLADOR_LISTAVERSIONES_H
#define CONTROLADOR_LISTAVERSIONES_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zvkdb/Tables.h>

namespace vornal {

// One table's versions: the one last synchronised (-2: not since the entry
// was made or invalidated) and the one last read from Versiones or
// VersionesModulos.
class version {
public:
    version() = default;
    ~version() = default;

    int sincronizada = -2;
    int leida = 0;
};

// Table name -> its versions.  The owners insert the entries (one new version
// each); the operations below only work on existing entries: a name that is
// not in the list changes nothing and is logged.  A table is synchronised
// when its read version equals its synchronised version.
class listaVersiones : public std::map<std::string, std::unique_ptr<version>> {
public:
    listaVersiones() = default;
    virtual ~listaVersiones() = default;

    // The synchronised version; 0 for an unknown name.
    int getVersion(const std::string& nombre);
    void setVersion(const std::string& nombre, int v);
    void setVersionLeida(const std::string& nombre, int v);
    // False for an unknown name.
    bool isSincronizada(const std::string& nombre);
    // Read version -> synchronised version.
    void marcarSincronizada(const std::string& nombre);
    // Synchronised version -2: the table is synchronised again.
    void invalidarVersion(const std::string& nombre);

    // The read versions from rows of Versiones / VersionesModulos, in order
    // (a later row of the same name wins; Version NULL reads as 0).
    void cargarVersiones(const std::vector<vornaldb::tVersiones*>& filas);
    void cargarVersionesModulos(const std::vector<vornaldb::tVersionesModulos*>& filas);
};

}  // namespace vornal

#endif
