// Runs one transport helper as its own program, so that what it starts can
// be traced: "md5 <path> <sum>" prints checkMD5's result.
#include <cstdio>
#include <cstring>

#include <remotecmd/settings/Log.h>
#include <remotecmd/transport/CurlManager.h>

uint32_t conf_log = 0;

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "md5") == 0) {
        std::printf("%d\n", vornal_remote_control::checkMD5(argv[2], argv[3]) ? 1 : 0);
        return 0;
    }
    std::fprintf(stderr, "usage: %s md5 <path> <sum>\n", argv[0]);
    return 1;
}
