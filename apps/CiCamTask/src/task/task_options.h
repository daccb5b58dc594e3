#pragma once
// The CI task's command line.
#include <cstdint>
#include <cstdio>
#include <string>

struct task_options {
    bool console = false;
    int32_t level = 5;
    bool pcap = false;
    bool unlimited = false;
    int32_t bitrate = 0;
    int32_t rdelay = 0;
    int32_t sdelay = 0;
    int32_t idelay = 0;
    bool operator_api = false;
    bool version = false;
    bool help = false;
    std::string program;
};

enum class parse_outcome {
    run,         // options accepted
    exit_ok,     // the usage text was printed
    exit_error,  // a range error (text in error) or an unknown option (try-help text printed)
};

// Parses argv with getopt_long.  -h prints the usage text on out at once;
// an unknown option or a missing argument prints the try-help text on err; a
// value out of range stops with its text in error (printed by the caller).
parse_outcome parse_options(int argc, char** argv, task_options& options, std::string& error, FILE* out, FILE* err);

// The usage text of -h for the given program name.
std::string usage_text(const std::string& program);

// The version the task reports with -v.
extern const char* const CICAMTASK_VERSION;  // "1.2.7"
