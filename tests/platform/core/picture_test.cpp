/*
 * Checks TIcon as a keeper of icon file bytes and TPicture as the owner of a copied graphic.
 * IconFile builds small icon files with a freely chosen directory, and LoadIcon feeds them through
 * a stream, so broken directories are easy to try. The picture tests follow a graphic from its
 * source into the picture, and changes to the held copy back out through OnChange.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/graphics.h"
#include "platform/core/sysutils.h"
#include "support/conformance.h"

namespace vcl {
namespace {

// An icon file with the given directory entries (width, height, byte size, offset) and enough
// bytes after the directory to cover them.
std::vector<uint8_t> IconFile(std::vector<std::array<uint32_t, 4>> Entries, size_t Total) {
  // The filler stands in for image data. It is no real image, yet such icons load, so these tests
  // depend on the directory alone. Total must be at least 6 + 16 bytes per entry, because put does
  // not check bounds.
  std::vector<uint8_t> d(Total, 0xAB);
  // The value is 64 bits wide because the six-byte write below shifts by up to 40 bits.
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0, 2);
  put(2, 1, 2);
  put(4, static_cast<uint32_t>(Entries.size()), 2);
  for (size_t i = 0; i < Entries.size(); ++i) {
    size_t e = 6 + 16 * i;
    put(e, Entries[i][0], 1);
    put(e + 1, Entries[i][1], 1);
    put(e + 2, 0, 6);
    put(e + 8, Entries[i][2], 4);
    put(e + 12, Entries[i][3], 4);
  }
  return d;
}

void LoadIcon(TIcon& I, const std::vector<uint8_t>& Data) {
  TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  I.LoadFromStream(&s);
}

TEST(Icon, KeepsExactlyTheFileBytes) {
  // Two entries end the directory at 6 + 2 * 16 = 38. The images take bytes 38 to 47 and 48 to 51,
  // so the icon ends at 52 and the reader must stop there. The expected size is the one in the
  // first entry.
  std::vector<uint8_t> file = IconFile({{16, 0, 10, 38}, {32, 32, 4, 48}}, 52);
  std::vector<uint8_t> stream = file;
  stream.push_back(0xCD);  // not part of the icon
  TIcon icon;
  TReadOnlyMemoryStream in(stream.data(), static_cast<int64_t>(stream.size()));
  icon.LoadFromStream(&in);
  EXPECT_EQ(in.Position(), 52);
  EXPECT_EQ(icon.Width(), 16);
  EXPECT_EQ(icon.Height(), 256);  // 0 means 256
  EXPECT_TRUE(icon.Transparent());
  TMemoryStream out;
  icon.SaveToStream(&out);
  ASSERT_EQ(out.Size(), 52);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(out.Memory()), static_cast<uint8_t*>(out.Memory()) + 52), file);
  // The size comes from the file and cannot be set.
  EXPECT_THROW(icon.SetWidth(8), EInvalidGraphicOperation);
  TIcon copy;
  copy.Assign(&icon);
  EXPECT_EQ(copy.Data(), file);
}

TEST(Icon, BadFilesRaiseAndKeepTheIcon) {
  // A directory with one entry ends at 22. Offset 10 therefore points into it, and 9 bytes from 22
  // end at 31, one past the 30 available.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"short", {0, 0, 1}},
      {"no images", IconFile({}, 6)},
      {"image inside the directory", IconFile({{1, 1, 1, 10}}, 30)},
      {"image past the end", IconFile({{1, 1, 9, 22}}, 30)},
      {"huge image", IconFile({{1, 1, 0xFFFFFFFF, 0xFFFFFFFF}}, 30)},
      {"empty image", IconFile({{1, 1, 0, 22}}, 30)},
  };
  std::vector<uint8_t> wrongType = IconFile({{1, 1, 1, 22}}, 23);
  // Byte 2 is the low byte of the file type, which is 1 in a good file.
  wrongType[2] = 3;
  std::vector<uint8_t> directoryCut = IconFile({{1, 1, 1, 22}}, 23);
  directoryCut.resize(20);
  TIcon icon;
  // A valid 48 by 48 icon comes first, so check can tell that each refused file left it in place.
  LoadIcon(icon, IconFile({{48, 48, 1, 22}}, 23));
  auto check = [&](const std::vector<uint8_t>& data) {
    try {
      LoadIcon(icon, data);
      FAIL() << "no exception";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.Message(), "Icon image is not valid");
    }
    EXPECT_EQ(icon.Width(), 48);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check(c.data);
  }
  check(wrongType);
  check(directoryCut);
}

TEST(Icon, CorpusFileSize) {
  IE_SKIP_WITHOUT_CORPUS();
  TIcon icon;
  icon.LoadFromFile(std::string(IE_CORPUS_DIR) + "/ico/pillow/hopper_256x256.ico");
  EXPECT_EQ(icon.Width(), 256);
  EXPECT_EQ(icon.Height(), 256);
}

TEST(Picture, HoldsACopyAndForwardsChanges) {
  TPicture picture;
  int changes = 0;
  picture.OnChange = [&](TObject* Sender) {
    EXPECT_EQ(Sender, &picture);
    ++changes;
  };
  TBitmap source;
  source.SetSize(3, 2);
  picture.SetGraphic(&source);
  EXPECT_EQ(changes, 1);
  ASSERT_NE(picture.Graphic(), nullptr);
  EXPECT_NE(picture.Graphic(), &source);
  EXPECT_EQ(picture.Width(), 3);
  EXPECT_EQ(picture.Height(), 2);
  // The change is made on the held copy, so the picture must listen to its graphic; the source
  // keeps its width of 3.
  picture.Bitmap()->SetSize(5, 5);  // the held graphic changes: the picture tells
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(source.Width(), 3);
  picture.SetBitmap(nullptr);
  EXPECT_EQ(picture.Graphic(), nullptr);
  EXPECT_EQ(picture.Width(), 0);
  EXPECT_EQ(changes, 3);
}

TEST(Picture, BitmapReplacesAnotherGraphic) {
  TPicture picture;
  TIcon icon;
  picture.SetGraphic(&icon);
  EXPECT_NE(dynamic_cast<TIcon*>(picture.Graphic()), nullptr);
  // Asking for the bitmap is not a plain read: an icon held by the picture is replaced with an
  // empty bitmap.
  TBitmap* b = picture.Bitmap();
  EXPECT_EQ(picture.Graphic(), b);
  EXPECT_TRUE(b->Empty());
  EXPECT_EQ(picture.Bitmap(), b);  // kept once it is a bitmap
}

TEST(Picture, AssignFromPicturesGraphicsAndToGraphics) {
  TPicture a, b;
  a.Bitmap()->SetSize(4, 1);
  b.Assign(&a);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_NE(b.Graphic(), a.Graphic());
  b.Assign(&b);
  EXPECT_EQ(b.Width(), 4);
  TBitmap target;
  target.Assign(&a);  // through the picture's AssignTo
  EXPECT_EQ(target.Width(), 4);
  TIcon icon;
  // The picture holds a bitmap, which an icon cannot take over.
  EXPECT_THROW(icon.Assign(&a), EConvertError);
  b.Assign(nullptr);
  EXPECT_EQ(b.Graphic(), nullptr);
  // A plain component is neither a picture nor a graphic, so there is nothing to copy from it.
  TComponent c(nullptr);
  EXPECT_THROW(b.Assign(&c), EConvertError);
}

}  // namespace
}  // namespace vcl
