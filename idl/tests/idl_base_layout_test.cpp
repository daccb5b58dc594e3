// Wire layout of every structure of the base definitions, checked against
// field ids and wire types transcribed from the interface descriptions (not
// from the IDL files): a default value is written and its top-level fields
// listed as id:type.  Optional fields without a default are not on the
// wire here; their presence rules are tested beside their structures.
//
// Wire types: 2 bool, 3 byte, 6 i16, 8 i32 (and enumerations), 10 i64,
// 11 string/binary, 12 struct, 13 map, 15 list.

#include "common_fpga_types.h"
#include "dvb_tables_types.h"
#include "dvb_types.h"
#include "general_types.h"
#include "module_types.h"
#include "out_tables_types.h"
#include "remuxercore_types.h"
#include "roundtrip_common.h"
#include "zvkserver_email_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vornal::test::idl;
namespace tt = vornal::thrift;

namespace {

// Serializes a default-constructed T and lists its top-level fields as id:type, separated by
// single spaces and in the order they appear in the bytes. For OutputAddress this gives "1:11 2:8
// 3:8 4:8 5:8".
template <class T>
std::string layout() {
    std::string s;
    for (const auto& f : wireFields(serialize(T()))) {
        // The separator goes only between entries, so a structure that writes no fields yields an
        // empty string.
        if (!s.empty()) s += ' ';
        s += std::to_string(f.id) + ':' + std::to_string(f.type);
    }
    return s;
}

// One expected layout. actual is a std::function, so each structure is serialized only when the
// loop below reaches its row.
struct Row {
    // Label printed with a failing comparison: the type name alone, without its namespace.
    const char* name;
    std::function<std::string()> actual;
    const char* expected;
};

}  // namespace

TEST(WireLayout, EveryStructure) {
    // A gap in the ids, such as 4 to 6 in PMTES or 15 to 18 in remuxerConfig, marks a field that
    // the default value does not write. A nested structure shows as a single 12 entry with its own
    // fields unlisted, and enumeration fields show as 8, like fields 3 to 5 of OutputAddress.
    const std::vector<Row> rows = {
        {"OutputAddress", layout<tt::general::OutputAddress>, "1:11 2:8 3:8 4:8 5:8"},

        {"ElementaryStreamDescription", layout<tt::dvb::ElementaryStreamDescription>, "1:8 2:8 3:11 4:6"},
        {"PIDRange", layout<tt::dvb::PIDRange>, "1:8 2:8"},
        {"ElementaryStream", layout<tt::dvb::ElementaryStream>, "1:8 2:8 3:11"},
        {"Service", layout<tt::dvb::Service>, "1:8 2:11 3:8 4:2 5:15 6:15"},

        {"Descriptor", layout<tt::dvb_tables::Descriptor>, "1:8 2:11"},
        {"PATProgram", layout<tt::dvb_tables::PATProgram>, "1:8 2:8"},
        {"PAT", layout<tt::dvb_tables::PAT>, "1:8 2:8 3:2 4:15"},
        {"PMTES", layout<tt::dvb_tables::PMTES>, "1:8 2:8 3:15 7:8"},
        {"PMT", layout<tt::dvb_tables::PMT>, "1:8 2:8 3:2 4:8 5:15 6:15 7:8"},
        {"CAT", layout<tt::dvb_tables::CAT>, "1:8 2:2 3:15"},
        {"NITTS", layout<tt::dvb_tables::NITTS>, "1:8 2:8 6:15"},
        {"NIT", layout<tt::dvb_tables::NIT>, "1:8 2:8 3:8 4:8 5:2 6:15 7:15"},
        {"SDTService", layout<tt::dvb_tables::SDTService>, "1:8 2:2 3:2 4:8 5:2 6:15"},
        {"SDT", layout<tt::dvb_tables::SDT>, "1:8 2:8 3:8 4:2 5:8 6:15"},
        {"BATTS", layout<tt::dvb_tables::BATTS>, "1:8 2:8 6:15"},
        {"BAT", layout<tt::dvb_tables::BAT>, "1:8 2:8 3:8 4:2 5:15 6:15"},
        {"EITEvent", layout<tt::dvb_tables::EITEvent>, "1:8 2:10 3:8 4:8 5:2 6:2 7:15"},
        {"EIT", layout<tt::dvb_tables::EIT>, "1:8 2:8 3:8 4:2 5:8 6:8 7:8 8:8 9:15"},
        {"EITTable_s", layout<tt::dvb_tables::EITTable_s>, "1:13"},
        {"TOT", layout<tt::dvb_tables::TOT>, "1:8 2:8 3:8 4:2 5:10 6:15"},
        {"LocalTimeOffset", layout<tt::dvb_tables::LocalTimeOffset>, "1:11 2:6 3:6 4:6 5:10 6:6 7:2"},
        {"MGTTBL", layout<tt::dvb_tables::MGTTBL>, "1:8 2:8 3:8 4:8 5:15"},
        {"MGT", layout<tt::dvb_tables::MGT>, "1:8 2:8 3:8 4:2 5:8 6:8 7:15 8:15"},
        {"STT", layout<tt::dvb_tables::STT>, "1:8 2:8 3:8 4:2 5:10 6:8 7:8 8:15"},
        {"RRT", layout<tt::dvb_tables::RRT>, "1:8 2:8 3:8 4:2 5:8 7:15"},
        {"VCTChannel", layout<tt::dvb_tables::VCTChannel>,
         "1:11 2:8 3:8 4:6 5:10 6:8 7:8 8:6 9:2 10:2 11:2 12:2 13:2 14:6 15:8 16:15"},
        {"VCT", layout<tt::dvb_tables::VCT>, "1:8 2:8 3:8 4:2 5:8 6:2 7:15 8:15"},
        {"AEITEvent", layout<tt::dvb_tables::AEITEvent>, "1:8 2:10 3:6 4:10 5:11 6:15"},
        {"AEIT", layout<tt::dvb_tables::AEIT>, "1:8 2:8 3:8 4:2 5:8 6:8 7:15 8:15"},
        {"ETT", layout<tt::dvb_tables::ETT>, "1:8 2:8 3:8 4:2 5:8 6:10 7:11 8:15"},
        {"DVBOutputTables", layout<tt::dvb_tables::DVBOutputTables>, "1:12 2:12 3:12"},

        {"OutputTables", layout<tt::common_fpga::OutputTables>, "1:8 2:8 3:15 4:15 5:15 7:12"},
        {"PIDItem", layout<tt::common_fpga::PIDItem>, "1:8 2:8 3:8"},
        {"SPTSConfiguration", layout<tt::common_fpga::SPTSConfiguration>, "1:15 2:12"},
        {"FPGAChannelDef", layout<tt::common_fpga::FPGAChannelDef>, "1:12 2:8 3:3 4:3"},
        {"ServiceConfiguration", layout<tt::common_fpga::ServiceConfiguration>, "1:12 2:12"},

        {"sdtOthers_file", layout<tt::dvb_tables::sdtOthers_file>, "1:15"},
        {"ltolist_file", layout<tt::dvb_tables::ltolist_file>, "1:15"},

        {"Email", layout<tt::zvkserver::email::Email>, "1:15 2:11 3:11"},

        {"ModuleId", layout<tt::module::ModuleId>, "1:11 2:11 3:11 4:11 5:8"},
        {"ModuleUpdateInfo", layout<tt::module::ModuleUpdateInfo>, "1:8 2:8 3:8"},
        {"ModuleUpdateStatus", layout<tt::module::ModuleUpdateStatus>, "1:12 2:12"},

        {"remuxedPID", layout<tt::remuxer::remuxedPID>, "1:6 2:6"},
        {"remuxedService", layout<tt::remuxer::remuxedService>, "1:6 2:6"},
        {"camChainConfig", layout<tt::remuxer::camChainConfig>, "1:8"},
        {"IpInterface", layout<tt::remuxer::IpInterface>, "1:2 2:2 3:11 4:11 5:11 6:3"},
        {"remuxerConfig", layout<tt::remuxer::remuxerConfig>,
         "1:2 2:2 3:2 4:2 5:2 6:2 7:2 8:2 9:11 10:15 11:3 12:12 13:13 14:13 19:13"},
        {"remuxerStatus", layout<tt::remuxer::remuxerStatus>, "1:2 2:13 3:13"},
        {"ServiceBitrates", layout<tt::remuxer::ServiceBitrates>, "1:8 2:8 3:8"},
        {"ioBitrateReport", layout<tt::remuxer::ioBitrateReport>, "1:13"},
        {"remuxerBitrates", layout<tt::remuxer::remuxerBitrates>, "1:13"},
    };
    // The std::string result is compared with the C string by content. A mismatch reports the row
    // name and the loop carries on, so one run lists every structure that differs.
    for (const Row& r : rows) EXPECT_EQ(r.actual(), r.expected) << r.name;
}
