/*
 * Lists a document's layers in two ways, decoded or as records, through one shared template that
 * differs only in the read it is handed.
 */
#include "imaging/io/ielayerread.h"

#include <exception>

#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/formats/psd.h"
#include "imaging/io/iehooks.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// Runs Read(stream, params, layers, progress) on a layered document within the decode limits of a load.
template <typename TRead>
TIELayerList ReadLayers(vcl::TStream& Stream, TRead&& Read) {
  TIELayerList layers;
  try {
    if (!ProbePsd(Stream)) return layers;
    IEInstallReaderHooks();
    // A named object, so it lasts through Read; a temporary would be gone before the read starts.
    const TIEDecodeLimits limits(Stream, kPsdReader.Expansion);
    TIOParams params(nullptr);
    // Stays false, so nothing here cancels the read.
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    Read(Stream, params, layers, progress);
  } catch (const std::exception&) {
    // Layers gathered before the exception are dropped, so callers never get a partial list.
    layers.clear();
  }
  return layers;
}

}  // namespace

TIELayerList IEReadDocumentLayers(vcl::TStream& Stream) {
  return ReadLayers(Stream, [](vcl::TStream& S, TIOParams& P, TIELayerList& L, TProgressRec& R) {
    DecodePsd(S, nullptr, P, &L, true, R);
  });
}

TIELayerList IEReadDocumentLayerRecords(vcl::TStream& Stream) { return ReadLayers(Stream, ReadPsdLayerRecords); }

}  // namespace ie
