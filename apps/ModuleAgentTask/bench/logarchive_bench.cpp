// The log archive on a module with large journals: getLogFiles' archive of
// 50 and 500 MB of journal beside "tar czf" of the same files, each run in a
// child of its own, with its seconds and peak memory (not a test).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "log_files.h"

namespace {

// Figures of one measured run: wall seconds, peak resident memory as ru_maxrss reports it
// (kilobytes on Linux), and whether the child exited with status 0.
struct Figures {
    double seconds = 0;
    long peakKb = 0;
    bool ok = false;
};

// child() in a process of its own: its wall time and peak resident memory.
Figures measure(const std::function<int()>& child) {
    // The clock starts before fork, so the seconds include creating the child and waiting for it,
    // not only child().
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    // _exit ends the child without running the parent's exit handlers or flushing stdio buffers it
    // inherited, so only child()'s work is measured.
    if (pid == 0) _exit(child());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // wait4 fills usage for this one child, so the peak is the child's own and not the benchmark's
    // memory.
    f.peakKb = usage.ru_maxrss;
    // A child killed by a signal, or one returning nonzero, counts as failed.
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

// A journal of megabytes MB: log-like lines, compressing about as a journal
// does.
void writeJournal(const std::string& path, size_t megabytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A fixed seed gives the same journal on every run, so the figures of different runs compare.
    std::mt19937 engine(42);
    auto random = [&engine] { return static_cast<unsigned>(engine()); };
    const char* units[] = {"esclavo", "sitask", "TableMuxTask", "CiCamTask", "ModuleAgentTask", "kernel"};
    size_t written = 0;
    char line[256];
    // The loop stops only once the target is reached, so the file can run past it by part of one
    // line: for 50 MB the target is 52428800 bytes.
    for (unsigned long n = 0; written < megabytes * 1024 * 1024; n++) {
        const int len = std::snprintf(line, sizeof line,
                                      "MESSAGE=%s[%u]: step %lu took %u us, state %08x, input %u bitrate %u\n",
                                      units[random() % 6], random() % 4000, n, random() % 100000, random(),
                                      random() % 32, random());
        out.write(line, len);
        written += static_cast<size_t>(len);
    }
}

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's own
    // writable buffer.
    std::string root = std::string(tmp != nullptr ? tmp : "/tmp") + "/logarchive-bench-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("HEADEND_ROOT", root.c_str(), 1);
    const std::string journalDir = root + "/run/log/journal/0123456789abcdef";
    std::system(("mkdir -p '" + journalDir + "' '" + root + "/mnt/storage/ModuleAgentTask' '" + root + "/tmp'").c_str());
    // A small upgrade log, so the storage directory holds a file in both archives.
    std::ofstream(root + "/mnt/storage/ModuleAgentTask/zv-upgrade-log") << "upgrade log\n";

    std::printf("log archive of a module's journal: getLogFiles (cp -a, libarchive gzip, sent from its file)\n"
                "beside tar czf of the same files; each in a child process\n\n");
    std::printf("%8s  %-12s %9s %12s %14s\n", "journal", "what", "seconds", "peak MB", "archive MB");
    // The same journal path is truncated and rewritten for each size, so the 500 MB run replaces
    // the 50 MB journal.
    for (size_t mb : {50, 500}) {
        writeJournal(journalDir + "/system.journal", mb);
        const std::string archive = root + "/archive.tar.gz";
        const Figures ours = measure([&] {
            // As the service sends it: from its file, a piece at a time.
            uint64_t size = 0;
            const int fd = vornal::module_agent_task::openLogArchive(&size);
            std::ofstream copy(archive, std::ios::binary | std::ios::trunc);
            char buf[65536];
            ssize_t n;
            uint64_t sent = 0;
            // The archive is read in 64 KB pieces, so memory use does not grow with the archive's
            // size.
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                copy.write(buf, n);
                sent += static_cast<uint64_t>(n);
            }
            ::close(fd);
            // The child succeeds only when the bytes read equal the size openLogArchive reported
            // and that size is nonzero.
            return sent == size && size > 0 ? 0 : 1;
        });
        struct stat st {};
        ::stat(archive.c_str(), &st);
        std::printf("%6zu MB  %-12s %9.2f %12.1f %14.1f%s\n", mb, "getLogFiles", ours.seconds, ours.peakKb / 1024.0,
                    st.st_size / 1048576.0, ours.ok ? "" : "  (failed)");
        const std::string tarOut = root + "/tar.tar.gz";
        const Figures tar = measure([&] {
            // tar's result through system is mapped to 0 or 1, so measure judges both runs the
            // same way.
            return std::system(("tar czf '" + tarOut + "' -C '" + root + "' run/log/journal mnt/storage/ModuleAgentTask")
                                   .c_str()) == 0
                       ? 0
                       : 1;
        });
        ::stat(tarOut.c_str(), &st);
        std::printf("%6zu MB  %-12s %9.2f %12.1f %14.1f%s\n", mb, "tar czf", tar.seconds, tar.peakKb / 1024.0,
                    st.st_size / 1048576.0, tar.ok ? "" : "  (failed)");
    }
    std::printf("\npeak MB: both stream; getLogFiles no longer holds the archive (it held it whole before).\n");
    // Removes the whole temporary tree, both archives included.
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}
