/*
 * Runs commands and keeps their undo and redo histories. It deletes the commands it holds, calls
 * their completion listeners, and reports the begin, success and failure of each step to an
 * optional storage stream. Execute runs a command, and if AllowUndo is true it appends it to the
 * undo history, clears redo and trims the oldest entries beyond m_nRemovePeakCount (-1 means no
 * limit); otherwise it deletes the command after notifying. UndoLast and RedoLast move a batch
 * between the two histories: one manual command together with the automatic (unmanual-flagged)
 * commands executed after it. Each command's listeners are the one passed to the call plus the
 * manager's, with duplicates dropped.
 */
#include "tessel/commkit/command/command.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace commkit {

namespace {

const wchar_t kUnknownException[] = L"无法预知的异常。";

// Position of the newest occurrence, searching backwards.
bool FindNewest(const std::vector<CommandBase*>& list, CommandBase* cmd, int& index) {
  // The countdown visits size-1 down to 0. On an empty list it returns false and leaves index
  // untouched.
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i] == cmd) {
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

void EraseAt(std::vector<CommandBase*>& list, int index) { list.erase(list.begin() + index); }

}  // namespace

// ------------------------------------------------------------------ parameter and notify

CommandParameter::~CommandParameter() {}

CommandCompleteNotify::~CommandCompleteNotify() {}
void CommandCompleteNotify::CommandExecuteComplate(CommandBase*) {}
// Undo and redo default to the execute notification, so overriding CommandExecuteComplate alone
// covers all three.
void CommandCompleteNotify::CommandUndoComplate(CommandBase* cmd) { CommandExecuteComplate(cmd); }
void CommandCompleteNotify::CommandRedoComplate(CommandBase* cmd) { CommandExecuteComplate(cmd); }
void CommandCompleteNotify::CommandPreComplate(CommandBase*) {}

// ------------------------------------------------------------------ command

CommandBase::CommandBase(CommandParameter* parameter)
    : m_strCommandGuid(platform::NewGuid()), m_pParameter(parameter), m_bUnManual(false) {}

// The command owns the parameter given to its constructor; its listeners are only forgotten, not
// deleted.
CommandBase::~CommandBase() {
  RemoveNotifyAll();
  delete m_pParameter;
}

// AllowUndo defaults to true, so an undoable command must override these two, or every undo or
// redo of it is reported as a failure.
void CommandBase::ExecuteUndo() { throw Exception(L"Not ExecuteUndo Code."); }
void CommandBase::ExecuteRedo() { throw Exception(L"Not ExecuteRedo Code."); }
bool CommandBase::GetUnManualFlag() { return m_bUnManual; }
void CommandBase::SetUnManualFlag(bool unManual) { m_bUnManual = unManual; }
bool CommandBase::AllowUndo() { return true; }
CString CommandBase::CommandTitle() { return CString(); }
CString CommandBase::GetCommandId() { return m_strCommandId; }

void CommandBase::AddComplateNotify(CommandCompleteNotify* notify) {
  if (!notify) return;
  // A null or already registered listener is ignored, so each listener is called once per event.
  if (std::find(m_notifies.begin(), m_notifies.end(), notify) != m_notifies.end()) return;
  m_notifies.push_back(notify);
}

void CommandBase::RemoveNotifyAt(CommandCompleteNotify* notify) {
  auto it = std::find(m_notifies.begin(), m_notifies.end(), notify);
  if (it != m_notifies.end()) m_notifies.erase(it);
}

void CommandBase::RemoveNotifyAll() { m_notifies.clear(); }

void CommandBase::CallAllNotify(ExecuteTypeEnum type) {
  // By index: a notification may add or remove notifications of this command.
  for (size_t i = 0; i < m_notifies.size(); ++i) {
    CommandCompleteNotify* n = m_notifies[i];
    switch (type) {
      case etExecute: n->CommandExecuteComplate(this); break;
      case etUndo: n->CommandUndoComplate(this); break;
      case etRedo: n->CommandRedoComplate(this); break;
      case etPre: n->CommandPreComplate(this); break;
      // An unknown type stops without calling any listener.
      default: return;
    }
  }
}

// ------------------------------------------------------------------ storage

void CommandStorageStream::Storage(CommandManager*, CommandBase*, ExecuteTypeEnum, ResultTypeEnum,
                                   const wchar_t*) {}
CommandStorageStream::~CommandStorageStream() {}

// ------------------------------------------------------------------ manager

CommandManager::CommandManager() : m_pStorage(nullptr), m_nRemovePeakCount(-1) {}

// A limit below -1 is clamped to -1, which means no limit.
CommandManager::CommandManager(CommandStorageStream* storage, int removePeakCount)
    : m_pStorage(storage), m_nRemovePeakCount(removePeakCount < -1 ? -1 : removePeakCount) {}

CommandManager::~CommandManager() { Clear(); }

void CommandManager::DeleteCommand(CommandBase* cmd) { delete cmd; }

bool CommandManager::Execute(CommandBase* cmd, bool keepOnFailure, bool noThrow) {
  return Execute(cmd, nullptr, keepOnFailure, noThrow);
}

// Returns true on success. On failure it records the message, removes the command from the undo
// history, deletes it unless keepOnFailure is set, and rethrows the message as an Exception unless
// noThrow is set. A null command fails the same way.
bool CommandManager::Execute(CommandBase* cmd, CommandCompleteNotify* notify, bool keepOnFailure,
                             bool noThrow) {
  CString failure;
  try {
    Storage(cmd, etExecute, CommandStorageStream::rtBegin, L"");
    if (!cmd) throw Exception(L"命令对象为空。");
    cmd->Execute();
    // Asked once: the answer decides both where the command goes and
    // whether it is deleted below, and the two must agree.
    const bool undoable = cmd->AllowUndo();
    if (undoable) {
      // Executing a new undoable command discards everything that could have been redone.
      ClearByType(etRedo);
      m_undoCmds.push_back(cmd);
      // Never the command just appended: notifications and the success
      // record below still refer to it.
      while (m_nRemovePeakCount >= 0 && m_undoCmds.size() > static_cast<size_t>(m_nRemovePeakCount) &&
             m_undoCmds.front() != cmd) {
        CommandBase* oldest = m_undoCmds.front();
        m_undoCmds.erase(m_undoCmds.begin());
        DeleteCommand(oldest);
      }
    }
    NotityExecuteCommand(cmd, notify);
    Storage(cmd, etExecute, CommandStorageStream::rtSuccess, L"");
    if (!undoable) {
      DeleteCommand(cmd);
    } else if (m_nRemovePeakCount == 0) {
      // A history of length 0 keeps nothing: dropped once it is reported.
      int index = 0;
      if (FindCommandIndex(cmd, index)) EraseAt(m_undoCmds, index);
      DeleteCommand(cmd);
    }
    return true;
  } catch (Exception& e) {
    failure = e.what();
  } catch (...) {
    failure = kUnknownException;
  }
  StorageNoThrow(cmd, etExecute, CommandStorageStream::rtFailure, failure.c_str());
  // Out of the history before it is deleted or handed back.
  int index = 0;
  // The command may already be in the history, for example when the success record throws after it
  // was appended; leaving it there would keep a pointer to a deleted command.
  if (cmd && FindCommandIndex(cmd, index)) EraseAt(m_undoCmds, index);
  if (!keepOnFailure) DeleteCommand(cmd);
  if (!noThrow) throw Exception(failure.c_str());
  return false;
}

bool CommandManager::UndoLast(bool noThrow) { return UndoOrRedoLast(etUndo, noThrow); }
bool CommandManager::RedoLast(bool noThrow) { return UndoOrRedoLast(etRedo, noThrow); }

bool CommandManager::UndoOrRedoLast(ExecuteTypeEnum type, bool noThrow) {
  const bool undo = type == etUndo;
  std::vector<CommandBase*>& source = undo ? m_undoCmds : m_redoCmds;
  std::vector<CommandBase*>& target = undo ? m_redoCmds : m_undoCmds;
  const wchar_t* action = undo ? L"撤消" : L"还原";
  const wchar_t* notifyName = undo ? L"CommandUndoComplate" : L"CommandRedoComplate";

  if (source.empty()) {
    if (!noThrow) throw Exception(Format(L"命令队列为空，无法执行%s命令。", action).c_str());
    return false;
  }

  // An automatic command goes with the manual command executed before it:
  // undo walks back from the newest, redo restores the first execution order.
  // Either way the batch is the history's tail from `first`, newest first.
  size_t first = source.size() - 1;
  // For undo on [M1,A1,M2,A2,A3], where A is automatic, first moves from 4 down to 2, giving A3,
  // A2, M2. Redo then holds [A3,A2,M2], first moves from 2 down to 0, and the batch becomes M2,
  // A2, A3. Index 0 always ends the search, even when it is automatic.
  if (undo) {
    while (source[first]->GetUnManualFlag() && first > 0) --first;
  } else {
    while (first > 0 && source[first - 1]->GetUnManualFlag()) --first;
  }
  // Copied out: the steps change the history. Groups are small, so the
  // usual batch lives on the stack.
  const size_t count = source.size() - first;
  CommandBase* local[8];
  std::vector<CommandBase*> large;
  CommandBase** batch = local;
  if (count > 8) {
    large.resize(count);
    batch = large.data();
  }
  for (size_t k = 0; k < count; ++k) batch[k] = source[source.size() - 1 - k];

  bool result = true;
  for (size_t k = 0; k < count; ++k) {
    CommandBase* cmd = batch[k];
    int index = 0;
    // A notification of an earlier step may have cleared the histories.
    if (!FindNewest(source, cmd, index)) break;
    CString failure;
    try {
      Storage(cmd, type, CommandStorageStream::rtBegin, L"");
      if (undo)
        cmd->ExecuteUndo();
      else
        cmd->ExecuteRedo();
      // The command moves to the other history only if it is still in the source, since a listener
      // may have changed the histories.
      if (FindNewest(source, cmd, index)) {
        EraseAt(source, index);
        target.push_back(cmd);
      }
      try {
        cmd->CallAllNotify(type);
      } catch (Exception&) {
        // An Exception from a listener is recorded, but the step still counts as a success. Any
        // other exception reaches the outer catch and fails the step.
        Storage(cmd, type, CommandStorageStream::rtFailure, Format(L"%s函数中发生异常", notifyName).c_str());
      }
      Storage(cmd, type, CommandStorageStream::rtSuccess, L"");
      continue;
    } catch (Exception& e) {
      failure = e.what();
    } catch (...) {
      failure = kUnknownException;
    }
    StorageNoThrow(cmd, type, CommandStorageStream::rtFailure, failure.c_str());
    // Throwing abandons the rest of the batch. With noThrow the loop goes on to the next step and
    // the call returns false.
    if (!noThrow) throw Exception(failure.c_str());
    result = false;
  }
  return result;
}

bool CommandManager::UndoAndDeleteLast(bool noThrow) {
  const size_t before = m_redoCmds.size();
  if (!UndoLast(noThrow) || m_redoCmds.empty()) return false;
  // Everything that undo moved goes: an automatic command left behind would
  // later be redone without the command that triggered it.
  size_t keep = before < m_redoCmds.size() ? before : m_redoCmds.size() - 1;
  while (m_redoCmds.size() > keep) {
    CommandBase* cmd = m_redoCmds.back();
    m_redoCmds.pop_back();
    DeleteCommand(cmd);
  }
  return true;
}

// The manager never deletes the storage stream; the destructor only clears the histories.
void CommandManager::SetCommandStorageStream(CommandStorageStream* storage) { m_pStorage = storage; }

// A value below -1 is ignored, and -1 removes the limit without trimming. Any other value trims
// the oldest entries of the one history named by type until it fits; the other history is left as
// it is.
void CommandManager::SetRemovePeakCount(int count, ExecuteTypeEnum type) {
  if (count < -1) return;
  m_nRemovePeakCount = count;
  if (count == -1) return;
  while (DeleteOverflowCmd(type)) {
  }
}

// Returns true after deleting one command, so the caller loops until the history fits.
bool CommandManager::DeleteOverflowCmd(ExecuteTypeEnum type) {
  if (m_nRemovePeakCount < 0) return false;
  std::vector<CommandBase*>* list = nullptr;
  if (type == etUndo)
    list = &m_undoCmds;
  else if (type == etRedo)
    list = &m_redoCmds;
  if (!list || list->size() <= static_cast<size_t>(m_nRemovePeakCount)) return false;
  CommandBase* oldest = list->front();
  list->erase(list->begin());
  DeleteCommand(oldest);
  return true;
}

void CommandManager::ClearByType(ExecuteTypeEnum type) {
  // Taken out first so a command's destructor sees a consistent manager.
  std::vector<CommandBase*> taken;
  // Any type other than undo or redo clears nothing.
  if (type == etUndo) {
    taken.swap(m_undoCmds);
    for (size_t i = taken.size(); i-- > 0;) DeleteCommand(taken[i]);  // newest first
  } else if (type == etRedo) {
    taken.swap(m_redoCmds);
    for (CommandBase* cmd : taken) DeleteCommand(cmd);  // oldest first
  }
}

void CommandManager::Clear() {
  ClearByType(etUndo);
  ClearByType(etRedo);
}

// Counts only the undo history.
int CommandManager::GetCount() const { return static_cast<int>(m_undoCmds.size()); }

CommandBase* CommandManager::GetAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_undoCmds.size()) return nullptr;
  return m_undoCmds[static_cast<size_t>(index)];
}

CommandBase* CommandManager::GetLastCommand() const { return m_undoCmds.empty() ? nullptr : m_undoCmds.back(); }

bool CommandManager::FindCommandIndex(CommandBase* cmd, int& index) const {
  return FindNewest(m_undoCmds, cmd, index);
}

int CommandManager::GetRedoCmdCount() const { return static_cast<int>(m_redoCmds.size()); }

CommandBase* CommandManager::GetRedoCmdAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_redoCmds.size()) return nullptr;
  return m_redoCmds[static_cast<size_t>(index)];
}

CommandBase* CommandManager::GetLastRedoCommand() const {
  return m_redoCmds.empty() ? nullptr : m_redoCmds.back();
}

bool CommandManager::FindRedoCommandIndex(CommandBase* cmd, int& index) const {
  return FindNewest(m_redoCmds, cmd, index);
}

// The manager's list allows duplicates, but the command drops them when InitCmdCompleteNotify
// copies the list; RemoveNotifyAt removes only the first match.
void CommandManager::AddComplateNotify(CommandCompleteNotify* notify) {
  if (notify) m_notifies.push_back(notify);
}

void CommandManager::RemoveNotifyAt(CommandCompleteNotify* notify) {
  auto it = std::find(m_notifies.begin(), m_notifies.end(), notify);
  if (it != m_notifies.end()) m_notifies.erase(it);
}

// The call's own listener is registered before the manager's, so it is called first.
void CommandManager::InitCmdCompleteNotify(CommandBase* cmd, CommandCompleteNotify* notify) {
  cmd->AddComplateNotify(notify);
  for (CommandCompleteNotify* n : m_notifies) cmd->AddComplateNotify(n);
}

// Only Exception-derived throws are caught, and they are recorded as execute failures whatever the
// type. Any other exception reaches the caller.
void CommandManager::CallNotifications(CommandBase* cmd, ExecuteTypeEnum type, bool preOnly) {
  try {
    if (preOnly) {
      for (size_t i = 0; i < cmd->m_notifies.size(); ++i) cmd->m_notifies[i]->CommandPreComplate(cmd);
    } else {
      cmd->CallAllNotify(type);
    }
  } catch (Exception& e) {
    Storage(cmd, etExecute, CommandStorageStream::rtFailure, e.what());
  }
}

void CommandManager::NotityPreCommand(CommandBase* cmd, CommandCompleteNotify* notify) {
  if (!cmd) return;
  InitCmdCompleteNotify(cmd, notify);
  CallNotifications(cmd, etPre, true);
}

void CommandManager::NotityExecuteCommand(CommandBase* cmd, CommandCompleteNotify* notify) {
  if (!cmd) return;
  InitCmdCompleteNotify(cmd, notify);
  CallNotifications(cmd, etExecute, false);
}

void CommandManager::Storage(CommandBase* cmd, ExecuteTypeEnum type,
                             CommandStorageStream::ResultTypeEnum result, const wchar_t* text) {
  // A null text is passed on as an empty string.
  if (m_pStorage) m_pStorage->Storage(this, cmd, type, result, text ? text : L"");
}

void CommandManager::StorageNoThrow(CommandBase* cmd, ExecuteTypeEnum type,
                                    CommandStorageStream::ResultTypeEnum result, const wchar_t* text) {
  // Failure paths must still clean up when a host's storage throws too.
  try {
    Storage(cmd, type, result, text);
  } catch (...) {
  }
}

}  // namespace commkit
}  // namespace tessel
