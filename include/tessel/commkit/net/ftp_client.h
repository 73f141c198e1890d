// A small FTP client: login with a session check before every operation,
// directory listing, upload, size query, whole, chunked (with progress and
// cancellation) and resumed downloads. It speaks the protocol itself over TCP
// (passive mode), so both targets behave alike; the operation names and the
// handles it gives out follow the WinINet functions hosts know.
//
// One client serves one thread at a time.
#ifndef TESSEL_COMMKIT_NET_FTP_CLIENT_H
#define TESSEL_COMMKIT_NET_FTP_CLIENT_H

#include <cstdint>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

// Values of the WinINet flags the operations take.
enum : uint32_t {
  FTP_TRANSFER_TYPE_ASCII = 0x1,
  FTP_TRANSFER_TYPE_BINARY = 0x2,
  FTP_GENERIC_READ = 0x80000000u,   // OpenFile access
  FTP_FILE_ATTRIBUTE_DIRECTORY = 0x10,
  FTP_FILE_ATTRIBUTE_NORMAL = 0x80,
};

struct FTP_FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

// One listed entry: the fields and layout of WIN32_FIND_DATAW. Times are
// 100-nanosecond units since 1601 as the server gives them (zero when it
// gives none); names longer than the field are cut.
struct FTP_FIND_DATAW {
  uint32_t dwFileAttributes;
  FTP_FILETIME ftCreationTime;
  FTP_FILETIME ftLastAccessTime;
  FTP_FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  wchar_t cFileName[260];
  wchar_t cAlternateFileName[14];
};

struct FTPSERVERINFO {
  CString strServer;
  uint16_t nPort;
  CString strUser;
  CString strPassword;
};

// Progress observer of a chunked download; the defaults do nothing and go on.
class TESSEL_API CSimpleFtpNotify {
 public:
  // kind 1: a download.
  virtual void OnBeginProcess(int kind, CString remote, CString local, int64_t total);
  // Returning 0 cancels the download.
  virtual int OnProcess(int64_t done, int64_t total);
  virtual void OnEndProcess();
  virtual void OnError(CString text);
};

class TESSEL_API CSimpleFtpClient {
 public:
  CSimpleFtpClient();
  virtual ~CSimpleFtpClient();
  CSimpleFtpClient(const CSimpleFtpClient&) = delete;
  CSimpleFtpClient& operator=(const CSimpleFtpClient&) = delete;

  // Prepares the client (access type and proxy are kept; connections are
  // always direct). 0 with the error text on failure.
  int InitializeFtp(const CString& agent = CString(), uint32_t accessType = 0, const CString& proxy = CString(),
                    const CString& proxyBypass = CString(), uint32_t flags = 0);
  // Connects and logs in (an empty user logs in as "anonymous"). 1 on success.
  int LoginServer(const CString& server, uint16_t port = 21, const CString& user = CString(),
                  const CString& password = CString(), uint32_t flags = 0, uintptr_t context = 0);
  void LogoutServer();
  int IsLogin();
  FTPSERVERINFO GetFtpInfo() const;
  CString GetLastError() const { return m_strLastError; }
  // The server's last reply, all its lines.
  CString GetLastResponseInfo() const;

  // Time limits of later logins: connecting, and each wait for a reply or data.
  void SetTimeouts(uint32_t connectMs, uint32_t transferMs);

  int GetCurrentDirectoryW(CString& directory);
  int SetCurrentDirectoryW(const CString& directory);
  int CreateDirectoryW(const CString& directory);
  int RemoveDirectoryW(const CString& directory);
  int RenameFile(const CString& oldName, const CString& newName);
  int DeleteFileW(const CString& name);
  int PutFile(const CString& local, const CString& remote, uint32_t flags = FTP_TRANSFER_TYPE_BINARY,
              uintptr_t context = 0);
  // The whole file at once.
  int GetFile(const CString& remote, const CString& local, int failIfExists = 1,
              uint32_t attributes = FTP_FILE_ATTRIBUTE_NORMAL, uint32_t flags = FTP_TRANSFER_TYPE_BINARY,
              uintptr_t context = 0);
  // In chunks of 102400 bytes with progress; a null notifier uses the client's own.
  int GetFile(const CString& remote, const CString& local, CSimpleFtpNotify* notify, int failIfExists = 1,
              uint32_t flags = FTP_TRANSFER_TYPE_BINARY, uintptr_t context = 0);

  // Directory search. The pattern's last part may hold "*" and "?", matched
  // here as Windows matches them ("*.*" takes every name).
  void* FindFirstFileW(const CString& pattern, FTP_FIND_DATAW* findData, uint32_t flags = 0, uintptr_t context = 0);
  int FindNextFileW(void* search, FTP_FIND_DATAW* findData);
  // Closes a search or an opened remote file.
  int FindClose(void* handle);
  int ReadDirectory(const CString& directory, std::vector<FTP_FIND_DATAW>& entries, uint32_t flags = 0,
                    uintptr_t context = 0);

  bool GetFileSize(const CString& remote, int64_t& size);
  int GetFileSize(void* remoteFile, int64_t& size);
  // Opens a remote file for reading, from the offset on when it is not 0.
  void* OpenFile(const CString& remote, uint64_t offset = 0, uint32_t access = FTP_GENERIC_READ,
                 uint32_t flags = FTP_TRANSFER_TYPE_BINARY, uintptr_t context = 0);
  int DownloadFile(void* remoteFile, void* buffer, uint32_t size, uint32_t& read);
  // Closes an opened remote file (the same as FindClose).
  int CloseFile(void* remoteFile);
  int CheckIfPauseResumeSupported();

 protected:
  // Sends NOOP; without an answer the session is given up.
  int CheckIsLogin(bool setError = true);

 private:
  int Fail(const CString& text);
  int FailFromSession();
  void DropSession();

  void* m_hConnect;
  void* m_hInternet;
  CString m_strServer;
  uint16_t m_nPort;
  CString m_strUser;
  CString m_strPassword;
  CString m_strLastError;
  CSimpleFtpNotify m_defaultNotify;
  uint32_t m_nConnectTimeout;
  uint32_t m_nTransferTimeout;
  CString m_strLastResponse;  // kept when the session goes
};

}  // namespace commkit
}  // namespace tessel

#endif
