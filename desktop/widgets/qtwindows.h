// The Qt side of the controls: the application handle over QApplication, the main form's window (one widget
// painting the control tree, a push button per TButton), message boxes and the open-picture dialog.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/controls/controls.h"

class QApplication;

namespace vcl {

class TQtApplication : public TApplicationHandle {
 public:
  // Also installs the Qt open dialog as the dialogs' runner and the form font: "Tahoma" when installed,
  // else a free sans-serif font, at 8 points.
  TQtApplication(int& argc, char** argv);
  ~TQtApplication() override;

  void Run(TForm& MainForm) override;
  void Quit() override;
  void ShowMessage(const std::string& Text) override;
  void After(int Milliseconds, std::function<void()> Event) override;

 private:
  std::unique_ptr<QApplication> fApp;
};

// Shows a QFileDialog with the dialog's filter as name filters and a preview of the selected picture.
std::optional<std::string> RunOpenPictureDialog(TOpenPictureDialog& Dialog);

}  // namespace vcl
