// Typed records read from hostile bytes: every read stays in bounds, every
// string comes back terminated, and what was read writes back and reads again
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/tessel.h"

using tessel::access::CMemoryDataReadStream;
using tessel::access::CMemoryDataWriteStream;
using tessel::access::StringStreamData;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Writes one string, checks the header bytes, then reads the string back and compares it with what
// went in.
void RoundTrip(const std::wstring& text) {
  CMemoryDataWriteStream w;
  try {
    w.WriteString(text.c_str());
  } catch (const tessel::Exception&) {
    Check(w.GetLength() == 0);  // refused before writing
    return;
  }
  std::vector<unsigned char> bytes(w.GetLength());
  Check(w.CopyBuffer(bytes.data()) == bytes.size());
  Check(bytes.size() >= 6 && bytes[0] == 1 && bytes[1] == 0);
  // Bytes 2 and 3 hold, low byte first, the count of bytes after the first four. A 10-byte buffer
  // therefore carries 6 there.
  Check(static_cast<size_t>(bytes[2] | bytes[3] << 8) + 4 == bytes.size());
  CMemoryDataReadStream r(bytes.data(), static_cast<unsigned long>(bytes.size()));
  Check(text == r.ReadString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<unsigned char> copy(data, data + size);
  CMemoryDataReadStream r(copy.data(), static_cast<unsigned long>(copy.size()));
  CMemoryDataWriteStream out;
  // Each input runs at most 256 steps and stops once the position reaches the length. That guard
  // leaves a byte for the opcode, whose value mod 5 picks the step.
  for (int steps = 0; steps < 256 && r.GetPosition() < r.GetLength(); ++steps) {
    unsigned char op = 0;
    unsigned long got = 0;
    r.Read(&op, 1, got);
    switch (op % 5) {
      case 0:
        out.WriteLong(r.ReadLong());
        break;
      case 1:
        out.WriteI64(r.ReadI64());
        break;
      case 2: {
        const wchar_t* s = r.ReadString();
        Check(s != nullptr);
        std::wstring text(s);
        // A string that was read must still fit the 16-bit count a write stores, so at most 0xFFFF
        // characters.
        Check(text.size() <= 0xFFFF);
        RoundTrip(text);
        break;
      }
      case 3: {
        StringStreamData d = r.ReadStringData();
        const char* s = static_cast<const char*>(d.data);
        // The text must end within its stated length, so strlen never runs past the data.
        Check(std::strlen(s) <= d.length);
        if (d.type == 0) {
          unsigned long before = out.GetLength();
          try {
            out.WriteString(s);
          } catch (const tessel::Exception&) {
            // A refused narrow string must be at least 0xFFFF long and must leave the output
            // length unchanged.
            Check(std::strlen(s) >= 0xFFFF && out.GetLength() == before);
          }
        }
        break;
      }
      default: {
        // The 32-bit value is zero-extended, so a negative long becomes a large position that must
        // be refused.
        unsigned long target = static_cast<unsigned long>(static_cast<uint32_t>(r.ReadLong()));
        int ok = r.SetPosition(target);
        // Only positions strictly below the length are accepted. With 10 bytes, 9 succeeds and 10
        // fails.
        Check(ok == (target < r.GetLength() ? 1 : 0));
        break;
      }
    }
    Check(r.GetPosition() <= r.GetLength());
  }
  if (out.GetLength()) {
    // The output is copied only to check that CopyBuffer reports the full length.
    std::vector<unsigned char> bytes(out.GetLength());
    Check(out.CopyBuffer(bytes.data()) == bytes.size());
  }
  return 0;
}
