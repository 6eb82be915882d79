// The layers of the tree and the includes between them. Each layer is a folder built as its own library; a
// file may include headers of its own layer and of the layers its row names, nothing else. Qt is included
// only by the widgets and the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct TLayer {
  const char* Name;
  std::vector<std::string> Folders;
  std::vector<std::string> MayInclude;  // layers below
  bool Qt = false;
};

// The allowed arrows, lowest layer first.
const std::vector<TLayer> kLayers = {
    {"core", {"platform/core"}, {}},
    {"color", {"platform/color"}, {"core"}},
    {"metafile", {"platform/metafile"}, {"core"}},
    {"controls", {"platform/controls"}, {"core"}},
    {"model", {"imaging/model"}, {"core", "color"}},
    {"contract", {"imaging/contract"}, {"core", "model"}},
    {"codecs", {"imaging/codecs"}, {"core", "color", "model", "contract"}},
    {"formats", {"imaging/formats"}, {"core", "color", "metafile", "model", "contract", "codecs"}},
    {"input front", {"imaging/io"}, {"core", "color", "metafile", "controls", "model", "contract", "codecs", "formats"}},
    {"viewer", {"desktop/viewer"}, {"core", "controls", "model", "contract", "input front"}},
    {"widgets", {"desktop/widgets"}, {"core", "controls", "viewer"}, true},
    {"app", {"app"}, {"core", "controls", "model", "contract", "input front", "viewer", "widgets"}, true},
    {"tools", {"tools"}, {"core", "model", "input front"}},
    // The Python extension: glue over the input front and the writers.
    {"python", {"python"}, {"core", "model", "contract", "input front"}},
};

// The layer of a path relative to the source root; null outside the layers (tests, benchmarks, fuzz).
const TLayer* LayerOf(const std::string& Path) {
  for (const TLayer& layer : kLayers)
    for (const std::string& folder : layer.Folders)
      if (Path.starts_with(folder + "/") && Path.find('/', folder.size() + 1) == std::string::npos) return &layer;
  return nullptr;
}

// Empty when File may include Header (a quoted include, relative to the source root), else why not.
std::string CheckInclude(const std::string& File, const std::string& Header) {
  const TLayer* from = LayerOf(File);
  if (!from) return "";
  const TLayer* to = LayerOf(Header);
  if (!to) return File + " includes " + Header + ", which is in no layer";
  if (to == from || std::ranges::count(from->MayInclude, std::string(to->Name))) return "";
  return File + " (" + from->Name + ") includes " + Header + " (" + to->Name + ")";
}

// Empty when File may include the system header Header (an angle include).
std::string CheckSystemInclude(const std::string& File, const std::string& Header) {
  const TLayer* from = LayerOf(File);
  if (!from || from->Qt || !(Header.starts_with("Q") || Header.starts_with("qt"))) return "";
  return File + " (" + from->Name + ") includes Qt's <" + Header + ">";
}

TEST(Layering, WrongWayIncludesAreFound) {
  const struct {
    const char* File;
    const char* Header;
    bool Allowed;
  } cases[] = {
      {"imaging/formats/bmp.cpp", "imaging/contract/iebytes.h", true},
      {"imaging/formats/bmp.cpp", "imaging/io/ieimageio.h", false},
      {"imaging/codecs/png.cpp", "imaging/io/ieformats.h", false},
      {"imaging/codecs/jpeg.cpp", "imaging/formats/tiff.h", false},
      {"imaging/formats/tiffjpeg.cpp", "imaging/codecs/jpeg.h", true},
      {"imaging/contract/iereader.cpp", "imaging/formats/bmp.h", false},
      {"imaging/model/iebitmap_copy.cpp", "platform/controls/controls.h", false},
      {"imaging/io/ieimageio.cpp", "platform/controls/controls.h", true},
      {"imaging/io/iereaders.cpp", "imaging/formats/gif.h", true},
      {"platform/core/bitmap.cpp", "imaging/model/iedefs.h", false},
      {"desktop/viewer/imageview.cpp", "imaging/io/ieimageio.h", true},
      {"desktop/widgets/qtwindows.cpp", "imaging/io/ieimageio.h", false},
      {"imaging/io/ieimageio.cpp", "desktop/viewer/imageview.h", false},
      {"imaging/formats/bmp.cpp", "imaging/elsewhere/thing.h", false},
      {"imaging/formats/deeper/bmp.cpp", "imaging/io/ieimageio.h", true},  // not a layer's file
      {"tests/imaging/io/readers_test.cpp", "imaging/io/iereaders.h", true},
      {"tools/iedecode.cpp", "imaging/formats/psd.h", false},
      {"tools/iedecode.cpp", "imaging/io/ieimageio.h", true},
      {"python/pictureholders.cpp", "imaging/io/ieoutput.h", true},
      {"python/pictureholders.cpp", "tools/outputfile.h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckInclude(c.File, c.Header).empty(), c.Allowed) << c.File << " " << c.Header;
  EXPECT_FALSE(CheckSystemInclude("imaging/io/ieimageio.cpp", "QWidget").empty());
  EXPECT_TRUE(CheckSystemInclude("desktop/widgets/qtwindows.cpp", "QWidget").empty());
  EXPECT_TRUE(CheckSystemInclude("imaging/io/ieimageio.cpp", "queue").empty());
}

// Each layer uses only layers listed before it, so the arrows cannot close a circle.
TEST(Layering, LayersUseOnlyLayersBelowThem) {
  for (size_t i = 0; i < kLayers.size(); ++i)
    for (const std::string& below : kLayers[i].MayInclude) {
      const auto at = std::ranges::find_if(kLayers, [&](const TLayer& l) { return below == l.Name; });
      ASSERT_NE(at, kLayers.end()) << kLayers[i].Name << " names no layer " << below;
      EXPECT_LT(static_cast<size_t>(at - kLayers.begin()), i) << kLayers[i].Name << " uses " << below;
    }
}

// The header of an include line and whether it is quoted; false for any other line.
bool ParseInclude(const std::string& Line, std::string& Header, bool& Quoted) {
  size_t i = Line.find_first_not_of(" \t");
  if (i == std::string::npos || Line[i] != '#') return false;
  i = Line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || Line.compare(i, 7, "include") != 0) return false;
  i = Line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (Line[i] != '"' && Line[i] != '<')) return false;
  Quoted = Line[i] == '"';
  const size_t end = Line.find(Quoted ? '"' : '>', i + 1);
  if (end == std::string::npos) return false;
  Header = Line.substr(i + 1, end - i - 1);
  return true;
}

TEST(Layering, EveryIncludeOfTheTreeFollowsTheArrows) {
  const fs::path root = IE_SOURCE_DIR;
  std::vector<std::string> wrong;
  int files = 0;
  for (const TLayer& layer : kLayers)
    for (const std::string& folder : layer.Folders) {
      if (!fs::is_directory(root / folder)) continue;
      for (const auto& entry : fs::directory_iterator(root / folder)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        ++files;
        const std::string file = fs::relative(entry.path(), root).generic_string();
        std::ifstream in(entry.path());
        std::string header;
        bool quoted;
        for (std::string line; std::getline(in, line);) {
          if (!ParseInclude(line, header, quoted)) continue;
          const std::string why = quoted ? CheckInclude(file, header) : CheckSystemInclude(file, header);
          if (!why.empty()) wrong.push_back(why);
        }
      }
    }
  EXPECT_GT(files, 0) << "no sources below " << root;
  for (const std::string& w : wrong) ADD_FAILURE() << w;
}

}  // namespace
