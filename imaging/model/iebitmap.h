// TIEBitmap: the one in-memory picture. Its pixels live in ordinary memory (one 64-byte aligned block or
// equal fragments), in a temporary file, or in a vcl::TBitmap shared with the standard picture control.
// Row 0 is always the top row as seen by callers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/model/iedefs.h"
#include "imaging/model/iepixelbudget.h"
#include "imaging/model/ierowstore.h"
#include "imaging/model/ietempfile.h"
#include "platform/core/classes.h"
#include "platform/core/colors.h"

namespace vcl {
class TBitmap;
class TStream;
}  // namespace vcl

namespace ie {

class TIOParams;
class TIEICC;
class TIEMask;
class TIEBitmap;

// Temporary-file store of a bitmap: the pixel rows in a file of the temporary folder that is unlinked from the
// moment it exists, handed out row by row in buffers that are written back when released.
class TIEFileBuffer {
 public:
  TIEFileBuffer();
  ~TIEFileBuffer();
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  // Removes a previous file, creates an unlinked file in the temporary folder (where the file system needs
  // a name for it, "<temp>/<Descriptor>-XXXXXXXX.tmp", unlinked at once), or keeps the data in memory when
  // UseDisk is false, and gives it InSize bytes that read as zero.
  bool AllocateFile(int64_t InSize, const std::string& Descriptor = "~ietemp", bool UseDisk = true);
  // A buffer of InSize bytes, filled from InPos when DataAccess holds iedRead; null on failure.
  void* Map(int64_t InPos, int64_t InSize, TIEDataAccess DataAccess);
  // Writes the buffer back when it was mapped for writing, then frees it.
  void UnMap(void* ptr);
  void UnMapAll();
  // Unmaps everything and closes the file, which takes it away.
  void DeAllocate();
  // Copies InSize bytes at InPos into Dest at the same position, in 1 MiB chunks.
  bool CopyTo(TIEFileBuffer& Dest, int64_t InPos, int64_t InSize);

  // The rows go to Store instead of a file (from the next AllocateFile on); null: a file again.
  void SetRowStore(std::shared_ptr<TIERowStore> Store) { store_ = std::move(Store); }

  bool Allocated() const { return file_.IsOpen() || inMemory_ || inStore_; }
  int64_t Size() const { return size_; }

  // Rewrites a buffer handed out by Map in place (used for the single working row of the bitmap).
  bool ReadAt(int64_t pos, void* buf, int64_t n);
  bool WriteAt(int64_t pos, const void* buf, int64_t n);

 private:
  struct Mapping {
    void* ptr;
    int64_t pos;
    int64_t size;
    bool write;
  };
  TIETempFile file_;
  bool inMemory_ = false;
  std::shared_ptr<TIERowStore> store_;
  bool inStore_ = false;
  std::vector<uint8_t> memory_;
  int64_t size_ = 0;
  std::vector<Mapping> maps_;
};

// What the bitmap asks of a component that owns it (a viewer whose input front decides NativePixelFormat).
class TIEBitmapOwner {
 public:
  virtual ~TIEBitmapOwner() = default;
  virtual bool OwnerNativePixelFormat() = 0;
};

// Decodes an icon file held in a stream into a bitmap (the input front installs the icon reader's).
using TIEIconDecoder = bool (*)(vcl::TStream& Stream, TIEBitmap& Bitmap);
void IESetIconDecoder(TIEIconDecoder decoder);
TIEIconDecoder IEIconDecoder();

class TIEBaseBitmap : public vcl::TObject {
 public:
  TIEDataAccess Access{iedRead, iedWrite};

  virtual void* GetScanline(int Row) = 0;
  virtual int BitCount() = 0;
  virtual int Height() = 0;
  virtual int Width() = 0;
  virtual void SetWidth(int Value) = 0;
  virtual void SetHeight(int Value) = 0;
  virtual TIEPixelFormat PixelFormat() = 0;
  virtual int64_t RowLen() = 0;
  virtual TRGB* PaletteBuffer() = 0;
  virtual TRGB GetPalette(int index) = 0;
  virtual void SetPalette(int index, TRGB Value) = 0;
  virtual int PaletteLength() = 0;
  virtual int PaletteUsed() = 0;
  virtual void SetPaletteUsed(int Value) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue = -1,
                        int Alpha = 255) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, vcl::TColor FillColor, int Alpha) = 0;
  virtual void Assign(vcl::TObject* Source) = 0;
  virtual void AssignImage(TIEBaseBitmap* Source) = 0;
  virtual void CopyPaletteTo(TIEBaseBitmap* Dest) = 0;
};

class TIEBitmap : public TIEBaseBitmap {
 public:
  TIEBitmap();
  TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue = -1,
            int Alpha = 255);
  TIEBitmap(int ImageWidth, int ImageHeight, vcl::TColor FillColor, int Alpha);
  explicit TIEBitmap(TIEBitmap* image);
  explicit TIEBitmap(vcl::TBitmap* image);
  // The rectangle (x1, y1)-(x2, y2), both corners included, of the source.
  TIEBitmap(TIEBitmap* image, int x1, int y1, int x2, int y2);
  TIEBitmap(vcl::TBitmap* image, int x1, int y1, int x2, int y2);
  // Read through the input front: Read(FileName, IOParams, true), and Read(Buffer, BufferSize, Format).
  TIEBitmap(const std::string& FileName, TIOParams* IOParams);
  TIEBitmap(const void* Buffer, int64_t BufferSize, TIOFileType Format);
  ~TIEBitmap() override;
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // An alpha channel: ie8g filled with 255, IsAlpha True; ieTBitmap becomes ieMemory. Null when its pixels
  // cannot be had.
  static std::unique_ptr<TIEBitmap> CreateAsAlphaChannel(int ImageWidth, int ImageHeight, TIELocation ImageLocation);

  // --- geometry and storage
  void* GetScanline(int Row) override;
  void* GetRow(int Row);
  void FreeRow(int Row);
  void* GetSegment(int Row, int Col, int Width);
  // The pixel block (ieMemory); for ieTBitmap the scan line of the bottom row (lowest address).
  void* Memory();
  int BitCount() override;
  int ChannelCount();
  int Height() override;
  int Width() override;
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  TIEPixelFormat PixelFormat() override;
  // Converts the pixels to the new format.
  void SetPixelFormat(TIEPixelFormat Value);
  int64_t RowLen() override;
  int BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int Value);
  TIEBitmapOrigin Origin() const { return fOrigin; }
  void SetOrigin(TIEBitmapOrigin Value);
  TIELocation Location() const { return fLocation; }
  void SetLocation(TIELocation Value);
  // The rows of the next Allocate go to Store, row by row as they are written and read (location ieFile, one
  // row at a time in the working row): a bitmap that passes its rows on instead of holding them.
  void SetRowStore(std::shared_ptr<TIERowStore> Store);
  // Writes the working row back to the temporary file or row store now (it is otherwise written when another
  // row is asked for).
  void FlushScanline() { FlushWorkingRow(); }
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t Value) { fMinFileSize = Value; }
  TIEMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TIEMemoryAllocator Value) { fMemoryAllocator = Value; }
  bool FullReallocate() const { return fFullReallocate; }
  void SetFullReallocate(bool Value) { fFullReallocate = Value; }
  int FragmentsCount() const { return static_cast<int>(fFragments.size()); }
  int RowsPerFragment() const { return fRowsPerFragment; }
  bool IsEmpty();

  bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue = -1,
                int Alpha = 255) override;
  bool Allocate(int ImageWidth, int ImageHeight, vcl::TColor FillColor, int Alpha) override;
  void FreeImage(bool freeAlpha);
  void Clear();

  void Fill(double Value);
  void Fill(TRGBA Value);
  // Fills the rectangle (both corners included, clipped to the picture) with a value as Fill(double) does.
  void FillRect(int x1, int y1, int x2, int y2, double Value);
  void Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha, TIEHAlign HorizAlign,
              TIEVAlign VertAlign);
  void Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue, int FillAlpha);

  // Adopts a caller's pixel block (not freed by the bitmap). Rows are RowLen apart, in Origin order.
  void EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat, bool DoFreeImage,
                         TIEBitmapOrigin Origin = ieboBOTTOMLEFT);
  // SrcRowLen 0 means the DIB row length of the source format.
  void CopyFromMemory(const void* SrcBuffer, int SrcWidth, int SrcHeight, TIEPixelFormat SrcPixelFormat,
                      TIEBitmapOrigin SrcOrigin, int64_t SrcRowLen = 0);

  // --- palette
  TRGB* PaletteBuffer() override;
  TRGB GetPalette(int index) override;
  void SetPalette(int index, TRGB Value) override;
  int PaletteLength() override;
  int PaletteUsed() override { return fPaletteUsed; }
  void SetPaletteUsed(int Value) override { fPaletteUsed = Value; }
  void CopyPaletteTo(TIEBaseBitmap* Dest) override;
  bool IsPaletteNull();
  void AssignColorMap(const TIEArrayOfTRGB* Map);
  const TIEArrayOfTRGB& ColorMap() const { return fColorMap; }

  // --- copying
  void Assign(vcl::TObject* Source) override;
  void AssignEx(vcl::TObject* Source, bool AssignParams);
  // What AssignEx(Source, false) gives, with the pixels and the alpha channel taken over instead of copied
  // where both bitmaps keep them in memory; Source is left empty either way.
  void MoveFrom(TIEBitmap* Source);
  void AssignImage(TIEBaseBitmap* Source) override;
  void CopyFromTBitmap(vcl::TBitmap* Source, bool SyncRGBA = true);
  void CopyToTBitmap(vcl::TBitmap* Dest, bool AlphaToRGBA = false);
  void EncapsulateTBitmap(vcl::TBitmap* obj, bool DoFreeImage);
  void UpdateFromTBitmap();
  // Moves the picture into a TBitmap (location ieTBitmap) and returns that TBitmap.
  vcl::TBitmap* VclBitmap();
  void SwitchTo(TIEBitmap* Target);
  void Swap(TIEBitmap* Target);
  void SaveState();
  void RestoreState();
  bool CheckFormat(TIEPixelFormats AllowedFormats, bool AutoConvert);
  void Normalize();
  // Loads a file or memory block into this bitmap through a temporary input front (defined with it, in
  // imaging/io). IOParams, when given, supplies the reading parameters and receives what was read.
  bool Read(const std::string& FileName, TIOParams* IOParams = nullptr, bool CheckUnknown = true);
  bool Read(const void* Buffer, int64_t BufferSize, TIOFileType Format, TIOParams* IOParams = nullptr);
  // Fills this bitmap (allocated in its own format) from Source of the same size, converting the pixels.
  void CopyAndConvertFormat(TIEBitmap* Source);

  // --- alpha
  TIEBitmap* AlphaChannel();
  TIEBitmap* AlphaChannelOpt() { return fAlphaChannel.get(); }
  bool HasAlphaChannel(bool Validate = false);
  void RemoveAlphaChannel(bool Merge = false, vcl::TColor BackgroundColor = vcl::clWhite);
  void ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value);
  std::unique_ptr<TIEBitmap> DetachAlphaChannel(bool CreateIfNotExists);
  void SyncAlphaChannel(bool AntiAlias = false, bool ClearHiddenContent = false);
  TIEAlphaLocation AlphaLocation();
  void SetAlphaLocation(TIEAlphaLocation Value);
  void SynchronizeRGBA(bool RGBAtoAlpha, bool UpdatePixelFormat);
  bool SyncFull();
  uint8_t GetAlpha(int x, int y);
  void SetAlpha(int x, int y, uint8_t v);
  void CopyFromTIEMask(TIEMask* Source);
  // CopyFromTIEMask on the alpha channel, as readers attach their transparency; the mask is used up (its
  // memory given back as its rows are copied, then freed). False when the channel or its pixels could not be
  // had.
  bool AlphaFromMask(TIEMask* Mask);
  void CopyToTIEMask(TIEMask* Dest);
  // Fills the alpha channel with Value (Scaled: Value is 0..1 of 255).
  void AlphaFill(double Value, bool Scaled = false);
  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }
  bool IsAlpha() const { return fIsAlpha; }
  void SetIsAlpha(bool Value) { fIsAlpha = Value; }

  // --- per-pixel access; (x, y) with y from the top, no bounds checks
  bool GetPixels_ie1g(int x, int y);
  void SetPixels_ie1g(int x, int y, bool v);
  uint8_t GetPixels_ie8(int x, int y);
  void SetPixels_ie8(int x, int y, uint8_t v);
  uint16_t GetPixels_ie16g(int x, int y);
  void SetPixels_ie16g(int x, int y, uint16_t v);
  TRGB GetPixels_ie24RGB(int x, int y);
  void SetPixels_ie24RGB(int x, int y, TRGB v);
  TRGBA GetPixels_ie32RGB(int x, int y);
  void SetPixels_ie32RGB(int x, int y, TRGBA v);
  float GetPixels_ie32f(int x, int y);
  void SetPixels_ie32f(int x, int y, float v);
  TCMYK GetPixels_ieCMYK(int x, int y);
  void SetPixels_ieCMYK(int x, int y, TCMYK v);
  TCIELab GetPixels_ieCIELab(int x, int y);
  void SetPixels_ieCIELab(int x, int y, TCIELab v);
  TRGB48 GetPixels_ie48RGB(int x, int y);
  void SetPixels_ie48RGB(int x, int y, TRGB48 v);
  TRGB* GetPPixels_ie24RGB(int x, int y);
  TRGBA* GetPPixels_ie32RGB(int x, int y);
  TRGB48* GetPPixels_ie48RGB(int x, int y);
  // Any format, converted from and to TRGB.
  TRGB GetPixels(int x, int y);
  void SetPixels(int x, int y, TRGB v);

  // --- parameters, profiles, information
  TIOParams& Params();
  bool ParamsEnabled() const { return fIOParams != nullptr; }
  void SetParamsEnabled(bool Value);
  TIEICC& ColorProfile() { return *fColorProfile; }
  TIEICC& RenderColorProfile() { return *fRenderColorProfile; }
  vcl::TComponent* Owner() const { return fOwner; }
  void SetOwner(vcl::TComponent* Value) { fOwner = Value; }
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod Value) { fDefaultDitherMethod = Value; }
  double BlackValue() const { return fBlackValue; }
  void SetBlackValue(double Value) { fBlackValue = Value; }
  double WhiteValue() const { return fWhiteValue; }
  void SetWhiteValue(double Value) { fWhiteValue = Value; }
  int Contrast() const { return fContrast; }
  void SetContrast(int Value) { fContrast = Value; }
  int ChannelOffset(int i) const { return fChannelOffset[i]; }
  void SetChannelOffset(int i, int Value) { fChannelOffset[i] = Value; }
  bool EnableChannelOffset() const { return fEnableChannelOffset; }
  void SetEnableChannelOffset(bool Value) { fEnableChannelOffset = Value; }
  bool EncapsulatedFromTBitmap() const { return fEncapsulatedFromTBitmap; }
  bool EncapsulatedFromMemory() const { return fEncapsulatedFromMemory; }
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& Value) { fFilename = Value; }
  TIOFileType FileType() const { return fFileType; }
  void SetFileType(TIOFileType Value) { fFileType = Value; }
  bool Modified() const { return fModified; }
  void SetModified(bool Value);
  std::function<void(TIEBitmap* Sender)> OnChanged;
  // Sets Modified and calls OnChanged.
  void Changed();
  // The temporary-file store (for tests and diagnostics).
  const TIEFileBuffer& FileStore() const { return *fMemMap; }

 private:
  void CopyMaskRows(TIEMask* Source, bool Consume);
  struct RowMapping {
    void* ptr;
    int row;
  };

  void InitDefaults();
  bool StorageStep();
  bool AllocateMemoryBlock(int64_t size);
  bool AllocateFragments();
  bool AllocateTBitmap();
  bool AllocateTempFile(int64_t size);
  void ReleaseStorage();
  // Gives the pixels of the storage back to the budget they were charged to.
  void ReturnBudget();
  void FlushWorkingRow();
  void BuildTBitmapRowCache();
  uint8_t* StoredRowAddress(int storedIndex);  // memory and fragments only
  int StoredIndex(int Row) const { return fOrigin == ieboBOTTOMLEFT ? fHeight - 1 - Row : Row; }
  int FileRowIndex(int Row) const { return fOrigin == ieboBOTTOMLEFT ? Row : fHeight - 1 - Row; }
  void SetFormatFields(TIEPixelFormat fmt);
  // Takes size, format and pixels of s (AssignEx steps 3 and 4); false when nothing was taken.
  bool AssignPixels(TIEBitmap* s, bool freeAlpha);
  // What AssignEx takes from a bitmap besides its pixels and alpha channel: palette, dither method, grey
  // window, channel offsets, contrast, colour profile and colour map.
  void CopyAttributesFrom(TIEBitmap& s);
  void ResizeCanvas(int NewWidth, int NewHeight, int OffsetX, int OffsetY, double BackgroundValue, int FillAlpha);
  void CopyRowsFrom(TIEBitmap* Source);
  void ResizeKeepingContent(int NewWidth, int NewHeight);
  bool ReallocateAside(TIEBitmap& Old, int NewWidth, int NewHeight, TIEPixelFormat NewFormat, TIELocation NewLocation,
                       int NewAlignment, bool RestoreOnFailure);
  // SwapFields exchanges the pixel storage and what describes it; MoveFieldsFrom the rest that SwitchTo and
  // Swap carry (alpha channel, dither method, colour profile, events, Modified).
  void MoveFieldsFrom(TIEBitmap& src);
  void SwapFields(TIEBitmap& other);
  void ConvertInTBitmap(TIEPixelFormat NewFormat);
  // ie32RGB to ie24RGB inside the one memory block the pixels are in (with the alpha in the fourth bytes,
  // into the alpha channel in the same pass); false, with nothing done, for any other storage.
  bool PackTo24InPlace();
  void FillPixels(double Value, int x1, int y1, int x2, int y2);
  void FlipRows();

  int fWidth = 0, fHeight = 0;
  int fBitCount = 0, fChannelCount = 0;
  int64_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = ieNull;
  int fBitAlignment = 32;
  TIEBitmapOrigin fOrigin = ieboBOTTOMLEFT;
  TIELocation fLocation = ieFile;
  uint8_t* fMemory = nullptr;
  void* fRealMemory = nullptr;
  std::unique_ptr<TIEFileBuffer> fMemMap;
  void* fWorkingMap = nullptr;
  int fWorkingRow = -1;
  bool fWorkingDirty = false;  // the working row was handed out for writing
  std::vector<RowMapping> fScanlinesToUnMap;
  vcl::TBitmap* fBitmap = nullptr;
  std::unique_ptr<vcl::TBitmap> fOwnedBitmap;
  std::vector<uint8_t*> fBitmapScanlines;
  int fRowsPerFragment = 0;
  std::vector<uint8_t*> fFragments;
  TIEMemoryAllocator fMemoryAllocator = iemaAuto;
  bool fLazyPages = false;  // filled while another block gives its pages back: none faulted ahead
  int64_t fMinFileSize = 0;
  bool fFullReallocate = true;
  std::shared_ptr<TIEPixelBudget> fBudget;  // the load budget the storage's pixels are charged to, if any
  int64_t fBudgetPixels = 0;
  bool fEncapsulatedFromTBitmap = false, fEncapsulatedFromMemory = false;
  TIEArrayOfTRGB fRGBPalette;
  int fPaletteUsed = 256;
  std::unique_ptr<TIEBitmap> fAlphaChannel;
  bool fIsAlpha = false;
  TIEAlphaLocation fAlphaLocation = iaAlphaChannel;
  bool fFull = false;
  std::unique_ptr<TIOParams> fIOParams;
  vcl::TComponent* fOwner = nullptr;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  double fBlackValue = 0, fWhiteValue = 0;
  int fChannelOffset[3] = {0, 0, 0};
  bool fEnableChannelOffset = false;
  int fContrast = 0;
  std::unique_ptr<TIEICC> fColorProfile, fRenderColorProfile;
  TIEArrayOfTRGB fColorMap;
  std::string fFilename;
  TIOFileType fFileType = 0;
  bool fModified = false;
  std::vector<std::unique_ptr<TIEBitmap>> fStates;
};

// The grey ramp (entry i = (i, i, i)) in a TBitmap's colour table, and the test for it.
void IESetGreyRampTable(vcl::TBitmap& Bmp);
bool IEIsGreyRampTable(const vcl::TBitmap& Bmp);

// Bytes of one row of Width pixels of BitCount bits aligned to BitAlignment bits; -1 on overflow.
int64_t IERowLen(int64_t Width, int BitCount, int BitAlignment = 32);

// Gives the whole pages between From and To back to the system while their block stays allocated: memory
// already used up, which reads as zeros afterwards.
void IEReleasePages(const void* From, const void* To);

}  // namespace ie
