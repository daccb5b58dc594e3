// Runs the xmlrpccall program under the scratch platform root of a test,
// with its log on standard error.
#ifndef XMLRPCCALL_TESTS_RUN_XMLRPCCALL_H
#define XMLRPCCALL_TESTS_RUN_XMLRPCCALL_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <testsupport/testsupport.h>

namespace xmlrpccall_test {

struct Result {
    int code;
    std::string out, err;
};

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// args: the command line after the program, as shell words.
inline Result xmlrpccall(const vornal::test::ScratchRoot& root, const std::string& args)
{
    using vornal::test::shellQuote;
    const std::string out = root.file("/tmp/run.out"), err = root.file("/tmp/run.err");
    Result r;
    r.code = vornal::test::runCommand(shellQuote(vornal::test::requiredEnv("XMLRPCCALL")) + " " + args + " >" +
                                      shellQuote(out) + " 2>" + shellQuote(err));
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The usage text for program path p.
inline std::string usageText(const std::string& p)
{
    return "usage: " + p +
           " [ -phv ]  <host> <interfaz> <Metodo>\n"
           "  [ -p ] [ --pidfile ]  (type=STRING, default=/var/run/Controlador.pid)\n"
           "         Nombre del fichero que gestiona las multiples instancias del programa.\n"
           "  [ -h ] [ --help ]  (type=FLAG)\n"
           "         Mostrar esta ayuda y salir.\n\n  <IPserver> (type=STRING, obligatorio) \n\t IP al "
           "servidor XMLRPC\n  <Metodo> (type=STRING, obligatorio) \n\t Metodo a ejecutar en el servidor.\n "
           ".... (type=STRING, opcional) \n\t Parametros.\n\n"
           "  [ -v ] [ --version ]  (type=FLAG)\n"
           "         Output version.\n";
}

}  // namespace xmlrpccall_test

#endif
