/*
 * Loads and saves package entries as XML, XMD and TRPT documents, and copies every entry of one
 * package into another. Each method reports failure by returning 0 or false and leaving text in
 * m_lastError; exceptions of other kinds than Exception pass through. Saving goes through
 * checkSaveName, then hands the package a memory read stream that owns its bytes via putNextEntry.
 * Loading asks the package for a read stream per entry with getReadStream, and a null stream
 * counts as a failed read.
 */
#include "tessel/access/package/package_helper.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tessel/access/report/trpt_document.h"
#include "tessel/access/stream/streams.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/commkit/util/file_toolkit.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

using commkit::CFileToolkit;

namespace {

CString LowerExtension(const wchar_t* name) {
  return AsciiToLower(CFileToolkit::GetFileExtendName(name ? CString(name) : CString()));
}

// A read stream that owns a copy of the bytes.
std::unique_ptr<IRandomReadStream> OwnedCopy(const void* data, size_t size) {
  // c_buffer_ptr::alloc takes an unsigned long, so anything above 4 GiB minus one byte is reported
  // as out of memory instead of being truncated.
  if (size > 0xFFFFFFFFu) AtlThrow(kE_OUTOFMEMORY);
  c_buffer_ptr buffer = c_buffer_ptr::alloc(static_cast<unsigned long>(size));
  if (size) std::memcpy(buffer.get(), data, size);
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buffer));
}

}  // namespace

CFilePackageHelper::CFilePackageHelper(IFilePackage* package) : m_package(package) {}

CFilePackageHelper::~CFilePackageHelper() {}

int CFilePackageHelper::loadXmlDocument(FILEENTRY* const entry, CXmlDocument* document) {
  if (!m_package || !entry || !document) {
    m_lastError = L"空指针";
    return 0;
  }
  std::unique_ptr<IRandomReadStream> stream = m_package->getReadStream(entry);
  // The extension is lowered in ASCII, so "A.XML" is read as XML text while any other extension
  // goes to the XMD loader.
  if (LowerExtension(entry->name) == L".xml") {
    CMemoryDataReadStream* memory = dynamic_cast<CMemoryDataReadStream*>(stream.get());
    // A null stream also fails here, because dynamic_cast of null gives null.
    if (!memory) {
      m_lastError = Format(L"%s 只支持内存流读取。", entry->name);
      return 0;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(memory->getOriginalBuffer());
    size_t size = bytes ? memory->GetLength() : 0;
    std::wstring text;
    // A FF FE byte-order mark means UTF-16LE after the mark, and '<' followed by a zero byte means
    // UTF-16LE without one. Anything else, such as "<?xml" in single bytes, is read as ANSI text.
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
      text = FromUtf16LE(bytes + 2, size - 2);
    } else if (size >= 2 && bytes[0] == '<' && bytes[1] == 0) {
      // What saveXmlDocument writes: UTF-16LE without a byte-order mark.
      text = FromUtf16LE(bytes, size);
    } else {
      text = AnsiToWide(reinterpret_cast<const char*>(bytes), size);
    }
    if (!document->SetXmlString(text.c_str())) {
      m_lastError = document->GetLastError();
      // The document's own error is preferred; this text is used only when it gives none.
      if (m_lastError.empty()) m_lastError = Format(L"%s 不是有效的XML文档。", entry->name);
      return 0;
    }
    return 1;
  }
  if (!stream || !document->LoadXmdFromStream(stream.get())) {
    m_lastError = document->GetLastError();
    if (m_lastError.empty()) m_lastError = Format(L"%s 不是有效的XMD文档。", entry->name);
    return 0;
  }
  return 1;
}

bool CFilePackageHelper::checkSaveName(const wchar_t* name) {
  CString path = name ? name : L"";
  // A name whose base part is empty, such as a bare folder path, is refused before its characters
  // are checked.
  if (CFileToolkit::GetFileBaseName(path).empty()) {
    m_lastError = L"文件名为空";
    return false;
  }
  wchar_t bad = 0;
  if (!CFileToolkit::CheckFileNameValidate(CFileToolkit::GetFileLogicName(path), &bad)) {
    m_lastError = L"文件名包含非法字符: ";
    // The bad character is added only when the check reports one.
    if (bad) m_lastError += bad;
    return false;
  }
  return true;
}

void CFilePackageHelper::storeWritten(const wchar_t* name, CMemoryDataWriteStream& out) {
  // The written bytes are copied into a buffer of their own, which the read stream handed to the
  // package then holds.
  c_buffer_ptr buffer = c_buffer_ptr::alloc(out.GetLength());
  out.CopyBuffer(buffer.get());
  m_package->putNextEntry(name, std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buffer)));
}

void CFilePackageHelper::storeEntry(IFilePackage* target, const wchar_t* name, const void* data, size_t size) {
  target->putNextEntry(name, OwnedCopy(data, size));
}

// The third argument is not used.
int CFilePackageHelper::saveXmlDocument(const wchar_t* name, CXmlDocument* document, int) {
  if (!document || !m_package) {
    m_lastError = L"空指针";
    return 0;
  }
  if (!checkSaveName(name)) return 0;
  if (LowerExtension(name) == L".xml") {
    CString xml;
    if (!document->GetXmlString(xml)) {
      m_lastError = document->GetLastError();
      return 0;
    }
    // UTF-16LE with its terminating zero unit and no byte-order mark.
    std::string bytes;
    AppendUtf16LE(bytes, xml.data(), xml.size());
    // Two zero bytes add the terminating UTF-16 unit, so "<a/>" is stored as 10 bytes beginning
    // '<', 0; loadXmlDocument recognises that as UTF-16LE without a mark.
    bytes.append(2, '\0');
    storeEntry(m_package, name, bytes.data(), bytes.size());
    return 1;
  }
  CMemoryDataWriteStream out;
  if (!document->SaveXmdToStream(&out, 0)) {
    m_lastError = document->GetLastError();
    return 0;
  }
  storeWritten(name, out);
  return 1;
}

std::unique_ptr<IRandomReadStream> CFilePackageHelper::openEntry(FILEENTRY* const entry) {
  std::unique_ptr<IRandomReadStream> stream = m_package->getReadStream(entry);
  // The null stream is still returned; callers test it and stop.
  if (!stream) m_lastError = Format(L"文件包中文件解压错误：%s", entry->name);
  return stream;
}

int CFilePackageHelper::loadTrptDocument(FILEENTRY* const entry, CTrptDocumentReader* reader) {
  if (!m_package || !entry || !reader) {
    m_lastError = L"空指针";
    return 0;
  }
  std::unique_ptr<IRandomReadStream> stream = openEntry(entry);
  if (!stream) return 0;
  try {
    // The reader takes the stream over, so it is released from this owner before the call.
    reader->openTrptStream(std::unique_ptr<IDataReadStream>(stream.release()));
  } catch (const Exception& e) {
    m_lastError = e.what();
    return 0;
  }
  return 1;
}

int CFilePackageHelper::loadTrptDocument(FILEENTRY* const entry, CTrptDocument* document) {
  if (!m_package || !entry || !document) {
    m_lastError = L"空指针";
    return 0;
  }
  std::unique_ptr<IRandomReadStream> stream = openEntry(entry);
  if (!stream) return 0;
  try {
    // Here the stream stays owned by this method and is freed on return.
    document->LoadFromStream(stream.get());
  } catch (const Exception& e) {
    m_lastError = e.what();
    return 0;
  }
  return 1;
}

int CFilePackageHelper::saveTrptDocument(const wchar_t* name, CTrptDocument* document) {
  if (!document || !m_package) {
    m_lastError = L"空指针";
    return 0;
  }
  if (!checkSaveName(name)) return 0;
  CMemoryDataWriteStream out;
  try {
    document->SaveToStream(&out);
  } catch (const Exception& e) {
    m_lastError = e.what();
    return 0;
  }
  storeWritten(name, out);
  return 1;
}

int CFilePackageHelper::copyFilePackage(IFilePackage* target, IFilePackage* source) {
  if (!target || !source) {
    m_lastError = L"空指针";
    return 0;
  }
  // Copying a package onto itself would only add duplicates of every entry, so it counts as done.
  if (target == source) return 1;  // already holds every entry
  std::unique_ptr<IEntryEnumeration> entries = source->getEntries();
  std::vector<unsigned char> chunk(65536);
  while (entries && entries->hasMoreElements()) {
    FILEENTRY* entry = entries->nextElement();
    if (!entry) break;
    std::unique_ptr<IRandomReadStream> in = source->getReadStream(entry);
    if (!in) {
      // Reading it failed (already logged by the package): copying on
      // would leave the target silently short of this entry.
      m_lastError = Format(L"文件包中文件解压错误：%s", entry->name);
      // Entries copied before this one stay in the target.
      return 0;
    }
    CMemoryDataReadStream* memory = dynamic_cast<CMemoryDataReadStream*>(in.get());
    // A memory stream's bytes are copied straight from its buffer, without reading.
    if (memory && memory->getOriginalBuffer()) {
      storeEntry(target, entry->name, memory->getOriginalBuffer(), memory->GetLength());
      continue;
    }
    // Any other stream is read from its start to its end.
    std::vector<unsigned char> whole;
    in->SetPosition(0);
    for (;;) {
      unsigned long got = 0;
      in->Read(chunk.data(), static_cast<unsigned long>(chunk.size()), got);
      // A zero count ends the entry, and so does a count larger than the chunk, which no valid
      // read gives.
      if (got == 0 || got > chunk.size()) break;
      whole.insert(whole.end(), chunk.data(), chunk.data() + got);
    }
    storeEntry(target, entry->name, whole.data(), whole.size());
  }
  return 1;
}

}  // namespace access
}  // namespace tessel
