// The wizard file reader: documents refused whole, field widths, the
// multiplexes' module check and the output lookup.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zvk_json.h"

namespace {

// One module object; documento wraps it so that every well-formed case carries exactly one module.
const std::string MODULO = R"({"MAC": "00:50:c2:00:00:01", "Modelo": 3, "Master": 1})";

// The rest is added after a comma; with none, the document is the module list alone.
std::string documento(const std::string& resto) {
    return "{\"Modulos\": [" + MODULO + "]" + (resto.empty() ? "" : ", " + resto) + "}";
}

// The expected module count is 1 when the document is taken and 0 when it is refused whole.
TEST(ZvkJson, DocumentosRechazadosNoDanModulos) {
    struct Caso {
        const char* nombre;
        std::string texto;
        int modulos;
    };
    // A trailing newline is white space and allowed; " x" fails the trailing check; 65536 exceeds
    // 16 bits; -1 is below an unsigned field; 3.5 is not a JSON integer; a bad "Lang" inside
    // "Audios" refuses the whole document; 40000 exceeds the 16-bit signed range; -50 fits the
    // signed 32-bit orbit; 4000000000 fits the unsigned 32-bit frequency.
    const std::vector<Caso> casos{
        {"bien, con salto de línea al final", documento("") + "\n", 1},
        {"vacío", "", 0},
        {"cortado", documento("").substr(0, 20), 0},
        {"basura detrás", documento("") + " x", 0},
        {"no es un objeto", "[" + MODULO + "]", 0},
        {"Modulos no es una lista", R"({"Modulos": {"MAC": "a"}})", 0},
        {"un módulo que no es un objeto", R"({"Modulos": [3]})", 0},
        {"número como texto", R"({"Modulos": [{"MAC": "a", "Modelo": "3"}]})", 0},
        {"texto como número", R"({"Modulos": [{"MAC": 7}]})", 0},
        {"fuera de 16 bits", R"({"Modulos": [{"MAC": "a", "Modelo": 65536}]})", 0},
        {"negativo sin signo", R"({"Modulos": [{"MAC": "a", "Modelo": -1}]})", 0},
        {"decimal", R"({"Modulos": [{"MAC": "a", "Modelo": 3.5}]})", 0},
        {"error en otra lista", documento(R"("Servicios": [{"SID": 1, "Audios": [{"Lang": 1}]}])"), 0},
        {"modo de entrada fuera de rango", documento(R"("modoEntradaRF": 40000)"), 0},
        {"órbita negativa", documento(R"("Diseqc": [{"Orbita": -50}])"), 1},
        {"frecuencia de 32 bits", documento(R"("Salidas": [{"Frecuencia": 4000000000}])"), 1},
    };
    // A new reader for each case, so nothing from an earlier parse carries over.
    for (const Caso& c : casos) {
        vornal::zvk_json json;
        // The return value is not checked here; the module count shows whether the document was
        // taken.
        json.parse_json_string(c.texto);
        EXPECT_EQ(c.modulos, json.getModules()) << c.nombre;
        json.getDISEqC();
        json.getSalidas();
        // A refused document must leave the other lists empty as well, not just the modules.
        if (c.modulos == 0) {
            EXPECT_TRUE(json.diseqc.empty() && json.salidas.empty()) << c.nombre;
        }
    }
}

TEST(ZvkJson, CamposYComprobacionDeMultiplexes) {
    vornal::zvk_json json;
    ASSERT_EQ(1, json.parse_json_string(documento(
                     R"("modoEntradaRF": 2, "bandaSatelite": -1, "Oscilador_alto": 10600, "Codtimezone": "ESP",
                        "Diseqc": [{"Nombre": "A'B", "Posicion": 2, "Orbita": -50}],
                        "Salidas": [{"MAC": "00:50:c2:00:00:01", "Num_Salida": 2, "Frecuencia": 4000000000},
                                    {"MAC": "00:50:c2:00:00:01", "Num_Salida": 2, "Frecuencia": 1}],
                        "Servicios": [{"SID": 9, "Nombre": "Uno", "Audios": [{"Lang": "spa", "StreamID": 3}]}],
                        "MuxEntradas": [{"index": 1, "Modulo": "00:50:c2:00:00:01", "Frecuencia": 11900}])")));
    // getModules must come before getMuxEntradas, which checks the multiplexes against the module
    // list filled here.
    ASSERT_EQ(1, json.getModules());
    json.getDISEqC();
    json.getDatosCabecera();
    json.getOsciladoresLNB();
    EXPECT_EQ(1, json.getServicios());
    // Two outputs with the same module and number are both kept; nothing merges them.
    EXPECT_EQ(2, json.getSalidas());
    bool ok = true;
    // With one module and a matching "Modulo", ok stays true.
    EXPECT_EQ(1, json.getMuxEntradas(1, ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(2, json.modoEntradaRF);
    EXPECT_EQ(-1, json.bandaSatelite);
    EXPECT_EQ(10600, json.Oscilador_alto);
    EXPECT_EQ("ESP", json.Codtimezone);
    EXPECT_EQ("A'B", json.diseqc.at(0).nombre);
    EXPECT_EQ(-50, json.diseqc.at(0).Orbita);
    EXPECT_EQ("spa", json.servicios.at(0).Audios.at(0).Lang);
    EXPECT_EQ(3, json.servicios.at(0).Audios.at(0).StreamID);
    EXPECT_EQ(11900u, json.muxEntradas.at(0).Frecuencia);
    // The first output of that module and number.
    vornal::sDatosSalida salida;
    // The first match wins, so the frequency is 4000000000, not 1.
    ASSERT_TRUE(json.getDatosSalida("00:50:c2:00:00:01", 2, salida));
    EXPECT_EQ(4000000000u, salida.Frecuencia);
    // The module has no output numbered 1, and no output has the second MAC.
    EXPECT_FALSE(json.getDatosSalida("00:50:c2:00:00:01", 1, salida));
    EXPECT_FALSE(json.getDatosSalida("00:50:c2:00:00:02", 2, salida));

    // A multiplex of a module not in the list, or one without a module.
    for (const char* mux : {R"({"index": 1, "Modulo": "00:50:c2:00:00:09"})", R"({"index": 1})"}) {
        // The module check is not made at parse time, so these documents are still taken with
        // their one module.
        vornal::zvk_json otro;
        otro.parse_json_string(documento(std::string("\"MuxEntradas\": [") + mux + "]"));
        ASSERT_EQ(1, otro.getModules());
        bool correcto = true;
        // The multiplex is still counted while ok turns false; a missing "Modulo" reads as empty
        // text, which is no module's MAC.
        EXPECT_EQ(1, otro.getMuxEntradas(1, correcto));
        EXPECT_FALSE(correcto) << mux;
    }
}

}  // namespace
