// The bean factory and the process-wide default factory.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ioc/ioc_internal.h"
#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"
#include "tessel/ioc/bean_factory.h"

namespace tessel {
namespace ioc {

namespace {

const wchar_t* Safe(const wchar_t* s) { return s ? s : L""; }

CString CreationFailed(const wchar_t* id) { return CString(L"创建“") + id + L"”的Bean失败。"; }

CString CycleFailed(const wchar_t* id, const CString& cycle) {
  return CString(L"创建“") + id + L"”的Bean失败：属性引用形成循环（" + cycle + L"）。";
}

// The critical section as a lockable for the condition variable.
struct LockRef {
  CCriticalSectionHandle& cs;
  void lock() { cs.Enter(); }
  void unlock() { cs.Leave(); }
};

// The factories whose creation step this thread is in, holding their lock.
thread_local std::vector<const CBeanFactory*> t_creating;

struct CreatingMark {
  explicit CreatingMark(const CBeanFactory* f) { t_creating.push_back(f); }
  ~CreatingMark() { t_creating.pop_back(); }
};

bool InCreation(const CBeanFactory* f) {
  return std::find(t_creating.begin(), t_creating.end(), f) != t_creating.end();
}

// The definitions whose property references lead back round, each with the
// round it reaches ("a→b→a"). Asking for one of them would recurse without
// end, and two threads each making one half of a round would wait for each
// other, so they are refused before anything is made.
void FindCycles(CBeanConfigDocument& doc, std::unordered_map<const CBeanConfigItem*, CString>& out) {
  out.clear();
  int n = doc.GetCount();
  std::unordered_map<std::wstring, int> index;  // the first definition of an id, as GetBeanConfig finds it
  for (int i = 0; i < n; ++i) index.emplace(doc.GetAt(i)->GetId(), i);
  std::vector<std::vector<int>> next(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    for (CBeanProperty* p : doc.GetAt(i)->GetPropertys()) {
      auto it = index.find(p->GetRef());
      if (it != index.end()) next[static_cast<size_t>(i)].push_back(it->second);
    }
  }
  std::vector<char> state(static_cast<size_t>(n), 0);  // 0 unseen, 1 on the path, 2 done
  std::vector<int> cycle(static_cast<size_t>(n), -1);  // into texts
  std::vector<CString> texts;
  std::vector<std::pair<int, size_t>> path;  // iterative: chains may be long
  for (int s = 0; s < n; ++s) {
    if (state[static_cast<size_t>(s)]) continue;
    state[static_cast<size_t>(s)] = 1;
    path.push_back({s, 0});
    while (!path.empty()) {
      int v = path.back().first;
      size_t& edge = path.back().second;
      const std::vector<int>& out_v = next[static_cast<size_t>(v)];
      if (edge < out_v.size()) {
        int w = out_v[edge++];
        if (state[static_cast<size_t>(w)] == 0) {
          state[static_cast<size_t>(w)] = 1;
          path.push_back({w, 0});
        } else if (state[static_cast<size_t>(w)] == 1) {
          if (cycle[static_cast<size_t>(v)] < 0) {
            size_t k = path.size();
            while (path[k - 1].first != w) --k;
            CString text;
            for (size_t j = k - 1; j < path.size(); ++j) text += CString(doc.GetAt(path[j].first)->GetId()) + L"→";
            text += doc.GetAt(w)->GetId();
            texts.push_back(text);
            cycle[static_cast<size_t>(v)] = static_cast<int>(texts.size() - 1);
          }
        } else if (cycle[static_cast<size_t>(w)] >= 0 && cycle[static_cast<size_t>(v)] < 0) {
          cycle[static_cast<size_t>(v)] = cycle[static_cast<size_t>(w)];
        }
      } else {
        state[static_cast<size_t>(v)] = 2;
        path.pop_back();
        if (!path.empty() && cycle[static_cast<size_t>(v)] >= 0 && cycle[static_cast<size_t>(path.back().first)] < 0)
          cycle[static_cast<size_t>(path.back().first)] = cycle[static_cast<size_t>(v)];
      }
    }
  }
  for (int i = 0; i < n; ++i)
    if (cycle[static_cast<size_t>(i)] >= 0) out[doc.GetAt(i)] = texts[static_cast<size_t>(cycle[static_cast<size_t>(i)])];
}

}  // namespace

struct CBeanFactory::State {
  struct Making {
    CString id;
    std::thread::id thread;
  };
  std::condition_variable_any made;  // a singleton being made is done or given up
  std::vector<Making> making;        // singletons being made, under the factory's lock
  std::unordered_map<const CBeanConfigItem*, CString> cycles;
  CString configDir;  // the folder of the configuration, with its separator

  std::vector<Making>::iterator Find(const wchar_t* id) {
    return std::find_if(making.begin(), making.end(), [id](const Making& m) { return m.id == id; });
  }
};

IBeanFactory::~IBeanFactory() {}

CBeanFactory::CBeanFactory() : m_state(new State) {}

CBeanFactory::~CBeanFactory() {
  // Singletons go before the libraries that hold their code.
  CBeanFactory::ClearSingleton();
  m_creator.FreeAllBeanDll();
  delete m_state;
}

void CBeanFactory::LoadConfig(const wchar_t* path) {
  CString full = Safe(path);
  if (!platform::IsAbsolutePath(full)) full = platform::CurrentDirectory() + full;
  full = LowerLibraryName(full);
  size_t i = full.size();
  while (i > 0 && full[i - 1] != L'\\' && full[i - 1] != L'/') --i;
  try {
    m_config.LoadFile(Safe(path));
  } catch (...) {
    // The definitions the cached singletons point into are gone, and the
    // ones read before the failure come from the new file.
    ClearSingleton();
    FindCycles(m_config, m_state->cycles);
    m_strConfigPath = full;
    m_state->configDir = full.substr(0, i);
    throw;
  }
  ClearSingleton();
  FindCycles(m_config, m_state->cycles);
  m_strConfigPath = full;
  m_state->configDir = full.substr(0, i);
}

int CBeanFactory::GetSingletonBean(const wchar_t* id, SINGLETON_BEAN& out) {
  CCriticalSectionSync sync(m_lock);
  for (const SINGLETON_BEAN& s : m_singletons) {
    if (std::wcscmp(s.pszId, id) == 0) {
      out = s;
      return 1;
    }
  }
  return 0;
}

IBean* CBeanFactory::CreateBeanFromDll(CBeanConfigItem* item) {
  CCriticalSectionSync sync(m_lock);
  CreatingMark mark(this);
  m_creator.setSearchConfiguration(0, m_state->configDir.c_str(), item->GetDll());
  return m_creator.createObject(item->GetClass());
}

IBean* CBeanFactory::MakeBean(CBeanConfigItem* item) {
  IBean* bean = nullptr;
  try {
    bean = CreateBeanFromDll(item);
  } catch (Exception&) {
    throw;
  } catch (CAtlException&) {
    throw;
  } catch (std::exception& e) {
    // Whatever a plug-in throws reaches the host as the library's failure.
    const char* what = e.what();
    throw Exception(CreationFailed(item->GetId()).c_str(), AnsiToWide(what, std::strlen(what)).c_str());
  } catch (...) {
    throw Exception(CreationFailed(item->GetId()).c_str());
  }
  if (!bean) throw Exception(CreationFailed(item->GetId()).c_str());
  try {
    for (CBeanProperty* p : item->GetPropertys()) {
      IBean* value = GetBean(p->GetRef());
      if (!bean->InitProperty(p->GetName(), value)) {
        // A refused bean of its own (not a singleton) would belong to no one.
        CBeanConfigItem* ref = nullptr;
        if (value && m_config.GetBeanConfig(p->GetRef(), &ref) && !ref->GetSingleton()) delete value;
        throw Exception((CString(item->GetClass()) + L"没有处理" + p->GetName() + L"属性。").c_str());
      }
    }
  } catch (...) {
    // Never handed out: nobody else could delete it.
    delete bean;
    throw;
  }
  return bean;
}

IBean* CBeanFactory::GetBean(const wchar_t* id) {
  CBeanConfigItem* item = nullptr;
  if (!m_config.GetBeanConfig(id, &item)) return nullptr;
  if (!m_state->cycles.empty()) {
    auto it = m_state->cycles.find(item);
    if (it != m_state->cycles.end()) throw Exception(CycleFailed(item->GetId(), it->second).c_str());
  }
  if (!item->GetSingleton()) return MakeBean(item);

  // One maker per singleton: later askers wait for it rather than make a
  // second object.
  LockRef lockRef{m_lock};
  SINGLETON_BEAN cached;
  bool marked = false;
  {
    std::unique_lock<LockRef> guard(lockRef);
    for (;;) {
      if (GetSingletonBean(item->GetId(), cached)) return cached.pBean;
      auto m = m_state->Find(item->GetId());
      if (m == m_state->making.end()) {
        m_state->making.push_back(State::Making{item->GetId(), std::this_thread::get_id()});
        marked = true;
        break;
      }
      if (m->thread == std::this_thread::get_id())
        throw Exception(CycleFailed(item->GetId(), CString(item->GetId()) + L"→" + item->GetId()).c_str());
      // Asked from inside a creation step on this thread, which holds the
      // lock the maker needs: make one here instead of waiting.
      if (InCreation(this)) break;
      m_state->made.wait(guard);
    }
  }
  auto unmark = [this, marked, item] {
    if (!marked) return;
    m_state->making.erase(m_state->Find(item->GetId()));
    m_state->made.notify_all();
  };
  IBean* bean = nullptr;
  try {
    bean = MakeBean(item);
  } catch (...) {
    CCriticalSectionSync sync(m_lock);
    unmark();
    throw;
  }
  CCriticalSectionSync sync(m_lock);
  bool had = GetSingletonBean(item->GetId(), cached) != 0;
  try {
    m_singletons.push_back(SINGLETON_BEAN{item->GetId(), bean});
  } catch (...) {
    delete bean;
    unmark();
    throw;
  }
  unmark();
  // Lookups return the first of a name.
  return had ? cached.pBean : bean;
}

void CBeanFactory::ClearSingleton() {
  std::vector<SINGLETON_BEAN> old;
  {
    CCriticalSectionSync sync(m_lock);
    old.swap(m_singletons);
  }
  for (const SINGLETON_BEAN& s : old) delete s.pBean;
}

// ------------------------------------------------------------------ Ioc

namespace {

std::atomic<IBeanFactory*> g_defaultFactory{nullptr};

std::mutex& DefaultFactoryLock() {
  static std::mutex* lock = new std::mutex;  // outlives every caller
  return *lock;
}

}  // namespace

IBeanFactory* Ioc::CreateDefaultFactory(const wchar_t* configPath) {
  std::lock_guard<std::mutex> lock(DefaultFactoryLock());
  if (IBeanFactory* f = g_defaultFactory.load()) return f;
  std::unique_ptr<CBeanFactory> f(new CBeanFactory);
  f->LoadConfig(configPath);
  g_defaultFactory.store(f.get());
  return f.release();
}

IBeanFactory* Ioc::GetDefaultFactory() {
  IBeanFactory* f = g_defaultFactory.load();
  if (!f) throw Exception(L"缺省Bean工厂还没有创建。");
  return f;
}

IBean* Ioc::GetBean(const wchar_t* id) { return GetDefaultFactory()->GetBean(id); }

IBeanFactory* Ioc::CreateBeanFactory(const wchar_t* configPath) {
  std::unique_ptr<CBeanFactory> f(new CBeanFactory);
  f->LoadConfig(configPath);
  return f.release();
}

void DestroyDefaultFactory() {
  // A loaded plug-in links this library and keeps it loaded, so the library
  // ends with plug-ins loaded only when the process does, after their own
  // statics are gone: their beans are left alone then, as Windows leaves
  // everything at process exit.
  if (LoadedBeanLibraries() > 0) return;
  delete g_defaultFactory.exchange(nullptr);
}

}  // namespace ioc
}  // namespace tessel
