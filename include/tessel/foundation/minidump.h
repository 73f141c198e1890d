// Crash dumps: turns an unhandled exception or a pure-virtual call into a dump
// file beside the application.
#ifndef TESSEL_FOUNDATION_MINIDUMP_H
#define TESSEL_FOUNDATION_MINIDUMP_H

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/seh.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

class TESSEL_API CMiniDumper {
 public:
  enum Options : uint32_t {
    kShowMessageBox = 1,  // tell the user where the dump went
    kLockFilter = 2,      // keep later callers from replacing the filter
  };
  enum Result { kOk = 0, kNoDbgHelp = -1, kOldDbgHelp = -2, kWriteFailed = -3 };

  // Null when an instance exists already. Installs the handlers.
  static CMiniDumper* CreateMiniDumper(const wchar_t* appName, const wchar_t* dumpDir,
                                       uint32_t options);
  static bool DestroyMiniDumper();
  static CMiniDumper* GetInstance();

  // An empty path is chosen as for a crash from the executable's directory
  // and base name.
  static int CreateMiniDump(EXCEPTION_POINTERS* info, const CString& dumpPath);
  static int CreateMiniDump();
  static void AddUserStreamInfo(uint32_t type, uint32_t size, const void* data);
  static void* SetMiniDumpParentHwnd(void* hwnd);
  static bool CheckDmpingCount();
  static void WaitForAllComplete();
  static void UpdateDmpCount(bool increment);
  static uint32_t GetMiniDmpType();
  static bool ReadMemory(const void* address, void* buffer, size_t size);
  static bool WriteMemory(void* address, const void* buffer, size_t size);

  // The process's crash filter and pure-call handler.
  static long TopLevelFilter(EXCEPTION_POINTERS* info);
  static void PurecallHandler();

  // "name(version)" and the dump directory (with trailing separator).
  static CString GetAppTitle();
  static CString GetDumpDirectory();
  // Every dump path chosen in this process.
  static std::vector<CString> GetDumpPaths();
  // Reserves a free name in the dump directory ("(n)" for a clash).
  static CString GetFreeDempSaveFile();

  virtual ~CMiniDumper();
  // Reaction to a crash; a host may derive and replace it.
  virtual int HappenUnhandledException(EXCEPTION_POINTERS* info, const CString& dumpPath);

 protected:
  CMiniDumper(const wchar_t* appName, const wchar_t* dumpDir, uint32_t options);
};

}  // namespace commkit
}  // namespace tessel

#endif
