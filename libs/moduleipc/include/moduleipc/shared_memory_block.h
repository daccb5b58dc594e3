#pragma once
// Named POSIX shared-memory blocks of a module: creation and attachment with
// the 4-byte size header, robust process-shared mutexes, the versioned-data
// handshake, the atomic status word and the alarm bitmap mix-in.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <pthread.h>
#include <stdexcept>
#include <string>

#include <platform/alarms.h>

// How long an attach waits for the creator of a block.
enum link_timeout_t {
    LINK_TIMEOUT_NONE = 0,  // one attempt
    LINK_TIMEOUT_3S = 1,    // attempts 100 ms apart for up to 3 s
    LINK_TIMEOUT_10S = 2,   // attempts 100 ms apart for up to 10 s
};

class shared_memory_block {
public:
    shared_memory_block(uint32_t payload_size, bool create);
    shared_memory_block(const shared_memory_block&) = delete;
    shared_memory_block& operator=(const shared_memory_block&) = delete;

    // Fills a newly created payload; non-zero means failure.
    virtual int init_shared_data();
    // Creator role, object already there with the right size and header.
    virtual bool reinit_shared_data();
    // Copies what the creator stored into the object.
    virtual void init_members_from_shared_data(bool from_creator);
    virtual ~shared_memory_block();

    // 0, or a negative code:
    //  -1 already mapped / sleep failed   -2 payload size 0
    //  -3 not there before the deadline  -4 shm_open failed
    //  -5 lockf lock failed              -6 fstat failed
    //  -7 ftruncate failed               -8 not sized yet and not the creator
    //  -9 size mismatch                  -10 mmap failed
    //  -11 init_shared_data failed (object removed)
    //  -12 header mismatch (object removed when opened as its creator)
    //  -13 lockf unlock failed
    int open_shared_memory(link_timeout_t timeout);
    // -1 when nothing is mapped or the header reads 0, else munmap's result.
    // The mapping is released once: the destructor does not unmap again.
    int close_shared_memory();
    // Unmaps, unlinks the name and raises SIGTERM in this process.
    void destroy_shared_memory();

    int init_robust_mutex(pthread_mutex_t* m);
    // Longest wait for a block mutex; a longer hold throws ETIMEDOUT.
    static constexpr int MUTEX_TIMEOUT_MS = 2000;
    // 0 locked, 1 locked after the owner died (made consistent again);
    // throws an int otherwise.
    int lock_robust_mutex(pthread_mutex_t* m);
    // 0; throws the int error code when unlocking fails.
    int unlock_robust_mutex(pthread_mutex_t* m);

    const std::string& block_name() const { return name; }
    uint32_t block_payload_size() const { return payload_size; }
    bool is_creator() const { return create_flag; }
    bool is_mapped() const { return mapping != nullptr && !unmapped_; }
    // Start of the payload (mapping + 4); null while not mapped.
    uint8_t* payload_address() const { return is_mapped() ? mapping + 4 : nullptr; }

    // Fenced single loads and stores of payload fields (T of 1, 2 or 4 bytes).
    // An offset outside the payload, or a block not mapped, throws
    // std::out_of_range.
    template <class T>
    T load_field(std::size_t offset) const {
        return __atomic_load_n(field<T>(offset), __ATOMIC_SEQ_CST);
    }
    template <class T>
    void store_field(std::size_t offset, T value) {
        __atomic_store_n(field<T>(offset), value, __ATOMIC_SEQ_CST);
    }
    template <class T>
    T* field(std::size_t offset) const {
        if (!is_mapped() || offset + sizeof(T) > payload_size || (offset + 4) % alignof(T) != 0)
            throw std::out_of_range("shared memory field " + std::to_string(offset) + " of " + name);
        return reinterpret_cast<T*>(mapping + 4 + offset);
    }
    // An embedded mutex (word aligned; the board's layout does not keep the
    // mutex type's own alignment).
    pthread_mutex_t* mutex_at(std::size_t offset) const {
        if (!is_mapped() || offset + sizeof(pthread_mutex_t) > payload_size || offset % 4 != 0)
            throw std::out_of_range("shared memory mutex " + std::to_string(offset) + " of " + name);
        return reinterpret_cast<pthread_mutex_t*>(mapping + 4 + offset);
    }

protected:
    int descriptor;
    bool create_flag;
    uint32_t payload_size;
    std::string name;
    uint8_t* mapping;

private:
    int attach_wait(link_timeout_t timeout, const std::string& shm_name);
    bool unmapped_ = false;
    std::size_t mapped_length_ = 0;
};

// Versioned data: low byte version, high byte acknowledged version.
// 0 no data, 1 acknowledged, 2 new data.
int Check_versioned_data(unsigned short version_word);
// 1 when the version byte is version and acknowledged, else 0.
int Check_for_version_match(unsigned short version_word, unsigned char version);
// The next version a writer publishes after old: odd, never 0.
inline unsigned char next_data_version(unsigned char old) {
    return static_cast<unsigned char>(((old + 1) | 1) & 255);
}

int atomic_compare_and_exchange(int old_value, int new_value, int volatile* word);
int atomic_exchange(int value, int volatile* word);
int atomic_add(int value, int volatile* word);
int set_bits_atomically(int mask, int volatile* word);
int clear_bits_atomically(int mask, int volatile* word);
int change_bits_atomically(int set, int clear, int volatile* word);

// The status word at payload offset 0 of most blocks.  Read-modify-writes
// are compare-and-swap loops with full barriers; they return the bits that
// changed (old ^ new).
class shm_atomic_flags {
public:
    unsigned long query_bits(unsigned long mask) const;
    bool test_bits(unsigned long mask, unsigned long value) const;
    unsigned long set_bits(unsigned long set);
    unsigned long clear_bits(unsigned long clear);
    unsigned long change_bits(unsigned long set, unsigned long clear);
    unsigned long setif_bits(unsigned long mask, unsigned long value, unsigned long set);
    unsigned long clearif_bits(unsigned long mask, unsigned long value, unsigned long clear);
    unsigned long changeif_bits(unsigned long mask, unsigned long value, unsigned long set,
                                unsigned long clear);
    void clear_all();

private:
    unsigned long update(bool conditional, unsigned long mask, unsigned long value, unsigned long set,
                         unsigned long clear);
    uint32_t word;
};
static_assert(sizeof(shm_atomic_flags) == 4, "status word is one u32");

// Thrown when a block kind has more alarm definitions than its bitmaps hold.
class almsize_exception : public std::exception {
public:
    const char* what() const noexcept override;
};

// Alarm bitmaps of a block kind and the definitions of its tag.
class shm_alarms {
public:
    shm_alarms(uint32_t words, const std::string& tag);

    // The definitions become those of the tag; more than 32 x words throws
    // almsize_exception (exactly 32 x words is accepted).
    void loadAlarms(const vornalAlarm::zvkAlarm& definitions);

    // Bit operations on the active and mask bitmaps (atomic on the word).
    // Bits beyond the bitmaps, or a block not linked, are refused (false).
    bool setAlarmBit(unsigned bit);
    bool clearAlarmBit(unsigned bit);
    bool setMaskBit(unsigned bit);
    bool clearMaskBit(unsigned bit);
    // Set in the active bitmap and clear in the mask bitmap.
    bool isAlarmActive(unsigned bit) const;
    // Raises (or clears) the alarm with this identifier in the active
    // bitmap, unless its mask bit is set.  true only when the bit changed; an
    // identifier without a definition, or whose bit lies beyond the bitmaps,
    // changes nothing.
    bool updateAlarm(uint32_t id, bool raise);

    uint32_t alarmWords;
    uint32_t* activeAlarms;
    uint32_t* maskAlarms;
    vornalAlarm::vectorAlarm alarmList;
    std::string alarmTag;

protected:
    void set_bitmaps(uint32_t* active, uint32_t* mask) {
        activeAlarms = active;
        maskAlarms = mask;
    }

private:
    static bool changeBit(uint32_t* bitmap, uint32_t words, unsigned bit, bool on);
};
