/*
 * Runs a form of the control library in one Qt widget. Qt events enter TFormWindow, which finds
 * the control concerned, converts the position to that control's coordinates and hands the call to
 * Application()->Dispatch. Painting goes the other way: the control tree is drawn through a canvas
 * into an image, and the image is drawn on the widget. Buttons and check boxes are real Qt
 * children, matched to the tree again at each Invalidate. TQtApplication owns the QApplication,
 * which has to exist before any window, font or dialog here is used.
 */
#include "desktop/widgets/qtwindows.h"

#include <QApplication>
#include <QBitmap>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QImage>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

#include "desktop/viewer/cursors.h"
#include "desktop/viewer/imageview.h"

namespace vcl {

namespace {

// A TCanvas over the pixels of a QImage.
class TQImageCanvas : public TCanvas {
 public:
  // Keeps a reference, so the image must outlive the canvas. The pixel casts need a format with
  // one 32-bit QRgb a pixel, such as Format_RGB32.
  explicit TQImageCanvas(QImage& Image) : fImage(Image) {}
  TRect ClipRect() const override { return Rect(0, 0, fImage.width(), fImage.height()); }
  TColor GetPixel(int X, int Y) const override {
    QRgb c = reinterpret_cast<const QRgb*>(fImage.constScanLine(Y))[X];
    return RGB(static_cast<uint8_t>(qRed(c)), static_cast<uint8_t>(qGreen(c)), static_cast<uint8_t>(qBlue(c)));
  }
  void PutPixel(int X, int Y, TColor Rgb) override { reinterpret_cast<QRgb*>(fImage.scanLine(Y))[X] = ToQRgb(Rgb); }
  void FillSurface(const TRect& R, TColor Rgb) override {
    const QRgb c = ToQRgb(Rgb);
    // Nothing is clipped here: R must already lie within ClipRect, or the fill writes outside the
    // scan line. Right and Bottom are exclusive.
    for (int y = R.Top; y < R.Bottom; ++y) std::fill_n(reinterpret_cast<QRgb*>(fImage.scanLine(y)) + R.Left, R.Width(), c);
  }

 private:
  static QRgb ToQRgb(TColor C) { return qRgb(GetRValue(C), GetGValue(C), GetBValue(C)); }
  QImage& fImage;
};

// The windowing system cannot invert the screen under a cursor: inverting pixels are drawn black.
QCursor CursorOf(TCursor Id) {
  static std::map<TCursor, QCursor> made;
  if (auto it = made.find(Id); it != made.end()) return it->second;
  const TCursorImage* image = ScreenCursor(Id);
  // An identifier without an image of its own falls back to a stock Qt shape, which is not stored
  // in the cache.
  if (!image) return Id == crHSplit ? Qt::SplitHCursor : Id == crVSplit ? Qt::SplitVCursor : Qt::ArrowCursor;
  QImage bits(32, 32, QImage::Format_Mono), mask(32, 32, QImage::Format_Mono);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // And keeps the screen, Xor inverts it. And 0 with Xor 0 gives bits 1, mask 1: black; 0 and
      // 1 give bits 0, mask 1: white; 1 and 0 give mask 0: transparent; 1 and 1, the inverting
      // case, give bits 1, mask 1: black.
      bool a = image->And[y] & (0x80000000u >> x), b = image->Xor[y] & (0x80000000u >> x);
      bits.setPixel(x, y, a ? b : !b);  // colour 1 is black
      mask.setPixel(x, y, !a || b);
    }
  QCursor c(QBitmap::fromImage(bits), QBitmap::fromImage(mask), image->HotX, image->HotY);
  return made.emplace(Id, c).first->second;
}

// Visits a parent before its children, depth first, Root included. Visit must not add or remove
// controls, since the children are walked by index.
void ForEachControl(TControl& Root, const std::function<void(TControl&)>& Visit) {
  Visit(Root);
  if (auto* w = dynamic_cast<TWinControl*>(&Root))
    for (int i = 0; i < w->ControlCount(); ++i) ForEachControl(*w->Controls(i), Visit);
}

TMouseButton ButtonOf(Qt::MouseButton B) { return B == Qt::RightButton ? mbRight : B == Qt::MiddleButton ? mbMiddle : mbLeft; }

// The window of a form: paints the whole control tree, places a push button over each TButton and passes
// mouse input to the control under the mouse (or to the one that took the press).
class TFormWindow : public QWidget, public TControlHandle {
 public:
  explicit TFormWindow(TForm& Form) : fForm(Form) {
    setWindowTitle(QString::fromStdString(Form.Caption()));
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    resize(Form.Width(), Form.Height());
    Form.SetHandle(this);
    ForEachControl(Form, [this](TControl& c) {
      if (auto* v = dynamic_cast<TImageView*>(&c))
        v->OnMessagePosted = [this, v] {
          // The queued call lets the code that posted the message return first; the view then
          // handles its messages from the event loop. With this window as context, Qt drops calls
          // still waiting when the window is destroyed.
          QMetaObject::invokeMethod(this, [v] { Application()->Dispatch([v] { v->ProcessMessages(); }); },
                                    Qt::QueuedConnection);
        };
    });
    PlaceButtons();
  }
  // The form outlives its window, so the hooks and the handle that point here are taken back
  // before the widget goes.
  ~TFormWindow() override {
    ForEachControl(fForm, [](TControl& c) {
      if (auto* v = dynamic_cast<TImageView*>(&c)) v->OnMessagePosted = nullptr;
    });
    fForm.SetHandle(nullptr);
  }

  // Title and buttons are brought up to date at once, while update() only schedules a paint, so
  // several calls in a row cost one repaint.
  void Invalidate() override {
    setWindowTitle(QString::fromStdString(fForm.Caption()));
    PlaceButtons();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QImage image(fForm.Width(), fForm.Height(), QImage::Format_RGB32);
    TQImageCanvas canvas(image);
    Application()->Dispatch([&] { PaintControl(fForm, canvas); });
    QPainter(this).drawImage(0, 0, image);
  }
  void resizeEvent(QResizeEvent*) override { fForm.SetBounds(0, 0, width(), height()); }
  void closeEvent(QCloseEvent* Event) override {
    Event->accept();
    fForm.Close();
  }
  void mousePressEvent(QMouseEvent* E) override {
    TPoint local;
    // The control that takes the press is remembered until the release, so a drag stays with it
    // even when the mouse leaves its bounds. A press over no control leaves null, and the release
    // is then ignored.
    fCapture = ControlAtPos(fForm, PointOf(E), local);
    if (fCapture) Deliver([&] { fCapture->MouseDown(ButtonOf(E->button()), local.X, local.Y); });
  }
  // The second press of a double click is a press too.
  void mouseDoubleClickEvent(QMouseEvent* E) override {
    mousePressEvent(E);
    TPoint local;
    // Looked up again after the press has been delivered, because its handler may have changed the
    // control tree.
    if (TControl* c = ControlAtPos(fForm, PointOf(E), local))
      Deliver([&] { c->MouseDoubleClick(ButtonOf(E->button()), local.X, local.Y); });
  }
  void mouseMoveEvent(QMouseEvent* E) override {
    TPoint local;
    if (fCapture) {
      TControl* c = fCapture;
      // During a drag the local position may be negative or past the control's size: with the
      // control at (100, 50) and the mouse at (90, 60) it is (-10, 10). The cursor is left as it
      // was.
      local = LocalOf(*c, PointOf(E));
      Deliver([&] { c->MouseMove(local.X, local.Y); });
    } else if (TControl* c = ControlAtPos(fForm, PointOf(E), local)) {
      setCursor(CursorOf(c->Cursor()));
      Deliver([&] { c->MouseMove(local.X, local.Y); });
    }
  }
  // The control under the mouse scrolls, or passes the wheel on to its parents. Shift turns a vertical wheel
  // into a horizontal one, as a tilt wheel or a touchpad gives directly.
  void wheelEvent(QWheelEvent* E) override {
    TPoint local;
    TControl* c = ControlAtPos(fForm, Point(E->position().toPoint().x(), E->position().toPoint().y()), local);
    const QPoint a = E->angleDelta();
    // The axis with the larger movement wins and a tie counts as vertical. Angles (30, -120) give
    // delta -120, vertical; (0, 120) with Shift gives delta 120, horizontal.
    const bool sideways = std::abs(a.x()) > std::abs(a.y());
    const int delta = sideways ? a.x() : a.y();
    const bool horizontal = sideways || (E->modifiers() & Qt::ShiftModifier);
    // Ctrl with the wheel is the form's, to zoom; a step a notch.
    if (delta != 0 && (E->modifiers() & Qt::ControlModifier)) {
      const QPoint p = E->position().toPoint();
      // Just the sign of the delta counts here. Without a zoom handler the event is still used up,
      // and the control under the mouse does not scroll.
      if (fForm.OnZoomWheel) Deliver([&] { fForm.OnZoomWheel(Point(p.x(), p.y()), delta > 0 ? 1 : -1); });
    } else if (c && delta != 0)
      Deliver([&] { c->MouseWheel(delta, horizontal); });
    E->accept();
  }
  void keyPressEvent(QKeyEvent* E) override {
    static const std::map<int, int> named = {{Qt::Key_Left, vkLeft},     {Qt::Key_Right, vkRight},
                                             {Qt::Key_Up, vkUp},         {Qt::Key_Down, vkDown},
                                             {Qt::Key_PageUp, vkPageUp}, {Qt::Key_PageDown, vkPageDown},
                                             {Qt::Key_Home, vkHome},     {Qt::Key_End, vkEnd}};
    TKeyPress key;
    // Letters are taken from the key code, not the text, because with Ctrl held the text is a
    // control character. They arrive in lower case whatever Shift is, which is passed separately.
    // Other keys count when their text is a single ASCII character.
    if (auto it = named.find(E->key()); it != named.end())
      key.Key = it->second;
    else if (E->key() >= Qt::Key_A && E->key() <= Qt::Key_Z)
      key.Key = 'a' + (E->key() - Qt::Key_A);
    else if (E->text().size() == 1 && E->text()[0].unicode() < 128)
      key.Key = E->text()[0].unicode();
    key.Ctrl = E->modifiers() & Qt::ControlModifier;
    key.Shift = E->modifiers() & Qt::ShiftModifier;
    const QPoint mouse = mapFromGlobal(QCursor::pos());
    key.Mouse = Point(mouse.x(), mouse.y());
    bool handled = false;
    if (key.Key && fForm.OnKeyDown) Deliver([&] { handled = fForm.OnKeyDown(key); });
    // Keys the form does not handle get Qt's default treatment, which passes them on to a parent
    // widget.
    if (!handled) QWidget::keyPressEvent(E);
  }
  void dragEnterEvent(QDragEnterEvent* E) override {
    if (!DroppedFile(E->mimeData()).isEmpty()) E->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* E) override { E->acceptProposedAction(); }
  // The first local file of a drop opens where it is dropped.
  void dropEvent(QDropEvent* E) override {
    const QString file = DroppedFile(E->mimeData());
    const QPoint p = E->position().toPoint();
    bool taken = false;
    if (!file.isEmpty() && fForm.OnDropFile)
      Deliver([&] { taken = fForm.OnDropFile(Point(p.x(), p.y()), file.toStdString()); });
    if (taken) E->acceptProposedAction();
  }
  // Skips URLs that are not local files, such as web links. An empty result means there is nothing
  // to open, and both callers test for it.
  static QString DroppedFile(const QMimeData* Data) {
    if (Data)
      for (const QUrl& url : Data->urls())
        if (url.isLocalFile()) return url.toLocalFile();
    return {};
  }
  void mouseReleaseEvent(QMouseEvent* E) override {
    // The capture is cleared before the handler runs, so mouse moves that arrive while it runs,
    // for instance in a dialog it opens, are not sent to the old control.
    TControl* c = std::exchange(fCapture, nullptr);
    if (!c) return;
    TPoint local = LocalOf(*c, PointOf(E));
    Deliver([&] { c->MouseUp(ButtonOf(E->button()), local.X, local.Y); });
  }

 private:
  static TPoint PointOf(QMouseEvent* E) { return Point(E->position().toPoint().x(), E->position().toPoint().y()); }
  TPoint LocalOf(TControl& C, TPoint P) const {
    TPoint origin = ControlToRoot(C, fForm, {});
    return Point(P.X - origin.X, P.Y - origin.Y);
  }
  // Callers capture locals by reference and read results such as handled or taken right
  // afterwards, so Event has to run before this returns. The repaint afterwards covers whatever
  // the handler changed.
  void Deliver(const std::function<void()>& Event) {
    Application()->Dispatch(Event);
    update();
  }
  // A push button for each TButton of the form and a check box for each TCheckBox, made when the control
  // joins the form and dropped when it leaves; each over its control, with its caption and state.
  void PlaceButtons() {
    // Widgets still in use move from fButtons to now, so what remains in fButtons belongs to
    // controls that left. With A and B known and B and C on the form, B is moved, C is made and A
    // is dropped.
    std::map<TButton*, QAbstractButton*> now;
    ForEachControl(fForm, [&](TControl& c) {
      auto* b = dynamic_cast<TButton*>(&c);
      if (!b) return;
      auto* box = dynamic_cast<TCheckBox*>(b);
      QAbstractButton* q = nullptr;
      // The kind is compared as well as the address, since a new control may be allocated where an
      // old one of the other kind was. On a mismatch the old widget stays in fButtons and is
      // dropped below.
      if (auto it = fButtons.find(b); it != fButtons.end() && bool(qobject_cast<QCheckBox*>(it->second)) == bool(box)) {
        q = it->second;
        fButtons.erase(it);
      } else {
        q = box ? static_cast<QAbstractButton*>(new QCheckBox(this)) : new QPushButton(this);
        // A control that left the form in the meantime is not clicked.
        QObject::connect(q, &QAbstractButton::clicked, [this, b] {
          if (fButtons.count(b)) Application()->Dispatch([b] { b->Click(); });
        });
      }
      q->setText(QString::fromStdString(b->Caption()));
      // setChecked does not emit clicked, so copying the state to the widget does not call Click
      // on the control.
      if (box) q->setChecked(box->Checked());
      TPoint p = ControlToRoot(*b, fForm, {});
      q->setGeometry(p.X, p.Y, b->Width(), b->Height());
      // Needed for new widgets too: a child created after its parent is shown stays hidden until
      // it is made visible.
      q->setVisible(b->Visible());
      now.emplace(b, q);
    });
    // Deletion waits for the event loop because this may run inside the clicked signal of the very
    // button being dropped.
    for (auto& [b, q] : fButtons) q->deleteLater();
    fButtons.swap(now);
  }

  TForm& fForm;
  std::map<TButton*, QAbstractButton*> fButtons;
  TControl* fCapture = nullptr;
};

// "Desc (*.a;*.b)|*.a;*.b|..." as Qt name filters "Desc (*.a *.b)".
QStringList NameFilters(const std::string& Filter) {
  QStringList parts = QString::fromStdString(Filter).split('|');
  QStringList filters;
  // Parts are taken in pairs, so a last description without a pattern is left out and an empty
  // filter gives an empty list.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString desc = parts[i];
    // Patterns already in the description are cut off, or they would appear twice in the name.
    if (qsizetype open = desc.lastIndexOf(" ("); open >= 0 && desc.endsWith(')')) desc.truncate(open);
    filters << desc + " (" + parts[i + 1].split(';', Qt::SkipEmptyParts).join(' ') + ")";
  }
  return filters;
}

// The picture of a file as the registry reads it, drawn to fit Size x Size; null when it cannot be read.
QImage Preview(const QString& File, int Size, QString& Caption) {
  TPicture picture;
  try {
    picture.LoadFromFile(File.toStdString());
  } catch (const std::exception&) {
    return {};
  }
  const int w = picture.Width(), h = picture.Height();
  if (w <= 0 || h <= 0) return {};
  // Set before drawing, so a picture that loads but cannot be drawn still reports its size. When
  // loading fails the caption is left untouched.
  Caption = QString("%1 x %2").arg(w).arg(h);
  // Capped at 1, so small pictures are not enlarged. For Size 160, 640 x 480 gives 0.25 and 160 x
  // 120; 1600 x 4 gives 0.1 and a height of 0, which the next line raises to 1.
  const double scale = std::min(1.0, std::min(double(Size) / w, double(Size) / h));
  QImage image(std::max(1, int(w * scale)), std::max(1, int(h * scale)), QImage::Format_RGB32);
  // A new QImage holds uninitialised pixels, which would show wherever the picture leaves its
  // ground undrawn.
  image.fill(Qt::white);
  TQImageCanvas canvas(image);
  try {
    canvas.StretchDraw(Rect(0, 0, image.width(), image.height()), picture.Graphic());
  } catch (const std::exception&) {
    return {};
  }
  return image;
}

}  // namespace

// QApplication keeps the reference to argc, so argc and argv must stay valid as long as this
// object.
TQtApplication::TQtApplication(int& argc, char** argv) : fApp(std::make_unique<QApplication>(argc, argv)) {
  const QString family = QFontDatabase::families().contains("Tahoma") ? "Tahoma" : "DejaVu Sans";
  QApplication::setFont(QFont(family, 8));
  TOpenPictureDialog::SetRunner(RunOpenPictureDialog);
}

// The runner is removed while the QApplication still exists, as fApp is destroyed after this body.
TQtApplication::~TQtApplication() { TOpenPictureDialog::SetRunner({}); }

// Blocks in the event loop until the application quits. The window is a local, so the form is
// detached from it on return.
void TQtApplication::Run(TForm& MainForm) {
  TFormWindow window(MainForm);
  window.show();
  QApplication::exec();
}

void TQtApplication::Quit() { QApplication::quit(); }

void TQtApplication::ShowMessage(const std::string& Text) {
  QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(), QString::fromStdString(Text));
}

void TQtApplication::After(int Milliseconds, std::function<void()> Event) {
  // The QApplication as context makes the event run on its thread and cancels it if the
  // application is destroyed first.
  QTimer::singleShot(Milliseconds, fApp.get(), [Event = std::move(Event)] { Application()->Dispatch(Event); });
}

std::optional<std::string> RunOpenPictureDialog(TOpenPictureDialog& Dialog) {
  QFileDialog dialog(QApplication::activeWindow(), "Open");
  // The preview is inserted into the dialog's own layout, which a native dialog does not offer.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(NameFilters(Dialog.Filter()));
  if (const std::string folder = Dialog.StartFolder(); !folder.empty())
    dialog.setDirectory(QString::fromStdString(folder));
  auto* preview = new QLabel;
  auto* size = new QLabel;
  preview->setFixedSize(164, 164);
  preview->setAlignment(Qt::AlignCenter);
  preview->setFrameShape(QFrame::StyledPanel);
  size->setAlignment(Qt::AlignCenter);
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
    grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount() - 1, 1);
    // The preview has just added a column, so columnCount() - 1 now means that new column. In a
    // grid of 4 rows and 3 columns the preview takes rows 0 to 2 of column 3 and the size label
    // row 3 below it.
    grid->addWidget(size, grid->rowCount() - 1, grid->columnCount() - 1);
  }
  QObject::connect(&dialog, &QFileDialog::currentChanged, [preview, size](const QString& File) {
    QString caption;
    // 160 leaves room for the frame inside the 164-pixel label. An unreadable file gives a null
    // image and an empty caption, which clear what the previous selection showed.
    QImage image = Preview(File, 160, caption);
    preview->setPixmap(QPixmap::fromImage(image));
    size->setText(caption);
  });
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

}  // namespace vcl
