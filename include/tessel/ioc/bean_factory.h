// The bean container: beans made by name from the configuration, through
// class factories registered in a module or a plug-in library's exported
// createBean, with properties injected by bean reference and singletons kept
// per factory; Ioc reaches one process-wide default factory.
#ifndef TESSEL_IOC_BEAN_FACTORY_H
#define TESSEL_IOC_BEAN_FACTORY_H

#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/types.h"
#include "tessel/ioc/bean_config.h"

// Marks a plug-in library's creation entry point, an undecorated C function:
//   TESSEL_BEAN_ENTRY tessel::ioc::IBean* createBean(const wchar_t* className);
#if TESSEL_OS_WINDOWS
#define TESSEL_BEAN_ENTRY extern "C" __declspec(dllexport)
#else
#define TESSEL_BEAN_ENTRY extern "C" __attribute__((visibility("default")))
#endif

namespace tessel {
namespace ioc {

// Base class of every bean.
class TESSEL_API IBean {
 public:
  IBean() {}
  IBean(const IBean&) {}
  IBean& operator=(const IBean&) { return *this; }
  virtual ~IBean();
  // One injected property; non-zero when the bean took it. The base takes
  // nothing.
  virtual int InitProperty(const wchar_t* name, IBean* value);
};

// Makes the objects of one class.
class TESSEL_API IBeanCreatorBase {
 public:
  virtual ~IBeanCreatorBase();
  // A new bean owned by the caller.
  virtual IBean* createInstance() = 0;
};

// One library a creator has loaded.
struct BEAN_DLL {
  wchar_t szDir[260];
  wchar_t szDll[260];
  void* hModule;
};

// Makes beans through registered class factories or from a plug-in library.
// Not locked itself: a factory guards its creator.
class TESSEL_API CBeanCreator {
 public:
  struct BEAN_CREATOR {
    CString strName;  // case-sensitive
    IBeanCreatorBase* pCreator;
  };
  // Owns the registered creators.
  class TESSEL_API CCreatorList {
   public:
    CCreatorList();
    virtual ~CCreatorList();
    CCreatorList(const CCreatorList&) = delete;
    CCreatorList& operator=(const CCreatorList&) = delete;
    std::vector<BEAN_CREATOR> m_items;
  };

  // Registered factories first, no library.
  CBeanCreator();
  // mode 1: registered factories first, then the library; 0: the library only.
  CBeanCreator(int mode, const wchar_t* dir, const wchar_t* dll);
  ~CBeanCreator();
  CBeanCreator(const CBeanCreator&) = delete;
  CBeanCreator& operator=(const CBeanCreator&) = delete;

  void setSearchConfiguration(int mode, const wchar_t* dir, const wchar_t* dll);
  // The name is converted with the ANSI code page. The first registration of
  // a name wins: a later creator of that name is not stored and stays the
  // caller's.
  void addFactory(const char* className, IBeanCreatorBase* creator);
  IBean* createObject(const wchar_t* className);
  // Throws "不存在名称为“<class>”的类。" for a class not registered.
  IBean* createLocalObject(const wchar_t* className);
  // Loads dir + dll once per creator (an absolute dll path alone) and calls
  // its createBean; the result may be null.
  IBean* createObjectFromDll(const wchar_t* dir, const wchar_t* dll, const wchar_t* className);
  // Unloads every loaded library, in load order.
  void FreeAllBeanDll();

 protected:
  int GetBeanCreator(CString name, BEAN_CREATOR* out);

  CCreatorList m_creators;
  int m_nSearchMode;
  CString m_strSearchDir;
  CString m_strDllName;
  std::vector<BEAN_DLL> m_dlls;
};

class TESSEL_API IBeanFactory {
 public:
  virtual ~IBeanFactory();
  virtual void LoadConfig(const wchar_t* path) = 0;
  // Null for an id that is not configured.
  virtual IBean* GetBean(const wchar_t* id) = 0;
  virtual void ClearSingleton() = 0;
};

class TESSEL_API CBeanFactory : public IBeanFactory {
 public:
  struct SINGLETON_BEAN {
    const wchar_t* pszId;  // the definition's text
    IBean* pBean;          // owned by the factory
  };

  CBeanFactory();
  ~CBeanFactory() override;
  CBeanFactory(const CBeanFactory&) = delete;
  CBeanFactory& operator=(const CBeanFactory&) = delete;

  void LoadConfig(const wchar_t* path) override;
  // A singleton stays the factory's; any other bean is the caller's.
  IBean* GetBean(const wchar_t* id) override;
  void ClearSingleton() override;

 protected:
  int GetSingletonBean(const wchar_t* id, SINGLETON_BEAN& out);
  IBean* CreateBeanFromDll(CBeanConfigItem* item);

  std::vector<SINGLETON_BEAN> m_singletons;
  CBeanConfigDocument m_config;
  CBeanCreator m_creator;
  CString m_strConfigPath;
  CCriticalSectionHandle m_lock;

 private:
  struct State;  // singletons being made, reference cycles of the configuration
  IBean* MakeBean(CBeanConfigItem* item);
  State* m_state;
};

// The process-wide default factory, deleted when the library is unloaded.
class TESSEL_API Ioc {
 public:
  // The default factory; made with the configuration when there is none yet
  // (the path is ignored otherwise).
  static IBeanFactory* CreateDefaultFactory(const wchar_t* configPath);
  // Throws "缺省Bean工厂还没有创建。" when there is none.
  static IBeanFactory* GetDefaultFactory();
  static IBean* GetBean(const wchar_t* id);
  // A new factory owned by the caller.
  static IBeanFactory* CreateBeanFactory(const wchar_t* configPath);
};

}  // namespace ioc
}  // namespace tessel

// The library's own entry point, over its module-wide creator.
TESSEL_BEAN_ENTRY tessel::ioc::IBean* createBean(const wchar_t* className);

#endif
