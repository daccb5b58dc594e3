// Packaging of the bindings libraries: file name, soname, and a list of
// needed libraries that leaves the Thrift runtime and the bindings of
// included definitions to the program.

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include "bindings_packaging.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace {

std::string libDir() { return vornal::test::idl::bindingsLibDir(); }

}  // namespace

TEST(BindingsLibrary, FileSonameAndNeeded) {
    for (const char* name : {"general", "dvb", "dvb_tables", "out_tables", "common_fpga",
                             "zvkserver_email", "module", "remuxercore", "controller"})
        vornal::test::idl::expectBindingsLibraryPackaging(name);
}

// Every bindings library of the tree, whichever definition it comes from.
TEST(BindingsLibrary, EveryLibraryRecordsOnlyTheSystemLibrariesItUses) {
    std::string listing;
    ASSERT_EQ(runCommand("cd " + shellQuote(libDir()) + " && ls libzvk_thrift_*.so.2.0.1", &listing), 0);
    const std::regex file(R"(libzvk_thrift_(\w+)\.so\.2\.0\.1)");
    int libraries = 0;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), file); it != std::sregex_iterator();
         ++it, ++libraries)
        vornal::test::idl::expectBindingsLibraryPackaging((*it)[1]);
    EXPECT_GT(libraries, 9);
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
