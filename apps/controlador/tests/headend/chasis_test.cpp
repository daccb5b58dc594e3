// The detected-unit table rebuilt from a simulated chassis: the master and
// module slots running the slave agent over modulesim on the chassis
// network, and power units behind simulated bridges; rows read with the
// sqlite3 CLI.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <platform/files.h>

#include "chasis.h"
#include "headend/cabecera.h"
#include "support.h"

namespace {

const char* const FILAS =
    "SELECT MAC, HostName, Base, Host, Interfaz, LabelName, Modelo, HWVersion, FWVersion, HWOptions, NumeroSerie, "
    "AlarmaModulo, EstadoModulo, RefrescoWeb, errorBackplane, ModoIdentificacion, Estado, Modificado "
    "FROM ModulosCabecera ORDER BY idModulo;";

const std::string PSU = "product_string = JVR-160\nhw = A2\nfw = 11\nadc = 1 2 3\nserial = PS-01\n";
const std::string ZPW = "product_string = ZPW 140\nhw = C1\nfw = 07\nserial = ZP-07\n";

// Counts the writes of a sqlite3 CLI writer on temp_global that fail with a
// 3 s busy time-out, while the test's thread rebuilds the table.
class Escritor {
public:
    explicit Escritor(const ctltest::BasesGlobales& bases) {
        bases.cliTemp("CREATE TABLE IF NOT EXISTS escritor (n INTEGER);");
        hilo_ = std::thread([this, &bases] {
            // The client's SIGALRM time-outs are the rebuilding thread's.
            sigset_t alarma;
            sigemptyset(&alarma);
            sigaddset(&alarma, SIGALRM);
            pthread_sigmask(SIG_BLOCK, &alarma, nullptr);
            while (!fin_) {
                const int rc = vornal::test::runCommand(
                    "sqlite3 -cmd '.timeout 3000' " + vornal::test::shellQuote(bases.raiz().file(vornal::DB_TEMP_GLOBAL)) +
                    " 'INSERT INTO escritor VALUES (1);' >/dev/null 2>&1");
                (rc == 0 ? escritas_ : fallidas_)++;
            }
        });
    }
    ~Escritor() { parar(); }
    void parar() {
        fin_ = true;
        if (hilo_.joinable()) hilo_.join();
    }
    int escritas() const { return escritas_; }
    int fallidas() const { return fallidas_; }

private:
    std::atomic<bool> fin_{false};
    std::atomic<int> escritas_{0};
    std::atomic<int> fallidas_{0};
    std::thread hilo_;
};

TEST(TablaUnidades, MasterSlotsYUnidadesConUnSlotSilencioso) {
    ctltest::BasesGlobales bases;
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    ctltest::Chasis chasis(bases.raiz().path());
    chasis.orden("master start");
    chasis.orden("slot 2 add --model XTQ-330 --label 'Rack A, slot 2' --serial SN-A2 --hw B7 --version 3.6.1");
    chasis.orden("slot 3 add --model WQY-230 --mac 0a:1B:2c:3D:4e:5F");
    chasis.orden("slot 4 add");
    chasis.orden("slot 4 silent");
    bases.raiz().write("/dev/psu0", PSU);
    bases.raiz().write("/dev/zpw0", ZPW);

    vornal::tCabecera cabecera;
    Escritor escritor(bases);
    EXPECT_EQ(0, cabecera.actualizaModulosCabecera());
    escritor.parar();

    EXPECT_EQ("02:00:00:00:00:01,zvnslot1,1,zvnslot1,lo,Slot 1,3,HW1,3.5.0,0,SN-0001,0,0,0,0,0,5,1\n"
              "psu0,psu0,1,psu0,psu0,psu0,5,A2,11,0,PS-01,0,0,0,0,0,0,1\n"
              "zpw0,zpw0,1,zpw0,zpw0,zpw0,6,C1,07,0,ZP-07,0,0,0,0,0,0,1\n"
              "02:00:00:00:00:02,zvnslot2,1,zvnslot2,zvn2,Rack A, slot 2,4,B7,3.6.1,0,SN-A2,0,0,0,0,0,5,1\n"
              "0a:1B:2c:3D:4e:5F,zvnslot3,1,zvnslot3,zvn3,Slot 3,7,HW1,3.5.0,0,SN-0003,0,0,0,0,0,5,1\n"
              "zvnslot4,zvnslot4,1,zvnslot4,zvn4,zvnslot4,99,,,0,,0,0,0,1,0,5,1\n",
              bases.cliTemp(FILAS));
    EXPECT_EQ("1\n", bases.cliTemp("SELECT estadoBackplane FROM TempRedesCabecera;"));
    EXPECT_EQ(1, log.cuenta("Impossible to add to the database the module with interfaz zvn4", LOG_ERR));
    EXPECT_EQ(1, log.cuenta("The module with interfaz lo has been added to the database", LOG_NOTICE));
    EXPECT_EQ(1, log.cuenta("The power supply psu0 has been added to the database", LOG_NOTICE));
    EXPECT_EQ(1, log.cuenta("The amplifier zpw0 has been added to the database", LOG_NOTICE));
    // The silent slot's time-out held no lock: a writer with a 3 s busy
    // time-out always got through.
    EXPECT_GT(escritor.escritas(), 0);
    EXPECT_EQ(0, escritor.fallidas());
}

TEST(TablaUnidades, UnidadesCambiadasYRepetidas) {
    ctltest::BasesGlobales bases;
    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    ctltest::Chasis chasis(bases.raiz().path());
    chasis.orden("master start");
    bases.cli("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('lastChange', '0');");
    auto lastChange = [&] {
        const std::string v = bases.cli("SELECT valor FROM configuracionWebGlobal WHERE nombre = 'lastChange';");
        bases.cli("UPDATE configuracionWebGlobal SET valor = '0';");
        return v != "0\n";
    };
    bases.raiz().write("/dev/psu0", PSU);
    bases.raiz().write("/dev/zpw0", ZPW);
    vornal::tCabecera cabecera;

    EXPECT_EQ(1, cabecera.actualizaModulosCabecera());
    EXPECT_EQ(1, log.cuenta("The PSU/ZPW device psu0 is newly inserted", LOG_NOTICE));
    EXPECT_EQ(1, log.cuenta("The PSU/ZPW device zpw0 is newly inserted", LOG_NOTICE));
    EXPECT_TRUE(lastChange());

    // The same units: nothing logged, nothing written.
    log.vaciar();
    EXPECT_EQ(1, cabecera.actualizaModulosCabecera());
    EXPECT_EQ(0, log.cuenta("PSU/ZPW"));
    EXPECT_FALSE(lastChange());

    // Another unit of the same model in psu0's place.
    bases.raiz().write("/dev/psu0", "product_string = JVR-160\nhw = A2\nfw = 11\nserial = PS-02\n");
    log.vaciar();
    EXPECT_EQ(1, cabecera.actualizaModulosCabecera());
    EXPECT_EQ(1, log.cuenta("The PSU/ZPW device psu0 has been extracted", LOG_NOTICE));
    EXPECT_EQ(1, log.cuenta("The PSU/ZPW device psu0 is newly inserted", LOG_NOTICE));
    EXPECT_EQ(2, log.cuenta("PSU/ZPW"));
    EXPECT_TRUE(lastChange());
    EXPECT_EQ("psu0,5,PS-02\nzpw0,6,ZP-07\n",
              bases.cliTemp("SELECT MAC, Modelo, NumeroSerie FROM ModulosCabecera WHERE Modelo IN (5, 6, 8) "
                            "ORDER BY idModulo;"));
}

TEST(TablaUnidades, MasterQueNoContestaYMacInvalida) {
    ctltest::BasesGlobales bases;
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    ctltest::Chasis chasis(bases.raiz().path());
    chasis.orden("slot 2 add");
    chasis.orden("slot 3 add");
    vornal::tCabecera cabecera;

    // No master: its row says so, and only chassis modules lower the result.
    EXPECT_EQ(1, cabecera.actualizaModulosCabecera());
    const std::string sinSlot2 = "SELECT MAC, Host, Interfaz, Modelo, errorBackplane FROM ModulosCabecera "
                                 "WHERE Interfaz != 'zvn2' ORDER BY idModulo;";
    const std::string antes = bases.cliTemp(sinSlot2);
    EXPECT_EQ("zvnslot1,zvnslot1,lo,99,1\n02:00:00:00:00:03,zvnslot3,zvn3,3,0\n", antes);
    EXPECT_EQ("1\n", bases.cliTemp("SELECT estadoBackplane FROM TempRedesCabecera;"));

    // A MAC with a quote: that slot counts as not answering, the rest stays.
    ctltest::Chasis* c = &chasis;
    {
        std::ofstream mac(c->enSlot(2, "/sys/firmware/devicetree/base/vornal/mac"));
        mac << "02:00:00:00:00:0'";
    }
    log.vaciar();
    EXPECT_EQ(0, cabecera.actualizaModulosCabecera());
    EXPECT_EQ("zvnslot2,zvnslot2,zvn2,99,1\n",
              bases.cliTemp("SELECT MAC, Host, Interfaz, Modelo, errorBackplane FROM ModulosCabecera "
                            "WHERE Interfaz = 'zvn2';"));
    EXPECT_EQ(antes, bases.cliTemp(sinSlot2));
    EXPECT_EQ(1, log.cuenta("module zvnslot2 reported an invalid MAC", LOG_ERR));

    // A module moved to another suffix is found there.
    chasis.orden("slot 3 move 6");
    EXPECT_EQ(0, cabecera.actualizaModulosCabecera());
    EXPECT_EQ("02:00:00:00:00:03,zvnslot6,zvn6,3,0\n",
              bases.cliTemp("SELECT MAC, Host, Interfaz, Modelo, errorBackplane FROM ModulosCabecera "
                            "WHERE MAC = '02:00:00:00:00:03';"));
}

TEST(TablaUnidades, EsperaAUnEscritorQueTieneLaBase) {
    ctltest::BasesGlobales bases;
    ctltest::Chasis chasis(bases.raiz().path());
    chasis.orden("master start");  // answers at once
    bases.raiz().write("/dev/psu0", PSU);
    bases.cliTemp("CREATE TABLE escritor (n INTEGER);");
    // A writer of the web holds temp_global's write lock until the test lets
    // it commit, then commits, waiting for readers: a rebuild that read
    // before asking for the lock would deadlock with it and be lost.  The
    // writer is let go while the rebuild waits, well inside the rebuild's
    // busy time-out; its own wait is bounded so that nothing outlives a
    // failed test.
    const std::string marca = bases.raiz().file("/tmp/escribiendo");
    const std::string suelta = bases.raiz().file("/tmp/suelta");
    const std::string guion = bases.raiz().file("/tmp/escritor.sql");
    std::ofstream(guion) << ".timeout 10000\nBEGIN IMMEDIATE;\nINSERT INTO escritor VALUES (1);\n.shell touch "
                         << vornal::test::shellQuote(marca) << "\n.shell i=0; while [ ! -e "
                         << vornal::test::shellQuote(suelta)
                         << " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nCOMMIT;\n";
    auto sinAlarma = [] {
        // The client's SIGALRM time-outs are the rebuilding thread's.
        sigset_t alarma;
        sigemptyset(&alarma);
        sigaddset(&alarma, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarma, nullptr);
    };
    std::thread escritor([&] {
        sinAlarma();
        vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(bases.raiz().file(vornal::DB_TEMP_GLOBAL)) +
                                 " < " + vornal::test::shellQuote(guion) + " >/dev/null 2>&1");
    });
    std::atomic<bool> reconstruida{false};
    std::atomic<bool> reconstruidaAntesDeSoltar{false};
    std::thread soltar;
    auto soltarYEsperar = [&] {
        if (soltar.joinable()) soltar.join();
        bases.raiz().write("/tmp/suelta", "");
        escritor.join();
    };
    if (!vornal::test::waitFor([&] { return vornal::FileExists("/tmp/escribiendo"); })) {
        soltarYEsperar();
        FAIL() << "the writer did not take the lock";
    }
    // Let go a moment after the rebuild began: it cannot end before that.
    soltar = std::thread([&] {
        sinAlarma();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reconstruidaAntesDeSoltar = reconstruida.load();
        bases.raiz().write("/tmp/suelta", "");
    });
    vornal::tCabecera cabecera;
    EXPECT_EQ(1, cabecera.actualizaModulosCabecera());
    reconstruida = true;
    soltarYEsperar();
    EXPECT_FALSE(reconstruidaAntesDeSoltar) << "the rebuild wrote while the writer held the lock";
    EXPECT_EQ("lo\npsu0\n", bases.cliTemp("SELECT Interfaz FROM ModulosCabecera ORDER BY idModulo;"));
    EXPECT_EQ("1\n", bases.cliTemp("SELECT count(*) FROM escritor;"));
}

}  // namespace
