// Eight threads ask one factory for the same singleton and for prototypes
// that hold it, all at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ioc/bean_fixture.h"

namespace {

TEST(BeanFactoryThreads, OneSingletonForAllThreads) {
  tessel_test::PluginFolder plugins;
  tessel::ioc::CBeanFactory f;
  f.LoadConfig(plugins
                   .Write(tessel_test::Beans("<dll file='beanplugin.dll'><bean id='single' class='Slow'/>"
                                             "<bean id='proto' class='Holder' singleton='false'>"
                                             "<property name='s' ref='single'/></bean></dll>"))
                   .c_str());
  // Each thread counts itself into ready and spins until all eight have arrived, so the first
  // requests overlap.
  const int kThreads = 8, kRounds = 20;
  std::atomic<int> ready{0};
  // Each thread has its own vectors, so push_back needs no lock.
  std::vector<std::vector<tessel::ioc::IBean*>> singles(kThreads), protos(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // Half start with the prototype, which asks for the singleton itself.
        if ((t + i) % 2) protos[t].push_back(f.GetBean(L"proto"));
        singles[t].push_back(f.GetBean(L"single"));
        protos[t].push_back(f.GetBean(L"proto"));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  tessel::ioc::IBean* single = singles[0][0];
  ASSERT_NE(single, nullptr);
  // Slow's constructor sleeps, yet only one was constructed.
  EXPECT_EQ(tessel_test::AsTest(single)->Constructed(), 1);
  size_t made = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (tessel::ioc::IBean* s : singles[t]) EXPECT_EQ(s, single);
    for (tessel::ioc::IBean* p : protos[t]) {
      ASSERT_NE(p, nullptr);
      // Every prototype holds the shared singleton. The test owns the prototypes and deletes them
      // here.
      EXPECT_EQ(tessel_test::AsTest(p)->Property(L"s"), single);
      delete p;
      ++made;
    }
  }
  // 8 threads × 20 rounds × 3/2 = 240.
  EXPECT_EQ(made, static_cast<size_t>(kThreads * kRounds * 3 / 2));
  // After the prototypes are deleted, only the singleton remains alive.
  EXPECT_EQ(plugins.Live(), 1);
}

}  // namespace
