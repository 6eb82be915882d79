// pictureholders: the main window over Qt. With PICTUREHOLDERS_DIALOG_ANSWERS naming a file, the open dialog
// is not shown: each run takes the next line of that file as the chosen picture (an empty line or the end
// of the file cancels), so that scripted sessions need not drive the file dialog.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "app/form1.h"
#include "platform/core/sysutils.h"
#include "desktop/widgets/qtwindows.h"

int main(int argc, char** argv) {
  vcl::KeepFreedHeap();
  vcl::TQtApplication qt(argc, argv);
  std::ifstream answers;
  if (const char* file = std::getenv("PICTUREHOLDERS_DIALOG_ANSWERS")) {
    answers.open(file);
    vcl::TOpenPictureDialog::SetRunner([&answers](vcl::TOpenPictureDialog&) -> std::optional<std::string> {
      std::string line;
      if (!std::getline(answers, line) || line.empty()) return std::nullopt;
      return line;
    });
  }
  vcl::TApplication& app = *vcl::Application();
  app.SetHandle(&qt);
  app.CreateForm<TForm1>();
  app.Run();
  app.DestroyForms();
  app.SetHandle(nullptr);
  return 0;
}
