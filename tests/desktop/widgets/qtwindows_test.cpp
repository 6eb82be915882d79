// The Qt window of the main form on Qt's offscreen platform, fed synthetic drag and drop events as the
// windowing system delivers them: a file dropped onto either side opens there, and the window paints it.
#include <gtest/gtest.h>

#ifdef IE_PICTUREHOLDERS
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "app/form1.h"
#include "app/picturefiles.h"
#include "desktop/widgets/qtwindows.h"

namespace {

// The work sits in a zero timer queued before Run, so it executes inside the running event loop;
// the checks follow once the callback has quit the loop. Each flag starts at the value its check
// rejects, so a callback that never ran cannot pass.
TEST(QtWindow, SyntheticDropOpensTheFileWhereItLands) {
  // Qt chooses its platform plugin while the application object is constructed, so this has to
  // come first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  picturefiles::TTempFolder temp;
  const std::string left = temp.File("left.bmp"), right = temp.File("right.bmp");
  picturefiles::WriteBmp(left, 40, 30);
  picturefiles::WriteBmp(right, 30, 20);
  int argc = 1;
  char name[] = "pictureholders";
  char* argv[] = {name, nullptr};
  vcl::TQtApplication qt(argc, argv);
  vcl::Application()->SetHandle(&qt);
  {
    // The inner block destroys the form while qt and the application handle still exist.
    vcl::TFormPtr<TForm1> form = vcl::CreateForm<TForm1>();
    bool found = false, entered = false, rightTaken = false, leftTaken = false, barTaken = true;
    QImage shot;
    QTimer::singleShot(0, [&] {
      QWidget* window = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) window = w;
      found = window != nullptr;
      if (!found) return qt.Quit();
      // Enter, then drop, as a drag from a file manager arrives.
      auto drop = [&](QPoint At, const std::string& File) {
        // The events keep only a pointer to data; sendEvent delivers synchronously, so a local is
        // enough.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(File))});
        QDragEnterEvent enter(At, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &enter);
        // Each call overwrites this, so the later check sees the enter over the button bar: it is
        // accepted there although the drop is not.
        entered = enter.isAccepted();
        QDropEvent event(QPointF(At), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &event);
        return event.isAccepted();
      };
      rightTaken = drop(QPoint(500, 200), right);
      leftTaken = drop(QPoint(100, 200), left);
      barTaken = drop(QPoint(300, 20), right);  // the button bar takes nothing
      shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
      qt.Quit();
    });
    qt.Run(*form);
    ASSERT_TRUE(found);
    EXPECT_TRUE(entered);
    EXPECT_TRUE(rightTaken);
    EXPECT_TRUE(leftTaken);
    EXPECT_FALSE(barTaken);
    EXPECT_TRUE(picturefiles::HoldsPattern(form->Image1->Picture()->Bitmap(), 40, 30));
    EXPECT_TRUE(picturefiles::HoldsPattern(form->ImageView1->Bitmap(), 30, 20));
    ASSERT_GE(shot.width(), 717);
    auto at = [&](int X, int Y) {
      const QRgb c = shot.pixel(X, Y);
      return vcl::RGB(uint8_t(qRed(c)), uint8_t(qGreen(c)), uint8_t(qBlue(c)));
    };
    // The points lie within the smaller 30 x 20 picture, so one loop serves both sides.
    for (auto [x, y] : {std::pair{0, 0}, {29, 19}, {12, 7}}) {
      EXPECT_EQ(at(361 + x, 45 + y), picturefiles::PatternColor(x, y)) << x << "," << y;
      EXPECT_EQ(at(x, 45 + y), picturefiles::PatternColor(x, y)) << x << "," << y;
    }
    // The last pixel of the 40 x 30 picture; its red is 39 * 7 = 273, which wraps to 17.
    EXPECT_EQ(at(39, 45 + 29), picturefiles::PatternColor(39, 29));
  }
  vcl::Application()->SetHandle(nullptr);
}

}  // namespace
#endif
