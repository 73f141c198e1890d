/*
 * Guards a single running instance with a named mutex, and keeps one file open with narrow
 * sharing. A creating COnlyOneInstance keeps its handle only when it made the mutex first, so a
 * null handle afterwards means the name was already taken. An open-only object creates nothing and
 * gets a handle later through Open.
 */
#include "tessel/commkit/util/only_one_instance.h"

#include "platform/platform.h"

namespace tessel {
namespace commkit {

COnlyOneInstance::COnlyOneInstance(const CString& name, bool openOnly)
    : m_hMutex(nullptr), m_bOpenOnly(openOnly), m_strName(name) {
  if (openOnly) return;
  bool existed = false;
  void* h = platform::CreateNamedMutex(name, &existed);
  // Another holder already made this name, so the handle is dropped and m_hMutex stays null.
  if (h && existed) {
    platform::ReleaseNamedMutex(h);
    platform::CloseNamedMutex(h);
    h = nullptr;
  }
  m_hMutex = h;
}

COnlyOneInstance::~COnlyOneInstance() {
  if (!m_hMutex) return;
  // Only a creating object releases the mutex; an opened handle is just closed.
  if (!m_bOpenOnly) platform::ReleaseNamedMutex(m_hMutex);
  platform::CloseNamedMutex(m_hMutex);
}

bool COnlyOneInstance::Open() {
  if (!m_bOpenOnly) return false;
  bool notFound = false;
  void* h = platform::OpenNamedMutex(m_strName, &notFound);
  // A returned handle replaces any earlier one, and the result follows notFound alone.
  if (h) {
    if (m_hMutex) platform::CloseNamedMutex(m_hMutex);
    m_hMutex = h;
  }
  return !notFound;
}

bool CFileMonopolize::reset(const CString& path) {
  // Any held file is closed before the new open, so a failed reset leaves nothing held.
  release();
  m_hFile = platform::OpenFile(path, platform::kAccessRead | platform::kAccessWrite, platform::kShareRead,
                               platform::kOpenExisting);
  return m_hFile != nullptr;
}

void CFileMonopolize::release() {
  if (m_hFile) platform::CloseFile(m_hFile);
  m_hFile = nullptr;
}

}  // namespace commkit
}  // namespace tessel
