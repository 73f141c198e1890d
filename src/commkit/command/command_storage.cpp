// The command log file.
#include <cstdlib>
#include <string>
#include <utility>
#include <typeinfo>

#include "platform/platform.h"
#include "tessel/commkit/command/command.h"
#include "tessel/foundation/text.h"

#if defined(__has_include)
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
// Defined only when cxxabi.h exists; without it ClassNameOf writes the raw typeid name unchanged.
#define TESSEL_HAVE_CXA_DEMANGLE 1
#endif
#endif

namespace tessel {
namespace commkit {

namespace pf = platform;

namespace {

// The dynamic type's name as written in source: the GNU toolchain gives a
// mangled name, which is demangled so both targets write readable names.
CString ClassNameOf(const CommandBase& cmd) {
  const char* raw = typeid(cmd).name();
#if defined(TESSEL_HAVE_CXA_DEMANGLE)
  int status = 0;
  // With a null buffer __cxa_demangle allocates its result with malloc, hence std::free; status 0
  // is the only success case.
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  if (status == 0 && demangled) {
    CString name = FromUtf8(demangled, std::char_traits<char>::length(demangled));
    std::free(demangled);
    return name;
  }
  // Reached on failure, where demangled may be null and freeing null does nothing; the raw name is
  // then used.
  std::free(demangled);
#endif
  return FromUtf8(raw, std::char_traits<char>::length(raw));
}

// Prefixes the local time as zero-padded year/month/day hour:minute:second, then a space, a tab
// and the text, and ends the record with CR LF.
CString Stamp(const CString& line) {
  pf::LocalTime t = pf::GetLocalTime();
  return Format(L"%04d/%02d/%02d %02d:%02d:%02d \t%s\r\n", t.year, t.month, t.day, t.hour, t.minute,
                t.second, line.c_str());
}

}  // namespace

CommandStorageFileStream::CommandStorageFileStream(const wchar_t* path) : m_hFile(nullptr) {
  if (!path) return;
  // kOpenAlways opens an existing file or creates a new one; other openers may only read while
  // this handle is held.
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessRead | pf::kAccessWrite, pf::kShareRead, pf::kOpenAlways);
  // On failure m_hFile stays null and every later Storage call returns without writing.
  if (!h) return;
  // The byte-order mark goes only into an empty file: an existing log
  // already starts with it, and a file that is not a log is not overwritten.
  int64_t size = 0;
  // If the size cannot be read, no mark is written.
  if (pf::GetFileSize(h, &size) && size == 0) {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    uint32_t written = 0;
    pf::WriteFile(h, kBom, 2, &written);
  }
  // Positions at the end so new records follow the existing content and the mark.
  pf::SeekFile(h, 0, pf::kSeekEnd, nullptr);
  m_hFile = h;
}

// The moved-from stream is left without a handle, so its destructor closes nothing.
CommandStorageFileStream::CommandStorageFileStream(CommandStorageFileStream&& other) noexcept
    : CommandStorageStream(), m_hFile(std::exchange(other.m_hFile, nullptr)) {}

CommandStorageFileStream& CommandStorageFileStream::operator=(CommandStorageFileStream&& other) noexcept {
  if (this != &other) {
    // The current handle is closed first so it is not lost when the other's handle replaces it.
    Close();
    m_hFile = std::exchange(other.m_hFile, nullptr);
  }
  return *this;
}

CommandStorageFileStream::~CommandStorageFileStream() { Close(); }

void CommandStorageFileStream::Close() {
  if (m_hFile) pf::CloseFile(m_hFile);
  // Nulling the handle makes a second Close, including the destructor's, do nothing.
  m_hFile = nullptr;
}

void CommandStorageFileStream::Storage(CommandManager* manager, CommandBase* command, ExecuteTypeEnum type,
                                       ResultTypeEnum result, const wchar_t* text) {
  if (!m_hFile) return;
  int index = -1;
  // The index is forced back to -1 when the lookup fails, since FindCommandIndex may have written
  // to it.
  if (!manager || !command || !manager->FindCommandIndex(command, index)) index = -1;
  CString guid;
  CString className = L"空指针";
  if (command) {
    guid = command->GetCommandGuid();
    className = ClassNameOf(*command);
  }
  // For command index 3 this gives "[(3) <guid> <class name>]"; a null command gives an empty guid
  // and the fixed class text.
  CString head = Format(L"[(%d) %s %s]", index, guid.c_str(), className.c_str());
  // The title is added only for a successful execute of a non-null command.
  if (type == etExecute && result == rtSuccess && command) {
    head += L" - ";
    head += command->CommandTitle();
  }
  CString line = Format(L"%s %s %s %s。", head.c_str(), type == etExecute ? L"执行" : L"撤销",
                        result == rtFailure ? L"失败" : L"", text ? text : L"");
  WriteRecord(Stamp(line));
}

void CommandStorageFileStream::Storage(CString text) {
  if (!m_hFile) return;
  WriteRecord(Stamp(text));
}

void CommandStorageFileStream::WriteRecord(const CString& record) {
  std::string bytes;
  // Records are encoded as UTF-16LE, matching the mark at the file's start.
  AppendUtf16LE(bytes, record.data(), record.size());
  // The log never stops a command: write and flush errors are ignored.
  pf::SeekFile(m_hFile, 0, pf::kSeekEnd, nullptr);
  uint32_t written = 0;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // Each write is capped at 0x40000000 bytes so its length fits the uint32_t count; a partial
    // write advances by the bytes written, and a zero-byte write ends the loop.
    uint32_t chunk = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
    if (!pf::WriteFile(m_hFile, p, chunk, &written) || written == 0) break;
    p += written;
    left -= written;
  }
  pf::FlushFile(m_hFile);
}

}  // namespace commkit
}  // namespace tessel
