// The HTTPS transport against the server stand-in: what reaches the server,
// what comes back, every failure as its text, downloads and their checks,
// and the directory helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/files.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/transport/CurlManager.h>

#include "transport_fixture.h"

using namespace vornal_remote_control;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace remotecmd_test {
namespace {

// A request's outcome: its reply, or the error text.
struct Outcome {
    // The reply text copied out of the reply buffer; error stays empty when no CurlError was
    // thrown.
    std::string reply;
    size_t size = 0;
    std::string error;
};

// A nonzero return without an exception fails the test; the reply is copied whether or not the
// request failed and is freed here in both cases.
Outcome request(const std::string& url, const char* body) {
    Outcome outcome;
    CurlMemoryStruct* reply = nullptr;
    try {
        EXPECT_EQ(CurlManager::httpRequest(url.c_str(), &reply, body), 0);
    } catch (const CurlError& e) {
        outcome.error = e.what();
    }
    // The caller owns the reply also after a failure.
    if (reply != nullptr) {
        outcome.reply = reply->memory;
        outcome.size = reply->size;
    }
    deleteCurlMemoryStruct(reply);
    return outcome;
}

// Downloads into /vornal/rc_uploads and gives "" on success, storing the path when asked, or the
// error text prefixed with its exception type.
std::string download(const std::string& url, const char* md5, std::string* stored = nullptr) {
    try {
        std::string path = CurlManager::downloadFile(url.c_str(), "/vornal/rc_uploads", md5);
        if (stored != nullptr) *stored = path;
        return "";
    } catch (const CurlError& e) {
        return std::string("CurlError: ") + e.what();
    } catch (const MD5Error& e) {
        return std::string("MD5Error: ") + e.what();
    }
}

// Gives "(none)" for a missing header, so absence compares like any value.
std::string headerOf(const nlohmann::json& request, const std::string& name) {
    return request["headers"].contains(name) ? request["headers"][name].get<std::string>() : "(none)";
}

// The first 32 characters of md5sum's output are the hex digest.
std::string md5Of(const std::string& path) {
    std::string out;
    vornal::test::runCommand("md5sum " + vornal::test::shellQuote(path), &out);
    return out.substr(0, 32);
}

class Transport : public TransportFixture {
protected:
    // Lists the names in the upload folder, used to show that a failed download leaves no file
    // behind.
    std::vector<std::string> uploads() {
        std::vector<std::string> names;
        vornal::readDirectory("/vornal/rc_uploads", names);
        return names;
    }
};

TEST_F(Transport, PostCarriesBodyAndTheTwoHeadersGetNeither) {
    server->script({{"status", {{"body", "<statusReply><commands/></statusReply>"}}}});
    const std::string body = "<?xml version=\"1.0\"?>\n<status><id>a &amp; b</id></status>";

    ::testing::internal::CaptureStdout();
    // A body makes the request a POST, and a null body makes it a GET.
    Outcome post = request(server->base() + "status", body.c_str());
    Outcome get = request(server->base() + "commandResult", nullptr);
    // Replies carry passwords: not on standard output unless asked for.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(post.error, "");
    EXPECT_EQ(post.reply, "<statusReply><commands/></statusReply>");
    EXPECT_EQ(get.error, "");
    // A 200 without a body still gives a reply, holding nothing and of size 0.
    EXPECT_EQ(get.reply, "");  // a 200 without a body
    EXPECT_EQ(get.size, 0u);

    auto received = server->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["method"], "POST");
    EXPECT_EQ(received[0]["path"], "/status");
    EXPECT_EQ(received[0]["body"], body);
    // Only the POST carries the two XML headers; the GET has no Content-Type and another Accept.
    EXPECT_EQ(headerOf(received[0], "Accept"), "application/xml");
    EXPECT_EQ(headerOf(received[0], "Content-Type"), "application/xml");
    EXPECT_EQ(received[1]["method"], "GET");
    EXPECT_EQ(headerOf(received[1], "Content-Type"), "(none)");
    EXPECT_NE(headerOf(received[1], "Accept"), "application/xml");
    for (const auto& r : received) {
        // Both requests passed the server's credential check and presented the unit's client
        // certificate.
        EXPECT_EQ(r["authorized"], true);
        EXPECT_EQ(r["subject"], "O=Headend, CN=headend-unit");
        // No header of our own beyond the two.
        for (const auto& [name, value] : r["headers"].items())
            EXPECT_THAT(name, MatchesRegex("Host|Authorization|Accept|Content-Type|Content-Length")) << name;
    }

    // With showXml on, each reply is printed with a newline: the POST's reply, then the GET's
    // empty reply, hence the doubled newline.
    RemoteAgentConfig::setShowXml(true);
    ::testing::internal::CaptureStdout();
    request(server->base() + "status", body.c_str());
    request(server->base() + "commandResult", nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<statusReply><commands/></statusReply>\n\n");
}

// Every way a request fails, as the text the caller logs.
TEST_F(Transport, FailuresCarryLibcurlsCodeOrTheResponseCode) {
    // Routes for a redirect, a 201 carrying a body, and a 17 MiB stream.
    server->script({{"moved", {{"code", 302}, {"location", server->base() + "status"}}},
                    {"created", {{"code", 201}, {"body", "partial"}}},
                    {"large", {{"stream", 17 * 1024 * 1024}}}});
    auto untrusted = startServer("untrusted", "untrusted");
    auto wrongName = startServer("wrongname", "wrongname");
    ASSERT_TRUE(untrusted->running() && wrongName->running());

    // Any response code other than 200 is an error carrying that code, and the redirect is not
    // followed.
    EXPECT_EQ(request(server->base() + "moved", "<a/>").error, "Invalid response code: 302");
    Outcome created = request(server->base() + "created", "<a/>");
    EXPECT_EQ(created.error, "Invalid response code: 201");
    EXPECT_EQ(created.reply, "partial");  // what came stays with the caller
    // The large stream ends with libcurl's code 23, a write error, so a reply that large is not
    // taken whole.
    EXPECT_THAT(request(server->base() + "large", nullptr).error,
                StartsWith("Error sending http request(23): "));
    // The redirect was not followed.
    EXPECT_EQ(server->received().size(), 3u);

    // Code 60 is a failed check of the server's certificate; neither of these servers receives a
    // request.
    EXPECT_THAT(request(untrusted->base() + "status", "<a/>").error,
                StartsWith("Error sending http request(60): SSL peer certificate or SSH remote key was not OK: "));
    EXPECT_THAT(request(wrongName->base() + "status", "<a/>").error,
                MatchesRegex("Error sending http request\\(60\\): SSL peer certificate or SSH remote key was not "
                             "OK: .*(127\\.0\\.0\\.1|name|match).*"));
    EXPECT_TRUE(untrusted->received().empty());
    EXPECT_TRUE(wrongName->received().empty());

    // A wrong password gives 401; the next line restores the settings for the rest of the test.
    useSettings(server->base(), "headend", "wrong");
    EXPECT_EQ(request(server->base() + "status", "<a/>").error, "Invalid response code: 401");
    useSettings(server->base());

    // HTTPS only: a listener on the port sees no connection.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // A plain listener on a free loopback port: http, ftp and file URLs all fail with code 1, and
    // the nonblocking accept finding nothing shows no connection was made.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    for (const std::string& url : {"http://127.0.0.1:" + port + "/status", "ftp://127.0.0.1:" + port + "/status",
                                   "file://" + root.path() + "/vornal/certs/module/qvl.key"})
        EXPECT_THAT(request(url, "<a/>").error, StartsWith("Error sending http request(1): Unsupported protocol: "))
            << url;
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    ::close(listener);

    // Without the unit's certificate nothing is sent; with one of a CA the
    // server does not trust, the server takes no request.  (A connection
    // made before keeps the certificate it was made with.)
    CurlManager::cleanUp();
    // cleanUp drops the kept connection, so the next request uses the certificate files as they
    // now stand.
    const std::string certificate = root.path() + "/vornal/certs/module/qvl-client.crt";
    ASSERT_EQ(::rename(certificate.c_str(), (certificate + ".away").c_str()), 0);
    EXPECT_THAT(request(server->base() + "status", "<a/>").error,
                StartsWith("Error sending http request(58): Problem with the local SSL certificate: "));
    // Puts a client certificate and key of another CA in place; the request fails with some
    // libcurl code and the server receives nothing.
    ASSERT_EQ(vornal::test::runCommand("cp " + vornal::test::shellQuote(certificates->server("untrusted-client.crt")) +
                                       " " + vornal::test::shellQuote(certificate) + " && cp " +
                                       vornal::test::shellQuote(certificates->server("untrusted-client.key")) + " " +
                                       vornal::test::shellQuote(root.path() + "/vornal/certs/module/qvl.key")),
              0);
    server->clearReceived();
    CurlManager::cleanUp();
    EXPECT_THAT(request(server->base() + "status", "<a/>").error, MatchesRegex("Error sending http request\\([0-9]+\\): .*"));
    EXPECT_TRUE(server->received().empty());
}

TEST_F(Transport, CredentialsGoOnlyToTheSettingsServer) {
    auto elsewhere = startServer("elsewhere");
    ASSERT_TRUE(elsewhere->running());
    const std::string package = "firmware bytes\n";
    root.write("/elsewhere/fw.bin", package);
    // Both servers can serve the same file, so only the credential handling differs between them.
    elsewhere->script({{"fw.bin", {{"file", "fw.bin"}}}});
    server->script({{"fw.bin", {{"file", root.path() + "/elsewhere/fw.bin"}}}});
    ASSERT_EQ(vornal::createDirectory("/vornal/rc_uploads", 0755), 0);

    // The other server gets no credentials and answers 401 to both the request and the download,
    // while the settings server's download succeeds.
    EXPECT_EQ(request(elsewhere->base() + "status", "<a/>").error, "Invalid response code: 401");
    EXPECT_EQ(download(elsewhere->base() + "files/fw.bin", nullptr), "CurlError: Invalid response code: 401");
    EXPECT_EQ(download(server->base() + "files/fw.bin", nullptr), "");
    // No Authorization header reached the other server, though the client certificate was still
    // presented.
    for (const auto& r : elsewhere->received()) {
        EXPECT_EQ(headerOf(r, "Authorization"), "(none)");
        EXPECT_EQ(r["subject"], "O=Headend, CN=headend-unit");  // the certificate still goes
    }
    ASSERT_EQ(server->received().size(), 1u);
    EXPECT_EQ(server->received()[0]["authorized"], true);
}

TEST_F(Transport, DownloadsAreNamedAfterTheUrlAndLeaveNothingWhenTheyFail) {
    // A 300 KiB package, checked against md5sum's own digest.
    const std::string package(300 * 1024, 'p');
    root.write("/server/fw.bin", package);
    const std::string sum = md5Of(root.path() + "/server/fw.bin");
    // An upper-case copy of the sum, used below to show that the comparison depends on letter
    // case.
    std::string upper = sum;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    server->script({{"fw.bin", {{"file", "fw.bin"}}}, {"", {{"file", "fw.bin"}}}, {"missing.bin", {{"code", 404}}}});
    ASSERT_EQ(vornal::createDirectory("/vornal/rc_uploads", 0755), 0);

    std::string stored;
    EXPECT_EQ(download(server->base() + "files/fw.bin?x=1", sum.c_str(), &stored), "");
    // The stored name is the URL's last part including its query, "fw.bin?x=1".
    EXPECT_EQ(stored, "/vornal/rc_uploads/fw.bin?x=1");
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString(stored, text));
    EXPECT_EQ(text, package);
    EXPECT_EQ(uploads(), std::vector<std::string>{"fw.bin?x=1"});
    ASSERT_TRUE(vornal::DeleteFile(stored));

    struct Case {
        std::string url;
        const char* md5;
        std::string error;
    };
    // An empty file name, a wrong or upper-case sum, a 404 and a plain http URL each fail with
    // their own text.
    const Case cases[] = {
        {server->base() + "files/", nullptr, "CurlError: Could not downloadFile"},
        {server->base() + "files/fw.bin", "0123456789abcdef0123456789abcdef", "MD5Error: Invalid MD5"},
        {server->base() + "files/fw.bin", upper.c_str(), "MD5Error: Invalid MD5"},
        {server->base() + "files/missing.bin", nullptr, "CurlError: Invalid response code: 404"},
        {"http://127.0.0.1:" + std::to_string(server->port()) + "/files/fw.bin", nullptr,
         "CurlError: Error sending http request(1): Unsupported protocol: "},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(download(c.url, c.md5), StartsWith(c.error)) << c.url;
        // After each failure the upload folder is empty, so a failed or rejected download removes
        // its file.
        EXPECT_TRUE(uploads().empty()) << c.url;
    }
    // No folder to download into.
    ASSERT_EQ(removeDirectory("/vornal/rc_uploads"), 0);
    // With no upload folder the download fails with the same text as the empty file name.
    EXPECT_EQ(download(server->base() + "files/fw.bin", nullptr), "CurlError: Could not downloadFile");
}

TEST_F(Transport, Md5IsCheckedByMd5sumAlone) {
    // The name holds quotes, a command substitution and backquotes, to show it reaches md5sum
    // whole.
    const std::string name = "/vornal/rc_uploads/fw \"q\" $(touch INJECTED) `touch INJECTED2`.bin";
    root.write(name, "abc");
    const std::string sum = "900150983cd24fb0d6963f7d28e17f72";
    struct Case {
        std::string path;
        const char* md5;
        bool result;
    };
    // Only an exact lower-case match of all 32 characters is true; a missing file gives false,
    // while an empty or null sum gives true without any check.
    const Case cases[] = {
        {name, sum.c_str(), true},
        {name, "900150983CD24FB0D6963F7D28E17F72", false},
        {name, "900150983cd24fb0d6963f7d28e17f7", false},
        {"/vornal/rc_uploads/missing", sum.c_str(), false},
        {"/vornal/rc_uploads/missing", "", true},
        {"/vornal/rc_uploads/missing", nullptr, true},
    };
    for (const Case& c : cases) EXPECT_EQ(checkMD5(c.path.c_str(), c.md5), c.result) << c.path << " " << c.md5;
    // The missing file's check logs that md5sum's result could not be read.
    EXPECT_THAT(loggedTexts(), ::testing::Contains("Could not read md5sum result"));

    // Traced: md5sum is the only program run, and the name reached it whole.
    const char* driver = std::getenv("REMOTECMD_TRANSPORT_DRIVER");
    // The driver runs checkMD5 in a process of its own so that strace sees every program it
    // starts.
    ASSERT_NE(driver, nullptr);
    const std::string trace = root.path() + "/trace";
    std::string out;
    // strace -f follows child processes and logs only execve; leak detection is off for the
    // driver's run.
    ASSERT_EQ(vornal::test::runCommand("cd " + vornal::test::shellQuote(root.path()) +
                                           " && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=execve -o " + vornal::test::shellQuote(trace) +
                                           " " + vornal::test::shellQuote(driver) + " md5 " +
                                           vornal::test::shellQuote(name) + " " + sum,
                                       &out),
              0);
    EXPECT_EQ(out, "1\n");
    std::ifstream in(trace);
    std::vector<std::string> programs;
    // Each successful execve line gives the program path between its first quotes; calls that
    // failed with -1 are skipped.
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find("execve(\"");
        if (start == std::string::npos || line.find("= -1") != std::string::npos) continue;
        programs.push_back(line.substr(start + 8, line.find('"', start + 8) - start - 8));
    }
    // Exactly the driver and /usr/bin/md5sum ran, so no shell came between them.
    EXPECT_EQ(programs, (std::vector<std::string>{driver, "/usr/bin/md5sum"}));
    EXPECT_FALSE(vornal::FileExists("/INJECTED"));
    EXPECT_FALSE(vornal::FileExists("/INJECTED2"));
}

TEST_F(Transport, DirectoriesAreMadeAndRemovedWithoutFollowingLinks) {
    // Doubled and trailing slashes are accepted and both levels are made under the scratch root.
    EXPECT_EQ(createDirectory("/a//b/", 0755), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root.path() + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    root.write("/a/file", "x");
    errno = 0;
    // An existing file at the path gives -1 with ENOTDIR, and so does a path below that file.
    EXPECT_EQ(createDirectory("/a/file", 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(createDirectory("/a/file/below", 0755), -1);

    // A tree holding links to a folder and a file elsewhere: the links go,
    // what they name stays.
    root.write("/keep/inner/precious", "p");
    root.write("/keep/file", "f");
    root.write("/tree/sub/data", "d");
    ASSERT_EQ(::symlink((root.path() + "/keep").c_str(), (root.path() + "/tree/sub/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((root.path() + "/keep/file").c_str(), (root.path() + "/tree/filelink").c_str()), 0);
    ASSERT_EQ(::symlink((root.path() + "/keep").c_str(), (root.path() + "/toplink").c_str()), 0);
    // Links inside the tree, and a link passed as the top itself, are removed as links: what they
    // name under /keep is left whole.
    EXPECT_EQ(removeDirectory("/tree"), 0);
    EXPECT_EQ(removeDirectory("/toplink"), 0);
    EXPECT_NE(::lstat((root.path() + "/tree").c_str(), &st), 0);
    EXPECT_NE(::lstat((root.path() + "/toplink").c_str(), &st), 0);
    EXPECT_TRUE(vornal::FileExists("/keep/inner/precious"));
    EXPECT_TRUE(vornal::FileExists("/keep/file"));
    // A path that does not exist gives -1.
    EXPECT_EQ(removeDirectory("/missing"), -1);
}

}  // namespace
}  // namespace remotecmd_test
