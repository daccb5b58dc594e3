// Block base: creation and attachment across processes, open codes, robust
// mutexes, versioned data, atomic words and alarm definitions.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <moduleipc/shm_module.h>
#include <moduleipc/shm_nim.h>
#include <moduleipc/shm_output.h>
#include <platform/log.h>

#include "ipc_test_util.h"

using namespace ipctest;
namespace L = vornal::shm;

namespace {

// The arguments to Set_module_config are positional. The tests expect an attacher to read back
// rfInputs 2, ipInputs 1, camChains 1, hasRj45 and RFEMIT_QAM from this configuration.
allowed_config_t sampleConfig() {
    return shm_module_dbmanager::Set_module_config(2, 1, 0, 0, 1, 1, 1, 1, 1, RFEMIT_QAM, true, false, false);
}

// Collects the lines this process logs.
struct LogLines {
    // The capture callback drops the level and appends each line under m. The same mutex also
    // guards count against lines arriving while it reads.
    LogLines() {
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(line);
        });
    }
    // Passing an empty function stops the capture, so nothing logged after this object is gone
    // gets collected.
    ~LogLines() { vornal::setLogCapture({}); }
    // A line counts when text appears anywhere in it, so tests can match a fragment rather than a
    // whole line.
    int count(const std::string& text) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

}  // namespace

TEST(SharedMemoryBlock, CreatorAndAttacherInAnotherProcessSeeTheSameFields) {
    BlockRoot root;
    Dbmanager creator(sampleConfig());
    ASSERT_EQ(0, creator.link_to_shared_memory());
    creator.store_field<int32_t>(L::Module::CPU_TEMPERATURE, 45250);
    // Bit 33 is bit 1 of the second 32-bit word, which is why the child expects activeAlarms[1] to
    // be 0x2.
    creator.setAlarmBit(33);
    ASSERT_TRUE(creator.Set_rj45LinkStatus(4));

    // The child attaches, checks what the creator wrote and writes back.
    int rc = inChild([] {
        // With LINK_TIMEOUT_NONE the attach does not wait. A nonzero result means the creator's
        // block is not visible from this process.
        shm_module_base view(LINK_TIMEOUT_NONE);
        if (view.link_to_shared_memory() != 0) return 1;
        const allowed_config_t& c = view.allowed_config();
        if (c.rfInputs != 2 || c.ipInputs != 1 || c.camChains != 1 || !c.hasRj45 || c.rfOutputType != RFEMIT_QAM)
            return 2;
        // The tests expect -1 in CREATED_MARK for a block whose creator has linked it.
        if (view.load_field<int32_t>(L::Module::CREATED_MARK) != -1) return 3;
        if (view.load_field<int32_t>(L::Module::CPU_TEMPERATURE) != 45250) return 4;
        if (view.activeAlarms[1] != 0x2u) return 5;
        if (view.getRj45LinkStatus() != 4) return 6;
        // The child writes this value and the parent reads it only after the child has exited.
        // That shows both processes map the same object.
        view.store_field<uint8_t>(L::Module::CPU_USAGE, 77);
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(77, creator.load_field<uint8_t>(L::Module::CPU_USAGE));
    // The 32-bit word just before the payload holds the PAYLOAD offset itself. It is read
    // atomically, the way another process would read it.
    EXPECT_EQ(static_cast<uint32_t>(L::Module::PAYLOAD),
              __atomic_load_n(reinterpret_cast<uint32_t*>(creator.payload_address() - 4), __ATOMIC_SEQ_CST));
}

TEST(SharedMemoryBlock, OpenCodes) {
    BlockRoot root;
    // Nothing there: -4 at once without a link timeout.
    shm_module_base missing(LINK_TIMEOUT_NONE);
    EXPECT_EQ(-4, missing.link_to_shared_memory());

    Dbmanager creator(sampleConfig());
    ASSERT_EQ(0, creator.link_to_shared_memory());
    // A second open of a mapped object is refused and keeps the mapping.
    EXPECT_EQ(-1, creator.open_shared_memory(LINK_TIMEOUT_NONE));
    creator.store_field<uint8_t>(L::Module::RAM_USAGE, 9);
    EXPECT_EQ(9, creator.load_field<uint8_t>(L::Module::RAM_USAGE));

    // An attacher that expects another size: -9, the object stays.
    shm_output_base* wrong = new shm_mpts_output_slotstatus(1, LINK_TIMEOUT_NONE);
    {
        int fd = shm_open(vornal::rootedShmName("\\shm_outmpts1").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // 100 bytes is not the size of a slot status block, so the attach fails its size check.
        ASSERT_EQ(0, ftruncate(fd, 100));
        close(fd);
    }
    EXPECT_EQ(-9, wrong->link_to_shared_memory());
    EXPECT_TRUE(shmExists("\\shm_outmpts1"));
    delete wrong;

    // Right size, wrong header: -12; a reader leaves the object to its
    // creator, which removes it and starts from a zeroed, initialised
    // payload.
    {
        int fd = shm_open(vornal::rootedShmName("\\shm_outspts1").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // PAYLOAD + 4 bytes passes the size check. The 0x5A filler therefore reaches the header
        // check instead.
        ASSERT_EQ(0, ftruncate(fd, L::Output::PAYLOAD + 4));
        void* m = mmap(nullptr, L::Output::PAYLOAD + 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        std::memset(m, 0x5A, L::Output::PAYLOAD + 4);
        munmap(m, L::Output::PAYLOAD + 4);
        close(fd);
    }
    {
        shm_spts_output_slotstatus view(1, LINK_TIMEOUT_NONE);
        LogLines log;
        // The attacher gets -12 and logs exactly one refusal, but does not remove the object.
        EXPECT_EQ(-12, view.link_to_shared_memory());
        EXPECT_TRUE(shmExists("\\shm_outspts1"));
        EXPECT_EQ(1, log.count("shared memory \\shm_outspts1 refused: its header says"));
    }
    // This object acts as the block's creator, with index 1 and output id 513.
    shm_spts_output_remuxer fresh(1, 513);
    // The creator's first link still reports -12, but it unlinks the bad object. Its second link
    // then creates the block afresh.
    EXPECT_EQ(-12, fresh.link_to_shared_memory());
    EXPECT_FALSE(shmExists("\\shm_outspts1"));
    ASSERT_EQ(0, fresh.link_to_shared_memory());
    // The fresh block carries the id given to the constructor, -1 in WORD24 and a zero bitrate.
    EXPECT_EQ(513u, fresh.load_field<uint32_t>(L::Output::OUTPUT_ID));
    EXPECT_EQ(-1, fresh.load_field<int32_t>(L::Output::WORD24));
    EXPECT_EQ(0u, fresh.load_field<uint32_t>(L::Output::BITRATE));

    // An object not sized yet: an attacher without wait gets -8.
    {
        int fd = shm_open(vornal::rootedShmName("\\shm_outrf1").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The object exists with length 0. An attacher without a link timeout gets -8 straight
        // away instead of waiting for a size.
        shm_rf_modulator view(1, LINK_TIMEOUT_NONE);
        EXPECT_EQ(-8, view.link_to_shared_memory());
    }
}

TEST(SharedMemoryBlock, AttacherWaitsForACreatorThatIsLate) {
    BlockRoot root;
    // The object appears unsized first, then the creator sizes it: an
    // attacher with a link timeout waits for it instead of failing.
    int fd = shm_open(vornal::rootedShmName("\\shm_module").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    pid_t creator = startChild([] {
        // The 0.4 s delay makes the parent's attach start while the object is still unsized.
        usleep(400000);
        Dbmanager c(sampleConfig());
        if (c.link_to_shared_memory() != 0) return 1;
        // The child stays alive for 1.5 s after linking, so the parent attaches while the creator
        // still exists.
        usleep(1500000);
        return 0;
    });
    // LINK_TIMEOUT_3S lets the attach keep retrying. The creator's 0.4 s delay falls well inside
    // that window.
    shm_module_base view(LINK_TIMEOUT_3S);
    EXPECT_EQ(0, view.link_to_shared_memory());
    EXPECT_EQ(2, view.allowed_config().rfInputs);
    EXPECT_EQ(0, waitChild(creator));
}

TEST(SharedMemoryBlock, AttachWithLinkTimeoutGivesUpAfterItsDeadline) {
    BlockRoot root;
    shm_module_base view(LINK_TIMEOUT_3S);
    auto start = std::chrono::steady_clock::now();
    // -3 is the result after a wait for an object that never appears. Compare the immediate -4
    // given without a timeout. Taking more than 2 s shows the call really waited.
    EXPECT_EQ(-3, view.link_to_shared_memory());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Bound loosely above (a loaded machine stretches every wait), still
    // short of the 10 s deadline.
    EXPECT_GT(seconds, 2.0);
    EXPECT_LT(seconds, 9.0);
}

TEST(SharedMemoryBlock, RestartedCreatorKeepsTheBlockAndRewritesItsConfiguration) {
    BlockRoot root;
    {
        // The first creator stores a figure and is destroyed at the end of this scope. Its block
        // stays, and the 61000 read below depends on that.
        Dbmanager first(sampleConfig());
        ASSERT_EQ(0, first.link_to_shared_memory());
        first.store_field<int32_t>(L::Module::FPGA_TEMPERATURE, 61000);
    }
    allowed_config_t other = sampleConfig();
    // The second creator differs only in rfInputs. The attacher reading 4 shows the configuration
    // was rewritten, while the surviving 61000 shows the payload was not.
    other.rfInputs = 4;
    Dbmanager again(other);
    ASSERT_EQ(0, again.link_to_shared_memory());
    // init_shared_data did not run: the figure survived.
    EXPECT_EQ(61000, again.load_field<int32_t>(L::Module::FPGA_TEMPERATURE));
    shm_module_base view(LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, view.link_to_shared_memory());
    EXPECT_EQ(4, view.allowed_config().rfInputs);
}

TEST(SharedMemoryBlock, CloseUnmapsOnceAndDestructorDoesNotUnmapAgain) {
    BlockRoot root;
    Dbmanager creator(sampleConfig());
    ASSERT_EQ(0, creator.link_to_shared_memory());
    {
        shm_module_base view(LINK_TIMEOUT_NONE);
        ASSERT_EQ(0, view.link_to_shared_memory());
        // The first close returns 0 and unmaps. The second returns -1 because nothing is mapped
        // any more.
        EXPECT_EQ(0, view.close_shared_memory());
        EXPECT_EQ(-1, view.close_shared_memory());
        EXPECT_FALSE(view.is_mapped());
    }
    // A mapping made after the view went is still intact.
    shm_module_base later(LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, later.link_to_shared_memory());
    EXPECT_EQ(-1, later.load_field<int32_t>(L::Module::CREATED_MARK));
}

TEST(RobustMutex, DeadOwnerIsRecoveredForTheNextLocker) {
    BlockRoot root;
    shm_rfemit_remuxer creator(1, 1);
    ASSERT_EQ(0, creator.link_to_shared_memory());
    // A child takes the configuration mutex and dies holding it.
    EXPECT_EQ(0, inChild([] {
                  shm_rf_modulator view(1, LINK_TIMEOUT_NONE);
                  if (view.link_to_shared_memory() != 0) return 1;
                  // The child locks the robust CONFIG_MUTEX in shared memory. Ending while it
                  // holds the lock makes the next locker get EOWNERDEAD.
                  if (pthread_mutex_lock(view.mutex_at(L::Output::CONFIG_MUTEX)) != 0) return 2;
                  _exit(0);  // dies holding it, block still mapped
              }));
    LogLines log;
    shm_output_config_t cfg{};
    cfg.in_use = 1;
    cfg.bitrate = 38000000;
    // 1 is the result of a completed write. Recovering the dead owner's mutex is logged exactly
    // once.
    EXPECT_EQ(1, creator.Set_configuration(creator.config_slot1(), &cfg, sizeof cfg, false));
    EXPECT_EQ(1, log.count("Previous owner died. Mutex recovered."));
    // The mutex is healthy again: the next operation logs nothing more.
    cfg.bitrate = 1;
    EXPECT_EQ(1, creator.Set_configuration(creator.config_slot1(), &cfg, sizeof cfg, false));
    EXPECT_EQ(1, log.count("Previous owner died. Mutex recovered."));
    EXPECT_EQ(0, log.count("Exception"));
}

TEST(RobustMutex, AStuckHolderCostsTheCallerOneBoundedWait) {
    BlockRoot root;
    shm_rfemit_remuxer creator(4, 4);
    ASSERT_EQ(0, creator.link_to_shared_memory());
    pthread_mutex_t* m = creator.mutex_at(L::Output::CONFIG_MUTEX);
    // A child holds the mutex and stays alive; then another overwrites it.
    int ready[2];
    // The pipe lets the parent wait until the holder really owns the mutex before it starts timing
    // the call.
    ASSERT_EQ(0, pipe(ready));
    const pid_t holder = fork();
    if (holder == 0) {
        pthread_mutex_lock(m);
        (void)!write(ready[1], "x", 1);
        // pause keeps the holder asleep, still owning the mutex, until the SIGKILL below.
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    LogLines log;
    shm_output_config_t cfg{};
    cfg.in_use = 1;
    cfg.bitrate = 38000000;
    const auto start = std::chrono::steady_clock::now();
    // While the holder is alive the write gives up and returns 0. It logs one timeout carrying
    // ETIMEDOUT and keeps the block. The 30 s bound only rules out an unbounded wait.
    EXPECT_EQ(0, creator.Set_configuration(creator.config_slot1(), &cfg, sizeof cfg, false));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
    EXPECT_TRUE(shmExists("\\shm_outrf4"));
    EXPECT_EQ(1, log.count("shared memory \\shm_outrf4: mutex not taken (held too long by another process)"));
    EXPECT_EQ(1, log.count("Exception " + std::to_string(ETIMEDOUT) + " on Set_configuration"));
    // Killing the holder while it owns the mutex turns the situation into a dead-owner case, which
    // the next call recovers.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // Its death frees the mutex for the next caller.
    EXPECT_EQ(1, creator.Set_configuration(creator.config_slot1(), &cfg, sizeof cfg, false));
    EXPECT_EQ(1, log.count("Previous owner died. Mutex recovered."));

    // Bytes written over the mutex: the caller still gets an answer in time.
    std::memset(static_cast<void*>(m), 0x5A, sizeof(pthread_mutex_t));
    const auto again = std::chrono::steady_clock::now();
    // The result is not checked here. The test only measures that the call comes back within the
    // bound.
    creator.Set_configuration(creator.config_slot1(), &cfg, sizeof cfg, false);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 30.0);
}

namespace {

// One owner dies holding the mutex; the next unlocks it without making it
// consistent, which leaves it unrecoverable.
void makeUnrecoverable(pthread_mutex_t* m) {
    // The first child locks and exits holding the lock. The second child gets EOWNERDEAD and
    // unlocks without calling pthread_mutex_consistent, after which the mutex is permanently
    // unrecoverable. A fatal ASSERT here returns only from this helper, so the calling test
    // carries on.
    ASSERT_EQ(0, inChild([m] { return pthread_mutex_lock(m) == 0 ? 0 : 1; }));
    ASSERT_EQ(0, inChild([m] {
                  if (pthread_mutex_lock(m) != EOWNERDEAD) return 1;
                  pthread_mutex_unlock(m);
                  return 0;
              }));
    ASSERT_EQ(ENOTRECOVERABLE, pthread_mutex_lock(m));
}

}  // namespace

TEST(RobustMutex, UnrecoverableMutexDestroysTheBlockAndEndsTheProcess) {
    BlockRoot root;
    shm_rfemit_remuxer creator(2, 2);
    ASSERT_EQ(0, creator.link_to_shared_memory());
    makeUnrecoverable(creator.mutex_at(L::Output::CONFIG_MUTEX));
    int rc = inChild([] {
        shm_rf_modulator view(2, LINK_TIMEOUT_NONE);
        if (view.link_to_shared_memory() != 0) return 1;
        shm_rf_output_config_t out{};
        // Reading through the unrecoverable mutex is expected to end this process with SIGTERM.
        // Reaching return 2 means it did not.
        view.Check_for_New_Config(&out);
        return 2;
    });
    // 128 + SIGTERM is how waitChild encodes that signal. The block has also been unlinked.
    EXPECT_EQ(128 + SIGTERM, rc);
    EXPECT_FALSE(shmExists("\\shm_outrf2"));
}

TEST(RobustMutex, ProcessThatSurvivesTheSignalGetsTheFailureValueAndTheLog) {
    BlockRoot root;
    shm_rfemit_remuxer creator(3, 3);
    ASSERT_EQ(0, creator.link_to_shared_memory());
    makeUnrecoverable(creator.mutex_at(L::Output::CONFIG_MUTEX));
    int rc = inChild([] {
        // With SIGTERM ignored the child lives on. It can then check that the read returns 0 and
        // that exactly one log line carries ENOTRECOVERABLE.
        signal(SIGTERM, SIG_IGN);
        LogLines log;
        shm_rf_modulator view(3, LINK_TIMEOUT_NONE);
        if (view.link_to_shared_memory() != 0) return 1;
        shm_rf_output_config_t out{};
        if (view.Check_for_New_Config(&out) != 0) return 2;
        const std::string expected = "Exception " + std::to_string(ENOTRECOVERABLE) + " on Check_for_New_Config";
        return log.count(expected) == 1 ? 0 : 3;
    });
    EXPECT_EQ(0, rc);
    // The block is removed even though the process survived.
    EXPECT_FALSE(shmExists("\\shm_outrf3"));
}

// A lock word naming a thread that does not exist (left by a damaged or
// foreign writer): an attacher reports the block unavailable and lives on;
// the creator sets the mutex up again and the block serves everyone.
TEST(RobustMutex, ALockWordNamingNoThreadMakesTheBlockUnavailableNotTheProcessEnd) {
    BlockRoot root;
    shm_rfemit_remuxer creator(5, 5);
    ASSERT_EQ(0, creator.link_to_shared_memory());
    const pid_t nobody = 999999;
    // The test relies on no process with this id existing, so it is skipped if one does.
    if (kill(nobody, 0) == 0 || errno != ESRCH) GTEST_SKIP() << "thread 999999 exists";
    pthread_mutex_t* m = creator.mutex_at(L::Output::CONFIG_MUTEX);
    // The store is atomic, as a write to shared memory from another process would be.
    __atomic_store_n(reinterpret_cast<int*>(static_cast<void*>(m)), nobody, __ATOMIC_SEQ_CST);  // its lock word

    // Each run happens in a fresh child. Each is expected to get 0 from the read, one "does not
    // exist" line and one ESRCH line, and to leave the block in place.
    const auto attacherReads = [] {
        LogLines log;
        shm_rf_modulator view(5, LINK_TIMEOUT_NONE);
        if (view.link_to_shared_memory() != 0) return 1;
        shm_rf_output_config_t out{};
        if (view.Check_for_New_Config(&out) != 0) return 2;
        if (log.count("shared memory \\shm_outrf5: mutex held by thread 999999, which does not exist; "
                      "block unavailable") != 1)
            return 3;
        return log.count("Exception " + std::to_string(ESRCH) + " on Check_for_New_Config") == 1 ? 0 : 4;
    };
    EXPECT_EQ(0, inChild(attacherReads));
    EXPECT_EQ(0, inChild(attacherReads));  // and again: nothing changed it
    EXPECT_TRUE(shmExists("\\shm_outrf5"));

    LogLines log;
    shm_output_config_t cfg{};
    cfg.in_use = 1;
    cfg.bitrate = 38000000;
    // The creator, unlike the attachers, sets the mutex up again and completes the write with 1.
    EXPECT_EQ(1, creator.Set_configuration(creator.config_slot1(), &cfg, sizeof cfg, false));
    EXPECT_EQ(1, log.count("which does not exist; mutex set up again"));
    EXPECT_EQ(0, inChild([] {
                  shm_rf_modulator view(5, LINK_TIMEOUT_NONE);
                  if (view.link_to_shared_memory() != 0) return 1;
                  shm_rf_output_config_t out{};
                  // After the creator's write, a new attacher's read returns 1.
                  return view.Check_for_New_Config(&out) == 1 ? 0 : 2;
              }));
}

TEST(RobustMutex, InputConfigurationWriteReportsAMutexItCannotTake) {
    BlockRoot root;
    // Tuner 4 creates the NIM block. The agent in the child attaches to it through the same index.
    shm_rf_input tuner(4, "DVB-S2", 0);
    ASSERT_EQ(0, tuner.link_to_shared_memory());
    makeUnrecoverable(tuner.mutex_at(L::Nim::CONFIG_MUTEX));
    int rc = inChild([] {
        signal(SIGTERM, SIG_IGN);
        shm_base_rf_input agent(4, LINK_TIMEOUT_NONE);
        if (agent.link_to_shared_memory() != 0) return 1;
        input_config_t cfg{};
        cfg.in_use = 1;
        unsigned char version = 0;
        // Not 0 ("already held"): the write did not happen.
        return agent.Set_configuration(agent.config_slot2(), &cfg, sizeof cfg, version, false) == -1 ? 0 : 2;
    });
    EXPECT_EQ(0, rc);
}

TEST(VersionedData, ChecksAndSequence) {
    struct Case {
        unsigned short word;
        int versioned;
        unsigned char version;
        int match;
    } cases[] = {
        {0x0000, 0, 0, 0}, {0x0303, 1, 3, 1}, {0x0103, 2, 3, 0}, {0x0303, 1, 5, 0}, {0x0305, 2, 5, 0},
    };
    for (const auto& c : cases) {
        // According to the table, a zero word gives 0, a word with equal bytes gives 1 and one
        // with unequal bytes gives 2. Only 0x0303 asked for version 3 matches.
        EXPECT_EQ(c.versioned, Check_versioned_data(c.word)) << std::hex << c.word;
        EXPECT_EQ(c.match, Check_for_version_match(c.word, c.version)) << std::hex << c.word;
    }
    unsigned char v = 0;
    std::vector<int> seen;
    // Starting from 0, the checks fix the values 1, 3 and 255 at the 128th step, then 1 at the
    // 129th. The sequence wraps to 1 rather than 0.
    for (int i = 0; i < 129; ++i) {
        v = next_data_version(v);
        seen.push_back(v);
    }
    EXPECT_EQ(1, seen[0]);
    EXPECT_EQ(3, seen[1]);
    EXPECT_EQ(255, seen[127]);
    EXPECT_EQ(1, seen[128]);
}

TEST(AtomicFlags, OperationsReturnTheBitsThatChanged) {
    struct Case {
        const char* what;
        uint32_t start;
        std::function<unsigned long(shm_atomic_flags&)> op;
        unsigned long result;
        uint32_t end;
    } cases[] = {
        {"set", 0x1, [](shm_atomic_flags& f) { return f.set_bits(0x3); }, 0x2, 0x3},
        {"clear", 0x7, [](shm_atomic_flags& f) { return f.clear_bits(0x5); }, 0x5, 0x2},
        {"change", 0x6, [](shm_atomic_flags& f) { return f.change_bits(0x1, 0x4); }, 0x5, 0x3},
        {"setif holds", 0x10, [](shm_atomic_flags& f) { return f.setif_bits(0x10, 0x10, 0x1); }, 0x1, 0x11},
        {"setif fails", 0x0, [](shm_atomic_flags& f) { return f.setif_bits(0x10, 0x10, 0x1); }, 0x0, 0x0},
        {"clearif fails", 0x3, [](shm_atomic_flags& f) { return f.clearif_bits(0x4, 0x4, 0x1); }, 0x0, 0x3},
        {"changeif holds", 0x204, [](shm_atomic_flags& f) { return f.changeif_bits(0x200, 0x200, 0x400, 0x21C); },
         0x604, 0x400},
        {"clear_all", 0xFFFF, [](shm_atomic_flags& f) { f.clear_all(); return 0ul; }, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t word = c.start;
        // Through this cast the operations act on the local word itself, so end is checked by
        // reading word.
        auto& flags = *reinterpret_cast<shm_atomic_flags*>(&word);
        EXPECT_EQ(c.result, c.op(flags)) << c.what;
        EXPECT_EQ(c.end, word) << c.what;
    }
    uint32_t word = 0x18;
    auto& flags = *reinterpret_cast<shm_atomic_flags*>(&word);
    EXPECT_TRUE(flags.test_bits(0x18, 0x18));
    EXPECT_FALSE(flags.test_bits(0x19, 0x19));
    // query_bits returns only the asked bits that are set: 0x9 against 0x18 leaves 0x8.
    EXPECT_EQ(0x8u, flags.query_bits(0x9));

    int volatile w = 0x5;
    // The free functions also return the changed bits: setting 0x3 on 0x5 changes 0x2, clearing
    // 0xD on 0x7 changes 0x5, and setting 0x1 while clearing 0x2 on 0x2 changes 0x3.
    EXPECT_EQ(0x2, set_bits_atomically(0x3, &w));
    EXPECT_EQ(0x7, w);
    EXPECT_EQ(0x5, clear_bits_atomically(0xD, &w));
    EXPECT_EQ(0x2, w);
    EXPECT_EQ(0x3, change_bits_atomically(0x1, 0x2, &w));
    EXPECT_EQ(0x1, w);
    // The compare-and-exchange gives 1 and stores 0x9 only when the word equals 0x1. Otherwise it
    // gives 0 and leaves the word alone.
    EXPECT_EQ(1, atomic_compare_and_exchange(0x1, 0x9, &w));
    EXPECT_EQ(0, atomic_compare_and_exchange(0x1, 0x4, &w));
    EXPECT_EQ(0x9, atomic_exchange(0x20, &w));
    // atomic_exchange returns the old value 0x9, while atomic_add returns the new sum, 0x20 + 0x5
    // = 0x25.
    EXPECT_EQ(0x25, atomic_add(0x5, &w));
}

TEST(AlarmDefinitions, TagOrderGivesTheBitAndStorageLimitHolds) {
    vornal::test::ScratchRoot root;
    root.write(vornalAlarm::DEFAULT_ALARM_FILE,
               R"({"alarms": [
                   {"id": 14, "name": "FAN", "description": "Fan stopped", "tags": ["module", "fan", "hw"]},
                   {"id": 20, "name": "LOCK", "description": "No lock", "tags": ["rfin"]},
                   {"id": 15, "name": "TEMP", "description": "Too hot", "tags": ["module", "hw"]},
                   {"id": 21, "name": "PAT", "description": "No PAT", "tags": ["rfin", "ipin"]}]})");
    vornalAlarm::zvkAlarm defs;
    // The load with an empty path reads the file written just above.
    ASSERT_EQ(0, defs.loadAlarmsFromJSON(""));
    ASSERT_EQ(4u, defs.alarms.size());
    auto module = defs.getAlarmsMatchingTag("module");
    ASSERT_EQ(2u, module.size());
    // Matching keeps file order: FAN (14) comes before TEMP (15), so 15 is at vector index 1. 20
    // is not tagged "module" and gives -1.
    EXPECT_EQ(14u, module[0].id);
    EXPECT_EQ(15u, module[1].id);
    EXPECT_EQ(1, module.getAlarmVectorIndex(15));
    EXPECT_EQ(-1, module.getAlarmVectorIndex(20));
    EXPECT_TRUE(defs.alarms.findAlarmItFromID(14)->tags.existTag("fan"));
    EXPECT_EQ(defs.alarms.end(), defs.alarms.findAlarmItFromID(99));
    // A default-constructed alarm has no tags.
    EXPECT_FALSE(vornalAlarm::alarm().tags.existTag("hw"));

    // Bad files leave the definitions as they were.
    root.write(vornalAlarm::DEFAULT_ALARM_FILE, "{ not json");
    // -2 means unparsable content and -1 means a missing file. Either way the four definitions
    // loaded earlier remain.
    EXPECT_EQ(-2, defs.loadAlarmsFromJSON(""));
    EXPECT_EQ(-1, defs.loadAlarmsFromJSON("/etc/vornal/none.json"));
    EXPECT_EQ(4u, defs.alarms.size());

    // 64 definitions fit two words, 65 do not.
    std::string many = "[";
    // All 65 definitions are tagged "fta" and the first 64 are also tagged "cam". Two 32-bit words
    // hold 64 bits, so "cam" fits while "fta" throws.
    for (int i = 1; i <= 65; ++i) many += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) +
                                         ",\"tags\":[\"" + (i <= 64 ? "cam" : "x") + "\",\"fta\"]}";
    many += "]";
    ASSERT_EQ(0, defs.loadAlarmsFromString(many));
    shm_alarms fits(2, "cam");
    EXPECT_NO_THROW(fits.loadAlarms(defs));
    EXPECT_EQ(64u, fits.alarmList.size());
    shm_alarms overflow(2, "fta");
    try {
        overflow.loadAlarms(defs);
        FAIL() << "no exception";
    } catch (const almsize_exception& e) {
        EXPECT_STREQ("alarms don't fit in allocated storage size\n", e.what());
    }
}

// Alarm words of a block kept in the test.
class LocalAlarms : public shm_alarms {
public:
    // set_bitmaps runs in the body, after the arrays exist. It points the base at them so tests
    // can read and set active and mask bits directly.
    LocalAlarms(uint32_t words, const std::string& tag) : shm_alarms(words, tag) { set_bitmaps(active, mask); }
    uint32_t active[3] = {};
    uint32_t mask[3] = {};
};

TEST(AlarmDefinitions, UpdateAlarmChangesOnlyUnmaskedBitsAndTellsWhetherTheBitMoved) {
    // 40 definitions tagged "rfin": identifier 1000 + position, so the last ones sit in word 1.
    std::string list = "[";
    for (int i = 0; i < 40; ++i)
        list += (i ? "," : "") + std::string("{\"id\":") + std::to_string(1000 + i) + ",\"tags\":[\"rfin\"]}";
    list += ",{\"id\":7,\"tags\":[\"ipin\"]}]";
    vornalAlarm::zvkAlarm defs;
    ASSERT_EQ(0, defs.loadAlarmsFromString(list));
    LocalAlarms alarms(3, "rfin");
    alarms.loadAlarms(defs);

    // updateAlarm returns true only when the bit actually flips. 1000 is position 0 (word 0, bit
    // 0), and 1035 is position 35 (word 1, bit 3), which gives 0x8.
    EXPECT_TRUE(alarms.updateAlarm(1000, true));
    EXPECT_FALSE(alarms.updateAlarm(1000, true));  // already up
    EXPECT_TRUE(alarms.updateAlarm(1035, true));
    EXPECT_EQ(0x1u, alarms.active[0]);
    EXPECT_EQ(0x8u, alarms.active[1]);
    EXPECT_TRUE(alarms.updateAlarm(1000, false));
    EXPECT_FALSE(alarms.updateAlarm(1000, false));  // already down
    EXPECT_EQ(0u, alarms.active[0]);

    // A masked alarm is neither raised nor cleared.
    alarms.mask[1] = 0x8;
    // A mask bit blocks the change: bit 3 of word 1 (1035) stays up, and bit 2 of word 0 (1002)
    // stays down.
    EXPECT_FALSE(alarms.updateAlarm(1035, false));
    EXPECT_EQ(0x8u, alarms.active[1]);
    alarms.mask[0] = 0x4;
    EXPECT_FALSE(alarms.updateAlarm(1002, true));
    EXPECT_EQ(0u, alarms.active[0]);

    // No definition for this tag, or a bit beyond the words: nothing.
    EXPECT_FALSE(alarms.updateAlarm(7, true));
    EXPECT_FALSE(alarms.updateAlarm(99, true));
    LocalAlarms oneWord(3, "rfin");
    oneWord.alarmList = alarms.alarmList;
    // With alarmWords cut to 1, position 35 falls outside and is ignored. 1031 is position 31, the
    // top bit of word 0, which is 0x80000000.
    oneWord.alarmWords = 1;
    EXPECT_FALSE(oneWord.updateAlarm(1035, true));
    EXPECT_TRUE(oneWord.updateAlarm(1031, true));
    EXPECT_EQ(0u, oneWord.active[1]);
    EXPECT_EQ(0x80000000u, oneWord.active[0]);
}

TEST(ShmNames, EachRootHasItsOwnBlocks) {
    std::string plain;
    {
        // HEADEND_ROOT is saved and put back afterwards, so the unrooted name can be checked
        // without losing the root in force.
        const char* saved = getenv("HEADEND_ROOT");
        std::string keep = saved ? saved : "";
        unsetenv("HEADEND_ROOT");
        plain = vornal::rootedShmName("\\shm_module");
        if (saved) setenv("HEADEND_ROOT", keep.c_str(), 1);
    }
    // Without a root, the name comes back unchanged.
    EXPECT_EQ("\\shm_module", plain);
    std::string first, second;
    {
        BlockRoot a;
        first = vornal::rootedShmName("\\shm_module");
        // Rooting an already rooted name returns it unchanged.
        EXPECT_EQ(first, vornal::rootedShmName(first));
        Dbmanager creator(sampleConfig());
        ASSERT_EQ(0, creator.link_to_shared_memory());
        {
            // The nested root b has a prefix of its own. The creator's block under a is invisible
            // there, so the attach gives -4.
            BlockRoot b;
            second = vornal::rootedShmName("\\shm_module");
            shm_module_base view(LINK_TIMEOUT_NONE);
            EXPECT_EQ(-4, view.link_to_shared_memory());
        }
    }
    EXPECT_NE(first, second);
    // Rooted names keep the leading backslash and contain no slash.
    EXPECT_EQ('\\', first[0]);
    EXPECT_EQ(std::string::npos, first.find('/'));
}
