#pragma once
// Dialog template 102: the items of the main dialog, their texts, positions and sizes in
// dialog units, in template order (which is also the tab order). A view lays itself out
// from this table with its font's metrics, so the Qt view and a Win32 resource script
// describe the same dialog.
#include <array>
#include <cstdint>

namespace tool {

enum ItemId : int {
  kItemDone = 1,
  kItemConnectionLine = 1000,
  kItemStatusLine = 1001,
  kItemGetLogFiles = 1002,
  kItemProgress = 1003,
  kItemOpenFolder = 1004,
  kItemIncludePrevious = 1005,
  kItemGroupBox = -1,  // the group box has no identifier of its own
};

enum class ItemKind { kDefaultButton, kGroupBox, kReadOnlyEdit, kButton, kProgress, kCheckBox };

struct TemplateItem {
  int id;
  ItemKind kind;
  const char* text;
  int x, y, width, height;  // dialog units
  bool enabled;
  bool visible;
  bool tabStop;
};

inline constexpr int kTemplateId = 102;
inline constexpr int kIconId = 128;
inline constexpr int kDialogWidthDu = 323;
inline constexpr int kDialogHeightDu = 157;
inline constexpr const char* kDialogFontFamily = "MS Shell Dlg";
inline constexpr int kDialogFontPoints = 8;
inline constexpr const char* kWindowTitle = "Kelvane";

inline constexpr std::array<TemplateItem, 8> kDialogItems = {{
    {kItemDone, ItemKind::kDefaultButton, "Done", 266, 136, 50, 14, true, true, true},
    {kItemGroupBox, ItemKind::kGroupBox, "Instrument", 7, 7, 309, 53, true, true, false},
    {kItemConnectionLine, ItemKind::kReadOnlyEdit, "", 22, 19, 279, 14, true, true, true},
    {kItemStatusLine, ItemKind::kReadOnlyEdit, "", 22, 38, 279, 14, true, true, true},
    {kItemGetLogFiles, ItemKind::kButton, "Get Log Files", 22, 98, 133, 21, true, true, true},
    {kItemProgress, ItemKind::kProgress, "", 7, 70, 309, 14, true, false, false},
    {kItemOpenFolder, ItemKind::kButton, "Open Containing Folder", 168, 98, 133, 21, false, true, true},
    {kItemIncludePrevious, ItemKind::kCheckBox, "Include Previously Uploaded Logs", 28, 127, 123, 10, true,
     true, true},
}};

// Dialog units to pixels: horizontal units are a quarter of the font's average character
// width, vertical units an eighth of its height (rounded as the dialog manager does).
inline int DialogUnitsToPixelsX(int du, int averageCharWidth) { return (du * averageCharWidth + 2) / 4; }
inline int DialogUnitsToPixelsY(int du, int charHeight) { return (du * charHeight + 4) / 8; }

}  // namespace tool
