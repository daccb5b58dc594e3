// A module's outputs, services with their PID orders, network interfaces
// and remappings in the configuration document: the Get over a fixture made
// with the sqlite3 CLI and read with python3's xml.etree, the Set's merges,
// refusals and versions, the whole document sent back, and the statements a
// Get runs as the headend grows.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <remotecmd/commands/Configuration.h>

#include "configuration_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace remotecmd_test {
namespace {

// M1 is the MAC of the only module in MODULE. Every row there repeats the same literal rather than
// using M1, so changing one means changing both. Otherwise moduleDocument would address a module
// with no rows, and the statement-counting test would add services to a MAC with no module row.
const char M1[] = "AA:00:00:00:00:01";

// One module: a cable and a terrestrial RF output, an MPTS and an SPTS IP
// output and an output of no type; three services (the last an SSU one)
// with their PID orders; two interfaces; PID and service remappings.
const char MODULE[] =
    "INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('codtimezone', 'es'), ('idtimezone', 'ES'),"
    " ('subtimezone', 'Europe/Madrid');"
    "INSERT INTO SAPGlobal(idSAP, Mode, IP, User, Time, Estado) VALUES (1, 1, 239, 'sap', 30, 0);"
    "INSERT INTO RedesModulos(idRedMod, MAC, HostName, Base, Host, Modelo, Master, Atenuacion, estado) VALUES"
    " (1, 'AA:00:00:00:00:01', 'zvnslot1', 1, '1', 30, 1, 0, 0);"
    "INSERT INTO SalidasLogicasGlobal VALUES (1, 'AA:00:00:00:00:01', 100, 200, 1, 3, 4, 1, 1, 0),"
    " (2, 'AA:00:00:00:00:01', 101, 200, 1, 0, 0, 1, 2, 0), (3, 'AA:00:00:00:00:01', 102, 200, 2, 0, 0, 1, 3, 0),"
    " (4, 'AA:00:00:00:00:01', 103, 200, 3, 0, 0, 1, 4, 0), (5, 'AA:00:00:00:00:01', 104, 200, NULL, 0, 0, 0, 5, 0);"
    "INSERT INTO RFEmitGlobal VALUES (10, 'AA:00:00:00:00:01', 1, 306000, 6900, NULL, NULL, NULL, 4, NULL, 0, 1, 1, 1, 0),"
    " (11, 'AA:00:00:00:00:01', 0, 474000, NULL, 1, 1, 2, 2, 3, 1, 1, 2, 2, 0);"
    "INSERT INTO IPOutGlobal VALUES (20, 'AA:00:00:00:00:01', 3, 1, 5, 1, 0, 38000, '239.0.0.1', 1234, 1, 0),"
    " (21, 'AA:00:00:00:00:01', 4, 2, NULL, 0, 0, 5000, '239.0.0.2', 1235, 1, 0),"
    " (22, 'AA:00:00:00:00:01', 5, 3, NULL, 0, 0, 0, '239.0.0.3', 1236, 0, 0);"
    "INSERT INTO ServiciosSalidaGlobal VALUES"
    " (30, 'AA:00:00:00:00:01', 10, 1001, 'In A', 'Out A', 0, 1, 0, 1, 1, 1, 0, 5, 7, 0, 0, 0, 0, 256, 1, 0, 'spa',"
    " 'eng', 0, 0),"
    " (31, 'AA:00:00:00:00:01', 11, 1002, 'In B', 'Out B', 0, 1, 0, 1, 1, 1, 0, 6, 8, 0, 0, 0, NULL, 257, 1, 0, 'spa',"
    " 'xxx', NULL, 0),"
    " (32, 'AA:00:00:00:00:01', 12, 1003, 'SSU', 'SSU', 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 258, 1, 0, 'xxx', 'xxx',"
    " 0, 0);"
    "INSERT INTO PIDsSalidaGlobal VALUES (40, 'AA:00:00:00:00:01', 30, 1, 1, 1, 1, 1, 2, 0, '', 100, 0, 0),"
    " (41, 'AA:00:00:00:00:01', 30, 1, 1, 2, 2, 2, 4, 0, 'spa', 101, 0, 0),"
    " (42, 'AA:00:00:00:00:01', 31, 1, 1, 1, 1, 1, 2, 0, '', 110, 0, 2),"
    " (43, 'AA:00:00:00:00:01', 32, 1, 1, 1, 1, 1, 11, 0, '', 120, 0, 0);"
    "INSERT INTO networkConfigurationGlobal VALUES"
    " (50, 'AA:00:00:00:00:01', 'eth0', 1, 1, 0, '10.0.0.5', '255.255.255.0', '10.0.0.1', '8.8.8.8', NULL, NULL, 0),"
    " (51, 'AA:00:00:00:00:01', 'wlan0', 0, 0, 1, NULL, NULL, NULL, NULL, NULL, NULL, 0);"
    "INSERT INTO RemappingPIDsGlobal VALUES (60, 'AA:00:00:00:00:01', 100, 200, 1, 0),"
    " (61, 'AA:00:00:00:00:01', 101, 201, 0, 0);"
    "INSERT INTO RemappingServiciosGlobal VALUES (70, 'AA:00:00:00:00:01', 1001, 2001, 1, 0);"
    "INSERT INTO VersionesModulos(Nombre, Version, MAC) VALUES ('IPOutGlobal', 3, 'AA:00:00:00:00:01');";

// Every test starts from the fixture's database with MODULE inserted on top. Each one therefore
// begins with five outputs, three services, four PID orders, two interfaces, two PID remappings
// and one service remapping. The tests change these rows and compare them against this known
// starting state.
class ModuleOutputsTest : public ConfigurationFixture {
protected:
    // The base SetUp must run first, because the sql call below writes into the database it
    // prepares. A test that needs extra rows or triggers adds them after this point, as the
    // remapping test does with its trigger.
    void SetUp() override {
        ConfigurationFixture::SetUp();
        sql(vornal::DB_CONFIG_GLOBAL, MODULE);
    }
    // Builds a one-module document addressed by M1 with model 30, matching the RedesModulos row,
    // so a Set touches only the sections passed in. For example, moduleDocument("<services/>")
    // yields
    // <configuration><modules><module><mac>M1</mac><model>30</model><services/></module></modules></configuration>.
    static std::string moduleDocument(const std::string& children) {
        return std::string("<configuration><modules><module><mac>") + M1 + "</mac><model>30</model>" + children +
               "</module></modules></configuration>";
    }
    // Runs a Set with stdout captured so the command's printing stays out of the test log. When
    // out is given, the captured text is handed back, letting a test match lines such as the new
    // output or network parameters. GetCapturedStdout ends the capture started just above.
    std::shared_ptr<Command> quietSet(const std::string& document, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        auto command = setConfiguration(document);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) *out = printed;
        return command;
    }
};

// The Get over the untouched fixture; resultOf gives "1" for success here and "0" for a refused
// Set below.
TEST_F(ModuleOutputsTest, AGetWritesOutputsServicesNetworksAndRemappings) {
    auto get = getConfiguration();
    EXPECT_EQ(resultOf(*get), "1");
    // Only the four sections this file is about are kept, in the order the Get writes them. The
    // module's own fields and inputs are dropped, so the expected list does not depend on them.
    std::vector<std::string> lines;
    // linesUnder flattens the module element into path=value lines. An element that has children
    // appears as "path=" with an empty value, which is why each output or service opens with a
    // bare "outputs/output=" line.
    for (const std::string& line : linesUnder(*get, "modules/module"))
        if (line.rfind("networks", 0) == 0 || line.rfind("outputs", 0) == 0 || line.rfind("services", 0) == 0 ||
            line.rfind("remapping", 0) == 0)
            lines.push_back(line);
    // Reading the fixture through this list: the NULL fields of wlan0 render as empty values.
    // Output 4's NULL SAP group gives "idSAPGroup=". Output 5, whose type is NULL, gets an empty
    // outputType and neither an RF nor an IP child. Service 32 and its PID order 43 are absent.
    // The PID order of service 31 (row 42) is listed even though its row carries a deleted state.
    const std::vector<std::string> expected = {
        "networks=",
        "networks/network=", "networks/network/mac=AA:00:00:00:00:01", "networks/network/interface=eth0",
        "networks/network/defaultInterface=1", "networks/network/internet=1", "networks/network/dhcp=0",
        "networks/network/ip=10.0.0.5", "networks/network/netmask=255.255.255.0", "networks/network/gateway=10.0.0.1",
        "networks/network/dns1=8.8.8.8", "networks/network/dns2=",
        "networks/network=", "networks/network/mac=AA:00:00:00:00:01", "networks/network/interface=wlan0",
        "networks/network/defaultInterface=0", "networks/network/internet=0", "networks/network/dhcp=1",
        "networks/network/ip=", "networks/network/netmask=", "networks/network/gateway=", "networks/network/dns1=",
        "networks/network/dns2=",
        "outputs=",
        // A cable RF output: its symbol rate and cable constellation, no OFDM settings.
        "outputs/output=", "outputs/output/outputId=1", "outputs/output/onid=200", "outputs/output/tsid=100",
        "outputs/output/outputType=1", "outputs/output/PATVersion=3", "outputs/output/CATVersion=4",
        "outputs/output/outputStatus=1", "outputs/output/RF=", "outputs/output/RF/RFactive=1",
        "outputs/output/RF/mode=CAB", "outputs/output/RF/frequency=306000", "outputs/output/RF/symbolRate=6900",
        "outputs/output/RF/constellation=256 QAM", "outputs/output/RF/formatIQ=Normal",
        // A terrestrial one.
        "outputs/output=", "outputs/output/outputId=2", "outputs/output/onid=200", "outputs/output/tsid=101",
        "outputs/output/outputType=1", "outputs/output/PATVersion=0", "outputs/output/CATVersion=0",
        "outputs/output/outputStatus=1", "outputs/output/RF=", "outputs/output/RF/RFactive=1",
        "outputs/output/RF/mode=TER", "outputs/output/RF/frequency=474000", "outputs/output/RF/modeOFDM=8K",
        "outputs/output/RF/bandwidth=7 MHz", "outputs/output/RF/guardInterval=1/8",
        "outputs/output/RF/constellation=64 QAM", "outputs/output/RF/codeRate=5/6",
        "outputs/output/RF/formatIQ=Reversed",
        // MPTS and SPTS IP outputs.
        "outputs/output=", "outputs/output/outputId=3", "outputs/output/onid=200", "outputs/output/tsid=102",
        "outputs/output/outputType=2", "outputs/output/PATVersion=0", "outputs/output/CATVersion=0",
        "outputs/output/outputStatus=1", "outputs/output/IP=", "outputs/output/IP/IPactive=1",
        "outputs/output/IP/idSAPGroup=5", "outputs/output/IP/protocol=1", "outputs/output/IP/qos=0",
        "outputs/output/IP/bitrate=38000", "outputs/output/IP/ipAddress=239.0.0.1", "outputs/output/IP/ipPort=1234",
        "outputs/output=", "outputs/output/outputId=4", "outputs/output/onid=200", "outputs/output/tsid=103",
        "outputs/output/outputType=3", "outputs/output/PATVersion=0", "outputs/output/CATVersion=0",
        "outputs/output/outputStatus=1", "outputs/output/IP=", "outputs/output/IP/IPactive=1",
        "outputs/output/IP/idSAPGroup=", "outputs/output/IP/protocol=0", "outputs/output/IP/qos=0",
        "outputs/output/IP/bitrate=5000", "outputs/output/IP/ipAddress=239.0.0.2", "outputs/output/IP/ipPort=1235",
        // No type: neither.
        "outputs/output=", "outputs/output/outputId=5", "outputs/output/onid=200", "outputs/output/tsid=104",
        "outputs/output/outputType=", "outputs/output/PATVersion=0", "outputs/output/CATVersion=0",
        "outputs/output/outputStatus=0",
        // The SSU service is left out; a deleted PID order is rendered.
        "services=",
        "services/service=", "services/service/inputId=1", "services/service/outputId=1",
        "services/service/inputSid=10", "services/service/outputSid=1001", "services/service/forcedName=0",
        "services/service/inputName=In A", "services/service/outputName=Out A", "services/service/forcedLcn=0",
        "services/service/olcn=5", "services/service/lcn=7", "services/service/simulcastLcn=0",
        "services/service/videoFormat=0", "services/service/cloned=0", "services/service/PMTPid=256",
        "services/service/PMTVersion=1", "services/service/decrypt=0", "services/service/priority=0",
        "services/service/languageAudio=spa", "services/service/languageOthers=eng", "services/service/pidOrders=",
        "services/service/pidOrders/pidOrder=", "services/service/pidOrders/pidOrder/languageCode=",
        "services/service/pidOrders/pidOrder/streamId=0", "services/service/pidOrders/pidOrder/type=2",
        "services/service/pidOrders/pidOrder/PID=100", "services/service/pidOrders/pidOrder/orderBlock=1",
        "services/service/pidOrders/pidOrder/orderDecrypt=1", "services/service/pidOrders/pidOrder/orderEncrypt=1",
        "services/service/pidOrders/pidOrder=", "services/service/pidOrders/pidOrder/languageCode=spa",
        "services/service/pidOrders/pidOrder/streamId=0", "services/service/pidOrders/pidOrder/type=4",
        "services/service/pidOrders/pidOrder/PID=101", "services/service/pidOrders/pidOrder/orderBlock=2",
        "services/service/pidOrders/pidOrder/orderDecrypt=2", "services/service/pidOrders/pidOrder/orderEncrypt=2",
        "services/service=", "services/service/inputId=1", "services/service/outputId=1",
        "services/service/inputSid=11", "services/service/outputSid=1002", "services/service/forcedName=0",
        "services/service/inputName=In B", "services/service/outputName=Out B", "services/service/forcedLcn=0",
        "services/service/olcn=6", "services/service/lcn=8", "services/service/simulcastLcn=0",
        "services/service/videoFormat=0", "services/service/cloned=0", "services/service/PMTPid=257",
        "services/service/PMTVersion=1", "services/service/decrypt=0", "services/service/priority=0",
        "services/service/languageAudio=spa", "services/service/languageOthers=xxx", "services/service/pidOrders=",
        "services/service/pidOrders/pidOrder=", "services/service/pidOrders/pidOrder/languageCode=",
        "services/service/pidOrders/pidOrder/streamId=0", "services/service/pidOrders/pidOrder/type=2",
        "services/service/pidOrders/pidOrder/PID=110", "services/service/pidOrders/pidOrder/orderBlock=1",
        "services/service/pidOrders/pidOrder/orderDecrypt=1", "services/service/pidOrders/pidOrder/orderEncrypt=1",
        "remappingPIDs=",
        "remappingPIDs/remappingPID=", "remappingPIDs/remappingPID/input_pid=100",
        "remappingPIDs/remappingPID/output_pid=200", "remappingPIDs/remappingPID/origen=1",
        "remappingPIDs/remappingPID=", "remappingPIDs/remappingPID/input_pid=101",
        "remappingPIDs/remappingPID/output_pid=201", "remappingPIDs/remappingPID/origen=0",
        "remappingServicios=",
        "remappingServicios/remappingServicio=", "remappingServicios/remappingServicio/input_sid=1001",
        "remappingServicios/remappingServicio/output_sid=2001", "remappingServicios/remappingServicio/origen=1",
    };
    // ElementsAreArray checks count and order together, so an extra line, a missing line or two
    // swapped sections all fail here, and the failure message shows where the lists part.
    EXPECT_THAT(lines, ElementsAreArray(expected));
}

// Sent back, the document reads the same and the module's tables keep
// their rows (the remappings under new keys).
TEST_F(ModuleOutputsTest, TheWholeDocumentSentBackReadsTheSame) {
    // The document from this first Get is both what is sent back and what the Get after the Set
    // must reproduce exactly.
    auto first = getConfiguration();
    // These are the rows that must survive the round trip unchanged. The PID orders and remappings
    // are read without their keys and state columns, because the remappings come back under new
    // keys and the states are checked on their own below. The SSU service is read whole since the
    // document never lists it.
    const std::string kept = "SELECT * FROM SalidasLogicasGlobal; SELECT * FROM RFEmitGlobal; SELECT * FROM IPOutGlobal;"
                             "SELECT * FROM networkConfigurationGlobal;"
                             "SELECT idPSG, PID, OrdenBlock, OrdenDecrypt, OrdenEncrypt FROM PIDsSalidaGlobal;"
                             "SELECT input_pid, output_pid, origen FROM RemappingPIDsGlobal;"
                             "SELECT * FROM ServiciosSalidaGlobal WHERE idSSG = 32";
    // Taken before the Set so the comparison after it covers every row the Set could have
    // rewritten while merging the sent document.
    const std::string before = json(vornal::DB_CONFIG_GLOBAL, kept);
    // The unchanged document is sent back as a whole; success means result "1" and no error texts
    // at all, not merely a result of "1".
    auto set = quietSet(document(*first));
    EXPECT_EQ(resultOf(*set), "1");
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // Comparing the two Get documents as text checks that the merge changed no value and no
    // element order, including the empty fields that came from NULL columns.
    EXPECT_EQ(document(*getConfiguration()), document(*first));
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, kept), before);
    // The listed services stay live; the SSU service keeps its state.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT idSSG, EstadoBorrado, EstadoServicio FROM ServiciosSalidaGlobal"),
              "[{\"idSSG\":30,\"EstadoBorrado\":0,\"EstadoServicio\":0},\n"
              "{\"idSSG\":31,\"EstadoBorrado\":0,\"EstadoServicio\":0},\n"
              "{\"idSSG\":32,\"EstadoBorrado\":0,\"EstadoServicio\":0}]\n");
    // Every PID order is rendered and so listed again: a deleted one comes
    // back (kept as given), and every order of a listed service is marked
    // for the module.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT idPSG, EstadoPID, EstadoBorrado FROM PIDsSalidaGlobal"),
              "[{\"idPSG\":40,\"EstadoPID\":1,\"EstadoBorrado\":0},\n{\"idPSG\":41,\"EstadoPID\":1,\"EstadoBorrado\":0},\n"
              "{\"idPSG\":42,\"EstadoPID\":1,\"EstadoBorrado\":0},\n{\"idPSG\":43,\"EstadoPID\":0,\"EstadoBorrado\":0}]\n");
}

// Sent back unchanged on a headend whose state columns are set, the
// services and PID orders raise no version and change no row; one service
// renamed raises the module's services version alone.
TEST_F(ModuleOutputsTest, OnlyServicesThatChangeRaiseTheirVersion) {
    // Every service and PID order starts in the state an unchanged listed row ends up with after a
    // Set. The unchanged Set further down can then be required to rewrite nothing at all, byte for
    // byte.
    sql(vornal::DB_CONFIG_GLOBAL,
        "UPDATE ServiciosSalidaGlobal SET EstadoServicio = 1, EstadoBorrado = 0;"
        "UPDATE PIDsSalidaGlobal SET EstadoPID = 1, EstadoBorrado = 0;");
    // Dumps the two tables as SQL text through the sqlite3 CLI. This compares every column, in
    // order, exactly as stored. The exit code is checked so that a failed run does not pass by
    // comparing two empty outputs.
    auto tables = [&] {
        std::string out;
        EXPECT_EQ(vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) +
                                               " '.dump ServiciosSalidaGlobal PIDsSalidaGlobal'",
                                           &out),
                  0);
        return out;
    };
    // Covers both the per-module and the global version tables. Each is ordered so two snapshots
    // compare equal regardless of the order in which the rows were written.
    const std::string versions = "SELECT Nombre, MAC, Version FROM VersionesModulos ORDER BY Nombre, MAC;"
                                 "SELECT Nombre, Version FROM Versiones ORDER BY Nombre";
    // A first round trip makes the settings rows the fixture leaves out;
    // the second one must change nothing at all.
    quietSet(document(*getConfiguration()));
    // The document is taken after the settling round trip above, so sending it back should find
    // nothing that differs from the database.
    auto first = getConfiguration();
    const std::string sent = document(*first);
    const std::string rowsBefore = tables();
    // A dump of the whole database on top of the two tables. It catches a write to any table, such
    // as settings rows or versions under another name.
    const std::string everything = dump(vornal::DB_CONFIG_GLOBAL);
    // ASSERT stops the test if the settling round trip already created the services version row.
    // Without it, the later Version 1 check could not show that the rename alone raised it.
    ASSERT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre FROM VersionesModulos WHERE Nombre = "
                                             "'ServiciosSalidaGlobal'"),
              "");
    const std::string versionsBefore = json(vornal::DB_CONFIG_GLOBAL, versions);
    // The unchanged Set must succeed, leave both tables' rows byte for byte, create or raise no
    // version, and change no other table.
    auto same = quietSet(sent);
    EXPECT_EQ(resultOf(*same), "1");
    EXPECT_EQ(tables(), rowsBefore);
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, versions), versionsBefore);
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), everything);

    // Only the first service's name changes. "Out A" appears in one outputName element only,
    // because "Out B" differs, so the find below lands on service 30.
    const std::string renamed = "<outputName>Out A2</outputName>";
    std::string changed = sent;
    const auto at = changed.find("<outputName>Out A</outputName>");
    // ASSERT guards the replace, which would throw for npos if the rendered element ever stopped
    // matching the literal.
    ASSERT_NE(at, std::string::npos);
    // The old element's full length is replaced, so the renamed element fits into the document
    // without leaving any characters of the old text behind.
    changed.replace(at, std::string("<outputName>Out A</outputName>").size(), renamed);
    auto set = quietSet(changed);
    EXPECT_EQ(resultOf(*set), "1");
    // The rename reaches service 30 alone; the output name is read back through a query on the new
    // name so that any other row carrying it would also show up.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT idSSG FROM ServiciosSalidaGlobal WHERE NombreSalida = 'Out A2'"),
              "[{\"idSSG\":30}]\n");
    // The services version now exists at 1, while the PID orders' version row still does not,
    // since none of their rows changed.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT Nombre, Version FROM VersionesModulos WHERE Nombre IN ('ServiciosSalidaGlobal', "
                   "'PIDsSalidaGlobal') ORDER BY Nombre"),
              "[{\"Nombre\":\"ServiciosSalidaGlobal\",\"Version\":1}]\n");
    // Every version row except the services one must equal the snapshot taken before the unchanged
    // Set. That snapshot held no services row, as asserted above, so the two lists are directly
    // comparable.
    const std::string others = "SELECT Nombre, MAC, Version FROM VersionesModulos WHERE Nombre <> "
                               "'ServiciosSalidaGlobal' ORDER BY Nombre, MAC;"
                               "SELECT Nombre, Version FROM Versiones ORDER BY Nombre";
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, others), versionsBefore);
}

// The RF element's labels: the constellation list chosen by the mode met
// before it in the same output.
TEST_F(ModuleOutputsTest, RfLabelsAreStoredAsTheirCodesOrRefused) {
    // One RF element sent to output 2, the terrestrial output, with either the codes it must store
    // or the error it must raise.
    struct Case {
        std::string rf;     // children of the terrestrial output's RF element
        std::string codes;  // ModoSalidaRF, Constelacion, Ancho_Banda, Intervalo_Guarda; "" refused
        std::string error;
    };
    // In the first case, CAB before 256 QAM stores mode 1 and constellation 4, while bandwidth and
    // guard interval keep the reset values 1 and 2. With the order reversed, the constellation is
    // checked against the DVBT list from the stored mode and refused. Lowercase "cab", "16 qam"
    // and "6 mhz" are accepted, but "7MHz" without a space is not.
    const Case cases[] = {
        {"<mode>CAB</mode><constellation>256 QAM</constellation>",
         "[{\"ModoSalidaRF\":1,\"Constelacion\":4,\"Ancho_Banda\":1,\"Intervalo_Guarda\":2}]\n", ""},
        {"<constellation>256 QAM</constellation><mode>CAB</mode>", "",
         "Invalid module output: Invalid value for module/output/constellation DVBT"},
        {"<mode>cab</mode><constellation>QPSK</constellation>", "",
         "Invalid module output: Invalid value for module/output/constellation DVBC"},
        {"<mode>DVB-T</mode><constellation>16 qam</constellation><bandwidth>6 mhz</bandwidth>",
         "[{\"ModoSalidaRF\":0,\"Constelacion\":1,\"Ancho_Banda\":2,\"Intervalo_Guarda\":2}]\n", ""},
        {"<bandwidth>7MHz</bandwidth>", "", "Invalid module output: Invalid value for module/output/bandwidth"},
        {"<guardInterval>1/64</guardInterval><frequency>1</frequency>", "",
         "Invalid module output: Invalid value for module/output/guardInterval"},
        {"<modeOFDM>4K</modeOFDM>", "", "Invalid module output: Invalid value for module/output/modeOFDM"},
        {"<codeRate>1/3</codeRate>", "", "Invalid module output: Invalid value for module/output/codeRate"},
        {"<formatIQ>inverted</formatIQ>", "", "Invalid module output: Invalid value for module/output/formatIQ"},
    };
    // Reads only the four coded columns of row 11, which renders as outputId 2. Any column the
    // document does not set keeps its reset value, which shows up in the expected JSON.
    const std::string query = "SELECT ModoSalidaRF, Constelacion, Ancho_Banda, Intervalo_Guarda FROM RFEmitGlobal "
                              "WHERE idRFEmitGlobal = 11";
    // Returns row 11 to terrestrial mode with fixed codes and deletes the version row under the
    // name the RF section uses. Each case then starts the same way, and the Version 1 check shows
    // that this case's Set alone wrote it.
    const std::string reset = "UPDATE RFEmitGlobal SET ModoSalidaRF = 0, Constelacion = 2, Ancho_Banda = 1, "
                              "Intervalo_Guarda = 2, Estado = 0 WHERE idRFEmitGlobal = 11;"
                              "DELETE FROM VersionesModulos WHERE Nombre = 'rfemit_global';";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rf);
        // Without the reset, an accepted cable case would leave mode 1 stored, and the next case's
        // constellation would be checked against the cable list instead of the terrestrial one.
        sql(vornal::DB_CONFIG_GLOBAL, reset);
        const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
        // Every case also sends tsid 999. In a refused case, the dump comparison therefore also
        // shows that the valid tsid beside the bad RF value was not written.
        auto set = quietSet(moduleDocument("<outputs><output><outputId>2</outputId><tsid>999</tsid><RF>" + c.rf +
                                           "</RF></output></outputs>"));
        if (c.codes.empty()) {
            // A refusal yields exactly two texts, the section's own error followed by the general
            // one, in that order.
            EXPECT_THAT(errorTexts(*set), ElementsAre(c.error, "Could not set configuration"));
            EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
        } else {
            EXPECT_THAT(errorTexts(*set), IsEmpty());
            EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, query), c.codes);
            EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                           "SELECT Version FROM VersionesModulos WHERE Nombre = 'rfemit_global'"),
                      "[{\"Version\":1}]\n");
        }
    }
}

// Output 3 is an IP output, so an RF element sent to it is not even checked. Its invalid bandwidth
// "x" raises no error, and only the IP port is written.
TEST_F(ModuleOutputsTest, OnlyTheChangedIpRowIsWrittenAndAnRfElementThereIsIgnored) {
    // Taken before the Set to show that the outputType 1 sent here leaves the logical output rows
    // unchanged.
    const std::string outputRows = json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM SalidasLogicasGlobal");
    std::string out;
    auto set = quietSet(moduleDocument("<outputs><output><outputId>3</outputId><outputType>1</outputType>"
                                       "<RF><frequency>1</frequency><bandwidth>x</bandwidth></RF>"
                                       "<IP><ipPort>5000</ipPort></IP></output></outputs>"),
                        &out);
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // Only row 20 takes the new port and Estado 1; the other two IP outputs keep their ports and
    // Estado 0.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT IP_port_dest, Estado FROM IPOutGlobal ORDER BY idIPOutGlobal"),
              "[{\"IP_port_dest\":5000,\"Estado\":1},\n{\"IP_port_dest\":1235,\"Estado\":0},\n"
              "{\"IP_port_dest\":1236,\"Estado\":0}]\n");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM SalidasLogicasGlobal"), outputRows);
    // The fixture's IPOutGlobal version goes from 3 to 4, and no version row appears for any other
    // section, since the list holds a single row.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, Version FROM VersionesModulos ORDER BY Nombre"),
              "[{\"Nombre\":\"IPOutGlobal\",\"Version\":4}]\n");
    // The printed line is matched as the command prints it, including the two spaces and the
    // trailing newline.
    EXPECT_THAT(out, HasSubstr("New OUTPUT parameters:  ipPort: 5000\n"));

    // Refusals: nothing stays.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    // Field names are case-sensitive, so OutputId counts as no outputId. Output 9 does not exist;
    // the fixture has outputs 1 to 5. A stray <service/> inside outputs refuses the whole section,
    // and the dump shows that the valid output's onid 7 before it was not kept.
    const std::pair<std::string, std::string> refused[] = {
        {"<output><OutputId>3</OutputId></output>", "Invalid module output: Output has no outputId field"},
        {"<output><outputId>9</outputId></output>", "Invalid module output: Output could not be found"},
        {"<output><outputId>3</outputId><onid>7</onid></output><service/>", "Invalid command: No output element found"},
    };
    for (const auto& [outputs, error] : refused) {
        SCOPED_TRACE(outputs);
        auto failed = quietSet(moduleDocument("<outputs>" + outputs + "</outputs>"));
        EXPECT_THAT(errorTexts(*failed), ElementsAre(error, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
}

// The SSU service and its PID order are exempt from the marking that an empty services element
// applies to every other service of the module.
TEST_F(ModuleOutputsTest, AnEmptyServicesElementMarksEveryServiceButTheSsuOneDeleted) {
    // Selects all columns of service 32 and its PID order 43, so any write to them, state columns
    // included, shows up.
    const std::string ssu = "SELECT * FROM ServiciosSalidaGlobal WHERE idSSG = 32; SELECT * FROM PIDsSalidaGlobal "
                            "WHERE idPSG = 43";
    const std::string ssuBefore = json(vornal::DB_CONFIG_GLOBAL, ssu);
    // An empty services element lists no service, so every other service of the module is treated
    // as unlisted.
    auto set = quietSet(moduleDocument("<services/>"));
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // Each unlisted service is marked deleted (2) and unselected, has its LCN zeroed, and gets
    // state 1.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT idSSG, EstadoBorrado, Seleccionado, LCN, EstadoServicio FROM "
                                             "ServiciosSalidaGlobal WHERE idSSG <> 32"),
              "[{\"idSSG\":30,\"EstadoBorrado\":2,\"Seleccionado\":0,\"LCN\":0,\"EstadoServicio\":1},\n"
              "{\"idSSG\":31,\"EstadoBorrado\":2,\"Seleccionado\":0,\"LCN\":0,\"EstadoServicio\":1}]\n");
    // Their PID orders are marked too, including row 42, whose fixture state was already deleted.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT idPSG, EstadoBorrado, EstadoPID FROM PIDsSalidaGlobal WHERE idPSG <> 43"),
              "[{\"idPSG\":40,\"EstadoBorrado\":2,\"EstadoPID\":1},\n{\"idPSG\":41,\"EstadoBorrado\":2,\"EstadoPID\":1},\n"
              "{\"idPSG\":42,\"EstadoBorrado\":2,\"EstadoPID\":1}]\n");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, ssu), ssuBefore);
    // Both the services and the PID orders' version rows are created. IPOutGlobal is filtered out
    // because the fixture inserted that row itself.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre FROM VersionesModulos WHERE Nombre <> 'IPOutGlobal' "
                                             "ORDER BY Nombre"),
              "[{\"Nombre\":\"PIDsSalidaGlobal\"},\n{\"Nombre\":\"ServiciosSalidaGlobal\"}]\n");
}

TEST_F(ModuleOutputsTest, ANewServiceAndItsPidOrdersAndAnLcnThatCannotBeZero) {
    // The first service matches the stored one on output 1 with SID 1001 and changes only its
    // OLCN. The second, SID 3001 on output 2, is new and has two PID orders; the second order has
    // no type and no orderBlock. Service 1002 is not listed.
    auto set = quietSet(moduleDocument(
        "<services><service><outputId>1</outputId><outputSid>1001</outputSid><olcn>9</olcn></service>"
        "<service><outputId>2</outputId><outputSid>3001</outputSid><languageAudio/><serviceTypeDVB>25</serviceTypeDVB>"
        "<pidOrders><pidOrder><PID>300</PID><type>2</type><orderBlock>1</orderBlock></pidOrder>"
        "<pidOrder><PID>301</PID><languageCode>eng</languageCode></pidOrder></pidOrders></service></services>"));
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // The new row takes the module's MAC and logical output 2. The empty languageAudio and the
    // missing languageOthers are both stored as "xxx". The row is selected, not deleted, and has
    // state 1.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT MAC, SID, fk_idSalidasLogicas, Tipo, IdiomaAudio, IdiomaOtros, "
                                             "Seleccionado, EstadoBorrado, EstadoServicio FROM ServiciosSalidaGlobal "
                                             "WHERE idSSG > 32"),
              "[{\"MAC\":\"AA:00:00:00:00:01\",\"SID\":3001,\"fk_idSalidasLogicas\":2,\"Tipo\":25,"
              "\"IdiomaAudio\":\"xxx\",\"IdiomaOtros\":\"xxx\",\"Seleccionado\":1,\"EstadoBorrado\":0,"
              "\"EstadoServicio\":1}]\n");
    // The PID orders inherit the service's MAC and logical output. Fields absent from the document
    // are stored as empty strings rather than NULL, as with the second order's Tipo and
    // OrdenBlock.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT p.MAC, p.fk_idSalidasLogicas, p.PID, p.Tipo, p.AudioCode, p.OrdenBlock, p.EstadoPID, "
                   "p.EstadoBorrado FROM PIDsSalidaGlobal p JOIN ServiciosSalidaGlobal s ON p.fk_idSSG = s.idSSG "
                   "WHERE s.SID = 3001 ORDER BY p.idPSG"),
              "[{\"MAC\":\"AA:00:00:00:00:01\",\"fk_idSalidasLogicas\":2,\"PID\":300,\"Tipo\":2,\"AudioCode\":\"\","
              "\"OrdenBlock\":1,\"EstadoPID\":1,\"EstadoBorrado\":0},\n"
              "{\"MAC\":\"AA:00:00:00:00:01\",\"fk_idSalidasLogicas\":2,\"PID\":301,\"Tipo\":\"\","
              "\"AudioCode\":\"eng\",\"OrdenBlock\":\"\",\"EstadoPID\":1,\"EstadoBorrado\":0}]\n");
    // The matched service changed its OLCN; the unlisted one is marked.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT idSSG, OLCN, EstadoBorrado, EstadoServicio FROM ServiciosSalidaGlobal WHERE idSSG < 32"),
              "[{\"idSSG\":30,\"OLCN\":9,\"EstadoBorrado\":0,\"EstadoServicio\":1},\n"
              "{\"idSSG\":31,\"OLCN\":6,\"EstadoBorrado\":2,\"EstadoServicio\":1}]\n");

    // The snapshot is taken after the successful Set above, so each refusal must leave that merged
    // state exactly as it is.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    // LCN 0 is refused. A hex PID is not taken as a number. inputSid is bounded at 65535, so 65536
    // fails. OutputId with a capital letter counts as missing. outputSid must be positive. Inside
    // pidOrders, an element other than pidOrder is refused, as is anything other than service
    // inside services.
    const std::pair<std::string, std::string> refused[] = {
        {"<service><outputId>1</outputId><outputSid>1001</outputSid><lcn>0</lcn></service>",
         "Invalid value: LCN value cannot be 0"},
        {"<service><outputId>1</outputId><outputSid>1001</outputSid><pidOrders><pidOrder><PID>0x12d</PID>"
         "</pidOrder></pidOrders></service>",
         "Invalid value: pidOrder/PID should be a number"},
        {"<service><outputId>1</outputId><outputSid>1001</outputSid><inputSid>65536</inputSid></service>",
         "Invalid value: inputSid value cannot be greater than 65535"},
        {"<service><OutputId>1</OutputId><outputSid>1001</outputSid></service>",
         "Invalid command: Service has no outputId field"},
        {"<service><outputId>1</outputId><outputSid>0</outputSid></service>",
         "Invalid command: Service outputSid should be greater than 0"},
        {"<service><outputId>1</outputId><outputSid>1001</outputSid><pidOrders><pid/></pidOrders></service>",
         "Invalid command: No pidOrder element found"},
        {"<output/>", "Invalid command: No service element found"},
    };
    for (const auto& [services, error] : refused) {
        SCOPED_TRACE(services);
        auto failed = quietSet(moduleDocument("<services>" + services + "</services>"));
        EXPECT_THAT(errorTexts(*failed), ElementsAre(error, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
}

// A module's address, number or flag that does not parse is refused with
// the section's code, and nothing of the document is written.
TEST_F(ModuleOutputsTest, AValueThatDoesNotParseIsRefused) {
    // A value must parse whole: "7a" and "306 MHz" fail even though each starts with digits. An
    // IPv4 octet above 255 fails, for outputs and networks alike. "on" is not a flag. Each section
    // prefixes its own error code, such as "Invalid module output" or "Invalid value".
    const std::pair<std::string, std::string> cases[] = {
        {"<outputs><output><outputId>3</outputId><IP><ipAddress>999.1.1.1</ipAddress></IP></output></outputs>",
         "Invalid module output: Invalid value for module/output/IP/ipAddress"},
        {"<outputs><output><outputId>3</outputId><IP><IPactive>xyz</IPactive></IP></output></outputs>",
         "Invalid module output: Invalid value for module/output/IP/IPactive"},
        {"<outputs><output><outputId>2</outputId><RF><frequency>306 MHz</frequency></RF></output></outputs>",
         "Invalid module output: Invalid value for module/output/RF/frequency"},
        {"<outputs><output><outputId>1</outputId><tsid>abc</tsid></output></outputs>",
         "Invalid module output: Invalid value for module/output/tsid"},
        {"<services><service><outputId>1</outputId><outputSid>1001</outputSid><lcn>7a</lcn></service></services>",
         "Invalid value: service/lcn should be a number"},
        {"<services><service><outputId>1</outputId><outputSid>1001</outputSid><pidOrders><pidOrder>"
         "<PID>abc</PID></pidOrder></pidOrders></service></services>",
         "Invalid value: pidOrder/PID should be a number"},
        {"<networks><network><interface>eth0</interface><ip>10.0.0.300</ip></network></networks>",
         "Invalid value: network/ip does not parse"},
        {"<networks><network><interface>eth0</interface><dhcp>on</dhcp></network></networks>",
         "Invalid value: network/dhcp does not parse"},
        {"<attenuation>-3dB</attenuation>", "Invalid value: Invalid value for module/attenuation"},
    };
    // A single snapshot serves all cases, because no refused case may write anything, so the
    // database stays as it was before the first one.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    for (const auto& [children, error] : cases) {
        SCOPED_TRACE(children);
        auto failed = quietSet(moduleDocument(children));
        // A refusal reports result "0", besides the two error texts.
        EXPECT_EQ(resultOf(*failed), "0");
        EXPECT_THAT(errorTexts(*failed), ElementsAre(error, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
}

// A stored PID order is matched by its PID, or by language, stream id and
// type; unlisted ones are marked deleted.
TEST_F(ModuleOutputsTest, PidOrdersAreMatchedByPidOrByTheirStream) {
    // The sent order carries PID 999, which no stored order of service 30 has. It is matched
    // instead through language spa, stream 0 and type 4 to row 41. Service 1002 is listed without
    // pidOrders.
    auto set = quietSet(moduleDocument(
        "<services><service><outputId>1</outputId><outputSid>1001</outputSid><pidOrders>"
        "<pidOrder><PID>999</PID><languageCode>spa</languageCode><streamId>0</streamId><type>4</type>"
        "<orderBlock>5</orderBlock><orderDecrypt>6</orderDecrypt><orderEncrypt>7</orderEncrypt></pidOrder>"
        "</pidOrders></service><service><outputId>1</outputId><outputSid>1002</outputSid></service></services>"));
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // Row 41 takes the new orders 5, 6 and 7 but keeps its stored PID 101. Row 40 is unlisted, so
    // it is marked deleted (2).
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT idPSG, PID, OrdenBlock, OrdenDecrypt, OrdenEncrypt, EstadoPID, "
                                             "EstadoBorrado FROM PIDsSalidaGlobal WHERE fk_idSSG = 30"),
              "[{\"idPSG\":40,\"PID\":100,\"OrdenBlock\":1,\"OrdenDecrypt\":1,\"OrdenEncrypt\":1,\"EstadoPID\":1,"
              "\"EstadoBorrado\":2},\n"
              "{\"idPSG\":41,\"PID\":101,\"OrdenBlock\":5,\"OrdenDecrypt\":6,\"OrdenEncrypt\":7,\"EstadoPID\":1,"
              "\"EstadoBorrado\":0}]\n");
    // Row 42 already held the deleted state in the fixture, so this shows that its state was left
    // as it was rather than cleared.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT EstadoBorrado FROM PIDsSalidaGlobal WHERE fk_idSSG = 31"),
              "[{\"EstadoBorrado\":2}]\n")
        << "a service listed without pidOrders leaves its orders as they are";
}

// ETH0 finds the eth0 row without changing the stored lowercase name. An internet value of -1
// leaves ConfigureNET at 1. An empty gateway is stored as an empty string, not NULL. The mac child
// "x" is ignored without an error.
TEST_F(ModuleOutputsTest, NetworksAreFoundByInterfaceInAnyCaseAndWildcardsTakenLiterally) {
    std::string out;
    auto set = quietSet(moduleDocument("<networks><network><interface>ETH0</interface><ip>10.0.0.9</ip>"
                                       "<internet>-1</internet><dhcp>1</dhcp><gateway/><mac>x</mac></network>"
                                       "</networks>"),
                        &out);
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // Ordered by the first column so the rows compare in a fixed order. wlan0 keeps its NULLs and
    // Estado 0, since only the matched interface's row is written.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Interfaz, ConfigureNET, UseDHCPIP, IP, Gateway, Estado FROM "
                                             "networkConfigurationGlobal ORDER BY 1"),
              "[{\"Interfaz\":\"eth0\",\"ConfigureNET\":1,\"UseDHCPIP\":1,\"IP\":\"10.0.0.9\",\"Gateway\":\"\","
              "\"Estado\":1},\n"
              "{\"Interfaz\":\"wlan0\",\"ConfigureNET\":0,\"UseDHCPIP\":1,\"IP\":null,\"Gateway\":null,\"Estado\":0}]\n");
    // The printed line is matched as the command prints it, including the trailing comma after the
    // empty gateway.
    EXPECT_THAT(out, HasSubstr("New nework parameters: IP=10.0.0.9,DHCP=1,gateway=,\n"));
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL,
                   "SELECT Version FROM VersionesModulos WHERE Nombre = 'networkConfigurationGlobal'"),
              "[{\"Version\":1}]\n");

    // The snapshot follows the successful network Set, so each refusal below must leave eth0's new
    // values in place.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    // eth1 exists in no row. Interface names are taken literally, so eth% and eth_ do not match
    // eth0 as SQL LIKE wildcards would. A network without an interface is refused. Any element
    // under networks other than network gives the bare "Invalid command".
    const std::pair<std::string, std::string> refused[] = {
        {"<network><interface>eth1</interface></network>", "Unknown Error: network could not be found"},
        {"<network><interface>eth%</interface></network>", "Unknown Error: network could not be found"},
        {"<network><interface>eth_</interface></network>", "Unknown Error: network could not be found"},
        {"<network><ip>1</ip></network>", "Invalid command: network has no interface field"},
        {"<interface/>", "Invalid command"},
    };
    for (const auto& [networks, error] : refused) {
        SCOPED_TRACE(networks);
        auto failed = quietSet(moduleDocument("<networks>" + networks + "</networks>"));
        EXPECT_THAT(errorTexts(*failed), ElementsAre(error, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
}

// Each remapping section replaces the module's rows as a whole. The capitalised RemappingPID is
// accepted here. input_pid 70000 and output_pid -1 are stored as given, and the extra child is
// ignored. An empty remappingServicios deletes every service remapping.
TEST_F(ModuleOutputsTest, RemappingsAreReplacedAndAFailedDeleteFailsTheSection) {
    auto set = quietSet(moduleDocument(
        "<remappingPIDs><RemappingPID><input_pid>70000</input_pid><output_pid>-1</output_pid><origen>2</origen>"
        "<extra/></RemappingPID></remappingPIDs><remappingServicios/>"));
    EXPECT_THAT(errorTexts(*set), IsEmpty());
    // Only the sent remapping remains, stored under the module's MAC with Estado 1; rows 60 and 61
    // are gone.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT MAC, input_pid, output_pid, origen, Estado FROM RemappingPIDsGlobal"),
              "[{\"MAC\":\"AA:00:00:00:00:01\",\"input_pid\":70000,\"output_pid\":-1,\"origen\":2,\"Estado\":1}]\n");
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT * FROM RemappingServiciosGlobal"), "");
    // Both remapping version rows are created at 1, including the one for the section that was
    // emptied.
    EXPECT_EQ(json(vornal::DB_CONFIG_GLOBAL, "SELECT Nombre, Version FROM VersionesModulos WHERE Nombre LIKE "
                                             "'Remapping%' ORDER BY 1"),
              "[{\"Nombre\":\"RemappingPIDsGlobal\",\"Version\":1},\n"
              "{\"Nombre\":\"RemappingServiciosGlobal\",\"Version\":1}]\n");

    // The delete refused: old and new rows must not both stay.
    sql(vornal::DB_CONFIG_GLOBAL, "INSERT INTO RemappingServiciosGlobal VALUES (71, 'AA:00:00:00:00:01', 1, 2, 0, 0);"
                                  "CREATE TRIGGER keep BEFORE DELETE ON RemappingServiciosGlobal BEGIN "
                                  "SELECT RAISE(FAIL, 'kept'); END;");
    // The trigger stays in place for every case below, and the snapshot includes it. In the first
    // case it makes the delete fail, so neither the old rows 70 and 71 nor the new row may change.
    const std::string before = dump(vornal::DB_CONFIG_GLOBAL);
    // Beyond the failed delete, each remapping needs input_pid, output_pid and origen, with
    // case-sensitive names. The errors say "Service" for these fields, as the code reports them.
    // An element other than remappingPID inside remappingPIDs is refused.
    const std::pair<std::string, std::string> refused[] = {
        {"<remappingServicios><remappingServicio><input_sid>3</input_sid><output_sid>4</output_sid><origen>0</origen>"
         "</remappingServicio></remappingServicios>",
         "Could not access database: Could not delete remappingServicios"},
        {"<remappingPIDs><remappingPID><Input_pid>1</Input_pid></remappingPID></remappingPIDs>",
         "Invalid command: Service has no input_pid field"},
        {"<remappingPIDs><remappingPID><input_pid>1</input_pid></remappingPID></remappingPIDs>",
         "Invalid command: Service has no output_pid field"},
        {"<remappingPIDs><remappingPID><input_pid>1</input_pid><output_pid>1</output_pid></remappingPID>"
         "</remappingPIDs>",
         "Invalid command: Service has no origen field"},
        {"<remappingPIDs><pid/></remappingPIDs>", "Invalid command: No remappingPID element found"},
    };
    for (const auto& [remapping, error] : refused) {
        SCOPED_TRACE(remapping);
        auto failed = quietSet(moduleDocument(remapping));
        EXPECT_THAT(errorTexts(*failed), ElementsAre(error, "Could not set configuration"));
        EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), before);
    }
}

// The statements a Get runs grow with the modules and their inputs and
// outputs, never with their services: the PID orders of a module are one
// read.
TEST_F(ModuleOutputsTest, TheStatementsOfAGetDoNotGrowWithTheServices) {
    // Counts the SELECT statements a single Get runs, taken from the debug log lines that start
    // with the doSelect prefix. The log is cleared first, so each call counts one Get alone.
    auto statements = [&]() {
        logged.clear();
        auto get = getConfiguration();
        EXPECT_EQ(resultOf(*get), "1");
        const auto texts = loggedTexts();
        return std::count_if(texts.begin(), texts.end(),
                             [](const std::string& t) { return t.rfind("[DEBUG_DB]doSelect: Query:", 0) == 0; });
    };
    // Services of the module, each with two PID orders.
    auto addServices = [&](const std::string& mac, int from, int count) {
        // Each service gets idSSG and SID equal to i and sits on logical output 1, with PID orders
        // 1 and 2. The ranges used below (100–139, 200–249, 300–359) keep the keys clear of the
        // fixture's 30–32 and of each other.
        std::string rows;
        for (int i = from; i < from + count; ++i)
            rows += "INSERT INTO ServiciosSalidaGlobal(idSSG, MAC, SID, fk_idSalidasLogicas, EstadoBorrado) VALUES (" +
                    std::to_string(i) + ", '" + mac + "', " + std::to_string(i) + ", 1, 0);"
                    "INSERT INTO PIDsSalidaGlobal(MAC, fk_idSSG, PID) VALUES ('" + mac + "', " + std::to_string(i) +
                    ", 1), ('" + mac + "', " + std::to_string(i) + ", 2);";
        sql(vornal::DB_CONFIG_GLOBAL, rows);
    };
    // This is the baseline for one module with its outputs. The forty added services and eighty
    // PID orders must add no statement, because a module's PID orders are fetched in a single
    // read.
    const long one = statements();
    addServices(M1, 100, 40);
    EXPECT_EQ(statements(), one) << "40 more services";

    // Two more modules like the first, without inputs or outputs: three
    // reads of each section's table more per module, whatever it holds.
    sql(vornal::DB_CONFIG_GLOBAL,
        "INSERT INTO RedesModulos(MAC, Base, Host, Modelo, Master) VALUES ('AA:00:00:00:00:02', 1, '2', 31, 0),"
        " ('AA:00:00:00:00:03', 1, '3', 31, 0);");
    // Taken after the two modules exist but before their services are added. The comparison that
    // follows therefore measures the services alone, and this count gives the per-module growth
    // that the check below relies on.
    const long three = statements();
    addServices("AA:00:00:00:00:02", 200, 50);
    addServices("AA:00:00:00:00:03", 300, 60);
    // Fifty and sixty services on the new modules leave the count unchanged, just as the forty on
    // the first module did.
    EXPECT_EQ(statements(), three);
    // Per module: swVersion, networks, inputs, outputs, services, PID
    // orders and the two remappings; the first module's outputs add one
    // read each.
    EXPECT_EQ(three - one, 2 * 8);
}

}  // namespace
}  // namespace remotecmd_test
