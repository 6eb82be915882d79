/*
 * Feeds TIEICC with profiles built in memory, real ones and damaged ones, and checks what it
 * reports afterwards. BuildProfile and Mluc lay out the bytes, PutBE32 patches single fields to
 * damage them, and Loaded hands the result to a fresh object. Two things are kept apart
 * throughout: what can still be read from a profile (raw bytes, colour spaces, texts) and whether
 * IsValid accepts it, since a bad profile is kept but not used for transforms. The test of damaged
 * profiles switches colour management on in the global settings and must switch it off again.
 */
#include "imaging/model/ieicc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"
#include "support/conformance.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;

// Overwrites four bytes in place and does not grow the vector, so at + 4 must lie within it.
void PutBE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A profile of the given data colour space with the given tags, their data placed after the tag table.
Bytes BuildProfile(const std::vector<std::pair<std::string, Bytes>>& Tags, const std::string& ColorSpace = "RGB ") {
  // The tag data starts after the 128-byte header, the 4-byte tag count and 12 bytes for each tag:
  // with one tag at byte 144, with two at 156.
  size_t dataStart = 132 + 12 * Tags.size();
  Bytes p(dataStart);
  std::memcpy(&p[4], "test", 4);
  PutBE32(p, 8, 0x04300000);
  std::memcpy(&p[12], "prtr", 4);
  std::memcpy(&p[16], ColorSpace.data(), 4);
  std::memcpy(&p[20], "Lab ", 4);
  std::memcpy(&p[36], "acsp", 4);
  PutBE32(p, 64, 3);
  PutBE32(p, 128, static_cast<uint32_t>(Tags.size()));
  // Each entry is signature, offset and size. The offset is the profile's length before the data
  // is appended, so the order matters: write the entry first, then insert. Data of neighbouring
  // tags touches, with no padding between.
  for (size_t i = 0; i < Tags.size(); ++i) {
    std::memcpy(&p[132 + 12 * i], Tags[i].first.data(), 4);
    PutBE32(p, 136 + 12 * i, static_cast<uint32_t>(p.size()));
    PutBE32(p, 140 + 12 * i, static_cast<uint32_t>(Tags[i].second.size()));
    p.insert(p.end(), Tags[i].second.begin(), Tags[i].second.end());
  }
  // The total size is known only now that the tag data is in place. IsValid compares it with the
  // number of bytes loaded.
  PutBE32(p, 0, static_cast<uint32_t>(p.size()));
  return p;
}

// A "mluc" tag with one record of UTF-16BE text; Length and Offset override the record's fields.
Bytes Mluc(const std::u16string& s, int64_t Length = -1, int64_t Offset = 28) {
  // 16 bytes of tag header (type, reserved, record count, record size) and one 12-byte record of
  // language, length and offset. Offsets count from the start of the tag, so text right behind the
  // record is at 28.
  Bytes t(28);
  std::memcpy(&t[0], "mluc", 4);
  PutBE32(t, 8, 1);
  PutBE32(t, 12, 12);
  std::memcpy(&t[16], "enUS", 4);
  // The length is in bytes, not characters: u"abc" gives 6. A surrogate pair counts as two units,
  // 4 bytes.
  PutBE32(t, 20, static_cast<uint32_t>(Length < 0 ? 2 * s.size() : Length));
  PutBE32(t, 24, static_cast<uint32_t>(Offset));
  for (char16_t c : s) {
    t.push_back(static_cast<uint8_t>(c >> 8));
    t.push_back(static_cast<uint8_t>(c & 0xFF));
  }
  return t;
}

// Callers often pass a temporary and query the object after those bytes are gone, so this relies
// on LoadFromBuffer keeping its own copy.
std::unique_ptr<TIEICC> Loaded(const Bytes& b) {
  auto icc = std::make_unique<TIEICC>();
  icc->LoadFromBuffer(b.data(), b.size());
  return icc;
}

// A file that cannot be opened gives an empty vector, which is why callers assert that the result
// is not empty before using it.
Bytes ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The ICC profile carried by the first APP2 "ICC_PROFILE" marker of a corpus JPEG (single chunk).
Bytes ProfileFromJpeg(const std::string& Name) {
  std::ifstream f(std::string(IE_CORPUS_DIR) + "/jpeg/pillow/" + Name, std::ios::binary);
  Bytes d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const char sig[] = "ICC_PROFILE";
  // sizeof counts the terminating zero, so 12 bytes are matched, as the marker stores the name
  // with its zero.
  auto it = std::search(d.begin(), d.end(), sig, sig + sizeof(sig));
  // The segment length sits in the two bytes before the name, so a match without room for them is
  // refused.
  if (it == d.end() || it - d.begin() < 2) return {};
  size_t at = static_cast<size_t>(it - d.begin());
  // The length is big-endian and includes its own two bytes, so the segment ends at at - 2 +
  // segment. The profile starts 14 bytes after the name's start: 12 for the name, 2 for chunk
  // number and chunk count. A length of 3160 therefore leaves 3160 - 16 = 3144 profile bytes.
  size_t segment = size_t{d[at - 2]} << 8 | d[at - 1];
  return Bytes(d.begin() + static_cast<long>(at + 14), d.begin() + static_cast<long>(at - 2 + segment));
}

TEST(TIEICC, ReadsTheHeaderOfRealProfiles) {
  IE_SKIP_WITHOUT_CORPUS();
  struct Case {
    const char* file;
    const char* cmm;
    const char* description;
    const char* copyright;
    uint32_t intent;
  } cases[] = {
      {"rgb.jpg", "Lino", "sRGB IEC61966-2.1", "Copyright (c) 1998 Hewlett-Packard Company", 1},
      {"xmp_test.jpg", "ADBE", "Adobe RGB (1998)", "Copyright 1999 Adobe Systems Incorporated", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes raw = ProfileFromJpeg(c.file);
    ASSERT_FALSE(raw.empty());
    auto icc = Loaded(raw);
    EXPECT_TRUE(icc->IsValid());
    EXPECT_FALSE(icc->IsEmpty());
    EXPECT_FALSE(icc->IsApplied());
    ASSERT_EQ(icc->RawLength(), raw.size());
    EXPECT_EQ(0, std::memcmp(icc->Raw(), raw.data(), raw.size()));
    // ProfileSize is the size declared in the header, RawLength the number of bytes loaded. They
    // agree only when the profile is whole.
    EXPECT_EQ(icc->ProfileSize(), raw.size());
    EXPECT_EQ(icc->CMMType(), c.cmm);
    EXPECT_EQ(icc->ProfileVersion(), 0x02100000u);
    EXPECT_EQ(icc->DeviceClass(), "mntr");
    EXPECT_EQ(icc->InputColorSpace(), "RGB ");
    EXPECT_EQ(icc->OutputColorSpace(), "XYZ ");
    EXPECT_EQ(icc->RenderingIntent(), c.intent);
    EXPECT_EQ(icc->Description(), c.description);
    EXPECT_EQ(icc->Copyright(), c.copyright);
  }
}

TEST(TIEICC, EveryPrefixOfAProfileLoadsSafelyAndIsNotValid) {
  Bytes raw = ReadFile(std::string(IE_SOURCE_DIR) + "/tests/data/icc/colormatch-rgb.icc");
  ASSERT_FALSE(raw.empty());
  // Starts at 0, so the empty buffer is covered, and stops one byte short of the full profile. The
  // bytes are kept even when the profile is rejected, hence RawLength equal to n.
  for (size_t n = 0; n < raw.size(); ++n) {
    TIEICC icc;
    icc.LoadFromBuffer(raw.data(), n);
    EXPECT_FALSE(icc.IsValid()) << n;
    EXPECT_EQ(icc.RawLength(), n);
    // The colour spaces need more than the 128-byte header.
    EXPECT_EQ(icc.InputColorSpace().empty(), n <= 128) << n;
  }
}

TEST(TIEICC, MultiLocalisedTexts) {
  struct Case {
    const char* name;
    Bytes tag;
    std::string description;
  } cases[] = {
      {"plain", Mluc(u"Caf\u00e9 \u20ac"), "Caf\xC3\xA9 \xE2\x82\xAC"},
      {"surrogate pair", Mluc(u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {"unpaired surrogate", Mluc(u"a\xD800"), "a\xEF\xBF\xBD"},
      {"odd length", Mluc(u"abc", 5), ""},
      {"text past the profile", Mluc(u"abc", 6, 1000), ""},
      {"record fields past the tag", Bytes{'m', 'l', 'u', 'c', 0, 0, 0, 0}, ""},
  };
  // A text that cannot be read leaves the description empty and the profile valid. U+1F600 is two
  // UTF-16 units and must come out as one four-byte UTF-8 sequence, while a lone surrogate is
  // replaced by U+FFFD, bytes EF BF BD.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto icc = Loaded(BuildProfile({{"desc", c.tag}}));
    EXPECT_TRUE(icc->IsValid());
    EXPECT_EQ(icc->Description(), c.description);
  }
}

TEST(TIEICC, TextTagsOfOtherTypes) {
  // The explicit length keeps the embedded zeros, which would otherwise end the string. Layout:
  // type, four reserved bytes, a big-endian character count of 5, the text and a zero, 4 + 4 + 4 +
  // 5 + 1 = 18.
  Bytes desc = Text(std::string("desc\0\0\0\0\0\0\0\x05Ink 5\0", 18));
  Bytes cprt = Text(std::string("text\0\0\0\0Free", 12));  // no terminator: ends with the tag
  auto icc = Loaded(BuildProfile({{"cprt", cprt}, {"desc", desc}}, "CMYK"));
  EXPECT_EQ(icc->InputColorSpace(), "CMYK");
  EXPECT_EQ(icc->Description(), "Ink 5");
  EXPECT_EQ(icc->Copyright(), "Free");

  // Text tags of 1000 bytes or more are not read.
  Bytes big = Text("text\0\0\0\0");
  big.resize(1000, 'x');
  EXPECT_EQ(Loaded(BuildProfile({{"cprt", big}}))->Copyright(), "");
}

TEST(TIEICC, BadTagTablesEndTheReading) {
  Bytes p = BuildProfile({{"desc", Mluc(u"first")}, {"cprt", Text("text\0\0\0\0second")}});
  // The first tag reaching past the end stops the reading before the second one.
  Bytes past = p;
  // Byte 140 is the size field of the first entry. As its data starts at 156, a size equal to the
  // whole profile must reach past the end.
  PutBE32(past, 140, static_cast<uint32_t>(p.size()));
  auto icc = Loaded(past);
  EXPECT_EQ(icc->Description(), "");
  EXPECT_EQ(icc->Copyright(), "");
  // The colour space comes from the header, so it survives a rejected tag table.
  EXPECT_EQ(icc->InputColorSpace(), "RGB ");

  Bytes huge = p;
  // An offset near 2^32 catches a range check that adds in 32 bits: with the 38 bytes of this tag,
  // 0xFFFFFFF0 + 38 wraps round to 22 and would look as if it were inside.
  PutBE32(huge, 136, 0xFFFFFFF0u);
  EXPECT_EQ(Loaded(huge)->Description(), "");

  // A count above 1000, or more entries than the profile holds.
  for (uint32_t count : {1001u, 0xFFFFFFFFu, 900u}) {
    // 900 is within the limit of 1000 but would need 132 + 12 * 900 = 10932 bytes, far more than
    // this profile has, so it tests the second condition alone.
    Bytes c = p;
    PutBE32(c, 128, count);
    auto bad = Loaded(c);
    EXPECT_EQ(bad->InputColorSpace(), "RGB ") << count;
    EXPECT_FALSE(bad->IsValid()) << count;
  }
  // A tag outside the profile makes it invalid even where the engine would skip the tag.
  EXPECT_TRUE(Loaded(p)->IsValid());
  // This object still holds the profile whose first tag reaches past the end.
  EXPECT_FALSE(icc->IsValid());
}

TEST(TIEICC, ValidityNeedsSizeAndSignature) {
  // A profile without tags is accepted: 132 bytes, with a tag count of 0.
  Bytes p = BuildProfile({});
  EXPECT_TRUE(Loaded(p)->IsValid());
  Bytes wrongSize = p;
  PutBE32(wrongSize, 0, static_cast<uint32_t>(p.size() + 1));
  EXPECT_FALSE(Loaded(wrongSize)->IsValid());
  Bytes noSignature = p;
  noSignature[36] = 'x';
  EXPECT_FALSE(Loaded(noSignature)->IsValid());
  // A bare 128-byte header has no tag count: not valid, and without colour spaces every row suits it.
  Bytes header(p.begin(), p.begin() + 128);
  // The declared size is made to match the 128 bytes, so a wrong size cannot be the cause of the
  // rejection. ProfileSize still reports 0, as the header is not read without a tag count behind
  // it.
  PutBE32(header, 0, 128);
  auto h = Loaded(header);
  EXPECT_FALSE(h->IsValid());
  EXPECT_EQ(h->InputColorSpace(), "");
  EXPECT_EQ(h->ProfileSize(), 0u);
  EXPECT_TRUE(h->CheckTransform(iecmsCMYK));
  EXPECT_TRUE(h->CheckTransform(iecmsYCBCR));
}

TEST(TIEICC, LoadFromStreamWithAndWithoutLengthPrefix) {
  Bytes p = BuildProfile({{"desc", Mluc(u"streamed")}});
  {
    vcl::TMemoryStream s;
    s.WriteBuffer(p.data(), static_cast<int64_t>(p.size()));  // left at the end: read from the start
    TIEICC icc;
    icc.LoadFromStream(&s, true);
    EXPECT_TRUE(icc.IsValid());
    EXPECT_EQ(icc.Description(), "streamed");
  }
  for (uint32_t declared : {static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size() + 1), 0xFFFFFFFFu}) {
    vcl::TMemoryStream s;
    // The length prefix is little-endian, unlike the numbers inside the profile.
    uint8_t len[4] = {static_cast<uint8_t>(declared), static_cast<uint8_t>(declared >> 8),
                      static_cast<uint8_t>(declared >> 16), static_cast<uint8_t>(declared >> 24)};
    s.WriteBuffer(len, 4);
    s.WriteBuffer(p.data(), static_cast<int64_t>(p.size()));
    s.SetPosition(0);
    TIEICC icc;
    icc.LoadFromStream(&s, false);
    // A prefix that promises more than the stream holds loads nothing at all, not the part that is
    // there. One byte too many is enough for that, and 0xFFFFFFFF must fail the same way.
    EXPECT_EQ(icc.RawLength(), declared == p.size() ? p.size() : 0u) << declared;
  }
  vcl::TMemoryStream shortStream;
  // Two bytes cannot fill the four-byte length, so the object stays empty.
  shortStream.WriteBuffer("\x01\x02", 2);
  shortStream.SetPosition(0);
  TIEICC icc;
  icc.LoadFromStream(&shortStream, false);
  EXPECT_TRUE(icc.IsEmpty());
}

TEST(TIEICC, LoadFromFile) {
  Bytes p = BuildProfile({{"desc", Mluc(u"file")}});
  // The process id keeps test runs going on at the same time from sharing a file.
  std::string name = testing::TempDir() + "ieicc_test_" + std::to_string(::getpid()) + ".icc";
  // The stream is a temporary, so it is closed and its data written out by the end of this
  // statement, before the file is loaded.
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(p.data()), static_cast<long>(p.size()));
  TIEICC icc;
  icc.LoadFromFile(name);
  EXPECT_EQ(icc.Description(), "file");
  std::remove(name.c_str());
  EXPECT_THROW(icc.LoadFromFile(name), vcl::EFOpenError);
}

TEST(TIEICC, AssignClearAndBuiltInProfiles) {
  auto src = Loaded(BuildProfile({{"desc", Mluc(u"copied")}}));
  TIEICC dst;
  dst.Assign(src.get());
  EXPECT_EQ(dst.RawLength(), src->RawLength());
  // Different addresses show that Assign copies the bytes, so clearing the source cannot empty the
  // copy.
  EXPECT_NE(dst.Raw(), src->Raw());
  EXPECT_EQ(dst.Description(), "copied");

  struct BuiltIn {
    void (TIEICC::*assign)();
    const char* space;
    const char* description;
  } builtIns[] = {
      {&TIEICC::Assign_sRGBProfile, "RGB ", "sRGB"},
      {&TIEICC::Assign_AdobeRGB1998, "RGB ", "Compatible with Adobe RGB (1998)"},
      {&TIEICC::Assign_CMYKProfile, "CMYK", "CMYK coated offset (FOGRA39)"},
  };
  // The same object takes each profile in turn, so every assignment must replace the one before.
  // CMYK has to stay last in the table: the checks after the loop use what dst then holds.
  for (const BuiltIn& b : builtIns) {
    SCOPED_TRACE(b.description);
    (dst.*b.assign)();
    EXPECT_TRUE(dst.IsValid());
    EXPECT_EQ(dst.InputColorSpace(), b.space);
    EXPECT_EQ(dst.Description(), b.description);
    EXPECT_EQ(dst.ProfileSize(), dst.RawLength());
  }
  // Opened at its end, so tellg gives the file's size.
  std::ifstream built(IE_BUILTIN_CMYK_PROFILE, std::ios::binary | std::ios::ate);
  EXPECT_EQ(dst.RawLength(), size_t(built.tellg())) << "the CMYK profile unpacked to its full size";
  TIEICC copy;
  copy.Assign(&dst);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.Description(), dst.Description());
  // These two methods leave the object empty. It is loaded with a profile first, since on a new
  // object the check would prove nothing.
  for (auto clearOnly : {&TIEICC::Assign_LabProfileD50, &TIEICC::Assign_XYZProfile}) {
    TIEICC c;
    c.Assign(&dst);
    (c.*clearOnly)();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_FALSE(c.IsValid());
  }

  copy.Assign(nullptr);
  EXPECT_TRUE(copy.IsEmpty());
  src->Clear();
  EXPECT_TRUE(src->IsEmpty());
  EXPECT_EQ(src->Raw(), nullptr);
  EXPECT_EQ(src->Description(), "");
  EXPECT_EQ(src->InputColorSpace(), "");
}

// The first profile embedded in a file: the header whose "acsp" signature and size fit the file.
Bytes EmbeddedProfile(const std::string& Path) {
  const Bytes d = ReadFile(Path);
  const char acsp[] = "acsp";
  // "acsp" can also turn up by chance in other data, so a match is only a candidate. After a
  // rejected one the search goes on one byte further.
  for (auto it = d.begin(); (it = std::search(it, d.end(), acsp, acsp + 4)) != d.end(); ++it) {
    // The signature is at byte 36 of the header, so the profile starts 36 bytes before it.
    if (it - d.begin() < 36) continue;
    const size_t start = static_cast<size_t>(it - d.begin()) - 36;
    const size_t size = size_t{d[start]} << 24 | size_t{d[start + 1]} << 16 | size_t{d[start + 2]} << 8 | d[start + 3];
    // The candidate's first four bytes are its big-endian size. It must exceed the 132 bytes of
    // header and tag count and fit in what is left of the file.
    if (size > 132 && start + size <= d.size()) return Bytes(d.begin() + long(start), d.begin() + long(start + size));
  }
  return {};
}

TEST(TIEICC, ProfilesOfRealFiles) {
  struct Case {
    std::string path;
    const char* space;
    const char* description;
    TIECMSColorSpace rows;
  } cases[] = {
      {"gray-gamma22.icc", "GRAY", "Gray Gamma 2.2", iecmsGray8},
      {"dot-gain-20.icc", "GRAY", "Dot Gain 20%", iecmsGray16},
      {"gimp-srgb-v4.icc", "RGB ", "GIMP built-in sRGB", iecmsRGB},
      {"colormatch-rgb.icc", "RGB ", "ColorMatch RGB", iecmsRGB48},
      {"generic-gray.icc", "GRAY", "Generic Gray Gamma 2.2 Profile", iecmsGray8},
      {"corpus:psd/psd-tools/colormodes/4x4_8bit_cmyk.psd", "CMYK", "Japan Color 2001 Coated", iecmsCMYK},
  };
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path.starts_with("corpus:") && ietest::CorpusRoot().empty()) continue;  // the profiles of tests/data still run
    const Bytes raw = c.path.starts_with("corpus:")
                          ? EmbeddedProfile(std::string(IE_CORPUS_DIR) + "/" + c.path.substr(7))
                          : ReadFile(std::string(IE_SOURCE_DIR) + "/tests/data/icc/" + c.path);
    ASSERT_FALSE(raw.empty());
    auto icc = Loaded(raw);
    EXPECT_TRUE(icc->IsValid());
    EXPECT_EQ(icc->InputColorSpace(), c.space);
    EXPECT_EQ(icc->Description(), c.description);
    EXPECT_TRUE(icc->CheckTransform(c.rows));
    // Rows of the wrong kind must be refused: BGR for a CMYK profile, CMYK for a gray or RGB one.
    EXPECT_FALSE(icc->CheckTransform(c.rows == iecmsCMYK ? iecmsBGR : iecmsCMYK));
    // Eight pixels, the input sized by the bytes per pixel of its colour space, the output by the
    // three of BGR. Only the success of the transform is checked, not the colours.
    std::vector<uint8_t> in(8 * IECMSBytesPerPixel[c.rows], 0x80), out(8 * 3);
    EXPECT_TRUE(icc->Transform(&srgb, c.rows, iecmsBGR, 0, 0, in.data(), out.data(), 8));
  }
}

// Damaged profiles are never valid, load without harm, and leave the converter on its formulas.
TEST(TIEICC, DamagedProfilesAreNeverValid) {
  TIEICC good;
  good.Assign_AdobeRGB1998();
  const Bytes p(good.Raw(), good.Raw() + good.RawLength());
  const uint32_t tags = uint32_t{p[128]} << 24 | p[129] << 16 | p[130] << 8 | p[131];
  // Each damage function edits its own fresh copy of the good profile, so one defect does not
  // carry over into the next case.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"truncated in the tag data", [](Bytes& b) { b.erase(b.end() - 10, b.end()); }},
      {"truncated in the tag table", [](Bytes& b) { b.resize(140); }},
      {"tag table past the end", [&](Bytes& b) { PutBE32(b, 128, tags + 100); }},
      {"tag count above 1000", [](Bytes& b) { PutBE32(b, 128, 1001); }},
      {"tag offset past the end", [](Bytes& b) { PutBE32(b, 136, static_cast<uint32_t>(b.size())); }},
      {"tag size past the end", [](Bytes& b) { PutBE32(b, 140, 0xFFFFFFF0u); }},
      {"declared size above the bytes", [](Bytes& b) { PutBE32(b, 0, static_cast<uint32_t>(b.size() + 4)); }},
      {"no signature (rejected by the engine)", [](Bytes& b) { b[36] = 'x'; }},
  };
  TIOParams params(nullptr);
  // Colour management is on so that the plain swap of channels expected below comes from the
  // rejected profile, and not from conversion by profile being switched off.
  IEGlobalSettings().SetEnableCMS(true);
  // Well formed, but with more tags than the engine reads.
  std::vector<std::pair<std::string, Bytes>> many;
  // Counting from 100 to 249 gives distinct names of exactly four characters, the length of a tag
  // signature.
  for (int i = 0; i < 150; ++i) many.push_back({"t" + std::to_string(100 + i), Text("text\0\0\0\0x")});
  const Bytes manyTags = BuildProfile(many);
  // 150 tags are below the limit of 1000, so the header is still read, yet IsValid says no: it
  // must not accept a profile that the engine would refuse.
  EXPECT_EQ(Loaded(manyTags)->InputColorSpace(), "RGB ");
  EXPECT_FALSE(Loaded(manyTags)->IsValid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = p;
    c.damage(bad);
    auto icc = Loaded(bad);
    EXPECT_FALSE(icc->IsValid());
    EXPECT_EQ(icc->RawLength(), bad.size());
    TIEICC srgb;
    srgb.Assign_sRGBProfile();
    uint8_t px[3] = {10, 20, 30}, out[3] = {0, 0, 0};
    EXPECT_FALSE(icc->Transform(&srgb, iecmsRGB, iecmsBGR, 0, 0, px, out, 1));
    // The parameters are shared by the cases, and each load replaces the profile of the one
    // before.
    params.InputICCProfile()->LoadFromBuffer(bad.data(), bad.size());
    DefaultConvertColor(px, iecmsRGB, out, iecmsBGR, 1, &params);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{30, 20, 10})) << "the formula swaps red and blue";
  }
  IEGlobalSettings().SetEnableCMS(false);
}

TEST(TIEICC, AnOddTextLengthOnlyLosesTheText) {
  TIEICC gimp;
  gimp.LoadFromFile(std::string(IE_SOURCE_DIR) + "/tests/data/icc/gimp-srgb-v4.icc");
  Bytes p(gimp.Raw(), gimp.Raw() + gimp.RawLength());
  ASSERT_EQ(gimp.Description(), "GIMP built-in sRGB");
  // The "desc" tag is the first; its record's length at tag byte 20.
  const size_t offset = size_t{p[136]} << 24 | size_t{p[137]} << 16 | size_t{p[138]} << 8 | p[139];
  ASSERT_EQ(0, std::memcmp(&p[132], "desc", 4));
  // The 18 characters take 36 bytes. 35 stays inside the tag, so only the odd number, half a
  // UTF-16 unit, can be what makes the text unreadable.
  PutBE32(p, offset + 20, 35);
  auto odd = Loaded(p);
  EXPECT_EQ(odd->Description(), "");
  EXPECT_TRUE(odd->IsValid()) << "the colour data is whole";
}

TEST(TIEICC, SaveAndLoadWithAndWithoutLength) {
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  for (bool standard : {true, false}) {
    vcl::TMemoryStream s;
    srgb.SaveToStream(&s, standard);
    // The standard form is the bare profile. The other form puts a 4-byte length in front, so
    // loading must be given the same flag as saving.
    EXPECT_EQ(s.Size(), int64_t(srgb.RawLength()) + (standard ? 0 : 4));
    s.SetPosition(0);
    TIEICC back;
    back.LoadFromStream(&s, standard);
    ASSERT_EQ(back.RawLength(), srgb.RawLength());
    EXPECT_EQ(0, std::memcmp(back.Raw(), srgb.Raw(), srgb.RawLength()));
    EXPECT_TRUE(back.IsValid());
  }
  const std::string name = testing::TempDir() + "ieicc_save_" + std::to_string(::getpid()) + ".icc";
  srgb.SaveToFile(name);
  TIEICC file;
  file.LoadFromFile(name);
  EXPECT_EQ(file.Description(), srgb.Description());
  std::remove(name.c_str());
}

}  // namespace
}  // namespace ie
