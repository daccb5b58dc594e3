// Upgrade packages: listing and ranking against the module list, and the
// chosen package's copy, signature check (gpg keys made in a scratch home),
// unpacking and family check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/files.h>

#include "packages.h"
#include "testsupport/scratch.h"
#include "testsupport/testsupport.h"
#include "upgrade_logs.h"

using vornal::test::runCommand;
using vornal::test::ScratchRoot;
using vornal::test::shellQuote;
using vornal::updater::FirmwarePackage;
using vornal::updater::Slots;

namespace {

// Both prefixes end in a slash, so a case's folder and the package name join into a full path, as
// in LAST + name.
const char* const LAST = "/mnt/storage/firmware_files/last/";
const char* const USB = "/mnt/usb/";

// A file of size bytes that takes no room.
void sparseFile(const ScratchRoot& root, const std::string& path, off_t size) {
    // O_TRUNC empties any earlier file, and ftruncate then extends it to size as a hole. A package
    // one byte over MIN_PACKAGE_BYTES is therefore full size on disk in name only.
    const int fd = ::open(root.file(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An ASSERT in a void helper only returns from the helper, so the calling test goes on after a
    // failed open.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(0, ::ftruncate(fd, size));
    ::close(fd);
}

void addModule(Slots& slots, uint32_t slot, const std::string& version) {
    auto& m = slots.modules()[slot];
    m.slot = slot;
    m.host = "10.77.0." + std::to_string(10 + slot);
    m.status.moduleId.swVersion = version;
    m.upgradable = !version.empty();
}

// Writes one line per firmware as "source version priority filename". A whole discovery result,
// order included, can then be checked as one string.
std::string describe(const std::vector<vornal::updater::CoreFirmware>& list) {
    std::string text;
    for (const auto& f : list)
        text += std::to_string(f.source) + " " + f.version + " " + std::to_string(f.priority) + " " + f.filename + "\n";
    return text;
}

}  // namespace

// The expected ranks read as 0 for a rejected file, 1 for valid but not newer than any module, 2
// for installable and 3 for the chosen one. Source 1 is USB, 2 is web, 3 is last/ and 4 is ota.
TEST(Packages, ListedJudgedAndRanked) {
    ScratchRoot root;
    // One byte over the minimum, because a file of exactly MIN_PACKAGE_BYTES is ranked 0 (see the
    // 3.0.0 line).
    const off_t big = vornal::updater::MIN_PACKAGE_BYTES + 1;
    sparseFile(root, "/mnt/usb/vornalxtq_upgrade_2.1.0.bin", big);
    sparseFile(root, "/mnt/storage/firmware_files/web/vornalxtq_upgrade_2.1.0.bin", big);
    sparseFile(root, "/mnt/storage/firmware_files/ota/vornalxtq_upgrade_2.0.0.bin", big);
    sparseFile(root, "/mnt/storage/firmware_files/last/vornalxtq_upgrade_1.5.bin", big);
    // Newest version but exactly the minimum size, so it is listed with priority 0 and cannot be
    // chosen.
    sparseFile(root, "/mnt/usb/vornalxtq_upgrade_3.0.0.bin", vornal::updater::MIN_PACKAGE_BYTES);
    // Matches only the other headend type's pattern, so it appears in the wqy listing and not in
    // the first one.
    sparseFile(root, "/mnt/usb/wqy_upgrade_9.0.bin", big);
    // A leading dot keeps this name out of the listing even though it contains the pattern.
    sparseFile(root, "/mnt/usb/.hidden_xtq_upgrade_9.0.bin", big);
    // These three names carry shell syntax. They are listed with priority 0, and the last check
    // confirms that no "pwned" file was created.
    sparseFile(root, "/mnt/usb/x;touch pwned;xtq_upgrade_9.9.bin", big);
    sparseFile(root, "/mnt/usb/$(touch pwned)xtq_upgrade_9.9.bin", big);
    sparseFile(root, "/mnt/usb/q'xtq_upgrade_9.9.bin", big);
    ::mkdir(root.file("/mnt/storage/firmware_files/last/dir_xtq_upgrade_9.1.bin").c_str(), 0755);
    // A symlink to a good package is listed with priority 0 and is not treated as that package.
    ASSERT_EQ(0, ::symlink(root.file("/mnt/usb/vornalxtq_upgrade_2.1.0.bin").c_str(),
                           root.file("/mnt/storage/firmware_files/ota/link_xtq_upgrade_9.2.bin").c_str()));

    Slots slots;
    addModule(slots, 0, "1.9.0");
    // Slot 0 at 1.9.0 is the oldest module, so 2.0.0 still ranks as installable (2), while 1.5 is
    // older than every module and ranks 1.
    addModule(slots, 1, "2.0.0");  // the controller
    addModule(slots, 3, "2.0.0");
    // The second argument picks the headend type: 0 matches the xtq names and 1 matches the wqy
    // name.
    const auto d = vornal::updater::discover_packages(slots, 0);
    ASSERT_TRUE(d.found);
    // Byte-wise path order; the web copy of 2.1.0 is preferred over the USB
    // one (its path sorts first); 2.0.0 equals the controller but is newer
    // than slot 0, so it is installable too.
    EXPECT_EQ("3 9.1 0 /mnt/storage/firmware_files/last/dir_xtq_upgrade_9.1.bin\n"
              "3 1.5 1 /mnt/storage/firmware_files/last/vornalxtq_upgrade_1.5.bin\n"
              "4 9.2 0 /mnt/storage/firmware_files/ota/link_xtq_upgrade_9.2.bin\n"
              "4 2.0.0 2 /mnt/storage/firmware_files/ota/vornalxtq_upgrade_2.0.0.bin\n"
              "2 2.1.0 3 /mnt/storage/firmware_files/web/vornalxtq_upgrade_2.1.0.bin\n"
              "1 9.9 0 /mnt/usb/$(touch pwned)xtq_upgrade_9.9.bin\n"
              "1 9.9 0 /mnt/usb/q'xtq_upgrade_9.9.bin\n"
              "1 2.1.0 2 /mnt/usb/vornalxtq_upgrade_2.1.0.bin\n"
              "1 3.0.0 0 /mnt/usb/vornalxtq_upgrade_3.0.0.bin\n"
              "1 9.9 0 /mnt/usb/x;touch pwned;xtq_upgrade_9.9.bin\n",
              describe(d.firmwares));
    // Both copies of 2.1.0 are installable; the web path sorts before /mnt/usb byte-wise, so it
    // gets rank 3 and is chosen.
    EXPECT_EQ("/mnt/storage/firmware_files/web/vornalxtq_upgrade_2.1.0.bin", d.selected.path);
    EXPECT_EQ(3, d.selected.priority);
    EXPECT_EQ(2, d.selected.source);
    EXPECT_TRUE(d.selected.valid);
    EXPECT_FALSE(d.selected.autoInstall);
    // packages is expected to run parallel to firmwares, one entry each.
    EXPECT_EQ(d.firmwares.size(), d.packages.size());

    // The other headend type has its own pattern.
    const auto wqy = vornal::updater::discover_packages(slots, 1);
    // 9.0 is newer than every module in slots, so the single wqy package is chosen with rank 3.
    EXPECT_EQ("1 9.0 3 /mnt/usb/wqy_upgrade_9.0.bin\n", describe(wqy.firmwares));

    // Nothing newer than every module: valid, none installable, none chosen.
    Slots current;
    // A single module at 9.9.9 makes 9.0 older, so it drops to rank 1 and selected.path stays
    // empty.
    addModule(current, 1, "9.9.9");
    const auto none = vornal::updater::discover_packages(current, 1);
    EXPECT_EQ("1 9.0 1 /mnt/usb/wqy_upgrade_9.0.bin\n", describe(none.firmwares));
    EXPECT_TRUE(none.selected.path.empty());
    EXPECT_FALSE(vornal::FileExists("/mnt/usb/pwned"));
}

// An empty scratch root and no modules give found false and an empty list.
TEST(Packages, NoPackageFound) {
    ScratchRoot root;
    Slots slots;
    const auto d = vornal::updater::discover_packages(slots, 0);
    EXPECT_FALSE(d.found);
    EXPECT_TRUE(d.firmwares.empty());
}

TEST(Packages, VersionFromName) {
    // The expected values take the text after the first "upgrade_" up to the first ".bin" after
    // it. A ".bin" before the marker is ignored (last case), and an empty version is returned as
    // "".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/mnt/usb/vornalxtq_upgrade_2.10.1.bin", "2.10.1"},
        {"/mnt/usb/wqy_upgrade_1.0.bin.bin", "1.0"},
        {"/mnt/usb/xtq_upgrade_.bin", ""},
        {"/mnt/usb/upgrade_a_upgrade_2.bin", "a_upgrade_2"},
        {"/mnt/usb/x.bin_xtq_upgrade_3.bin", "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, vornal::updater::version_from_path(c.first)) << c.first;
}

// The expected results show that only the first line of each file counts. "none" on either side
// matches anything, a missing file on either side fails, and "xtq-2" is not taken as "xtq".
TEST(Packages, FamilyCases) {
    struct Case {
        const char* system;   // null: no file
        const char* package;  // null: no file
        bool compatible;
    };
    const std::vector<Case> cases = {
        {"xtq\n", "xtq\nmore\n", true}, {"xtq\n", "wqy\n", false}, {"none\n", "wqy\n", true},
        {"xtq", "none\n", true},        {nullptr, "none\n", false}, {"none\n", nullptr, false},
        {"xtq\n", "xtq-2\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.system ? c.system : "-") + " / " + (c.package ? c.package : "-"));
        // A fresh root per case, so neither family file is left over from the case before.
        ScratchRoot root;
        if (c.system != nullptr) root.write(vornal::updater::SYSTEM_FAMILY_FILE, c.system);
        if (c.package != nullptr) root.write(vornal::updater::PACKAGE_FAMILY_FILE, c.package);
        EXPECT_EQ(c.compatible, vornal::updater::family_compatible());
    }
}

// Packages signed in a scratch GnuPG home: a good key whose public part is
// the unit's trusted keyring, and another key.
class Prepare : public ::testing::Test {
protected:
    // Built once for the suite: two signing keys, a keyring holding only the good public key, a
    // tar package.bin with a family file and scripts archive, random bytes in notatar.bin, and the
    // two link tars. All are signed by the good key, and package.bin is also signed by the other
    // key.
    static void SetUpTestSuite() {
        work_ = vornal::test::makeScratchFolder("upgradetask-packages");
        ASSERT_FALSE(work_.empty());
        const std::string w = shellQuote(work_);
        // Loopback pinentry with an empty passphrase and --batch lets keys be made and used
        // without a prompt.
        const std::string gpg = "gpg --batch --quiet --pinentry-mode loopback --passphrase '' ";
        const std::string script =
            "set -e; cd " + w + "; mkdir -m 700 good other; "
            "for k in good other; do GNUPGHOME=$PWD/$k " + gpg + "--quick-gen-key \"$k <$k@test>\" ed25519 sign never; done; "
            "GNUPGHOME=$PWD/good " + gpg + "--export > trustedkeys.gpg; "
            "mkdir -p pkg/ipk_repo/version scripts; echo xtq > pkg/ipk_repo/version/family; "
            "printf '#!/bin/sh\\necho stop\\n' > scripts/stopModuleAppForUpgrade.sh; "
            "tar czf pkg/ipk_repo/scripts.tar.gz -C scripts .; "
            "head -c 15000100 /dev/zero > pkg/ipk_repo/padding; "
            "tar cf package.bin -C pkg ipk_repo; "
            "head -c 15000100 /dev/urandom > notatar.bin; "
            "for f in package.bin notatar.bin; do GNUPGHOME=$PWD/good " + gpg + "--armor --detach-sign -o $f.asc $f; done; "
            // A link out of the repository with a member written through
            // it, and a repository whose link stays inside.
            "python3 -c \"import io, sys, tarfile\n"
            "def add(t, name, kind, data=b'', target=''):\n"
            "    i = tarfile.TarInfo(name); i.type = kind; i.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644\n"
            "    i.size = len(data); i.linkname = target; t.addfile(i, io.BytesIO(data) if data else None)\n"
            "for name, out in (('linkout.bin', True), ('linkin.bin', False)):\n"
            "    with tarfile.open(name, 'w', format=tarfile.GNU_FORMAT) as t:\n"
            "        add(t, 'ipk_repo', tarfile.DIRTYPE); add(t, 'ipk_repo/version', tarfile.DIRTYPE)\n"
            "        add(t, 'ipk_repo/version/family', tarfile.REGTYPE, b'xtq\\\\n')\n"
            "        add(t, 'ipk_repo/scripts.tar.gz', tarfile.REGTYPE, b'scripts')\n"
            "        add(t, 'ipk_repo/lnk', tarfile.SYMTYPE, target='../outside' if out else 'version')\n"
            "        if out: add(t, 'ipk_repo/lnk/evil', tarfile.REGTYPE, b'evil')\n"
            "\"; "
            "for f in linkout.bin linkin.bin; do GNUPGHOME=$PWD/good " + gpg + "--armor --detach-sign -o $f.asc $f; done; "
            "GNUPGHOME=$PWD/other " + gpg + "--armor --detach-sign -o package.bin.other package.bin; "
            "for k in good other; do gpgconf --homedir $PWD/$k --kill gpg-agent; done";
        // stderr is merged into out so a failing step shows its messages in the assertion.
        std::string out;
        ASSERT_EQ(0, runCommand("( " + script + " ) 2>&1", &out)) << out;
    }
    // Removes the shared work folder after the last test of the suite.
    static void TearDownTestSuite() {
        if (!work_.empty()) runCommand("rm -rf " + shellQuote(work_));
    }

    // Each test gets a new root with the board tools installed through BOARDTOOL and the good
    // keyring at TRUSTED_KEYS. The test stops if BOARDTOOL is unset.
    void SetUp() override {
        const char* boardtool = std::getenv("BOARDTOOL");
        ASSERT_NE(nullptr, boardtool);
        ASSERT_EQ(0, runCommand(shellQuote(boardtool) + " install " + shellQuote(root_.path()) + " " +
                                shellQuote(root_.file("/bin/tools"))));
        ASSERT_EQ(0, runCommand("cp " + shellQuote(work_ + "/trustedkeys.gpg") + " " +
                                shellQuote(root_.file(vornal::updater::TRUSTED_KEYS))));
        ::mkdir(root_.file("/mnt/usb").c_str(), 0755);
        ::mkdir(root_.file("/mnt/storage/firmware_files").c_str(), 0755);
    }

    // Places the package (and a signature, when given) under folder with name.
    void place(const std::string& folder, const std::string& name, const std::string& content,
               const std::string& signature) {
        ::mkdir(root_.file(folder).c_str(), 0755);
        // Copies the prepared file from work_ under the given name; the signature, if any, goes
        // next to it with ".asc" added.
        ASSERT_EQ(0, runCommand("cp " + shellQuote(work_ + "/" + content) + " " + shellQuote(root_.file(folder + name))));
        if (!signature.empty()) {
            ASSERT_EQ(0, runCommand("cp " + shellQuote(work_ + "/" + signature) + " " +
                                    shellQuote(root_.file(folder + name + ".asc"))));
        }
    }

    // Shared by every test of the suite and set once in SetUpTestSuite; root_ is new for each
    // test.
    static std::string work_;
    ScratchRoot root_;
};

std::string Prepare::work_;

// The expected codes group as -1 when the copy fails, -3 when the signature is missing or does not
// verify, and -2 when a verified package cannot be unpacked or holds a link used to write outside
// ipk_repo.
TEST_F(Prepare, SignatureCopyAndUnpackCases) {
    struct Case {
        const char* name;
        const char* folder;
        const char* content;
        const char* signature;  // "" none
        bool changeOneByte;
        bool gpgvOnPath;
        int expected;
    };
    const std::vector<Case> cases = {
        {"good, from USB", USB, "package.bin", "package.bin.asc", false, true, 0},
        {"good, already in last/", LAST, "package.bin", "package.bin.asc", false, true, 0},
        {"unsigned, in last/", LAST, "package.bin", "", false, true, -3},
        {"unsigned, from USB: the copy fails", USB, "package.bin", "", false, true, -1},
        {"one byte changed", USB, "package.bin", "package.bin.asc", true, true, -3},
        {"signed by another key", USB, "package.bin", "package.bin.other", false, true, -3},
        {"no gpgv on PATH", USB, "package.bin", "package.bin.asc", false, false, -3},
        {"signed, but no tar", USB, "notatar.bin", "notatar.bin.asc", false, true, -2},
        {"signed, a link out of the repository and a member through it", USB, "linkout.bin", "linkout.bin.asc",
         false, true, -2},
        {"signed, a link inside the repository", USB, "linkin.bin", "linkin.bin.asc", false, true, 0},
    };
    const std::string name = "vornalxtq_upgrade_2.1.0.bin";
    // Saved so the PATH changed for the no-gpgv case can be put back after the call.
    const std::string path = std::getenv("PATH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runCommand("rm -rf " + shellQuote(root_.file("/mnt/storage/firmware_files/last")) + " " +
                   shellQuote(root_.file("/mnt/usb")) + "/*");
        // A stale repository file is planted each time to check that the old repository is removed
        // whatever the result.
        root_.write("/mnt/storage/ipk_repo/stale", "from the last upgrade\n");
        // In linkout.bin the link target "../outside", seen from ipk_repo, is this folder. It is
        // recreated empty so the check at the end of the loop sees only what this case wrote.
        runCommand("rm -rf " + shellQuote(root_.file("/mnt/storage/outside")));
        ::mkdir(root_.file("/mnt/storage/outside").c_str(), 0755);
        place(c.folder, name, c.content, c.signature);
        if (c.changeOneByte) {
            // dd writes one byte at offset 10,000,000, inside the file of over 15,000,100 bytes,
            // without truncating, so the good signature no longer matches.
            ASSERT_EQ(0, runCommand("printf x | dd of=" + shellQuote(root_.file(std::string(c.folder) + name)) +
                                    " bs=1 seek=10000000 conv=notrunc status=none"));
        }
        if (!c.gpgvOnPath) {
            // The standard tools without gpgv.
            ASSERT_EQ(0, runCommand("set -e; d=" + shellQuote(root_.file("/nogpgv")) +
                                    "; mkdir -p $d; for t in sh rm mkdir tar cp sync basename dirname cat; do "
                                    "ln -sf $(command -v $t) $d/$t; done"));
            ::setenv("PATH", root_.file("/nogpgv").c_str(), 1);
        }
        const int rc = vornal::updater::prepare_upgrade_package(std::string(c.folder) + name);
        ::setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(c.expected, rc);
        EXPECT_FALSE(vornal::FileExists("/mnt/storage/ipk_repo/stale")) << "the old repository is always removed";
        if (c.expected == 0) {
            EXPECT_TRUE(vornal::FileExists(std::string(LAST) + name));
            EXPECT_TRUE(vornal::FileExists(std::string(LAST) + name + ".asc"));
            std::string family;
            EXPECT_TRUE(vornal::readFILEtoString(vornal::updater::PACKAGE_FAMILY_FILE, family));
            EXPECT_EQ("xtq\n", family);
            EXPECT_TRUE(vornal::FileExists("/mnt/storage/ipk_repo/scripts.tar.gz"));
        } else {
            // On failure both the copied package folder and any unpacked repository must be gone.
            EXPECT_FALSE(vornal::FileExists("/mnt/storage/firmware_files/last")) << "last/ is removed on failure";
            EXPECT_FALSE(vornal::FileExists("/mnt/storage/ipk_repo")) << "no repository after a failure";
        }
        std::vector<std::string> outside;
        EXPECT_TRUE(vornal::readDirectory("/mnt/storage/outside", outside));
        EXPECT_TRUE(outside.empty()) << "nothing written outside the repository";
    }
}

// Hostile package names and module texts, in a child traced by strace: the
// child lists, judges and tries to prepare the packages and writes a history
// record; the parent looks for a shell and for what the names would create.
TEST(Hostile, NamesAndModelRunNoShell) {
    // The parent re-runs this same test in a child under strace with this variable set. The child
    // lists the packages, tries each one and writes a history record, then returns.
    if (std::getenv("UPGRADETASK_HOSTILE_CHILD") != nullptr) {
        Slots slots;
        addModule(slots, 1, "1.0");
        // The model text holds command substitution and backticks; the parent checks it was
        // written to the history literally.
        slots.modules()[1].status.moduleId.model = "$(touch pwned-model)`touch pwned-tick`";
        const auto d = vornal::updater::discover_packages(slots, 0);
        for (const auto& f : d.firmwares) {
            EXPECT_EQ(0, f.priority) << f.filename;
            // Each listed name is expected to fail at the copy step with -1.
            EXPECT_EQ(-1, vornal::updater::prepare_upgrade_package(f.filename)) << f.filename;
        }
        // Only the three names with shell syntax exist in the child's root.
        EXPECT_EQ(3u, d.firmwares.size());
        vornal::updater::upgrade_history_log(vornal::updater::HISTORY_START, "", slots, FirmwarePackage{});
        return;
    }
    ScratchRoot root;
    const off_t big = vornal::updater::MIN_PACKAGE_BYTES + 1;
    sparseFile(root, "/mnt/usb/x;touch pwned-semicolon;xtq_upgrade_9.9.bin", big);
    sparseFile(root, "/mnt/usb/$(touch pwned-subst)xtq_upgrade_9.9.bin", big);
    sparseFile(root, "/mnt/usb/q'; touch pwned-quote; 'xtq_upgrade_9.9.bin", big);
    // The path that root.file gives for "/cwd", got by dropping the trailing "/x". The child runs
    // there, so any command that creates a file by a relative name leaves it in /cwd.
    const std::string cwd = root.file("/cwd/x").substr(0, root.file("/cwd/x").size() - 2);
    const std::string trace = root.file("/strace.log");
    std::string out;
    // strace -f follows every child process and records only execve calls, with -s 512 so long
    // arguments are not cut. Leak checks are off for the traced child.
    const int rc = runCommand("cd " + shellQuote(cwd) + " && UPGRADETASK_HOSTILE_CHILD=1 ASAN_OPTIONS=detect_leaks=0 strace -f -qq -s 512 -e "
                              "trace=execve -o " + shellQuote(trace) + " /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=Hostile.NamesAndModelRunNoShell 2>&1", &out);
    EXPECT_EQ(0, rc) << out;
    std::vector<std::string> left;
    vornal::readDirectory("/cwd", left);
    // /cwd must stay empty; the first file found is printed if not.
    EXPECT_TRUE(left.empty()) << left.front();
    for (const char* f : {"/mnt/usb/pwned-semicolon", "/mnt/usb/pwned-subst", "/mnt/usb/pwned-quote"})
        EXPECT_FALSE(vornal::FileExists(f)) << f;
    std::string traced;
    ASSERT_TRUE(vornal::readFILEtoString(trace, traced));
    // The history is expected to be gzip-compressed through an exec of gzip, which also shows the
    // trace recorded the child's execs.
    EXPECT_NE(std::string::npos, traced.find("gzip")) << traced;
    // The trace must show no exec of sh, bash or dash, by path or by bare name, and no "pwned"
    // anywhere.
    for (const char* shell : {"/sh\"", "/bash\"", "/dash\"", "\"sh\"", "pwned"})
        EXPECT_EQ(std::string::npos, traced.find(shell)) << shell << "\n" << traced;
    std::string history;
    // The history log is read with zcat because it is stored compressed.
    ASSERT_EQ(0, runCommand("zcat " + shellQuote(root.file(vornal::updater::UPGRADE_HISTORY_LOG)), &history));
    EXPECT_NE(std::string::npos, history.find("model: $(touch pwned-model)`touch pwned-tick`, ")) << history;
}
