#include "crypto/noise/transport_state.hpp"

namespace quorbel::crypto::noise {

std::expected<std::size_t, std::string> TransportState::write_message(std::span<const std::uint8_t> plaintext,
                                                                      std::span<std::uint8_t> out) {
  if (plaintext.size() + TAG_LEN > MAX_MESSAGE_LEN) {
    return std::unexpected("message of " + std::to_string(plaintext.size()) +
                           " bytes is too long for one Noise message");
  }
  return send_.encrypt_with_ad({}, plaintext, out);
}

std::expected<std::size_t, std::string> TransportState::read_message(std::span<const std::uint8_t> message,
                                                                     std::span<std::uint8_t> out) {
  if (message.size() > MAX_MESSAGE_LEN) return std::unexpected(std::string("message too long"));
  return receive_.decrypt_with_ad({}, message, out);
}

}  // namespace quorbel::crypto::noise
