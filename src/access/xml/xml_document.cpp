// CXmlDocument: loading XML text, saving, and format dispatch.
//
// The tokeniser (xml_tokeniser.cpp) reads UTF-8 on every target: ANSI and
// UTF-16 input is brought to UTF-8 first, and error offsets are turned back
// into UTF-16 character positions, so the results are the same as a
// wide-character parse.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "access/xml/xml_internal.h"
#include "platform/platform.h"
#include "tessel/access/stream/streams.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

const uint32_t kDefaultFlags = CXmlDocument::kFormatIndent;

const wchar_t* StatusText(int status) {
  switch (status) {
    case 3: return L"内存分配失败";
    case 5: return L"标记无法识别";
    case 6: return L"无效的指令(PI)节点";
    case 7: return L"无效的注释节点";
    case 10: return L"无效的节点文本";
    case 11: return L"无效的起始节点";
    case 12: return L"无效的节点属性";
    case 14: return L"节点结束标记不匹配";
    default: return L"";
  }
}

// Line and column of an error offset in UTF-8 text: the line counts line
// feeds before it, the column the characters (UTF-16 units) strictly between
// the last line feed and it; 0 on the first line.
void ErrorPosition(const char* text, size_t size, size_t offset, unsigned& line, unsigned& column) {
  if (offset > size) offset = size;
  line = 1;
  size_t lastLf = SIZE_MAX;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lastLf = i;
    }
  }
  column = lastLf == SIZE_MAX ? 0 : static_cast<unsigned>(Utf8Utf16Units(text + lastLf + 1, offset - lastLf - 1));
}

// malloc'ed byte buffer owned by the loader.
struct ByteBuffer {
  char* data = nullptr;
  size_t size = 0;
  ByteBuffer() {}
  ~ByteBuffer() { std::free(data); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  void Allocate(size_t n) {
    std::free(data);
    data = nullptr;
    size = 0;
    if (n > SIZE_MAX - 1) AtlThrow(kE_OUTOFMEMORY);
    data = static_cast<char*>(CMemBaseAlloc::ExpMalloc(n + 1));
    size = n;
  }
  void Release() {
    std::free(data);
    data = nullptr;
    size = 0;
  }
};

XmlTextEncoding Detect(const unsigned char* b, size_t n, XmlTextEncoding def) {
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return kEncodingUtf8;
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return kEncodingUtf16;
  if (n >= 2 && b[0] == '<' && b[1] == 0) return kEncodingUtf16;
  return def;
}

// Brings the bytes to UTF-8. Returns false when `raw` already is UTF-8 (no
// conversion was made); otherwise fills out.
bool ToParseText(const unsigned char* raw, size_t n, XmlTextEncoding enc, std::string& out) {
  if (enc == kEncodingAnsi && GetAnsiCodePage() == 65001) enc = kEncodingUtf8;
  switch (enc) {
    case kEncodingUtf8:
      return false;
    case kEncodingUtf16:
      AppendUtf16LEAsUtf8(out, raw, n);
      return true;
    default: {
      std::wstring wide = AnsiToWide(reinterpret_cast<const char*>(raw), n);
      AppendWideAsUtf8(out, wide.data(), wide.size());
      return true;
    }
  }
}

// Brings the bytes to UTF-8 text and runs the tokeniser over it, building
// the tree under document. Returns 1, or 0 with the error text in lastError.
int ParseInto(ByteBuffer& bytes, XmlTextEncoding def, unsigned options, CXmlElement* document,
              CXmlStringStore* store, CString& lastError) {
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(bytes.data);
  XmlTextEncoding enc = Detect(raw, bytes.size, def);
  std::string utf8;
  char* text = bytes.data;
  size_t size = bytes.size;
  if (ToParseText(raw, bytes.size, enc, utf8)) {
    // The original is not needed any more: free it to keep the peak low.
    bytes.Release();
    text = &utf8[0];
    size = utf8.size();
  }
  XmlParseResult r = ParseXmlText(text, size, options, document, store);
  if (r.status == kXmlOk) return 1;
  unsigned line = 0, column = 0;
  ErrorPosition(text, size, r.offset, line, column);
  lastError = Format(L"解析失败：%s 位置：%u行,%u列", StatusText(r.status), line, column);
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ document

CXmlDocument::CXmlDocument() : m_store(nullptr), m_document(nullptr), m_root(nullptr), m_flags(kDefaultFlags) {
  m_store = new CXmlStringStore();
  m_document = new CXmlElement(nullptr, node_document, m_store);
  m_document->SetElementName(L"Document");
}

CXmlDocument::~CXmlDocument() {
  DropXmlTree(m_document);
  delete m_document;
  delete m_store;
}

void CXmlDocument::Clear() {
  m_root = nullptr;
  DropXmlTree(m_document);
  m_document->reset();
  CXmlStringStore* fresh = new (std::nothrow) CXmlStringStore();
  if (!fresh) AtlThrow(kE_OUTOFMEMORY);
  delete m_store;
  m_store = fresh;
  m_document->m_store = m_store;
  m_document->SetType(node_document);
  m_document->SetElementName(L"Document");
}

CXmlElement* CXmlDocument::GetElementRoot() {
  if (m_root) return m_root;
  int n = m_document->GetChildElementCount();
  for (int i = 0; i < n; ++i) {
    CXmlElement* c = m_document->GetChildElements(0)->GetAt(i);
    if (c->GetType() == node_element) {
      m_root = c;
      return m_root;
    }
  }
  CXmlElement* e = m_document->GetChildElements(1)->Add();
  e->SetElementName(L"Document");
  m_root = e;
  return m_root;
}

void CXmlDocument::SetIsFormatSave(int on) {
  if (on)
    m_flags |= kFormatIndent;
  else
    m_flags &= ~static_cast<uint32_t>(kFormatIndent);
}

// The loaders and writers behind the public operations. A friend of the
// document, kept out of its public header.
struct XmlDocumentIo {
  // After a parse: the root cache is the document node's first child; a
  // failed parse leaves an empty document (the tree may have been partly built).
  static int Finish(CXmlDocument& d, int ok) {
    if (!ok) {
      d.Clear();
      return 0;
    }
    d.m_root = d.m_document->GetChildElementCount() ? d.m_document->GetChildElements(0)->GetAt(0) : nullptr;
    return ok;
  }

  // Parses the source (the tokeniser's option bits in options) into the
  // cleared document; out of memory ends as the library's failure.
  static int Parse(CXmlDocument& d, ByteBuffer& bytes, XmlTextEncoding defaultEncoding, unsigned options) {
    try {
      return Finish(d, ParseInto(bytes, defaultEncoding, options, d.m_document, d.m_store, d.m_lastError));
    } catch (const std::bad_alloc&) {
      d.Clear();
      AtlThrow(kE_OUTOFMEMORY);
    } catch (...) {
      d.Clear();
      throw;
    }
  }

  static int LoadBytes(CXmlDocument& d, const void* data, size_t size, XmlTextEncoding defaultEncoding,
                       unsigned options) {
    d.Clear();
    if (!data || size < 4) return 0;
    ByteBuffer bytes;
    bytes.Allocate(size);
    std::memcpy(bytes.data, data, size);
    return Parse(d, bytes, defaultEncoding, options);
  }

  static int LoadHandle(CXmlDocument& d, void* file, XmlTextEncoding defaultEncoding);
  static void WriteXml(CXmlDocument& d, xml_writer& writer, XmlTextEncoding encoding) {
    XmlOutput out(&writer, encoding);
    WriteXmlNode(out, d.m_document, d.m_flags);
    out.Flush(true);
  }
  static int SaveHandle(CXmlDocument& d, void* file, XmlTextEncoding encoding);
};

int CXmlDocument::SetXmlString(const wchar_t* xml) {
  if (!xml) {
    Clear();
    return 0;
  }
  std::string bytes;
  AppendUtf16LE(bytes, xml, std::wcslen(xml));
  return XmlDocumentIo::LoadBytes(*this, bytes.data(), bytes.size(), kEncodingUtf16, 0x110);
}

// Reads the whole file from its start into a buffer.
static bool ReadWhole(void* file, ByteBuffer& out, bool& sizeOk) {
  int64_t size = 0;
  sizeOk = file && platform::GetFileSize(file, &size) && size >= 0 &&
           static_cast<uint64_t>(size) < static_cast<uint64_t>(SIZE_MAX / 2);
  if (!sizeOk) return false;
  if (!platform::SeekFile(file, 0, platform::kSeekBegin, nullptr)) return false;
  out.Allocate(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size) {
    size_t want = out.size - got;
    uint32_t chunk = want > 0x10000000u ? 0x10000000u : static_cast<uint32_t>(want);
    uint32_t read = 0;
    if (!platform::ReadFile(file, out.data + got, chunk, &read)) break;
    if (read == 0) break;
    got += read;
  }
  out.size = got;
  return true;
}

int XmlDocumentIo::LoadHandle(CXmlDocument& d, void* file, XmlTextEncoding defaultEncoding) {
  d.Clear();
  ByteBuffer bytes;
  bool sizeOk = false;
  try {
    ReadWhole(file, bytes, sizeOk);
  } catch (...) {
    d.Clear();
    throw;
  }
  if (!sizeOk) {
    // The handle belongs to the caller: it is left open.
    d.m_lastError = L"无法读取XML文件大小。";
    return 0;
  }
  if (bytes.size < 4) return 0;
  return Parse(d, bytes, defaultEncoding, 0x111);
}

int CXmlDocument::LoadXmlFile(void* file) { return XmlDocumentIo::LoadHandle(*this, file, kEncodingAnsi); }
int CXmlDocument::LoadXmlUtf8File(void* file) { return XmlDocumentIo::LoadHandle(*this, file, kEncodingUtf8); }

int XmlDocumentIo::SaveHandle(CXmlDocument& d, void* file, XmlTextEncoding encoding) {
  xml_writer_file writer(file);
  static const unsigned char kBom16[] = {0xFF, 0xFE};
  static const unsigned char kBom8[] = {0xEF, 0xBB, 0xBF};
  if (encoding == kEncodingUtf16) writer.write(kBom16, 2);
  if (encoding == kEncodingUtf8) writer.write(kBom8, 3);
  WriteXml(d, writer, encoding);
  return 1;
}

int CXmlDocument::SaveXmlFile(void* file) { return XmlDocumentIo::SaveHandle(*this, file, kEncodingUtf16); }
int CXmlDocument::SaveXmlUtf8File(void* file) { return XmlDocumentIo::SaveHandle(*this, file, kEncodingUtf8); }
int CXmlDocument::SaveXmlANSIFile(void* file) { return XmlDocumentIo::SaveHandle(*this, file, kEncodingAnsi); }

int CXmlDocument::GetXmlString(CString& out, CString*) {
  out.clear();
  XmlOutput o(&out);
  WriteXmlNode(o, GetElementRoot(), m_flags);
  o.Flush(true);
  return 1;
}

// ------------------------------------------------------------------ dispatch

int CXmlDocument::LoadFile(const wchar_t* path, DocFormatEnum format) {
  void* file = platform::OpenFile(path ? path : L"", platform::kAccessRead,
                                  platform::kShareRead | platform::kShareWrite, platform::kOpenExisting);
  if (!file) m_lastError = platform::ErrorText(platform::LastError());
  int ok = 0;
  try {
    switch (format) {
      case DocFormatXml: ok = LoadXmlFile(file); break;
      case DocFormatXmlUtf8: ok = LoadXmlUtf8File(file); break;
      case DocFormatXmd:
      case DocFormatXmdAnsi: ok = LoadXmdFile(file); break;
      default:
        Clear();  // a refused load still starts from an empty document
        ok = 0;
        break;
    }
  } catch (...) {
    if (file) platform::CloseFile(file);
    throw;
  }
  if (file) platform::CloseFile(file);
  return ok;
}

int CXmlDocument::SaveFile(const wchar_t* path, DocFormatEnum format) {
  if (static_cast<int>(format) < 0 || static_cast<int>(format) > 4) return 0;
  void* file = platform::OpenFile(path ? path : L"", platform::kAccessWrite, platform::kShareRead,
                                  platform::kOpenAlways);
  if (!file) {
    m_lastError = platform::ErrorText(platform::LastError());
    return 0;
  }
  int ok = 0;
  try {
    if (!platform::SeekFile(file, 0, platform::kSeekBegin, nullptr) || !platform::SetEndOfFile(file))
      throw Exception(L"文件写入失败");
    switch (format) {
      case DocFormatXml: ok = SaveXmlFile(file); break;
      case DocFormatXmlUtf8: ok = SaveXmlUtf8File(file); break;
      case DocFormatXmlAnsi: ok = SaveXmlANSIFile(file); break;
      case DocFormatXmd: ok = SaveXmdFile(file, 0); break;
      case DocFormatXmdAnsi: ok = SaveXmdFile(file, 1); break;
    }
  } catch (const Exception& e) {
    m_lastError = e.what();
    ok = 0;
  } catch (...) {
    platform::CloseFile(file);
    throw;
  }
  platform::CloseFile(file);
  return ok;
}

int CXmlDocument::LoadStream(IRandomReadStream* stream, DocFormatEnum format) {
  Clear();  // every load, refused ones too, starts from an empty document
  if (!stream) return 0;
  switch (format) {
    case DocFormatXml:
    case DocFormatXmlUtf8: {
      ByteBuffer bytes;
      unsigned long length = stream->GetLength();
      bytes.Allocate(length);
      unsigned long got = 0;
      if (length && !stream->Read(bytes.data, length, got) && got == 0) got = 0;
      if (got > length) got = length;
      bytes.size = got;
      if (bytes.size < 4) return 0;
      return XmlDocumentIo::Parse(*this, bytes, format == DocFormatXml ? kEncodingAnsi : kEncodingUtf8, 0x111);
    }
    case DocFormatXmd:
    case DocFormatXmdAnsi:
      return LoadXmdFromStream(stream);
    default:
      return 0;
  }
}

int CXmlDocument::SaveStream(IRandomWriteStream* stream, DocFormatEnum format) {
  if (!stream || static_cast<int>(format) < 0 || static_cast<int>(format) > 4) return 0;
  try {
    xml_writer_buffer writer(stream);
    static const unsigned char kBom16[] = {0xFF, 0xFE};
    static const unsigned char kBom8[] = {0xEF, 0xBB, 0xBF};
    switch (format) {
      case DocFormatXml:
        writer.write(kBom16, 2);
        XmlDocumentIo::WriteXml(*this, writer, kEncodingUtf16);
        return 1;
      case DocFormatXmlUtf8:
        writer.write(kBom8, 3);
        XmlDocumentIo::WriteXml(*this, writer, kEncodingUtf8);
        return 1;
      case DocFormatXmlAnsi:
        XmlDocumentIo::WriteXml(*this, writer, kEncodingAnsi);
        return 1;
      case DocFormatXmd:
        return SaveXmdToStream(stream, 0);
      case DocFormatXmdAnsi:
        return SaveXmdToStream(stream, 1);
    }
  } catch (const Exception& e) {
    m_lastError = e.what();
  }
  return 0;
}

}  // namespace access
}  // namespace tessel
