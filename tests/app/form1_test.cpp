// The main window driven through its controls without a display: the stored layout, the splitter, and the six
// commands end to end with the open dialog's answers given by the test.
#include "app/form1.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>

#include "app/picturefiles.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "support/jpeg2000_encode.h"
#include "support/metafile_build.h"
#include "support/psd_build.h"

using namespace vcl;
using picturefiles::HoldsPattern;
using picturefiles::PatternColor;
using picturefiles::WriteBmp;

namespace {

class TMessageLog : public TApplicationHandle {
 public:
  void Run(TForm&) override {}
  void Quit() override {}
  void ShowMessage(const std::string& Text) override { Messages.push_back(Text); }
  void After(int Milliseconds, std::function<void()> Event) override { Timers.emplace_back(Milliseconds, std::move(Event)); }
  // Runs the earliest timer asked for; its delay.
  int RunTimer() {
    auto [ms, event] = std::move(Timers.front());
    Timers.pop_front();
    Application()->Dispatch(event);
    return ms;
  }
  std::vector<std::string> Messages;
  std::deque<std::pair<int, std::function<void()>>> Timers;
};

class MainWindow : public testing::Test {
 protected:
  void SetUp() override {
    TOpenPictureDialog::SetRunner([this](TOpenPictureDialog& Dialog) -> std::optional<std::string> {
      Filter = Dialog.Filter();
      StartFolders.push_back(Dialog.StartFolder());
      if (Answers.empty()) return std::nullopt;
      std::optional<std::string> a = Answers.front();
      Answers.pop_front();
      return a;
    });
    Application()->SetHandle(&Log);
    Form = CreateForm<TForm1>();
  }
  void TearDown() override {
    Form.reset();
    Application()->SetHandle(nullptr);
    TOpenPictureDialog::SetRunner({});
  }
  // As the window delivers a click: what escapes goes to the application's handler.
  void Click(TButton* Button) {
    Application()->Dispatch([Button] { Button->Click(); });
  }
  // A click on an open button, with the file the dialog answers (an empty queue cancels).
  void Click(TButton* Button, const std::string& Answer) {
    Answers.push_back(Answer);
    Click(Button);
  }
  TBitmap* Left() { return Form->Image1->Picture()->Bitmap(); }

  picturefiles::TTempFolder Temp;
  std::deque<std::optional<std::string>> Answers;
  std::string Filter;
  std::vector<std::string> StartFolders;  // where each dialog opened
  TMessageLog Log;
  TFormPtr<TForm1> Form;
};

TEST_F(MainWindow, StoredLayout) {
  TForm1& f = *Form;
  EXPECT_EQ(f.Caption(), "TImage- TImageView");
  EXPECT_EQ(f.ClientWidth(), 717);
  EXPECT_EQ(f.ClientHeight(), 364);
  EXPECT_EQ(f.Color(), clBtnFace);
  EXPECT_EQ(f.Font().Name, "Tahoma");
  EXPECT_EQ(f.Font().Size(), 8);
  struct Expected {
    TControl* Control;
    TRect Bounds;
  };
  for (const Expected& e : std::initializer_list<Expected>{
           {f.Panel1, Rect(0, 0, 717, 41)},        {f.Panel5, Rect(0, 41, 717, 45)},
           {f.ScrollBox1, Rect(0, 45, 356, 364)},  {f.Splitter1, Rect(356, 45, 361, 364)},
           {f.ImageView1, Rect(361, 45, 717, 364)}, {f.Image1, Rect(0, 0, 105, 105)},
           {f.Button1, Rect(4, 4, 79, 29)},        {f.Button2, Rect(85, 4, 207, 29)},
           {f.Button3, Rect(213, 4, 369, 29)},     {f.Button4, Rect(375, 4, 521, 29)},
           {f.Button5, Rect(636, 4, 711, 29)},     {f.Button6, Rect(527, 4, 602, 29)}})
    EXPECT_EQ(e.Control->BoundsRect(), e.Bounds) << e.Control->Name();
  EXPECT_EQ(f.Splitter1->Color(), clMaroon);
  EXPECT_EQ(f.Panel5->Color(), clMaroon);
  EXPECT_EQ(f.ImageView1->Cursor(), 1784);
  EXPECT_TRUE(f.ImageView1->LegacyBitmap());
  EXPECT_EQ(f.ImageIO1->AttachedTImage(), f.Image1);
  EXPECT_EQ(f.Button1->Caption(), "Open TImage");
  EXPECT_EQ(f.Button6->Caption(), "Clear");
  EXPECT_EQ(f.Button6->TabOrder(), 5);
  EXPECT_FALSE(f.ScrollBox1->ScrollBars().Horz().Visible);
  // The mouse finds the controls where they are drawn.
  TPoint local;
  EXPECT_EQ(ControlAtPos(f, Point(358, 200), local), f.Splitter1);
  EXPECT_EQ(ControlAtPos(f, Point(50, 20), local), f.Button1);
  EXPECT_EQ(local, Point(46, 16));
  EXPECT_EQ(ControlAtPos(f, Point(10, 60), local), f.Image1);
}

TEST_F(MainWindow, SplitterSharesTheWidthWhileDragging) {
  TForm1& f = *Form;
  f.Splitter1->MouseDown(mbLeft, 2, 100);
  f.Splitter1->MouseMove(102, 100);  // the controls follow at once
  EXPECT_EQ(f.ScrollBox1->Width(), 456);
  EXPECT_EQ(f.Splitter1->BoundsRect(), Rect(456, 45, 461, 364));
  EXPECT_EQ(f.ImageView1->BoundsRect(), Rect(461, 45, 717, 364));
  // In the splitter's new place the mouse is back where it was pressed: no further change.
  f.Splitter1->MouseMove(2, 100);
  EXPECT_EQ(f.ScrollBox1->Width(), 456);
  f.Splitter1->MouseMove(-1000, 100);
  EXPECT_EQ(f.ScrollBox1->Width(), 30);
  f.Splitter1->MouseMove(2000, 100);  // the viewer keeps the minimum size as well
  EXPECT_EQ(f.ScrollBox1->Width(), 682);
  EXPECT_EQ(f.ImageView1->Width(), 30);
  f.Splitter1->MouseUp(mbLeft, 2, 100);
  f.Splitter1->MouseMove(-100, 100);  // released: nothing follows
  EXPECT_EQ(f.ScrollBox1->Width(), 682);
  // The form's size change goes to the viewer.
  f.SetBounds(0, 0, 800, 364);
  EXPECT_EQ(f.ImageView1->BoundsRect(), Rect(687, 45, 800, 364));
}

TEST_F(MainWindow, FilterListsEveryRegisteredExtension) {
  Click(Form->Button1);
  EXPECT_EQ(Filter.rfind("All (*.jxl;*.avifs;*.avif;*.hif;*.heif;*.heic;*.webp;*.ien;*.psd;", 0), 0u) << Filter;
  EXPECT_NE(Filter.find(";*.tif;*.bmp;"), std::string::npos);
  EXPECT_NE(Filter.find(")|*.jxl;*.avifs;*.avif;*.hif;*.heif;*.heic;*.webp;*.ien;*.psd;"), std::string::npos);
  EXPECT_NE(Filter.find("|JPEG XL (*.jxl)|*.jxl|AVIF Image (*.avifs)|*.avifs|"), std::string::npos);
  EXPECT_NE(Filter.find("|Image Layers (*.ien)|*.ien|Adobe PSD (*.psd)|*.psd|"), std::string::npos);
  EXPECT_NE(Filter.find("|TIFF Image (*.tif)|*.tif|Bitmaps (*.bmp)|*.bmp"), std::string::npos);
  EXPECT_EQ(Filter.find("*.pdf"), std::string::npos);
  // Every format that is read is offered too, the registered ones first, and any file at all.
  const std::string all = Filter.substr(0, Filter.find('|'));
  for (const char* mask : {"*.ico", "*.cur", "*.dcm", "*.wmf", "*.emf", "*.psb", "*.dcx", "*.wbmp", "*.jfif", "*.qoi"})
    EXPECT_NE(all.find(std::string(mask) + ";"), std::string::npos) << mask << " in " << all;
  EXPECT_NE(Filter.find("|Quite OK Image (*.qoi)|*.qoi|"), std::string::npos) << Filter;
  EXPECT_TRUE(Filter.ends_with("|All files (*)|*")) << Filter;
  Form.reset();  // FormDestroy unregisters
  EXPECT_EQ(GraphicFilter(GraphicClassOf<TGraphic>()), "All (*.bmp)|*.bmp|Bitmaps (*.bmp)|*.bmp");
}

TEST_F(MainWindow, CancelChangesNothing) {
  Click(Form->Button1);
  Click(Form->Button2);
  EXPECT_EQ(Left()->Width(), 0);
  EXPECT_EQ(Form->Image1->BoundsRect(), Rect(0, 0, 105, 105));
  EXPECT_EQ(Form->ImageView1->Bitmap()->Width(), 0);
  EXPECT_TRUE(Log.Messages.empty());
}

TEST_F(MainWindow, OpenTImageLargerThanTheBoxScrolls) {
  std::string file = Temp.File("big.bmp");
  WriteBmp(file, 500, 400);
  Click(Form->Button1, file);
  EXPECT_TRUE(HoldsPattern(Left(), 500, 400));
  EXPECT_EQ(Form->Image1->BoundsRect(), Rect(0, 0, 500, 400));
  const TScrollBars& bars = Form->ScrollBox1->ScrollBars();
  EXPECT_TRUE(bars.Horz().Visible);
  EXPECT_TRUE(bars.Vert().Visible);
  EXPECT_EQ(Form->ScrollBox1->ClientRect(), Rect(0, 0, 356 - 17, 319 - 17));
  Form->ScrollBox1->ScrollTo(1000, 50);  // kept within the range
  EXPECT_EQ(Form->Image1->BoundsRect(), Rect(-(500 - 339), -50, 339, 350));
  // Dragging the vertical bar's thumb to its top scrolls back.
  Form->ScrollBox1->MouseDown(mbLeft, 345, 0);
  Form->ScrollBox1->MouseUp(mbLeft, 345, 0);
  EXPECT_EQ(Form->Image1->Top(), 0);
  EXPECT_TRUE(Log.Messages.empty());
}

// The wheel reaches the holder under the mouse (through the picture inside the scroll box); Shift makes it
// horizontal. A notch scrolls 48 pixels, within the range.
TEST_F(MainWindow, TheWheelScrollsBothSides) {
  const std::string file = Temp.File("big.bmp");
  WriteBmp(file, 600, 500);
  Click(Form->Button1, file);
  Click(Form->Button2, file);
  TImageView& view = *Form->ImageView1;
  EXPECT_FALSE(Form->Image1->MouseWheel(120, false));  // already at the top
  EXPECT_TRUE(Form->Image1->MouseWheel(-120, false));
  EXPECT_TRUE(Form->Image1->MouseWheel(-240, true));
  EXPECT_EQ(Form->Image1->BoundsRect(), Rect(-96, -48, 600 - 96, 500 - 48));
  EXPECT_TRUE(view.MouseWheel(-120, false));
  EXPECT_TRUE(view.MouseWheel(-120, true));
  EXPECT_EQ(view.ScrollBars().Vert().Position, 48);
  EXPECT_EQ(view.ScrollBars().Horz().Position, 48);
  EXPECT_TRUE(view.MouseWheel(-120 * 100, false));
  EXPECT_EQ(view.ScrollBars().Vert().Position, 500 - view.ScrollBars().Vert().Page);
  EXPECT_FALSE(Form->Panel1->MouseWheel(-120, false));  // nothing to scroll there
}

TEST_F(MainWindow, TheOpenDialogStartsInTheFolderLastOpenedFrom) {
  const std::string file = Temp.File("a.bmp");
  WriteBmp(file, 20, 10);
  Click(Form->Button1, file);
  Click(Form->Button2);  // cancelled: the folder stays
  Click(Form->Button2, file);
  const std::string folder = file.substr(0, file.find_last_of('/'));
  EXPECT_EQ(StartFolders, (std::vector<std::string>{"", folder, folder}));
  Form->OpenPictureDialog1->SetInitialDir("/tmp");
  Click(Form->Button1);
  EXPECT_EQ(StartFolders.back(), "/tmp");
}

TEST_F(MainWindow, OpenTImageDropsTheAlphaChannel) {
  const std::string tga = Temp.File("alpha.tga"), png = Temp.File("alpha.png");
  picturefiles::WriteTgaWithAlpha(tga);
  picturefiles::WritePngWithAlpha(png);
  for (const std::string& file : {tga, png}) {
    SCOPED_TRACE(file);
    Click(Form->Button1, file);
    ASSERT_EQ(Left()->Width(), 2);
    EXPECT_EQ(Left()->Canvas()->Pixels(0, 0), RGB(255, 0, 0));  // alpha 0, shown opaque and not blended
    EXPECT_EQ(Left()->Canvas()->Pixels(1, 0), RGB(0, 255, 0));
    // The viewer keeps the alpha channel with its image.
    Click(Form->Button2, file);
    EXPECT_TRUE(Form->ImageView1->IEBitmap()->HasAlphaChannel());
  }
}

// A 16-bit grey code stream: both holders keep their pictures in VCL bitmaps, so each gets 24 bits holding the
// top 8 bits of every sample, where a bitmap in memory holds 16-bit grey.
TEST_F(MainWindow, OpensJpeg2000InBothHolders) {
  const std::string file = Temp.File("grey16.j2k");
  const std::vector<uint8_t> j2k = ietest::EncodeJ2k(
      {.Width = 64, .Height = 64, .Comps = {{.Prec = 16}}},
      [](int, uint32_t x, uint32_t y) { return static_cast<int32_t>((x * 1031 + y * 977) & 0xFFFF); });
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(j2k.data()), static_cast<std::streamsize>(j2k.size()));
  ie::TIEBitmap grey(file, nullptr);
  ASSERT_EQ(grey.PixelFormat(), ie::ie16g);
  Click(Form->Button1, file);
  Click(Form->Button2, file);
  ASSERT_EQ(Left()->Width(), 64);
  EXPECT_EQ(Left()->PixelFormat(), pf24bit);
  ie::TIEBitmap* viewed = Form->ImageView1->IEBitmap();
  ASSERT_EQ(viewed->PixelFormat(), ie::ie24RGB);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const int top = static_cast<const uint16_t*>(grey.GetScanline(y))[x] >> 8;
      ASSERT_EQ(Left()->Canvas()->Pixels(x, y), RGB(top, top, top)) << x << "," << y;
      const auto* px = static_cast<const uint8_t*>(viewed->GetScanline(y)) + 3 * x;
      ASSERT_TRUE(px[0] == top && px[1] == top && px[2] == top) << x << "," << y;
    }
  EXPECT_TRUE(Log.Messages.empty());
}

// An enhanced metafile (a red square inside its 100 x 100 frame) with the default settings: the viewer keeps
// the transparency around the drawing, the picture control shows the component's background there (black),
// as it never gets the alpha channel.
TEST_F(MainWindow, OpensMetafilesOverTheirBackground) {
  const std::string file = Temp.File("square.emf");
  const std::vector<uint8_t> emf = ietest::TEmf().NullPen().Brush(1, 0x0000FF).Select(1).Rect(25, 25, 75, 75).Bytes();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(emf.data()), static_cast<std::streamsize>(emf.size()));
  Click(Form->Button1, file);
  ASSERT_EQ(Left()->Width(), 100);
  EXPECT_EQ(Left()->Canvas()->Pixels(1, 1), RGB(0, 0, 0));
  EXPECT_EQ(Left()->Canvas()->Pixels(50, 50), RGB(255, 0, 0));
  Click(Form->Button2, file);
  ie::TIEBitmap* viewed = Form->ImageView1->IEBitmap();
  ASSERT_TRUE(viewed->HasAlphaChannel());
  EXPECT_EQ(viewed->GetAlpha(1, 1), 0);
  EXPECT_EQ(viewed->GetAlpha(50, 50), 255);
  EXPECT_TRUE(Log.Messages.empty());
}

TEST_F(MainWindow, CopyBothWays) {
  // Right after start the left side's empty bitmap empties the viewer.
  Click(Form->Button3);
  EXPECT_EQ(Form->ImageView1->Bitmap()->Width(), 0);
  EXPECT_EQ(Form->ImageView1->IEBitmap()->Width(), 0);

  std::string a = Temp.File("a.bmp"), b = Temp.File("b.bmp");
  WriteBmp(a, 30, 20);
  WriteBmp(b, 7, 9);
  Click(Form->Button2, a);
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 30, 20));
  EXPECT_EQ(Form->ImageView1->IEBitmap()->Width(), 30);
  Click(Form->Button4);
  EXPECT_TRUE(HoldsPattern(Left(), 30, 20));
  EXPECT_EQ(Form->Image1->BoundsRect(), Rect(0, 0, 30, 20));
  Click(Form->Button1, b);
  Click(Form->Button3);
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 7, 9));
  EXPECT_EQ(Form->ImageView1->IEBitmap()->Height(), 9);
  EXPECT_TRUE(Log.Messages.empty());
}

// A copy into the viewer over a picture with transparency shows the copy, opaque: the earlier picture's alpha
// channel goes with it, whether the copy has the same size or another.
TEST_F(MainWindow, CopyOverATransparentPictureShowsTheCopy) {
  const std::string png = Temp.File("alpha.png");
  picturefiles::WritePngWithAlpha(png);
  for (const auto& [w, h] : {std::pair{2, 1}, std::pair{20, 10}}) {
    SCOPED_TRACE(w);
    const std::string bmp = Temp.File("opaque.bmp");
    WriteBmp(bmp, w, h);
    Click(Form->Button2, png);
    ASSERT_TRUE(Form->ImageView1->IEBitmap()->HasAlphaChannel());
    Click(Form->Button1, bmp);
    Click(Form->Button3);
    EXPECT_FALSE(Form->ImageView1->IEBitmap()->HasAlphaChannel());
    TBitmap painted;
    painted.SetPixelFormat(pf24bit);
    painted.SetSize(Form->ImageView1->Width(), Form->ImageView1->Height());
    Form->ImageView1->Paint(*painted.Canvas());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(painted.Canvas()->Pixels(x, y), PatternColor(x, y)) << x << "," << y;
  }
}

TEST_F(MainWindow, ClearThenCopyAndOpenAgain) {
  std::string a = Temp.File("a.bmp");
  WriteBmp(a, 12, 10);
  Click(Form->Button1, a);
  Click(Form->Button2, a);
  Click(Form->Button6);
  EXPECT_EQ(Form->Image1->Picture()->Graphic(), nullptr);
  EXPECT_EQ(Form->Image1->BoundsRect(), Rect(0, 0, 12, 10));  // keeps its last size
  TBitmap* right = Form->ImageView1->Bitmap();
  ASSERT_EQ(right->Width(), 12);
  EXPECT_EQ(right->Canvas()->Pixels(5, 5), ColorToRGB(clBtnFace));
  // The cleared picture's bitmap is a new empty one, so the viewer becomes empty as well.
  Click(Form->Button3);
  EXPECT_EQ(Form->ImageView1->Bitmap()->Width(), 0);
  // A new load lands in the picture's current bitmap.
  Click(Form->Button6);
  Click(Form->Button1, a);
  EXPECT_TRUE(HoldsPattern(Left(), 12, 10));
  EXPECT_TRUE(Log.Messages.empty());
}

// A file no format recognises leaves both sides as they were, and the user is told so.
TEST_F(MainWindow, UnknownFileChangesNothingAndSaysSo) {
  std::string a = Temp.File("a.bmp"), junk = Temp.File("notes.xyz");
  WriteBmp(a, 4, 3);
  std::ofstream(junk) << "neither a picture nor anything a reader knows\n";
  Click(Form->Button1, a);
  Click(Form->Button1, junk);
  Click(Form->Button2, junk);
  EXPECT_TRUE(HoldsPattern(Left(), 4, 3));
  EXPECT_EQ(Form->ImageView1->IEBitmap()->Width(), 0);
  EXPECT_EQ(Log.Messages, std::vector<std::string>(2, "Cannot read \"" + junk + "\": format not recognised"));
}

TEST_F(MainWindow, UnreadableFileShowsItsMessageAndTheWindowGoesOn) {
  std::string a = Temp.File("a.bmp"), missing = Temp.File("missing.bmp");
  WriteBmp(a, 4, 3);
  Click(Form->Button1, a);
  Click(Form->Button1, missing);
  ASSERT_EQ(Log.Messages.size(), 1u);
  EXPECT_EQ(Log.Messages[0].rfind("Cannot open file \"" + missing + "\".", 0), 0u) << Log.Messages[0];
  EXPECT_TRUE(HoldsPattern(Left(), 4, 3));
  Click(Form->Button2, missing);
  EXPECT_EQ(Log.Messages.size(), 2u);
  Click(Form->Button2, a);  // still usable
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 4, 3));
}

// A picture whose data ends early: the reader's reason reaches the user, each side keeps what it showed and
// the title still names the file shown.
TEST_F(MainWindow, DamagedFileTellsTheReasonAndKeepsTheSide) {
  std::string a = Temp.File("a.bmp"), png = Temp.File("full.png"), cut = Temp.File("cut.png");
  WriteBmp(a, 4, 3);
  picturefiles::WritePngWithAlpha(png);
  {
    std::ifstream in(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, 50);  // within the picture data
  }
  Click(Form->Button1, a);
  Click(Form->Button2, a);
  EXPECT_EQ(Form->Caption(), "TImage- TImageView - a.bmp (Windows Bitmap, 4 x 3, 3 x 8 bits) | a.bmp (Windows Bitmap, 4 x 3, 3 x 8 bits)");
  Click(Form->Button1, cut);
  Click(Form->Button2, cut);
  ASSERT_EQ(Log.Messages.size(), 2u);
  for (const std::string& m : Log.Messages) {
    EXPECT_EQ(m.rfind("Cannot read \"" + cut + "\": ", 0), 0u) << m;
    EXPECT_GT(m.size(), ("Cannot read \"" + cut + "\": ").size()) << m;
  }
  EXPECT_TRUE(HoldsPattern(Left(), 4, 3));
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 4, 3));
  EXPECT_NE(Form->Caption().find("a.bmp"), std::string::npos);
  Click(Form->Button6);
  EXPECT_EQ(Form->Caption(), "TImage- TImageView");
}

// The keys: Ctrl+O and Ctrl+Shift+O open through the dialog; the arrows and page keys step through the
// readable files of the folder (by name; other files skipped) on the side opened last; +, - and F zoom.
TEST_F(MainWindow, KeysOpenStepThroughTheFolderAndZoom) {
  std::string a = Temp.File("a.bmp"), b = Temp.File("b.bmp"), c = Temp.File("c.bmp");
  WriteBmp(a, 4, 3);
  WriteBmp(b, 5, 3);
  WriteBmp(c, 6, 3);
  std::ofstream(Temp.File("b2.txt")) << "not a picture\n";
  auto press = [this](int Key, bool Ctrl = false, bool Shift = false) {
    bool handled = false;
    Application()->Dispatch([&] { handled = Form->OnKeyDown(TKeyPress{Key, Ctrl, Shift, Point(500, 200)}); });
    return handled;
  };
  Answers = {b, a};
  EXPECT_TRUE(press('o', true));
  EXPECT_TRUE(press('o', true, true));
  EXPECT_TRUE(HoldsPattern(Left(), 5, 3));
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 4, 3));
  EXPECT_TRUE(press(vkRight));  // the right side was opened last
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 5, 3));
  EXPECT_TRUE(press(vkPageDown));
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 6, 3));
  EXPECT_TRUE(press(vkDown));  // the last one stays
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 6, 3));
  EXPECT_TRUE(press(vkUp));
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 5, 3));
  EXPECT_NE(Form->Caption().find("| b.bmp"), std::string::npos) << Form->Caption();
  EXPECT_TRUE(press('+'));
  EXPECT_DOUBLE_EQ(Form->ImageView1->Zoom(), 1.25);
  EXPECT_TRUE(press('-'));
  EXPECT_DOUBLE_EQ(Form->ImageView1->Zoom(), 1.0);
  EXPECT_TRUE(press('f'));
  EXPECT_DOUBLE_EQ(Form->ImageView1->Zoom(), Form->ImageView1->FitZoom());
  EXPECT_FALSE(press('q'));
  EXPECT_TRUE(Log.Messages.empty());
}

// Zoom on the left: the image takes the picture's size at its scale inside the scroll box, the picture's
// point under the mouse stays there (the scroll box scrolls), F fits it to the box and 1 shows it at 1:1;
// reduced, the painted pixels are averaged. Away from both sides the keys act on the side opened last.
TEST_F(MainWindow, ZoomOnTheLeftAboutTheMouse) {
  const std::string file = Temp.File("big.bmp");
  WriteBmp(file, 600, 500);
  Click(Form->Button2, file);
  Click(Form->Button1, file);
  TImage& image = *Form->Image1;
  auto press = [this](int Key, TPoint Mouse) {
    Application()->Dispatch([&] { Form->OnKeyDown(TKeyPress{Key, false, false, Mouse}); });
  };
  TBitmap screen;
  screen.SetPixelFormat(pf24bit);
  screen.SetSize(717, 364);
  auto shown = [&](int X, int Y) {
    PaintControl(*Form, *screen.Canvas());
    return screen.Canvas()->Pixels(X, Y);
  };
  // The box point (100, 100) shows the picture's (100, 100) before and after each step.
  press('+', Point(100, 145));
  EXPECT_DOUBLE_EQ(image.Zoom(), 1.25);
  EXPECT_EQ(image.BoundsRect(), Rect(-25, -25, 750 - 25, 625 - 25));
  EXPECT_EQ(shown(100, 145), PatternColor(100, 100));
  EXPECT_EQ(shown(101, 145), PatternColor(100, 100));  // pixels enlarged, not blended
  EXPECT_DOUBLE_EQ(Form->ImageView1->Zoom(), 1.0);
  Application()->Dispatch([&] { Form->OnZoomWheel(Point(100, 145), -2); });
  EXPECT_DOUBLE_EQ(image.Zoom(), 0.8);
  EXPECT_EQ(image.BoundsRect(), Rect(0, 0, 480, 400));
  EXPECT_NE(Form->Caption().find("bits) at 80% | big.bmp"), std::string::npos) << Form->Caption();
  press('f', Point(100, 145));
  EXPECT_DOUBLE_EQ(image.Zoom(), 356.0 / 600);
  EXPECT_EQ(image.BoundsRect(), Rect(0, 0, 356, 297));
  EXPECT_FALSE(Form->ScrollBox1->ScrollBars().Horz().Visible || Form->ScrollBox1->ScrollBars().Vert().Visible);
  // Halved, each screen pixel is the mean of four picture pixels.
  press('1', Point(10, 50));
  Form->ScrollBox1->ScrollTo(0, 0);
  Application()->Dispatch([&] { Form->ZoomSide(Point(0, 45), [](double, double) { return 0.5; }); });
  EXPECT_EQ(image.BoundsRect(), Rect(0, 0, 300, 250));
  auto mean = [](int X, int Y) {
    int r = 0, g = 0, b = 0;
    for (int y = 2 * Y; y < 2 * Y + 2; ++y)
      for (int x = 2 * X; x < 2 * X + 2; ++x) {
        r += GetRValue(PatternColor(x, y)), g += GetGValue(PatternColor(x, y)), b += GetBValue(PatternColor(x, y));
      }
    return RGB(uint8_t((r + 2) / 4), uint8_t((g + 2) / 4), uint8_t((b + 2) / 4));
  };
  for (auto [x, y] : {std::pair{0, 0}, {10, 7}, {299, 249}}) EXPECT_EQ(shown(x, 45 + y), mean(x, y)) << x << "," << y;
  // A new picture keeps the scale; the keys away from both sides zoom the side opened last.
  Click(Form->Button1, file);
  EXPECT_EQ(image.BoundsRect(), Rect(0, 0, 300, 250));
  press('1', Point(300, 20));
  EXPECT_DOUBLE_EQ(image.Zoom(), 1.0);
  EXPECT_DOUBLE_EQ(Form->ImageView1->Zoom(), 1.0);
  Click(Form->Button2, file);
  press('-', Point(300, 20));
  EXPECT_DOUBLE_EQ(Form->ImageView1->Zoom(), 0.8);
  EXPECT_DOUBLE_EQ(image.Zoom(), 1.0);
  EXPECT_TRUE(Log.Messages.empty());
}

// Window and level on a DICOM picture in the viewer: dragging with the right button sideways widens the
// window, downwards raises its centre; a double click restores the file's window; the title says the window.
// Another picture ends the windowing, and a picture without stored values is not windowed.
TEST_F(MainWindow, RightDragWindowsADicomPicture) {
  const std::string dcm = Temp.File("row.dcm"), bmp = Temp.File("a.bmp");
  picturefiles::WriteDicomRow(dcm, {0, 1000, 1500, 2000, 3000}, 1500, 1000);
  WriteBmp(bmp, 4, 3);
  Click(Form->Button2, dcm);
  TImageView& view = *Form->ImageView1;
  // The grey level of each value through the window (Centre, Width), give or take one for rounding.
  auto showsWindow = [&](double Centre, double Width) -> testing::AssertionResult {
    const int values[] = {0, 1000, 1500, 2000, 3000};
    for (int x = 0; x < 5; ++x) {
      const double lo = Centre - Width / 2;
      const double want = std::clamp((values[x] - lo) / Width * 255, 0.0, 255.0);
      const TColor c = view.Bitmap()->Canvas()->Pixels(x, 0);
      if (std::abs(GetRValue(c) - want) > 1.5 || GetRValue(c) != GetGValue(c) || GetRValue(c) != GetBValue(c))
        return testing::AssertionFailure() << "value " << values[x] << " shows " << int(GetRValue(c)) << ", not " << want;
    }
    return testing::AssertionSuccess();
  };
  EXPECT_TRUE(showsWindow(1500, 1000));
  EXPECT_FALSE(view.Windowed());
  Application()->Dispatch([&] { view.MouseDown(mbRight, 10, 10); });
  EXPECT_TRUE(view.Windowed());
  EXPECT_TRUE(showsWindow(1500, 1000));
  // A pixel of drag is 1000 / 256 of the window.
  Application()->Dispatch([&] { view.MouseMove(10 + 128, 10); });
  EXPECT_TRUE(showsWindow(1500, 1500));
  EXPECT_NE(Form->Caption().find("row.dcm (DICOM"), std::string::npos) << Form->Caption();
  EXPECT_NE(Form->Caption().find(", window centre 1500 width 1500"), std::string::npos) << Form->Caption();
  Application()->Dispatch([&] { view.MouseMove(10, 10 + 64); });
  EXPECT_TRUE(showsWindow(1750, 1000));
  Application()->Dispatch([&] { view.MouseUp(mbRight, 10, 74); });
  Application()->Dispatch([&] { view.MouseMove(300, 300); });  // no longer dragging
  EXPECT_TRUE(showsWindow(1750, 1000));
  Application()->Dispatch([&] { view.MouseDoubleClick(mbLeft, 10, 10); });
  EXPECT_TRUE(showsWindow(1500, 1000));
  EXPECT_NE(Form->Caption().find(", window centre 1500 width 1000"), std::string::npos) << Form->Caption();
  Click(Form->Button2, bmp);
  EXPECT_FALSE(view.Windowed());
  EXPECT_EQ(Form->Caption().find("window"), std::string::npos) << Form->Caption();
  // The next frame of a windowed picture keeps the window.
  const std::string frames = Temp.File("frames.dcm");
  picturefiles::WriteDicomRow(frames, {0, 1000, 1500, 2000, 3000, 3000, 2000, 1500, 1000, 0}, 1500, 1000, 2);
  Click(Form->Button2, frames);
  Application()->Dispatch([&] {
    view.MouseDown(mbRight, 10, 10);
    view.MouseMove(10 + 128, 10);
    view.MouseUp(mbRight, 10 + 128, 10);
    Form->OnKeyDown(TKeyPress{'.', false, false, Point(500, 200)});
  });
  EXPECT_TRUE(view.Windowed());
  EXPECT_NE(Form->Caption().find("frame 2 of 2), window centre 1500 width 1500"), std::string::npos) << Form->Caption();
  EXPECT_EQ(GetRValue(view.Bitmap()->Canvas()->Pixels(4, 0)), 0);
  EXPECT_NEAR(GetRValue(view.Bitmap()->Canvas()->Pixels(1, 0)), (2000 - 750) / 1500.0 * 255, 1.5);
  Click(Form->Button2, bmp);
  Application()->Dispatch([&] {
    view.MouseDown(mbRight, 1, 1);
    view.MouseMove(100, 100);
  });
  EXPECT_FALSE(view.Windowed());
  EXPECT_TRUE(HoldsPattern(view.Bitmap(), 4, 3));
  EXPECT_TRUE(Log.Messages.empty());
}

// A layered PSD document on the right: a box for each layer beside the viewer, the top one first; unticking
// one shows the other layers merged (where none is, the background). Another picture on the right, a copy
// into the viewer or Clear take the panel away, and the window is laid out as before.
TEST_F(MainWindow, PsdLayersShownAndHiddenInTheViewer) {
  // 2 x 1: "Back" red over the whole document, "Top" blue over its right pixel; stored merged: red, blue.
  auto channel = [](int Id, std::vector<uint8_t> Row) { return ietest::TPsdChannel{Id, int(Row.size()), Row}; };
  ietest::TPsdDocument doc;
  doc.Width = 2;
  doc.Height = 1;
  doc.Channels = {channel(0, {255, 0}), channel(1, {0, 0}), channel(2, {0, 255})};
  ietest::TPsdLayer back, top;
  back.Bottom = 1, back.Right = 2, back.Name = "Back";
  back.Channels = {channel(-1, {255, 255}), channel(0, {255, 255}), channel(1, {0, 0}), channel(2, {0, 0})};
  top.Left = 1, top.Bottom = 1, top.Right = 2, top.Name = "Top";
  top.Channels = {channel(-1, {255}), channel(0, {0}), channel(1, {0}), channel(2, {255})};
  doc.Layers = {back, top};
  const std::string psd = Temp.File("layers.psd"), bmp = Temp.File("a.bmp");
  const ietest::Bytes bytes = doc.Build();
  std::ofstream(psd, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  WriteBmp(bmp, 4, 3);

  TBitmap screen;
  screen.SetPixelFormat(pf24bit);
  screen.SetSize(717, 364);
  auto shown = [&](int X) {
    PaintControl(*Form, *screen.Canvas());
    return screen.Canvas()->Pixels(361 + X, 45);
  };
  auto boxes = [this] {
    std::vector<TCheckBox*> found;
    for (int i = 0; i < Form->ControlCount(); ++i)
      if (auto* panel = dynamic_cast<TPanel*>(Form->Controls(i)))
        for (int j = 0; j < panel->ControlCount(); ++j)
          if (auto* box = dynamic_cast<TCheckBox*>(panel->Controls(j))) found.push_back(box);
    return found;
  };
  Click(Form->Button2, psd);
  std::vector<TCheckBox*> list = boxes();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Caption(), "Top");
  EXPECT_EQ(list[1]->Caption(), "Back");
  EXPECT_TRUE(list[0]->Checked() && list[1]->Checked());
  EXPECT_EQ(Form->ImageView1->BoundsRect(), Rect(361, 45, 717 - 160, 364));
  EXPECT_EQ(shown(0), clRed);
  EXPECT_EQ(shown(1), clBlue);
  Application()->Dispatch([&] { list[0]->Click(); });
  EXPECT_FALSE(list[0]->Checked());
  EXPECT_EQ(shown(0), clRed);
  EXPECT_EQ(shown(1), clRed);
  Application()->Dispatch([&] {
    list[0]->Click();
    list[1]->Click();
  });
  EXPECT_EQ(shown(0), ColorToRGB(clBtnFace));
  EXPECT_EQ(shown(1), clBlue);
  Click(Form->Button3);
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(Form->ImageView1->BoundsRect(), Rect(361, 45, 717, 364));
  Click(Form->Button2, psd);
  EXPECT_EQ(boxes().size(), 2u);
  Click(Form->Button2, bmp);
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 4, 3));
  Click(Form->Button2, psd);
  Click(Form->Button6);
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(Log.Messages.empty());
}

// Home, End, "," and "." step through the frames of the file on the side opened last; the title counts them.
TEST_F(MainWindow, FrameKeysStepThroughAnAnimation) {
  std::string gif = Temp.File("three.gif");
  picturefiles::WriteThreeFrameGif(gif);
  auto press = [this](int Key) {
    bool handled = false;
    Application()->Dispatch([&] { handled = Form->OnKeyDown(TKeyPress{Key, false, false, Point(0, 0)}); });
    return handled;
  };
  Click(Form->Button2, gif);
  auto shown = [this] { return Form->ImageView1->Bitmap()->Canvas()->Pixels(1, 1); };
  EXPECT_EQ(shown(), clRed);
  EXPECT_NE(Form->Caption().find("three.gif (GIF"), std::string::npos) << Form->Caption();
  EXPECT_NE(Form->Caption().find("frame 1 of 3)"), std::string::npos) << Form->Caption();
  const std::pair<int, TColor> steps[] = {{'.', clLime}, {'.', clBlue}, {'.', clBlue}, {vkHome, clRed},
                                          {',', clRed},  {vkEnd, clBlue}, {',', clLime}};
  for (auto [key, colour] : steps) {
    EXPECT_TRUE(press(key));
    EXPECT_EQ(shown(), colour) << key;
  }
  EXPECT_NE(Form->Caption().find("frame 2 of 3)"), std::string::npos) << Form->Caption();
  // A new file opens at its first frame.
  Click(Form->Button2, gif);
  EXPECT_EQ(shown(), clRed);
  // P plays: each frame after its delay (0.1 s), looping; P again pauses, and a tick asked for before then
  // changes nothing.
  EXPECT_TRUE(press('p'));
  for (TColor colour : {clLime, clBlue, clRed, clLime}) {
    ASSERT_EQ(Log.Timers.size(), 1u);
    EXPECT_EQ(Log.RunTimer(), 100);
    EXPECT_EQ(shown(), colour);
  }
  EXPECT_TRUE(press('p'));
  ASSERT_EQ(Log.Timers.size(), 1u);
  Log.RunTimer();
  EXPECT_EQ(shown(), clLime);
  EXPECT_TRUE(Log.Timers.empty());
  // Repeated once, the animation plays twice and stays on its last frame.
  picturefiles::WriteThreeFrameGif(gif, 10, 1);
  Click(Form->Button2, gif);
  EXPECT_TRUE(press('p'));
  for (TColor colour : {clLime, clBlue, clRed, clLime, clBlue}) {
    ASSERT_EQ(Log.Timers.size(), 1u);
    Log.RunTimer();
    EXPECT_EQ(shown(), colour);
  }
  ASSERT_EQ(Log.Timers.size(), 1u);
  Log.RunTimer();
  EXPECT_EQ(shown(), clBlue);
  EXPECT_TRUE(Log.Timers.empty());
  EXPECT_TRUE(Log.Messages.empty());
}

// A file dropped onto a side opens there (the left side also below its picture); elsewhere it is refused.
TEST_F(MainWindow, DroppedFileOpensOnItsSide) {
  std::string a = Temp.File("a.bmp"), b = Temp.File("b.bmp");
  WriteBmp(a, 4, 3);
  WriteBmp(b, 5, 3);
  auto drop = [this](int X, int Y, const std::string& File) {
    bool taken = false;
    Application()->Dispatch([&] { taken = Form->OnDropFile(Point(X, Y), File); });
    return taken;
  };
  EXPECT_TRUE(drop(500, 200, a));
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 4, 3));
  EXPECT_TRUE(drop(200, 300, b));
  EXPECT_TRUE(HoldsPattern(Left(), 5, 3));
  EXPECT_TRUE(drop(2, 46, a));
  EXPECT_TRUE(HoldsPattern(Left(), 4, 3));
  EXPECT_FALSE(drop(300, 20, b));  // the button bar
  EXPECT_TRUE(HoldsPattern(Left(), 4, 3));
  EXPECT_TRUE(HoldsPattern(Form->ImageView1->Bitmap(), 4, 3));
}

TEST_F(MainWindow, ExitClosesTheMainForm) {
  Form.reset();
  TForm1* main = Application()->CreateForm<TForm1>();
  ASSERT_EQ(Application()->MainForm(), main);
  main->Button5->Click();
  EXPECT_FALSE(main->Visible());
  EXPECT_TRUE(Application()->Terminated());
  Application()->DestroyForms();
  EXPECT_EQ(Application()->MainForm(), nullptr);
}

}  // namespace
