// Bean creators: registered class factories and plug-in libraries.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "ioc/ioc_internal.h"
#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"
#include "tessel/ioc/bean_factory.h"

namespace tessel {
namespace ioc {

namespace {

const wchar_t* Safe(const wchar_t* s) { return s ? s : L""; }

// One lock for every creator of the process, so that two creators never
// load the same library at once. Never destroyed: creators may load or free
// libraries while the process ends.
std::mutex& DllLoadingLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::atomic<int> g_loadedLibraries{0};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

BEAN_DLL* FindDll(std::vector<BEAN_DLL>& dlls, const wchar_t* dir, const wchar_t* dll) {
  for (BEAN_DLL& d : dlls)
    if (std::wcscmp(d.szDir, dir) == 0 && std::wcscmp(d.szDll, dll) == 0) return &d;
  return nullptr;
}

// The library is found by its full path only, never through the system's
// search order: an absolute name stands alone, anything else is taken from
// the folder given, or the current one.
CString FullLibraryPath(const wchar_t* dir, const wchar_t* dll) {
  CString path = platform::LibraryFileName(dll);
  if (!platform::IsAbsolutePath(path)) {
    CString folder = dir;
    if (!folder.empty() && !IsSeparator(folder.back())) folder += L'\\';
    path = folder + path;
    if (!platform::IsAbsolutePath(path)) path = platform::CurrentDirectory() + path;
  }
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return platform::NativePath(path);
}

typedef IBean* (*CreateBeanFn)(const wchar_t* className);

// Asking the loader for createBean costs more than making most beans, so
// each thread keeps the last library's entry. Unloading any library starts
// a new generation, so a handle reused by a later load is never trusted.
std::atomic<uint64_t> g_libraryGeneration{0};

struct EntryCache {
  void* module = nullptr;
  uint64_t generation = 0;
  CreateBeanFn fn = nullptr;
};
thread_local EntryCache t_entry;

CreateBeanFn CreateBeanEntry(void* module) {
  uint64_t generation = g_libraryGeneration.load(std::memory_order_acquire);
  if (t_entry.module == module && t_entry.generation == generation) return t_entry.fn;
  CreateBeanFn fn = reinterpret_cast<CreateBeanFn>(platform::GetProcAddress(module, "createBean"));
  if (fn) t_entry = EntryCache{module, generation, fn};
  return fn;
}

}  // namespace

int LoadedBeanLibraries() { return g_loadedLibraries.load(); }

std::wstring LowerLibraryName(const std::wstring& path) {
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  return path.substr(0, i) + AsciiToLower(path.substr(i));
}

// ------------------------------------------------------------------ IBean and the interfaces

IBean::~IBean() {}
int IBean::InitProperty(const wchar_t* name, IBean* value) { return 0; }
IBeanCreatorBase::~IBeanCreatorBase() {}

CBeanCreator::CCreatorList::CCreatorList() {}
CBeanCreator::CCreatorList::~CCreatorList() {
  for (BEAN_CREATOR& c : m_items) delete c.pCreator;
}

// ------------------------------------------------------------------ CBeanCreator

CBeanCreator::CBeanCreator() : m_nSearchMode(1) {}

CBeanCreator::CBeanCreator(int mode, const wchar_t* dir, const wchar_t* dll)
    : m_nSearchMode(mode), m_strSearchDir(Safe(dir)), m_strDllName(Safe(dll)) {}

CBeanCreator::~CBeanCreator() { FreeAllBeanDll(); }

void CBeanCreator::setSearchConfiguration(int mode, const wchar_t* dir, const wchar_t* dll) {
  m_nSearchMode = mode;
  m_strSearchDir = Safe(dir);
  m_strDllName = Safe(dll);
}

void CBeanCreator::addFactory(const char* className, IBeanCreatorBase* creator) {
  CString name = className ? AnsiToWide(className, std::strlen(className)) : CString();
  if (GetBeanCreator(name, nullptr)) return;
  m_creators.m_items.push_back(BEAN_CREATOR{name, creator});
}

int CBeanCreator::GetBeanCreator(CString name, BEAN_CREATOR* out) {
  for (const BEAN_CREATOR& c : m_creators.m_items) {
    if (c.strName == name) {
      if (out) *out = c;
      return 1;
    }
  }
  return 0;
}

namespace {
// The lookup of GetBeanCreator without copying the name or the entry.
IBeanCreatorBase* FindCreator(const std::vector<CBeanCreator::BEAN_CREATOR>& items, const wchar_t* name) {
  for (const CBeanCreator::BEAN_CREATOR& c : items)
    if (c.strName == name) return c.pCreator;
  return nullptr;
}
}  // namespace

IBean* CBeanCreator::createObject(const wchar_t* className) {
  if (m_nSearchMode == 0) return createObjectFromDll(m_strSearchDir.c_str(), m_strDllName.c_str(), className);
  if (m_strSearchDir.empty() && m_strDllName.empty()) return createLocalObject(className);
  if (IBeanCreatorBase* c = FindCreator(m_creators.m_items, Safe(className))) return c->createInstance();
  return createObjectFromDll(m_strSearchDir.c_str(), m_strDllName.c_str(), className);
}

IBean* CBeanCreator::createLocalObject(const wchar_t* className) {
  IBeanCreatorBase* c = FindCreator(m_creators.m_items, Safe(className));
  if (!c) throw Exception((CString(L"不存在名称为“") + Safe(className) + L"”的类。").c_str());
  return c->createInstance();
}

IBean* CBeanCreator::createObjectFromDll(const wchar_t* dir, const wchar_t* dll, const wchar_t* className) {
  dir = Safe(dir);
  dll = Safe(dll);
  BEAN_DLL* entry = FindDll(m_dlls, dir, dll);
  if (!entry) {
    std::lock_guard<std::mutex> lock(DllLoadingLock());
    entry = FindDll(m_dlls, dir, dll);
    if (!entry) {
      CString path = FullLibraryPath(dir, dll);
      // The cache keeps fixed buffers: a longer name could never be found
      // again and would be loaded on every call.
      if (std::wcslen(dir) >= 260 || std::wcslen(dll) >= 260)
        throw Exception((L"加载" + path + L"错误:目录或文件名超过259个字符。").c_str());
      void* module = platform::LoadLibrary(path);
      if (!module) throw Exception((L"加载" + path + L"错误:" + platform::LibraryErrorText()).c_str());
      BEAN_DLL d;
      std::wcsncpy(d.szDir, dir, 259);
      d.szDir[259] = L'\0';
      std::wcsncpy(d.szDll, dll, 259);
      d.szDll[259] = L'\0';
      d.hModule = module;
      try {
        m_dlls.push_back(d);
      } catch (...) {
        platform::FreeLibrary(module);
        throw;
      }
      entry = &m_dlls.back();
      ++g_loadedLibraries;
    }
  }
  CreateBeanFn fn = CreateBeanEntry(entry->hModule);
  if (!fn) throw Exception((L"获取createBean地址错误:" + platform::LibraryErrorText()).c_str());
  return fn(Safe(className));
}

void CBeanCreator::FreeAllBeanDll() {
  if (!m_dlls.empty()) g_libraryGeneration.fetch_add(1, std::memory_order_acq_rel);
  for (BEAN_DLL& d : m_dlls) {
    platform::FreeLibrary(d.hModule);
    --g_loadedLibraries;
  }
  m_dlls.clear();
}

}  // namespace ioc
}  // namespace tessel

// ------------------------------------------------------------------ the library's entry point

namespace {
tessel::ioc::CBeanCreator& ModuleCreator() {
  static tessel::ioc::CBeanCreator creator;
  return creator;
}
}  // namespace

TESSEL_BEAN_ENTRY tessel::ioc::IBean* createBean(const wchar_t* className) {
  return ModuleCreator().createObject(className);
}
