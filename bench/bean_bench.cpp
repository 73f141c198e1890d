// Asking a bean factory for a cached singleton and for a prototype of a
// class the plug-in registers, each beside a std::unordered_map of
// std::function lookup-and-create of the same objects.
//
// The factory's beans come from the test plug-in (tests/ioc/plugin), named by
// its absolute path in a configuration written to a temporary folder. The
// baseline makes the plug-in's objects directly, through the plug-in's own
// MakeAnother, so both sides build the same objects.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "ioc/plugin/test_bean.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

using tessel::ioc::CBeanFactory;
using tessel::ioc::IBean;

namespace {

// A few definitions around the ones asked for, as a real configuration has.
const int kDefinitions = 32;

struct Setup {
  tessel_test::TempDir dir{L"tessel_bean_bench"};
  CBeanFactory factory;
  Setup() {
    std::filesystem::path plugin(std::string(TESSEL_BEAN_PLUGIN_PATH));
    plugin.make_preferred();
    std::string beans;
    for (int i = 0; i < kDefinitions; ++i)
      beans += "<bean id='bean" + std::to_string(i) + "' class='Plain' singleton='" + (i % 2 ? "true" : "false") +
               "'/>";
    beans += "<bean id='single' class='Plain'/><bean id='proto' class='Plain' singleton='false'/>";
    tessel_test::WriteFileBytes(dir.file(L"beans.xml"),
                                "\xEF\xBB\xBF<beans><dll file='" + tessel::ToUtf8(plugin.wstring()) + "'>" + beans +
                                    "</dll></beans>");
    factory.LoadConfig(dir.file(L"beans.xml").c_str());
  }
};

Setup& S() {
  static Setup* s = new Setup;
  return *s;
}

typedef std::unordered_map<std::wstring, std::function<IBean*()>> Baseline;

Baseline MakeBaseline() {
  // Objects of the plug-in's class, made by the plug-in.
  std::shared_ptr<IBean> model(S().factory.GetBean(L"proto"));
  std::shared_ptr<IBean> single(S().factory.GetBean(L"proto"));
  Baseline map;
  for (int i = 0; i < kDefinitions; ++i)
    map[L"bean" + std::to_wstring(i)] = [model] { return static_cast<tessel_test::ITestBean*>(model.get())->MakeAnother(); };
  map[L"single"] = [single] { return single.get(); };
  map[L"proto"] = [model] { return static_cast<tessel_test::ITestBean*>(model.get())->MakeAnother(); };
  return map;
}

void BM_Factory_CachedSingleton(benchmark::State& state) {
  CBeanFactory& f = S().factory;
  const std::wstring id = L"single";
  f.GetBean(id.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(f.GetBean(id.c_str()));
}
BENCHMARK(BM_Factory_CachedSingleton);

void BM_Map_CachedSingleton(benchmark::State& state) {
  Baseline map = MakeBaseline();
  const std::wstring id = L"single";
  for (auto _ : state) benchmark::DoNotOptimize(map.find(id)->second());
}
BENCHMARK(BM_Map_CachedSingleton);

void BM_Factory_Prototype(benchmark::State& state) {
  CBeanFactory& f = S().factory;
  const std::wstring id = L"proto";
  for (auto _ : state) {
    IBean* b = f.GetBean(id.c_str());
    benchmark::DoNotOptimize(b);
    delete b;
  }
}
BENCHMARK(BM_Factory_Prototype);

void BM_Map_Prototype(benchmark::State& state) {
  Baseline map = MakeBaseline();
  const std::wstring id = L"proto";
  for (auto _ : state) {
    IBean* b = map.find(id)->second();
    benchmark::DoNotOptimize(b);
    delete b;
  }
}
BENCHMARK(BM_Map_Prototype);

// Eight threads asking at once: the factory's lock against the map's none
// (both sides count the plug-in's objects under its registry lock).
BENCHMARK(BM_Factory_CachedSingleton)->Threads(8);
BENCHMARK(BM_Map_CachedSingleton)->Threads(8);
BENCHMARK(BM_Factory_Prototype)->Threads(8);
BENCHMARK(BM_Map_Prototype)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
