/*
 * Wraps one `ftp::Session` in a handle-based client API. `InitializeFtp` keeps its arguments in an
 * `Internet` record behind `m_hInternet`. `LoginServer` builds a `Connection` that owns the
 * session and puts it in `m_hConnect`. Nearly every later call first runs `CheckIsLogin`, which
 * probes with NOOP and throws away a dead session. The handles given out by `OpenFile` and
 * `FindFirstFileW` are addresses of objects owned by the `Connection`; they are found by address
 * and released through `FindClose`. Failures return 0 or null and leave their text in
 * `m_strLastError`, while `GetLastResponseInfo` reports the server's last reply, either live or as
 * saved when the session was closed.
 */
#include "tessel/commkit/net/ftp_client.h"

#include <algorithm>
#include <memory>

#include "commkit/net/ftp_reply.h"
#include "commkit/net/ftp_session.h"
#include "platform/platform.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace commkit {

namespace {

// Texts stored in `m_strLastError` by the calls below; the notifying `GetFile` also passes them to
// `OnError`.
const wchar_t kNotLoggedIn[] = L"未登陆服务器";
const wchar_t kNotInitialised[] = L"FTP未初始化或初始化错误,请先调用InitializeFtp方法";
const wchar_t kOpenRemoteFailed[] = L"打开远程文件失败";
const wchar_t kLocalExists[] = L"本地文件已存在";
const wchar_t kCreateLocalFailed[] = L"创建并打开本地文件失败";
const wchar_t kCancelled[] = L"用户取消下载";

// Size of each `Session::Read` in `DownloadFile` and the notifying `GetFile`; a read that returns
// less than this is taken as the end of the data.
const uint32_t kChunk = 102400;

// Checked only where `wchar_t` is 2 bytes; entries are copied whole into the caller's structs, so
// the layout must match there.
static_assert(sizeof(wchar_t) != 2 || sizeof(FTP_FIND_DATAW) == 592, "the layout of WIN32_FIND_DATAW");

// What InitializeFtp opens.
struct Internet {
  // Only the record's existence matters to the code shown: `LoginServer` refuses to run while
  // `m_hInternet` is null.
  CString agent;
  uint32_t accessType;
  CString proxy, proxyBypass;
  uint32_t flags;
};

// One download opened by `OpenRemote`. `size` is valid only when `sizeKnown` is set. `atEnd`
// records that a read came back short, and `FindClose` passes it to `CloseTransfer` as whether the
// transfer completed.
struct RemoteFile {
  int64_t size = 0;
  bool sizeKnown = false;
  bool atEnd = false;
};

// The whole match list of one `FindFirstFileW`, fetched at once; `next` starts at 1 because
// `FindFirstFileW` itself returns entry 0.
struct Search {
  std::vector<FTP_FIND_DATAW> entries;
  size_t next = 0;
};

// What LoginServer opens: the session and the handles given out on it.
struct Connection {
  std::unique_ptr<ftp::Session> session;
  std::vector<std::unique_ptr<RemoteFile>> files;
  std::vector<std::unique_ptr<Search>> searches;

  // Handles are checked by a linear scan of owned pointers, so a closed, stale or foreign handle
  // yields null and is never dereferenced.
  RemoteFile* File(void* h) {
    for (auto& f : files)
      if (f.get() == h) return f.get();
    return nullptr;
  }
  Search* FindSearch(void* h) {
    for (auto& s : searches)
      if (s.get() == h) return s.get();
    return nullptr;
  }
};

// `m_hConnect` is either null or a `Connection` made by `LoginServer`; null maps to null.
Connection* Conn(void* h) { return static_cast<Connection*>(h); }

// Command arguments go out as UTF-8.
std::string Wire(const CString& s) { return ToUtf8(s); }

// Only the low two bits are examined: ASCII mode when they equal `FTP_TRANSFER_TYPE_ASCII`, and
// binary ('I') for everything else, including 0.
char TypeOf(uint32_t flags) { return (flags & 3) == FTP_TRANSFER_TYPE_ASCII ? 'A' : 'I'; }

// Closes the local file however the download ends.
struct LocalFile {
  platform::FileHandle h = nullptr;
  ~LocalFile() { Close(); }
  // A null handle counts as success and `h` is cleared, so an explicit `Close` followed by the
  // destructor closes only once.
  bool Close() {
    bool ok = !h || platform::CloseFile(h);
    h = nullptr;
    return ok;
  }
};

// Loops because one write may take only part of the data. For example, with n=1000 and a first
// write of 600, the next call gets the remaining 400. A write of zero bytes counts as failure, so
// the loop cannot spin.
bool WriteAll(platform::FileHandle h, const uint8_t* p, uint32_t n) {
  while (n > 0) {
    uint32_t written = 0;
    if (!platform::WriteFile(h, p, n, &written) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

// Callers capture this before calling `CloseTransfer`, so the reported text belongs to the failed
// file operation.
CString SystemText() { return platform::ErrorText(platform::LastError()); }

// The listing of a path: the machine form first, the "ls" form where the
// server does not know it.
bool List(ftp::Session& s, const std::string& path, std::vector<ftp::ListEntry>* out) {
  // An empty path lists the current directory; otherwise a space and the path are appended, as in
  // "MLSD /pub".
  std::string suffix = path.empty() ? std::string() : " " + path;
  std::string data;
  if (s.ReadListing("MLSD" + suffix, &data)) {
    *out = ftp::ParseMlsd(data);
    return true;
  }
  // The LIST fallback runs only when the session is still alive, the failure was a server reply,
  // and the code is 500, 501, 502 or 504. Any network failure or other refusal, such as 550, is
  // returned as a failure.
  int code = s.reply().code;
  if (!s.alive() || s.errorCode() != ftp::kErrorServer || (code != 500 && code != 501 && code != 502 && code != 504))
    return false;
  if (!s.ReadListing("LIST" + suffix, &data)) return false;
  *out = ftp::ParseList(data, platform::GetLocalTime().year);
  return true;
}

// The entries a pattern names. Wildcards are matched here, not by the
// server: many refuse them, and a Unix server's "*.*" misses names without a dot.
bool Find(ftp::Session& s, const CString& pattern, std::vector<FTP_FIND_DATAW>* out) {
  size_t slash = pattern.find_last_of(L'/');
  CString dir = slash == CString::npos ? CString() : pattern.substr(0, slash == 0 ? 1 : slash);
  CString name = slash == CString::npos ? pattern : pattern.substr(slash + 1);
  bool wild = name.find_first_of(L"*?") != CString::npos;
  std::vector<ftp::ListEntry> entries;
  // A wildcard lists the directory and filters it here; a plain pattern lists that path as given,
  // and every entry returned is kept.
  if (!List(s, Wire(wild ? dir : pattern), &entries)) return false;
  for (const ftp::ListEntry& e : entries) {
    if (wild && !ftp::WildcardMatch(name, FromUtf8(e.name))) continue;
    FTP_FIND_DATAW fd;
    ftp::ToFindData(e, &fd);
    out->push_back(fd);
  }
  return true;
}

// Opens a remote file for reading on the session and registers its handle.
RemoteFile* OpenRemote(Connection& c, const std::string& name, uint64_t offset, uint32_t flags) {
  // The new `RemoteFile` is registered only after the transfer opens; on any failure the
  // `unique_ptr` frees it and nothing is left in `files`.
  ftp::Session& s = *c.session;
  std::unique_ptr<RemoteFile> f(new RemoteFile);
  // The size, for GetFileSize on the handle; asked in binary mode, where
  // servers answer it.
  if (s.SetType('I') && s.Command("SIZE " + name)) f->sizeKnown = ftp::ParseSizeReply(s.reply(), &f->size);
  bool ok;
  // From the start, the mode follows `flags`; a resumed download always goes in binary mode,
  // whatever `flags` says.
  if (offset == 0) {
    ok = s.alive() && s.SetType(TypeOf(flags)) && s.OpenTransfer({"RETR " + name});
  } else {
    // One command at a time: a RETR after a refused REST would send the file
    // from its start into a resumed download.
    ok = s.alive() && s.OpenTransfer({"TYPE I", "REST " + std::to_string(static_cast<int64_t>(offset)), "RETR " + name});
  }
  if (!ok) return nullptr;
  // The returned pointer stays valid until `FindClose` erases it or the `Connection` is deleted.
  c.files.push_back(std::move(f));
  return c.files.back().get();
}

}  // namespace

// ------------------------------------------------------------------ notifier

void CSimpleFtpNotify::OnBeginProcess(int, CString, CString, int64_t) {}
// Returning 1 lets the notifying `GetFile` go on; a notifier that returns 0 cancels the download.
int CSimpleFtpNotify::OnProcess(int64_t, int64_t) { return 1; }
void CSimpleFtpNotify::OnEndProcess() {}
void CSimpleFtpNotify::OnError(CString) {}

// ------------------------------------------------------------------ client

CSimpleFtpClient::CSimpleFtpClient()
    : m_hConnect(nullptr), m_hInternet(nullptr), m_nPort(21), m_nConnectTimeout(30000), m_nTransferTimeout(60000) {}

// Sends QUIT if connected, then frees the `InitializeFtp` record.
CSimpleFtpClient::~CSimpleFtpClient() {
  LogoutServer();
  delete static_cast<Internet*>(m_hInternet);
}

// Always returns 0, so int-returning callers can `return Fail(...)`; bool and pointer callers
// convert the result.
int CSimpleFtpClient::Fail(const CString& text) {
  m_strLastError = text;
  return 0;
}

// Valid only while `m_hConnect` holds a `Connection`; every caller has passed `CheckIsLogin` or
// looked the connection up first.
int CSimpleFtpClient::FailFromSession() { return Fail(Conn(m_hConnect)->session->errorText()); }

// Unlike `LogoutServer`, this sends no QUIT and also deletes the `Internet` record, so
// `InitializeFtp` must be called again before the next `LoginServer`. The reply text is saved
// first so that `GetLastResponseInfo` still has it.
void CSimpleFtpClient::DropSession() {
  // The handles are closed rather than forgotten: nothing of them stays behind.
  if (Connection* c = Conn(m_hConnect)) m_strLastResponse = FromUtf8(c->session->reply().text);
  delete Conn(m_hConnect);
  delete static_cast<Internet*>(m_hInternet);
  m_hConnect = nullptr;
  m_hInternet = nullptr;
}

// A zero is raised to 1 ms, so zero never reaches `ftp::Options`.
void CSimpleFtpClient::SetTimeouts(uint32_t connectMs, uint32_t transferMs) {
  m_nConnectTimeout = connectMs ? connectMs : 1;
  m_nTransferTimeout = transferMs ? transferMs : 1;
}

int CSimpleFtpClient::InitializeFtp(const CString& agent, uint32_t accessType, const CString& proxy,
                                    const CString& proxyBypass, uint32_t flags) {
  // The new record is built before the old one is deleted; repeated calls replace the settings,
  // and the call always returns 1.
  Internet* i = new Internet{agent, accessType, proxy, proxyBypass, flags};
  delete static_cast<Internet*>(m_hInternet);
  m_hInternet = i;
  return 1;
}

int CSimpleFtpClient::LoginServer(const CString& server, uint16_t port, const CString& user, const CString& password,
                                  uint32_t, uintptr_t) {
  if (!m_hInternet) return Fail(kNotInitialised);
  // Every string sent on the control connection is checked with `SafeArgument` first; a rejected
  // one is reported as an invalid parameter and nothing is sent.
  if (!ftp::SafeArgument(server) || !ftp::SafeArgument(user) || !ftp::SafeArgument(password))
    return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  ftp::Options options;
  options.connectTimeoutMs = m_nConnectTimeout;
  options.timeoutMs = m_nTransferTimeout;
  // The new connection is built to one side. The previous session stays in place until this login
  // succeeds, so a failed login leaves it untouched.
  std::unique_ptr<Connection> c(new Connection);
  c->session.reset(new ftp::Session(options));
  // An empty user logs in as "anonymous". The password "anonymous@" is used only when both user
  // and password are empty; an empty user with a password sends that password.
  std::string u = user.empty() ? std::string("anonymous") : Wire(user);
  std::string p = user.empty() && password.empty() ? std::string("anonymous@") : Wire(password);
  if (!c->session->Login(Wire(server), port ? port : 21, u, p)) {
    // The failed connection is discarded here, so its last reply is kept for
    // `GetLastResponseInfo`.
    m_strLastResponse = FromUtf8(c->session->reply().text);
    return Fail(c->session->errorText());
  }
  // The old session is quit only now, after the new login has succeeded.
  LogoutServer();
  m_hConnect = c.release();
  m_strServer = server;
  // The port is stored as given, so a 0 is reported by `GetFtpInfo` even though the connection
  // used 21.
  m_nPort = port;
  m_strUser = user;
  m_strPassword = password;
  return 1;
}

// The QUIT result is ignored. `m_hInternet` is kept, so `LoginServer` may follow directly.
void CSimpleFtpClient::LogoutServer() {
  Connection* c = Conn(m_hConnect);
  if (!c) return;
  c->session->Quit();
  m_strLastResponse = FromUtf8(c->session->reply().text);
  delete c;
  m_hConnect = nullptr;
}

// Costs a NOOP round trip on each call. A dead connection or a non-2xx answer drops the session
// together with the `Internet` record (see `DropSession`).
int CSimpleFtpClient::CheckIsLogin(bool setError) {
  Connection* c = Conn(m_hConnect);
  if (c) {
    ftp::Session& s = *c->session;
    // Mid-transfer the session is plainly there; the operation itself will
    // be refused as one in progress.
    if (s.transferring()) return 1;
    if (s.alive() && s.Expect("NOOP", '2')) return 1;
    DropSession();
  }
  if (setError) m_strLastError = kNotLoggedIn;
  return 0;
}

// Like `CheckIsLogin`, but leaves `m_strLastError` untouched.
int CSimpleFtpClient::IsLogin() { return CheckIsLogin(false); }

// Returns the values of the last successful login; logging out does not clear them.
FTPSERVERINFO CSimpleFtpClient::GetFtpInfo() const {
  FTPSERVERINFO info;
  info.strServer = m_strServer;
  info.nPort = m_nPort;
  info.strUser = m_strUser;
  info.strPassword = m_strPassword;
  return info;
}

CString CSimpleFtpClient::GetLastResponseInfo() const {
  if (Connection* c = Conn(m_hConnect)) return FromUtf8(c->session->reply().text);
  return m_strLastResponse;
}

int CSimpleFtpClient::GetCurrentDirectoryW(CString& directory) {
  if (!CheckIsLogin()) return 0;
  ftp::Session& s = *Conn(m_hConnect)->session;
  std::string dir;
  // PWD must answer 2xx, and the path is taken from the quoted part of the reply; an unparsable
  // reply is marked as a bad response so that `FailFromSession` reports it.
  if (!s.Expect("PWD", '2')) return FailFromSession();
  if (!ftp::ParsePwdReply(s.reply().text, &dir)) {
    s.SetError(ftp::kErrorBadResponse);
    return FailFromSession();
  }
  directory = FromUtf8(dir);
  return 1;
}

int CSimpleFtpClient::SetCurrentDirectoryW(const CString& directory) {
  if (!CheckIsLogin()) return 0;
  if (!ftp::SafeArgument(directory)) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  // CWD, MKD, RMD and DELE below all succeed only on a 2xx reply; otherwise the session's error
  // text is reported.
  return Conn(m_hConnect)->session->Expect("CWD " + Wire(directory), '2') ? 1 : FailFromSession();
}

int CSimpleFtpClient::CreateDirectoryW(const CString& directory) {
  if (!CheckIsLogin()) return 0;
  if (!ftp::SafeArgument(directory)) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  return Conn(m_hConnect)->session->Expect("MKD " + Wire(directory), '2') ? 1 : FailFromSession();
}

int CSimpleFtpClient::RemoveDirectoryW(const CString& directory) {
  if (!CheckIsLogin()) return 0;
  if (!ftp::SafeArgument(directory)) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  return Conn(m_hConnect)->session->Expect("RMD " + Wire(directory), '2') ? 1 : FailFromSession();
}

int CSimpleFtpClient::RenameFile(const CString& oldName, const CString& newName) {
  if (!CheckIsLogin()) return 0;
  if (!ftp::SafeArgument(oldName) || !ftp::SafeArgument(newName))
    return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  ftp::Session& s = *Conn(m_hConnect)->session;
  // RNFR must get the intermediate 3xx reply; the `&&` keeps RNTO from being sent after a refused
  // RNFR.
  return s.Expect("RNFR " + Wire(oldName), '3') && s.Expect("RNTO " + Wire(newName), '2') ? 1 : FailFromSession();
}

int CSimpleFtpClient::DeleteFileW(const CString& name) {
  if (!CheckIsLogin()) return 0;
  if (!ftp::SafeArgument(name)) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  return Conn(m_hConnect)->session->Expect("DELE " + Wire(name), '2') ? 1 : FailFromSession();
}

int CSimpleFtpClient::PutFile(const CString& local, const CString& remote, uint32_t flags, uintptr_t) {
  if (!CheckIsLogin()) return 0;
  if (!ftp::SafeArgument(remote)) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  LocalFile in;
  // The local file is opened before anything goes to the server, so a missing local file costs no
  // server traffic.
  in.h = platform::OpenFile(local, platform::kAccessRead, platform::kShareRead, platform::kOpenExisting);
  if (!in.h) return Fail(SystemText());
  ftp::Session& s = *Conn(m_hConnect)->session;
  if (!s.SetType(TypeOf(flags)) || !s.OpenTransfer({"STOR " + Wire(remote)})) return FailFromSession();
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    uint32_t n = 0;
    if (!platform::ReadFile(in.h, buf.data(), static_cast<uint32_t>(buf.size()), &n)) {
      CString text = SystemText();
      // `CloseTransfer(false)` marks the upload as not complete; the captured local error is what
      // gets reported.
      s.CloseTransfer(false);
      return Fail(text);
    }
    // A read of 0 bytes is the end of the local file.
    if (n == 0) break;
    if (!s.Write(buf.data(), n)) {
      CString text = s.errorText();
      s.CloseTransfer(false);
      return Fail(text);
    }
  }
  // Success depends on the server's final answer after the data has been sent.
  return s.CloseTransfer(true) ? 1 : FailFromSession();
}

int CSimpleFtpClient::GetFile(const CString& remote, const CString& local, int failIfExists, uint32_t attributes,
                              uint32_t flags, uintptr_t) {
  if (!CheckIsLogin()) return 0;
  if (!ftp::SafeArgument(remote)) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  LocalFile out;
  ftp::Session& s = *Conn(m_hConnect)->session;
  if (failIfExists && platform::PathExists(local)) {
    // Let the system say why (the file exists).
    out.h = platform::OpenFile(local, platform::kAccessWrite, platform::kShareNone, platform::kCreateNew);
    if (!out.h) return Fail(SystemText());
  }
  // The remote file first, so that a missing one leaves no empty local file.
  if (!s.SetType(TypeOf(flags)) || !s.OpenTransfer({"RETR " + Wire(remote)})) return FailFromSession();
  if (!out.h)
    out.h = platform::OpenFile(local, platform::kAccessWrite, platform::kShareNone,
                               failIfExists ? platform::kCreateNew : platform::kCreateAlways);
  if (!out.h) {
    CString text = SystemText();
    s.CloseTransfer(false);
    return Fail(text);
  }
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    int64_t n = s.Read(buf.data(), buf.size());
    if (n < 0) {
      CString text = s.errorText();
      s.CloseTransfer(false);
      return Fail(text);
    }
    if (n > 0 && !WriteAll(out.h, buf.data(), static_cast<uint32_t>(n))) {
      CString text = SystemText();
      s.CloseTransfer(false);
      return Fail(text);
    }
    // The loop stops on a read that does not fill the buffer; a file that ends exactly on a 256
    // KiB boundary takes one more read, which returns 0.
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  if (!out.Close()) {
    CString text = SystemText();
    s.CloseTransfer(true);
    return Fail(text);
  }
  if (!s.CloseTransfer(true)) return FailFromSession();
  // Only the read-only bit of `attributes` is applied, after the local file has been closed.
  if (attributes & 1) platform::SetReadOnly(local, true);  // FILE_ATTRIBUTE_READONLY
  return 1;
}

void* CSimpleFtpClient::FindFirstFileW(const CString& pattern, FTP_FIND_DATAW* findData, uint32_t, uintptr_t) {
  if (!CheckIsLogin()) return nullptr;
  if (!ftp::SafeArgument(pattern)) {
    Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
    return nullptr;
  }
  Connection* c = Conn(m_hConnect);
  std::unique_ptr<Search> search(new Search);
  // The full listing is fetched now; `FindNextFileW` then works from the cached entries without
  // server traffic.
  if (!Find(*c->session, pattern, &search->entries)) {
    FailFromSession();
    return nullptr;
  }
  // No match returns null with the no-more-files text and registers no handle.
  if (search->entries.empty()) {
    Fail(ftp::ErrorMessage(ftp::kErrorNoMoreFiles));
    return nullptr;
  }
  if (findData) *findData = search->entries[0];
  search->next = 1;
  // The handle is the `Search` address, valid until `FindClose` or the end of the session.
  c->searches.push_back(std::move(search));
  return c->searches.back().get();
}

int CSimpleFtpClient::FindNextFileW(void* handle, FTP_FIND_DATAW* findData) {
  Connection* c = Conn(m_hConnect);
  // No login probe here: only the cached entries of a registered search are used.
  Search* search = c ? c->FindSearch(handle) : nullptr;
  if (!search) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  if (search->next >= search->entries.size()) return Fail(ftp::ErrorMessage(ftp::kErrorNoMoreFiles));
  if (findData) *findData = search->entries[search->next];
  ++search->next;
  return 1;
}

// Closes either kind of handle, searches first and then remote files. A file's entry is erased
// before `CloseTransfer`, so the handle is gone even when closing fails; its `atEnd` tells the
// session whether the transfer completed.
int CSimpleFtpClient::FindClose(void* handle) {
  Connection* c = Conn(m_hConnect);
  if (!c || !handle) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  for (size_t i = 0; i < c->searches.size(); ++i) {
    if (c->searches[i].get() == handle) {
      c->searches.erase(c->searches.begin() + static_cast<std::ptrdiff_t>(i));
      return 1;
    }
  }
  for (size_t i = 0; i < c->files.size(); ++i) {
    if (c->files[i].get() == handle) {
      bool complete = c->files[i]->atEnd;
      c->files.erase(c->files.begin() + static_cast<std::ptrdiff_t>(i));
      return c->session->CloseTransfer(complete) ? 1 : FailFromSession();
    }
  }
  return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
}

int CSimpleFtpClient::CloseFile(void* remoteFile) { return FindClose(remoteFile); }

int CSimpleFtpClient::ReadDirectory(const CString& directory, std::vector<FTP_FIND_DATAW>& entries, uint32_t,
                                    uintptr_t) {
  if (!CheckIsLogin()) return 0;
  CString pattern = directory;
  if (pattern.empty() || pattern.back() != L'/') pattern += L'/';
  pattern += L"*.*";
  if (!ftp::SafeArgument(pattern)) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  return Find(*Conn(m_hConnect)->session, pattern, &entries) ? 1 : FailFromSession();
}

bool CSimpleFtpClient::GetFileSize(const CString& remote, int64_t& size) {
  if (!CheckIsLogin()) return false;
  if (!ftp::SafeArgument(remote)) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter)) != 0;
  ftp::Session& s = *Conn(m_hConnect)->session;
  // Many servers answer SIZE only in binary mode.
  if (!s.SetType('I') || !s.Command("SIZE " + Wire(remote))) return FailFromSession() != 0;
  // A reply that is not 213, or a malformed one, puts the server's reply text in `m_strLastError`.
  if (!ftp::ParseSizeReply(s.reply(), &size)) return Fail(FromUtf8(s.reply().text)) != 0;
  return true;
}

int CSimpleFtpClient::GetFileSize(void* remoteFile, int64_t& size) {
  Connection* c = Conn(m_hConnect);
  RemoteFile* f = c && remoteFile ? c->File(remoteFile) : nullptr;
  // The size comes from the SIZE query made at open time; when it was unknown, this call fails
  // with the open-failure text.
  if (!f || !f->sizeKnown) return Fail(kOpenRemoteFailed);
  size = f->size;
  return 1;
}

void* CSimpleFtpClient::OpenFile(const CString& remote, uint64_t offset, uint32_t access, uint32_t flags, uintptr_t) {
  if (!CheckIsLogin()) return nullptr;
  RemoteFile* f = nullptr;
  // Only read access is supported; without `FTP_GENERIC_READ`, nothing is sent to the server.
  if (!ftp::SafeArgument(remote) || !(access & FTP_GENERIC_READ) ||
      !(f = OpenRemote(*Conn(m_hConnect), Wire(remote), offset, flags))) {
    Fail(kOpenRemoteFailed);
    return nullptr;
  }
  return f;
}

int CSimpleFtpClient::DownloadFile(void* remoteFile, void* buffer, uint32_t size, uint32_t& read) {
  read = 0;
  Connection* c = Conn(m_hConnect);
  RemoteFile* f = c && remoteFile ? c->File(remoteFile) : nullptr;
  if (!f) return Fail(kOpenRemoteFailed);
  if (!buffer && size) return Fail(ftp::ErrorMessage(ftp::kErrorInvalidParameter));
  uint8_t* p = static_cast<uint8_t*>(buffer);
  // Reads in `kChunk` pieces until `size` bytes arrive or a piece comes back short, which marks
  // the end. For example, size=250000 takes 102400, 102400 and 45200. At the end, `read` can be 0
  // and the call still returns 1.
  while (read < size) {
    uint32_t want = std::min(kChunk, size - read);
    int64_t n = c->session->Read(p + read, want);
    if (n < 0) return FailFromSession();
    read += static_cast<uint32_t>(n);
    if (n < want) {
      f->atEnd = true;
      break;
    }
  }
  return 1;
}

int CSimpleFtpClient::CheckIfPauseResumeSupported() {
  if (!CheckIsLogin()) return 0;
  ftp::Session& s = *Conn(m_hConnect)->session;
  // Servers refuse REST in ASCII mode, whatever they support.
  if (!s.SetType('I') || !s.Command("REST 0")) return FailFromSession();
  // Succeeds only if "350" appears anywhere in the reply text; otherwise it returns 0 without
  // setting error text.
  return s.reply().text.find("350") != std::string::npos ? 1 : 0;
}

int CSimpleFtpClient::GetFile(const CString& remote, const CString& local, CSimpleFtpNotify* notify, int failIfExists,
                              uint32_t flags, uintptr_t) {
  // A null `notify` falls back to the member default, which never cancels.
  if (!notify) notify = &m_defaultNotify;
  if (!CheckIsLogin()) return 0;
  if (failIfExists && platform::PathExists(local)) return Fail(kLocalExists);
  LocalFile out;
  // Unlike the other `GetFile`, the local file is created before the remote file is opened.
  out.h = platform::OpenFile(local, platform::kAccessWrite, platform::kShareRead, platform::kCreateAlways);
  if (!out.h) return Fail(kCreateLocalFailed);
  Connection* c = Conn(m_hConnect);
  ftp::Session& s = *c->session;
  RemoteFile* f = ftp::SafeArgument(remote) ? OpenRemote(*c, Wire(remote), 0, flags) : nullptr;
  if (!f) return Fail(kOpenRemoteFailed);
  void* file = f;
  // A server that gave no size still sends the data: read to its end.
  int64_t total = f->sizeKnown ? f->size : 0;
  notify->OnBeginProcess(1, remote, local, total);
  // Closes the transfer (as complete only if `atEnd` is set) and reports the failure; the text is
  // stored again after `FindClose` because a failing close would overwrite it.
  auto failed = [&](const CString& text) {
    m_strLastError = text;
    FindClose(file);
    m_strLastError = text;
    notify->OnError(text);
    return 0;
  };
  // A known size of 0 takes the probe branch; an unknown size reads until a short chunk arrives.
  if (total != 0 || !f->sizeKnown) {
    std::vector<uint8_t> buf(kChunk + 1);
    for (;;) {
      int64_t n = s.Read(buf.data(), kChunk);
      if (n < 0) return failed(s.errorText());
      if (!WriteAll(out.h, buf.data(), static_cast<uint32_t>(n))) return failed(SystemText());
      // `atEnd` is set before `OnProcess`, so a cancel on the final chunk still closes the
      // transfer as complete.
      if (n < kChunk) f->atEnd = true;
      // `OnProcess` gets the chunk length and the total (0 when unknown). A cancel is stored in
      // `m_strLastError` but not passed to `OnError`.
      if (!notify->OnProcess(n, total)) {
        FindClose(file);
        return Fail(kCancelled);
      }
      if (n < kChunk) break;
    }
  } else {
    // An empty file: the server's end of data and final answer still count.
    uint8_t probe;
    // One probe byte: 0 bytes confirms the empty file; any data leaves `atEnd` false, so the close
    // reports the transfer as incomplete.
    int64_t n = s.Read(&probe, 1);
    if (n < 0) return failed(s.errorText());
    f->atEnd = n == 0;
  }
  // Data that ended early shows in the server's final answer.
  if (!FindClose(file)) {
    CString text = m_strLastError;
    notify->OnError(text);
    return 0;
  }
  if (!out.Close()) {
    CString text = SystemText();
    notify->OnError(text);
    return Fail(text);
  }
  notify->OnEndProcess();
  return 1;
}

}  // namespace commkit
}  // namespace tessel
