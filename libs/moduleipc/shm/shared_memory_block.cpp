/*
 * Manages a named POSIX shared-memory object whose mapping starts with a 4-byte header holding the
 * payload size, followed by the payload. It also provides process-shared robust mutexes and
 * lock-free bit operations for data inside that payload. A creating process opens or creates the
 * object, sizes it, fills it through the init_shared_data hook and then publishes the size in the
 * header. A non-creating process waits for the object, checks both its size and its header, and
 * loads its own members through init_members_from_shared_data. Both paths run under a lockf lock
 * on the descriptor, so creation and checking never interleave. Mutex locking is bounded in time
 * and reports failure by throwing an int, which locked_operation turns into each operation's
 * failure value.
 */
#include "moduleipc/shared_memory_block.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/log.h>
#include <platform/paths.h>

// create_flag decides every later branch. When true, this object may create, size, initialise and
// unlink the shared object; when false, it only ever opens an existing one.
shared_memory_block::shared_memory_block(uint32_t size, bool create)
    : descriptor(-1), create_flag(create), payload_size(size), name(), mapping(nullptr) {}

// Default hook: there is nothing to fill, so it reports success. Subclasses zero their payload and
// set up their mutexes here, before the header is published.
int shared_memory_block::init_shared_data() { return 0; }

// Default: a creator that finds a valid existing block rewrites nothing. The returned value is
// passed on to init_members_from_shared_data.
bool shared_memory_block::reinit_shared_data() { return false; }

// Default: there are no members to load from an existing block.
void shared_memory_block::init_members_from_shared_data(bool) {}

shared_memory_block::~shared_memory_block() {
    // Unmapped even when another process zeroed the header.
    if (mapping != nullptr && !unmapped_) munmap(mapping, mapped_length_);
    // After a successful open the descriptor stays open for the block's whole lifetime, so it is
    // closed only here or on a failed open.
    if (descriptor != -1) {
        ::close(descriptor);
        descriptor = -1;
    }
}

namespace {

// Steps from the lockf lock on: close the descriptor and forget the mapping.
int fail_open(int& descriptor, uint8_t*& mapping, int code) {
    // Closing the descriptor also drops the lockf lock this process holds on it, so the next
    // opener is not left blocked.
    if (descriptor != -1) ::close(descriptor);
    descriptor = -1;
    mapping = nullptr;
    return code;
}

}  // namespace

int shared_memory_block::attach_wait(link_timeout_t timeout, const std::string& shm_name) {
    // Attempts on a fixed 100 ms grid of the monotonic clock until the
    // deadline second.  An object that exists but is not sized yet counts as
    // not there: its creator is still initialising it.
    struct timespec wake;
    if (clock_gettime(CLOCK_MONOTONIC, &wake) != 0) return -1;
    // LINK_TIMEOUT_3S gives 3 seconds and any other timeout gives 10. The deadline is compared in
    // whole seconds: starting at 100.7 s with 3 s, the last attempt is made at 103.0 s, only 2.3 s
    // later.
    const time_t deadline = wake.tv_sec + (timeout == LINK_TIMEOUT_3S ? 3 : 10);
    bool seen_unsized = false;
    for (;;) {
        int fd = shm_open(shm_name.c_str(), O_RDWR, 0600);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_size == 0) {
                seen_unsized = true;
                ::close(fd);
            } else {
                descriptor = fd;
                return 0;
            }
        }
        // -8 tells the caller the object existed but its creator never sized it in time; -3 means
        // it never appeared at all.
        if (deadline <= wake.tv_sec) return seen_unsized ? -8 : -3;
        // Absolute wake times on a fixed grid keep the polling from drifting by however long each
        // attempt took.
        wake.tv_nsec += 100000000L;
        if (wake.tv_nsec > 999999999L) {
            wake.tv_nsec -= 1000000000L;
            wake.tv_sec += 1;
        }
        int rc;
        // A signal ends the sleep with EINTR. Sleeping again to the same absolute time loses
        // nothing.
        do {
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        } while (rc == EINTR);
        if (rc != 0) return -1;
    }
}

int shared_memory_block::open_shared_memory(link_timeout_t timeout) {
    // A block that is already mapped is not opened a second time.
    if (mapping != nullptr) return -1;
    if (payload_size == 0) return -2;
    const std::string shm_name = vornal::rootedShmName(name);
    // The mapping is the 4-byte size header plus the payload; for example, a 1024-byte payload
    // maps 1028 bytes.
    const std::size_t length = static_cast<std::size_t>(payload_size) + 4;

    // Each return code names the failing step: -1 already mapped, -2 zero payload, -4 shm_open, -5
    // lockf, -6 fstat, -7 ftruncate, -8 unsized object opened by a non-creator, -9 wrong object
    // size, -10 mmap, -11 init_shared_data, -12 header mismatch, -13 unlock. attach_wait can also
    // return -3 or -8.
    if (create_flag) {
        descriptor = shm_open(shm_name.c_str(), O_RDWR | O_CREAT, 0600);
        if (descriptor < 0) {
            descriptor = -1;
            return -4;
        }
    } else if (timeout == LINK_TIMEOUT_NONE) {
        descriptor = shm_open(shm_name.c_str(), O_RDWR, 0600);
        if (descriptor < 0) {
            descriptor = -1;
            return -4;
        }
    } else {
        int rc = attach_wait(timeout, shm_name);
        if (rc != 0) return rc;
    }

    // The whole-object lockf lock serialises openers. A creator sizes, initialises and publishes
    // while holding it, so any other opener blocks here until the block is either complete or
    // still untouched.
    if (lockf(descriptor, F_LOCK, 0) != 0) return fail_open(descriptor, mapping, -5);
    struct stat st;
    if (fstat(descriptor, &st) != 0) return fail_open(descriptor, mapping, -6);

    // Size 0 means nobody has set the object up yet, and only a creator may size it.
    if (st.st_size == 0) {
        if (!create_flag) return fail_open(descriptor, mapping, -8);
        if (ftruncate(descriptor, static_cast<off_t>(length)) != 0) return fail_open(descriptor, mapping, -7);
        void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        if (m == MAP_FAILED) return fail_open(descriptor, mapping, -10);
        mapping = static_cast<uint8_t*>(m);
        mapped_length_ = length;
        unmapped_ = false;
        // If initialisation fails, the object is unlinked as well as unmapped, so the next creator
        // starts from an empty object rather than a half-written one.
        if (init_shared_data() != 0) {
            munmap(mapping, length);
            shm_unlink(shm_name.c_str());
            return fail_open(descriptor, mapping, -11);
        }
        // The header is written last, after the payload and its mutexes are set up. A header equal
        // to payload_size is what other processes accept as a ready block.
        __atomic_store_n(reinterpret_cast<uint32_t*>(mapping), payload_size, __ATOMIC_SEQ_CST);
    } else {
        // A different size means a different layout. The object is refused, never resized.
        if (static_cast<std::size_t>(st.st_size) != length) {
            vornal::logSys(LOG_ERR, "shared memory %s refused: %lld bytes, %zu expected", name.c_str(),
                           static_cast<long long>(st.st_size), length);
            return fail_open(descriptor, mapping, -9);
        }
        void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        if (m == MAP_FAILED) return fail_open(descriptor, mapping, -10);
        mapping = static_cast<uint8_t*>(m);
        mapped_length_ = length;
        unmapped_ = false;
        uint32_t* header = reinterpret_cast<uint32_t*>(mapping);
        const uint32_t found = __atomic_load_n(header, __ATOMIC_SEQ_CST);
        // Any value other than payload_size is refused, including 0, which a creator writes into a
        // block it has rejected.
        if (found != payload_size) {
            // Only the creator clears a block: a reader would take the
            // producer's block away and every restart would then fail.
            vornal::logSys(LOG_ERR, "shared memory %s refused: its header says %u bytes, %u expected%s",
                           name.c_str(), found, payload_size, create_flag ? "; removed" : "");
            // Zeroing the header before unlinking lets processes that still map this object see,
            // through the header, that it was removed.
            if (create_flag) __atomic_store_n(header, 0u, __ATOMIC_SEQ_CST);
            munmap(mapping, length);
            ::close(descriptor);
            descriptor = -1;
            mapping = nullptr;
            if (create_flag) shm_unlink(shm_name.c_str());
            return -12;
        }
        // A creator that finds a valid block lets reinit_shared_data rewrite its own part and
        // passes that result on. A non-creator always loads with false.
        if (create_flag)
            init_members_from_shared_data(reinit_shared_data());
        else
            init_members_from_shared_data(false);
    }

    // The lockf lock covers only opening. Releasing it lets the next opener run its own checks.
    if (lockf(descriptor, F_ULOCK, 0) != 0) {
        munmap(mapping, length);
        return fail_open(descriptor, mapping, -13);
    }
    return 0;
}

int shared_memory_block::close_shared_memory() {
    // Returns -1 when nothing is mapped, when the block is already unmapped, or when the header
    // reads 0; otherwise it returns munmap's result.
    if (mapping == nullptr || unmapped_) return -1;
    if (__atomic_load_n(reinterpret_cast<uint32_t*>(mapping), __ATOMIC_SEQ_CST) == 0) return -1;
    // Unmap what was mapped, whatever another process wrote into the header.
    unmapped_ = true;
    return munmap(mapping, mapped_length_);
}

void shared_memory_block::destroy_shared_memory() {
    if (mapping != nullptr && !unmapped_) {
        // Setting unmapped_ first stops the destructor and close_shared_memory from unmapping the
        // same range again.
        unmapped_ = true;
        munmap(mapping, mapped_length_);
    }
    // Unlinking removes the name for every process. Processes that already map the object keep
    // their mapping.
    shm_unlink(vornal::rootedShmName(name).c_str());
    // The process then sends itself SIGTERM, so what follows for the caller depends on how this
    // process handles that signal.
    raise(SIGTERM);
}

int shared_memory_block::init_robust_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    // Process-shared, so every process mapping the block can use the mutex. Robust, so a holder
    // that dies is reported to the next locker as EOWNERDEAD instead of leaving the mutex locked
    // forever.
    int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    // The attribute object is destroyed on every path, and a failure in any step is reported as
    // -1.
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

int shared_memory_block::lock_robust_mutex(pthread_mutex_t* m) {
    // A holder that is stuck (or bytes written over the mutex) must not hang
    // the caller: the wait is bounded and the failure names the block.
    struct timespec until;
    // pthread_mutex_timedlock takes an absolute CLOCK_REALTIME deadline, so it is computed once
    // before any retry.
    clock_gettime(CLOCK_REALTIME, &until);
    // MUTEX_TIMEOUT_MS is split into seconds and nanoseconds. For example, 2500 ms adds 2 s and
    // 500000000 ns, and a nanosecond sum above 999999999 carries into one more second.
    until.tv_sec += MUTEX_TIMEOUT_MS / 1000;
    until.tv_nsec += (MUTEX_TIMEOUT_MS % 1000) * 1000000L;
    if (until.tv_nsec > 999999999L) {
        until.tv_nsec -= 1000000000L;
        until.tv_sec += 1;
    }
    // The word of a priority-inheritance mutex holds its owner's thread id.
    // The kernel refuses to wait for an owner that does not exist, and the C
    // library ends the process on that refusal: a word left so (by a
    // damaged or foreign writer) makes the block unavailable instead.  The
    // creator sets the mutex up afresh: nobody can be holding it.
    // (The word opens the mutex; mutexes in a block are only 4-byte aligned.)
    const unsigned word = __atomic_load_n(reinterpret_cast<unsigned*>(static_cast<void*>(m)), __ATOMIC_SEQ_CST);
    const pid_t owner = static_cast<pid_t>(word & FUTEX_TID_MASK);
    // kill with signal 0 only tests whether the id exists, and ESRCH means it does not. A word
    // already marked FUTEX_OWNER_DIED is left to the EOWNERDEAD path below.
    if (owner != 0 && (word & FUTEX_OWNER_DIED) == 0 && kill(owner, 0) != 0 && errno == ESRCH) {
        // Only the creator may set the mutex up again. A non-creator, or a creator whose
        // reinitialisation fails, throws ESRCH as the error code.
        if (!is_creator() || init_robust_mutex(m) != 0) {
            vornal::logSys(LOG_ERR, "shared memory %s: mutex held by thread %d, which does not exist; block unavailable",
                           name.c_str(), static_cast<int>(owner));
            throw ESRCH;
        }
        vornal::logSys(LOG_WARNING, "shared memory %s: mutex held by thread %d, which does not exist; mutex set up again",
                       name.c_str(), static_cast<int>(owner));
    }
    int rc;
    // Each retry reuses the same absolute deadline, so retrying never lengthens the total wait.
    do {
        rc = pthread_mutex_timedlock(m, &until);
    } while (rc == EINTR);
    // 0 means a normal lock and 1 a lock taken over from a dead holder. locked_operation logs the
    // second case after unlocking.
    if (rc == 0) return 0;
    if (rc == EOWNERDEAD) {
        vornal::logSys(LOG_WARNING, "shared memory %s: a mutex holder died; mutex taken over", name.c_str());
        // pthread_mutex_consistent makes the mutex usable again after its holder died. If that
        // fails, the block is destroyed and -600 is thrown.
        if (pthread_mutex_consistent(m) == 0) return 1;
        destroy_shared_memory();
        throw -600;
    }
    // ENOTRECOVERABLE means the mutex can never be locked again, so the block is removed.
    if (rc == ENOTRECOVERABLE) {
        destroy_shared_memory();
        throw rc;
    }
    vornal::logSys(LOG_ERR, "shared memory %s: mutex not taken (%s)", name.c_str(),
                   rc == ETIMEDOUT ? "held too long by another process" : std::strerror(rc));
    // Timeouts and other errors throw the pthread error number, which locked_operation logs with
    // the operation's name and turns into its failure value.
    throw rc;
}

int shared_memory_block::unlock_robust_mutex(pthread_mutex_t* m) {
    // An unlock failure is thrown rather than returned. Inside locked_operation it replaces the
    // work's result with the failure value.
    int rc = pthread_mutex_unlock(m);
    if (rc != 0) throw rc;
    return 0;
}

// The low byte is a data version and the high byte the version a reader acknowledged. Returns 0
// while the version is 0, 1 when it is acknowledged and 2 when it is new; for example, 0x0505
// gives 1 and 0x0406 gives 2.
int Check_versioned_data(unsigned short word) {
    const unsigned version = word & 0xFF;
    const unsigned acknowledged = (word >> 8) & 0xFF;
    if (version == 0) return 0;
    return version == acknowledged ? 1 : 2;
}

// Returns 1 only when the low byte is the caller's non-zero version and the high byte acknowledges
// it. For version 7, 0x0707 gives 1, while 0x0607 and 0x0708 both give 0.
int Check_for_version_match(unsigned short word, unsigned char version) {
    const unsigned v = word & 0xFF;
    if (v == 0 || v != version) return 0;
    return v == ((word >> 8) & 0xFFu) ? 1 : 0;
}

namespace {

// Calls compute on the current value until the compare-exchange succeeds. A failed exchange
// reloads old, so compute always reruns on fresh data. Returns the stored value and, through
// previous, the value it replaced.
template <class F>
int cas_loop(int volatile* word, F compute, int* previous = nullptr) {
    int* w = const_cast<int*>(word);
    int old = __atomic_load_n(w, __ATOMIC_SEQ_CST);
    int next;
    do {
        next = compute(old);
    } while (!__atomic_compare_exchange_n(w, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (previous != nullptr) *previous = old;
    return next;
}

}  // namespace

// Returns 1 if word held old_value and now holds new_value; otherwise returns 0 and leaves word
// unchanged.
int atomic_compare_and_exchange(int old_value, int new_value, int volatile* word) {
    int expected = old_value;
    return __atomic_compare_exchange_n(const_cast<int*>(word), &expected, new_value, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

// Returns the value that was replaced.
int atomic_exchange(int value, int volatile* word) {
    int previous = 0;
    cas_loop(word, [value](int) { return value; }, &previous);
    return previous;
}

// The addition is done in unsigned arithmetic so overflow wraps, for example INT_MAX plus 1 gives
// INT_MIN. Returns the new value.
int atomic_add(int value, int volatile* word) {
    return cas_loop(word, [value](int old) {
        return static_cast<int>(static_cast<unsigned>(old) + static_cast<unsigned>(value));
    });
}

// Returns only the bits of mask that were clear and are now set. For example, word 0b0101 with
// mask 0b0110 returns 0b0010.
int set_bits_atomically(int mask, int volatile* word) {
    int previous = 0;
    cas_loop(word, [mask](int old) { return old | mask; }, &previous);
    return mask & ~previous;
}

// Returns only the bits of mask that were set and are now cleared.
int clear_bits_atomically(int mask, int volatile* word) {
    int previous = 0;
    cas_loop(word, [mask](int old) { return old & ~mask; }, &previous);
    return mask & previous;
}

// Returns every bit that changed. A bit named in both set and clear ends up set.
int change_bits_atomically(int set, int clear, int volatile* word) {
    int previous = 0;
    int next = cas_loop(word, [set, clear](int old) { return (old & ~clear) | set; }, &previous);
    return previous ^ next;
}

unsigned long shm_atomic_flags::query_bits(unsigned long mask) const {
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST) & mask;
}

bool shm_atomic_flags::test_bits(unsigned long mask, unsigned long value) const {
    return (__atomic_load_n(&word, __ATOMIC_SEQ_CST) & mask) == value;
}

// When conditional is set, the update is skipped and 0 returned unless the masked bits equal
// value. The test is repeated on every retry, so a concurrent change is noticed. Returns the
// changed bits, so 0 also means nothing changed.
unsigned long shm_atomic_flags::update(bool conditional, unsigned long mask, unsigned long value,
                                       unsigned long set, unsigned long clear) {
    uint32_t old = __atomic_load_n(&word, __ATOMIC_SEQ_CST);
    uint32_t next;
    do {
        if (conditional && (old & mask) != value) return 0;
        next = static_cast<uint32_t>((old & ~clear) | set);
    } while (!__atomic_compare_exchange_n(&word, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return old ^ next;
}

unsigned long shm_atomic_flags::set_bits(unsigned long set) { return update(false, 0, 0, set, 0); }

unsigned long shm_atomic_flags::clear_bits(unsigned long clear) { return update(false, 0, 0, 0, clear); }

unsigned long shm_atomic_flags::change_bits(unsigned long set, unsigned long clear) {
    return update(false, 0, 0, set, clear);
}

unsigned long shm_atomic_flags::setif_bits(unsigned long mask, unsigned long value, unsigned long set) {
    return update(true, mask, value, set, 0);
}

unsigned long shm_atomic_flags::clearif_bits(unsigned long mask, unsigned long value, unsigned long clear) {
    return update(true, mask, value, 0, clear);
}

unsigned long shm_atomic_flags::changeif_bits(unsigned long mask, unsigned long value, unsigned long set,
                                              unsigned long clear) {
    return update(true, mask, value, set, clear);
}

void shm_atomic_flags::clear_all() { __atomic_store_n(&word, 0u, __ATOMIC_SEQ_CST); }

const char* almsize_exception::what() const noexcept { return "alarms don't fit in allocated storage size\n"; }

// alarmWords is the number of 32-bit words in each bitmap. Until storage is set, the bitmap
// pointers are null and every bit operation returns false.
shm_alarms::shm_alarms(uint32_t words, const std::string& tag)
    : alarmWords(words), activeAlarms(nullptr), maskAlarms(nullptr), alarmList(), alarmTag(tag) {}

void shm_alarms::loadAlarms(const vornalAlarm::zvkAlarm& definitions) {
    alarmList = definitions.getAlarmsMatchingTag(alarmTag);
    // Each word holds 32 alarms, so 3 words allow at most 96 matching alarms. More throws
    // almsize_exception, and alarmList still holds the oversized list.
    if (alarmList.size() > 32u * alarmWords) throw almsize_exception();
}

// Bit n lives at position n%32 of word n/32, so bit 37 is bit 5 of word 1. The atomic OR and AND
// leave bits changed concurrently by other writers intact.
bool shm_alarms::changeBit(uint32_t* bitmap, uint32_t words, unsigned bit, bool on) {
    if (bitmap == nullptr || bit / 32 >= words) return false;
    const uint32_t mask = 1u << (bit % 32);
    if (on)
        __atomic_fetch_or(&bitmap[bit / 32], mask, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&bitmap[bit / 32], ~mask, __ATOMIC_SEQ_CST);
    return true;
}

bool shm_alarms::setAlarmBit(unsigned bit) { return changeBit(activeAlarms, alarmWords, bit, true); }
bool shm_alarms::clearAlarmBit(unsigned bit) { return changeBit(activeAlarms, alarmWords, bit, false); }
bool shm_alarms::setMaskBit(unsigned bit) { return changeBit(maskAlarms, alarmWords, bit, true); }
bool shm_alarms::clearMaskBit(unsigned bit) { return changeBit(maskAlarms, alarmWords, bit, false); }

// An alarm's position in alarmList is its bit number, and a masked alarm is never changed. Returns
// true only when the active bit actually flipped; raising an already active alarm returns false.
bool shm_alarms::updateAlarm(uint32_t id, bool raise) {
    const int position = alarmList.getAlarmVectorIndex(id);
    if (position < 0 || static_cast<size_t>(position) >= alarmList.size()) return false;
    const unsigned word = static_cast<unsigned>(position) / 32;
    if (word >= alarmWords || activeAlarms == nullptr || maskAlarms == nullptr) return false;
    const uint32_t bit = 1u << (static_cast<unsigned>(position) % 32);
    if ((__atomic_load_n(&maskAlarms[word], __ATOMIC_SEQ_CST) & bit) != 0) return false;
    const uint32_t before = raise ? __atomic_fetch_or(&activeAlarms[word], bit, __ATOMIC_SEQ_CST)
                                  : __atomic_fetch_and(&activeAlarms[word], ~bit, __ATOMIC_SEQ_CST);
    return ((before & bit) != 0) != raise;
}

// An alarm counts as active only when its active bit is set and its mask bit is clear.
bool shm_alarms::isAlarmActive(unsigned bit) const {
    if (activeAlarms == nullptr || maskAlarms == nullptr || bit / 32 >= alarmWords) return false;
    const uint32_t mask = 1u << (bit % 32);
    return (__atomic_load_n(&activeAlarms[bit / 32], __ATOMIC_SEQ_CST) & mask) != 0 &&
           (__atomic_load_n(&maskAlarms[bit / 32], __ATOMIC_SEQ_CST) & mask) == 0;
}
