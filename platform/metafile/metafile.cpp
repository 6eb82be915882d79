#include "platform/metafile/metafile.h"

#include <algorithm>
#include <cmath>

#include "platform/core/byteorder.h"
#include "platform/metafile/mfcanvas.h"

namespace vcl {

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr uint32_t kEmfPlusSignature = 0x2B464D45;  // "EMF+"
constexpr double kPixelsPerInch = 96;

// A box may run right to left or bottom to top, so the sign is dropped: -199.6 gives 200. The
// upper bound keeps the cast within the range of int.
int Pixels(double V) { return static_cast<int>(std::clamp(std::round(std::fabs(V)), 0.0, 1e9)); }

// The 18-byte header: type (1 in memory, 2 on disk), its size in words (9), version, sizes and counts.
bool WmfHeader(TByteReader& R) {
  const uint16_t type = R.read_u16le(), size = R.read_u16le();
  return R.Good() && R.has(14) && (type == 1 || type == 2) && size == 9;
}

}  // namespace

TMetafile::~TMetafile() = default;

std::unique_ptr<TMetafile> TMetafile::Open(std::vector<uint8_t> Data, std::string& Why) {
  const auto refuse = [&Why](const char* Reason) {
    Why = Reason;
    return nullptr;
  };
  std::unique_ptr<TMetafile> m(new TMetafile);
  m->fData = std::move(Data);
  const std::vector<uint8_t>& d = m->fData;
  TByteReader r(d);
  const uint32_t first = r.read_u32le();
  TMetafileHeader& h = m->fHeader;
  if (r.Good() && first == kPlaceableKey) {
    // Placeable header: handle, bounding box in logical units, logical units per inch, reserved, checksum.
    r.skip(2);
    const double left = static_cast<int16_t>(r.read_u16le()), top = static_cast<int16_t>(r.read_u16le());
    const double right = static_cast<int16_t>(r.read_u16le()), bottom = static_cast<int16_t>(r.read_u16le());
    const double inch = r.read_u16le();
    r.seek(22);
    if (!WmfHeader(r)) return refuse("the placeable header is not followed by a Windows metafile header");
    if (inch == 0 || right == left || bottom == top) return refuse("the placeable header's box or units per inch are 0");
    h.Type = mftWmfPlaceable;
    m->fLeft = left, m->fTop = top, m->fRight = right, m->fBottom = bottom;
    h.Width = Pixels((right - left) * kPixelsPerInch / inch);
    h.Height = Pixels((bottom - top) * kPixelsPerInch / inch);
    m->fFirstRecord = 22 + 18;
    return m;
  }
  r.seek(0);
  if (WmfHeader(r)) {
    // A plain Windows metafile states no size: its first window origin and extent give the picture.
    h.Type = mftWmf;
    m->fFirstRecord = 18;
    bool origin = false, extent = false;
    size_t at = 18;
    while (d.size() - at >= 6 && !(origin && extent)) {
      TByteReader rec(std::span<const uint8_t>(d).subspan(at));
      const uint64_t words = rec.read_u32le();
      const uint16_t function = rec.read_u16le();
      if (words < 3 || words * 2 > d.size() - at || function == 0) break;
      const double y = static_cast<int16_t>(rec.read_u16le()), x = static_cast<int16_t>(rec.read_u16le());
      if (rec.Good() && function == 0x020B && !origin) {
        m->fLeft = x, m->fTop = y, origin = true;
      } else if (rec.Good() && function == 0x020C && !extent && x != 0 && y != 0) {
        m->fRight = x, m->fBottom = y, extent = true;
      }
      at += static_cast<size_t>(words * 2);
    }
    if (!extent) return refuse("a Windows metafile without a placeable header and without a window extent has no size");
    m->fRight += m->fLeft, m->fBottom += m->fTop;
    h.Width = Pixels(m->fRight - m->fLeft);
    h.Height = Pixels(m->fBottom - m->fTop);
    return m;
  }
  // Enhanced metafile header: type 1, size, bounds (device pixels), frame (0.01 mm), signature, version,
  // bytes, records, handles, reserved, description, palette, reference device in pixels and millimetres,
  // and (in longer headers) the pixel format, OpenGL flag and the device in micrometres.
  r.seek(0);
  const uint32_t type = r.read_u32le(), size = r.read_u32le();
  r.seek(8);
  std::array<double, 4> bounds, frame;
  for (double& v : bounds) v = static_cast<int32_t>(r.read_u32le());
  for (double& v : frame) v = static_cast<int32_t>(r.read_u32le());
  const uint32_t signature = r.read_u32le();
  r.seek(60);
  const uint32_t descriptionChars = r.read_u32le(), descriptionAt = r.read_u32le();
  r.seek(88);
  const uint32_t pixelFormatSize = r.read_u32le(), pixelFormatAt = r.read_u32le();
  r.seek(72);
  const double devX = static_cast<int32_t>(r.read_u32le()), devY = static_cast<int32_t>(r.read_u32le());
  double mmX = static_cast<int32_t>(r.read_u32le()), mmY = static_cast<int32_t>(r.read_u32le());
  if (!r.Good() || type != 1 || signature != kEmfSignature) return refuse("not a metafile header");
  if (size < 88 || size > d.size()) return refuse("the enhanced metafile header's size is out of range");
  // The header's extensions (pixel format and OpenGL flag, then the device in micrometres) are there only
  // when the description and the pixel format, which may follow the basic 88 bytes, start after them.
  const auto leaves = [&](uint32_t End) {
    return (descriptionChars == 0 || descriptionAt >= End) && (pixelFormatSize == 0 || pixelFormatAt >= End);
  };
  if (size >= 108 && leaves(108)) {
    r.seek(100);
    const double umX = static_cast<int32_t>(r.read_u32le()), umY = static_cast<int32_t>(r.read_u32le());
    if (r.Good() && umX > 0 && umY > 0) mmX = umX / 1000, mmY = umY / 1000;
  }
  const bool device = devX > 0 && devY > 0 && mmX > 0 && mmY > 0;
  m->fDevicePerMmX = device ? devX / mmX : kPixelsPerInch / 25.4;
  m->fDevicePerMmY = device ? devY / mmY : kPixelsPerInch / 25.4;
  if (frame[2] > frame[0] && frame[3] > frame[1]) {
    m->fLeft = frame[0] / 100 * m->fDevicePerMmX, m->fTop = frame[1] / 100 * m->fDevicePerMmY;
    m->fRight = frame[2] / 100 * m->fDevicePerMmX, m->fBottom = frame[3] / 100 * m->fDevicePerMmY;
  } else if (bounds[2] > bounds[0] && bounds[3] > bounds[1]) {
    m->fLeft = bounds[0], m->fTop = bounds[1], m->fRight = bounds[2] + 1, m->fBottom = bounds[3] + 1;
  } else {
    return refuse("the enhanced metafile's frame and bounds are both empty");
  }
  h.Type = mftEmf;
  h.Width = Pixels((m->fRight - m->fLeft) / m->fDevicePerMmX / 25.4 * kPixelsPerInch);
  h.Height = Pixels((m->fBottom - m->fTop) / m->fDevicePerMmY / 25.4 * kPixelsPerInch);
  m->fFirstRecord = size;
  // EMF+ files begin with a comment record holding the EMF+ header; its flag 1 marks a dual file, whose GDI
  // records draw the same picture.
  r.seek(size);
  const uint32_t next = r.read_u32le();
  r.skip(8);
  const uint32_t ident = r.read_u32le();
  const uint16_t plusType = r.read_u16le(), plusFlags = r.read_u16le();
  if (r.Good() && next == 70 && ident == kEmfPlusSignature && plusType == 0x4001)
    h.Type = (plusFlags & 1) ? mftEmfPlusDual : mftEmfPlusOnly;
  return m;
}

TMetafileDrawResult TMetafile::Draw(uint32_t* Pixels, int Width, int Height, size_t Stride, bool BottomUp,
                                    const TMetafileDrawOptions& Options) const {
  TMetafileDrawResult result;
  if (Width <= 0 || Height <= 0 || Width > 32767 || Height > 32767 || Stride % 4 != 0 ||
      Stride < static_cast<size_t>(Width) * 4 || Stride > INT32_MAX) {
    result.Failure = "a rendering of " + std::to_string(Width) + " x " + std::to_string(Height) + " pixels is not drawn";
    return result;
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(Pixels),
                                                                 CAIRO_FORMAT_ARGB32, Width, Height,
                                                                 static_cast<int>(Stride));
  cairo_t* cr = cairo_create(surface);
  {
    mf::TCanvas canvas(cr, Options, Width, Height, BottomUp);
    cairo_matrix_t& dev = canvas.DeviceToTarget;
    cairo_matrix_init_scale(&dev, Width / (fRight - fLeft), Height / (fBottom - fTop));
    cairo_matrix_translate(&dev, -fLeft, -fTop);
    if (fHeader.Type == mftWmf || fHeader.Type == mftWmfPlaceable) {
      // The device is the box in logical units; until the records set a window it maps onto itself.
      canvas.WmfMapping = true;
      canvas.S.VpOrgX = canvas.S.WinOrgX = fLeft;
      canvas.S.VpOrgY = canvas.S.WinOrgY = fTop;
      canvas.S.VpExtX = canvas.S.WinExtX = fRight - fLeft;
      canvas.S.VpExtY = canvas.S.WinExtY = fBottom - fTop;
      canvas.SetMapMode(mf::MM_ANISOTROPIC);
      TByteReader r(std::span<const uint8_t>(fData).subspan(fFirstRecord - 18));
      r.seek(10);
      canvas.SetObjectCount(r.read_u16le());
      mf::PlayWmf(fData, fFirstRecord, canvas);
    } else {
      canvas.DevicePerMmX = fDevicePerMmX;
      canvas.DevicePerMmY = fDevicePerMmY;
      canvas.SetMapMode(mf::MM_TEXT);
      TByteReader r(fData);
      r.seek(48);
      canvas.SetObjectCount(r.read_u16le());
      mf::PlayEmf(fData, canvas);
    }
    const cairo_status_t status = cairo_status(cr);
    result.Failure = status == CAIRO_STATUS_NO_MEMORY ? "no memory for the drawing"
                     : status != CAIRO_STATUS_SUCCESS ? std::string("drawing failed: ") + cairo_status_to_string(status)
                                                      : canvas.Failure();
    result.Skipped = canvas.Skipped;
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return result;
}

}  // namespace vcl
