// The real program on an X server (Xvfb): a scripted session opens a picture into each side, copies, clears
// and exits, and the window's pixels are checked in screenshots taken on the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/picturefiles.h"
#include "platform/core/colors.h"

#ifdef IE_PICTUREHOLDERS
namespace {

bool HaveTool(const std::string& Name) { return std::system(("command -v " + Name + " >/dev/null 2>&1").c_str()) == 0; }

// A binary PPM (P6, maxval 255) as written by ImageMagick's import.
struct TShot {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Rgb;
  bool Load(const std::string& File) {
    std::ifstream in(File, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> Width >> Height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || Width <= 0 || Height <= 0) return false;
    Rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return Rgb.size() >= static_cast<size_t>(Width) * Height * 3;
  }
  vcl::TColor At(int X, int Y) const {
    const uint8_t* p = &Rgb[(static_cast<size_t>(Y) * Width + X) * 3];
    return vcl::RGB(p[0], p[1], p[2]);
  }
};

// Runs the program under Xvfb with the dialog answering the files given, performing Steps; true when it
// ended well, else the test log gets what the session and the program wrote to standard error. Screenshots
// land in Out, the standard error in Errors.
bool RunSession(const picturefiles::TTempFolder& Temp, const std::vector<std::string>& Answers,
                const std::string& Out, const std::string& Steps, std::string Errors = "") {
  if (Errors.empty()) Errors = Temp.File("session-errors");
  const std::string answers = Temp.File("answers");
  std::ofstream file(answers);
  for (const std::string& a : Answers) file << a << "\n";
  file.close();
  // A sanitizer build reports what the system libraries under Qt keep until exit unless told otherwise.
  const std::string command = "LSAN_OPTIONS=suppressions=" IE_SOURCE_DIR "/tests/app/lsan-qt.supp " IE_SOURCE_DIR "/tools/with_xvfb.sh " IE_SOURCE_DIR "/tools/xvfb_session.sh " IE_PICTUREHOLDERS
                              " '" + answers + "' '" + Out + "' " + Steps + " 2>'" + Errors + "'";
  if (std::system(command.c_str()) == 0) return true;
  std::ifstream in(Errors);
  std::cerr << "the session " << Steps << " failed:\n" << std::string(std::istreambuf_iterator<char>(in), {}) << "\n";
  return false;
}

TEST(ProgramUnderXvfb, OpenCopyClearExit) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  picturefiles::TTempFolder temp;
  const std::string left = temp.File("left.bmp"), right = temp.File("right.bmp");
  picturefiles::WriteBmp(left, 200, 150);
  picturefiles::WriteBmp(right, 150, 100);
  const std::string out = temp.File("shots");
  ASSERT_TRUE(RunSession(temp, {left, right}, out, "1 2 shot 4 shot 6 shot 5"));

  const vcl::TColor face = vcl::ColorToRGB(vcl::clBtnFace), maroon = vcl::clMaroon;
  TShot shot[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shot[i].Load(out + "/shot-" + std::to_string(i + 1) + ".ppm")) << i;
    ASSERT_EQ(shot[i].Width, 717);
    ASSERT_EQ(shot[i].Height, 364);
  }
  using picturefiles::PatternColor;
  // Both pictures, each at the top-left of its side; the maroon rule and splitter between them.
  EXPECT_EQ(shot[0].At(100, 42), maroon);
  EXPECT_EQ(shot[0].At(358, 200), maroon);
  for (auto [x, y] : {std::pair{0, 0}, {199, 149}, {120, 30}}) EXPECT_EQ(shot[0].At(x, 45 + y), PatternColor(x, y));
  for (auto [x, y] : {std::pair{0, 0}, {149, 99}, {70, 50}}) EXPECT_EQ(shot[0].At(361 + x, 45 + y), PatternColor(x, y));
  EXPECT_EQ(shot[0].At(361 + 160, 45 + 10), face);
  // The viewer's picture copied to the left, which shrinks to it.
  EXPECT_EQ(shot[1].At(140, 45 + 90), PatternColor(140, 90));
  EXPECT_EQ(shot[1].At(170, 45 + 10), face);
  // Cleared: nothing on the left, the viewer's image filled with its background.
  EXPECT_EQ(shot[2].At(10, 45 + 10), face);
  EXPECT_EQ(shot[2].At(361 + 10, 45 + 10), face);
}

// A notch of the wheel over each side scrolls it by 48 pixels: down on the left, sideways with Shift on the
// right.
TEST(ProgramUnderXvfb, TheWheelScrollsBothSides) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  picturefiles::TTempFolder temp;
  const std::string big = temp.File("big.bmp");
  picturefiles::WriteBmp(big, 600, 500);
  const std::string out = temp.File("shots");
  ASSERT_TRUE(RunSession(temp, {big, big}, out, "1 2 wheel@100,200 shiftwheel@500,200 shot 5"));
  TShot shot;
  ASSERT_TRUE(shot.Load(out + "/shot-1.ppm"));
  using picturefiles::PatternColor;
  for (auto [x, y] : {std::pair{0, 0}, {200, 100}}) {
    EXPECT_EQ(shot.At(x, 45 + y), PatternColor(x, y + 48)) << x << "," << y;
    EXPECT_EQ(shot.At(361 + x, 45 + y), PatternColor(x + 48, y)) << x << "," << y;
  }
}

// Zoom on screen: Ctrl with the wheel at a point of the viewer keeps the picture's pixel there while the
// picture grows (1.25 a notch), + steps again about the mouse, F fits the 600 x 500 picture into the view.
// A damaged file then brings up a message box and leaves the viewer as it was.
TEST(ProgramUnderXvfb, ZoomFitAndTheFailureMessage) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  picturefiles::TTempFolder temp;
  const std::string big = temp.File("big.bmp"), png = temp.File("full.png"), cut = temp.File("cut.png");
  picturefiles::WriteBmp(big, 600, 500);
  picturefiles::WritePngWithAlpha(png);
  {
    std::ifstream in(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, 50);
  }
  const std::string out = temp.File("shots");
  ASSERT_TRUE(RunSession(temp, {big, cut}, out,
                         "2 ctrlwheel@461,145 shot key:plus shot key:f shot 2 message shot 5"));
  TShot shot[5];
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(shot[i].Load(out + "/shot-" + std::to_string(i + 1) + ".ppm")) << i;
  using picturefiles::PatternColor;
  // Whether the shot shows at (X, Y) the picture's pixel (Px, Py), give or take a pixel of rounding.
  auto near = [](const TShot& Shot, int X, int Y, int Px, int Py) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (Shot.At(X, Y) == PatternColor(Px + dx, Py + dy)) return true;
    return false;
  };
  // The view point (100, 100) showed the picture's (100, 100); zoomed by 1.25 and 1.5625 it still does, and
  // 16 screen pixels further right show the picture's pixel 13 (then 10) further on.
  EXPECT_TRUE(near(shot[0], 461, 145, 100, 100));
  EXPECT_TRUE(near(shot[0], 461 + 16, 145, 113, 100));
  EXPECT_TRUE(near(shot[1], 461, 145, 100, 100));
  EXPECT_TRUE(near(shot[1], 461 + 16, 145, 110, 100));
  // Fitted: the 356 x 319 view shows 600 x 500 at 356/600, the background below it; reduced, each screen
  // pixel is the mean of the picture's pixels it covers (the points are where the pattern runs smoothly).
  const double fit = 356.0 / 600;
  auto averaged = [&](const TShot& Shot, int X, int Y) {
    const vcl::TColor s = Shot.At(361 + X, 45 + Y), p = PatternColor(int((X + 0.5) / fit), int((Y + 0.5) / fit));
    return std::abs(vcl::GetRValue(s) - vcl::GetRValue(p)) <= 8 && std::abs(vcl::GetGValue(s) - vcl::GetGValue(p)) <= 6 &&
           std::abs(vcl::GetBValue(s) - vcl::GetBValue(p)) <= 6;
  };
  for (auto [x, y] : {std::pair{1, 1}, {200, 150}, {354, 295}}) EXPECT_TRUE(averaged(shot[2], x, y)) << x << "," << y;
  EXPECT_EQ(shot[2].At(361 + 200, 45 + 310), vcl::ColorToRGB(vcl::clBtnFace));
  // The message box, and the viewer unchanged after it.
  EXPECT_GT(shot[3].Width, 100);
  EXPECT_LT(shot[3].Width, 717);
  for (auto [x, y] : {std::pair{1, 1}, {200, 150}}) EXPECT_TRUE(averaged(shot[4], x, y)) << x << "," << y;
}

// Frame keys on screen: the viewer shows the first frame of an animation, "." the next, End the last.
TEST(ProgramUnderXvfb, FrameKeysStepTheViewer) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  picturefiles::TTempFolder temp;
  const std::string gif = temp.File("three.gif");
  picturefiles::WriteThreeFrameGif(gif);
  const std::string out = temp.File("shots");
  ASSERT_TRUE(RunSession(temp, {gif}, out, "2 shot key:period shot key:End shot 5"));
  const vcl::TColor want[] = {vcl::clRed, vcl::clLime, vcl::clBlue};
  for (int i = 0; i < 3; ++i) {
    TShot shot;
    ASSERT_TRUE(shot.Load(out + "/shot-" + std::to_string(i + 1) + ".ppm")) << i;
    EXPECT_EQ(shot.At(361 + 1, 45 + 1), want[i]) << i;
  }
}

// Playing on screen: P starts the viewer's animation (frames of half a second); screenshots taken a while
// apart show its frames, and not one frame alone.
TEST(ProgramUnderXvfb, AnimationAdvances) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  picturefiles::TTempFolder temp;
  const std::string gif = temp.File("three.gif");
  picturefiles::WriteThreeFrameGif(gif, 50);
  const std::string out = temp.File("shots");
  ASSERT_TRUE(RunSession(temp, {gif}, out, "2 shot key:p shot sleep:0.7 shot sleep:0.7 shot key:p 5"));
  std::set<vcl::TColor> played;
  for (int i = 0; i < 4; ++i) {
    TShot shot;
    ASSERT_TRUE(shot.Load(out + "/shot-" + std::to_string(i + 1) + ".ppm")) << i;
    const vcl::TColor c = shot.At(361 + 1, 45 + 1);
    EXPECT_TRUE(c == vcl::clRed || c == vcl::clLime || c == vcl::clBlue) << i << ": " << c;
    if (i == 0) EXPECT_EQ(c, vcl::clRed);
    else played.insert(c);
  }
  EXPECT_GE(played.size(), 2u);
}

// Window and level on screen: a right drag of 128 pixels to the right widens the DICOM picture's window
// from 1000 to 1500 (a pixel is 1000 / 256), a double click restores it; the painted grey levels follow.
TEST(ProgramUnderXvfb, RightDragWindowsADicomPicture) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  picturefiles::TTempFolder temp;
  const std::string dcm = temp.File("row.dcm");
  const int values[] = {0, 1000, 1500, 2000, 3000};
  picturefiles::WriteDicomRow(dcm, {0, 1000, 1500, 2000, 3000}, 1500, 1000);
  const std::string out = temp.File("shots");
  ASSERT_TRUE(RunSession(temp, {dcm}, out, "2 shot rdrag@500,200,128,0 shot dblclick@500,200 shot 5"));
  const double widths[] = {1000, 1500, 1000};
  for (int i = 0; i < 3; ++i) {
    TShot shot;
    ASSERT_TRUE(shot.Load(out + "/shot-" + std::to_string(i + 1) + ".ppm")) << i;
    for (int x = 0; x < 5; ++x) {
      const double want = std::clamp((values[x] - (1500 - widths[i] / 2)) / widths[i] * 255, 0.0, 255.0);
      const vcl::TColor c = shot.At(361 + x, 45);
      EXPECT_NEAR(vcl::GetRValue(c), want, 1.5) << "shot " << i << ", value " << values[x];
      EXPECT_EQ(vcl::GetRValue(c), vcl::GetBValue(c));
    }
  }
}

// The X server dropping the program's connection (as when it dies): Qt ends the program through exit(),
// whose handlers free the form, which unregisters its picture classes. A sanitizer build reports any use of
// memory freed on the way.
TEST(ProgramUnderXvfb, EndsCleanlyWhenTheConnectionBreaks) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  picturefiles::TTempFolder temp;
  const std::string bmp = temp.File("a.bmp"), errors = temp.File("errors");
  picturefiles::WriteBmp(bmp, 20, 10);
  ASSERT_TRUE(RunSession(temp, {bmp}, temp.File("shots"), "2 killclient", errors));
  std::ifstream in(errors);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("X11 connection broke"), std::string::npos) << text;
  EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << text;
  EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
}

}  // namespace
#endif
