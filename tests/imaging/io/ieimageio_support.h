// Helpers of the input front tests: a viewer double, a component that logs its notifications, a format read
// by the test, small picture files and a temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/ieviewerintf.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/classes.h"
#include "platform/core/graphics.h"
#include "platform/core/streams.h"

namespace ie::test {

namespace fs = std::filesystem;

// Gives tests what they need to drive image loading without real picture files or a window. Byte
// helpers build a BMP in memory or move bytes to and from disk, and a per-test folder holds what
// they write. A small format is registered for the life of an object, so loads can be made to
// succeed, fail or throw on demand. The viewer double and the logging component turn calls into
// strings that a test compares in order.
inline std::vector<uint8_t> ReadBytes(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream is closed at the end of the statement, so the bytes are out before the
// function returns and a test can open the file at once. An existing file is replaced.
inline void WriteBytes(const fs::path& File, const std::vector<uint8_t>& Bytes) {
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()),
                                              static_cast<std::streamsize>(Bytes.size()));
}

// A BMP file of a Width x Height 24-bit picture, every pixel (r, g, b).
inline std::vector<uint8_t> BmpFile(int Width, int Height, uint8_t r, uint8_t g, uint8_t b) {
  vcl::TBitmap bmp;
  bmp.SetPixelFormat(vcl::pf24bit);
  bmp.SetSize(Width, Height);
  for (int y = 0; y < Height; ++y) {
    // Asking for each row anew keeps the code independent of row order and of padding at a row's
    // end.
    auto* row = static_cast<uint8_t*>(bmp.ScanLine(y));
    for (int x = 0; x < Width; ++x) {
      // 24-bit rows hold blue first, then green and red: pixel x = 2 takes bytes 6, 7 and 8.
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
  vcl::TMemoryStream ms;
  bmp.SaveToStream(&ms);
  const auto* p = static_cast<const uint8_t*>(ms.Memory());
  // Copies the bytes out, since the stream's memory goes away with ms on return.
  return {p, p + ms.Size()};
}

// A folder of its own for each test, removed afterwards.
class TTempDir {
 public:
  TTempDir() {
    // Google Test has a current test only while one runs, so a TTempDir belongs in a test or its
    // fixture, not in a global.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps parallel test processes apart. Two of these objects in one test share
    // the path, and the second empties the first's folder.
    fPath = fs::temp_directory_path() /
            ("ie_io_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(fPath);
    fs::create_directories(fPath);
  }
  ~TTempDir() { fs::remove_all(fPath); }
  // Returns the full path, ready for a load call. Name may only use a subfolder that already
  // exists, as writing creates none.
  std::string File(const std::string& Name, const std::vector<uint8_t>& Bytes) const {
    WriteBytes(fPath / Name, Bytes);
    return (fPath / Name).string();
  }
  const fs::path& Path() const { return fPath; }

 private:
  fs::path fPath;
};

// An application's format 7001, extension "tst", read by the test: a letter, width, height and a grey value
// that fills the picture. "T" reads it, "X" raises once the picture is allocated, anything else fails the
// read. Removed again on destruction.
constexpr TIOFileType kTestFormat = 7001;

// Bytes 'T', 4, 3, 128 give a 4 x 3 ie8g picture filled with 128. One byte per side limits a
// picture to 255 x 255.
inline void ReadTestFormat(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                           bool ParamsOnly) {
  // Zeroed first, so a stream shorter than four bytes leaves zeros: a missing letter, width or
  // height is then refused below, while a missing grey reads as 0.
  uint8_t head[4] = {};
  Stream.Read(head, 4);
  if ((head[0] != 'T' && head[0] != 'X') || head[1] == 0 || head[2] == 0) {
    *Progress.Aborting = true;
    return;
  }
  IOParams.SetWidth(head[1]);
  IOParams.SetHeight(head[2]);
  IOParams.SetImageCount(1);
  // A parameters-only read sets the sizes above but leaves the bitmap untouched.
  if (!ParamsOnly) Bitmap->Allocate(head[1], head[2], ie8g, static_cast<double>(head[3]));
  // Comes after the allocation so that a test meets an exception with a half-finished picture. It
  // is thrown for a parameters-only read too.
  if (head[0] == 'X') throw std::runtime_error("test reader failure");
  ReportProgress(Progress, 50);
}

inline std::vector<uint8_t> TestFormatBytes(uint8_t Width, uint8_t Height, uint8_t Grey, char Kind = 'T') {
  return {static_cast<uint8_t>(Kind), Width, Height, Grey};
}

class TTestFormat {
 public:
  TTestFormat() {
    // The registry outlives this object, so a test keeps it alive for as long as it loads the
    // format. ReadTestFormat is the only function handed over.
    AddFileFormat(std::make_unique<TIEFileFormatInfo>(kTestFormat, "Test Picture", "TST", ReadTestFormat, nullptr,
                                                      nullptr, nullptr));
  }
  ~TTestFormat() { RemoveFileFormat(kTestFormat); }
};

// Stands in for the pack's viewer: one layer with a bitmap, and a record of every call.
class TViewerDouble : public vcl::TComponent, public TIEViewer {
 public:
  explicit TViewerDouble(vcl::TComponent* Owner = nullptr) : vcl::TComponent(Owner), Bitmap(std::make_unique<TIEBitmap>()) {}
  ~TViewerDouble() override {
    // Iterates over a copy, because a handler may remove itself and erasing from the map would
    // invalidate the loop. Bitmap is still alive here, as members are destroyed after this body.
    const auto handlers = fHandlers;
    for (const auto& [handle, handler] : handlers) handler(Bitmap.get(), iectDestroying);
  }

  // The viewer's image changed: the registered handlers are told.
  void Changed() {
    // Copied for the same reason as in the destructor. A handler removed by an earlier one in this
    // round is therefore still called.
    const auto handlers = fHandlers;
    for (const auto& [handle, handler] : handlers) handler(Bitmap.get(), iectGeneral);
  }
  int HandlerCount() const { return static_cast<int>(fHandlers.size()); }

  vcl::TComponent* ViewerComponent() override { return this; }
  bool IsMultiView() override { return MultiView; }
  TIEBitmap* CurrentBitmap() override { return Bitmap.get(); }
  int LayersCount() override { return 1; }
  int LayersCurrent() override { return 0; }
  void SetLayersCurrent(int) override {}
  // Leaves no entry in the call record; like the other plain setters it only stores the value in a
  // public field for the test to read.
  void MoveCurrentLayer(int X, int Y) override { LayerPos = {X, Y}; }
  void LayersClear() override { Record("LayersClear"); }
  void LayersAdd(TIELayerList Layers, bool Replace) override {
    // Two layers with Replace set are recorded as "LayersAdd 2 replace"; the layers themselves are
    // not kept.
    Record("LayersAdd " + std::to_string(Layers.size()) + (Replace ? " replace" : " add"));
  }
  vcl::TColor Background() override { return BackgroundColor; }
  void SetBackground(vcl::TColor Value) override { BackgroundColor = Value; }
  bool ChangeBackground() override { return MayChangeBackground; }
  int RegisterBitmapChangeEvent(TIEBitmapChangeEvent Handler) override {
    // Handles start at 1 and are not reused after a removal, so 0 is never a valid one and a stale
    // handle cannot remove a newer handler.
    fHandlers[++fNextHandle] = std::move(Handler);
    return fNextHandle;
  }
  void RemoveBitmapChangeEvent(int Handle) override { fHandlers.erase(Handle); }
  void SetUpdateReason(TIEUpdateReason Reason) override { UpdateReason = Reason; }
  void Update() override { Record("Update"); }
  void ImageChange(int Reason) override { Record("ImageChange " + std::to_string(Reason)); }
  void SetModified(bool Value) override { Record(Value ? "Modified" : "NotModified"); }
  void IONotify(TImageIO*, TIEIOWorkType WorkType) override { Record("IONotify " + std::to_string(WorkType)); }
  void SetProgressTask(TIETask Task) override { ProgressTask = Task; }
  bool HasParentWindow() override { return ParentWindow; }
  void HandleNeeded() override {}
  // Only records the message number and first parameter, e.g. "Post 5 1" for 5 and 1. Nothing is
  // delivered later.
  void PostMessage(int Msg, intptr_t WParam, intptr_t) override {
    Record("Post " + std::to_string(Msg) + " " + std::to_string(WParam));
  }
  bool AsyncLoading() override { return false; }
  void WaitImageReady() override {}

  std::vector<std::string> Calls() {
    // The copy is made under the lock, so the caller can walk it while another thread records.
    std::lock_guard lock(fMutex);
    return fCalls;
  }
  void ClearCalls() {
    std::lock_guard lock(fMutex);
    fCalls.clear();
  }

  std::unique_ptr<TIEBitmap> Bitmap;
  bool MultiView = false;
  bool ParentWindow = true;
  bool MayChangeBackground = false;
  vcl::TColor BackgroundColor = vcl::clBtnFace;
  TIEUpdateReason UpdateReason = ieurDefault;
  TIETask ProgressTask = ietUnknown;
  // Stays at -1, -1 until MoveCurrentLayer is called, unless a test sets it.
  std::pair<int, int> LayerPos{-1, -1};

 private:
  void Record(std::string Call) {
    std::lock_guard lock(fMutex);
    fCalls.push_back(std::move(Call));
  }
  std::map<int, TIEBitmapChangeEvent> fHandlers;
  int fNextHandle = 0;
  // Guards fCalls alone; the handlers and the public fields have no lock.
  std::mutex fMutex;
  std::vector<std::string> fCalls;
};

// Logs the notifications ("begin 0", "end 1", "progress 100", "finish") in their order.
class TLoggingIO : public TImageIO {
 public:
  TLoggingIO() {
    // Both events are taken by the log, so a test that assigns its own handler loses those
    // entries.
    OnProgress = [this](vcl::TObject*, int Percent) { Log.push_back("progress " + std::to_string(Percent)); };
    OnFinishWork = [this](vcl::TObject*) { Log.push_back("finish"); };
  }
  void BeginWork(TIEIOWorkType WorkType) override {
    // Logged before the base class runs, here and in EndWork, so whatever events the base raises
    // come after this entry.
    Log.push_back("begin " + std::to_string(WorkType));
    TImageIO::BeginWork(WorkType);
  }
  void EndWork(TIEIOWorkType WorkType) override {
    Log.push_back("end " + std::to_string(WorkType));
    TImageIO::EndWork(WorkType);
  }
  // The notifications without the progress reports in between.
  std::vector<std::string> Notifications() const {
    std::vector<std::string> out;
    // The log "begin 0", "progress 50", "progress 100", "end 0" comes out without "progress 50";
    // the final report stays because its place in the order matters.
    for (const std::string& s : Log)
      if (!s.starts_with("progress") || s == "progress 100") out.push_back(s);
    return out;
  }
  std::vector<std::string> Log;
};

}  // namespace ie::test
