/*
 * Holds a picture's pixels in a heap block, in several heap fragments, in a file buffer or in a
 * TBitmap, and gives access to them row by row. Allocate records the size and format, and
 * StorageStep charges the pixel budget, picks the location and falls back to another when the
 * first cannot be had. Fills, alpha work and pixel access then go through GetScanline, which for a
 * file buffer hands out one shared row that FlushWorkingRow writes back. The alpha channel is a
 * second bitmap of the same class, or the fourth byte of ie32RGB pixels, and the code moves values
 * between the two. fFull remembers that a picture is known to be all 255, so that an opaque
 * channel can be dropped.
 */
#include "imaging/model/iebitmap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "imaging/model/iecolor.h"
#include "imaging/model/ieconvert.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/graphics.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

constexpr int64_t kAutoAllocatorLimit = 0xFFFFF;   // iemaAuto: larger blocks come from the zeroing heap
constexpr int64_t kMinFragmentSize = 0xA00000;     // 10 MiB
constexpr int64_t kFallbackMinFileSize = 0x2000000;  // 32 MiB
constexpr size_t kHugePage = 0x200000;              // 2 MiB
// 512 faults of small pages take about this long; a huge page's fault that takes longer had to wait for memory.
constexpr auto kSlowHugePageFault = std::chrono::microseconds(1000);

TIEIconDecoder gIconDecoder = nullptr;

// Asked once: sysconf asks the kernel each time, which a bitmap of a few pixels would feel.
int64_t PhysicalMemory() {
  static const int64_t total = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // Zero stands for an unknown amount; InitDefaults then uses its fixed threshold instead.
    return pages <= 0 || pageSize <= 0 ? int64_t{0} : static_cast<int64_t>(pages) * pageSize;
  }();
  return total;
}

// Checked product of two non-negative sizes; -1 on overflow.
int64_t MulSize(int64_t a, int64_t b) {
  int64_t r;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) return -1;
  return r;
}

// ie16g maps to 8 bits because AllocateTBitmap turns it into ie8g first. The formats that end in
// pfCustom are refused there or in StorageStep before this is called.
vcl::TPixelFormat TBitmapFormatOf(TIEPixelFormat f) {
  switch (f) {
    case ie1g: return vcl::pf1bit;
    case ie8p:
    case ie8g:
    case ie16g: return vcl::pf8bit;
    case ie24RGB: return vcl::pf24bit;
    case ie32RGB: return vcl::pf32bit;
    default: return vcl::pfCustom;
  }
}

// Resamples an ie8g picture to a new size (nearest neighbour, or bicubic when Filter).
void ResampleGrey(TIEBitmap& src, TIEBitmap& dst, int w, int h, bool Filter) {
  // A failed Allocate leaves dst empty, and SyncAlphaChannel recognises the failure by that.
  if (!dst.Allocate(w, h, ie8g)) return;
  const int sw = src.Width(), sh = src.Height();
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) return;
  // The source is copied out whole because the filter needs four rows at a time, while GetScanline
  // of a bitmap in a file reuses one row buffer.
  std::vector<uint8_t> pixels(static_cast<size_t>(sw) * sh);
  for (int y = 0; y < sh; ++y) std::memcpy(&pixels[static_cast<size_t>(y) * sw], src.GetScanline(y), sw);
  // Coordinates past an edge read the edge pixel, so the 4 by 4 filter window needs no special
  // case at the borders.
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, sw - 1);
    y = std::clamp(y, 0, sh - 1);
    return static_cast<double>(pixels[static_cast<size_t>(y) * sw + x]);
  };
  auto cubic = [](double t) {  // Catmull-Rom weights
    t = std::fabs(t);
    if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
    if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
    return 0.0;
  };
  for (int y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(dst.GetScanline(y));
    for (int x = 0; x < w; ++x) {
      if (!Filter) {
        // Nearest neighbour by whole-number division: from 4 pixels to 2, x = 1 takes source pixel
        // 1 * 4 / 2 = 2. The 64-bit product keeps large sizes from overflowing.
        row[x] = static_cast<uint8_t>(at(static_cast<int>(static_cast<int64_t>(x) * sw / w),
                                         static_cast<int>(static_cast<int64_t>(y) * sh / h)));
        continue;
      }
      // Pixel centres are matched, hence the two halves. From 4 pixels to 2, x = 0 falls at 0.5 *
      // 2 - 0.5 = 0.5, so source pixels -1 to 2 get the weights -0.0625, 0.5625, 0.5625 and
      // -0.0625, which add up to 1.
      double fx = (x + 0.5) * sw / w - 0.5, fy = (y + 0.5) * sh / h - 0.5;
      int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
      double sum = 0;
      for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i) sum += at(ix + i, iy + j) * cubic(fx - (ix + i)) * cubic(fy - (iy + j));
      // The negative weights can push the sum below 0 or above 255 next to a sharp edge, so it is
      // clamped before it is cut to a byte.
      row[x] = static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
}

// A heap block with at least Size bytes from its first 2 MiB boundary on (returned in Aligned), with
// transparent huge pages there: the first touch of a large picture then faults once per 2 MiB instead of once
// per 4 KiB. It comes from the C heap, so free() returns it and heap limits see it; calloc leaves a block the
// heap has just mapped from the kernel as it is (already zero) instead of clearing it a second time. Null when
// smaller than a huge page or when the heap refuses.
//
// A huge page is only cheap when the kernel has a free 2 MiB block at hand. Otherwise its fault compacts
// memory to make one, or, in a virtual machine whose balloon hands the guest's free 2 MiB blocks back to the
// host, has the hypervisor supply all of it anew: there a huge page costs several times its 512 small-page
// faults, which come from smaller free blocks that stay in place. So the huge pages are faulted in here one by
// one and timed, for as long as they have taken no longer on the whole than small pages would have; from there
// on the block is left to small pages, faulted when the picture is written. Cheap huge pages at the start (those
// a picture freed moments ago) thus pay for a few dear ones after them, which are cheap for the next picture.
// A kernel without huge pages refuses the advice and the block keeps small pages. A lazy block, written while
// another block gives its pages back (so that the two are never both held whole), is judged by its first huge
// page alone, and the rest is faulted as it is written.
void* AllocateHugeBlock(size_t Size, bool Zeroed, bool Lazy, uint8_t*& Aligned) {
  if (Size < kHugePage || Size > std::numeric_limits<size_t>::max() - kHugePage) return nullptr;
  // The extra 2 MiB leave room to move the start up to a boundary and still have Size bytes after
  // it.
  void* block = Zeroed ? std::calloc(1, Size + kHugePage) : std::malloc(Size + kHugePage);
  if (!block) return nullptr;
  // Rounds up to the next 2 MiB boundary: 0x200010 becomes 0x400000, and an address already on a
  // boundary stays. The caller must keep the unrounded block too, since that is what free() takes.
  const auto first = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  Aligned = reinterpret_cast<uint8_t*>(first);
  if (::madvise(Aligned, Size, MADV_HUGEPAGE) != 0) return block;
  // Whole huge pages only: 5 MiB give 2, and the last 1 MiB is not touched here.
  const size_t pages = Size / kHugePage;
  const auto start = std::chrono::steady_clock::now();
  for (size_t page = 0; page < pages;) {
    *static_cast<volatile uint8_t*>(Aligned + page++ * kHugePage) = 0;  // zero already, or of no defined value
    // page already counts the one just touched, so the limit grows by 1 ms per page and is held
    // against the total time: after three pages the loop goes on while they took at most 3 ms
    // together.
    if (std::chrono::steady_clock::now() - start > page * kSlowHugePageFault) {
      const size_t done = page * kHugePage;
      if (done < Size) ::madvise(Aligned + done, Size - done, MADV_NOHUGEPAGE);
      break;
    }
    if (Lazy) break;
  }
  return block;
}

}  // namespace

// Gives the whole pages between From and To back to the kernel. The range is rounded inwards so
// that data sharing the first or last page is kept: with 4096-byte pages, 5000 to 13000 releases
// only 8192 to 12288. In private anonymous memory such a page reads as zeros afterwards, so the
// caller must be done with its content.
void IEReleasePages(const void* From, const void* To) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(From) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(To) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void IESetIconDecoder(TIEIconDecoder decoder) { gIconDecoder = decoder; }
TIEIconDecoder IEIconDecoder() { return gIconDecoder; }

// Bytes of one stored row, padded to BitAlignment bits; -1 when the product overflows or the
// alignment is not a whole number of bytes. Five ie24RGB pixels are 120 bits: aligned to 32 they
// take (151 >> 5) * 4 = 16 bytes, aligned to 8 they take 15.
int64_t IERowLen(int64_t Width, int BitCount, int BitAlignment) {
  int64_t bits = MulSize(Width, BitCount);
  if (bits < 0 || BitAlignment < 8 || BitAlignment % 8 != 0) return -1;
  if (BitAlignment == 32) return ((bits + 31) >> 5) * 4;
  return (bits + BitAlignment - 1) / BitAlignment * (BitAlignment / 8);
}

// ---------------------------------------------------------------------------------------------------------
// Construction

TIEBitmap::TIEBitmap() { InitDefaults(); }

// A failed allocation is not reported here; the caller finds it through IsEmpty. fModified is
// reset at the end because Allocate marks the picture as changed, and a new one should not count
// as edited.
TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue, int Alpha) {
  InitDefaults();
  Allocate(ImageWidth, ImageHeight, ImagePixelFormat, FillValue, Alpha);
  fModified = false;
}

TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, vcl::TColor FillColor, int Alpha) {
  InitDefaults();
  Allocate(ImageWidth, ImageHeight, FillColor, Alpha);
  fModified = false;
}

TIEBitmap::TIEBitmap(TIEBitmap* image) {
  InitDefaults();
  Assign(image);
  fModified = false;
}

TIEBitmap::TIEBitmap(vcl::TBitmap* image) {
  InitDefaults();
  Assign(image);
  fModified = false;
}

// Copies the rectangle with both corners included, after clipping it to the source. With nothing
// left to copy the new bitmap stays empty. Pixels and palette are taken over, the alpha channel is
// not.
TIEBitmap::TIEBitmap(TIEBitmap* image, int x1, int y1, int x2, int y2) {
  InitDefaults();
  if (image && !image->IsEmpty()) {
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, image->Width() - 1);
    y2 = std::min(y2, image->Height() - 1);
    if (x2 >= x1 && y2 >= y1 && Allocate(x2 - x1 + 1, y2 - y1 + 1, image->PixelFormat())) {
      image->CopyPaletteTo(this);
      const int bits = fBitCount;
      for (int y = 0; y <= y2 - y1; ++y) {
        auto* src = static_cast<const uint8_t*>(image->GetScanline(y1 + y));
        auto* dst = static_cast<uint8_t*>(GetScanline(y));
        if (bits % 8 == 0) {
          std::memcpy(dst, src + static_cast<int64_t>(x1) * (bits / 8), static_cast<size_t>(fWidth) * (bits / 8));
        } else {  // ie1g: bit by bit
          // The loop only sets bits, so the row must start out as zeros; a small heap block may
          // hold old data.
          std::memset(dst, 0, static_cast<size_t>(fRowLen));
          for (int x = 0; x < fWidth; ++x)
            if (src[(x1 + x) >> 3] & (0x80 >> ((x1 + x) & 7))) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
      }
    }
  }
  fModified = false;
}

TIEBitmap::TIEBitmap(vcl::TBitmap* image, int x1, int y1, int x2, int y2) {
  InitDefaults();
  if (image) {
    // The whole TBitmap is read first and brought to one of three formats, then the rectangle
    // constructor does the clipping and cutting.
    TIEBitmap whole;
    whole.CopyFromTBitmap(image, false);
    TIEPixelFormat fmt = image->PixelFormat() == vcl::pf1bit                                        ? ie1g
                         : image->PixelFormat() == vcl::pf4bit || image->PixelFormat() == vcl::pf8bit ? ie8p
                                                                                                     : ie24RGB;
    if (!whole.IsEmpty() && whole.PixelFormat() != fmt) whole.SetPixelFormat(fmt);
    TIEBitmap part(&whole, x1, y1, x2, y2);
    part.SwitchTo(this);
  }
  fModified = false;
}

TIEBitmap::~TIEBitmap() {
  FreeImage(true);
  fStates.clear();
}

// Has to run first in a constructor, since allocating and freeing use fMemMap and fColorProfile
// without creating them.
void TIEBitmap::InitDefaults() {
  fMemMap = std::make_unique<TIEFileBuffer>();
  fColorProfile = std::make_unique<TIEICC>();
  fRenderColorProfile = std::make_unique<TIEICC>();
  fRenderColorProfile->Assign_sRGBProfile();
  int64_t def = IEGlobalSettings().DefMinFileSize();
  if (def >= 0) {
    fMinFileSize = def;
  } else {
    // Without a setting, pictures go to a file once they exceed about 91% of the physical memory:
    // with 8 GiB that is some 7.3 GiB.
    fMinFileSize = static_cast<int64_t>(static_cast<double>(PhysicalMemory()) / 1.1);
    if (fMinFileSize == 0) fMinFileSize = kFallbackMinFileSize;
  }
}

// Makes an opaque ie8g channel (255 throughout). It is never placed in a TBitmap: a picture held
// in one gets its channel in memory.
std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                           TIELocation ImageLocation) {
  auto a = std::make_unique<TIEBitmap>();
  // Marks the bitmap as a channel, so that AlphaChannel returns null for it instead of giving the
  // channel a channel of its own.
  a->fIsAlpha = true;
  a->fLocation = ImageLocation == ieTBitmap ? ieMemory : ImageLocation;
  // An empty picture has an empty channel; a channel that cannot be had is none.
  if (!a->Allocate(ImageWidth, ImageHeight, ie8g, 255.0) && ImageWidth > 0 && ImageHeight > 0) return nullptr;
  a->fFull = true;
  a->fModified = false;
  return a;
}

// ---------------------------------------------------------------------------------------------------------
// Storage

void TIEBitmap::SetFormatFields(TIEPixelFormat fmt) {
  // Unlike StorageStep, this turns an impossible row length into 0, which IsEmpty reads as no
  // picture.
  fPixelFormat = fmt;
  fBitCount = IEBitsPerPixel[fmt];
  fChannelCount = IEChannelsPerPixel[fmt];
  fRowLen = std::max<int64_t>(IERowLen(fWidth, fBitCount, fBitAlignment), 0);
}

// Finds storage for the size and format that Allocate has just put into the fields: first the
// budget, then the choice of location, then the attempts. After a false result those fields still
// hold the requested size, and Allocate clears them.
bool TIEBitmap::StorageStep() {
  if (fWidth <= 0 || fHeight <= 0 || fPixelFormat == ieNull) return false;
  // Resizing fills new entries with black, so that an index written before the palette is set
  // still finds an entry.
  if (fPixelFormat == ie8p) fRGBPalette.resize(256, TRGB{0, 0, 0});
  fBitCount = IEBitsPerPixel[fPixelFormat];
  fChannelCount = IEChannelsPerPixel[fPixelFormat];
  fRowLen = IERowLen(fWidth, fBitCount, fBitAlignment);
  const int64_t size = MulSize(fRowLen, fHeight);
  if (fRowLen <= 0 || size <= 0) return false;
  // In the TBitmap case Allocate has not freed the old picture's charge, so it goes back here
  // before the new one is made; otherwise both would count at once.
  ReturnBudget();
  if (std::shared_ptr<TIEPixelBudget> budget = TIEPixelBudgetScope::Current()) {
    const int64_t pixels = int64_t{fWidth} * fHeight;
    if (!budget->Charge(pixels)) return false;
    fBudget = std::move(budget);
    fBudgetPixels = pixels;
  }

  // A size equal to the threshold stays in memory. SetRowStore sets the threshold to 0, so a
  // picture with a row store keeps its file location at whatever size it has.
  if (fLocation == ieFile && size <= fMinFileSize) fLocation = ieMemory;
  else if (fLocation == ieMemory && size > fMinFileSize) fLocation = ieFile;

  bool ok = false;
  if (fLocation == ieFile) {
    ok = AllocateTempFile(size);
    // A file that cannot be had is not the end: the picture then tries memory like a small one.
    if (!ok) fLocation = ieMemory;
  }
  if (fLocation == ieMemory) {
    // A picture larger than the machine's memory is never tried in memory: reserving it would only
    // exhaust the address space (the temporary file is the place for it).
    ok = size <= PhysicalMemory() && (AllocateMemoryBlock(size) || AllocateFragments());
    // The reverse fallback, from memory to a file, happens only when the global setting allows it.
    if (!ok && IEGlobalSettings().AutoLocateOnDisk()) {
      fLocation = ieFile;
      ok = AllocateTempFile(size);
    }
  } else if (fLocation == ieTBitmap) {
    ok = AllocateTBitmap();
  }
  // New storage has no known content, so the mark is dropped until a fill or SyncFull sets it.
  fFull = false;
  if (!ok) {
    // Must come before ReturnBudget, which lets go of the pointer to the budget.
    if (fBudget) fBudget->NoteNoRoom();
    ReturnBudget();
  }
  return ok;
}

// Gets one block for the whole picture. Moving the start to a 64-byte boundary uses at most 63 of
// the 128 extra bytes, so at least 65 remain behind the last row.
bool TIEBitmap::AllocateMemoryBlock(int64_t size) {
  if (size > std::numeric_limits<int64_t>::max() - 128 ||
      static_cast<uint64_t>(size) + 128 > std::numeric_limits<size_t>::max())
    return false;
  const auto total = static_cast<size_t>(size + 128);
  // The C heap serves as both the class library's heap (not cleared) and the system's zeroing heap, so a
  // single free() returns either kind.
  uint8_t* aligned = nullptr;
  void* block = AllocateHugeBlock(total, fMemoryAllocator != iemaVCL, fLazyPages, aligned);
  if (!block) {
    switch (fMemoryAllocator) {
      case iemaVCL: block = std::malloc(total); break;
      case iemaSystem: block = std::calloc(1, total); break;
      case iemaAuto:
        // Blocks above 1,048,575 bytes come zeroed, smaller ones with whatever the heap held. Code
        // that needs a cleared picture must therefore fill it and not count on the allocator.
        block = size > kAutoAllocatorLimit ? std::calloc(1, total) : std::malloc(total);
        if (!block) block = std::calloc(1, total);
        break;
    }
    if (block) aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t{63});
  }
  if (!block) return false;
  // Two pointers are kept: fRealMemory is the address to free, fMemory the aligned one that rows
  // are counted from.
  fRealMemory = block;
  fMemory = aligned;
  return true;
}

// Splits the picture into separately allocated pieces of whole rows when one block is refused,
// starting with four and doubling their number. Either the complete set is held at the end or none
// of it.
bool TIEBitmap::AllocateFragments() {
  if (!IEGlobalSettings().AutoFragmentBitmap()) return false;
  for (int64_t count = 4;; count *= 2) {
    const int64_t rows = (fHeight + count - 1) / count;
    const int64_t fragSize = MulSize(fRowLen, rows);
    if (fragSize < 0) return false;
    // The first split is tried at whatever size it gives; further ones stop once a piece would
    // fall below 10 MiB.
    if (fragSize < kMinFragmentSize && count > 4) return false;
    // Rounding rows up can make fewer pieces enough: 9 rows split by 8 give 2 rows a piece, so 5
    // pieces are needed and the last is half used.
    const int64_t needed = (fHeight + rows - 1) / rows;
    bool ok = static_cast<uint64_t>(fragSize) <= std::numeric_limits<size_t>::max();
    for (int64_t i = 0; ok && i < needed; ++i) {
      auto* f = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(fragSize)));
      if (!f) ok = false;
      else fFragments.push_back(f);
    }
    if (ok) {
      fRowsPerFragment = static_cast<int>(rows);
      return true;
    }
    // The pieces of the failed attempt go back before the next one, which needs the same memory in
    // smaller blocks.
    for (uint8_t* f : fFragments) std::free(f);
    fFragments.clear();
    // The pieces are down to one row, and a row is never divided.
    if (count >= fHeight) return false;
  }
}

// To be called before Allocate, as Allocate is what opens the storage. The zero threshold stops
// StorageStep from moving the picture into memory, past the store.
void TIEBitmap::SetRowStore(std::shared_ptr<TIERowStore> Store) {
  fLocation = ieFile;
  fMinFileSize = 0;
  fMemMap->SetRowStore(std::move(Store));
}

bool TIEBitmap::AllocateTempFile(int64_t size) {
  if (!fMemMap->AllocateFile(size, "IMG", true)) return false;
  return true;
}

// Sets up the TBitmap that holds the pixels, creating an owned one when none is attached. The
// exceptions thrown for formats it cannot hold are caught below and come out as false.
bool TIEBitmap::AllocateTBitmap() {
  try {
    switch (fPixelFormat) {
      case ie32f: throw EIEException("ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ieCMYK: throw EIEException("ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ie48RGB: throw EIEException("ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ieCIELab: throw EIEException("ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap");
      default: break;
    }
    // The picture really becomes ie8g here, so after Allocate the format can differ from the one
    // asked for.
    if (fPixelFormat == ie16g) SetFormatFields(ie8g);
    const int64_t size = MulSize(fRowLen, fHeight);
    if (size < 0 || PhysicalMemory() < size) return false;
    if (!fBitmap) {
      fOwnedBitmap = std::make_unique<vcl::TBitmap>();
      fBitmap = fOwnedBitmap.get();
    }
    // Shrunk first, so that the format change works on a single pixel and not on the old picture.
    fBitmap->SetSize(1, 1);
    fBitmap->SetPixelFormat(vcl::pfDevice);
    fBitmap->SetPixelFormat(TBitmapFormatOf(fPixelFormat));
    fBitmap->SetSize(fWidth, fHeight);
    if (fPixelFormat == ie8g) {
      IESetGreyRampTable(*fBitmap);
      fBitmap->SetStretchMode(vcl::COLORONCOLOR);
    }
    BuildTBitmapRowCache();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Caches the address of each row. The addresses hold only until the TBitmap is resized or gets new
// bits, which is why GetScanline compares size and first row before it uses them.
void TIEBitmap::BuildTBitmapRowCache() {
  fBitmapScanlines.clear();
  if (!fBitmap) return;
  const int h = fBitmap->Height();
  fBitmapScanlines.resize(static_cast<size_t>(std::max(h, 0)));
  for (int y = 0; y < h; ++y) fBitmapScanlines[y] = static_cast<uint8_t*>(fBitmap->ScanLine(y));
}

// Gives back exactly what StorageStep charged. The pointer is cleared with it, so a second call
// does nothing and no charge is refunded twice.
void TIEBitmap::ReturnBudget() {
  if (fBudget) fBudget->Refund(fBudgetPixels);
  fBudget.reset();
  fBudgetPixels = 0;
}

// Drops the pixels wherever they are, without writing back a changed working row. Memory and
// TBitmaps taken over from outside stay with their owner; only the pointers to them are cleared.
void TIEBitmap::ReleaseStorage() {
  ReturnBudget();
  fScanlinesToUnMap.clear();
  std::free(fWorkingMap);
  fWorkingMap = nullptr;
  fWorkingRow = -1;
  fWorkingDirty = false;
  fMemMap->DeAllocate();
  if (!fEncapsulatedFromMemory) std::free(fRealMemory);
  fRealMemory = nullptr;
  fMemory = nullptr;
  for (uint8_t* f : fFragments) std::free(f);
  fFragments.clear();
  fRowsPerFragment = 0;
  if (!fEncapsulatedFromTBitmap) fOwnedBitmap.reset();
  fBitmap = nullptr;
  fBitmapScanlines.clear();
}

void TIEBitmap::FreeImage(bool freeAlpha) {
  if (freeAlpha) fAlphaChannel.reset();
  fRGBPalette.clear();
  // Before the two encapsulation flags are reset below: ReleaseStorage reads them to know what it
  // must not free.
  ReleaseStorage();
  fWidth = fHeight = fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fFull = false;
  fEncapsulatedFromTBitmap = false;
  fEncapsulatedFromMemory = false;
  if (fColorProfile) fColorProfile->Clear();
}

void TIEBitmap::Clear() {
  FreeImage(true);
  fFullReallocate = true;
}

// In a TBitmap the size may have been changed from outside, so the fields are refreshed before
// they are judged.
bool TIEBitmap::IsEmpty() {
  if (fLocation == ieTBitmap) UpdateFromTBitmap();
  return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0;
}

bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue,
                         int Alpha) {
  // Same size and format with no fill asked for (-1): the present pixels and alpha channel stay as
  // they are. A caller that needs a clean picture must pass a fill value. fFullReallocate turns
  // this shortcut off for one call.
  if (!fFullReallocate && ImageWidth == fWidth && ImageHeight == fHeight && ImagePixelFormat == fPixelFormat &&
      FillValue == -1 && Alpha == 255 && !IsEmpty()) {
    Changed();
    return true;
  }
  if (fLocation == ieTBitmap && fBitmap) {
    // The TBitmap object is kept (it may be shared with a picture holder); only its content changes.
    fAlphaChannel.reset();
    fScanlinesToUnMap.clear();
    fBitmapScanlines.clear();
    fWidth = fHeight = 0;
  } else {
    // Also discards the alpha channel, palette and colour profile, so what must survive has to be
    // taken out before Allocate.
    FreeImage(true);
  }
  fWidth = ImageWidth;
  fHeight = ImageHeight;
  fPixelFormat = ImagePixelFormat;
  const bool ok = StorageStep();
  fFullReallocate = false;
  // A picture asked for with transparency fails without the alpha channel it needs.
  const bool transparent = FillValue == vcl::clNone || Alpha < 255;
  if (!ok || (transparent && !fIsAlpha && !AlphaChannel())) {
    fAlphaChannel.reset();
    fWidth = fHeight = 0;
    fRowLen = 0;
    if (fLocation != ieTBitmap) ReleaseStorage();
    else if (fBitmap) fBitmap->SetSize(0, 0);  // so that the shared TBitmap agrees: no picture
    return false;
  }
  // clNone means fully transparent: white pixels under a channel of zeros. An Alpha below 255
  // given along with it is applied afterwards and wins: clNone with Alpha 128 ends with a channel
  // of 128.
  if (FillValue == vcl::clNone) {
    Fill(static_cast<double>(vcl::clWhite));
    if (!fIsAlpha) AlphaChannel()->Fill(0);
  } else if (FillValue != -1) {
    Fill(FillValue);
  }
  if (Alpha < 255 && !fIsAlpha) AlphaChannel()->Fill(static_cast<double>(Alpha));
  Changed();
  return true;
}

// The colour travels as a number; clNone is unchanged by the conversion and still means
// transparent in the call below.
bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, vcl::TColor FillColor, int Alpha) {
  return Allocate(ImageWidth, ImageHeight, ie24RGB, static_cast<double>(FillColor), Alpha);
}

// ---------------------------------------------------------------------------------------------------------
// Rows

uint8_t* TIEBitmap::StoredRowAddress(int storedIndex) {
  return fMemory + static_cast<int64_t>(storedIndex) * fRowLen;
}

// Returns the address of a row, or null when there is no storage. In a file it is one buffer
// shared by the whole bitmap: the next call replaces its content, so two rows of one bitmap cannot
// be held together, and the last changed row reaches the file only with FlushWorkingRow.
void* TIEBitmap::GetScanline(int Row) {
  switch (fLocation) {
    case ieMemory:
      if (!fFragments.empty()) {
        // With 250 rows a fragment, stored row 600 is row 100 of fragment 2.
        const int i = FileRowIndex(Row);
        return fFragments[static_cast<size_t>(i / fRowsPerFragment)] +
               static_cast<int64_t>(i % fRowsPerFragment) * fRowLen;
      }
      return fMemory ? StoredRowAddress(StoredIndex(Row)) : nullptr;
    case ieFile: {
      if (!fMemMap->Allocated()) return nullptr;
      if (!fWorkingMap) {
        fWorkingMap = std::calloc(1, static_cast<size_t>(fRowLen));
        if (!fWorkingMap) return nullptr;
      }
      // The buffer may still hold changes to the previous row, which would be lost once it is
      // filled again.
      FlushWorkingRow();
      fWorkingRow = Row;
      // Access counts at the moment of the call: a row fetched without iedWrite is not written
      // back, even if Access is widened later.
      fWorkingDirty = Access.Contains(iedWrite);
      // Without iedRead the buffer keeps the bytes of the row before, so such a caller has to
      // write the full row. A failed read gives a row of zeros instead.
      if (Access.Contains(iedRead)) {
        if (!fMemMap->ReadAt(static_cast<int64_t>(FileRowIndex(Row)) * fRowLen, fWorkingMap, fRowLen))
          std::memset(fWorkingMap, 0, static_cast<size_t>(fRowLen));
      }
      return fWorkingMap;
    }
    case ieTBitmap:
      // The TBitmap can be changed behind this object's back. A different size or a moved first
      // row shows it, and the cache is rebuilt before an address from it is handed out.
      if (fBitmap && (fBitmap->Width() != fWidth || fBitmap->Height() != fHeight ||
                      fBitmapScanlines.size() != static_cast<size_t>(fHeight) ||
                      (fHeight > 0 && fBitmapScanlines[0] != fBitmap->ScanLine(0))))
        UpdateFromTBitmap();
      return Row >= 0 && static_cast<size_t>(Row) < fBitmapScanlines.size() ? fBitmapScanlines[Row] : nullptr;
  }
  return nullptr;
}

// In a file this maps the row on its own, so several rows can be held at once, unlike with
// GetScanline. Each mapped row has to be returned with FreeRow; in the other locations there is
// nothing to return.
void* TIEBitmap::GetRow(int Row) {
  if (fLocation != ieFile) return GetScanline(Row);
  void* p = fMemMap->Map(static_cast<int64_t>(FileRowIndex(Row)) * fRowLen, fRowLen, Access);
  if (p) fScanlinesToUnMap.push_back({p, Row});
  return p;
}

// Undoes one mapping of the row. A row fetched twice is listed twice and needs two calls.
void TIEBitmap::FreeRow(int Row) {
  if (fLocation != ieFile) return;
  for (size_t i = 0; i < fScanlinesToUnMap.size(); ++i) {
    if (fScanlinesToUnMap[i].row != Row) continue;
    fMemMap->UnMap(fScanlinesToUnMap[i].ptr);
    fScanlinesToUnMap.erase(fScanlinesToUnMap.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void* TIEBitmap::GetSegment(int Row, int Col, int Width) {
  auto* p = static_cast<uint8_t*>(GetScanline(Row));
  // Col counts pixels: column 10 of an ie24RGB row lies 30 bytes in.
  return p ? p + static_cast<int64_t>(Col) * (fBitCount / 8) : nullptr;
}

// The start of the pixels as one block; null when they are in a file or in fragments. For a
// TBitmap it is the last row, which lies at the lowest address when the rows are stored bottom-up.
void* TIEBitmap::Memory() {
  if (fLocation == ieTBitmap) return fBitmap && fHeight > 0 ? GetScanline(fHeight - 1) : nullptr;
  return fLocation == ieMemory ? fMemory : nullptr;
}

// This and the getters below refresh the fields first when the pixels are in a TBitmap, since its
// owner can change it directly. Code that reads fWidth or fBitCount itself should have called one
// of them before.
int TIEBitmap::BitCount() {
  if (fLocation == ieTBitmap) UpdateFromTBitmap();
  return fBitCount;
}
int TIEBitmap::ChannelCount() {
  if (fLocation == ieTBitmap) UpdateFromTBitmap();
  return fChannelCount;
}
int TIEBitmap::Height() {
  if (fLocation == ieTBitmap) UpdateFromTBitmap();
  return fHeight;
}
int TIEBitmap::Width() {
  if (fLocation == ieTBitmap) UpdateFromTBitmap();
  return fWidth;
}
TIEPixelFormat TIEBitmap::PixelFormat() {
  if (fLocation == ieTBitmap) UpdateFromTBitmap();
  return fPixelFormat;
}
int64_t TIEBitmap::RowLen() {
  if (fLocation == ieTBitmap) UpdateFromTBitmap();
  return fRowLen;
}

// Rows are copied by the smaller of the two row lengths; Source keeps its format.
void TIEBitmap::CopyRowsFrom(TIEBitmap* Source) {
  const int h = std::min(fHeight, Source->Height());
  const int64_t n = std::min(fRowLen, Source->RowLen());
  const TIEDataAccess sa = Source->Access, da = Access;
  // A changed row may still sit in the buffer; the store-to-store copy below would miss it.
  Source->FlushWorkingRow();
  FlushWorkingRow();
  Source->Access = {iedRead};
  Access = {iedWrite};
  // The store can be copied in one go only when both sides lay out their rows alike: same row
  // length, height and origin. Rows still mapped in the target rule it out too.
  if (fLocation == ieFile && Source->fLocation == ieFile && fRowLen == Source->fRowLen && fHeight == Source->fHeight &&
      fOrigin == Source->fOrigin && fScanlinesToUnMap.empty()) {
    Source->fMemMap->CopyTo(*fMemMap, 0, fRowLen * fHeight);
    // The buffer no longer matches what the store now holds for that row.
    fWorkingRow = -1;
  } else {
    for (int y = 0; y < h; ++y) {
      const void* s = Source->GetScanline(y);
      void* d = GetScanline(y);
      if (s && d) std::memcpy(d, s, static_cast<size_t>(n));
    }
  }
  // The loop leaves its last row in the buffer, and this writes it.
  FlushWorkingRow();
  Source->Access = sa;
  Access = da;
}

// Writes the buffered row back if it was fetched for writing. The pointer stays usable for
// reading, but later changes through it are not stored unless the row is fetched again.
void TIEBitmap::FlushWorkingRow() {
  if (fLocation == ieFile && fWorkingMap && fWorkingRow >= 0 && fWorkingDirty)
    fMemMap->WriteAt(static_cast<int64_t>(FileRowIndex(fWorkingRow)) * fRowLen, fWorkingMap, fRowLen);
  fWorkingDirty = false;
}

void TIEBitmap::SetModified(bool Value) {
  // Setting the flag also calls OnChanged, while clearing it is silent.
  if (Value) Changed();
  else fModified = false;
}

void TIEBitmap::Changed() {
  fModified = true;
  if (OnChanged) OnChanged(this);
}

}  // namespace ie

namespace ie {

// ---------------------------------------------------------------------------------------------------------
// Palette

TRGB* TIEBitmap::PaletteBuffer() { return fRGBPalette.empty() ? nullptr : fRGBPalette.data(); }

// An index outside the palette reads as black, so a pixel with a stray index does no harm in
// GetPixels.
TRGB TIEBitmap::GetPalette(int index) {
  if (index < 0 || static_cast<size_t>(index) >= fRGBPalette.size()) return TRGB{0, 0, 0};
  return fRGBPalette[static_cast<size_t>(index)];
}

void TIEBitmap::SetPalette(int index, TRGB Value) {
  if (index < 0 || static_cast<size_t>(index) >= fRGBPalette.size()) return;
  fRGBPalette[static_cast<size_t>(index)] = Value;
  // The TBitmap has a colour table of its own, and it must follow for the picture to be drawn in
  // the same colours.
  if (fLocation == ieTBitmap && fBitmap && index < 256) {
    vcl::TRGBQuad q{Value.b, Value.g, Value.r, 0};
    fBitmap->SetColorTable(index, 1, &q);
  }
  Changed();
}

int TIEBitmap::PaletteLength() { return static_cast<int>(fRGBPalette.size()); }

// Replaces the target's palette; an empty one here empties it there and puts fPaletteUsed back to
// 256. A target that is not a TIEBitmap, or is this one, is left alone.
void TIEBitmap::CopyPaletteTo(TIEBaseBitmap* Dest) {
  auto* d = dynamic_cast<TIEBitmap*>(Dest);
  if (!d || d == this) return;
  d->fRGBPalette.clear();
  d->fPaletteUsed = 256;
  if (!fRGBPalette.empty()) {
    d->fRGBPalette = fRGBPalette;
    d->fPaletteUsed = fPaletteUsed;
    if (d->fLocation == ieTBitmap && d->fBitmap) {
      for (size_t i = 0; i < d->fRGBPalette.size() && i < 256; ++i) {
        vcl::TRGBQuad q{d->fRGBPalette[i].b, d->fRGBPalette[i].g, d->fRGBPalette[i].r, 0};
        d->fBitmap->SetColorTable(static_cast<int>(i), 1, &q);
      }
    }
  }
}

bool TIEBitmap::IsPaletteNull() {
  // True for no palette as well as for the all-black one that StorageStep makes, so both count as
  // not set.
  return std::all_of(fRGBPalette.begin(), fRGBPalette.end(), [](TRGB c) { return c == TRGB{0, 0, 0}; });
}

void TIEBitmap::AssignColorMap(const TIEArrayOfTRGB* Map) {
  if (Map) fColorMap = *Map;
  else fColorMap.clear();
}

// ---------------------------------------------------------------------------------------------------------
// Fill

namespace {

// One pixel of a format, as Fill writes it, and whether the fill leaves the picture all 255 (Full).
struct FillPixel {
  // Eight bytes hold the largest pixel, the six of ie48RGB.
  uint8_t bytes[8] = {};
  int size = 0;
  bool full = false;
};

// Value has two meanings: a level for the grey, palette and float formats, and a TColor for the
// colour ones. full is set when that value is the format's white, or index 255 of a palette.
FillPixel MakeFillPixel(TIEPixelFormat fmt, double Value) {
  FillPixel p;
  const int64_t n = IETrunc64(Value);
  const auto color = static_cast<vcl::TColor>(static_cast<uint32_t>(n));
  const TRGB rgb = TColor2TRGB(color);
  const bool white = rgb.r == 255 && rgb.g == 255 && rgb.b == 255;
  switch (fmt) {
    case ie1g:
      // One byte stands for eight pixels, which lets a whole ie1g row be filled with memset.
      p.bytes[0] = n != 0 ? 0xFF : 0;
      p.size = 1;
      p.full = n != 0;
      break;
    case ie8p:
    case ie8g:
      p.bytes[0] = static_cast<uint8_t>(n);
      p.size = 1;
      // Judged before the cut to a byte: 300 is stored as 44 and is not taken for full.
      p.full = n == 255;
      break;
    case ie16g: {
      auto v = static_cast<uint16_t>(n);
      std::memcpy(p.bytes, &v, 2);
      p.size = 2;
      p.full = n == 65535;
      break;
    }
    case ie24RGB:
      std::memcpy(p.bytes, &rgb, 3);
      p.size = 3;
      p.full = white;
      break;
    case ie32f: {
      auto f = static_cast<float>(Value);
      std::memcpy(p.bytes, &f, 4);
      p.size = 4;
      p.full = Value == 1.0;
      break;
    }
    case ieCMYK: {
      TCMYK c = IERGB2CMYK(rgb);
      std::memcpy(p.bytes, &c, 4);
      p.size = 4;
      p.full = white;
      break;
    }
    case ie48RGB: {
      // 257 spreads 8 bits over the whole 16-bit range: 255 becomes 65535 and 128 becomes 32896.
      TRGB48 c{static_cast<uint16_t>(rgb.r * 257), static_cast<uint16_t>(rgb.g * 257),
               static_cast<uint16_t>(rgb.b * 257)};
      std::memcpy(p.bytes, &c, 6);
      p.size = 6;
      p.full = white;
      break;
    }
    case ieCIELab: {
      TCIELab c = IERGB2CIELab(rgb);
      std::memcpy(p.bytes, &c, 3);
      p.size = 3;
      p.full = white;
      break;
    }
    case ie32RGB: {
      // The top byte of the colour goes into the fourth byte, so 0x00FFFFFF gives white with alpha
      // 0. full looks at the colour alone.
      TRGBA c{rgb.b, rgb.g, rgb.r, static_cast<uint8_t>(static_cast<uint32_t>(color) >> 24)};
      std::memcpy(p.bytes, &c, 4);
      p.size = 4;
      p.full = white;
      break;
    }
    case ieNull: break;
  }
  return p;
}

// Both ends are included, and x counts pixels of p.size bytes. Part rows of ie1g do not come here,
// because their pixels share bytes.
void FillRowWith(uint8_t* row, const FillPixel& p, int x1, int x2) {
  if (p.size == 1) {
    std::memset(row + x1, p.bytes[0], static_cast<size_t>(x2 - x1 + 1));
    return;
  }
  for (int x = x1; x <= x2; ++x) std::memcpy(row + static_cast<int64_t>(x) * p.size, p.bytes, p.size);
}

}  // namespace

// Fills a rectangle with both corners included. It does not clip: callers pass coordinates inside
// the picture.
void TIEBitmap::FillPixels(double Value, int x1, int y1, int x2, int y2) {
  const TIEPixelFormat fmt = PixelFormat();
  if (fmt == ieNull || IsEmpty()) return;
  const FillPixel p = MakeFillPixel(fmt, Value);
  const bool whole = x1 == 0 && y1 == 0 && x2 == fWidth - 1 && y2 == fHeight - 1;
  const TIEDataAccess saved = Access;
  Access = whole ? TIEDataAccess{iedWrite} : TIEDataAccess{iedRead, iedWrite};  // a part keeps the rest of its row
  for (int y = y1; y <= y2; ++y) {
    auto* row = static_cast<uint8_t*>(GetScanline(y));
    if (!row) continue;
    if (whole && (fmt == ie1g || fmt == ie8p || fmt == ie8g)) {
      std::memset(row, p.bytes[0], static_cast<size_t>(fRowLen));  // whole row bytes, padding included
    } else if (fmt == ie1g) {
      for (int x = x1; x <= x2; ++x) {
        if (p.bytes[0]) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        else row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
      }
    } else {
      FillRowWith(row, p, x1, x2);
    }
  }
  // Stores the last row, which no later GetScanline call would push out.
  FlushWorkingRow();
  Access = saved;
  // After a part fill the mark is left as it was, and FillRect works out the new one.
  if (whole) fFull = p.full;
}

void TIEBitmap::Fill(double Value) {
  FillPixels(Value, 0, 0, fWidth - 1, fHeight - 1);
  Changed();
}

// An ie32RGB picture takes the alpha into its pixels. Other formats get the colour, and the alpha
// goes to the channel, which is not created just to hold 255.
void TIEBitmap::Fill(TRGBA Value) {
  if (PixelFormat() == ie32RGB) {
    FillPixel p;
    std::memcpy(p.bytes, &Value, 4);
    p.size = 4;
    const TIEDataAccess saved = Access;
    Access = {iedWrite};
    for (int y = 0; y < fHeight; ++y)
      if (auto* row = static_cast<uint8_t*>(GetScanline(y))) FillRowWith(row, p, 0, fWidth - 1);
    FlushWorkingRow();
    Access = saved;
    fFull = Value.r == 255 && Value.g == 255 && Value.b == 255;
  } else {
    FillPixels(static_cast<double>(vcl::RGB(Value.r, Value.g, Value.b)), 0, 0, fWidth - 1, fHeight - 1);
    if (!fIsAlpha && (Value.a != 255 || fAlphaChannel))
      if (TIEBitmap* a = AlphaChannel()) a->Fill(Value.a);
  }
  Changed();
}

void TIEBitmap::FillRect(int x1, int y1, int x2, int y2, double Value) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Width() - 1);
  y2 = std::min(y2, Height() - 1);
  if (x1 > x2 || y1 > y2) return;
  // The picture stays full only if it was so before and the fill is full too. A false mark
  // therefore means "not known to be full"; SyncFull settles it by reading the rows.
  const bool keepFull = fFull;
  FillPixels(Value, x1, y1, x2, y2);
  fFull = keepFull && MakeFillPixel(fPixelFormat, Value).full;
  Changed();
}

// Scaled takes Value as a share from 0 to 1: 0.2 becomes 51. On a bitmap that is itself a channel
// the fill goes straight into its pixels.
void TIEBitmap::AlphaFill(double Value, bool Scaled) {
  if (fIsAlpha) {
    Fill(Scaled ? Value * 255 : Value);
    return;
  }
  if (TIEBitmap* a = AlphaChannel()) a->Fill(Scaled ? Value * 255 : Value);
  Changed();
}

// ---------------------------------------------------------------------------------------------------------
// Alpha channel

TIEBitmap* TIEBitmap::AlphaChannel() {
  // Alpha kept in the pixels is moved out to a channel first, so asking for the channel changes
  // where the picture keeps its alpha. A missing one is created opaque. Null comes back for a
  // bitmap that is a channel, or when there is no room.
  SetAlphaLocation(iaAlphaChannel);
  if (fIsAlpha) return nullptr;
  if (!fAlphaChannel) fAlphaChannel = CreateAsAlphaChannel(Width(), Height(), fLocation);
  return fAlphaChannel.get();
}

bool TIEBitmap::HasAlphaChannel(bool Validate) {
  // With Validate a channel of nothing but 255 is deleted, as it says no more than having none.
  if (Validate && fAlphaChannel && fAlphaChannel->SyncFull()) fAlphaChannel.reset();
  return fAlphaChannel != nullptr;
}

void TIEBitmap::RemoveAlphaChannel(bool Merge, vcl::TColor BackgroundColor) {
  if (fIsAlpha || !fAlphaChannel) return;
  if (Merge && PixelFormat() == ie24RGB) {
    if (fAlphaChannel->Width() != fWidth || fAlphaChannel->Height() != fHeight) SyncAlphaChannel(false, false);
    const TRGB bg = TColor2TRGB(BackgroundColor);
    // Blue first, in the byte order of the ie24RGB pixels that the loop walks through.
    const int bgc[3] = {bg.b, bg.g, bg.r};
    for (int y = 0; y < fHeight; ++y) {
      const auto* a = static_cast<const uint8_t*>(fAlphaChannel->GetScanline(y));
      auto* row = static_cast<uint8_t*>(GetScanline(y));
      if (!a || !row) continue;
      for (int x = 0; x < fWidth; ++x)
        for (int c = 0; c < 3; ++c) {
          // Dividing by 256 stands in for 255: value 200 over background 100 gives 150 at alpha
          // 128, and 100 + (25500 >> 8) = 199 at alpha 255.
          uint8_t& v = row[x * 3 + c];
          v = static_cast<uint8_t>(bgc[c] + (((v - bgc[c]) * a[x]) >> 8));  // arithmetic shift: floor
        }
    }
    FlushWorkingRow();
  }
  fAlphaChannel.reset();
  Changed();
}

// Takes ownership of Value; null removes the channel. Its size and format are not checked here,
// SyncAlphaChannel fits them to the picture.
void TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value) {
  fAlphaChannel = std::move(Value);
  if (fAlphaChannel) fAlphaChannel->fIsAlpha = true;
  Changed();
}

// The caller becomes the owner and this picture is left without a channel. Without
// CreateIfNotExists the result can be null.
std::unique_ptr<TIEBitmap> TIEBitmap::DetachAlphaChannel(bool CreateIfNotExists) {
  if (CreateIfNotExists) AlphaChannel();
  return std::move(fAlphaChannel);
}

// Brings the channel to ie8g and to the picture's size. A missing one is created unless
// ClearHiddenContent is set, as without a channel nothing is hidden.
void TIEBitmap::SyncAlphaChannel(bool AntiAlias, bool ClearHiddenContent) {
  if (fIsAlpha) return;
  if (fAlphaChannel) {
    if (fAlphaChannel->PixelFormat() != ie8g) fAlphaChannel->SetPixelFormat(ie8g);
    if (fAlphaChannel->Width() != Width() || fAlphaChannel->Height() != Height()) {
      auto resized = std::make_unique<TIEBitmap>();
      resized->fIsAlpha = true;
      resized->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
      ResampleGrey(*fAlphaChannel, *resized, fWidth, fHeight, AntiAlias);
      // A channel that cannot be had at the new size is none.
      fAlphaChannel = resized->IsEmpty() ? nullptr : std::move(resized);
      if (!fAlphaChannel) return;
    }
    // A channel handed in from outside or just resampled has no reliable mark, so its rows are
    // read.
    fAlphaChannel->SyncFull();
    // Blackens the colour under fully transparent pixels; those with an alpha of 1 or more keep
    // theirs.
    if (ClearHiddenContent && PixelFormat() == ie24RGB) {
      for (int y = 0; y < fHeight; ++y) {
        const auto* a = static_cast<const uint8_t*>(fAlphaChannel->GetScanline(y));
        auto* row = static_cast<uint8_t*>(GetScanline(y));
        if (!a || !row) continue;
        for (int x = 0; x < fWidth; ++x)
          if (a[x] == 0) std::memset(row + x * 3, 0, 3);
      }
      FlushWorkingRow();
    }
  } else if (!ClearHiddenContent) {
    AlphaChannel();
  }
}

TIEAlphaLocation TIEBitmap::AlphaLocation() {
  // Alpha can be in the pixels only while they have a fourth byte, so a stale setting is corrected
  // when it is read.
  if (fAlphaLocation == iaRGBA && PixelFormat() != ie32RGB) fAlphaLocation = iaAlphaChannel;
  return fAlphaLocation;
}

void TIEBitmap::SetAlphaLocation(TIEAlphaLocation Value) {
  if (fIsAlpha || Value == AlphaLocation()) return;
  if (Value == iaAlphaChannel) {
    if (fPixelFormat == ie32RGB) SynchronizeRGBA(true, false);
    fAlphaLocation = iaAlphaChannel;
    return;
  }
  if (IsEmpty()) return;
  // An opaque channel has nothing worth carrying. This is decided before the format changes, and
  // the values are copied after it, once there is a fourth byte to take them.
  const bool carry = fAlphaChannel && !fAlphaChannel->SyncFull();
  SetPixelFormat(ie32RGB);
  if (carry) SynchronizeRGBA(false, true);
  fAlphaLocation = iaRGBA;
}

// Copies alpha one way or the other: out of the fourth bytes into the channel, or from the channel
// into them. UpdatePixelFormat changes the format to suit, to ie24RGB after taking alpha out and
// to ie32RGB before putting it in.
void TIEBitmap::SynchronizeRGBA(bool RGBAtoAlpha, bool UpdatePixelFormat) {
  if (RGBAtoAlpha) {
    if (PixelFormat() != ie32RGB) return;
    // Must be set before SyncAlphaChannel: that can call AlphaChannel, which would otherwise find
    // the alpha still in the pixels and come back here without end.
    fAlphaLocation = iaAlphaChannel;
    if (!fAlphaChannel || fAlphaChannel->Width() != fWidth || fAlphaChannel->Height() != fHeight)
      SyncAlphaChannel(true, false);
    TIEBitmap* a = fAlphaChannel.get();
    if (!a) return;
    // Worked out during the copy, which spares SyncFull a second pass over the rows.
    bool full = true;
    const TIEDataAccess saved = a->Access;
    // The rows are overwritten completely, so a channel in a file need not be read first.
    a->Access = {iedWrite};
    for (int y = 0; y < fHeight; ++y) {
      const auto* row = static_cast<const TRGBA*>(GetScanline(y));
      auto* dst = static_cast<uint8_t*>(a->GetScanline(y));
      if (!row || !dst) continue;
      for (int x = 0; x < fWidth; ++x) {
        dst[x] = row[x].a;
        full = full && row[x].a == 255;
      }
    }
    a->FlushWorkingRow();
    a->Access = saved;
    a->fFull = full;
    // Only now, as ie24RGB has no room for the alpha just copied out.
    if (UpdatePixelFormat) SetPixelFormat(ie24RGB);
    return;
  }
  if (UpdatePixelFormat && PixelFormat() != ie32RGB) SetPixelFormat(ie32RGB);
  if (PixelFormat() != ie32RGB) return;
  if (!fAlphaChannel || fAlphaChannel->Width() != fWidth || fAlphaChannel->Height() != fHeight)
    SyncAlphaChannel(true, false);
  TIEBitmap* a = fAlphaChannel.get();
  if (!a) return;
  for (int y = 0; y < fHeight; ++y) {
    const auto* src = static_cast<const uint8_t*>(a->GetScanline(y));
    auto* row = static_cast<TRGBA*>(GetScanline(y));
    if (!row || !src) continue;
    for (int x = 0; x < fWidth; ++x) row[x].a = src[x];
  }
  FlushWorkingRow();
}

// Reads the rows until it meets a byte other than 255 and stores the answer in fFull. A picture
// without rows counts as full.
bool TIEBitmap::SyncFull() {
  fFull = true;
  // Row padding is left out, but a last byte used in part counts whole: ten ie1g pixels make (10 +
  // 7) / 8 = 2 bytes.
  const int64_t n = (static_cast<int64_t>(Width()) * BitCount() + 7) / 8;
  for (int y = 0; y < fHeight && fFull; ++y) {
    const auto* row = static_cast<const uint8_t*>(GetScanline(y));
    if (!row) continue;
    for (int64_t i = 0; i < n; ++i)
      if (row[i] != 255) {
        fFull = false;
        break;
      }
  }
  return fFull;
}

// Coordinates are not checked. For a picture without a channel this creates one, so even reading
// can allocate; 255 is the answer when that fails.
uint8_t TIEBitmap::GetAlpha(int x, int y) {
  if (fIsAlpha) return static_cast<const uint8_t*>(GetScanline(y))[x];
  if (AlphaLocation() == iaRGBA) return static_cast<const TRGBA*>(GetScanline(y))[x].a;
  TIEBitmap* a = AlphaChannel();
  return a ? static_cast<const uint8_t*>(a->GetScanline(y))[x] : 255;
}

void TIEBitmap::SetAlpha(int x, int y, uint8_t v) {
  if (fIsAlpha) {
    static_cast<uint8_t*>(GetScanline(y))[x] = v;
    // A single pixel can only disprove the mark. Setting the last transparent pixel back to 255
    // does not restore it; SyncFull does.
    if (v != 255) fFull = false;
  } else if (AlphaLocation() == iaRGBA) {
    static_cast<TRGBA*>(GetScanline(y))[x].a = v;
    if (v != 255) fFull = false;
  } else {
    TIEBitmap* a = AlphaChannel();
    if (!a) return;
    static_cast<uint8_t*>(a->GetScanline(y))[x] = v;
    if (v != 255) a->fFull = false;
  }
}

}  // namespace ie

namespace ie {

// ---------------------------------------------------------------------------------------------------------
// Per-pixel access

namespace {
// x counts elements of T, so T has to match the pixel size of the bitmap's format.
template <class T>
T* PixelAt(void* row, int x) {
  return static_cast<T*>(row) + x;
}
}  // namespace

bool TIEBitmap::GetPixels_ie1g(int x, int y) {
  // The leftmost pixel is the highest bit: x = 10 is in byte 1 under the mask 0x80 >> 2 = 0x20.
  return (static_cast<const uint8_t*>(GetScanline(y))[x >> 3] & (0x80 >> (x & 7))) != 0;
}
void TIEBitmap::SetPixels_ie1g(int x, int y, bool v) {
  uint8_t& b = static_cast<uint8_t*>(GetScanline(y))[x >> 3];
  if (v) b |= static_cast<uint8_t>(0x80 >> (x & 7));
  else b &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
}
// These accessors check neither format nor coordinates, so the caller picks the one for
// PixelFormat. Each call goes through GetScanline, which for a bitmap in a file can mean reading a
// full row per pixel; loops do better to fetch the row once.
uint8_t TIEBitmap::GetPixels_ie8(int x, int y) { return *PixelAt<uint8_t>(GetScanline(y), x); }
void TIEBitmap::SetPixels_ie8(int x, int y, uint8_t v) { *PixelAt<uint8_t>(GetScanline(y), x) = v; }
uint16_t TIEBitmap::GetPixels_ie16g(int x, int y) { return *PixelAt<uint16_t>(GetScanline(y), x); }
void TIEBitmap::SetPixels_ie16g(int x, int y, uint16_t v) { *PixelAt<uint16_t>(GetScanline(y), x) = v; }
TRGB TIEBitmap::GetPixels_ie24RGB(int x, int y) { return *PixelAt<TRGB>(GetScanline(y), x); }
void TIEBitmap::SetPixels_ie24RGB(int x, int y, TRGB v) { *PixelAt<TRGB>(GetScanline(y), x) = v; }
TRGBA TIEBitmap::GetPixels_ie32RGB(int x, int y) { return *PixelAt<TRGBA>(GetScanline(y), x); }
void TIEBitmap::SetPixels_ie32RGB(int x, int y, TRGBA v) { *PixelAt<TRGBA>(GetScanline(y), x) = v; }
float TIEBitmap::GetPixels_ie32f(int x, int y) {
  float f;
  // Copied as bytes, so the row buffer is never accessed as an array of floats.
  std::memcpy(&f, PixelAt<uint8_t>(GetScanline(y), x * 4), 4);
  return f;
}
void TIEBitmap::SetPixels_ie32f(int x, int y, float v) { std::memcpy(PixelAt<uint8_t>(GetScanline(y), x * 4), &v, 4); }
TCMYK TIEBitmap::GetPixels_ieCMYK(int x, int y) { return *PixelAt<TCMYK>(GetScanline(y), x); }
void TIEBitmap::SetPixels_ieCMYK(int x, int y, TCMYK v) { *PixelAt<TCMYK>(GetScanline(y), x) = v; }
TCIELab TIEBitmap::GetPixels_ieCIELab(int x, int y) { return *PixelAt<TCIELab>(GetScanline(y), x); }
void TIEBitmap::SetPixels_ieCIELab(int x, int y, TCIELab v) { *PixelAt<TCIELab>(GetScanline(y), x) = v; }
TRGB48 TIEBitmap::GetPixels_ie48RGB(int x, int y) { return *PixelAt<TRGB48>(GetScanline(y), x); }
void TIEBitmap::SetPixels_ie48RGB(int x, int y, TRGB48 v) { *PixelAt<TRGB48>(GetScanline(y), x) = v; }
// The pointer lives as long as the row does: for a bitmap in a file, until the next GetScanline
// call on it.
TRGB* TIEBitmap::GetPPixels_ie24RGB(int x, int y) { return PixelAt<TRGB>(GetScanline(y), x); }
TRGBA* TIEBitmap::GetPPixels_ie32RGB(int x, int y) { return PixelAt<TRGBA>(GetScanline(y), x); }
TRGB48* TIEBitmap::GetPPixels_ie48RGB(int x, int y) { return PixelAt<TRGB48>(GetScanline(y), x); }

// Gives the pixel as 8-bit RGB whatever the format. Deeper formats lose precision on the way, so
// writing the result back with SetPixels need not restore the pixel.
TRGB TIEBitmap::GetPixels(int x, int y) {
  switch (PixelFormat()) {
    case ie1g: return GetPixels_ie1g(x, y) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case ie8p: return GetPalette(GetPixels_ie8(x, y));
    case ie8g: {
      uint8_t v = GetPixels_ie8(x, y);
      return TRGB{v, v, v};
    }
    case ie16g: {
      // The high byte is taken without rounding: 0x80FF gives 0x80.
      auto v = static_cast<uint8_t>(GetPixels_ie16g(x, y) >> 8);
      return TRGB{v, v, v};
    }
    case ie24RGB: return GetPixels_ie24RGB(x, y);
    case ie32f: {
      auto v = IETruncLowByte(static_cast<double>(GetPixels_ie32f(x, y)) * 255);
      return TRGB{v, v, v};
    }
    case ieCMYK: return IECMYK2RGB(GetPixels_ieCMYK(x, y));
    case ie48RGB: {
      TRGB48 p = GetPixels_ie48RGB(x, y);
      return CreateRGB(static_cast<uint8_t>(p.r >> 8), static_cast<uint8_t>(p.g >> 8), static_cast<uint8_t>(p.b >> 8));
    }
    case ieCIELab: return IECIELab2RGB(GetPixels_ieCIELab(x, y));
    case ie32RGB: {
      TRGBA p = GetPixels_ie32RGB(x, y);
      // The fourth byte is dropped here; GetAlpha reads it.
      return TRGB{p.b, p.g, p.r};
    }
    case ieNull: break;
  }
  return TRGB{0, 0, 0};
}

void TIEBitmap::SetPixels(int x, int y, TRGB v) {
  switch (PixelFormat()) {
    case ie1g: SetPixels_ie1g(x, y, IEGrey8(v) >= 128); break;
    case ie8p: {
      // The nearest palette entry.
      int best = 0;
      // The smallest squared distance wins, and on a tie the lower index because of the strict
      // comparison. An empty palette gives index 0. The search covers the whole palette for each
      // pixel, which is slow for large areas.
      int64_t bestDist = std::numeric_limits<int64_t>::max();
      for (size_t i = 0; i < fRGBPalette.size(); ++i) {
        const TRGB& c = fRGBPalette[i];
        int64_t d = (c.r - v.r) * (c.r - v.r) + (c.g - v.g) * (c.g - v.g) + (c.b - v.b) * (c.b - v.b);
        if (d < bestDist) {
          bestDist = d;
          best = static_cast<int>(i);
        }
      }
      SetPixels_ie8(x, y, static_cast<uint8_t>(best));
      break;
    }
    case ie8g: SetPixels_ie8(x, y, IEGrey8(v)); break;
    case ie16g: SetPixels_ie16g(x, y, IEGrey16(v.r * 257, v.g * 257, v.b * 257)); break;
    case ie24RGB: SetPixels_ie24RGB(x, y, v); break;
    case ie32f: SetPixels_ie32f(x, y, static_cast<float>(IEGreyF(v))); break;
    case ieCMYK: SetPixels_ieCMYK(x, y, IERGB2CMYK(v)); break;
    case ie48RGB:
      SetPixels_ie48RGB(x, y, TRGB48{static_cast<uint16_t>(v.r * 257), static_cast<uint16_t>(v.g * 257),
                                     static_cast<uint16_t>(v.b * 257)});
      break;
    case ieCIELab: SetPixels_ieCIELab(x, y, IERGB2CIELab(v)); break;
    case ie32RGB: {
      // Written in place, field by field, so that the pixel keeps its alpha.
      TRGBA* p = GetPPixels_ie32RGB(x, y);
      p->b = v.b;
      p->g = v.g;
      p->r = v.r;
      break;
    }
    case ieNull: break;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Parameters

TIOParams& TIEBitmap::Params() {
  // Created on first use, so bitmaps that never need parameters do not carry them.
  if (!fIOParams) fIOParams = std::make_unique<TIOParams>(this);
  return *fIOParams;
}

void TIEBitmap::SetParamsEnabled(bool Value) {
  // Switching off deletes the parameters, and references obtained from Params become invalid. A
  // later call of Params starts with a new object.
  if (Value) Params();
  else fIOParams.reset();
}

}  // namespace ie
