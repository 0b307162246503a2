#pragma once
// The transport after a finished Noise handshake: one cipher for each direction.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "crypto/noise/cipher_state.hpp"

namespace quorbel::crypto::noise {

class TransportState {
 public:
  TransportState() = default;
  TransportState(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}

  // Writes plaintext.size() + TAG_LEN bytes into out (which must hold them).
  std::expected<std::size_t, std::string> write_message(std::span<const std::uint8_t> plaintext,
                                                        std::span<std::uint8_t> out);
  // Writes message.size() - TAG_LEN bytes into out.
  std::expected<std::size_t, std::string> read_message(std::span<const std::uint8_t> message,
                                                       std::span<std::uint8_t> out);
  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return receive_.nonce(); }

 private:
  CipherState send_;
  CipherState receive_;
};

}  // namespace quorbel::crypto::noise
