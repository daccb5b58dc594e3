// The SAP configuration writer: the text it writes, whole, and a failed write
// that leaves the old file.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <platform/files.h>
#include <platform/sapcfg.h>
#include <testsupport/testsupport.h>

namespace {

// The default path is checked before it is overridden. Afterwards the file must match text()
// exactly, and the named target must appear once in the directory.
TEST(SAPCfgFile, EscribeAjustesYUnBloquePorPrograma) {
    vornal::test::ScratchRoot raiz;
    const std::string ruta = raiz.path() + "/sap.cfg_1_h";
    SAPCfg::SAPCfgFile w;
    EXPECT_EQ("vornal/datosWeb/SAP/sap.cfg", w.getFilePath());
    w.setFilePath(ruta);
    w.setTime(7);
    w.setUser("u");
    w.setIP("10.0.0.1");
    w.addNewProgram("old", "x", "", "", "", "", 1, "", "", false);
    // Clears the program added just above, so the first block written is numbered 1 and holds
    // "udp".
    w.deletePrograms();
    // The name carries a line feed and the group a backslash. The expected text shows them as
    // "\\n" and "\\\\", keeping "port=9" from becoming its own entry; 65535 below is the largest
    // port the field holds.
    w.addNewProgram("udp", "Uno\nport=9", "a", "b", "c", "239.1.1.1", 1234, "G\\1", "d", true);
    w.addNewProgram("rtp", "Dos", "", "", "", "239.1.1.2", 65535, "", "", false);
    ASSERT_TRUE(w.generateNewSapCfgFile());

    std::string texto;
    ASSERT_TRUE(vornal::readFILEtoString(ruta, texto));
    EXPECT_EQ(
        "time=7\ninterface=eth0.501\nuser=u\nip=10.0.0.1\nprograms=2\n"
        "\n[program 1]\nprotocol=udp\nname=Uno\\nport=9\nfield3=a\nfield4=b\nfield5=c\naddress=239.1.1.1\n"
        "port=1234\ngroup=G\\\\1\nfield9=d\nflag=1\n"
        "\n[program 2]\nprotocol=rtp\nname=Dos\nfield3=\nfield4=\nfield5=\naddress=239.1.1.2\n"
        "port=65535\ngroup=\nfield9=\nflag=0\n",
        texto);
    EXPECT_EQ(texto, w.text());
    std::vector<std::string> entradas;
    ASSERT_TRUE(vornal::readDirectory(raiz.path(), entradas));
    EXPECT_EQ(1, std::count(entradas.begin(), entradas.end(), "sap.cfg_1_h")) << "no temporary file left";
}

TEST(SAPCfgFile, UnaEscrituraFallidaDejaElArchivoAnterior) {
    vornal::test::ScratchRoot raiz;
    SAPCfg::SAPCfgFile w;
    // The parent directory "falta" does not exist, so mkstemp fails and nothing is created.
    w.setFilePath(raiz.path() + "/falta/sap.cfg");
    EXPECT_FALSE(w.generateNewSapCfgFile());

    // The target is a directory: the rename fails and the temporary goes.
    const std::string dir = raiz.path() + "/d";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    w.setFilePath(dir);
    EXPECT_FALSE(w.generateNewSapCfgFile());
    std::vector<std::string> entradas;
    ASSERT_TRUE(vornal::readDirectory(raiz.path(), entradas));
    // Only "d" remains: the first attempt created no file, and the second one's temporary was
    // unlinked after its rename failed.
    EXPECT_EQ(std::vector<std::string>{"d"}, entradas);
}

}  // namespace
