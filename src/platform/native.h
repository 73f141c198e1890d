// The per-side halves of the services that the shared files of the layer
// wrap (fault points, power-loss bookkeeping). Private to the layer.
#ifndef TESSEL_PLATFORM_NATIVE_H
#define TESSEL_PLATFORM_NATIVE_H

#include <string>

#include "platform/platform.h"

namespace tessel {
namespace platform {
namespace native {

FileHandle OpenFile(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags);
bool CloseFile(FileHandle h);
bool WriteFile(FileHandle h, const void* buf, uint32_t size, uint32_t* written);
bool FlushFile(FileHandle h);
bool SetEndOfFile(FileHandle h);
bool DeleteFile(const std::wstring& path);
bool RenameFile(const std::wstring& from, const std::wstring& to);
bool ReplaceFile(const std::wstring& target, const std::wstring& replacement, const std::wstring& backup);
bool SyncDirectory(const std::wstring& dir);
// The whole-file mapping of a file that is not empty.
bool MapFile(FileHandle h, uint64_t size, Mapping* m);

// The side's values behind ErrorDiskFull() and its neighbours.
struct ErrorCodes {
  uint32_t diskFull, shareViolation, fileNotFound, io, accessDenied;
};
extern const ErrorCodes kErrorCodes;

// Ends this process at once, as a crash or kill would (exit code 137).
[[noreturn]] void KillProcess();

}  // namespace native

namespace fault {

// Counts one save-path operation and applies SetFault and the armed plan.
// False when the operation is to fail (LastError set); does not return when
// the plan ends the process here.
bool Pass(FaultOp op);

// Power-loss bookkeeping: each does nothing unless a power-loss plan is armed.
uint32_t OpenAccess(uint32_t access);  // adds read access so a snapshot can be read back
struct OpenNote {
  bool tracking = false;
  bool existed = false;
};
OpenNote BeforeOpen(const std::wstring& path, uint32_t disposition);
void AfterOpen(const OpenNote& note, FileHandle h, const std::wstring& path, uint32_t disposition,
               uint32_t flags);
void BeforeWrite(FileHandle h);  // also before SetEndOfFile
void AfterFlush(FileHandle h);
void AfterClose(FileHandle h, bool flushed);

// A rename as the model sees it; ReplaceFile is one or two of them.
struct Move {
  bool tracking = false;
  std::wstring from, to;
  bool hadOld = false;  // `to` existed and the move replaced it
  std::string old;      // its durable content
};
Move BeforeMove(const std::wstring& from, const std::wstring& to, bool toGoneFirst);
void AfterMove(Move&& m);
Move BeforeDelete(const std::wstring& path);
void AfterDelete(Move&& m);
void AfterSyncDirectory(const std::wstring& dir);
uint32_t ReplaceFailure();

}  // namespace fault
}  // namespace platform
}  // namespace tessel

#endif
