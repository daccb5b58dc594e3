// Tuner scan report and its service.

#include "roundtrip_common.h"
#include "idl_rfmgmt_support.h"

#include "general_types.h"
#include "nimrfControl.h"
#include "nimrf_types.h"

#include <stdexcept>

namespace nimrf = vornal::thrift::nimrf;
namespace general = vornal::thrift::general;
using namespace vornal::test::idl;
using apache::thrift::TApplicationException;

namespace {

// One frequency with a DVB multiplex whose optional fields are all set,
// one multiplex with none of them, and a service id past the i16 range.
nimrf::scanReport sampleReport(int8_t id) {
    // The two muxes differ only in which optional fields are marked, so one report covers both the
    // written and the omitted path for every optional field of a mux.
    nimrf::scannedService s1, s2;
    s1.__set_name("La 1");
    s2.__set_name("Canal \xc3\xb1");
    nimrf::scannedMux full;
    full.__set_SQI(90);
    full.__set_tsid(1025);
    full.__set_onid(8916);
    // 40000 does not fit an int16_t and wraps to 40000 - 65536 = -25536, which is why kSampleExpr
    // lists this service under the key -25536.
    full.__set_services({{1, s1}, {static_cast<int16_t>(40000), s2}});
    nimrf::scannedMux bare;
    // A negative SQI checks that the signed value survives both languages; with no other field
    // marked, kSampleExpr shows only SQI for this mux.
    bare.__set_SQI(-3);
    nimrf::scannedFrequency f;
    f.__set_bandwidthKHz(8000);
    f.__set_levelDbm(-42);
    f.__set_CN(31);
    f.__set_isDVB(true);
    f.__set_SSI(77);
    f.__set_cellID(12);
    f.__set_muxes({{0, full}, {1, bare}});
    // CN, isDVB and SSI are never set here, yet kSampleExpr lists them with CN=0, isDVB=False,
    // SSI=0 and muxes={}. These fields go on the wire with their initial values, while cellID is
    // left out.
    nimrf::scannedFrequency noSignal;
    noSignal.__set_bandwidthKHz(8000);
    noSignal.__set_levelDbm(-90);
    noSignal.cellID = 99;  // held, but not marked: stays off the wire
    nimrf::scanReport r;
    // scanID is an int8_t, so a caller passing 200 gets the wrapped value 200 - 256 = -56, the
    // number kSampleExpr starts with.
    r.__set_scanID(id);
    r.__set_frequencies({{474000, f}, {482000, noSignal}});
    return r;
}

// Python constructor text for sampleReport(-56), with map keys as the wire carries them. The
// ServesPythonClient test passes the same text to the Python peer as the expected reply.
const char* kSampleExpr =
    "nimrf.scanReport(scanID=-56, frequencies={"
    "474000: nimrf.scannedFrequency(bandwidthKHz=8000, levelDbm=-42, CN=31, isDVB=True, "
    "SSI=77, cellID=12, muxes={"
    "0: nimrf.scannedMux(SQI=90, tsid=1025, onid=8916, services={"
    "1: nimrf.scannedService(name='La 1'), -25536: nimrf.scannedService(name='Canal \\xf1')}),"
    "1: nimrf.scannedMux(SQI=-3)}),"
    "482000: nimrf.scannedFrequency(bandwidthKHz=8000, levelDbm=-90, CN=0, isDVB=False, "
    "SSI=0, muxes={})})";

// Minimal service implementation. Scan 13 throws, and ServesPythonClient expects that failure to
// reach the Python client as a TApplicationException carrying the message text.
class Handler : public nimrf::nimrfControlIf {
public:
    void getScanReport(nimrf::scanReport& out, const int8_t scanID) override {
        if (scanID == 13) throw std::runtime_error("no report for scan 13");
        out = sampleReport(scanID);
    }
};

}  // namespace

TEST(NimrfScanReport, OptionalFieldsOnlyWhenSet) {
    nimrf::scannedMux bare;
    bare.tsid = 7;
    // tsid was assigned without __set_, so it is not marked and only field 1 (SQI, which is always
    // written) appears on the wire.
    EXPECT_EQ(wireFieldIds(serialize(bare)), (std::vector<int16_t>{1}));
    auto back = deserialize<nimrf::scannedMux>(serialize(bare));
    EXPECT_EQ(back.tsid, 0);
    EXPECT_FALSE(back.__isset.tsid || back.__isset.onid || back.__isset.services);
    EXPECT_TRUE(back.services.empty());

    nimrf::scannedFrequency f;
    f.cellID = 5;
    // Field 6 (cellID) is missing because the plain assignment did not mark it. The other six
    // fields are written even though none was set.
    EXPECT_EQ(wireFieldIds(serialize(f)), (std::vector<int16_t>{1, 2, 3, 4, 5, 7}));
    f.__set_cellID(5);
    EXPECT_EQ(wireFieldIds(serialize(f)), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}));

    nimrf::scanReport empty;
    auto emptyBack = deserialize<nimrf::scanReport>(serialize(empty));
    EXPECT_TRUE(emptyBack.frequencies.empty());
    // An empty map is still written, so the reader marks frequencies as present even though it
    // holds nothing.
    EXPECT_TRUE(emptyBack.__isset.frequencies);
}

TEST(NimrfScanReport, PythonRoundTripWithNegativeKeysAndUnknownFields) {
    TempDir dir;
    const auto report = sampleReport(static_cast<int8_t>(200));
    nimrf::scanReport back;
    ASSERT_TRUE(pythonRoundTrip(dir, report, "nimrf.scanReport", kSampleExpr, back));
    EXPECT_EQ(back, report);
    EXPECT_EQ(back.scanID, -56);
    const auto& mux = back.frequencies.at(474000).muxes.at(0);
    EXPECT_EQ(mux.services.count(static_cast<int16_t>(40000)), 1u);
    // cellID on the 482000 entry was held but never marked, so the reply coming back from Python
    // must not mark it either.
    EXPECT_FALSE(back.frequencies.at(482000).__isset.cellID);

    const std::string extra = withUnknownFields(serialize(report), 3);
    // Three fields unknown to the reader are added, and both the C++ and the Python reader must
    // skip them and still produce the same report.
    EXPECT_EQ(deserialize<nimrf::scanReport>(extra), report);
    EXPECT_TRUE(pythonReads(dir, extra, "nimrf.scanReport", kSampleExpr));
}

TEST(NimrfControlService, ServesPythonClient) {
    TempDir dir;
    const int port = general::NIMRF_SRV_PORT_START;
    LoopbackServer server(std::make_shared<nimrf::nimrfControlProcessor>(std::make_shared<Handler>()),
                          port);
    const std::string portArg = " --port " + std::to_string(port);

    PyRun call = runPeer("call --service nimrf.nimrfControl" + portArg +
                         " --method getScanReport --args '[-56]' --expect " +
                         vornal::test::shellQuote(kSampleExpr));
    // The Python client asks for scan -56 and checks the reply against kSampleExpr itself; a
    // non-zero status means the check failed.
    EXPECT_EQ(call.status, 0) << call.output;

    // A failing handler reaches the client as an application exception
    // carrying its text.
    PyRun failing = runPeer("call --service nimrf.nimrfControl" + portArg +
                            " --method getScanReport --args '[13]'");
    // The 0 is the UNKNOWN type of TApplicationException, followed by the runtime_error message
    // from Handler.
    EXPECT_NE(failing.output.find("exception: TApplicationException: 0 no report for scan 13"),
              std::string::npos)
        << failing.output;

    // An unknown method is refused and the connection stays usable.
    PyRun unknown = runPeer("rawcall" + portArg +
                            " --method getScanReports --method getScanReport");
    EXPECT_EQ(unknown.status, 0) << unknown.output;
    EXPECT_NE(unknown.output.find(invalidMethodLine("getScanReports")), std::string::npos)
        << unknown.output;
    EXPECT_NE(unknown.output.find("getScanReport 2 1 reply"), std::string::npos) << unknown.output;
}

TEST(NimrfControlService, ReplyWithoutResultIsAnError) {
    TempDir dir;
    // The port is one above the one ServesPythonClient uses, so the two tests never bind the same
    // port.
    const int port = general::NIMRF_SRV_PORT_START + 1;
    // The peer answers the call without any result field, and the generated client must turn that
    // into MISSING_RESULT instead of returning an empty report.
    EmptyReplyPeer peer(dir, port);
    ASSERT_TRUE(peer.listening());
    LoopbackConnection conn(port);
    nimrf::nimrfControlClient client(conn.protocol);
    nimrf::scanReport r;
    try {
        client.getScanReport(r, 1);
        FAIL() << "no exception";
    } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
        EXPECT_STREQ(e.what(), "getScanReport failed: unknown result");
    }
}
