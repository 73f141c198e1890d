// XMD: the older binary form of the element tree. A wide header string
// "<XMD 1.0>" and the root element record: name, text, attribute count, the
// attribute name/value pairs, child count and the child records.
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "access/xml/xml_internal.h"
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

// Reads the typed encoding on top of Read so that the end of the data is
// noticed: from there on counts are zero and strings empty, and the loops
// stop instead of making empty elements for a count the data cannot hold.
class XmdReader {
 public:
  explicit XmdReader(IDataReadStream* s) : m_s(s), m_ended(false) {}

  bool Ended() const { return m_ended; }

  uint32_t Bytes(void* out, uint32_t n) {
    if (m_ended || n == 0) return 0;
    unsigned long got = 0;
    if (!m_s->Read(out, n, got) || got < n) m_ended = true;
    if (got > n) got = n;
    return static_cast<uint32_t>(got);
  }

  long Long() {
    unsigned char b[4] = {0, 0, 0, 0};
    Bytes(b, 4);
    return static_cast<long>(static_cast<int32_t>(coding::DecodeFixed32(b)));
  }

  // The string header: type and byte length.
  void Header(uint16_t& type, uint16_t& length) {
    unsigned char b[4] = {0, 0, 0, 0};
    Bytes(b, 4);
    type = coding::DecodeFixed16(b);
    length = coding::DecodeFixed16(b + 2);
  }

  // The text of a string record as wide text (up to its first terminator).
  std::wstring Text(uint16_t type, uint16_t length) {
    if (length == 0) return std::wstring();
    m_buf.assign(length, 0);
    uint32_t got = Bytes(&m_buf[0], length);
    if (type == 1) {
      size_t units = got / 2;
      for (size_t i = 0; i < units; ++i) {
        if (m_buf[2 * i] == 0 && m_buf[2 * i + 1] == 0) {
          units = i;
          break;
        }
      }
      return FromUtf16LE(m_buf.data(), units * 2);
    }
    size_t n = strnlen(m_buf.data(), got);
    return AnsiToWide(m_buf.data(), n);
  }

  std::wstring String() {
    uint16_t type, length;
    Header(type, length);
    return Text(type, length);
  }

  // The next string record straight into the store (null for empty text).
  wchar_t* StoreString(CXmlStringStore* store) {
    uint16_t type, length;
    Header(type, length);
    if (length == 0) return nullptr;
    m_buf.assign(length, 0);
    uint32_t got = Bytes(&m_buf[0], length);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(m_buf.data());
    if (type != 1) {
      size_t n = strnlen(m_buf.data(), got);
      if (n == 0) return nullptr;
      std::wstring w = AnsiToWide(m_buf.data(), n);
      return store->Duplicate(w.data(), w.size());
    }
    size_t units = got / 2;
    for (size_t i = 0; i < units; ++i) {
      if (b[2 * i] == 0 && b[2 * i + 1] == 0) {
        units = i;
        break;
      }
    }
    if (units == 0) return nullptr;
    if (sizeof(wchar_t) == 2) {
      wchar_t* p = store->Allocate(units + 1);
      for (size_t i = 0; i < units; ++i) p[i] = static_cast<wchar_t>(coding::DecodeFixed16(b + 2 * i));
      p[units] = 0;
      return p;
    }
    std::wstring w = FromUtf16LE(b, units * 2);
    return store->Duplicate(w.data(), w.size());
  }

 private:
  IDataReadStream* m_s;
  bool m_ended;
  std::string m_buf;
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
  XmdReader r(stream);
  // Name, text and attributes of one record into e; returns its child count
  // (0 once the data has ended).
  auto ReadRecordHead = [](XmdReader& rd, CXmlElement* e) -> long {
    CXmlStringStore* store = e->m_store;
    e->m_name = rd.StoreString(store);
    e->m_text = rd.StoreString(store);
    long attrs = rd.Long();
    if (attrs > 0 && !rd.Ended()) {
      CXmlAttributes* list = e->GetAttributes(1);
      for (long i = 0; i < attrs && !rd.Ended(); ++i) {
        CXmlAttribute* a = list->Add();
        a->m_name = rd.StoreString(store);
        a->m_value = rd.StoreString(store);
      }
    }
    long children = rd.Long();
    return (rd.Ended() || children < 0) ? 0 : children;
  };
  std::vector<std::pair<CXmlElement*, long> > stack;
  stack.push_back(std::make_pair(this, ReadRecordHead(r, this)));
  while (!stack.empty()) {
    if (stack.back().second <= 0 || r.Ended()) {
      stack.pop_back();
      continue;
    }
    --stack.back().second;
    CXmlElement* child = stack.back().first->GetChildElements(1)->Add();
    long grand = ReadRecordHead(r, child);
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
    XmdReader r(stream);
    uint16_t type, length;
    r.Header(type, length);
    if (length > kHeaderMax) {
      m_lastError = L"文件格式错误无法读取";
      return 0;
    }
    std::wstring header = r.Text(type, length);
    if (AsciiEqualNoCase(header.c_str(), kXmd20)) {
      r.Long();
    } else if (!AsciiEqualNoCase(header.c_str(), kXmd10)) {
      m_lastError = L"文件格式错误无法读取";
      return 0;
    }
    return GetElementRoot()->ParseXmdElement(stream);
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
