// The system's open-file chooser on Qt; CFileDialog on top of it is
// platform/framework/file_chooser.cpp.
#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QStringList>

#include "platform/dialog.h"

namespace platform {

namespace {

// "*.*" means every file to an operator who writes it, but Qt's patterns
// take it literally and would hide every name without a dot, which is most
// names on Linux. The entry keeps its text; its pattern becomes "*".
bool MatchesEverything(const std::string& pattern) { return pattern == "*.*" || pattern == "*"; }

}  // namespace

std::optional<std::string> SystemFileChooser(const FileChooserRequest& request) {
  QFileDialog dialog(QApplication::activeWindow(), QString::fromLocal8Bit(request.title.c_str()));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  QStringList names;
  for (const auto& [description, pattern] : request.filters)
    names << QString::fromLocal8Bit(description.c_str());
  dialog.setNameFilters(names);
  auto applyPattern = [&dialog, &request](const QString& selected) {
    for (const auto& [description, pattern] : request.filters) {
      if (QString::fromLocal8Bit(description.c_str()) != selected) continue;
      if (auto* model = dialog.findChild<QFileSystemModel*>()) {
        model->setNameFilters(
            {MatchesEverything(pattern) ? QStringLiteral("*") : QString::fromLocal8Bit(pattern.c_str())});
      }
    }
  };
  // The dialog sets the model's filters from the entry's text first and
  // tells us after, so our pattern is the one that stays.
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, applyPattern);
  if (!names.isEmpty()) {
    dialog.selectNameFilter(names.front());
    applyPattern(names.front());
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::string();
  return std::string(files.front().toLocal8Bit().constData());
}

}  // namespace platform
