// The FTP client through the exported surface alone, before any server.
#include <gtest/gtest.h>

#include "tessel/tessel.h"

using tessel::CString;
using namespace tessel::commkit;

namespace {

// Only the public header is included, so this checks the exported surface with no server at all.
TEST(FtpClientSurface, NothingWorksBeforeInitialisationAndLogin) {
  CSimpleFtpClient client;
  EXPECT_EQ(client.LoginServer(L"127.0.0.1", 21, L"user", L"secret"), 0);
  EXPECT_EQ(client.GetLastError(), L"FTP未初始化或初始化错误,请先调用InitializeFtp方法");
  // Before any login, the stored details keep port 21 and an empty server.
  EXPECT_EQ(client.GetFtpInfo().nPort, 21);
  EXPECT_TRUE(client.GetFtpInfo().strServer.empty());

  ASSERT_EQ(client.InitializeFtp(L"agent"), 1);
  int64_t size = 0;
  CString dir;
  std::vector<FTP_FIND_DATAW> entries;
  FTP_FIND_DATAW fd;
  // A braced list evaluates its elements left to right, so the last error afterwards comes from
  // CheckIfPauseResumeSupported.
  const struct {
    const char* what;
    bool ok;
  } calls[] = {
      {"IsLogin", client.IsLogin() != 0},
      {"GetFileSize", client.GetFileSize(L"a.bin", size)},
      {"GetCurrentDirectoryW", client.GetCurrentDirectoryW(dir) != 0},
      {"ReadDirectory", client.ReadDirectory(L"pub", entries) != 0},
      {"FindFirstFileW", client.FindFirstFileW(L"*.*", &fd) != nullptr},
      {"OpenFile", client.OpenFile(L"a.bin", 1000) != nullptr},
      {"GetFile", client.GetFile(L"a.bin", L"a.bin", nullptr, 0) != 0},
      {"CheckIfPauseResumeSupported", client.CheckIfPauseResumeSupported() != 0},
  };
  for (const auto& c : calls) EXPECT_FALSE(c.ok) << c.what;
  // Initialisation alone is not enough: each call fails because no login took place.
  EXPECT_EQ(client.GetLastError(), L"未登陆服务器");

  // The observer's defaults go on and do nothing else.
  CSimpleFtpNotify notify;
  notify.OnBeginProcess(1, L"r", L"l", 10);
  // The default OnProcess returns 1, the answer that lets a download go on.
  EXPECT_EQ(notify.OnProcess(5, 10), 1);
  notify.OnEndProcess();
  notify.OnError(L"x");
}

}  // namespace
