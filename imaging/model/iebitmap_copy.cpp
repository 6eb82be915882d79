// TIEBitmap: moving pictures between bitmaps, the TBitmap exchange, geometry and format changes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iecolor.h"
#include "imaging/model/ieconvert.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "platform/core/graphics.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// Moves pictures between one TIEBitmap and another, and between a TIEBitmap and a vcl::TBitmap.
// Whole pictures change hands either by exchanging the storage fields (SwitchTo, Swap, MoveFrom)
// or by copying rows into fresh storage (AssignPixels, under AssignEx and AssignImage). On the
// TBitmap side, a picture is either shared through fBitmap with a cache of row addresses, or
// copied row by row with its format converted. The location is checked before the storage is
// touched, because a bitmap in location ieTBitmap has to keep the TBitmap it shares and take new
// pixels into it.
void ReadColorTable(const vcl::TBitmap& bmp, TIEArrayOfTRGB& palette, int count) {
  // The palette ends up with 256 entries whatever count is, so an 8-bit index stays in range. With
  // count 2, entries 2 to 255 are black.
  palette.assign(256, TRGB{0, 0, 0});
  for (int i = 0; i < count && i < 256; ++i) {
    vcl::TRGBQuad q = bmp.GetColorTable(i);
    palette[static_cast<size_t>(i)] = TRGB{q.rgbBlue, q.rgbGreen, q.rgbRed};
  }
}

// TBitmap formats whose rows the bitmap cannot address directly are converted to pf24bit first.
void NormalizeTBitmapFormat(vcl::TBitmap& bmp) {
  switch (bmp.PixelFormat()) {
    case vcl::pf1bit:
    case vcl::pf8bit:
    case vcl::pf24bit:
    case vcl::pf32bit: return;
    default: bmp.SetPixelFormat(vcl::pf24bit);
  }
}

// Expects a bitmap that has been through NormalizeTBitmapFormat, since whatever is not 1, 8 or 32
// bits counts as ie24RGB. An 8-bit picture is grey only if it serves as an alpha channel or its
// table is the exact ramp; otherwise its bytes are palette indices.
TIEPixelFormat MappedFormat(const vcl::TBitmap& bmp, bool isAlpha) {
  switch (bmp.PixelFormat()) {
    case vcl::pf1bit: return ie1g;
    case vcl::pf8bit: return isAlpha || IEIsGreyRampTable(bmp) ? ie8g : ie8p;
    case vcl::pf32bit: return ie32RGB;
    default: return ie24RGB;
  }
}

// The leftmost pixel is the highest bit of its byte: x = 10 reads row[1] with mask 0x80 >> 2 =
// 0x20.
inline bool Bit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

}  // namespace

void IESetGreyRampTable(vcl::TBitmap& Bmp) {
  vcl::TRGBQuad ramp[256];
  for (int i = 0; i < 256; ++i) ramp[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
  Bmp.SetColorTable(0, 256, ramp);
}

// The entries must be in ramp order. A table of greys in another order fails the test, and the
// picture is then treated as paletted, which keeps its index mapping.
bool IEIsGreyRampTable(const vcl::TBitmap& Bmp) {
  const vcl::TRGBQuad* t = Bmp.ColorTable();
  for (int i = 0; i < 256; ++i)
    if (t[i].rgbRed != i || t[i].rgbGreen != i || t[i].rgbBlue != i) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Moving storage between bitmaps

void TIEBitmap::SwapFields(TIEBitmap& other) {
  // Geometry, format and storage pointers have to change hands together, as each describes the
  // others. A storage field added to the class belongs here too, or a swap would leave it
  // describing the other bitmap's pixels.
  std::swap(fWidth, other.fWidth);
  std::swap(fHeight, other.fHeight);
  std::swap(fBitCount, other.fBitCount);
  std::swap(fChannelCount, other.fChannelCount);
  std::swap(fRowLen, other.fRowLen);
  std::swap(fPixelFormat, other.fPixelFormat);
  std::swap(fBitAlignment, other.fBitAlignment);
  std::swap(fOrigin, other.fOrigin);
  std::swap(fLocation, other.fLocation);
  std::swap(fMemory, other.fMemory);
  std::swap(fRealMemory, other.fRealMemory);
  std::swap(fMemMap, other.fMemMap);
  std::swap(fWorkingMap, other.fWorkingMap);
  std::swap(fWorkingRow, other.fWorkingRow);
  std::swap(fWorkingDirty, other.fWorkingDirty);
  std::swap(fScanlinesToUnMap, other.fScanlinesToUnMap);
  // fBitmap may point at the object fOwnedBitmap owns, so the two are exchanged as a pair.
  std::swap(fBitmap, other.fBitmap);
  std::swap(fOwnedBitmap, other.fOwnedBitmap);
  std::swap(fBitmapScanlines, other.fBitmapScanlines);
  std::swap(fRowsPerFragment, other.fRowsPerFragment);
  std::swap(fFragments, other.fFragments);
  std::swap(fMemoryAllocator, other.fMemoryAllocator);
  std::swap(fEncapsulatedFromTBitmap, other.fEncapsulatedFromTBitmap);
  std::swap(fEncapsulatedFromMemory, other.fEncapsulatedFromMemory);
  std::swap(fRGBPalette, other.fRGBPalette);
  std::swap(fFull, other.fFull);
  // The budget charge follows the pixels, so the bitmap that later releases them is the one
  // holding the charge to return.
  std::swap(fBudget, other.fBudget);
  std::swap(fBudgetPixels, other.fBudgetPixels);
}

// Each field is exchanged, not just taken, so src receives this bitmap's old values, its OnChanged
// handler included. File name, parameters and saved states stay where they are.
void TIEBitmap::MoveFieldsFrom(TIEBitmap& src) {
  // Everything SwitchTo and Swap carry besides the storage.
  std::swap(fAlphaChannel, src.fAlphaChannel);
  std::swap(fAlphaLocation, src.fAlphaLocation);
  std::swap(fPaletteUsed, src.fPaletteUsed);
  std::swap(fDefaultDitherMethod, src.fDefaultDitherMethod);
  std::swap(fColorProfile, src.fColorProfile);
  std::swap(OnChanged, src.OnChanged);
  std::swap(fModified, src.fModified);
  std::swap(fFullReallocate, src.fFullReallocate);
}

// Hands the picture to Target. Target is emptied first, so what comes back in the exchange is
// empty storage, which is then freed and reset here. Neither bitmap's Changed is called from here,
// so a caller that wants a notification sends it itself.
void TIEBitmap::SwitchTo(TIEBitmap* Target) {
  if (!Target || Target == this) return;
  Target->FreeImage(true);
  // SwapFields exchanges the locations too, so this bitmap's own has to be remembered to be put
  // back at the end.
  const TIELocation keep = fLocation;
  SwapFields(*Target);
  MoveFieldsFrom(*Target);
  // Left behind: an empty bitmap with a fresh store, in its old location.
  FreeImage(true);
  fMemMap = std::make_unique<TIEFileBuffer>();
  fPixelFormat = ieNull;
  fFullReallocate = true;
  fOrigin = ieboBOTTOMLEFT;
  fLocation = keep;
}

void TIEBitmap::Swap(TIEBitmap* Target) {
  if (!Target || Target == this) return;
  SwapFields(*Target);
  MoveFieldsFrom(*Target);
}

// Pushes a full copy on a stack that RestoreState pops from the end, so states come back last in,
// first out.
void TIEBitmap::SaveState() {
  auto entry = std::make_unique<TIEBitmap>();
  // The location is set before assigning because the copy is allocated where the entry says. A
  // snapshot of a TBitmap picture goes to memory instead of into a second TBitmap.
  entry->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
  entry->AssignEx(this, true);
  fStates.push_back(std::move(entry));
}

void TIEBitmap::RestoreState() {
  if (fStates.empty()) return;
  std::unique_ptr<TIEBitmap> entry = std::move(fStates.back());
  fStates.pop_back();
  if (fLocation == ieTBitmap) {
    // Copies the pixels into the existing TBitmap. AssignEx makes its own call to Changed, so none
    // follows here.
    AssignEx(entry.get(), true);  // the shared TBitmap stays in place
    return;
  }
  // SwitchTo exchanges OnChanged as well, and the entry has no handler of its own; without this
  // copy, the bitmap would lose its handler on every restore.
  auto handler = OnChanged;
  entry->SwitchTo(this);
  OnChanged = handler;
  Changed();
}

// ---------------------------------------------------------------------------------------------------------
// TBitmap exchange

void TIEBitmap::UpdateFromTBitmap() {
  // Brings the fields back in line with a TBitmap that other code may have altered. If size,
  // format and the address of the top row are unchanged, the pixels were at most painted in place,
  // and the alpha channel is kept.
  if (!fBitmap) return;
  NormalizeTBitmapFormat(*fBitmap);
  const TIEPixelFormat fmt = MappedFormat(*fBitmap, fIsAlpha);
  const int w = fBitmap->Width(), h = fBitmap->Height();
  // The TBitmap's pixels were replaced behind this bitmap (assigned, resized, loaded: its storage moved or its
  // size or format changed). An alpha channel of the earlier picture says nothing of the new one, and one
  // reallocated to the new size would hold no defined values: the picture is opaque until given an alpha.
  if (w != fWidth || h != fHeight || fmt != fPixelFormat) {
    fWidth = w;
    fHeight = h;
    SetFormatFields(fmt);
    fAlphaLocation = iaAlphaChannel;
    fAlphaChannel.reset();
    BuildTBitmapRowCache();
  } else if (fHeight > 0 && !fBitmapScanlines.empty() && fBitmapScanlines[0] != fBitmap->ScanLine(0)) {
    fAlphaChannel.reset();
  }
  // Cached row addresses go stale when the TBitmap reallocates its pixels. The count is compared
  // first, so that element 0 exists by the time it is read.
  if (fHeight > 0 && (fBitmapScanlines.size() != static_cast<size_t>(fHeight) ||
                      fBitmapScanlines[0] != fBitmap->ScanLine(0)))
    BuildTBitmapRowCache();
  // Read on every call, because a colour table can change while size, format and storage stay the
  // same.
  if (fmt == ie8p) ReadColorTable(*fBitmap, fRGBPalette, 256);
}

// Shares the caller's TBitmap instead of copying it. Only a raw pointer is kept, so obj must stay
// alive while this bitmap uses it. A source whose format cannot be addressed directly is itself
// converted to pf24bit.
void TIEBitmap::EncapsulateTBitmap(vcl::TBitmap* obj, bool DoFreeImage) {
  if (DoFreeImage) FreeImage(true);
  if (!obj) return;
  NormalizeTBitmapFormat(*obj);
  // Unlike MappedFormat, this takes an 8-bit bitmap as ie8p even when its table is the grey ramp.
  const TIEPixelFormat mapped = obj->PixelFormat() == vcl::pf1bit   ? ie1g
                                : obj->PixelFormat() == vcl::pf8bit ? ie8p
                                : obj->PixelFormat() == vcl::pf32bit ? ie32RGB
                                                                     : ie24RGB;
  if (obj == fBitmap && obj->Width() == fWidth && obj->Height() == fHeight && mapped == fPixelFormat) return;
  if (obj != fBitmap) {
    ReleaseStorage();  // the previous storage, of whatever kind, is not needed any more
    fBitmap = obj;
  }
  fWidth = obj->Width();
  fHeight = obj->Height();
  if (mapped == ie8p) ReadColorTable(*obj, fRGBPalette, 256);
  SetFormatFields(mapped);
  fLocation = ieTBitmap;
  fEncapsulatedFromTBitmap = true;
  BuildTBitmapRowCache();
}

vcl::TBitmap* TIEBitmap::VclBitmap() {
  SetLocation(ieTBitmap);
  // A bitmap without a picture may have no TBitmap after the move; an empty one is made so that
  // the caller gets a usable pointer. This bitmap owns it, so the caller must not delete it.
  if (!fBitmap) {
    fOwnedBitmap = std::make_unique<vcl::TBitmap>();
    fBitmap = fOwnedBitmap.get();
  }
  return fBitmap;
}

// In location ieTBitmap the pixels go into the shared TBitmap as one block. In any other location
// new storage is allocated and the rows are converted one at a time.
void TIEBitmap::CopyFromTBitmap(vcl::TBitmap* Source, bool SyncRGBA) {
  if (!Source) return;
  if (fLocation == ieTBitmap) {
    // This changes Source itself when its format is not directly addressable. The branch for the
    // other locations leaves Source as it is.
    NormalizeTBitmapFormat(*Source);
    const vcl::TPixelFormat pf = Source->PixelFormat();
    if (!fBitmap) {
      fOwnedBitmap = std::make_unique<vcl::TBitmap>();
      fBitmap = fOwnedBitmap.get();
    }
    if (Source != fBitmap) {
      if (fBitmap->Width() != Source->Width() || fBitmap->Height() != Source->Height() || fBitmap->PixelFormat() != pf) {
        // Cutting the bitmap to 1x1 first means the format change has one pixel to convert instead
        // of the whole old picture, which is about to be overwritten.
        fBitmap->SetSize(1, 1);
        fBitmap->SetPixelFormat(pf);
      }
      if (Source->Width() > 0 && Source->Height() > 0) {
        fBitmap->SetSize(Source->Width(), Source->Height());
        // One copy covers all rows because size and pixel format now agree on both sides.
        std::memcpy(fBitmap->Bits(), Source->Bits(), static_cast<size_t>(Source->RowBytes() * Source->Height()));
        fBitmap->SetColorTable(0, 256, Source->ColorTable());
      }
    }
    fWidth = fBitmap->Width();
    fHeight = fBitmap->Height();
    // Reset first, so that an iaRGBA left from an earlier 32-bit picture does not outlive it; it
    // is set again below only for ie32RGB.
    fAlphaLocation = iaAlphaChannel;
    SetFormatFields(MappedFormat(*fBitmap, fIsAlpha));
    if (fPixelFormat == ie8p) ReadColorTable(*fBitmap, fRGBPalette, 256);
    if (fPixelFormat == ie32RGB) fAlphaLocation = iaRGBA;
    BuildTBitmapRowCache();
  } else {
    const vcl::TPixelFormat pf = Source->PixelFormat();
    if (pf == vcl::pfDevice) {
      // A device-dependent bitmap is converted in a local copy, which leaves Source alone. The
      // call then repeats with a pf24bit bitmap, so it nests only once.
      vcl::TBitmap copy;
      copy.Assign(Source);
      copy.SetPixelFormat(vcl::pf24bit);
      CopyFromTBitmap(&copy, SyncRGBA);
      return;
    }
    if (pf == vcl::pfCustom) return;
    const int w = Source->Width(), h = Source->Height();
    TIEPixelFormat fmt = ie24RGB;
    // A 1-bit bitmap with colours other than black and white is widened to ie8p, with pixels 0 and
    // 1 as indices, so that its two colours survive in the palette.
    if (pf == vcl::pf1bit) fmt = Source->Monochrome() ? ie1g : ie8p;
    else if (pf == vcl::pf4bit || pf == vcl::pf8bit) fmt = ie8p;
    else if (pf == vcl::pf32bit) fmt = ie32RGB;
    if (!Allocate(w, h, fmt)) return;
    if (fmt == ie8p) ReadColorTable(*Source, fRGBPalette, Source->ColorTableSize());
    if (pf == vcl::pf32bit) fAlphaLocation = iaRGBA;
    const int64_t srcLen = Source->RowBytes();
    const TIEDataAccess saved = Access;
    // Each row is overwritten, so its earlier contents need not be read. The caller's access mode
    // is put back after the loop.
    Access = {iedWrite};
    for (int y = 0; y < h; ++y) {
      const auto* s = static_cast<const uint8_t*>(Source->ScanLine(y));
      auto* d = static_cast<uint8_t*>(GetScanline(y));
      if (!d) continue;
      switch (pf) {
        case vcl::pf1bit:
          // The two sides may pad their rows differently, so the shorter length is copied. Three
          // 24-bit pixels take 12 bytes when aligned to 32 bits but 9 when aligned to 8; copying 9
          // moves all the pixels and overruns neither row.
          if (fmt == ie1g) std::memcpy(d, s, static_cast<size_t>(std::min(srcLen, fRowLen)));
          else
            for (int x = 0; x < w; ++x) d[x] = Bit(s, x) ? 1 : 0;
          break;
        case vcl::pf4bit:
          // Two pixels share a byte, the left one in the high half: 0x5A gives index 5, then 10.
          for (int x = 0; x < w; ++x) d[x] = (x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4);
          break;
        case vcl::pf15bit:
        case vcl::pf16bit:
          for (int x = 0; x < w; ++x) {
            // Each pixel is a little-endian word with blue in the low five bits. The channels are
            // widened by shifting alone, so a full 5-bit value of 31 becomes 248 and a full 6-bit
            // green of 63 becomes 252.
            const unsigned v = s[2 * x] | (s[2 * x + 1] << 8);
            TRGB& p = reinterpret_cast<TRGB*>(d)[x];
            if (pf == vcl::pf15bit) {
              p.r = static_cast<uint8_t>(((v >> 10) & 31) << 3);
              p.g = static_cast<uint8_t>(((v >> 5) & 31) << 3);
            } else {
              p.r = static_cast<uint8_t>((v >> 11) << 3);
              p.g = static_cast<uint8_t>(((v >> 5) & 63) << 2);
            }
            p.b = static_cast<uint8_t>((v & 31) << 3);
          }
          break;
        default: std::memcpy(d, s, static_cast<size_t>(std::min(srcLen, fRowLen))); break;
      }
    }
    // The last row is still in the working buffer when the location is a file, as a row is
    // otherwise written back only when another is asked for.
    FlushWorkingRow();
    Access = saved;
  }
  fFull = false;
  if (SyncRGBA && PixelFormat() == ie32RGB) SynchronizeRGBA(true, true);
  else Changed();
}

void TIEBitmap::CopyToTBitmap(vcl::TBitmap* Dest, bool AlphaToRGBA) {
  if (!Dest || Dest == fBitmap) return;
  // This alters the bitmap being copied, not only Dest, which is why the format is read after it.
  if (AlphaToRGBA && PixelFormat() == ie24RGB && fAlphaChannel) SynchronizeRGBA(false, true);
  const TIEPixelFormat fmt = PixelFormat();
  // As in CopyFromTBitmap, the old picture is dropped before the format changes. The formats that
  // throw below do so after this, so Dest has lost its picture by then.
  Dest->SetSize(1, 1);
  switch (fmt) {
    case ieCMYK: throw EIEException("CMYK to TBitmap not supported");
    case ie48RGB: throw EIEException("RGB48 to TBitmap not supported");
    case ieCIELab: throw EIEException("CIELab to TBitmap not supported");
    case ie1g: {
      Dest->SetPixelFormat(vcl::pf1bit);
      const vcl::TRGBQuad bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
      Dest->SetColorTable(0, 2, bw);
      break;
    }
    case ie8p: {
      Dest->SetPixelFormat(vcl::pf8bit);
      vcl::TRGBQuad table[256] = {};
      // The palette may hold fewer than 256 entries; the zeroed table leaves the remaining ones
      // black.
      for (size_t i = 0; i < 256 && i < fRGBPalette.size(); ++i)
        table[i] = {fRGBPalette[i].b, fRGBPalette[i].g, fRGBPalette[i].r, 0};
      Dest->SetColorTable(0, 256, table);
      break;
    }
    case ie8g:
    case ie16g:
    case ie32f:
      Dest->SetPixelFormat(vcl::pf8bit);
      IESetGreyRampTable(*Dest);
      break;
    case ie32RGB: Dest->SetPixelFormat(vcl::pf32bit); break;
    default: Dest->SetPixelFormat(vcl::pf24bit); break;
  }
  Dest->SetSize(fWidth, fHeight);
  const int64_t n = std::min(fRowLen, Dest->RowBytes());
  for (int y = 0; y < fHeight; ++y) {
    const auto* s = static_cast<const uint8_t*>(GetScanline(y));
    auto* d = static_cast<uint8_t*>(Dest->ScanLine(y));
    if (!s) continue;
    if (fmt == ie16g) {
      for (int x = 0; x < fWidth; ++x) d[x] = s[2 * x + 1];  // the high byte of the little-endian word
    } else if (fmt == ie32f) {
      for (int x = 0; x < fWidth; ++x) {
        float f;
        std::memcpy(&f, s + 4 * x, 4);
        // Samples are scaled from 0..1 to 0..255, so 0.5 is passed on as 127.5 and narrowed to a
        // byte there.
        d[x] = IETruncLowByte(static_cast<double>(f) * 255);
      }
    } else {
      std::memcpy(d, s, static_cast<size_t>(n));
    }
  }
  Dest->Changed();
}

// ---------------------------------------------------------------------------------------------------------
// Assign

bool TIEBitmap::AssignPixels(TIEBitmap* s, bool freeAlpha) {
  // A TBitmap target refuses an empty source and keeps its picture. Elsewhere an empty source
  // empties this bitmap, passes on its pixel format and counts as success.
  if (fLocation == ieTBitmap) {
    if (s->IsEmpty()) return false;
    if (s->PixelFormat() == ie16g) {  // a TBitmap holds it as ie8g
      // The conversion runs on a copy, so the source keeps its 16 bits. The nested call sees ie8g
      // and goes no deeper.
      TIEBitmap grey(s);
      grey.SetPixelFormat(ie8g);
      return AssignPixels(&grey, freeAlpha);
    }
    if (freeAlpha) fAlphaChannel.reset();
  } else {
    FreeImage(freeAlpha);
    if (s->IsEmpty()) {
      fPixelFormat = s->fPixelFormat;
      return true;
    }
  }
  // StorageStep takes no arguments and works from these fields, so they are all set before it.
  // Alignment and origin come from the source as well, which gives both bitmaps the same row
  // layout.
  fWidth = s->Width();
  fHeight = s->Height();
  fPixelFormat = s->PixelFormat();
  fBitAlignment = s->fBitAlignment;
  fOrigin = s->fOrigin;
  fAlphaLocation = s->AlphaLocation();
  if (!StorageStep()) {
    // After a failed allocation the size is zeroed, so the bitmap reads as empty instead of
    // describing pixels it does not have.
    fWidth = fHeight = 0;
    fRowLen = 0;
    fFullReallocate = false;
    return false;
  }
  fFullReallocate = false;
  fFull = s->fFull;
  CopyRowsFrom(s);
  return true;
}

void TIEBitmap::AssignEx(vcl::TObject* Source, bool AssignParams) {
  fFullReallocate = true;
  bool native = false;
  // An owner that answers for the pixel format takes precedence over the bitmap's own parameters.
  if (auto* owner = dynamic_cast<TIEBitmapOwner*>(fOwner)) native = owner->OwnerNativePixelFormat();
  else if (fIOParams) native = fIOParams->NativePixelFormat;
  if (!Source || Source == this) return;

  if (auto* s = dynamic_cast<TIEBitmap*>(Source)) {
    // On failure a TBitmap target returns here with its attributes untouched. In other locations
    // the bitmap has already been emptied, so the attributes are still copied and Changed is
    // called.
    if (!AssignPixels(s, true) && fLocation == ieTBitmap) return;
    if (!fIsAlpha) {
      if (s->fAlphaChannel) {
        if (!fAlphaChannel) {
          fAlphaChannel = std::make_unique<TIEBitmap>();
          // Marking the new bitmap as alpha before assigning keeps the nested AssignEx from
          // looking for an alpha channel of the channel.
          fAlphaChannel->fIsAlpha = true;
          fAlphaChannel->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
        }
        fAlphaChannel->AssignEx(s->fAlphaChannel.get(), false);
        // A channel that could not be copied whole (no room) is not kept half made.
        if (fAlphaChannel->fWidth != s->fAlphaChannel->fWidth || fAlphaChannel->fHeight != s->fAlphaChannel->fHeight)
          fAlphaChannel.reset();
      } else {
        fAlphaChannel.reset();
      }
    }
    CopyAttributesFrom(*s);
    if (AssignParams && s->fIOParams) Params().Assign(s->fIOParams.get());
    Changed();
    return;
  }
  if (auto* b = dynamic_cast<vcl::TBitmap*>(Source)) {
    CopyFromTBitmap(b, !native);
    return;
  }
  // Without an installed decoder an icon is not rejected here but goes on to the type tests below.
  if (auto* icon = dynamic_cast<vcl::TIcon*>(Source); icon && IEIconDecoder()) {
    vcl::TMemoryStream ms;
    icon->SaveToStream(&ms);
    // Saving leaves the stream at its end, so it is rewound for the decoder to read from the
    // start.
    ms.SetPosition(0);
    IEIconDecoder()(ms, *this);
    Changed();
    return;
  }
  vcl::TGraphic* graphic = nullptr;
  if (auto* image = dynamic_cast<vcl::TPictureHolder*>(Source)) graphic = image->Picture()->Graphic();
  else if (auto* pic = dynamic_cast<vcl::TPicture*>(Source)) graphic = pic->Graphic();
  else if (auto* g = dynamic_cast<vcl::TGraphic*>(Source)) graphic = g;
  else throw EIEException(IEErrorText(IEERR_INVALID_SOURCE));
  if (!graphic) return;
  // Any other graphic is drawn onto a transparent 32-bit surface.
  vcl::TBitmap surface;
  surface.SetPixelFormat(vcl::pf32bit);
  surface.SetSize(graphic->Width(), graphic->Height());
  surface.Canvas()->SetBrushColor(vcl::clNone);
  surface.Canvas()->FillRect(vcl::Rect(0, 0, graphic->Width(), graphic->Height()));
  surface.Canvas()->StretchDraw(vcl::Rect(0, 0, graphic->Width(), graphic->Height()), graphic);
  fAlphaLocation = iaRGBA;
  CopyFromTBitmap(&surface, native);
  if (native && fAlphaChannel && PixelFormat() == ie24RGB) {
    // A channel with a single value throughout is dropped, whatever that value is: all 0 goes the
    // same way as all 255. The scan stops at the first pixel that differs from the top left one.
    bool uniform = true;
    const uint8_t first = fHeight > 0 && fWidth > 0 ? fAlphaChannel->GetPixels_ie8(0, 0) : 0;
    for (int y = 0; y < fHeight && uniform; ++y) {
      const auto* a = static_cast<const uint8_t*>(fAlphaChannel->GetScanline(y));
      for (int x = 0; x < fWidth; ++x)
        if (a[x] != first) {
          uniform = false;
          break;
        }
    }
    if (uniform) RemoveAlphaChannel(false);
  }
}

// The colour profile is copied by content, so each bitmap keeps its own object. Alpha channel,
// parameters and file name are not handled here.
void TIEBitmap::CopyAttributesFrom(TIEBitmap& s) {
  s.CopyPaletteTo(this);
  fDefaultDitherMethod = s.fDefaultDitherMethod;
  fBlackValue = s.fBlackValue;
  fWhiteValue = s.fWhiteValue;
  std::copy(std::begin(s.fChannelOffset), std::end(s.fChannelOffset), fChannelOffset);
  fEnableChannelOffset = s.fEnableChannelOffset;
  fContrast = s.fContrast;
  fColorProfile->Assign(s.fColorProfile.get());
  fColorMap = s.fColorMap;
}

void TIEBitmap::MoveFrom(TIEBitmap* Source) {
  if (!Source || Source == this) return;
  TIEBitmap& s = *Source;
  // The storage can change hands when Source keeps its pixels in memory and this bitmap would keep a
  // picture of that size in memory too (a temporary-file location takes pictures up to MinFileSize into
  // memory); anything else is copied as AssignEx copies it.
  const bool movable = !fIsAlpha && !s.fIsAlpha && fLocation != ieTBitmap && s.fLocation == ieMemory &&
                       !s.fEncapsulatedFromMemory && !s.IsEmpty() && s.fRowLen * s.fHeight <= fMinFileSize &&
                       (!s.fAlphaChannel || s.fAlphaChannel->fLocation == ieMemory);
  if (!movable) {
    AssignEx(&s, false);
    s.FreeImage(true);
    return;
  }
  // Asked while Source still has its pixels and format, which the exchange below takes away.
  const TIEAlphaLocation alphaLocation = s.AlphaLocation();
  FreeImage(true);
  SwapFields(s);
  // Only the pixels and what describes them move; the allocator and palette are each bitmap's own.
  std::swap(fMemoryAllocator, s.fMemoryAllocator);
  // This second swap undoes the one in SwapFields. It has to come before CopyAttributesFrom, which
  // copies the palette from s and would otherwise read back this bitmap's old one.
  std::swap(fRGBPalette, s.fRGBPalette);
  fAlphaLocation = alphaLocation;
  fFullReallocate = false;
  fAlphaChannel = std::move(s.fAlphaChannel);
  CopyAttributesFrom(s);
  s.FreeImage(true);
  Changed();
}

void TIEBitmap::Assign(vcl::TObject* Source) { AssignEx(Source, true); }

// Takes pixels, palette and colour profile only. The alpha channel already here is kept, the other
// attributes stay, and an empty source is ignored instead of emptying this bitmap.
void TIEBitmap::AssignImage(TIEBaseBitmap* Source) {
  auto* s = dynamic_cast<TIEBitmap*>(Source);
  if (!s || s == this || s->IsEmpty()) return;
  fFullReallocate = true;
  AssignPixels(s, false);
  fAlphaLocation = iaAlphaChannel;
  s->CopyPaletteTo(this);
  fColorProfile->Assign(s->fColorProfile.get());
  Changed();
}

}  // namespace ie
