/*
 * Runs the PackBits unpacker and the inflater through tables of cases, each giving the input, the
 * room for output and the expected end. The PackBits input is spelled out byte by byte, while the
 * inflate input comes from Deflate, which has zlib compress one pattern as zlib, raw and gzip
 * data. Every inflate case is decoded twice, into a vector with a limit and into a buffer of fixed
 * size, and both must end the same way.
 */
#include "imaging/contract/iecodings.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using namespace ie;
using Bytes = std::vector<uint8_t>;

struct TPackCase {
  const char* Name;
  Bytes In;
  size_t OutSize;
  Bytes Out;        // the bytes produced
  size_t Consumed;  // the bytes of In taken
};

TEST(PackBits, Packets) {
  // A header n up to 127 copies n + 1 literals, so 2 takes a, b and c; above 128 it repeats the
  // next byte 257 - n times, so 0xFE (254) gives x three times. A literal cut by the output still
  // consumes its whole packet: 1 + 4 = 5 bytes, though only 2 fit.
  const TPackCase cases[] = {
      {"literal and run", {2, 'a', 'b', 'c', 0xFE, 'x'}, 6, {'a', 'b', 'c', 'x', 'x', 'x'}, 6},
      {"-128 is nothing", {0x80, 0, 'a', 0x80, 0xFF, 'b'}, 3, {'a', 'b', 'b'}, 6},
      {"a run cut by the output", {0x81, 'r', 0, 'z'}, 5, {'r', 'r', 'r', 'r', 'r'}, 2},
      {"a literal cut by the output, taken whole", {3, 1, 2, 3, 4, 0, 9}, 2, {1, 2}, 5},
      {"a literal cut by the input", {5, 1, 2}, 8, {1, 2}, 3},
      {"a run header at the end", {0, 7, 0xFD}, 8, {7}, 3},
      {"nothing to fill", {0, 7}, 0, {}, 0},
  };
  for (const TPackCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes out(c.OutSize, 0xEE);
    TIEByteSpanOut sink{out.data(), out.size()};
    EXPECT_EQ(UnpackBits(c.In.data(), c.In.size(), sink), c.Consumed);
    ASSERT_EQ(sink.Produced, c.Out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sink.Produced)), c.Out);
  }
}

Bytes Deflate(const Bytes& Data, int WindowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, WindowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer must take the whole result, because the single Z_FINISH call below has to reach
  // Z_STREAM_END.
  Bytes out(deflateBound(&z, Data.size()) + 32);
  z.next_in = const_cast<Bytef*>(Data.data());
  z.avail_in = static_cast<uInt>(Data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Inflate, EndsAndLimits) {
  Bytes data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 / 1000);
  const Bytes zlib = Deflate(data, 15), raw = Deflate(data, -15), gzip = Deflate(data, 15 + 16);
  Bytes damaged = zlib;
  damaged[damaged.size() / 2] ^= 0xFF;
  // Bytes 0 and 1, the zlib header, stay intact, so the failure comes from the block data.
  damaged[2] = 0xFF;  // a reserved block type right at the start
  struct TCase {
    const char* Name;
    Bytes In;
    TIEDeflateWrap Wrap;
    size_t Limit;
    TIEInflateEnd End;
    // 0 means that no exact size is checked.
    size_t Size;
  } cases[] = {
      {"whole", zlib, iedwZlib, SIZE_MAX, ieieStreamEnd, data.size()},
      {"exactly at the limit", zlib, iedwZlib, data.size(), ieieStreamEnd, data.size()},
      {"one byte over the limit", zlib, iedwZlib, data.size() - 1, ieieFull, data.size() - 1},
      {"truncated", Bytes(zlib.begin(), zlib.begin() + static_cast<std::ptrdiff_t>(zlib.size() / 2)), iedwZlib,
       SIZE_MAX, ieieTruncated, 0},
      {"raw", raw, iedwRaw, SIZE_MAX, ieieStreamEnd, data.size()},
      {"gzip", gzip, iedwZlibOrGzip, SIZE_MAX, ieieStreamEnd, data.size()},
      {"zlib told from gzip", zlib, iedwZlibOrGzip, SIZE_MAX, ieieStreamEnd, data.size()},
      {"raw is not zlib", raw, iedwZlib, SIZE_MAX, ieieDamaged, 0},
      {"damaged", damaged, iedwZlib, SIZE_MAX, ieieDamaged, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes out;
    EXPECT_EQ(IEInflate(c.In, c.Wrap, c.Limit, out), c.End);
    if (c.Size) {
      ASSERT_EQ(out.size(), c.Size);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    } else if (c.End == ieieTruncated) {
      EXPECT_GT(out.size(), 0u);  // what came out before the cut is kept
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    }
    // Into a buffer of the picture's size the same data gives the same bytes, through either inflater.
    Bytes fixed(std::min(c.Limit, data.size()));
    // Here the buffer's size stands in for Limit: 199999 bytes for the case that is one byte over,
    // 200000 for the others.
    const TIEInflated r = IEInflateInto(c.In, c.Wrap, fixed);
    if (c.End == ieieStreamEnd) {
      EXPECT_EQ(r.End, ieieStreamEnd);
      EXPECT_EQ(fixed, data);
    } else if (c.End == ieieFull) {
      EXPECT_EQ(r.End, ieieFull);
      EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), data.begin()));
    } else {
      EXPECT_EQ(r.End, c.End);
    }
  }
}

}  // namespace
