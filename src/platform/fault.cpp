// Fault injection shared by both implementations: per-operation failures
// (the idea of SQLite's test VFS), one plan over all save-path operations, and
// a power-loss model in the manner of LevelDB's fault-injection environment.
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/native.h"
#include "platform/platform.h"

namespace tessel {
namespace platform {
namespace {

// One per FaultOp for SetFault; atomics let callers on several threads consume the countdown
// without a lock.
struct FaultState {
  std::atomic<int> countdown{0};  // calls left before the failing one; 0 = off
  std::atomic<bool> persistent{false};
  std::atomic<bool> tripped{false};
};
FaultState g_faults[kFaultOpCount];

// Counts every Pass since ArmFault, ClearFaults or SimulatePowerLoss, compared with
// FaultPlan::point.
std::atomic<int> g_passed{0};
std::atomic<bool> g_armed{false};     // a plan with a point is armed
std::atomic<bool> g_tracking{false};  // power-loss bookkeeping is on
std::atomic<uint32_t> g_replaceFailure{0};

// One change to a folder since its last sync, and how to take it back.
struct DirChange {
  enum Kind { kCreated, kMoved, kDeleted } kind;
  std::wstring from, to;  // kCreated and kDeleted use `to`
  bool hadOld = false;
  std::string old;
  // Folders whose SyncDirectory makes the change durable; once it is empty SimulatePowerLoss
  // leaves the change in place.
  std::vector<std::wstring> dirs;  // folders still to be synced
};

struct Model {
  std::mutex lock;
  FaultPlan plan;
  bool tripped = false;  // a persistent failure or the power cut happened
  uint32_t tripError = 0;
  // The bool is the kFileWriteThrough flag, which lets a successful CloseFile count as a flush.
  std::map<FileHandle, std::pair<std::wstring, bool>> handles;  // path, write-through
  // Holds each file's content as of its last flush, taken before the first change after it; a file
  // with no entry is durable as it is on disk.
  std::map<std::wstring, std::string> durable;  // files written since their last flush
  std::vector<DirChange> changes;
};
// Never destroyed: handles may close while the process exits.
Model& g_model = *new Model;

// Normalises separators so "\" and "/" spellings of a path share one entry.
std::wstring Key(const std::wstring& path) { return NativePath(path); }

// Strips the last component, then trailing separators, keeping at least one character: "a/b/c.txt"
// gives "a/b", "/x" gives "/", and a bare "name" gives "".
std::wstring FolderOf(const std::wstring& path) {
  std::wstring p = Key(path);
  size_t i = p.size();
  while (i > 0 && !IsPathSeparator(p[i - 1])) --i;
  while (i > 1 && IsPathSeparator(p[i - 1])) --i;
  return p.substr(0, i);
}

// Strips trailing separators so "a/b/" matches the "a/b" that FolderOf records.
std::wstring FolderKey(const std::wstring& dir) {
  std::wstring d = Key(dir);
  while (d.size() > 1 && IsPathSeparator(d.back())) d.pop_back();
  return d;
}

bool ReadAll(FileHandle h, std::string* out) {
  int64_t size = 0;
  // The length is passed as uint32_t, hence the 0x7FFFFFFF bound; an empty file succeeds without a
  // read.
  if (!GetFileSize(h, &size) || size < 0 || size > 0x7FFFFFFF) return false;
  out->assign(static_cast<size_t>(size), '\0');
  uint32_t n = 0;
  return size == 0 || (ReadFileAt(h, 0, &(*out)[0], static_cast<uint32_t>(size), &n) && n == size);
}

bool ReadPath(const std::wstring& path, std::string* out) {
  // Goes to native directly, so reading a snapshot is neither a fault point nor recorded in the
  // model; the wide share mode lets it open beside the handles under test.
  FileHandle h = native::OpenFile(path, kAccessRead, kShareRead | kShareWrite | kShareDelete, kOpenExisting, 0);
  if (!h) return false;
  bool ok = ReadAll(h, out);
  native::CloseFile(h);
  return ok;
}

void WritePath(const std::wstring& path, const std::string& bytes) {
  FileHandle h = native::OpenFile(path, kAccessWrite, kShareRead | kShareWrite | kShareDelete, kCreateAlways, 0);
  if (!h) return;
  uint32_t n = 0;
  if (!bytes.empty()) native::WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
  native::FlushFile(h);
  native::CloseFile(h);
}

// The content a power cut would leave at `path` now (locked).
bool DurableContent(const std::wstring& key, std::string* out) {
  // A held snapshot wins; otherwise the file is unchanged since its last flush and the disk
  // content is what a power cut would keep.
  auto it = g_model.durable.find(key);
  if (it != g_model.durable.end()) {
    *out = it->second;
    return true;
  }
  return ReadPath(key, out);
}

// Leaves the plan, the tripped state and g_passed alone; each caller resets those itself.
void ResetModel() {
  g_tracking = false;
  g_model.handles.clear();
  g_model.durable.clear();
  g_model.changes.clear();
}

}  // namespace

void SetFault(FaultOp op, int nth, bool persistent) {
  FaultState& f = g_faults[op];
  f.tripped = false;
  f.persistent = persistent;
  // nth of 0 or below turns the operation's fault off.
  f.countdown = nth > 0 ? nth : 0;
}

void ClearFaults() {
  // Unlike SimulatePowerLoss this puts no file back; the recorded model is simply dropped.
  for (FaultState& f : g_faults) {
    f.countdown = 0;
    f.persistent = false;
    f.tripped = false;
  }
  std::lock_guard<std::mutex> g(g_model.lock);
  g_armed = false;
  g_model.plan = FaultPlan();
  g_model.tripped = false;
  g_replaceFailure = 0;
  g_passed = 0;
  ResetModel();
}

bool FaultHit(FaultOp op) {
  FaultState& f = g_faults[op];
  if (f.tripped.load(std::memory_order_relaxed)) return true;
  int n = f.countdown.load(std::memory_order_relaxed);
  // Each successful exchange takes one distinct count, so concurrent callers never share one. With
  // nth 3: 3 to 2 passes, 2 to 1 passes, 1 to 0 fails; later calls see 0 and pass unless
  // persistent set tripped.
  while (n > 0) {
    if (f.countdown.compare_exchange_weak(n, n - 1)) {
      if (n == 1) {
        if (f.persistent) f.tripped = true;
        return true;
      }
      return false;
    }
  }
  return false;
}

void ArmFault(const FaultPlan& plan) {
  std::lock_guard<std::mutex> g(g_model.lock);
  ResetModel();
  g_model.plan = plan;
  g_model.tripped = false;
  g_passed = 0;
  // Point 0 leaves Pass ignoring the plan, yet a power-loss action still turns on tracking.
  g_armed = plan.point > 0;
  g_tracking = plan.action == kFaultPowerLoss;
}

int FaultPointsPassed() { return g_passed.load(); }

void SetReplaceFailure(uint32_t code) { g_replaceFailure = code; }

void SimulatePowerLoss() {
  std::lock_guard<std::mutex> g(g_model.lock);
  // File contents first, at the paths the files have now; then the folder
  // changes backwards, which carry the files back to where they were.
  for (const auto& d : g_model.durable) WritePath(d.first, d.second);
  for (auto it = g_model.changes.rbegin(); it != g_model.changes.rend(); ++it) {
    const DirChange& c = *it;
    // All of the change's folders were synced, so it survives the power cut.
    if (c.dirs.empty()) continue;
    switch (c.kind) {
      case DirChange::kCreated: native::DeleteFile(c.to); break;
      case DirChange::kMoved:
        native::RenameFile(c.to, c.from);
        // Puts back the file the move replaced, under the name it had.
        if (c.hadOld) WritePath(c.to, c.old);
        break;
      case DirChange::kDeleted: WritePath(c.to, c.old); break;
    }
  }
  ResetModel();
  g_armed = false;
  g_model.plan = FaultPlan();
  g_model.tripped = false;
  g_passed = 0;
}

namespace fault {

bool Pass(FaultOp op) {
  // Counted before any check, so the plan's point indexes every save-path operation, including
  // those failing by SetFault; the per-operation countdown is consumed even when the plan decides
  // the outcome.
  int n = ++g_passed;
  bool perOp = FaultHit(op);
  if (g_armed.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> g(g_model.lock);
    const FaultPlan& p = g_model.plan;
    if (!g_model.tripped && n == p.point) {
      if (p.action == kFaultKill) native::KillProcess();
      // Power loss always reports ErrorIo; kFaultFail uses the plan's error, or disk full when it
      // is 0.
      uint32_t err = p.action == kFaultPowerLoss ? ErrorIo() : p.error ? p.error : ErrorDiskFull();
      // A non-persistent kFaultFail fails only this one operation.
      g_model.tripped = p.action == kFaultPowerLoss || p.persistent;
      g_model.tripError = err;
      SetLastError(err);
      return false;
    }
    if (g_model.tripped) {
      SetLastError(g_model.tripError);
      return false;
    }
  }
  if (perOp) {
    SetLastError(ErrorDiskFull());
    return false;
  }
  return true;
}

uint32_t OpenAccess(uint32_t access) {
  // Write handles get read access too, so BeforeWrite can read the old content back through the
  // handle.
  return g_tracking && (access & kAccessWrite) ? access | kAccessRead : access;
}

OpenNote BeforeOpen(const std::wstring& path, uint32_t disposition) {
  OpenNote note;
  if (!g_tracking) return note;
  std::lock_guard<std::mutex> g(g_model.lock);
  note.tracking = true;
  std::wstring key = Key(path);
  note.existed = PathExists(key);
  if (note.existed && (disposition == kCreateAlways || disposition == kTruncateExisting) &&
      !g_model.durable.count(key)) {
    std::string before;
    if (ReadPath(key, &before)) g_model.durable[key] = std::move(before);
  }
  return note;
}

void AfterOpen(const OpenNote& note, FileHandle h, const std::wstring& path, uint32_t disposition,
               uint32_t flags) {
  if (!note.tracking || !h) return;
  std::lock_guard<std::mutex> g(g_model.lock);
  std::wstring key = Key(path);
  g_model.handles[h] = std::make_pair(key, (flags & kFileWriteThrough) != 0);
  // Only a file that did not exist and a disposition that can create it, kOpenAlways included,
  // count as a creation.
  if (!note.existed && disposition != kOpenExisting && disposition != kTruncateExisting) {
    DirChange c{DirChange::kCreated, std::wstring(), key, false, std::string(), {FolderOf(key)}};
    g_model.changes.push_back(std::move(c));
  }
}

void BeforeWrite(FileHandle h) {
  if (!g_tracking) return;
  std::lock_guard<std::mutex> g(g_model.lock);
  auto it = g_model.handles.find(h);
  // Untracked handles, or files already holding a snapshot, need nothing.
  if (it == g_model.handles.end() || g_model.durable.count(it->second.first)) return;
  std::string before;
  // Reads through the handle first, falling back to a fresh open of the path.
  if (ReadAll(h, &before) || ReadPath(it->second.first, &before))
    g_model.durable[it->second.first] = std::move(before);
}

void AfterFlush(FileHandle h) {
  if (!g_tracking) return;
  std::lock_guard<std::mutex> g(g_model.lock);
  auto it = g_model.handles.find(h);
  // The disk content is now durable, so the snapshot is no longer needed.
  if (it != g_model.handles.end()) g_model.durable.erase(it->second.first);
}

void AfterClose(FileHandle h, bool flushed) {
  if (!g_tracking) return;
  std::lock_guard<std::mutex> g(g_model.lock);
  auto it = g_model.handles.find(h);
  if (it == g_model.handles.end()) return;
  // A failed or ordinary close keeps the snapshot, so a power cut still rolls the file back.
  if (flushed && it->second.second) g_model.durable.erase(it->second.first);
  g_model.handles.erase(it);
}

Move BeforeMove(const std::wstring& from, const std::wstring& to, bool toGoneFirst) {
  Move m;
  if (!g_tracking) return m;
  std::lock_guard<std::mutex> g(g_model.lock);
  m.tracking = true;
  m.from = Key(from);
  m.to = Key(to);
  // toGoneFirst means the target was already moved aside, leaving nothing for this move to
  // replace.
  if (!toGoneFirst && PathExists(m.to)) m.hadOld = DurableContent(m.to, &m.old);
  return m;
}

void AfterMove(Move&& m) {
  if (!m.tracking) return;
  std::lock_guard<std::mutex> g(g_model.lock);
  // The old target's snapshot is dropped, since its content now lives in the change record; a
  // pending snapshot of the source follows the file to its new name.
  g_model.durable.erase(m.to);
  auto it = g_model.durable.find(m.from);
  if (it != g_model.durable.end()) {
    g_model.durable[m.to] = std::move(it->second);
    g_model.durable.erase(m.from);
  }
  for (auto& h : g_model.handles)
    if (h.second.first == m.from) h.second.first = m.to;
  std::vector<std::wstring> dirs{FolderOf(m.from)};
  // A move between two folders is durable only once both have been synced.
  if (FolderOf(m.to) != dirs[0]) dirs.push_back(FolderOf(m.to));
  DirChange c{DirChange::kMoved, std::move(m.from), std::move(m.to), m.hadOld, std::move(m.old), std::move(dirs)};
  g_model.changes.push_back(std::move(c));
}

Move BeforeDelete(const std::wstring& path) {
  Move m;
  if (!g_tracking) return m;
  std::lock_guard<std::mutex> g(g_model.lock);
  m.tracking = true;
  m.to = Key(path);
  m.hadOld = DurableContent(m.to, &m.old);
  return m;
}

void AfterDelete(Move&& m) {
  // A file whose content could not be read is not recorded, as there would be nothing to write
  // back.
  if (!m.tracking || !m.hadOld) return;
  std::lock_guard<std::mutex> g(g_model.lock);
  g_model.durable.erase(m.to);
  std::wstring dir = FolderOf(m.to);
  DirChange c{DirChange::kDeleted, std::wstring(), std::move(m.to), true, std::move(m.old), {std::move(dir)}};
  g_model.changes.push_back(std::move(c));
}

void AfterSyncDirectory(const std::wstring& dir) {
  if (!g_tracking) return;
  std::lock_guard<std::mutex> g(g_model.lock);
  std::wstring key = FolderKey(dir);
  // Backwards so that erasing an entry does not skip the next one.
  for (DirChange& c : g_model.changes) {
    for (size_t i = c.dirs.size(); i-- > 0;)
      if (c.dirs[i] == key) c.dirs.erase(c.dirs.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

uint32_t ReplaceFailure() { return g_replaceFailure.load(); }

}  // namespace fault
}  // namespace platform
}  // namespace tessel
