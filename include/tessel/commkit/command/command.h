// Undoable commands: the command base, its completion notifications, the
// command manager with bounded undo and redo histories, and the command log.
//
// A command handed to CommandManager::Execute belongs to the manager from then
// on: it is kept in a history or deleted by the manager (on failure it is left
// to the caller only when the caller asks to keep it). A manager and its log
// are used from one thread at a time.
#ifndef TESSEL_COMMKIT_COMMAND_COMMAND_H
#define TESSEL_COMMKIT_COMMAND_COMMAND_H

#include <utility>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

// What is being done to a command; etUndo and etRedo also name the histories.
enum ExecuteTypeEnum {
  etExecute = 1,
  etUndo = 2,
  etRedo = 3,
  etPre = 4,
};

class CommandBase;
class CommandManager;

// Base of a command's parameters; a command owns and deletes its parameter.
class TESSEL_API CommandParameter {
 public:
  virtual ~CommandParameter();
};

// Observer of a command's steps. Never owned by commands or managers.
class TESSEL_API CommandCompleteNotify {
 public:
  virtual ~CommandCompleteNotify();
  virtual void CommandExecuteComplate(CommandBase* cmd);
  // Undo and redo forward to CommandExecuteComplate unless overridden.
  virtual void CommandUndoComplate(CommandBase* cmd);
  virtual void CommandRedoComplate(CommandBase* cmd);
  virtual void CommandPreComplate(CommandBase* cmd);
};

class TESSEL_API CommandBase {
 public:
  // Clears the notification list (the objects are not owned) and deletes
  // the parameter.
  virtual ~CommandBase();

  virtual void Execute() = 0;
  // The defaults throw tessel::Exception "Not ExecuteUndo Code." and
  // "Not ExecuteRedo Code.".
  virtual void ExecuteUndo();
  virtual void ExecuteRedo();
  // True when the command was triggered automatically by the command
  // executed just before it: undo and redo then take both together.
  virtual bool GetUnManualFlag();
  virtual void SetUnManualFlag(bool unManual);
  virtual bool AllowUndo();
  virtual CString CommandTitle();
  virtual CString GetCommandId();

  CString GetCommandGuid() const { return m_strCommandGuid; }
  CommandParameter* GetParameter() const { return m_pParameter; }
  // Ignores null and notifications already in the list.
  void AddComplateNotify(CommandCompleteNotify* notify);

  CommandBase(const CommandBase&) = delete;
  CommandBase& operator=(const CommandBase&) = delete;

 protected:
  // Takes the parameter over (may be null); makes a new GUID.
  explicit CommandBase(CommandParameter* parameter = nullptr);

  void RemoveNotifyAt(CommandCompleteNotify* notify);  // first occurrence
  void RemoveNotifyAll();
  // Calls the slot of `type` on every notification in list order
  // (etExecute, etUndo, etRedo, etPre; other values call nothing).
  void CallAllNotify(ExecuteTypeEnum type);

  std::vector<CommandCompleteNotify*> m_notifies;
  CString m_strCommandId;
  CString m_strCommandGuid;
  CommandParameter* m_pParameter;
  bool m_bUnManual;

  friend class CommandManager;
};

// Sink of the command log. The base writes nothing.
class TESSEL_API CommandStorageStream {
 public:
  enum ResultTypeEnum {
    rtSuccess = 1,
    rtFailure = 2,
    rtBegin = 3,  // written before the step runs
  };

  virtual void Storage(CommandManager* manager, CommandBase* command, ExecuteTypeEnum type,
                       ResultTypeEnum result, const wchar_t* text);
  virtual ~CommandStorageStream();
};

// The command log as a UTF-16LE text file, one line per record:
// "yyyy/MM/dd hh:mm:ss \t[(index) {guid} Class] verb result text。\r\n".
// Write errors are ignored: the log never stops a command.
class TESSEL_API CommandStorageFileStream : public CommandStorageStream {
 public:
  // Opens (creating when missing, keeping content) with full access, sharing
  // read. When it cannot be opened every Storage call does nothing.
  explicit CommandStorageFileStream(const wchar_t* path);
  // Copies take the file over, as moves do; the source is left without one.
  CommandStorageFileStream(CommandStorageFileStream& other)
      : CommandStorageFileStream(std::move(other)) {}
  CommandStorageFileStream(CommandStorageFileStream&& other) noexcept;
  CommandStorageFileStream& operator=(CommandStorageFileStream& other) { return *this = std::move(other); }
  CommandStorageFileStream& operator=(CommandStorageFileStream&& other) noexcept;

  void Storage(CommandManager* manager, CommandBase* command, ExecuteTypeEnum type,
               ResultTypeEnum result, const wchar_t* text) override;
  ~CommandStorageFileStream() override;
  // A free-text record.
  virtual void Storage(CString text);

  bool IsOpen() const { return m_hFile != nullptr; }

 private:
  void Close();
  void WriteRecord(const CString& line);

  void* m_hFile;
};

class TESSEL_API CommandManager {
 public:
  // No log, unbounded histories.
  CommandManager();
  // The storage is not owned; removePeakCount -1 means unbounded.
  CommandManager(CommandStorageStream* storage, int removePeakCount);
  // Deletes every command of both histories (not the storage, not the
  // notifications).
  virtual ~CommandManager();

  // Runs the command and takes it over. Returns true on success; a failure
  // is logged and thrown as tessel::Exception, or returns false with noThrow.
  // keepOnFailure leaves a failed command to the caller instead of deleting it.
  virtual bool Execute(CommandBase* cmd, CommandCompleteNotify* notify, bool keepOnFailure,
                       bool noThrow);
  virtual bool Execute(CommandBase* cmd, bool keepOnFailure, bool noThrow);
  // Undo or redo the newest command together with the automatically
  // triggered commands tied to it.
  virtual bool UndoLast(bool noThrow);
  virtual bool RedoLast(bool noThrow);
  // Undoes the newest command and deletes it instead of keeping it for redo.
  virtual bool UndoAndDeleteLast(bool noThrow);

  void SetCommandStorageStream(CommandStorageStream* storage);
  // One peak for both histories; below -1 is ignored, -1 is unbounded.
  // Trims the history named by `type` (etUndo or etRedo) to the new peak.
  void SetRemovePeakCount(int count, ExecuteTypeEnum type);
  int GetRemovePeakCount() const { return m_nRemovePeakCount; }

  void Clear();

  // The undo history, oldest first.
  int GetCount() const;
  CommandBase* GetAt(int index) const;  // null when out of range
  CommandBase* GetLastCommand() const;  // null when empty
  // Searches from the newest entry backwards.
  bool FindCommandIndex(CommandBase* cmd, int& index) const;

  // The redo history, in the order commands were undone.
  int GetRedoCmdCount() const;
  CommandBase* GetRedoCmdAt(int index) const;
  CommandBase* GetLastRedoCommand() const;
  bool FindRedoCommandIndex(CommandBase* cmd, int& index) const;

  // Manager notifications are added to every command run from then on;
  // duplicates are allowed here (a command's own list drops them).
  void AddComplateNotify(CommandCompleteNotify* notify);
  void RemoveNotifyAt(CommandCompleteNotify* notify);
  void NotityPreCommand(CommandBase* cmd, CommandCompleteNotify* notify);
  void NotityExecuteCommand(CommandBase* cmd, CommandCompleteNotify* notify);

  CommandManager(const CommandManager&) = delete;
  CommandManager& operator=(const CommandManager&) = delete;

 protected:
  void ClearByType(ExecuteTypeEnum type);
  // Deletes the oldest command of the named history when it is longer than
  // the peak; at most one per call.
  bool DeleteOverflowCmd(ExecuteTypeEnum type);
  void InitCmdCompleteNotify(CommandBase* cmd, CommandCompleteNotify* notify);
  void Storage(CommandBase* cmd, ExecuteTypeEnum type, CommandStorageStream::ResultTypeEnum result,
               const wchar_t* text);

  std::vector<CommandBase*> m_undoCmds;
  std::vector<CommandBase*> m_redoCmds;
  std::vector<CommandCompleteNotify*> m_notifies;
  CommandStorageStream* m_pStorage;
  int m_nRemovePeakCount;

 private:
  bool UndoOrRedoLast(ExecuteTypeEnum type, bool noThrow);
  // Calls the notifications of one step; failures become failure records.
  void CallNotifications(CommandBase* cmd, ExecuteTypeEnum type, bool preOnly);
  void StorageNoThrow(CommandBase* cmd, ExecuteTypeEnum type,
                      CommandStorageStream::ResultTypeEnum result, const wchar_t* text);
  static void DeleteCommand(CommandBase* cmd);
};

}  // namespace commkit
}  // namespace tessel

#endif
