// Time per Generate_JSON_WEB(1) call (p50, p99, max) and document size on
// the largest module the stand-in describes, with a status of many streams
// notified every few milliseconds, made by the controller's own XML-RPC
// client against the controller's 6000 ms time-out, in rounds interleaved
// with Python's xmlrpc.client making the same call (the reference: medians and
// the ratio).  Prints figures and asserts nothing.
//
// Usage (ports 8087, 8001 and the stand-in's are fixed: run it in a network
// namespace of its own):
//   scripts/netns-run esclavo_webjson_bench [calls] [services per input] [notify period ms] [time-out ms]
//   defaults 100 4 5 6000 (the controller's time-out for this call)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <moduleipc/dbmanager_clients.h>
#include <zvknet/XmlrpcClient.h>
#include <testsupport/programs.h>
#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>

namespace {

using Clock = std::chrono::steady_clock;

// The largest module the stand-in accepts.
const unsigned kRf = 32, kIp = 128, kCams = 32, kRfOut = 32, kMpts = 32, kSpts = 128;

// Path of the scratch folder that every file and database of the run goes under. It stays empty
// until main sets it, so rooted and pythonCalls must not be used before that.
std::string g_root;

// Plain concatenation, so the argument must start with "/": "/sim.log" becomes g_root +
// "/sim.log".
std::string rooted(const std::string& path) { return g_root + path; }

int sh(const std::string& command) { return std::system(command.c_str()); }

// Hands startProgram two paths, log + ".out" and log itself. The error messages in main point at
// the second one.
pid_t start(const std::vector<std::string>& argv, const std::string& log)
{
    return vornal::test::startProgram(argv, log + ".out", log);
}

void stop(pid_t pid)
{
    vornal::test::stopProgram(pid);
}

bool waitUntil(const std::function<bool()>& cond, int ms)
{
    return vornal::test::waitFor(cond, ms);
}

// A status with every input carrying `services` services of four streams,
// and every output taking two services of one input.
vornal::thrift::remuxer::remuxerStatus bigStatus(unsigned services, unsigned generation,
                                                 size_t& inStreams, size_t& outStreams)
{
    using namespace vornal::thrift;
    // The counts come out through inStreams and outStreams. They depend only on `services`, not on
    // `generation`, which is why main can count from a separate call.
    remuxer::remuxerStatus st;
    st.servicesReady = true;
    // Input IDs are 1..32 for RF and 257..384 for IP. The IP IDs match the fk_idEntrada values
    // main writes into IptvOtt.
    std::vector<int> inputs;
    for (unsigned i = 1; i <= kRf; i++)
        inputs.push_back(static_cast<int>(i));
    for (unsigned i = 1; i <= kIp; i++)
        inputs.push_back(static_cast<int>(256 + i));
    inStreams = outStreams = 0;
    for (int id : inputs) {
        remuxer::inputStatus in;
        for (unsigned s = 1; s <= services; s++) {
            remuxer::inputServiceStatus svc;
            svc.name = "Service " + std::to_string(s);
            for (int e = 0; e < 4; e++) {
                remuxer::inputStreamStatus stream;
                stream.Streamtype = e == 0 ? general::STREAM_TYPE_VIDEO_MPEG2 : general::STREAM_TYPE_AUDIO_MPEG1;
                // With the defaults (4 services), each input has 16 streams and the 160 inputs
                // give 2560 input streams.
                stream.streamIdentifier = static_cast<int16_t>(e);
                if (e > 0)
                    stream.languages = {"spa", "eng"};
                // Alternates with `generation`, so each notification differs from the one before.
                // For a given service it flips between false and true on consecutive generations.
                stream.subjectToCA = (s + generation) % 2 == 0;
                // PIDs 0x100 + 0x10*s + e: service 1 gets 0x110..0x113 and service 2 gets
                // 0x120..0x123. The four streams of a service never collide.
                svc.inputStreams[static_cast<int16_t>(0x100 + 0x10 * s + static_cast<unsigned>(e))] = stream;
                inStreams++;
            }
            in.inputServices[static_cast<int32_t>(s)] = svc;
        }
        st.Inputs[id] = in;
    }
    // Output IDs are 1..32 for RF, 257..288 for MPTS and 513..640 for SPTS, the same IDs main
    // gives the IPOut rows.
    std::vector<int> outputs;
    for (unsigned i = 1; i <= kRfOut; i++)
        outputs.push_back(static_cast<int>(i));
    for (unsigned i = 1; i <= kMpts; i++)
        outputs.push_back(static_cast<int>(256 + i));
    for (unsigned i = 1; i <= kSpts; i++)
        outputs.push_back(static_cast<int>(512 + i));
    for (size_t o = 0; o < outputs.size(); o++) {
        remuxer::outputStatus out;
        for (unsigned s = 1; s <= std::min(2u, services); s++) {
            remuxer::outputServiceStatus svc;
            // sid is 1000*(o+1) + s, e.g. 1001 and 1002 for the first output and 192002 for the
            // last, unique while s stays below 1000.
            svc.sid = static_cast<int32_t>(1000 * (o + 1) + s);
            svc.globalId = svc.sid;
            // Outputs 0..159 take inputs in order, and outputs 160..191 wrap back to the first 32
            // inputs.
            svc.inputID = inputs[o % inputs.size()];
            svc.inputSID = static_cast<int32_t>(s);
            remuxer::outputStreamStatus stream;
            stream.outputPID = static_cast<int16_t>(0x200 + s);
            svc.outputStreams[static_cast<int16_t>(0x100 + 0x10 * s)] = stream;
            out.outputServices[svc.sid] = svc;
            // Counted as four per output service even though one stream entry is stored. With the
            // defaults that is 192 outputs × 2 services × 4 = 1536.
            outStreams += 4;
        }
        st.Outputs[outputs[o]] = out;
    }
    return st;
}

// Python's xmlrpc.client: n calls of Generate_JSON_WEB(1), one time in ms a
// line; a time-out on the socket, and the whole run bounded.
std::vector<double> pythonCalls(int n, int timeoutMs)
{
    // Only answered calls print to stdout; failures go to stderr, which popen does not read. The
    // result therefore holds times of answered calls only. 6000 ms becomes a socket time-out of
    // "6.000000" seconds.
    const std::string script =
        "import socket, sys, time, xmlrpc.client\n"
        "socket.setdefaulttimeout(" + std::to_string(timeoutMs / 1000.0) + ")\n"
        "p = xmlrpc.client.ServerProxy('http://127.0.0.1:8087/RPC2')\n"
        "for i in range(" + std::to_string(n) + "):\n"
        "    t = time.perf_counter()\n"
        "    try:\n"
        "        r = p.Generate_JSON_WEB(1)\n"
        "    except Exception as e:\n"
        "        print('failed', e, file=sys.stderr)\n"
        "        continue\n"
        "    print((time.perf_counter() - t) * 1000.0)\n";
    // Written inside the scratch folder, so the final rm -rf removes it with everything else.
    const std::string path = g_root + "/python_client.py";
    FILE* f = std::fopen(path.c_str(), "w");
    // A failed write or pipe returns no samples; the reference line then shows 0 calls and 0.0
    // times.
    if (f == nullptr)
        return {};
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::vector<double> out;
    // `timeout 300` caps a whole batch at 300 s. If it kills Python, the lines already read are
    // kept.
    FILE* pipe = popen(("timeout 300 python3 " + path).c_str(), "r");
    if (pipe == nullptr)
        return out;
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        out.push_back(std::atof(line));
    pclose(pipe);
    return out;
}

// Takes the vector by value so sorting leaves the caller's order alone. Rounds to the nearest
// rank: with 100 samples, p 0.99 gives 98.51 → index 98, p 0.5 gives index 50, and p 1.0 gives the
// maximum.
double percentile(std::vector<double> v, double p)
{
    // An empty sample prints as 0.0 rather than failing.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which the check below rejects for calls, period
    // and time-out.
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100;
    const unsigned services = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
    const int periodMs = argc > 3 ? std::atoi(argv[3]) : 5;
    const int timeoutMs = argc > 4 ? std::atoi(argv[4]) : 6000;
    if (calls < 1 || services < 1 || periodMs < 1 || timeoutMs < 1) {
        std::fprintf(stderr, "usage: %s [calls] [services per input] [notify period ms] [time-out ms]\n", argv[0]);
        return 2;
    }

    g_root = vornal::test::makeScratchFolder("webjson-bench.");
    if (g_root.empty())
        return 1;
    const char* dir = g_root.c_str();
    setenv("HEADEND_ROOT", dir, 1);
    setenv("HEADEND_LOG_STDERR", "1", 1);
    sh("mkdir -p " + rooted("/vornal/DB") + " " + rooted("/tmp/vornal/BBDDTablas") + " " +
       rooted("/etc/vornal") + " " + rooted("/var/run") + " " + rooted("/usr/bin"));
    // WEBJSON_BENCH_SCHEMA is run as a shell command whose output sqlite3 reads, giving each of
    // the three databases the same schema.
    for (const char* db : {"/vornal/DB/config_local.sqlite", "/tmp/vornal/temp_local.sqlite",
                           "/tmp/vornal/temp_morvand.sqlite"})
        sh(std::string(WEBJSON_BENCH_SCHEMA) + " | sqlite3 " + rooted(db));
    // Rows for every IP input and IP output, so each select finds one.
    std::string sql = "BEGIN;";
    for (unsigned i = 1; i <= kIp; i++)
        sql += "INSERT INTO IptvOtt (fk_idEntrada, Protocol, IpAddress, IpPort, Url) VALUES (" +
               std::to_string(256 + i) + ", 1, '239.1.1." + std::to_string(i) + "', 1234, NULL);";
    for (unsigned i = 1; i <= kMpts; i++)
        sql += "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) VALUES (" +
               std::to_string(256 + i) + ", '239.2.2." + std::to_string(i) + "', 5000);";
    for (unsigned i = 1; i <= kSpts; i++)
        sql += "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) VALUES (" +
               std::to_string(512 + i) + ", '239.3.3." + std::to_string(i) + "', 5000);";
    sql += "COMMIT;";
    // The whole script goes inside double quotes on the command line, which works because its
    // string literals use single quotes only.
    sh("sqlite3 " + rooted("/vornal/DB/config_local.sqlite") + " \"" + sql + "\"");
    FILE* tool = std::fopen(rooted("/usr/bin/zvknet-external-net-config").c_str(), "w");
    if (tool != nullptr) {
        // The script echoes a JSON object naming the interface given as its third argument and
        // reporting it connected at 1000Mb/s.
        std::fputs("#!/bin/sh\necho \"{\\\"interface\\\": \\\"$3\\\", \\\"connected\\\": \\\"yes\\\", "
                   "\\\"link\\\": \\\"1000Mb/s\\\"}\"\n",
                   tool);
        std::fclose(tool);
        // Made executable so it can be run as a program from the scratch /usr/bin.
        chmod(rooted("/usr/bin/zvknet-external-net-config").c_str(), 0755);
    }
    const std::string description = rooted("/etc/vornal/modulesim.json");
    FILE* d = std::fopen(description.c_str(), "w");
    if (d != nullptr) {
        std::fprintf(d,
                     "{\"rfInputs\": %u, \"ipInputs\": %u, \"cams\": %u, \"ftaChains\": 0, "
                     "\"rfOutputs\": %u, \"mptsOutputs\": %u, \"sptsOutputs\": %u}\n",
                     kRf, kIp, kCams, kRfOut, kMpts, kSpts);
        std::fclose(d);
    }

    const pid_t sim = start({WEBJSON_BENCH_MODULESIM, "-d", description, "-p", "100"}, rooted("/sim.log"));
    if (!waitUntil([] { return access(rooted("/tmp/vornal/modulesim/ready").c_str(), F_OK) == 0; }, 30000)) {
        std::fprintf(stderr, "modulesim did not start; its log is in %s/sim.log\n", dir);
        stop(sim);
        return 1;
    }
    const pid_t agent = start({WEBJSON_BENCH_ESCLAVO}, rooted("/esclavo.log"));

    vornal::XmlrpcClient::setupSignalHandlers();
    vornal::XmlrpcClient client("127.0.0.1", 8087, "", "webjson_bench", "1.0");
    client.init();
    std::string doc;
    // The agent gives no ready signal, so readiness is its first non-empty answer. That can take
    // up to 120 s, each attempt with a fixed 6000 ms time-out.
    const bool up = waitUntil(
        [&] {
            doc.clear();
            client.generarJSONWeb(1, doc, 6000);
            if (doc.empty())
                client.resetConn();  // a failed call stays in the client's environment
            return !doc.empty();
        },
        120000);
    if (!up) {
        std::fprintf(stderr, "the agent does not answer; its log is in %s/esclavo.log\n", dir);
        stop(agent);
        stop(sim);
        return 1;
    }

    size_t inStreams = 0, outStreams = 0;
    std::atomic<bool> done{false};
    std::atomic<unsigned> notified{0}, notifyFailures{0};
    std::thread notifier([&] {
        dbmanagerNotifyClient notify;
        unsigned generation = 0;
        size_t a = 0, b = 0;
        // Builds a fresh status each period with the next generation. Its counts go into a and b,
        // which are discarded.
        while (!done) {
            const auto status = bigStatus(services, ++generation, a, b);
            try {
                notify.newRemuxerStatusForController(status);
                notified++;
            } catch (const std::exception&) {
                notifyFailures++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
        }
    });
    bigStatus(services, 0, inStreams, outStreams);

    std::vector<double> ms, python;
    size_t smallest = SIZE_MAX, largest = 0;
    int failures = 0;
    // With 100 calls, Python runs 25 calls before ours at i = 0, 25, 50 and 75: 100 of its calls
    // in 4 batches. With 3 calls the batch size falls to 1 and Python runs before every call.
    constexpr int kRounds = 4;
    for (int i = 0; i < calls; i++) {
        // Python's client takes its turn between rounds of ours.
        if (i % std::max(1, calls / kRounds) == 0) {
            const std::vector<double> theirs = pythonCalls(std::max(1, calls / kRounds), timeoutMs);
            python.insert(python.end(), theirs.begin(), theirs.end());
        }
        doc.clear();
        // The clock covers only our call, not the Python batch that may have just run.
        const auto t0 = Clock::now();
        client.generarJSONWeb(1, doc, timeoutMs);
        const auto t1 = Clock::now();
        // An empty document counts as a failure and is left out of both the times and the sizes.
        // The connection is reset as in the start-up loop.
        if (doc.empty()) {
            failures++;
            client.resetConn();
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        smallest = std::min(smallest, doc.size());
        largest = std::max(largest, doc.size());
    }
    // The notifier sees this after its current sleep; join waits for it so no notification runs
    // during shutdown.
    done = true;
    notifier.join();

    std::printf("Generate_JSON_WEB(1) on the largest simulated module\n");
    std::printf("  module: %u RF inputs, %u IP inputs, %u CAMs, %u RF, %u MPTS, %u SPTS outputs\n", kRf, kIp,
                kCams, kRfOut, kMpts, kSpts);
    std::printf("  status notified: %zu input streams, %zu output streams, every %d ms (%u sent, %u failed)\n",
                inStreams, outStreams, periodMs, notified.load(), notifyFailures.load());
    std::printf("  calls: %d answered, %d failed (controller's client, %d ms time-out)\n",
                static_cast<int>(ms.size()), failures, timeoutMs);
    // The p99 is also shown as a percentage of timeoutMs, e.g. 600 ms against 6000 ms is 10.0%.
    std::printf("  time per call: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%.1f%% of the time-out at p99)\n",
                percentile(ms, 0.50), percentile(ms, 0.99), percentile(ms, 1.0), 100.0 * percentile(ms, 0.99) / timeoutMs);
    // smallest stays at SIZE_MAX when nothing was answered, hence the 0 in that case.
    std::printf("  document size: %zu to %zu bytes (controller's reply limit for this call %zu bytes of XML)\n",
                ms.empty() ? 0 : smallest, largest, vornal::XmlrpcClient::WEB_JSON_SIZE_LIMIT);
    std::printf("  reference, python xmlrpc.client (interleaved): %zu calls, p50 %.1f ms, p99 %.1f ms\n",
                python.size(), percentile(python, 0.50), percentile(python, 0.99));
    // The ratio is printed only when both sides have samples and the Python median is positive,
    // which rules out dividing by zero.
    if (!python.empty() && !ms.empty() && percentile(python, 0.50) > 0)
        std::printf("  controller's client / python, p50 time: %.2fx\n",
                    percentile(ms, 0.50) / percentile(python, 0.50));

    client.cleanup();
    stop(agent);
    stop(sim);
    // Removes the databases, logs and script. Only the early returns above leave the folder in
    // place.
    sh("rm -rf " + g_root);
    return 0;
}
