// IFilePackage::submit: the package is written to a hidden numbered copy
// beside the target, then swapped in keeping the old file as a second
// numbered copy; when the swap keeps failing the new bytes are copied over
// the target in place, and when that fails too they are kept under a rescue
// name. At every moment the old or the new project lies complete on disk.
#include <algorithm>
#include <vector>

#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "tessel/access/package/file_package.h"
#include "tessel/commkit/command/command.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

const size_t kMaxPath = 260;

// P + "." + n for the smallest free n; P is cut when the name would reach
// 260 characters (only while P itself is shorter).
CString NumberedCopy(const CString& p) {
  for (int n = 1;; ++n) {
    CString name = Format(L"%s.%d", p.c_str(), n);
    if (name.size() >= kMaxPath && p.size() < kMaxPath) {
      size_t keep = 259 - (name.size() - p.size());
      name = Format(L"%s.%d", p.substr(0, keep).c_str(), n);
    }
    if (!platform::PathExists(name)) return name;
  }
}

size_t LastSeparator(const CString& p) {
  for (size_t i = p.size(); i > 0; --i)
    if (platform::IsPathSeparator(p[i - 1])) return i - 1;
  return CString::npos;
}

// "<dir>\<base>-备份(n)<ext>" for the smallest free n; the base name and then
// the folder are cut when the name would reach 260 characters.
CString RescueName(const CString& t) {
  size_t sep = LastSeparator(t);
  CString dir = sep == CString::npos ? CString(L".") : t.substr(0, sep);
  CString file = sep == CString::npos ? t : t.substr(sep + 1);
  size_t dot = file.rfind(L'.');
  CString base = dot == CString::npos ? file : file.substr(0, dot);
  CString ext = dot == CString::npos ? CString() : file.substr(dot);
  for (int n = 1;; ++n) {
    CString b = base, d = dir;
    CString name = Format(L"%s\\%s-备份(%d)%s", d.c_str(), b.c_str(), n, ext.c_str());
    if (name.size() >= kMaxPath) {
      size_t over = name.size() - (kMaxPath - 1);
      if (b.size() >= over) {
        b.resize(b.size() - over);
      } else {
        over -= b.size();
        b.clear();
        d.resize(d.size() > over ? d.size() - over : 0);
        platform::CreateDirectories(d);
      }
      name = Format(L"%s\\%s-备份(%d)%s", d.c_str(), b.c_str(), n, ext.c_str());
    }
    name = platform::NativePath(name);
    if (!platform::PathExists(name)) return name;
  }
}

CString FolderOf(const CString& p) {
  size_t sep = LastSeparator(p);
  return sep == CString::npos ? CString(L".") : sep == 0 ? p.substr(0, 1) : p.substr(0, sep);
}

class HandleGuard {
 public:
  explicit HandleGuard(platform::FileHandle h) : m_h(h) {}
  ~HandleGuard() {
    if (m_h != nullptr) platform::CloseFile(m_h);
  }

 private:
  platform::FileHandle m_h;
};

}  // namespace

bool IFilePackage::GetFileAccesMode(const wchar_t* path, unsigned long& access, unsigned long& share) {
  const uint32_t modes[] = {platform::kShareRead, platform::kShareWrite, platform::kShareRead | platform::kShareWrite,
                            platform::kShareNone};
  const uint32_t rw = platform::kAccessRead | platform::kAccessWrite;
  for (uint32_t mode : modes) {
    platform::FileHandle h = platform::OpenFile(path ? path : L"", rw, mode, platform::kOpenAlways);
    if (h != nullptr) {
      platform::CloseFile(h);
      access = rw;
      share = mode;
      return true;
    }
  }
  return false;
}

void IFilePackage::CoverProjectData(const wchar_t* target, unsigned long access, unsigned long share,
                                    const wchar_t* source) {
  platform::FileHandle out = platform::OpenFile(target ? target : L"", static_cast<uint32_t>(access),
                                                static_cast<uint32_t>(share), platform::kOpenAlways);
  if (out == nullptr) throw Exception(L"替换失败后，使用最新权限打开工程文件失败。");
  HandleGuard outGuard(out);
  platform::FileHandle in =
      platform::OpenFile(source ? source : L"", platform::kAccessRead, platform::kShareRead, platform::kOpenExisting);
  if (in == nullptr) throw Exception(L"打开备份的文件句柄失败。");
  HandleGuard inGuard(in);
  // A short write here leaves the target damaged, but the source stays
  // complete: the caller keeps it until the target has been reopened.
  if (!platform::SeekFile(out, 0, platform::kSeekBegin, nullptr) || !platform::SetEndOfFile(out))
    throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
  std::vector<uint8_t> block(10240);
  for (;;) {
    uint32_t got = 0;
    if (!platform::ReadFile(in, block.data(), static_cast<uint32_t>(block.size()), &got))
      throw Exception((L"读取文件失败：" + platform::ErrorText(platform::LastError())).c_str());
    if (got == 0) break;
    uint32_t written = 0;
    if (!platform::WriteFile(out, block.data(), got, &written) || written != got)
      throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
  }
  if (!platform::FlushFile(out))
    throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
}

void IFilePackage::submit(CString path) {
  if (m_context == nullptr)
    throw Exception(Format(L"保存失败：数据上下文为空，%s", platform::ErrorText(platform::LastError()).c_str()).c_str());
  CString t = path.empty() ? m_context->path : path;
  if (t.empty()) throw Exception(L"未指定文件路径。");
  if (m_context->hFile == nullptr) throw Exception(L"缺少文件句柄。");

  CString n1 = NumberedCopy(t);
  _submit(n1);
  if (!platform::PathExists(n1)) throw Exception((L"保存文件失败：保存到临时文件失败，路径：" + n1).c_str());
  // The new copy's name is made durable before anything happens to T.
  CString folder = FolderOf(t);
  platform::SyncDirectory(folder);
  close();
  CString n2 = NumberedCopy(t);

  bool swapped = false;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (platform::ReplaceFile(t, n1, n2)) {
      swapped = true;
      break;
    }
    if (!platform::PathExists(t)) break;
    // The new data is complete and flushed in n1 by now.
    platform::DeleteFile(t);
    platform::SleepMs(100);
  }
  if (swapped && !platform::PathExists(t)) throw Exception((L"替换后的工程文件丢失：" + t).c_str());
  if (swapped) platform::SyncDirectory(folder);

  bool keepCopies = false;
  try {
    if (platform::PathExists(n1)) {
      platform::SetFileHidden(n1, false);
      {
        CString logPath = platform::ApplicationDirectory() + L"ProjectLog\\SaveFile.log";
        size_t sep = logPath.size();
        while (sep > 0 && !platform::IsPathSeparator(logPath[sep - 1])) --sep;
        platform::CreateDirectories(logPath.substr(0, sep));
        commkit::CommandStorageFileStream log(logPath.c_str());
        log.Storage(CString(L"文件替换失败，可能是当前工程文件被其他进程共享模式打开。"));
      }
      unsigned long access = 0, share = 0;
      if (!GetFileAccesMode(t.c_str(), access, share))
        throw Exception(L"原工程文件被其他进程占用，未能找到合适共享权限打开");
      CoverProjectData(t.c_str(), access, share, n1.c_str());
    }
    if (!platform::PathExists(t)) throw Exception(L"原工程文件丢失");
    platform::SetFileHidden(t, false);
    open(t.c_str());
  } catch (Exception& e) {
    CString r = RescueName(t);
    platform::MessageBox(nullptr, CString(e.what()) + Format(L"，工程文件数据已保存至新路径%s。", r.c_str()),
                         L"保存工程", platform::kMbIconInfo);
    bool movedNew = platform::RenameFile(n1, r);
    bool movedOld = !movedNew && platform::RenameFile(n2, r);
    // While a numbered copy holds data that has no other home it stays, for
    // check() to offer.
    keepCopies = (!movedNew && platform::PathExists(n1)) || (!movedNew && !movedOld);
    try {
      close();
      open(r.c_str());
      if (m_context != nullptr) m_context->path = t;
    } catch (Exception&) {
    } catch (CAtlException&) {
    }
  }
  if (keepCopies) return;
  if (platform::PathExists(n1)) platform::DeleteFile(n1);
  if (platform::PathExists(n2)) platform::DeleteFile(n2);
}

}  // namespace access
}  // namespace tessel
