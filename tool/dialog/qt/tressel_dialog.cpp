#include "tool/dialog/qt/tressel_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <limits>

#include "platform/open_folder.h"
#include "tool/dialog/qt/file_filter.h"

namespace tool {

namespace {

// The title bar: caption and window menu, no minimise, maximise or close button. Without
// the close hint the window manager also greys out Close in its window menu.
constexpr Qt::WindowFlags kWindowFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                         Qt::WindowSystemMenuHint;

QString ObjectNameFor(int id) {
  return id == kItemGroupBox ? QStringLiteral("groupBox") : QStringLiteral("item%1").arg(id);
}

}  // namespace

TresselDialog::TresselDialog(std::unique_ptr<InstrumentSession> session, QWidget* parent)
    : QDialog(parent, kWindowFlags), controller_(std::make_unique<CTresselDlg>(*this, std::move(session))) {
  setFont(DialogFont());
  metrics_ = MetricsOf(font());
  setWindowIcon(QIcon(QStringLiteral(":/tressel/tressel.svg")));
  setFixedSize(ClientSize(metrics_));
  CreateItems();
}

TresselDialog::~TresselDialog() {
  // The controller first: it may still stop a timer or close the link through us.
  controller_.reset();
}

void TresselDialog::CreateItems() {
  QWidget* previousTabStop = nullptr;
  for (const TemplateItem& entry : kDialogItems) {
    const QString text = QString::fromUtf8(entry.text);
    QWidget* widget = nullptr;
    switch (entry.kind) {
      case ItemKind::kDefaultButton: {
        auto* button = new QPushButton(text, this);
        button->setDefault(true);
        connect(button, &QPushButton::clicked, this, &QDialog::accept);
        widget = button;
        break;
      }
      case ItemKind::kGroupBox:
        widget = new QGroupBox(text, this);
        break;
      case ItemKind::kReadOnlyEdit: {
        auto* edit = new QLineEdit(text, this);
        edit->setReadOnly(true);
        edit->setAlignment(Qt::AlignCenter);
        edit->setFrame(true);
        widget = edit;
        break;
      }
      case ItemKind::kButton: {
        auto* button = new QPushButton(text, this);
        const int id = entry.id;
        connect(button, &QPushButton::clicked, this, [this, id] {
          if (id == kItemGetLogFiles) controller_->OnGetLogFiles();
          if (id == kItemOpenFolder) controller_->OnOpenContainingFolder();
        });
        widget = button;
        break;
      }
      case ItemKind::kProgress: {
        auto* bar = new QProgressBar(this);
        bar->setRange(0, kProgressMax);
        bar->setValue(0);
        bar->setTextVisible(false);
        widget = bar;
        break;
      }
      case ItemKind::kCheckBox: {
        auto* box = new QCheckBox(text, this);
        box->setChecked(false);
        widget = box;
        break;
      }
    }
    widget->setObjectName(ObjectNameFor(entry.id));
    widget->setGeometry(ItemRect(entry, metrics_));
    widget->setEnabled(entry.enabled);
    widget->setHidden(!entry.visible);
    if (entry.tabStop) {
      widget->setFocusPolicy(Qt::StrongFocus);
      if (previousTabStop != nullptr) setTabOrder(previousTabStop, widget);
      previousTabStop = widget;
    } else {
      widget->setFocusPolicy(Qt::NoFocus);
    }
    items_[entry.id] = widget;
  }
}

bool TresselDialog::InitDialog() {
  if (!controller_->OnInitDialog()) {
    if (quitCode_ == 0) quitCode_ = controller_->fatalCode() != 0 ? controller_->fatalCode() : 1;
    return false;
  }
  // As on Windows, the first tab stop ("Done") starts with the focus.
  item(kItemDone)->setFocus();
  return true;
}

QWidget* TresselDialog::item(int id) const {
  const auto found = items_.find(id);
  return found == items_.end() ? nullptr : found->second;
}

QString TresselDialog::ApplicationCaption() {
  const QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
  return name.isEmpty() ? QStringLiteral("tressel") : name;
}

void TresselDialog::SetTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

void TresselDialog::SetItemText(int id, const std::string& text) {
  QWidget* widget = item(id);
  const QString value = QString::fromStdString(text);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    edit->setText(value);
    edit->setCursorPosition(0);  // a line wider than the box shows its beginning
    // ...and the whole of it when the pointer rests on it.
    const bool fits = edit->fontMetrics().horizontalAdvance(value) < edit->contentsRect().width() - 8;
    edit->setToolTip(fits ? QString() : value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(value);
  } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
    group->setTitle(value);
  }
}

void TresselDialog::EnableItem(int id, bool enabled) {
  if (QWidget* widget = item(id)) widget->setEnabled(enabled);
}

void TresselDialog::ShowItem(int id, bool visible) {
  if (QWidget* widget = item(id)) widget->setVisible(visible);
}

bool TresselDialog::IsItemChecked(int id) {
  const auto* box = qobject_cast<QCheckBox*>(item(id));
  return box != nullptr && box->isChecked();
}

void TresselDialog::SetProgressBusy(bool busy) {
  if (auto* bar = qobject_cast<QProgressBar*>(item(kItemProgress))) {
    // A range of 0..0 is Qt's busy indicator: it moves by itself and claims no fraction.
    bar->setRange(0, busy ? 0 : kProgressMax);
    bar->setValue(0);
  }
}

void TresselDialog::StartTimer(std::uint32_t id, std::uint32_t periodMs) {
  QTimer*& timer = timers_[id];
  if (timer == nullptr) {
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, id] { controller_->OnTimer(id); });
  }
  const auto limit = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  timer->start(static_cast<int>(std::min(periodMs, limit)));
}

void TresselDialog::StopTimer(std::uint32_t id) {
  const auto found = timers_.find(id);
  if (found != timers_.end()) found->second->stop();
}

void TresselDialog::ShowMessage(const std::string& text, const std::string& details) {
  // Before the dialog is shown (a failed start-up) the box stands on its own.
  QMessageBox box(QMessageBox::Warning, ApplicationCaption(), QString::fromStdString(text), QMessageBox::Ok,
                  isVisible() ? this : nullptr);
  // The sentence stays as it is; why is one click away ("Show Details...").
  if (!details.empty()) box.setDetailedText(QString::fromStdString(details));
  RunMessageBox(box);
}

std::optional<std::filesystem::path> TresselDialog::PromptForSaveFile(const std::filesystem::path& folder,
                                                                      const std::string& name) {
  // File names are the system's bytes; the default name is plain ASCII.
  QString start = QString::fromStdString(name);
  if (!folder.empty()) {
    start = QDir(QFile::decodeName(QByteArray::fromStdString(folder.string()))).filePath(start);
  }
  const QString chosen = RunSaveDialog(QString::fromUtf8(kSaveTitle), QtFileFilter(kSaveFilter), start);
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(QFile::encodeName(chosen).toStdString());
}

bool TresselDialog::ConfirmReplace(const std::filesystem::path& file) {
  // The save prompt's own question, asked again about the name that is really written.
  const QString name = QFile::decodeName(QByteArray::fromStdString(file.filename().string()));
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Confirm Save As"),
                  QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(name),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  return RunMessageBox(box) == QMessageBox::Yes;
}

std::shared_ptr<const platform::OpenFolderResult> TresselDialog::OpenFolder(
    const std::filesystem::path& folder) {
  auto result = std::make_shared<platform::OpenFolderResult>();
  platform::OpenFolder(folder, nullptr, result);
  return result;
}

void TresselDialog::PostQuit(int code) {
  // The modal loop has not started: the program returns this code instead of running it
  // (see RunModal), so there is no event loop to post to.
  quitCode_ = code;
}

void TresselDialog::setVisible(bool visible) {
  if (visible && !controller_->mayShow()) return;
  QDialog::setVisible(visible);
}

void TresselDialog::done(int result) {
  ending_ = true;
  QDialog::done(result);
  // The window is gone; now stop the retrieval, wait for the worker, close the link.
  controller_->OnDestroy();
}

void TresselDialog::closeEvent(QCloseEvent* event) {
  // Only "Done" and Escape end the dialog; a close request from the title bar or the
  // window manager's menu is refused, as the greyed-out Close command is on Windows.
  if (!ending_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

int TresselDialog::RunMessageBox(QMessageBox& box) { return box.exec(); }

QString TresselDialog::RunSaveDialog(const QString& title, const QString& filter, const QString& start) {
  // Qt's save dialog asks before overwriting (DontConfirmOverwrite is not set), adds no
  // default suffix and has no read-only option; it opens in the folder of `start` with
  // its file name filled in.
  return QFileDialog::getSaveFileName(this, title, start, filter);
}

}  // namespace tool
