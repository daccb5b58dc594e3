// The input's descrambling key: parsing the key text, installation on the reception thread, DVB-CSA descrambling.
#include "PIDprocessor.h"

#include <dvbcsa/dvbcsa.h>

#include <boost/asio/post.hpp>

#include <new>
#include <stdexcept>
#include <utility>

namespace vornal {
namespace sitask {

namespace {

constexpr size_t KEY_TEXT_LENGTH = 16;

}  // namespace

void PIDprocessor::setDecryptionKey(const std::string& key) {
    key_ref next;
    if (key.size() == KEY_TEXT_LENGTH) {
        dvbcsa_cw_t word;
        for (size_t i = 0; i < sizeof word; ++i) {
            // std::stoul throws std::invalid_argument("stoul") when the pair holds no digit.
            word[i] = static_cast<unsigned char>(std::stoul(key.substr(2 * i, 2), nullptr, 16) & 0xFF);
        }
        next = key_ref(dvbcsa_key_alloc(), dvbcsa_key_free);
        if (!next) throw std::bad_alloc();
        dvbcsa_key_set(word, next.get());
    }
    // A posted installation that never runs frees its key with the handler.
    boost::asio::post(eventLoop_, [this, next = std::move(next)]() mutable { key_.swap(next); });
}

bool PIDprocessor::descramble(uint8_t* data, size_t length) {
    if (!key_) return false;
    dvbcsa_decrypt(key_.get(), data, static_cast<unsigned>(length));
    return true;
}

}  // namespace sitask
}  // namespace vornal
