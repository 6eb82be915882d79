/*
 * Runs a window with two picture sides: a scrolled image on the left and a viewer on the right.
 * Buttons, keys, file drops and the playing timer end up in OpenSide, which loads a frame, records
 * it in fLeft or fRight and refreshes the title through ShowInfo. fLastOpenedLeft, set by a
 * successful load, picks the side that keys and playing act on. Layer boxes and grey windowing
 * hang on the right side and rely on fRight being filled in before they are set up. Zooming goes
 * through ZoomSide, which picks its side by the mouse position first.
 */
#include "app/form1.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>
#include <stdexcept>

#include "imaging/io/ieformats.h"
#include "imaging/io/iegraphic.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/io/ielayerread.h"
#include "imaging/model/iebitmap.h"
#include "desktop/viewer/cursors.h"
#include "platform/core/streams.h"

using namespace vcl;

namespace {
// The form passed as constructor argument is the owner, while Parent is the control it is shown
// in; the two differ for the buttons and for Image1.
template <class T>
T* Make(TForm1* Form, const char* Name, TWinControl* Parent, int Left, int Top, int Width, int Height) {
  T* c = new T(Form);
  c->SetName(Name);
  c->SetBounds(Left, Top, Width, Height);
  c->SetParent(Parent);
  return c;
}

// Handler is a member function pointer, called on Form when the click arrives. The lambda captures
// both by value because the arguments are gone by then.
TButton* MakeButton(TForm1* Form, const char* Name, int Left, int Width, const char* Caption, int TabOrder,
                    void (TForm1::*Handler)(TObject*)) {
  TButton* b = Make<TButton>(Form, Name, Form->Panel1, Left, 4, Width, 25);
  b->SetCaption(Caption);
  b->SetTabOrder(TabOrder);
  b->OnClick = [Form, Handler](TObject* Sender) { (Form->*Handler)(Sender); };
  return b;
}
std::string FormatName(ie::TIOFileType Type) {
  // Falls back to the bare number when the type has no row, its row has no format or the full name
  // is empty, so a message has some text for it in each case.
  const ie::TIEFormatRow* row = ie::IEFormatRowOfType(Type);
  return row && row->Format && *row->Format->FullName ? row->Format->FullName : "file type " + std::to_string(Type);
}

// Why a load failed when its reader gave no reason: the content is no known format, or one that is not read.
std::string UnreadReason(const std::string& File) {
  // Stays iftNone when detection throws, so a second failure here is reported as an unknown format
  // instead of replacing the message about the first.
  ie::TIOFileType type = ie::iftNone;
  try {
    type = ie::DetectFileType(File, 0);
  } catch (const std::exception&) {
  }
  if (type == ie::iftNone) return "format not recognised";
  const ie::TIEFormatRow* row = ie::IEFormatRowOfType(type);
  return "recognised as " + FormatName(type) + (row && row->Reads() ? ", but it could not be decoded" : ", which is not read");
}

// "name (format, width x height, samples" of what IO has just read into a bitmap of that size.
std::string Describe(ie::TImageIO& IO, const std::string& File, int Width, int Height) {
  const ie::TIOParams& p = IO.Params();
  const std::string format = FormatName(p.FileType);
  // The parenthesis is left open on purpose: OpenSide adds the frame number, if there is one, and
  // closes it. A 640 x 480 colour picture ends in "640 x 480, 3 x 8 bits".
  return std::filesystem::path(File).filename().string() + " (" + format + ", " + std::to_string(Width) + " x " + std::to_string(Height) +
         ", " + std::to_string(p.SamplesPerPixel) + " x " + std::to_string(p.BitsPerSample) + " bits";
}
}  // namespace

// The form as it is stored: every control gets its bounds first and the layout runs once at the end, so the
// stored positions decide the order of controls with the same alignment.
TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
  SetName("Form1");
  DisableAlign();
  SetBounds(0, 0, 717, 364);
  SetCaption("TImage- TImageView");
  SetColor(clBtnFace);
  Font().Name = "Tahoma";
  Font().Height = -11;
  Font().Color = clWindowText;
  OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
  OnDestroy = [this](TObject* Sender) { FormDestroy(Sender); };
  OnKeyDown = [this](const TKeyPress& Key) { return FormKeyDown(Key); };
  OnDropFile = [this](TPoint Where, const std::string& File) { return FormDropFile(Where, File); };
  OnZoomWheel = [this](TPoint Where, int Steps) { return FormZoomWheel(Where, Steps); };

  // The stored bounds fit together: the scroll box spans 0 to 356, the 5 pixel splitter follows,
  // and the viewer starts at 361. Move one and the neighbours have to move with it.
  Splitter1 = Make<TSplitter>(this, "Splitter1", this, 356, 45, 5, 319);
  Splitter1->SetColor(clMaroon);
  Splitter1->SetResizeStyle(rsUpdate);

  Panel1 = Make<TPanel>(this, "Panel1", this, 0, 0, 717, 41);
  Panel1->SetAlign(alTop);
  Panel1->SetBevelOuter(bvNone);
  Panel1->SetCaption("Panel1");
  Panel1->SetShowCaption(false);
  Panel1->SetTabOrder(0);
  Button1 = MakeButton(this, "Button1", 4, 75, "Open TImage", 0, &TForm1::Button1Click);
  Button2 = MakeButton(this, "Button2", 85, 122, "OpenTimageView", 1, &TForm1::Button2Click);
  Button3 = MakeButton(this, "Button3", 213, 156, "Timage->TImageView", 2, &TForm1::Button3Click);
  Button4 = MakeButton(this, "Button4", 375, 146, "ImageView->Timage", 3, &TForm1::Button4Click);
  Button5 = MakeButton(this, "Button5", 636, 75, "Exit", 4, &TForm1::Button5Click);
  // Placed left of Button5 (527 against 636) but after it in tab order.
  Button6 = MakeButton(this, "Button6", 527, 75, "Clear", 5, &TForm1::Button6Click);

  ScrollBox1 = Make<TScrollBox>(this, "ScrollBox1", this, 0, 45, 356, 319);
  ScrollBox1->SetAlign(alLeft);
  ScrollBox1->SetBorderStyle(bsNone);
  ScrollBox1->SetTabOrder(1);
  Image1 = Make<TImage>(this, "Image1", ScrollBox1, 0, 0, 105, 105);
  Image1->SetAutoSize(true);

  ImageView1 = Make<TImageView>(this, "ImageView1", this, 361, 45, 356, 319);
  ImageView1->SetAlign(alClient);
  ImageView1->SetBorderStyle(bsNone);
  ImageView1->SetCursor(IECursorCross);
  ImageView1->SetLegacyBitmap(true);
  ImageView1->SetTabOrder(2);
  ImageView1->OnWindowNeeded = [this](TObject*) { LoadWindowValues(); };
  ImageView1->OnWindowChange = [this](TObject*) { ShowInfo(); };

  // Its top, 41, is the height of Panel1, which puts this bar second among the controls aligned to
  // the top; the sides start below it at 41 + 4 = 45.
  Panel5 = Make<TPanel>(this, "Panel5", this, 0, 41, 717, 4);
  Panel5->SetAlign(alTop);
  Panel5->SetBevelOuter(bvNone);
  Panel5->SetCaption("Panel5");
  Panel5->SetShowCaption(false);
  Panel5->SetColor(clMaroon);
  Panel5->SetParentBackground(false);
  Panel5->SetTabOrder(3);

  OpenPictureDialog1 = new TOpenPictureDialog(this);
  OpenPictureDialog1->SetName("OpenPictureDialog1");

  ImageIO1 = new ie::TImageIO(this);
  ImageIO1->SetName("ImageIO1");
  // Ties this input front to the left image. OpenSide later recognises the left side by the
  // address of ImageIO1.
  ImageIO1->SetAttachedTImage(Image1);
  ImageIO1->SetSimplifiedParamsDialogs(false);
  EnableAlign();
}

// The registration made here is taken back in FormDestroy, so the two handlers have to stay
// paired.
void TForm1::FormCreate(TObject*) {
  ie::IERegisterFormats();
  OpenPictureDialog1->SetFilter(ie::IEOpenPictureFilter());
}

void TForm1::FormDestroy(TObject*) { ie::IEUnregisterFormats(); }

void TForm1::Button1Click(TObject*) {
  // Stopped before the dialog opens, so a pending tick cannot change the picture while the user
  // chooses. Cancelling leaves the animation stopped.
  StopPlaying();
  if (OpenPictureDialog1->Execute()) OpenSide(*ImageIO1, OpenPictureDialog1->FileName());
}

void TForm1::Button2Click(TObject*) {
  StopPlaying();
  if (OpenPictureDialog1->Execute()) OpenSide(*ImageView1->IO(), OpenPictureDialog1->FileName());
}

// Copies the picture together with its record, so stepping and windowing on the right then work
// from the left side's file and frame. The layer boxes go first because they belong to the
// document being replaced. fLastOpenedLeft is unchanged: the keys stay with the side they had.
void TForm1::Button3Click(TObject*) {
  DropLayers();
  ImageView1->Bitmap()->Assign(Image1->Picture()->Bitmap());
  ImageView1->Update();
  fRight = fLeft;
  ShowInfo();
}

void TForm1::Button4Click(TObject*) {
  Image1->Picture()->Bitmap()->Assign(ImageView1->Bitmap());
  Image1->Update();
  fLeft = fRight;
  ShowInfo();
}

// A reader that fails part-way may have written rows into the side's bitmap already: a copy taken before the
// load is put back. A file that cannot be opened raises before anything is read, for the application to show.
void TForm1::OpenSide(ie::TImageIO& IO, const std::string& File, int Frame) {
  // Any front other than ImageIO1 counts as the right side's.
  const bool left = &IO == ImageIO1;
  TSide& side = left ? fLeft : fRight;
  TBitmap* target = left ? Image1->Picture()->Bitmap() : ImageView1->Bitmap();
  TBitmap before;
  before.Assign(target);
  // Stepping through the frames of a windowed picture keeps its window, as radiology viewers do.
  std::optional<TImageView::TGreyWindow> window;
  // Taken before the load, and just for the same file: another file starts with its own window.
  if (!left && ImageView1->Windowed() && File == fRight.File) window = ImageView1->Window();
  // The component keeps the frame index of the last load; each load here names its own.
  IO.Params().SetImageIndex(Frame);
  if (IO.LoadFromFile(File, true)) {
    // Asked for again after the load rather than reusing target, so the size is right even if the
    // side now holds another bitmap object.
    TBitmap* now = left ? Image1->Picture()->Bitmap() : ImageView1->Bitmap();
    // The record is filled in before ShowLayers and LoadWindowValues run, since both read fRight.
    // File may be a reference to side.File itself, as Tick and the frame keys pass it, so it must
    // not be cleared first.
    side.File = File;
    side.Frame = Frame;
    side.Frames = IO.Params().ImageCount();
    side.FileType = IO.Params().FileType;
    // Frame counts from 0 and the title from 1: Frame 2 of 12 reads "frame 3 of 12".
    side.Info = Describe(IO, File, now->Width(), now->Height()) +
                (side.Frames > 1 ? ", frame " + std::to_string(Frame + 1) + " of " + std::to_string(side.Frames) : "") + ")";
    fLastOpenedLeft = left;
    if (!left) ShowLayers(File);
    // The new frame's stored values have to be in the viewer before the kept window is put on
    // them; the other way round, LoadWindowValues would set the file's window over it.
    if (window) {
      LoadWindowValues();
      ImageView1->SetWindow(*window);
    }
    ShowInfo();
    return;
  }
  // From here on the side's record is left alone, so it still describes the picture that is put
  // back. Tick relies on this to notice a failed load.
  std::string reason = IO.FailureReason();
  if (reason.empty()) reason = UnreadReason(File);
  if (left) {
    Image1->Picture()->Bitmap()->Assign(&before);
    Image1->Update();
  } else {
    ImageView1->Bitmap()->Assign(&before);
    ImageView1->Update();
  }
  ShowInfo();
  // Shown rather than thrown, so callers such as Tick carry on after the message.
  Application()->ShowException(std::runtime_error("Cannot read \"" + File + "\": " + reason));
}

bool TForm1::FormKeyDown(const TKeyPress& Key) {
  if (Key.Key == 'o' && Key.Ctrl) {
    (Key.Shift ? Button2 : Button1)->Click();
    return true;
  }
  // Ctrl+O is dealt with above; other Ctrl combinations are turned down here so that they do not
  // act as the plain keys below.
  if (Key.Ctrl) return false;
  if (Key.Key == 'p') {
    if (fPlaying)
      StopPlaying();
    else
      Play();
    return true;
  }
  TSide& side = fLastOpenedLeft ? fLeft : fRight;
  ie::TImageIO& io = fLastOpenedLeft ? *ImageIO1 : *ImageView1->IO();
  switch (Key.Key) {
    // "=" counts as "+" because the two share a key on many keyboards, which saves pressing Shift.
    // Two presses take 1.0 to 1.5625.
    case '+': case '=': ZoomSide(Key.Mouse, [](double Now, double) { return Now * kZoomStep; }); return true;
    case '-': ZoomSide(Key.Mouse, [](double Now, double) { return Now / kZoomStep; }); return true;
    case 'f': ZoomSide(Key.Mouse, [](double, double Fit) { return Fit; }); return true;
    case '1': ZoomSide(Key.Mouse, [](double, double) { return 1.0; }); return true;
    case vkLeft: case vkUp: case vkPageUp: case vkRight: case vkDown: case vkPageDown: {
      StopPlaying();
      const int step = Key.Key == vkLeft || Key.Key == vkUp || Key.Key == vkPageUp ? -1 : 1;
      if (side.File.empty()) return false;
      // Empty at either end of the folder: the key is then still taken, but nothing is loaded.
      const std::string next = Neighbour(side.File, step);
      if (!next.empty()) OpenSide(io, next);
      return true;
    }
    case vkHome: case vkEnd: case ',': case '.': {
      if (side.Frames <= 1) return false;
      StopPlaying();
      const int frame = Key.Key == vkHome ? 0 : Key.Key == vkEnd ? side.Frames - 1 : side.Frame + (Key.Key == '.' ? 1 : -1);
      // Unlike playing, the keys do not wrap round: with 5 frames, "." on frame index 4 gives 5,
      // which fails the range test.
      if (frame >= 0 && frame < side.Frames && frame != side.Frame) OpenSide(io, side.File, frame);
      return true;
    }
    default: return false;
  }
}

// Delays of 10 ms or less show for 100 ms, as browsers show them; a side without frames does not play.
namespace {
int ShownDelay(ie::TImageIO& IO) {
  const int d = IO.Params().ImageDelayTime();
  return d <= 10 ? 100 : d;
}
}  // namespace

void TForm1::Play() {
  TSide& side = fLastOpenedLeft ? fLeft : fRight;
  // The application's handle supplies the timer, so without one there is nothing to play with.
  if (side.Frames <= 1 || !Application()->Handle()) return;
  ie::TImageIO& io = fLastOpenedLeft ? *ImageIO1 : *ImageView1->IO();
  const ie::TIOParams& p = io.Params();
  fLoopsLeft = p.AnimationPlays();
  fPlaying = true;
  // Each play gets its own number, carried by its ticks. Pausing and resuming during play 3 makes
  // the number 4, then 5, so the tick still pending from 3 is ignored instead of running a second
  // chain.
  const int generation = ++fPlayGeneration;
  Application()->Handle()->After(ShownDelay(io), [this, generation] { Tick(generation); });
}

// May be called when nothing plays. Raising the number also makes a tick already scheduled void,
// since a timer call is not cancelled here.
void TForm1::StopPlaying() {
  fPlaying = false;
  ++fPlayGeneration;
}

void TForm1::Tick(int Generation) {
  if (!fPlaying || Generation != fPlayGeneration) return;
  TSide& side = fLastOpenedLeft ? fLeft : fRight;
  ie::TImageIO& io = fLastOpenedLeft ? *ImageIO1 : *ImageView1->IO();
  int next = side.Frame + 1;
  if (next >= side.Frames) {
    // The last frame of the last loop stays.
    if (fLoopsLeft > 0 && --fLoopsLeft == 0) return StopPlaying();
    next = 0;
  }
  OpenSide(io, side.File, next);
  if (side.Frame != next) return StopPlaying();  // the load failed
  // The delay is read after the load, so it is that of the frame now on screen.
  Application()->Handle()->After(ShownDelay(io), [this, Generation] { Tick(Generation); });
}

bool TForm1::FormZoomWheel(TPoint Where, int Steps) {
  // Steps is signed: 2 notches scale by 1.25 * 1.25 = 1.5625, and -1 by 0.8.
  ZoomSide(Where, [Steps](double Now, double) { return Now * std::pow(kZoomStep, Steps); });
  return true;
}

void TForm1::ZoomSide(TPoint Where, const std::function<double(double Now, double Fit)>& To) {
  TPoint local;
  const TControl* under = ControlAtPos(*this, Where, local);
  const bool overLeft = under == ScrollBox1 || under == Image1, overRight = under == ImageView1;
  // A side under the mouse wins; elsewhere, the side opened last is zoomed about its middle.
  if (overRight || (!overLeft && !fLastOpenedLeft)) {
    if (!overRight) local = Point(ImageView1->Width() / 2, ImageView1->Height() / 2);
    ImageView1->SetZoom(To(ImageView1->Zoom(), ImageView1->FitZoom()), local.X, local.Y);
  } else {
    // The image grows or shrinks with its scale; the scroll box then scrolls the picture's point back under
    // the mouse.
    const TPoint box = ControlToRoot(*ScrollBox1, *this, {});
    const int x = overLeft ? Where.X - box.X : ScrollBox1->ClientWidth() / 2;
    const int y = overLeft ? Where.Y - box.Y : ScrollBox1->ClientHeight() / 2;
    const int w = Image1->Picture()->Width(), h = Image1->Picture()->Height();
    const double now = Image1->Zoom();
    // The smaller ratio makes the whole picture fit: 712 x 319 in a box of 356 x 319 gives
    // min(0.5, 1) = 0.5. An empty picture gets 1, which avoids dividing by zero.
    const double fit = w > 0 && h > 0 ? std::clamp(std::min(double(ScrollBox1->Width()) / w, double(ScrollBox1->Height()) / h), kMinZoom, kMaxZoom) : 1;
    // The point of the unscaled picture under the mouse. With Left at -50, x at 100 and scale 1 it
    // is 150; at 1.25 that lies at 187.5, rounded to 188, so the box scrolls to 188 - 100 = 88.
    const double px = (x - Image1->Left()) / now, py = (y - Image1->Top()) / now;
    Image1->SetZoom(To(now, fit));
    // Uses the scale read back from Image1 rather than the one asked for, so the point is placed
    // by the scale in effect.
    ScrollBox1->ScrollTo(static_cast<int>(std::lround(px * Image1->Zoom())) - x, static_cast<int>(std::lround(py * Image1->Zoom())) - y);
  }
  ShowInfo();
}

bool TForm1::FormDropFile(TPoint Where, const std::string& File) {
  // Playing stops even when the drop then lands on neither side and is turned down.
  StopPlaying();
  TPoint local;
  const TControl* c = ControlAtPos(*this, Where, local);
  if (c == ImageView1) {
    OpenSide(*ImageView1->IO(), File);
    return true;
  }
  if (c == ScrollBox1 || c == Image1) {
    OpenSide(*ImageIO1, File);
    return true;
  }
  return false;
}

std::string TForm1::Neighbour(const std::string& File, int Step) {
  namespace fs = std::filesystem;
  const fs::path self(File);
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty range instead of throwing.
  // File itself is kept whatever its extension, since its place in the list is what the step
  // counts from.
  for (const fs::directory_entry& e : fs::directory_iterator(self.parent_path().empty() ? "." : self.parent_path(), ec))
    if (e.is_regular_file(ec) && (e.path() == self || ie::FileTypeOfFileName(e.path().string()) != ie::iftNone))
      files.push_back(e.path());
  // Plain character order, so "img10" comes before "img2".
  std::sort(files.begin(), files.end());
  auto it = std::find(files.begin(), files.end(), self);
  if (it == files.end()) return {};
  // Signed arithmetic: one before the first file gives -1, which the range test below catches.
  const auto at = (it - files.begin()) + Step;
  return at >= 0 && at < static_cast<std::ptrdiff_t>(files.size()) ? files[static_cast<size_t>(at)].string() : std::string();
}

void TForm1::ShowLayers(const std::string& File) {
  // Comes before the format test, so opening another kind of file also removes the old panel.
  DropLayers();
  if (fRight.FileType != ie::iftPSD) return;
  try {
    vcl::TFileStream stream(File, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    fLayers = ie::IEReadDocumentLayers(stream);
  } catch (const std::exception&) {
    // A document whose layers cannot be read stays on view as loaded, just without boxes.
    fLayers.clear();
  }
  // Masks get no box and are not counted; fewer than two real layers leave nothing worth
  // switching.
  if (std::count_if(fLayers.begin(), fLayers.end(), [](const auto& l) { return !l->IsMask; }) < 2) {
    fLayers.clear();
    return;
  }
  fLayersWidth = ImageView1->IO()->Params().Width();
  fLayersHeight = ImageView1->IO()->Params().Height();
  // Made without an owner because the unique_ptr frees it; an owner would free it as well. The
  // boxes follow the same rule.
  fLayerPanel = std::make_unique<TPanel>(nullptr);
  fLayerPanel->SetBevelOuter(bvNone);
  fLayerPanel->SetBounds(Width() - 160, ImageView1->Top(), 160, ImageView1->Height());
  int row = 0;
  // Runs from the end of the list, where the top layer is. Skipped masks use up no row, so boxes
  // stand at 6, 26, 46 and so on, while i remains the index into fLayers.
  for (size_t i = fLayers.size(); i-- > 0;) {
    ie::TIEImageLayer& layer = *fLayers[i];
    if (layer.IsMask) continue;
    auto box = std::make_unique<TCheckBox>(nullptr);
    box->SetBounds(6, 6 + 20 * row++, 148, 17);
    box->SetCaption(layer.Name.empty() ? "Layer " + std::to_string(i) : layer.Name);
    box->SetChecked(layer.Visible);
    // Holds an index and a plain pointer, so fLayers must not be reordered or shortened while the
    // boxes exist.
    box->OnClick = [this, i, b = box.get()](TObject*) {
      fLayers[i]->Visible = b->Checked();
      MergeLayers();
    };
    box->SetParent(fLayerPanel.get());
    fLayerBoxes.push_back(std::move(box));
  }
  fLayerPanel->SetParent(this);
  fLayerPanel->SetAlign(alRight);
}

// Boxes go before the panel that is their parent, and the layers last, as the click handlers index
// into them. Calling it with nothing to drop does no harm.
void TForm1::DropLayers() {
  fLayerBoxes.clear();
  fLayerPanel.reset();
  fLayers.clear();
}

// Onto a transparent canvas of the document's size; the viewer shows it over its background.
void TForm1::MergeLayers() {
  ie::TIEBitmap merged;
  // When merging fails, the viewer keeps what it shows.
  if (!ie::IEMergeLayers(fLayers, fLayersWidth, fLayersHeight, merged)) return;
  ImageView1->IEBitmap()->Assign(&merged);
  ImageView1->Update();
}

// Reads through a front and bitmap of its own, so the viewer's picture and its parameters stay as
// they are. Without a DICOM file on the right, or when the load fails or gives pixels other than 8
// or 16 bit grey, it returns and sets no window.
void TForm1::LoadWindowValues() {
  if (fRight.File.empty() || fRight.FileType != ie::iftDICOM) return;
  auto values = std::make_unique<ie::TIEBitmap>();
  ie::TImageIO io;
  io.SetAttachedIEBitmap(values.get());
  // The stored values kept, with the window as a display range.
  io.Params().DICOM_Range = ie::iedrSetBlackWhite;
  io.Params().SetImageIndex(fRight.Frame);
  if (!io.LoadFromFile(fRight.File, true) || (values->PixelFormat() != ie::ie8g && values->PixelFormat() != ie::ie16g))
    return;
  const ie::TIOParams& p = io.Params();
  ImageView1->SetWindowValues(std::move(values), {p.DICOM_WindowCenter, p.DICOM_WindowWidth}, p.DICOM_WindowCenterOffset);
}

namespace {
// A window value: whole, or with one decimal.
std::string Number(double V) {
  char text[32];
  // 39.97 is within 0.05 of a whole number and prints as "40"; 40.5 prints as "40.5".
  std::snprintf(text, sizeof text, std::fabs(V - std::round(V)) < 0.05 ? "%.0f" : "%.1f", V);
  return text;
}
}  // namespace

// Each side's description, its scale when that is not 1:1, and the viewer's window while it has one.
void TForm1::ShowInfo() {
  std::string caption = "TImage- TImageView";
  auto side = [](const TSide& Side, double Zoom) {
    if (Side.Info.empty()) return std::string("(empty)");
    // The tolerance absorbs rounding left by repeated zoom steps, so a scale back at 1 shows no
    // percentage.
    if (std::fabs(Zoom - 1) < 1e-9) return Side.Info;
    return Side.Info + " at " + std::to_string(static_cast<int>(std::lround(Zoom * 100))) + "%";
  };
  std::string right = side(fRight, ImageView1->Zoom());
  if (ImageView1->Windowed())
    right += ", window centre " + Number(ImageView1->Window().Centre) + " width " + Number(ImageView1->Window().Width);
  // With one side filled the other reads "(empty)"; with neither, the title stays plain.
  if (!fLeft.Info.empty() || !fRight.Info.empty()) caption += " - " + side(fLeft, Image1->Zoom()) + " | " + right;
  SetCaption(caption);
}

void TForm1::Button5Click(TObject*) { Close(); }

void TForm1::Button6Click(TObject*) {
  // Stops first, so no tick is left to load a frame for a side whose record is about to be
  // emptied.
  StopPlaying();
  Image1->Picture()->SetBitmap(nullptr);
  DropLayers();
  ImageView1->Clear();
  // Empty records make the file and frame keys do nothing until the next load.
  fLeft = {};
  fRight = {};
  ShowInfo();
}
