// The FTP client against a real server (pyftpdlib) and against small fake
// servers that misbehave, all on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "commkit/net/ftp_test_server.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/commkit/net/ftp_client.h"
#include "tessel/foundation/text.h"

using namespace tessel::commkit;
using tessel::CString;
using tessel_test::FtpTestServer;

namespace {

// Builds n repeatable bytes from a linear congruential sequence started at seed. The same size and
// seed always give the same content, so any byte lost or moved in a transfer shows as a mismatch.
std::string Pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The shift keeps the upper bits of the state, which change more from step to step than the
    // low ones; the cast to char then takes bits 23 to 30.
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

// Records what a download tells its observer; cancels at the given call.
struct Recorder : CSimpleFtpNotify {
  // The number of the progress call that answers 0. The count is already at least 1 when it is
  // compared, so the default of 0 never cancels.
  int cancelAt = 0;
  int begins = 0, ends = 0;
  int kind = 0;
  // Stays -1 until OnBeginProcess reports the size.
  int64_t total = -1;
  CString remote, local;
  // Progress values in call order. The expected tables show these are per-read byte counts, not
  // running totals.
  std::vector<int64_t> chunks;
  std::vector<CString> errors;
  void OnBeginProcess(int k, CString r, CString l, int64_t t) override {
    ++begins;
    kind = k;
    remote = r;
    local = l;
    total = t;
  }
  int OnProcess(int64_t done, int64_t t) override {
    chunks.push_back(done);
    // Every progress call must repeat the total announced at the start.
    EXPECT_EQ(t, total);
    // Answering 0 asks the client to stop the download; 1 lets it go on.
    return static_cast<int>(chunks.size()) == cancelAt ? 0 : 1;
  }
  void OnEndProcess() override { ++ends; }
  void OnError(CString text) override { errors.push_back(text); }
};

// One server is shared by the whole suite, so its command log and served folder keep what earlier
// tests left. Each test gets a fresh client and a fresh temporary directory.
class FtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = new FtpTestServer("real"); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    // A server that could not start skips each test instead of failing it.
    if (!s_server->skipReason().empty()) GTEST_SKIP() << s_server->skipReason();
    client.SetTimeouts(5000, 10000);
    ASSERT_EQ(client.InitializeFtp(L"tessel test"), 1);
    // Every test starts logged in; on failure the client's own reason is printed.
    ASSERT_EQ(client.LoginServer(L"127.0.0.1", s_server->port(), L"user", L"secret"), 1) << Narrow(client.GetLastError());
  }
  // Converts to UTF-8 so that failure messages with non-ASCII text print readably.
  static std::string Narrow(const CString& s) { return tessel::ToUtf8(s); }
  static void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(tessel_test::WriteFileBytes(s_server->Local(name), bytes));
  }
  static size_t CountCommand(const std::string& line) {
    std::vector<std::string> c = s_server->Commands();
    return static_cast<size_t>(std::count(c.begin(), c.end(), line));
  }

  static FtpTestServer* s_server;
  tessel_test::TempDir temp;
  CSimpleFtpClient client;
};
FtpTestServer* FtpClientTest::s_server = nullptr;

TEST(FtpClientNoServer, LoginNeedsInitialisationAndAServer) {
  CSimpleFtpClient client;
  EXPECT_EQ(client.LoginServer(L"127.0.0.1", 21, L"user", L"secret"), 0);
  EXPECT_EQ(client.GetLastError(), L"FTP未初始化或初始化错误,请先调用InitializeFtp方法");
  EXPECT_EQ(client.IsLogin(), 0);
  int64_t size = 0;
  EXPECT_FALSE(client.GetFileSize(L"a", size));
  EXPECT_EQ(client.GetLastError(), L"未登陆服务器");

  // A port nobody listens on: refused at once, not after the time-out.
  ASSERT_EQ(client.InitializeFtp(), 1);
  client.SetTimeouts(3000, 3000);
  FtpTestServer stall("stall");
  if (!stall.skipReason().empty()) GTEST_SKIP() << stall.skipReason();
  // Takes the port after the stall server's own, which nothing is expected to hold. At 65535 it
  // steps down instead, since adding 1 would wrap to 0 in uint16_t.
  uint16_t closedPort = static_cast<uint16_t>(stall.port() == 65535 ? 65534 : stall.port() + 1);
  uint64_t t0 = tessel::platform::TickCountMs();
  EXPECT_EQ(client.LoginServer(L"127.0.0.1", closedPort, L"user", L"secret"), 0);
  // 2500 ms is below the 3000 ms time-out, so passing shows a refusal was reported rather than a
  // wait that ran out.
  EXPECT_LT(tessel::platform::TickCountMs() - t0, 2500u);
  EXPECT_FALSE(client.GetLastError().empty());
  // The .invalid top-level domain is reserved and never resolves, so this goes through the
  // name-lookup failure.
  EXPECT_EQ(client.LoginServer(L"no-such-host.invalid", 21, L"user", L"secret"), 0);
  EXPECT_FALSE(client.GetLastError().empty());
}

TEST_F(FtpClientTest, LoginKeepsTheSessionAndNeverLogsThePassword) {
  EXPECT_EQ(client.IsLogin(), 1);
  // The stored session details keep the password as given; only files written to disk are checked
  // for it.
  FTPSERVERINFO info = client.GetFtpInfo();
  EXPECT_EQ(info.strServer, L"127.0.0.1");
  EXPECT_EQ(info.nPort, s_server->port());
  EXPECT_EQ(info.strUser, L"user");
  EXPECT_EQ(info.strPassword, L"secret");

  // Points the application directory at the temporary one, so any file the client writes there can
  // be scanned afterwards.
  tessel_test::ScopedApplicationDirectory appDir(temp.path());
  CSimpleFtpClient other;
  other.SetTimeouts(5000, 5000);
  ASSERT_EQ(other.InitializeFtp(), 1);
  EXPECT_EQ(other.LoginServer(L"127.0.0.1", s_server->port(), L"user", L"wrong-Pa55word"), 0);
  // 530 is the FTP reply for a refused login; both the error text and the last reply start with
  // it.
  EXPECT_EQ(other.GetLastError().compare(0, 3, L"530"), 0) << Narrow(other.GetLastError());
  EXPECT_EQ(other.GetLastResponseInfo().compare(0, 3, L"530"), 0);
  EXPECT_EQ(other.IsLogin(), 0);
  for (const std::wstring& f : tessel_test::ListFiles(temp.path()))
    EXPECT_EQ(tessel_test::ReadFileBytes(f).find("wrong-Pa55word"), std::string::npos) << Narrow(f);
}

TEST_F(FtpClientTest, DirectoriesListingRenameDelete) {
  ASSERT_EQ(client.CreateDirectoryW(L"pub"), 1) << Narrow(client.GetLastError());
  Put("pub/a.txt", "aaa");
  // 70000 bytes needs more than 16 bits yet still fits in nFileSizeLow alone.
  Put("pub/b.dat", Pattern(70000));
  Put("pub/noext", "n");
  ASSERT_EQ(client.CreateDirectoryW(L"pub/sub"), 1);

  struct Expected {
    const wchar_t* name;
    uint32_t attributes;
    uint32_t size;
  };
  const Expected all[] = {{L"a.txt", FTP_FILE_ATTRIBUTE_NORMAL, 3},
                          {L"b.dat", FTP_FILE_ATTRIBUTE_NORMAL, 70000},
                          {L"noext", FTP_FILE_ATTRIBUTE_NORMAL, 1},
                          {L"sub", FTP_FILE_ATTRIBUTE_DIRECTORY, 0}};
  // The same four entries must come back with and without a trailing slash.
  for (const wchar_t* dir : {L"pub", L"pub/"}) {
    std::vector<FTP_FIND_DATAW> entries;
    ASSERT_EQ(client.ReadDirectory(dir, entries), 1) << Narrow(client.GetLastError());
    // Sorting by name keeps the check independent of the order in which the server lists entries.
    std::sort(entries.begin(), entries.end(),
              [](const FTP_FIND_DATAW& x, const FTP_FIND_DATAW& y) { return std::wstring(x.cFileName) < y.cFileName; });
    ASSERT_EQ(entries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(std::wstring(entries[i].cFileName), all[i].name);
      EXPECT_EQ(entries[i].dwFileAttributes, all[i].attributes);
      // Sizes are compared for files only.
      if (all[i].attributes == FTP_FILE_ATTRIBUTE_NORMAL) EXPECT_EQ(entries[i].nFileSizeLow, all[i].size);
      // A nonzero high word shows that a real modification time was filled in from the listing.
      EXPECT_NE(entries[i].ftLastWriteTime.dwHighDateTime, 0u);
    }
  }
  // The server refuses wildcards; they are matched here and never sent.
  for (const std::string& line : s_server->Commands()) EXPECT_EQ(line.find('*'), std::string::npos) << line;

  FTP_FIND_DATAW fd;
  // The upper-case extension still matches a.txt, so matching ignores case.
  void* h = client.FindFirstFileW(L"pub/*.TXT", &fd);
  ASSERT_NE(h, nullptr) << Narrow(client.GetLastError());
  EXPECT_EQ(std::wstring(fd.cFileName), L"a.txt");
  // Only one name matches, so the next call ends the search.
  EXPECT_EQ(client.FindNextFileW(h, &fd), 0);
  EXPECT_EQ(client.GetLastError(), L"There are no more files.");
  EXPECT_EQ(client.FindClose(h), 1);
  EXPECT_EQ(client.FindClose(h), 0);  // a closed handle is refused, not used
  EXPECT_EQ(client.FindFirstFileW(L"pub/*.none", &fd), nullptr);

  CString cwd;
  ASSERT_EQ(client.SetCurrentDirectoryW(L"pub"), 1);
  ASSERT_EQ(client.GetCurrentDirectoryW(cwd), 1);
  // The server answers with the absolute path, so the relative change resolved against the root.
  EXPECT_EQ(cwd, L"/pub");
  // From here on, relative names resolve inside /pub.
  EXPECT_EQ(client.RenameFile(L"a.txt", L"c.txt"), 1);
  EXPECT_TRUE(tessel_test::Exists(s_server->Local("pub/c.txt")));
  EXPECT_EQ(client.DeleteFileW(L"c.txt"), 1);
  EXPECT_FALSE(tessel_test::Exists(s_server->Local("pub/c.txt")));
  EXPECT_EQ(client.DeleteFileW(L"c.txt"), 0);
  // 550 is the reply for a missing file; the client passes the server's reply on as its error.
  EXPECT_EQ(client.GetLastError().compare(0, 3, L"550"), 0) << Narrow(client.GetLastError());
  EXPECT_EQ(client.RemoveDirectoryW(L"sub"), 1);
  EXPECT_EQ(client.SetCurrentDirectoryW(L"/"), 1);
  // b.dat and noext are still inside pub.
  EXPECT_EQ(client.RemoveDirectoryW(L"pub"), 0);  // not empty
  // Failed commands leave the session logged in.
  EXPECT_EQ(client.IsLogin(), 1);
}

TEST_F(FtpClientTest, UploadSizeAndWholeDownload) {
  // 300000 bytes spans several 102400-byte chunks.
  const std::string bytes = Pattern(300000);
  const std::wstring local = temp.file(L"up.bin");
  ASSERT_TRUE(tessel_test::WriteFileBytes(local, bytes));
  // ASCII first: the size is then asked in binary mode, where the server answers it.
  ASSERT_EQ(client.PutFile(local, L"ascii.txt", FTP_TRANSFER_TYPE_ASCII), 1) << Narrow(client.GetLastError());
  // A name with non-ASCII characters and a space must reach the server as the UTF-8 name checked
  // below.
  ASSERT_EQ(client.PutFile(local, L"中文 name.bin"), 1) << Narrow(client.GetLastError());
  EXPECT_EQ(tessel_test::ReadFileBytes(s_server->Local(u8"中文 name.bin")), bytes);
  int64_t size = -1;
  ASSERT_TRUE(client.GetFileSize(L"中文 name.bin", size)) << Narrow(client.GetLastError());
  EXPECT_EQ(size, 300000);
  // The last reply is kept verbatim: the code, a space and the size.
  EXPECT_EQ(client.GetLastResponseInfo(), L"213 300000");
  EXPECT_FALSE(client.GetFileSize(L"missing.bin", size));
  EXPECT_EQ(client.PutFile(temp.file(L"no such local"), L"x.bin"), 0);

  const std::wstring back = temp.file(L"back.bin");
  // A last argument of 1 refuses to replace an existing local file; with 0, as below, the file is
  // replaced.
  ASSERT_EQ(client.GetFile(L"中文 name.bin", back, 1), 1) << Narrow(client.GetLastError());
  EXPECT_EQ(tessel_test::ReadFileBytes(back), bytes);
  // An existing local file stays as it is when the caller says so.
  ASSERT_TRUE(tessel_test::WriteFileBytes(back, "keep"));
  EXPECT_EQ(client.GetFile(L"中文 name.bin", back, 1), 0);
  EXPECT_EQ(tessel_test::ReadFileBytes(back), "keep");
  ASSERT_EQ(client.GetFile(L"中文 name.bin", back, 0), 1);
  EXPECT_EQ(tessel_test::ReadFileBytes(back), bytes);
  // A missing remote file leaves no local one.
  EXPECT_EQ(client.GetFile(L"missing.bin", temp.file(L"none.bin"), 1), 0);
  EXPECT_FALSE(tessel_test::Exists(temp.file(L"none.bin")));
}

// Per the table, each read fills at most 102400 bytes. 250000 gives 102400 + 102400 + 45200, and
// 204800 ends with an empty read that is reported as 0.
TEST_F(FtpClientTest, ChunkedDownloadReportsEachChunk) {
  struct Case {
    size_t size;
    std::vector<int64_t> chunks;
  } cases[] = {
      {250000, {102400, 102400, 45200}},
      {204800, {102400, 102400, 0}},  // a read of a full chunk asks once more
      {10, {10}},
      {0, {}},  // an empty file: begin and end, no progress
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Seeding with the size gives each case different content.
    const std::string bytes = Pattern(c.size, static_cast<unsigned>(c.size));
    std::string name = "chunk" + std::to_string(c.size) + ".bin";
    Put(name, bytes);
    std::wstring local = temp.file(tessel::FromUtf8(name));
    Recorder r;
    // The observer must see one begin and one end, with the remote and local names as passed, and
    // kind 1 for this download.
    ASSERT_EQ(client.GetFile(tessel::FromUtf8(name), local, &r), 1) << Narrow(client.GetLastError());
    EXPECT_EQ(r.begins, 1);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.remote, tessel::FromUtf8(name));
    EXPECT_EQ(r.local, local);
    EXPECT_EQ(r.total, static_cast<int64_t>(c.size));
    EXPECT_EQ(r.chunks, c.chunks);
    EXPECT_EQ(r.ends, 1);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(tessel_test::Exists(local));
    EXPECT_EQ(tessel_test::ReadFileBytes(local), bytes);
  }
  Put("exists.bin", "x");
  ASSERT_TRUE(tessel_test::WriteFileBytes(temp.file(L"exists.bin"), "mine"));
  // With an observer, the last argument means the same: 1 refuses an existing local file.
  EXPECT_EQ(client.GetFile(L"exists.bin", temp.file(L"exists.bin"), nullptr, 1), 0);
  EXPECT_EQ(client.GetLastError(), L"本地文件已存在");
  EXPECT_EQ(client.GetFile(L"missing.bin", temp.file(L"m.bin"), nullptr, 0), 0);
  EXPECT_EQ(client.GetLastError(), L"打开远程文件失败");
  // The local file cannot be created because its directory does not exist.
  EXPECT_EQ(client.GetFile(L"exists.bin", temp.file(L"no-dir/x.bin"), nullptr, 0), 0);
  EXPECT_EQ(client.GetLastError(), L"创建并打开本地文件失败");
}

TEST_F(FtpClientTest, CancelledDownloadStopsAfterThatChunk) {
  const std::string bytes = Pattern(1000000);
  Put("big.bin", bytes);
  Recorder r;
  // The first progress call answers 0, so the download stops after one 102400-byte chunk.
  r.cancelAt = 1;
  const std::wstring local = temp.file(L"big.bin");
  EXPECT_EQ(client.GetFile(L"big.bin", local, &r, 0), 0);
  EXPECT_EQ(client.GetLastError(), L"用户取消下载");
  EXPECT_EQ(r.chunks, std::vector<int64_t>{102400});
  // A cancelled download reports no end.
  EXPECT_EQ(r.ends, 0);
  EXPECT_EQ(tessel_test::ReadFileBytes(local), bytes.substr(0, 102400));  // left in place
  // The abandoned transfer leaves the session in step.
  EXPECT_EQ(client.IsLogin(), 1);
  int64_t size = 0;
  // A size query after the cancel shows the control connection still answers in order.
  EXPECT_TRUE(client.GetFileSize(L"big.bin", size));
  EXPECT_EQ(size, 1000000);
}

TEST_F(FtpClientTest, OpenFileFromAnOffsetResumes) {
  const std::string bytes = Pattern(150000);
  Put("resume.bin", bytes);
  // The real server accepts REST, so resuming is reported as available.
  EXPECT_EQ(client.CheckIfPauseResumeSupported(), 1);

  struct {
    uint64_t offset;
    bool rest;
  } cases[] = {{0, false}, {1000, true}, {149999, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // The command log is shared by the suite, so only commands after this index belong to this
    // case.
    size_t before = s_server->Commands().size();
    void* h = client.OpenFile(L"resume.bin", c.offset);
    ASSERT_NE(h, nullptr) << Narrow(client.GetLastError());
    int64_t size = 0;
    // The size read through the handle is the whole file's, whatever the offset.
    EXPECT_EQ(client.GetFileSize(h, size), 1);
    EXPECT_EQ(size, 150000);
    // The buffer is larger than the file, and one DownloadFile call is expected to return
    // everything from the offset on.
    std::string got(200000, '\0');
    uint32_t read = 0;
    ASSERT_EQ(client.DownloadFile(h, &got[0], static_cast<uint32_t>(got.size()), read), 1);
    got.resize(read);
    EXPECT_EQ(got, bytes.substr(c.offset));
    EXPECT_EQ(client.CloseFile(h), 1);
    std::vector<std::string> sent = s_server->Commands();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    auto rest = std::find(sent.begin(), sent.end(), "REST " + std::to_string(c.offset));
    if (c.rest) {
      ASSERT_NE(rest, sent.end());
      // These two asserts keep rest - 1 and rest + 1 inside the vector before they are
      // dereferenced.
      ASSERT_GT(rest - sent.begin(), 0);
      ASSERT_LT(rest + 1, sent.end());
      // A resumed open sends TYPE I, REST and RETR back to back.
      EXPECT_EQ(*(rest - 1), "TYPE I");
      EXPECT_EQ(*(rest + 1), "RETR resume.bin");
    } else {
      EXPECT_EQ(rest, sent.end());
      EXPECT_NE(std::find(sent.begin(), sent.end(), "RETR resume.bin"), sent.end());
    }
  }
  // While a file is open, other commands wait their turn.
  void* h = client.OpenFile(L"resume.bin", 0);
  ASSERT_NE(h, nullptr);
  // While a file is open this command fails, but the session stays logged in.
  EXPECT_EQ(client.CreateDirectoryW(L"busy"), 0);
  EXPECT_EQ(client.IsLogin(), 1);
  EXPECT_EQ(client.CloseFile(h), 1);
  EXPECT_EQ(client.CreateDirectoryW(L"busy"), 1);

  // read starts nonzero to show that a failed call resets it.
  uint32_t read = 7;
  char buf[16];
  EXPECT_EQ(client.DownloadFile(nullptr, buf, sizeof buf, read), 0);
  EXPECT_EQ(client.GetLastError(), L"打开远程文件失败");
  EXPECT_EQ(read, 0u);
  int64_t size = 0;
  EXPECT_EQ(client.GetFileSize(static_cast<void*>(nullptr), size), 0);
  EXPECT_EQ(client.GetLastError(), L"打开远程文件失败");
  // A missing file fails to open even when an offset is given.
  EXPECT_EQ(client.OpenFile(L"missing.bin", 1000), nullptr);
  EXPECT_EQ(client.GetLastError(), L"打开远程文件失败");
}

TEST_F(FtpClientTest, LineBreaksInArgumentsAreRefused) {
  Put("victim.txt", "v");
  // The CR LF would end the command line and start a second command on the control connection.
  const CString evil = L"x.txt\r\nDELE victim.txt";
  const std::wstring local = temp.file(L"l.bin");
  ASSERT_TRUE(tessel_test::WriteFileBytes(local, "l"));
  FTP_FIND_DATAW fd;
  int64_t size = 0;
  std::vector<FTP_FIND_DATAW> entries;
  EXPECT_FALSE(client.GetFileSize(evil, size));
  EXPECT_EQ(client.DeleteFileW(evil), 0);
  // A bare LF is refused as well as CR LF.
  EXPECT_EQ(client.DeleteFileW(L"x\nDELE victim.txt"), 0);
  EXPECT_EQ(client.RenameFile(L"victim.txt", evil), 0);
  EXPECT_EQ(client.CreateDirectoryW(evil), 0);
  EXPECT_EQ(client.RemoveDirectoryW(evil), 0);
  EXPECT_EQ(client.SetCurrentDirectoryW(evil), 0);
  EXPECT_EQ(client.PutFile(local, evil), 0);
  EXPECT_EQ(client.GetFile(evil, temp.file(L"a"), 0), 0);
  EXPECT_EQ(client.GetFile(evil, temp.file(L"b"), nullptr, 0), 0);
  EXPECT_EQ(client.OpenFile(evil, 1000), nullptr);
  EXPECT_EQ(client.FindFirstFileW(evil, &fd), nullptr);
  EXPECT_EQ(client.ReadDirectory(evil, entries), 0);
  // Refusing this login leaves the session that is already open logged in, as the last check
  // shows.
  EXPECT_EQ(client.LoginServer(L"127.0.0.1", s_server->port(), L"user\r\nDELE victim.txt", L"secret"), 0);
  // The file still exists and no logged command mentions it, so none of the calls above sent the
  // text after the break.
  EXPECT_TRUE(tessel_test::Exists(s_server->Local("victim.txt")));
  for (const std::string& line : s_server->Commands()) EXPECT_EQ(line.find("victim"), std::string::npos) << line;
  EXPECT_EQ(client.IsLogin(), 1);
}

TEST(FtpClientDroppedSession, OperationsAfterTheServerHungUp) {
  FtpTestServer server("idle");  // closes a session idle for a second
  if (!server.skipReason().empty()) GTEST_SKIP() << server.skipReason();
  tessel_test::WriteFileBytes(server.Local("f.bin"), "abc");
  CSimpleFtpClient client;
  client.SetTimeouts(5000, 5000);
  ASSERT_EQ(client.InitializeFtp(), 1);
  ASSERT_EQ(client.LoginServer(L"127.0.0.1", server.port(), L"user", L"secret"), 1);
  int64_t size = 0;
  ASSERT_TRUE(client.GetFileSize(L"f.bin", size));
  // Sleeping for twice the server's idle limit makes sure it has closed the session.
  tessel::platform::SleepMs(2000);
  // The client notices the closed connection on the next command and then reports itself logged
  // out.
  EXPECT_FALSE(client.GetFileSize(L"f.bin", size));
  EXPECT_EQ(client.GetLastError(), L"未登陆服务器");
  EXPECT_EQ(client.IsLogin(), 0);
  EXPECT_EQ(client.OpenFile(L"f.bin", 1000), nullptr);
  EXPECT_EQ(client.GetLastError(), L"未登陆服务器");
  // Both handles are gone: a new login needs a new start.
  EXPECT_EQ(client.LoginServer(L"127.0.0.1", server.port(), L"user", L"secret"), 0);
  EXPECT_EQ(client.GetLastError(), L"FTP未初始化或初始化错误,请先调用InitializeFtp方法");
  ASSERT_EQ(client.InitializeFtp(), 1);
  ASSERT_EQ(client.LoginServer(L"127.0.0.1", server.port(), L"user", L"secret"), 1);
  EXPECT_TRUE(client.GetFileSize(L"f.bin", size));
  EXPECT_EQ(size, 3);
}

TEST(FtpClientBadServers, GarbageAndSilenceEndWithinTheTimeLimits) {
  // Both time-outs are set to 1500 ms for every case.
  const uint32_t kLimit = 1500;
  struct {
    const char* mode;
    bool loginWorks;
    const wchar_t* error;
  } cases[] = {
      {"garbage", false, L"The server response could not be parsed"},
      {"babble", false, L"The server response could not be parsed"},
      {"stall", false, L"The operation timed out"},
      {"mute", true, L"未登陆服务器"},
  };
  // Three servers fail the login with a parse error or a time-out; with mute the login works and
  // the next command ends the session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FtpTestServer server(c.mode);
    if (!server.skipReason().empty()) GTEST_SKIP() << server.skipReason();
    CSimpleFtpClient client;
    client.SetTimeouts(kLimit, kLimit);
    ASSERT_EQ(client.InitializeFtp(), 1);
    uint64_t t0 = tessel::platform::TickCountMs();
    int login = client.LoginServer(L"127.0.0.1", server.port(), L"user", L"secret");
    EXPECT_EQ(login, c.loginWorks ? 1 : 0) << tessel::ToUtf8(client.GetLastError());
    // If the login got through, the first command must fail and drop the session.
    if (login) {
      int64_t size = 0;
      EXPECT_FALSE(client.GetFileSize(L"f.bin", size));
      EXPECT_EQ(client.IsLogin(), 0);
    }
    EXPECT_EQ(client.GetLastError(), c.error);
    // Each wait is bounded; the whole exchange ends in a few of them.
    EXPECT_LT(tessel::platform::TickCountMs() - t0, 4u * kLimit + 2000u);
  }
}

TEST(FtpClientBadServers, DataCutShortIsAFailedDownload) {
  FtpTestServer server("short");  // promises 1000 bytes, sends 10, then 426
  if (!server.skipReason().empty()) GTEST_SKIP() << server.skipReason();
  tessel_test::TempDir temp;
  CSimpleFtpClient client;
  client.SetTimeouts(3000, 3000);
  ASSERT_EQ(client.InitializeFtp(), 1);
  ASSERT_EQ(client.LoginServer(L"127.0.0.1", server.port(), L"user", L"secret"), 1);
  Recorder r;
  EXPECT_EQ(client.GetFile(L"f.bin", temp.file(L"f.bin"), &r, 0), 0);
  // The error starts with the server's 426 reply.
  EXPECT_EQ(client.GetLastError().compare(0, 3, L"426"), 0) << tessel::ToUtf8(client.GetLastError());
  // The bytes that did arrive are reported once before the failure.
  EXPECT_EQ(r.chunks, std::vector<int64_t>{10});
  ASSERT_EQ(r.errors.size(), 1u);
  // The observer receives the same text as GetLastError, exactly once.
  EXPECT_EQ(r.errors[0], client.GetLastError());
  EXPECT_EQ(r.ends, 0);
  // A failed transfer does not end the control session.
  EXPECT_EQ(client.IsLogin(), 1);
}

}  // namespace
