// The public metafile suites rendered by our renderer and by independent ones from Debian (libwmf's wmf2svg,
// emf2svg-conv, both through rsvg-convert) at the same small size, compared by a tolerance: both pictures are
// blurred by a 5 x 5 box, and a pixel differs when one of its channels differs by more than kThreshold. A
// shifted anti-aliased edge then stays under the threshold (a one-pixel shift of a black-on-white edge moves
// the blurred value by about 51), while a missing or wrongly coloured shape of more than a few pixels goes
// over it. A file passes when under kLimit of its pixels differ, or under the share its known difference
// from the reference is held to.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "imaging/formats/metafile.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "platform/core/colors.h"
#include "support/conformance.h"

namespace ie {
namespace {

constexpr int kMaxSide = 400;      // the longer side of both renderings at most (else the metafile's size)
constexpr int kRadius = 2;         // the box blur: (2 * kRadius + 1) pixels square
constexpr int kThreshold = 64;     // of 255, in any channel after the blur
constexpr double kLimit = 0.02;    // share of the pixels over the threshold

// Files that differ from the reference for a known reason, with the share they are held to instead (from
// the scores measured when the table was made, with some room); a negative share: not checked, since the
// reference is wrong or has nothing to compare. See wmf.notes.md and emf.notes.md.
struct TKnown {
  double Limit;
  const char* Reason;
};
const std::map<std::string, TKnown> kKnown = {
    {"wmf/libUEMF/test_libuemf_ref.wmf", {-1, "libwmf fails on it"}},
    {"wmf/libwmf/2doorvan.wmf", {0.24, "libwmf fills the side door black"}},
    {"wmf/libwmf/Eg.wmf", {0.14, "libwmf draws the background's blend in rings"}},
    {"wmf/libwmf/ant.wmf",
     {0.12, "libwmf scales its pens of width 1 to 0.27 pixel (a pen is at least one pixel wide) and fills its "
            "polylines black"}},
    {"wmf/libwmf/fjftest.wmf", {0.16, "libwmf draws the arc and the pie about the origin, not their box's centre"}},
    {"wmf/libwmf/formula1.wmf", {0.16, "text in other fonts (libwmf: URW)"}},
    {"wmf/libwmf/formula2.wmf", {0.04, "text in other fonts (libwmf: URW)"}},
    {"wmf/libwmf/formula3.wmf", {-1, "libwmf fails on it"}},
    {"wmf/libwmf/formula4.wmf", {-1, "libwmf fails on it"}},
    {"wmf/libwmf/fulltest.wmf",
     {0.12, "libwmf fills hatched and pattern brushes black, drops pen styles and underlines and draws the frames "
            "narrower"}},
    {"wmf/libwmf/p0000001.wmf", {-1, "libwmf fails on it"}},
    {"wmf/libwmf/p0000016.wmf", {-1, "libwmf fails on it (and draws every shape black)"}},
    {"wmf/libwmf/sample.wmf", {-1, "libwmf draws every shape of the skier black"}},
    {"wmf/libwmf/text.wmf", {-1, "states no size (BAD in the manifest)"}},
    {"wmf/pillow/drawing.wmf", {-1, "draws outside its box, which the references widen to"}},
    {"emf/libUEMF/test_libuemf_p_ref.emf", {-1, "EMF+ only: emf2svg draws nothing of it"}},
    {"emf/libUEMF/test_libuemf_ref.emf", {0.16, "emf2svg greys colour DIBs and fills hatched brushes solid"}},
    {"emf/libUEMF/test_libuemf_ref30.emf", {0.08, "emf2svg greys colour DIBs and fills hatched brushes solid"}},
    {"emf/pillow/drawing.emf", {-1, "emf2svg maps the bounds, not the frame"}},
};
// The drawing under every mapping mode: emf2svg greys the colour DIB in the corner and leaves out the
// letters' outlines.
constexpr TKnown kMappingModes = {0.05, "emf2svg greys the colour DIB and drops the letters' outlines"};

struct TPicture {
  int W = 0, H = 0;
  std::vector<std::array<int, 3>> Px;  // red, green, blue
};

TPicture FromBitmap(TIEBitmap& B) {
  TPicture p{B.Width(), B.Height(), {}};
  p.Px.reserve(static_cast<size_t>(p.W) * static_cast<size_t>(p.H));
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < p.W; ++x) {
      if (B.PixelFormat() == ie32RGB) {
        const TRGBA c = static_cast<const TRGBA*>(B.GetScanline(y))[x];
        p.Px.push_back({c.r, c.g, c.b});
      } else {
        const TRGB c = static_cast<const TRGB*>(B.GetScanline(y))[x];
        p.Px.push_back({c.r, c.g, c.b});
      }
    }
  return p;
}

// A box blur, as a horizontal then a vertical running mean, the edges repeated.
TPicture Blur(const TPicture& In) {
  TPicture out = In;
  const auto pass = [](const TPicture& From, TPicture& To, bool Vertical) {
    const int n = Vertical ? From.H : From.W, lines = Vertical ? From.W : From.H;
    for (int line = 0; line < lines; ++line) {
      const auto at = [&](int i) -> size_t {
        const int c = std::clamp(i, 0, n - 1);
        return Vertical ? static_cast<size_t>(c) * static_cast<size_t>(From.W) + static_cast<size_t>(line)
                        : static_cast<size_t>(line) * static_cast<size_t>(From.W) + static_cast<size_t>(c);
      };
      std::array<int, 3> sum{};
      for (int i = -kRadius; i <= kRadius; ++i)
        for (int c = 0; c < 3; ++c) sum[c] += From.Px[at(i)][c];
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) To.Px[at(i)][c] = sum[c] / (2 * kRadius + 1);
        for (int c = 0; c < 3; ++c) sum[c] += From.Px[at(i + kRadius + 1)][c] - From.Px[at(i - kRadius)][c];
      }
    }
  };
  TPicture across = In;
  pass(In, across, false);
  pass(across, out, true);
  return out;
}

// The share of pixels over the threshold after the blur; the pictures have the same size.
double Score(const TPicture& A, const TPicture& B) {
  const TPicture a = Blur(A), b = Blur(B);
  size_t over = 0;
  for (size_t i = 0; i < a.Px.size(); ++i) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a.Px[i][c] - b.Px[i][c]));
    over += d > kThreshold;
  }
  return a.Px.empty() ? 1.0 : static_cast<double>(over) / static_cast<double>(a.Px.size());
}

std::string Quote(const std::string& S) { return "'" + S + "'"; }

// libwmf sizes its picture by the extent of what the records draw, not by a placeable header's box, so a
// drawing that leaves a margin in its box comes out stretched and shifted. It is given a copy with white
// pixels (on the white background the comparison uses) at two opposite corners of the window that the
// box shows, drawn once the records have set the window up, which makes the drawn extent the box. False
// when the file is no placeable metafile.
bool WriteBoxedWmf(const std::string& Path, const std::string& Out) {
  std::ifstream in(Path, std::ios::binary);
  std::vector<uint8_t> d{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto u16 = [&](size_t At) { return static_cast<uint32_t>(d[At] | d[At + 1] << 8); };
  const auto s16 = [&](size_t At) { return static_cast<int16_t>(u16(At)); };
  if (d.size() < 40 || u16(0) != 0xCDD7 || u16(2) != 0x9AC6) return false;
  // The window: the box until the records set one (origin, then extent, y before x in the records).
  int orgX = s16(6), orgY = s16(8), extX = s16(10) - orgX, extY = s16(12) - orgY;
  size_t at = 22 + 2 * static_cast<size_t>(u16(24)), insert = at;
  // Records that only set the state or make objects; the first other record draws.
  static const std::set<uint32_t> kSetup = {0x001E, 0x0415, 0x0416, 0x020B, 0x020C, 0x0103, 0x0102, 0x0201, 0x0209, 0x0104, 0x0105, 0x0106,
                                            0x0107, 0x012E, 0x02FA, 0x02FB, 0x02FC, 0x0142, 0x012D, 0x01F0, 0x0234,
                                            0x0035, 0x0626};
  while (at + 10 <= d.size()) {
    const size_t words = u16(at) | static_cast<size_t>(u16(at + 2)) << 16;
    const uint32_t function = u16(at + 4);
    if (words < 3 || words * 2 > d.size() - at || !kSetup.contains(function)) break;
    if (function == 0x020B) orgY = s16(at + 6), orgX = s16(at + 8);
    if (function == 0x020C) extY = s16(at + 6), extX = s16(at + 8);
    at += words * 2;
    if (function == 0x020B || function == 0x020C) insert = at;
  }
  std::vector<uint8_t> pixels;
  const auto put16 = [&](int V) {
    pixels.push_back(static_cast<uint8_t>(V));
    pixels.push_back(static_cast<uint8_t>(V >> 8));
  };
  for (const auto& [x, y] : {std::pair{orgX, orgY}, std::pair{orgX + extX, orgY + extY}}) {
    put16(7), put16(0), put16(0x041F);                  // META_SETPIXEL, 7 words
    put16(0xFFFF), put16(0x00FF), put16(y), put16(x);  // white, y, x
  }
  d.insert(d.begin() + static_cast<ptrdiff_t>(insert), pixels.begin(), pixels.end());
  const uint32_t size = (u16(22 + 6) | u16(22 + 8) << 16) + 14;  // the file's size in words
  for (int i = 0; i < 4; ++i) d[28 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
  std::ofstream(Out, std::ios::binary)
      .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  return true;
}

// The reference rendering stretched to W x H over white, or an empty picture when the reference fails.
TPicture Reference(const std::string& Path, bool Wmf, int W, int H) {
  const std::string base = testing::TempDir() + "/mfref" + std::to_string(getpid());
  const std::string svg = base + ".svg", png = base + ".png", boxed = base + ".wmf";
  const std::string source = Wmf && WriteBoxedWmf(Path, boxed) ? boxed : Path;
  const std::string toSvg = Wmf ? "wmf2svg -o " + Quote(svg) + " " + Quote(source)
                                : "emf2svg-conv -i " + Quote(Path) + " -o " + Quote(svg);
  const std::string cmd = toSvg + " >/dev/null 2>&1 && rsvg-convert -w " + std::to_string(W) + " -h " +
                          std::to_string(H) + " -b white -o " + Quote(png) + " " + Quote(svg) + " >/dev/null 2>&1";
  TPicture p;
  if (std::system(cmd.c_str()) == 0) {
    TIEBitmap b;
    TImageIO io(nullptr);
    io.SetIEBitmap(&b);
    if (io.LoadFromFile(png, false) && b.Width() == W && b.Height() == H) p = FromBitmap(b);
  }
  std::remove(svg.c_str());
  std::remove(png.c_str());
  std::remove(boxed.c_str());
  return p;
}

bool HaveTools() {
  return std::system("(command -v wmf2svg && command -v emf2svg-conv && command -v rsvg-convert) >/dev/null 2>&1") == 0;
}

TEST(MetafileConformance, AgainstReferenceRenderers) {
  IE_SKIP_WITHOUT_CORPUS();
  if (!HaveTools()) GTEST_SKIP() << "libwmf-bin, emf2svg or librsvg2-bin missing (scripts/debian-packages.txt)";
  std::vector<std::string> files = ietest::CorpusFiles("wmf");
  for (const std::string& f : ietest::CorpusFiles("emf")) files.push_back(f);
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    const auto found = kKnown.find(file);
    const bool modes = file.starts_with("emf/libUEMF/test_mm_");
    const TKnown* known = found != kKnown.end() ? &found->second : modes ? &kMappingModes : nullptr;
    const std::string path = ietest::CorpusRoot() + "/" + file;
    TIEMetafile meta(path);
    const int mw = meta.Header().Width, mh = meta.Header().Height;
    if (mw <= 0 || mh <= 0) {
      EXPECT_TRUE(known) << file << ": not opened";
      continue;
    }
    // Near the metafile's own size, where one-pixel pens stay one pixel in both renderers.
    const int side = std::min(kMaxSide, std::max(mw, mh));
    const int w = std::max(1, mw >= mh ? side : side * mw / mh);
    const int h = std::max(1, mh >= mw ? side : side * mh / mw);
    TIEBitmap ours;
    ASSERT_TRUE(ours.Allocate(w, h, ie32RGB)) << file;
    IERenderMetafile(meta, ours, vcl::clWhite, false);
    const TPicture reference = Reference(path, meta.Header().IsWmf(), w, h);
    const double share = reference.Px.empty() ? 1.0 : Score(FromBitmap(ours), reference);
    const std::string score = reference.Px.empty() ? "reference failed" : std::to_string(100 * share) + "%";
    const double limit = known ? known->Limit : kLimit;
    std::printf("%-40s %s%s%s\n", file.c_str(), score.c_str(), known ? ": " : "", known ? known->Reason : "");
    if (limit < 0) continue;
    ASSERT_FALSE(reference.Px.empty()) << file << ": the reference renderer failed";
    EXPECT_LT(share, limit) << file;
  }
}

}  // namespace
}  // namespace ie
