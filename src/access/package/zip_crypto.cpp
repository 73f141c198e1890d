// Traditional PKWARE encryption: three keys stepped by CRC-32 table lookups.
#include <zlib.h>

#include "access/package/zip_engine.h"

namespace tessel {
namespace access {

// Starts from three fixed constants and steps every password byte through Update. An empty
// password leaves the initial keys unchanged.
ZipCryptoKeys::ZipCryptoKeys(const std::string& password)
    : m_k0(0x12345678u), m_k1(0x23456789u), m_k2(0x34567890u) {
  for (unsigned char c : password) Update(c);
}

// key0 takes a CRC-32 step with the byte, key1 a multiply-and-add step on key0's low byte, and
// key2 a CRC-32 step with key1's top byte.
void ZipCryptoKeys::Update(uint8_t c) {
  const z_crc_t* t = get_crc_table();
  m_k0 = t[(m_k0 ^ c) & 0xFF] ^ (m_k0 >> 8);
  m_k1 = (m_k1 + (m_k0 & 0xFF)) * 134775813u + 1;
  m_k2 = t[(m_k2 ^ (m_k1 >> 24)) & 0xFF] ^ (m_k2 >> 8);
}

// Reads the keys without changing them and uses only key2's low 16 bits.
uint8_t ZipCryptoKeys::StreamByte() const {
  uint32_t temp = (m_k2 | 2) & 0xFFFF;
  return static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
}

// Update is fed the plaintext in both directions, which keeps the encrypting and decrypting keys
// in step.
uint8_t ZipCryptoKeys::DecryptByte(uint8_t c) {
  uint8_t plain = static_cast<uint8_t>(c ^ StreamByte());
  Update(plain);
  return plain;
}

uint8_t ZipCryptoKeys::EncryptByte(uint8_t c) {
  uint8_t out = static_cast<uint8_t>(c ^ StreamByte());
  Update(c);
  return out;
}

}  // namespace access
}  // namespace tessel
