// Streams over the fuzzer's bytes that are not the library's memory streams,
// so that loaders take their general paths.
#ifndef TESSEL_FUZZ_PLAIN_STREAMS_H
#define TESSEL_FUZZ_PLAIN_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tessel/access/stream/streams.h"

namespace fuzz_support {

// Reads forward; shortReadFails says whether a read cut short reports
// failure (as files do) or success with fewer bytes.
template <class Base>
class PlainStreamOf : public Base {
 public:
  PlainStreamOf(const uint8_t* data, size_t size, bool shortReadFails = true)
      : m_data(data), m_size(size), m_pos(0), m_shortReadFails(shortReadFails) {}
  int Read(void* buffer, unsigned long count, unsigned long& read) override {
    size_t n = count < m_size - m_pos ? count : m_size - m_pos;
    if (n) std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    read = static_cast<unsigned long>(n);
    return !m_shortReadFails || n == count;
  }

 protected:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos;
  bool m_shortReadFails;
};

// Without a length: counts are found wrong only when the bytes run out.
typedef PlainStreamOf<tessel::access::IDataReadStream> PlainStream;

// With a position and a length.
class PlainRandomStream : public PlainStreamOf<tessel::access::IRandomReadStream> {
 public:
  using PlainStreamOf<tessel::access::IRandomReadStream>::PlainStreamOf;
  unsigned long GetPosition() override { return static_cast<unsigned long>(m_pos); }
  int SetPosition(unsigned long p) override {
    if (p > m_size) return 0;
    m_pos = p;
    return 1;
  }
  unsigned long GetLength() override { return static_cast<unsigned long>(m_size); }
};

}  // namespace fuzz_support

#endif
