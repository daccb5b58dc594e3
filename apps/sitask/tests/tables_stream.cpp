// sitask_tables_stream: writes the headend library's NIT, SDT and a TDT as a transport stream file, for fpgasim to
// feed the PSI/SI input task with (see headendTablesStream).
//
//   sitask_tables_stream FILE [SECONDS]   the TDT carries SECONDS since the epoch (default: now)
#include "sitask_test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [SECONDS]\n", argv[0]);
        return 2;
    }
    int64_t seconds = static_cast<int64_t>(std::time(nullptr));
    if (argc == 3) {
        char* end = nullptr;
        errno = 0;
        const long long given = std::strtoll(argv[2], &end, 10);
        if (errno != 0 || end == argv[2] || *end != '\0' || given <= 0) {
            std::fprintf(stderr, "%s: SECONDS must be a positive number, not \"%s\"\n", argv[0], argv[2]);
            return 2;
        }
        seconds = given;
    }
    const std::vector<uint8_t> stream = sitest::headendTablesStream(seconds);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%zu packets\n", stream.size() / 188);
    return 0;
}
