// XMD: the older binary form of the element tree. A wide header string
// "<XMD 1.0>" and the root element record: name, text, attribute count, the
// attribute name/value pairs, child count and the child records.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "access/xml/xml_internal.h"
#include "tessel/access/stream/memory_pool.h"
#include "tessel/access/stream/streams.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"
#include "util/coding.h"

namespace tessel {
namespace access {

namespace {

const wchar_t kXmd10[] = L"<XMD 1.0>";
const wchar_t kXmd20[] = L"<XMD 2.0>";
// The longer header text with its terminator, in bytes.
const unsigned kHeaderMax = 20;
// Least bytes of an attribute (two empty strings) and of an element record.
const uint64_t kMinAttr = 8;
const uint64_t kMinElement = 16;

// Code pages in which 7-bit text reads as itself, so ASCII needs no converter.
bool AsciiCompatible(uint32_t cp) {
  switch (cp) {
    case 65001: case 20127: case 28591: case 936: case 54936: case 950: case 949: case 932: case 874:
      return true;
    default:
      return cp >= 1250 && cp <= 1258;
  }
}

// The bytes of one XMD load. Memory streams are parsed in place; file streams
// are read in whole blocks of the file stream's own buffer size, so its handle
// moves exactly as it did with reads field by field; other streams are read
// field by field. Finish() leaves the stream where the fields read ended.
// It is a read stream itself so that the header and the element records share
// one source.
class XmdSource : public IDataReadStream {
 public:
  explicit XmdSource(IDataReadStream* s)
      : m_s(s), m_random(nullptr), m_mode(kExact), m_p(nullptr), m_end(nullptr), m_eof(false),
        m_start(0), m_consumed(0), m_length(0) {
    const std::type_info& t = typeid(*s);
    if (t == typeid(CMemoryDataReadStream) || t == typeid(CVirtualMemReadStream)) {
      CMemoryDataReadStream* m = static_cast<CMemoryDataReadStream*>(s);
      m_random = m;
      m_mode = kInPlace;
      m_start = m->GetPosition();
      m_length = m->GetLength();
      const unsigned char* base = static_cast<const unsigned char*>(m->getOriginalBuffer());
      if (base && m_start < m_length) {
        m_p = base + m_start;
        m_end = base + m_length;
      }
    } else if (t == typeid(CFileDataReadStream)) {
      m_random = static_cast<CFileDataReadStream*>(s);
      m_mode = kBlocks;
      m_start = m_random->GetPosition();
      m_length = m_random->GetLength();
    }
  }
  ~XmdSource() override { std::free(m_buf); }

  // Makes up to n bytes readable at Data() and puts their count in got;
  // false where the stream gave fewer than asked (the end of the data).
  bool Fill(size_t n, size_t& got) {
    if (Available() >= n) {
      got = n;
      return true;
    }
    return Refill(n, got);
  }
  size_t Available() const { return static_cast<size_t>(m_end - m_p); }
  const unsigned char* Data() const { return m_p; }
  void Skip(size_t n) {
    m_p += n;
    m_consumed += n;
  }
  // Bytes that can still follow; 0 when the stream does not tell.
  uint64_t Remaining() const {
    if (m_mode == kInPlace) return static_cast<uint64_t>(m_end - m_p);
    if (m_mode == kBlocks) {
      uint64_t at = static_cast<uint64_t>(m_start) + m_consumed;
      return m_length > at ? m_length - at : 0;
    }
    return 0;
  }
  void Finish() {
    if (!m_random || m_mode == kExact) return;
    uint64_t at = static_cast<uint64_t>(m_start) + m_consumed;
    if (m_mode == kBlocks) {
      if (m_random->GetPosition() != at) m_random->SetPosition(static_cast<unsigned long>(at));
      return;
    }
    if (m_consumed == 0) return;
    // A memory stream cannot be positioned at its end: read its last byte.
    if (at < m_length) {
      m_random->SetPosition(static_cast<unsigned long>(at));
    } else if (m_random->SetPosition(static_cast<unsigned long>(m_length - 1))) {
      unsigned char b;
      unsigned long n = 0;
      m_random->Read(&b, 1, n);
    }
  }

  int Read(void* buffer, unsigned long count, unsigned long& read) override {
    size_t got = 0;
    bool ok = Fill(count, got);
    if (got && buffer) std::memcpy(buffer, m_p, got);
    Skip(got);
    read = static_cast<unsigned long>(got);
    return ok ? 1 : 0;
  }

 private:
  enum Mode { kInPlace, kBlocks, kExact };
  enum : size_t { kBlock = CFileDataReadStream::kBufferSize };

  bool Refill(size_t n, size_t& got) {
    size_t avail = Available();
    if (m_mode == kInPlace || (m_mode == kBlocks && m_eof)) {
      got = avail;
      return false;
    }
    size_t want = n - avail;
    if (m_mode == kBlocks) want = (want + kBlock - 1) / kBlock * kBlock;
    Reserve(avail + want);
    if (avail) std::memmove(m_buf, m_p, avail);
    unsigned long read = 0;
    bool ok = m_s->Read(m_buf + avail, static_cast<unsigned long>(want), read) != 0;
    if (read > want) read = static_cast<unsigned long>(want);
    if (read < want) ok = false;
    if (!ok) m_eof = true;
    m_p = m_buf;
    m_end = m_buf + avail + read;
    if (m_mode == kExact) return (got = avail + read) == n && ok;
    got = avail + read < n ? avail + read : n;
    return got == n;
  }

  void Reserve(size_t n) {
    if (n <= m_capacity) return;
    size_t cap = n < 4 * kBlock ? 4 * kBlock : n;
    unsigned char* p = static_cast<unsigned char*>(CMemBaseAlloc::ExpMalloc(cap));
    size_t avail = static_cast<size_t>(m_end - m_p);
    if (avail) std::memcpy(p, m_p, avail);
    std::free(m_buf);
    m_buf = p;
    m_p = p;
    m_end = p + avail;
    m_capacity = cap;
  }

  IDataReadStream* m_s;
  IRandomReadStream* m_random;
  Mode m_mode;
  const unsigned char* m_p;
  const unsigned char* m_end;
  bool m_eof;
  uint64_t m_start;
  uint64_t m_consumed;
  uint64_t m_length;
  unsigned char* m_buf = nullptr;
  size_t m_capacity = 0;
};

// The typed encoding over a source, read as the data-stream reads do: from
// the first short read on counts are zero and strings empty, so the loops
// stop instead of making empty elements for a count the data cannot hold.
// Strings go straight into the store.
class XmdReader {
 public:
  XmdReader(XmdSource& src, CXmlStringStore* store)
      : m_src(src), m_store(store), m_ended(false), m_asciiAnsi(AsciiCompatible(GetAnsiCodePage())),
        m_shared(false) {
    std::memset(m_recent, 0, sizeof m_recent);
  }

  bool Ended() const { return m_ended; }

  // Up to n bytes (fewer at the end of the data), valid until the next read.
  const unsigned char* Bytes(size_t n, size_t& got) {
    got = 0;
    if (m_ended || n == 0) return nullptr;
    if (!m_src.Fill(n, got)) m_ended = true;
    const unsigned char* p = m_src.Data();
    m_src.Skip(got);
    return p;
  }

  uint32_t Fixed32() {
    size_t got;
    const unsigned char* p = Bytes(4, got);
    if (got == 4) return coding::DecodeFixed32(p);
    unsigned char b[4] = {0, 0, 0, 0};
    if (got) std::memcpy(b, p, got);
    return coding::DecodeFixed32(b);
  }

  long Long() { return static_cast<long>(static_cast<int32_t>(Fixed32())); }

  // The string header: type and byte length.
  void Header(uint16_t& type, uint16_t& length) {
    uint32_t h = Fixed32();
    type = static_cast<uint16_t>(h & 0xFFFF);
    length = static_cast<uint16_t>(h >> 16);
  }

  // The text of a string record in the store, up to its first terminator
  // (null for empty text).
  wchar_t* Text(uint16_t type, uint16_t length) {
    if (length == 0) return nullptr;
    size_t got;
    const unsigned char* b = Bytes(length, got);
    return Convert(type, b, got);
  }

  // A string that is likely to repeat (a name or a short value): the same
  // record as one of the recent ones gives the same stored text, shared.
  // which = 0 for names, 1 for values, so that values do not push names out.
  wchar_t* Repeated(unsigned which) {
    const size_t avail = m_src.Available();
    if (avail >= 4 && !m_ended) {
      const unsigned char* p = m_src.Data();
      const uint32_t h = coding::DecodeFixed32(p);
      const size_t length = h >> 16;
      // Long values are seldom repeated: not worth the lookup.
      if (length <= (which ? kRecentValueMax : kRecentMax) && avail >= 4 + length) {
        m_src.Skip(4 + length);
        if (length == 0) return nullptr;
        // Hashed from the length and both ends, which is enough to tell
        // names and short values apart without a loop.
        uint64_t a = 0, b = 0;
        if (length >= 8) {
          std::memcpy(&a, p + 4, 8);
          std::memcpy(&b, p + 4 + length - 8, 8);
        } else {
          std::memcpy(&a, p + 4, length);
        }
        const uint64_t mix = a * 0x9E3779B97F4A7C15ull ^ (b + h) * 0xC2B2AE3D27D4EB4Full;
        Recent& slot = m_recent[which][static_cast<size_t>(mix >> (64 - kRecentBits))];
        // Both ends cover texts of up to 16 bytes; longer ones compare the middle too.
        if (slot.header == h && slot.first == a && slot.last == b &&
            (length <= 16 || std::memcmp(slot.bytes, p + 4, length) == 0))
          return slot.text;
        m_shared = true;
        wchar_t* text = Convert(static_cast<uint16_t>(h & 0xFFFF), p + 4, length);
        m_shared = false;
        slot.header = h;
        slot.first = a;
        slot.last = b;
        std::memcpy(slot.bytes, p + 4, length);
        slot.text = text;
        return text;
      }
    }
    return String();
  }

  wchar_t* String() {
    // Header and text at once where both are at hand.
    const size_t avail = m_src.Available();
    if (avail >= 4 && !m_ended) {
      const unsigned char* p = m_src.Data();
      const uint32_t h = coding::DecodeFixed32(p);
      const size_t length = h >> 16;
      if (avail >= 4 + length) {
        m_src.Skip(4 + length);
        return length ? Convert(static_cast<uint16_t>(h & 0xFFFF), p + 4, length) : nullptr;
      }
    }
    uint16_t type, length;
    Header(type, length);
    return Text(type, length);
  }

 private:
  wchar_t* Convert(uint16_t type, const unsigned char* b, size_t got) {
    if (type == 1) return Wide(b, got / 2);
    size_t n = got ? strnlen(reinterpret_cast<const char*>(b), got) : 0;
    if (n == 0) return nullptr;
    if (m_asciiAnsi) {
      size_t i = 0;
      while (i < n && b[i] < 0x80) ++i;
      if (i == n) {
        wchar_t* p = Room(n + 1);
        for (i = 0; i < n; ++i) p[i] = static_cast<wchar_t>(b[i]);
        p[n] = 0;
        return p;
      }
    }
    std::wstring w = AnsiToWide(reinterpret_cast<const char*>(b), n);
    if (w.empty()) return nullptr;
    wchar_t* p = Room(w.size() + 1);
    std::memcpy(p, w.data(), w.size() * sizeof(wchar_t));
    p[w.size()] = 0;
    return p;
  }

  wchar_t* Room(size_t chars) { return m_shared ? m_store->AllocateShared(chars) : m_store->Allocate(chars); }

  // UTF-16LE units up to the first zero unit; where wchar_t is 32 bits, pairs
  // are joined and lone surrogates become U+FFFD (as FromUtf16LE does).
  wchar_t* Wide(const unsigned char* b, size_t units) {
    if (units == 0 || (b[0] == 0 && b[1] == 0)) return nullptr;
    // Decoded while the terminator is looked for; a string ends with it, so
    // the room taken is what the text needs.
    const bool terminated = b[2 * units - 2] == 0 && b[2 * units - 1] == 0;
    wchar_t* p = Room(terminated ? units : units + 1);
    if (terminated) {
      // The usual string, without a zero unit or a surrogate before its
      // terminator, is copied in a loop without exits.
      const size_t len = units - 1;
      uint32_t unusual = 0;
      for (size_t i = 0; i < len; ++i) {
        const uint32_t c = coding::DecodeFixed16(b + 2 * i);
        p[i] = static_cast<wchar_t>(c);
        unusual |= static_cast<uint32_t>(c == 0) |
                   static_cast<uint32_t>(sizeof(wchar_t) == 4 && c - 0xD800u < 0x800u);
      }
      if (!unusual) {
        p[len] = 0;
        return p;
      }
    }
    size_t out = 0;
    for (size_t i = 0; i < units; ++i) {
      uint32_t c = b[2 * i] | (b[2 * i + 1] << 8);
      if (c == 0) break;
      if (sizeof(wchar_t) == 4 && c - 0xD800u < 0x800u) {
        const uint32_t d = i + 1 < units ? (b[2 * i + 2] | (b[2 * i + 3] << 8)) : 0;
        if (c < 0xDC00 && d - 0xDC00u < 0x400u) {
          c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
          ++i;
        } else {
          c = 0xFFFD;
        }
      }
      p[out++] = static_cast<wchar_t>(c);
    }
    p[out] = 0;
    return p;
  }

  enum { kRecentBits = 8, kRecentMax = 40, kRecentValueMax = 12 };
  struct Recent {
    uint32_t header;  // type and length; 0 for an empty slot
    uint64_t first, last;  // the bytes hashed
    unsigned char bytes[kRecentMax];
    wchar_t* text;
  };

  XmdSource& m_src;
  CXmlStringStore* m_store;
  bool m_ended;
  bool m_asciiAnsi;
  bool m_shared;  // conversions go to shared room
  Recent m_recent[2][1 << kRecentBits];
};

int WriteStr(IDataWriteStream* s, const wchar_t* text, unsigned long flags) {
  if (flags & 1) {
    std::string narrow = WideToAnsi(text);
    return s->WriteString(narrow.c_str());
  }
  return s->WriteString(text);
}

}  // namespace

int CXmlElement::CreateXmdElement(IDataWriteStream* stream, unsigned long flags) {
  if (!stream) return 0;
  // Pre-order without recursion: deep trees must not exhaust the stack.
  std::vector<std::pair<CXmlElement*, int> > stack;
  stack.push_back(std::make_pair(this, -1));
  while (!stack.empty()) {
    CXmlElement* e = stack.back().first;
    int& next = stack.back().second;
    if (next < 0) {
      next = 0;
      if (!WriteStr(stream, e->GetElementName(), flags)) return 0;
      if (!WriteStr(stream, e->GetElementText(), flags)) return 0;
      int attrs = e->GetAttributeCount();
      if (!stream->WriteLong(attrs)) return 0;
      for (int i = 0; i < attrs; ++i) {
        CXmlAttribute* a = e->m_attrs->GetAt(i);
        if (!WriteStr(stream, a->GetAttrName(), flags)) return 0;
        if (!WriteStr(stream, a->GetStrValue(), flags)) return 0;
      }
      if (!stream->WriteLong(e->GetChildElementCount())) return 0;
    }
    if (next < e->GetChildElementCount()) {
      CXmlElement* child = e->m_childs->GetAt(next++);
      stack.push_back(std::make_pair(child, -1));
    } else {
      stack.pop_back();
    }
  }
  return 1;
}

int CXmlElement::ParseXmdElement(IDataReadStream* stream) {
  if (!stream) return 0;
  // A load shares the source that read the header.
  XmdSource* src = dynamic_cast<XmdSource*>(stream);
  std::unique_ptr<XmdSource> own;
  if (!src) {
    own.reset(new XmdSource(stream));
    src = own.get();
  }
  struct Finisher {
    XmdSource* s;
    ~Finisher() {
      if (s) s->Finish();
    }
  } finisher{own.get()};
  XmdReader r(*src, m_store);
  // Child slots reserved ahead may not pass what the data could hold: hostile
  // counts in nested records must not add up.
  uint64_t childBudget = src->Remaining() / kMinElement;
  // Name, text and attributes of one record into e; returns its child count
  // (0 once the data has ended) with the child list made and reserved.
  auto ReadRecordHead = [&r, src, &childBudget](CXmlElement* e) -> long {
    e->m_name = r.Repeated(0);
    e->m_text = r.String();
    long attrs = r.Long();
    if (attrs > 0 && !r.Ended()) {
      CXmlAttributes* list = e->GetAttributes(1);
      uint64_t fit = src->Remaining() / kMinAttr;
      try {
        list->Reserve(static_cast<size_t>(static_cast<uint64_t>(attrs) < fit ? attrs : fit));
      } catch (...) {  // only a hint
      }
      for (long i = 0; i < attrs && !r.Ended(); ++i) {
        CXmlAttribute* a = CXmlAttribute::CreateItem(e);
        try {
          list->Append(a);
        } catch (...) {
          CXmlAttribute::DestroyItem(a);
          AtlThrow(kE_OUTOFMEMORY);
        }
        a->m_name = r.Repeated(0);
        a->m_value = r.Repeated(1);
      }
    }
    long children = r.Long();
    if (r.Ended() || children <= 0) return 0;
    CXmlElements* list = e->GetChildElements(1);
    uint64_t n = static_cast<uint64_t>(children) < childBudget ? children : childBudget;
    try {
      list->Reserve(static_cast<size_t>(n));
      childBudget -= n;
    } catch (...) {
    }
    return children;
  };
  std::vector<std::pair<CXmlElement*, long> > stack;
  stack.push_back(std::make_pair(this, ReadRecordHead(this)));
  while (!stack.empty()) {
    if (stack.back().second <= 0 || r.Ended()) {
      stack.pop_back();
      continue;
    }
    --stack.back().second;
    CXmlElement* parent = stack.back().first;
    CXmlElement* child = CXmlElement::CreateItem(parent);
    try {
      parent->m_childs->Append(child);
    } catch (...) {
      CXmlElement::DestroyItem(child);
      AtlThrow(kE_OUTOFMEMORY);
    }
    long grand = ReadRecordHead(child);
    stack.push_back(std::make_pair(child, grand));
  }
  return 1;
}

int CXmlDocument::SaveXmdToStream(IDataWriteStream* stream, unsigned long flags) {
  if (!stream) return 0;
  if (!stream->WriteString(kXmd10) || !GetElementRoot()->CreateXmdElement(stream, flags)) {
    m_lastError = L"文件写入失败";
    return 0;
  }
  return 1;
}

int CXmlDocument::LoadXmdFromStream(IDataReadStream* stream) {
  if (!stream) return 0;
  Clear();
  try {
    XmdSource src(stream);
    struct Finisher {
      XmdSource& s;
      ~Finisher() { s.Finish(); }
    } finisher{src};
    XmdReader r(src, m_store);
    uint16_t type, length;
    r.Header(type, length);
    if (length > kHeaderMax) {
      m_lastError = L"文件格式错误无法读取";
      return 0;
    }
    wchar_t* header = r.Text(type, length);
    const wchar_t* text = header ? header : L"";
    if (AsciiEqualNoCase(text, kXmd20)) {
      r.Long();
    } else if (!AsciiEqualNoCase(text, kXmd10)) {
      m_lastError = L"文件格式错误无法读取";
      return 0;
    }
    return GetElementRoot()->ParseXmdElement(&src);
  } catch (const std::exception& e) {
    m_lastError = AnsiToWide(e.what(), std::strlen(e.what()));
    return 0;
  } catch (...) {
    m_lastError = L"发生未知异常";
    return 0;
  }
}

int CXmlDocument::LoadXmdFile(void* file) {
  Clear();
  CFileDataReadStream stream(file);
  return LoadXmdFromStream(&stream);
}

int CXmlDocument::SaveXmdFile(void* file, unsigned long flags) {
  CFileDataWriteStream stream(file);
  int ok = SaveXmdToStream(&stream, flags);
  if (!stream.FlushStream()) ok = 0;
  return ok;
}

}  // namespace access
}  // namespace tessel
