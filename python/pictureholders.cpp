// The Python module pictureholders._core: the library's reads and writes as NumPy arrays. The package's
// __init__.py gives them their Python form; everything here is the glue between an input front (or a writer)
// and an array, and the interpreter lock is released around every read and write.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/ieinfo.h"
#include "imaging/io/ieoutput.h"
#include "imaging/io/iepicture.h"
#include "imaging/io/iereaders.h"
#include "imaging/io/iewriters.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/ierowops.h"
#include "imaging/model/iesettings.h"

namespace py = pybind11;

namespace {

// Where a read comes from: a path, or bytes that the caller keeps alive during the read.
struct TSource {
  std::optional<std::string> Path;
  std::span<const uint8_t> Data;
};

// What the reader is asked besides the frame, the limit and the pixel format.
struct TReadSettings {
  int Width = 0, Height = 0;  // metafiles: the size to render at
};

struct TFailure {
  std::string Reason;
  bool Limit = false;  // refused by a pixel limit
};

ie::TIEPictureRead Read(const TSource& Source, const ie::TIEPictureOptions& Options) {
  return Source.Path ? ie::ReadPicture(*Source.Path, Options) : ie::ReadPicture(Source.Data, Options);
}

// The reason of a failed read and whether a limit refused it; the wording is the library's.
TFailure FailureOf(const ie::TIEPictureRead& Read) {
  return {Read.Reason, Read.Reason.find("needs more than the") != std::string::npos};
}

// The input front that read a source, its bitmap holding the picture; or why there is none.
struct TLoaded {
  std::unique_ptr<ie::TImageIO> IO;
  std::optional<TFailure> Failure;
};

// RGBOrder: for an array over the bitmap's rows; a bitmap that is written stays in the model's order.
TLoaded Load(const TSource& Source, int Frame, bool Native, int64_t MaxPixels, const TReadSettings& Settings,
             bool RGBOrder) {
  TLoaded out;
  out.IO = std::make_unique<ie::TImageIO>();
  if (Settings.Width > 0 || Settings.Height > 0) {
    out.IO->Params().AutoScaleImport = true;
    out.IO->Params().LoadToWidth = Settings.Width;
    out.IO->Params().LoadToHeight = Settings.Height;
  }
  const ie::TIEPictureRead read =
      Read(Source,
           {.Index = Frame, .MaxPixels = MaxPixels, .NativePixelFormat = Native, .Into = out.IO.get(), .RGBOrder = RGBOrder});
  if (!read.Ok) out.Failure = FailureOf(read);
  return out;
}

// An array's memory: the bitmap itself where its rows can be seen as the array's, else the samples made
// from it. Held by the array's base object.
struct THolder {
  std::unique_ptr<ie::TImageIO> IO;
  std::vector<uint8_t> Samples;
};

// Made without the interpreter lock: plain values only, the dtype by its NumPy character.
struct TArrayLayout {
  char Type = 'B';  // 'B' uint8, 'H' uint16, 'f' float32
  std::vector<py::ssize_t> Shape, Strides;
  void* Data = nullptr;
};

// Whether the array can take the bitmap's own memory: rows of plain samples, read red first.
bool ZeroCopyLayout(ie::TIEBitmap& B, TArrayLayout& L) {
  ie::TIEPlainSamples s;
  if (!ie::IEPlainSamples(B, s)) return false;
  L.Type = s.Float ? 'f' : s.SampleBytes == 2 ? 'H' : 'B';
  L.Shape = {s.Height, s.Width, s.Channels};
  L.Strides = {s.RowStep, s.Channels * s.SampleBytes, s.SampleBytes};
  L.Data = s.Data;
  return true;
}

// An array's memory and layout, made from a decoded bitmap without the interpreter lock.
struct TArrayParts {
  std::unique_ptr<THolder> Holder = std::make_unique<THolder>();
  TArrayLayout Layout;
};

TArrayParts PartsOf(std::unique_ptr<ie::TImageIO> IO) {
  TArrayParts out;
  TArrayLayout& layout = out.Layout;
  if (!ZeroCopyLayout(*IO->IEBitmap(), layout)) {
    // The samples of the canonical dump: palette, CMYK and Lab as RGB, alpha as the last channel.
    ie::TIEDumpImage dump;
    if (!ie::IEDumpImage(*IO->IEBitmap(), dump)) throw std::bad_alloc();
    IO.reset();
    out.Holder->Samples = std::move(dump.Samples);
    const py::ssize_t size = dump.BitDepth / 8;
    if (size == 2) layout.Type = 'H';
    layout.Shape = {dump.Height, dump.Width, dump.Channels};
    layout.Strides = {dump.Width * dump.Channels * size, dump.Channels * size, size};
    layout.Data = out.Holder->Samples.data();
  }
  out.Holder->IO = std::move(IO);
  return out;
}

// The array object, with the interpreter lock. Its memory is freed without the lock (a picture's pages go
// back while other threads run), except while the interpreter shuts down.
py::array ArrayOf(TArrayParts Parts) {
  py::capsule base(Parts.Holder.release(), [](void* p) {
    std::unique_ptr<THolder> holder(static_cast<THolder*>(p));
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_IsFinalizing()) return;
#else
    if (_Py_IsFinalizing()) return;
#endif
    py::gil_scoped_release unlocked;
    holder.reset();
  });
  const TArrayLayout& l = Parts.Layout;
  return py::array(py::dtype(std::string(1, l.Type)), l.Shape, l.Strides, l.Data, base);
}

py::object gDecodeError, gLimitError;

[[noreturn]] void Raise(const TFailure& F) {
  PyErr_SetString((F.Limit ? gLimitError : gDecodeError).ptr(), F.Reason.c_str());
  throw py::error_already_set();
}

// A path (str or os.PathLike) or a bytes-like object; Keep holds the buffer while it is read.
TSource SourceOf(const py::object& Obj, std::optional<py::buffer_info>& Keep) {
  if (py::isinstance<py::str>(Obj) || py::hasattr(Obj, "__fspath__")) {
    PyObject* bytes = nullptr;  // the path in the file system's encoding, as os.fsencode gives it
    if (!PyUnicode_FSConverter(Obj.ptr(), &bytes)) throw py::error_already_set();
    return {py::reinterpret_steal<py::bytes>(bytes).cast<std::string>(), {}};
  }
  if (!PyObject_CheckBuffer(Obj.ptr())) throw py::type_error("a path, bytes or a file object is read");
  Keep = py::reinterpret_borrow<py::buffer>(Obj).request();
  return {std::nullopt, {static_cast<const uint8_t*>(Keep->ptr), static_cast<size_t>(Keep->size * Keep->itemsize)}};
}

py::array ReadArray(const py::object& Source, int Frame, bool Native, int64_t MaxPixels, int Width, int Height) {
  std::optional<py::buffer_info> keep;
  const TSource source = SourceOf(Source, keep);
  TLoaded loaded;
  TArrayParts parts;
  {
    py::gil_scoped_release unlocked;  // once for the whole read: each taking of the lock may wait for it
    loaded = Load(source, Frame, Native, MaxPixels, {Width, Height}, true);
    if (!loaded.Failure) parts = PartsOf(std::move(loaded.IO));
  }
  if (loaded.Failure) Raise(*loaded.Failure);
  return ArrayOf(std::move(parts));
}

// A field's value: bool, int, float, str, a list of str, or a list of dicts (the layers of a document).
struct TToPython {
  template <class T>
  py::object operator()(const T& Value) const {
    return py::cast(Value);
  }
  py::object operator()(const std::vector<ie::TIEInfoObject>& Objects) const {
    py::list out;
    for (const ie::TIEInfoObject& o : Objects) {
      py::dict d;
      for (const auto& [key, value] : o) d[py::str(key)] = std::visit(*this, value);
      out.append(d);
    }
    return out;
  }
};

// The fields `iedecode info` reports, from a parameters-only read.
py::dict InfoDict(const py::object& Source, int Frame, int64_t MaxPixels) {
  std::optional<py::buffer_info> keep;
  const TSource source = SourceOf(Source, keep);
  ie::TIEPictureRead read;
  ie::TIEInfoFields fields;
  {
    py::gil_scoped_release unlocked;
    ie::TImageIO io;
    read = Read(source, {.Index = Frame, .MaxPixels = MaxPixels, .InfoOnly = true, .Into = &io});
    if (read.Ok)
      fields = ie::IEInfoFields({.Params = io.Params(), .Path = source.Path.value_or(""), .Content = read.Info.FileType});
  }
  if (!read.Ok) Raise(FailureOf(read));
  py::dict d;
  for (const auto& [key, value] : fields) d[py::str(key)] = std::visit(TToPython{}, value);
  return d;
}

py::list Formats() {
  py::list out;
  for (int k = 0; k < ie::FileFormatCount(); ++k) {
    const ie::TIEFileFormatInfo* f = ie::GetFileFormat(k);
    const ie::TIEFormatRow* row = ie::IEFormatRowOfType(f->FileType);
    const ie::TIEWriterDescriptor* writer = ie::IEWriterOfType(f->FileType);
    py::dict d;
    d["name"] = f->FullName;
    d["file_type"] = f->FileType;
    d["extensions"] = py::str(f->Extensions).attr("split")(";");
    // A vector format needs a component this system lacks: its load raises.
    d["read"] = row ? row->Reads() && row->Rules.Kind != ie::TIELoadKind::Vector : f->ReadFunction != nullptr;
    d["write"] = writer ? py::object(py::str(writer->Name)) : py::object(py::none());
    out.append(d);
  }
  return out;
}

// --- writing

const ie::TIEWriterDescriptor& WriterFor(const std::string& Path, const std::string& To) {
  const ie::TIEWriterDescriptor* w = To.empty() ? ie::IEWriterOfFileName(Path) : ie::IEWriterOfName(To);
  if (!w)
    throw py::value_error((To.empty() ? "no writer for the extension of " + Path : "unknown format '" + To + "'") +
                          " (known: " + ie::IEWriterNames() + ")");
  return *w;
}

ie::TIEChroma ChromaOf(const std::string& S) {
  if (S.empty()) return ie::TIEChroma::Default;
  if (S == "444") return ie::TIEChroma::s444;
  if (S == "422") return ie::TIEChroma::s422;
  if (S == "420") return ie::TIEChroma::s420;
  throw py::value_error("subsampling is '444', '422' or '420', not '" + S + "'");
}

// Writes the bitmap; the reason when that failed.
std::optional<std::string> WriteBitmap(ie::TIEBitmap& Bitmap, ie::TIOParams& Params, const std::string& Path,
                                       const ie::TIEWriterDescriptor& Writer, const ie::TIEWriteOptions& Options) {
  ie::TIEOutputFile out;
  if (!out.Open(Path)) return out.Error();
  ie::TProgressRec progress;
  std::string error;
  if (!ie::IEWritePicture(Writer, {Bitmap, Params}, Options, out, progress, error) || !out.Commit())
    return error.empty() ? out.Error() : error;
  return std::nullopt;
}

// A bitmap holding an array of H x W x C samples (1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha; uint8 or
// uint16, or float32 grey).
std::unique_ptr<ie::TIEBitmap> BitmapOf(const py::array& Array) {
  if (Array.ndim() != 2 && Array.ndim() != 3) throw py::value_error("an array of H x W or H x W x C samples is written");
  const py::ssize_t h = Array.shape(0), w = Array.shape(1), c = Array.ndim() == 3 ? Array.shape(2) : 1;
  if (c < 1 || c > 4 || h < 1 || w < 1 || h > INT32_MAX || w > INT32_MAX)
    throw py::value_error("an array of 1 to 4 channels and at least one pixel is written");
  const bool u8 = py::isinstance<py::array_t<uint8_t>>(Array), u16 = py::isinstance<py::array_t<uint16_t>>(Array),
             f32 = py::isinstance<py::array_t<float>>(Array);
  if (!u8 && !u16 && !(f32 && c == 1)) throw py::type_error("uint8 or uint16 samples are written, or float32 grey");
  const bool rgb = c >= 3, alpha = c == 2 || c == 4;
  const ie::TIEPixelFormat format = f32 ? ie::ie32f : rgb ? (u16 ? ie::ie48RGB : ie::ie24RGB) : (u16 ? ie::ie16g : ie::ie8g);
  const py::array contiguous = py::array::ensure(Array, py::array::c_style);
  const auto* src = static_cast<const uint8_t*>(contiguous.data());
  const size_t size = Array.itemsize(), pixel = static_cast<size_t>(c) * size, colour = (rgb ? 3 : 1) * size;
  py::gil_scoped_release unlocked;
  auto b = std::make_unique<ie::TIEBitmap>();
  if (!b->Allocate(static_cast<int>(w), static_cast<int>(h), format)) throw std::bad_alloc();
  ie::TIEBitmap* a = alpha ? b->AlphaChannel() : nullptr;
  if (alpha && !a) throw std::bad_alloc();
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = src + static_cast<size_t>(y) * static_cast<size_t>(w) * pixel;
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (py::ssize_t x = 0; x < w; ++x) std::memcpy(row + x * colour, in + x * pixel, colour);
    if (format == ie::ie24RGB) ie::IESwapRedBlue(row, w);
    if (!a) continue;
    auto* arow = static_cast<uint8_t*>(a->GetScanline(y));  // the alpha channel has 8 bits
    for (py::ssize_t x = 0; x < w; ++x) {
      const uint8_t* s = in + x * pixel + colour;
      uint16_t v = s[0];
      if (u16) std::memcpy(&v, s, 2);
      arow[x] = static_cast<uint8_t>(u16 ? (v * 255u + 32767u) / 65535u : v);
    }
  }
  return b;
}

void WriteArray(const std::string& Path, const py::array& Array, const std::string& To,
                const ie::TIEWriteOptions& Options) {
  const ie::TIEWriterDescriptor& writer = WriterFor(Path, To);
  std::unique_ptr<ie::TIEBitmap> bitmap = BitmapOf(Array);
  std::optional<std::string> error;
  {
    py::gil_scoped_release unlocked;
    ie::TIOParams params(nullptr);
    error = WriteBitmap(*bitmap, params, Path, writer, Options);
  }
  if (error) throw std::runtime_error(*error);
}

// Reads Source and writes it to Output in the format To (or of Output's extension), with what the file said
// of the picture (resolution, profile, metadata); the reason when either failed.
std::optional<std::string> Convert(const std::string& Source, const std::string& Output, const std::string& To,
                                   int Frame, const ie::TIEWriteOptions& Options) {
  const ie::TIEWriterDescriptor& writer = WriterFor(Output, To);
  py::gil_scoped_release unlocked;
  TLoaded loaded = Load({Source, {}}, Frame, true, 0, {}, false);  // what the file holds, where the format can keep it
  if (loaded.Failure) return loaded.Failure->Reason;
  return WriteBitmap(*loaded.IO->IEBitmap(), loaded.IO->Params(), Output, writer, Options);
}

ie::TIEWriteOptions WriteOptionsOf(int Quality, bool Lossless, int Depth, const std::string& Subsampling,
                                   bool Progressive, const std::string& Compression, bool Metadata) {
  return {.Quality = Quality,
          .Lossless = Lossless,
          .Depth = Depth,
          .Subsampling = ChromaOf(Subsampling),
          .Progressive = Progressive,
          .Compression = Compression,
          .Metadata = Metadata};
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The picture holders library: pictures as NumPy arrays";
  // NumPy's C API is looked up here, once, while one thread runs: pybind11 keeps it in a function-local static
  // whose first lookup imports NumPy, and threads doing that first lookup together deadlock on the static's
  // guard and the interpreter lock.
  py::dtype::of<uint8_t>();
  // A resolution that a file does not state stays none, as `iedecode info` reports it, rather than taking the
  // library's default of 300 dpi: info() says what the file says, and written arrays carry no made-up one.
  ie::IEGlobalSettings().SetDefaultDpiX(0);
  ie::IEGlobalSettings().SetDefaultDpiY(0);
  py::object base = py::module_::import("builtins").attr("Exception");
  gDecodeError = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "pictureholders.DecodeError", "A picture could not be read; the message is the reader's reason.", base.ptr(),
      nullptr));
  gLimitError = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "pictureholders.LimitError", "A picture needs more pixels than a limit allows.", gDecodeError.ptr(), nullptr));
  m.attr("DecodeError") = gDecodeError;
  m.attr("LimitError") = gLimitError;

  m.def("read", &ReadArray, py::arg("source"), py::arg("frame") = 0, py::arg("native") = false,
        py::arg("max_pixels") = 0, py::arg("width") = 0, py::arg("height") = 0);
  m.def("info", &InfoDict, py::arg("source"), py::arg("frame") = 0, py::arg("max_pixels") = 0);
  m.def("formats", &Formats);
  m.def("write", [](const std::string& Path, const py::array& Array, const std::string& To, int Quality,
                    bool Lossless, int Depth, const std::string& Subsampling, bool Progressive,
                    const std::string& Compression, bool Metadata) {
          WriteArray(Path, Array, To,
                     WriteOptionsOf(Quality, Lossless, Depth, Subsampling, Progressive, Compression, Metadata));
        },
        py::arg("path"), py::arg("array"), py::arg("to") = "", py::arg("quality") = 0, py::arg("lossless") = false,
        py::arg("depth") = 0, py::arg("subsampling") = "", py::arg("progressive") = false,
        py::arg("compression") = "", py::arg("metadata") = true);
  m.def("convert", [](const std::string& Source, const std::string& Output, const std::string& To, int Frame,
                      int Quality, bool Lossless, int Depth, const std::string& Subsampling, bool Progressive,
                      const std::string& Compression, bool Metadata) {
          return Convert(Source, Output, To, Frame,
                         WriteOptionsOf(Quality, Lossless, Depth, Subsampling, Progressive, Compression, Metadata));
        },
        py::arg("source"), py::arg("output"), py::arg("to") = "", py::arg("frame") = 0, py::arg("quality") = 0,
        py::arg("lossless") = false, py::arg("depth") = 0, py::arg("subsampling") = "",
        py::arg("progressive") = false, py::arg("compression") = "", py::arg("metadata") = true);
  m.def("extension", [](const std::string& To) { return ie::IEWriterExtension(WriterFor("", To)); });
}
