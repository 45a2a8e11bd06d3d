#pragma once
// A view of the dialog's controller (tool/dialog/main_dialog.h) without a toolkit, for the
// controller's tests: it records what the controller asks of it and answers the prompt and
// the questions as the test set them. The Qt view's tests drive the real view instead
// (tests/gui/test_dialog.h).
//
// One thread: the controller calls a view only on its UI thread, the test's.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/open_folder.h"
#include "tool/dialog/main_dialog.h"

namespace testdialog {

class RecordedView : public tool::DialogView {
 public:
  void SetTitle(const std::string& t) override { title = t; }
  void SetItemText(int id, const std::string& t) override { texts[id] = t; }
  void EnableItem(int id, bool e) override { enabled[id] = e; }
  void ShowItem(int id, bool v) override { visible[id] = v; }
  bool IsItemChecked(int id) override { return checked.count(id) > 0; }
  void SetProgressBusy(bool b) override { busy = b; }
  void StartTimer(std::uint32_t id, std::uint32_t ms) override { timers[id] = ms; }
  void StopTimer(std::uint32_t id) override { timers.erase(id); }
  void ShowMessage(const std::string& t, const std::string& d) override {
    messages.push_back(t);
    details.push_back(d);
  }
  std::optional<std::filesystem::path> PromptForSaveFile(const std::filesystem::path& folder,
                                                         const std::string& name) override {
    ++prompts;
    promptFolder = folder;
    promptName = name;
    return answer;
  }
  bool ConfirmReplace(const std::filesystem::path& f) override {
    replaceAsked.push_back(f);
    return replaceAnswer;
  }
  std::shared_ptr<const platform::OpenFolderResult> OpenFolder(const std::filesystem::path& f) override {
    opened.push_back(f);
    return openResult;
  }
  void PostQuit(int code) override { quit = code; }

  std::string title;
  std::map<int, std::string> texts;
  std::map<int, bool> enabled, visible;
  std::set<int> checked;
  std::optional<bool> busy;  // the bar's last state: activity, or the empty template range
  std::map<std::uint32_t, std::uint32_t> timers;
  std::vector<std::string> messages, details;
  std::optional<std::filesystem::path> answer;  // the prompt's (none: cancelled)
  int prompts = 0;
  std::filesystem::path promptFolder;
  std::string promptName;
  // What the open-folder result becomes is the test's to settle.
  std::shared_ptr<platform::OpenFolderResult> openResult = std::make_shared<platform::OpenFolderResult>();
  std::vector<std::filesystem::path> replaceAsked;
  bool replaceAnswer = true;
  std::vector<std::filesystem::path> opened;
  std::optional<int> quit;
};

}  // namespace testdialog
