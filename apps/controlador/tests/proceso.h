// The controlador program run as a child under a test's scratch root, its
// standard output and error in files.
#ifndef CONTROLADOR_TESTS_PROCESO_H
#define CONTROLADOR_TESTS_PROCESO_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <platform/files.h>

#include "support.h"

namespace ctltest {

// Resolves to the path in the CONTROLADOR environment variable, or to plain "controlador" when
// that is unset; the usage text the tests expect embeds this same string.
inline const std::string PROGRAMA = std::getenv("CONTROLADOR") != nullptr ? std::getenv("CONTROLADOR") : "controlador";

// One run of the program in the scratch root, its output in files.
class Proceso {
public:
    // Members are initialized in declaration order, so the increment in salida_ happens before
    // errores_ reads cuenta_; both files therefore share one number that is unique for each run in
    // the test process.
    Proceso(const ctltest::BasesGlobales& bases, const std::vector<std::string>& argumentos)
        : salida_(bases.raiz().file("/salida" + std::to_string(++cuenta_) + ".txt")),
          errores_(bases.raiz().file("/errores" + std::to_string(cuenta_) + ".txt")) {
        const std::string raiz = bases.raiz().path();
        pid_ = fork();
        // The child moves to the scratch root, sends logging to stderr, redirects both streams to
        // the files and execs; exit codes 99, 98 and 97 tell which of these steps failed.
        if (pid_ == 0) {
            if (chdir(raiz.c_str()) != 0) _exit(99);
            setenv("HEADEND_LOG_STDERR", "1", 1);
            if (freopen(salida_.c_str(), "w", stdout) == nullptr || freopen(errores_.c_str(), "w", stderr) == nullptr)
                _exit(98);
            std::vector<char*> argv{const_cast<char*>(PROGRAMA.c_str())};
            for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(PROGRAMA.c_str(), argv.data());
            _exit(97);
        }
    }
    // Kills and reaps the child only if esperar never saw it exit.
    ~Proceso() {
        if (codigo_ == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code once it ended within the wait, -2 while it runs.
    int esperar() {
        vornal::test::waitFor([this] {
            int estado = 0;
            // WNOHANG makes each poll return at once; a child killed by a signal is recorded as
            // -1.
            if (waitpid(pid_, &estado, WNOHANG) != pid_) return false;
            codigo_ = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
            return true;
        });
        return codigo_;
    }
    bool corriendo() const { return codigo_ == -2; }
    std::string salida() const { return leer(salida_); }
    std::string errores() const { return leer(errores_); }
    // Polls the stderr file until the text appears, or until waitFor gives up.
    bool registrado(const std::string& texto) const {
        return vornal::test::waitFor([&] { return errores().find(texto) != std::string::npos; });
    }
    pid_t pid() const { return pid_; }

private:
    static std::string leer(const std::string& ruta) {
        std::string texto;
        vornal::readFILEtoString(ruta, texto);
        return texto;
    }
    static inline int cuenta_ = 0;
    std::string salida_, errores_;
    pid_t pid_ = -1;
    int codigo_ = -2;
};

}  // namespace ctltest

#endif
