// The process-wide background log writer behind CBLog.
#ifndef TESSEL_FOUNDATION_BKLOG_H
#define TESSEL_FOUNDATION_BKLOG_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tessel/foundation/log.h"
#include "tessel/foundation/thread.h"

namespace tessel {
namespace access {

class CBKLog : public CThreadImpl<CBKLog, CThreadT<1> > {
 public:
  CBKLog();
  virtual ~CBKLog();

  // Hands one line over; returns its sequence number (0 when dropped).
  uint64_t Append(CBLog::eLgType type, const std::wstring& text);
  // Waits until the line with this sequence number is written.
  bool WaitWritten(uint64_t seq, uint32_t timeoutMs);

  int Run();

  // The process-wide writer, created on first use.
  static CBKLog* Instance();
  static void Stop();

  // File helpers, shared with the cleaning and the tests.
  static const std::wstring& CategoryOf(CBLog::eLgType type);
  static void CleanOldFiles(const std::wstring& root);

 private:
  void WriteCategory(const std::wstring& category, const std::string& bytes);
  void* OpenCategoryFile(const std::wstring& category);

  volatile int m_running;
  std::unordered_map<std::wstring, void*> m_files;          // worker only
  // UTF-16LE bytes of the lines handed over, per category: built by the
  // callers outside the lock, so the worker only writes.
  std::unordered_map<std::wstring, std::string> m_pending;  // under m_cs
  std::unordered_map<std::wstring, int> m_repeat;            // under m_cs
  std::mutex m_cs;
  std::condition_variable m_written;
  uint64_t m_nextSeq;      // under m_cs
  uint64_t m_writtenSeq;   // under m_cs: every line up to it is written
  std::wstring m_root;
};

}  // namespace access
}  // namespace tessel

#endif
