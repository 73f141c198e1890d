// The file services both sides share: fault points and power-loss
// bookkeeping around the native operations, and the start of MapFile.
#include <utility>

#include "platform/native.h"
#include "platform/platform.h"

namespace tessel {
namespace platform {

FileHandle OpenFile(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags) {
  // Only dispositions that may create or truncate are fault points; a failure here opens nothing.
  if (disposition != kOpenExisting && !fault::Pass(kFaultCreate)) return nullptr;
  // Must come before the native open, which may truncate the content the snapshot needs.
  fault::OpenNote note = fault::BeforeOpen(path, disposition);
  FileHandle h = native::OpenFile(path, fault::OpenAccess(access), share, disposition, flags);
  fault::AfterOpen(note, h, path, disposition, flags);
  return h;
}

bool CloseFile(FileHandle h) {
  if (!h) return false;
  bool ok = native::CloseFile(h);
  fault::AfterClose(h, ok);
  return ok;
}

bool WriteFile(FileHandle h, const void* buf, uint32_t size, uint32_t* written) {
  // Zeroed first so a write failed by a fault reports 0 bytes.
  if (written) *written = 0;
  if (!fault::Pass(kFaultWrite)) return false;
  fault::BeforeWrite(h);
  return native::WriteFile(h, buf, size, written);
}

bool FlushFile(FileHandle h) {
  if (!fault::Pass(kFaultFlush)) return false;
  // The snapshot is dropped only after a successful native flush.
  if (!native::FlushFile(h)) return false;
  fault::AfterFlush(h);
  return true;
}

bool SetEndOfFile(FileHandle h) {
  // Not a fault point, but it changes the content, so the pre-change snapshot is taken as for a
  // write.
  fault::BeforeWrite(h);
  return native::SetEndOfFile(h);
}

bool DeleteFile(const std::wstring& path) {
  if (!fault::Pass(kFaultDelete)) return false;
  fault::Move m = fault::BeforeDelete(path);
  // Bookkeeping follows only a successful operation; the Before call captures the content the
  // operation would destroy.
  if (!native::DeleteFile(path)) return false;
  fault::AfterDelete(std::move(m));
  return true;
}

bool RenameFile(const std::wstring& from, const std::wstring& to) {
  if (!fault::Pass(kFaultRename)) return false;
  fault::Move m = fault::BeforeMove(from, to, false);
  if (!native::RenameFile(from, to)) return false;
  fault::AfterMove(std::move(m));
  return true;
}

bool ReplaceFile(const std::wstring& target, const std::wstring& replacement, const std::wstring& backup) {
  if (!fault::Pass(kFaultReplace)) return false;
  // As the model sees it: target to backup, then replacement to target.
  fault::Move toBackup, toTarget;
  // Both moves are prepared before the native call because it destroys the target's content; with
  // a backup the replacement finds the target already gone.
  if (!backup.empty()) toBackup = fault::BeforeMove(target, backup, false);
  toTarget = fault::BeforeMove(replacement, target, !backup.empty());
  uint32_t injected = fault::ReplaceFailure();
  bool ok = false, movedAside = false;
  if (injected == 0) {
    ok = native::ReplaceFile(target, replacement, backup);
    movedAside = !ok && LastError() == 1177;  // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2
  } else {
    // Reproduces the 1177 outcome: the target really moves to the backup name while the
    // replacement stays.
    movedAside = injected == 1177 && !backup.empty() && PathExists(replacement) &&
                 native::RenameFile(target, backup);
    SetLastError(injected);
  }
  uint32_t err = LastError();
  // The backup move is recorded whenever the target moved aside, even though the call reports
  // failure.
  if (!backup.empty() && (ok || movedAside)) fault::AfterMove(std::move(toBackup));
  if (ok) fault::AfterMove(std::move(toTarget));
  // Restores the error so the bookkeeping in between cannot leave another value.
  SetLastError(err);
  return ok;
}

bool SyncDirectory(const std::wstring& dir) {
  if (!fault::Pass(kFaultSyncDir)) return false;
  if (!native::SyncDirectory(dir)) return false;
  fault::AfterSyncDirectory(dir);
  return true;
}

bool MapFile(FileHandle h, Mapping* m) {
  m->data = nullptr;
  m->size = 0;
  m->impl = nullptr;
  int64_t size = 0;
  if (!GetFileSize(h, &size)) return false;
  if (size == 0) {
    // An empty file gets no native mapping: data points at a static byte, size stays 0 and impl
    // null, yet data is non-null as on success.
    static const uint8_t kEmpty = 0;
    m->data = &kEmpty;
    return true;
  }
  return native::MapFile(h, static_cast<uint64_t>(size), m);
}

}  // namespace platform
}  // namespace tessel
