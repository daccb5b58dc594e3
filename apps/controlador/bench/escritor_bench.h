// A second database connection writing beside the controller, as the web back
// end does: one statement every 20 ms with a busy time-out, recording the
// longest a write waited and how many failed.
#ifndef CONTROLADOR_ESCRITOR_BENCH_H
#define CONTROLADOR_ESCRITOR_BENCH_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <sqlite3.h>

namespace chasisbench {

class Escritor {
public:
    // preparacion runs once before the writes (empty: none).
    Escritor(const std::string& path, std::string sentencia, int esperaMs, const std::string& preparacion = "")
        : sentencia_(std::move(sentencia)) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db_, esperaMs);
        if (!preparacion.empty()) sqlite3_exec(db_, preparacion.c_str(), nullptr, nullptr, nullptr);
        hilo_ = std::thread([this] {
            // The controller's time-outs use SIGALRM: they are not this thread's.
            sigset_t alarma;
            sigemptyset(&alarma);
            sigaddset(&alarma, SIGALRM);
            pthread_sigmask(SIG_BLOCK, &alarma, nullptr);
            while (!fin_) {
                const auto t0 = std::chrono::steady_clock::now();
                if (sqlite3_exec(db_, sentencia_.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ++fallos_;
                const long us =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
                if (us > maxUs_) maxUs_ = us;
                ++escrituras_;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Escritor() {
        fin_ = true;
        hilo_.join();
        sqlite3_close(db_);
    }
    Escritor(const Escritor&) = delete;
    Escritor& operator=(const Escritor&) = delete;

    void reiniciar() {
        maxUs_ = 0;
        escrituras_ = 0;
        fallos_ = 0;
    }
    double maxMs() const { return maxUs_ / 1e3; }
    double maxSegundos() const { return maxUs_ / 1e6; }
    long escrituras() const { return escrituras_; }
    long fallos() const { return fallos_; }

private:
    const std::string sentencia_;
    sqlite3* db_ = nullptr;
    std::atomic<bool> fin_{false};
    std::atomic<long> maxUs_{0};
    std::atomic<long> escrituras_{0};
    std::atomic<long> fallos_{0};
    std::thread hilo_;
};

}  // namespace chasisbench

#endif
