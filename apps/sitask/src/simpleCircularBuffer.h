#pragma once
// The packet ring of an IP input: 32 packets, one producer (the multicast receiver) and one consumer (the input).
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace vornal {
namespace sitask {

class simpleCircularBuffer {
public:
    static constexpr uint32_t SLOTS = 32;
    static constexpr uint32_t PACKET = 188;

    // Producer: false when the ring is full (the packet is not taken).
    bool push(const uint8_t* packet) {
        if (count_.load(std::memory_order_acquire) >= SLOTS) return false;
        std::memcpy(storage_[writeIndex_ & mask_].data(), packet, PACKET);
        ++writeIndex_;
        count_.fetch_add(1, std::memory_order_release);
        return true;
    }

    // Consumer: the oldest packet, or null when the ring is empty; release() it once processed.
    uint8_t* front() {
        if (count_.load(std::memory_order_acquire) == 0) return nullptr;
        return storage_[readIndex_ & mask_].data();
    }
    void release() {
        ++readIndex_;
        count_.fetch_sub(1, std::memory_order_release);
    }

    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
    uint32_t size() const { return count_.load(std::memory_order_acquire); }

private:
    std::array<std::array<uint8_t, PACKET>, SLOTS> storage_{};
    const uint32_t mask_ = SLOTS - 1;
    std::atomic<uint32_t> count_{0};
    uint32_t readIndex_ = 0;   // consumer only
    uint32_t writeIndex_ = 0;  // producer only
};

}  // namespace sitask
}  // namespace vornal
