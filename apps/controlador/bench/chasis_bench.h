// What the benchmarks on the simulated chassis (scripts/chassis) share:
// shell quoting, the chassis commands, module databases from the schema
// generator, and running the benchmark inside the chassis' namespaces.
#ifndef CONTROLADOR_CHASIS_BENCH_H
#define CONTROLADOR_CHASIS_BENCH_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <platform/files.h>
#include <platform/paths.h>

namespace chasisbench {

inline std::string citar(const std::string& t) {
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string g_estado;  // CHASSIS_DIR

inline bool chasis(const std::string& orden) {
    const std::string linea = "CHASSIS_DIR=" + citar(g_estado) + " " + citar(HEADEND_SOURCE_DIR "/scripts/chassis") +
                              " " + orden + " >/dev/null";
    if (std::system(linea.c_str()) == 0) return true;
    std::fprintf(stderr, "chassis %s failed\n", orden.c_str());
    return false;
}

inline bool crearBase(const std::string& constante) {
    const std::string path = vornal::rootedPath(constante);
    vornal::createDirectory(path.substr(0, path.rfind('/')), 0755);
    const std::string linea = "(echo 'BEGIN;'; " + citar(ZVKDB_SCHEMA_PROGRAM) + "; echo 'COMMIT;') | sqlite3 " + citar(path);
    return std::system(linea.c_str()) == 0;
}

// The chassis needs user, pid, mount and network namespaces of its own: the
// first call starts the program again through "scripts/chassis run" with
// marca set, and inside them correr runs.
inline int ejecutarEnChasis(int argc, char** argv, const char* marca, int (*correr)()) {
    if (std::getenv(marca) == nullptr) {
        setenv(marca, "1", 1);
        std::vector<char*> args = {const_cast<char*>(HEADEND_SOURCE_DIR "/scripts/chassis"),
                                   const_cast<char*>("run")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("chassis run");
        return 1;
    }
    return correr();
}

}  // namespace chasisbench

#endif
