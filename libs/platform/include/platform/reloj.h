#pragma once
// The programs' steady clock and sleep, replaceable so that tests drive every
// wait of the controller and of the remote command library in simulated time.

#include <chrono>
#include <functional>

namespace vornal {

using Instante = std::chrono::steady_clock::time_point;
using FuncionAhora = std::function<Instante()>;
using FuncionDormir = std::function<void(std::chrono::milliseconds)>;

// Now on the clock.
Instante ahora();
// Waits that long on the clock.
void dormir(std::chrono::milliseconds duracion);
// Replaces the clock and the sleep; an empty function restores the system's.
void setReloj(FuncionAhora funcionAhora, FuncionDormir funcionDormir);

}  // namespace vornal

