// Packaging of the bindings libraries: file name, soname, and a list of
// needed libraries that leaves the Thrift runtime and the bindings of
// included definitions to the program.

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace {

std::string libDir() {
    const char* d = std::getenv("IDL_LIB_DIR");
    return d ? d : vornal::test::binaryDir() + "/idl";
}

std::vector<std::string> matches(const std::string& text, const std::regex& re) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    return out;
}

}  // namespace

TEST(BindingsLibrary, FileSonameAndNeeded) {
    for (const char* name : {"general", "dvb", "dvb_tables", "out_tables", "common_fpga",
                             "zvkserver_email", "module", "remuxercore", "controller"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string("libzvk_thrift_") + name;
        const std::string file = libDir() + "/" + base + ".so.2.0.1";
        ASSERT_EQ(::access(file.c_str(), R_OK), 0) << file;
        EXPECT_EQ(::access((libDir() + "/" + base + ".so.2").c_str(), R_OK), 0);

        std::string dyn;
        ASSERT_EQ(runCommand("readelf -d " + shellQuote(file), &dyn), 0);
        EXPECT_EQ(matches(dyn, std::regex(R"(\(SONAME\)\s+Library soname: \[([^\]]+)\])")),
                  std::vector<std::string>{base + ".so.2"});
        const auto needed = matches(dyn, std::regex(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])"));
        EXPECT_FALSE(needed.empty());
        for (const auto& n : needed) {
            EXPECT_EQ(n.find("libthrift"), std::string::npos) << n;
            EXPECT_EQ(n.find("libzvk_thrift_"), std::string::npos) << n;
        }
    }
}

// The runtime and the included bindings stay undefined in the library and
// are bound when a program loads it.
TEST(BindingsLibrary, IncludedTypesAreLeftToTheProgram) {
    std::string undef;
    ASSERT_EQ(runCommand("nm -D -C --undefined-only " +
                             shellQuote(libDir() + "/libzvk_thrift_common_fpga.so.2.0.1"),
                         &undef),
              0);
    EXPECT_NE(undef.find("vornal::thrift::general::OutputAddress::write"), std::string::npos);
    EXPECT_NE(undef.find("vornal::thrift::dvb::Service::read"), std::string::npos);
    EXPECT_NE(undef.find("vornal::thrift::dvb_tables::DVBOutputTables::write"), std::string::npos);

    ASSERT_EQ(runCommand("nm -D -C --undefined-only " +
                             shellQuote(libDir() + "/libzvk_thrift_controller.so.2.0.1"),
                         &undef),
              0);
    EXPECT_NE(undef.find("apache::thrift::TApplicationException::read"), std::string::npos);
    EXPECT_NE(undef.find("vornal::thrift::remuxer::remuxerStatus::read"), std::string::npos);
}
