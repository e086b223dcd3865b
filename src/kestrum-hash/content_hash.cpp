/*
 * Turns a digest into text, two digits per byte with the high half first: 0x0a gives "0a".
 */
#include "kestrum-hash/content_hash.hpp"

namespace kestrum_hash {

std::string ContentHash::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

} // namespace kestrum_hash
