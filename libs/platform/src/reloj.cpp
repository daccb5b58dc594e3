// The programs' steady clock and sleep.
#include "platform/reloj.h"

#include <thread>

namespace vornal {

namespace {
// Empty until setReloj installs a source; ahora and dormir test each for emptiness, so empty
// functions restore the steady clock and the thread sleep.
FuncionAhora relojAhora;
FuncionDormir relojDormir;
}  // namespace

Instante ahora() { return relojAhora ? relojAhora() : std::chrono::steady_clock::now(); }

void dormir(std::chrono::milliseconds duracion) {
    if (relojDormir)
        relojDormir(duracion);
    else
        std::this_thread::sleep_for(duracion);
}

// Both sources are replaced together; passing one empty brings back its default.
void setReloj(FuncionAhora funcionAhora, FuncionDormir funcionDormir) {
    relojAhora = std::move(funcionAhora);
    relojDormir = std::move(funcionDormir);
}

}  // namespace vornal
