// The main window: a TImage in a scroll box on the left, fed by an input front attached to it, and a viewer
// on the right, fed by its own; six buttons open, copy, clear and exit.
#pragma once
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "platform/controls/controls.h"
#include "desktop/viewer/imageview.h"

#include "imaging/model/ielayers.h"

namespace ie {
class TImageIO;
}

class TForm1 : public vcl::TForm {
 public:
  explicit TForm1(vcl::TComponent* AOwner);

  // The components, owned by the form, in creation order.
  vcl::TSplitter* Splitter1;
  vcl::TPanel* Panel1;
  vcl::TButton* Button1;
  vcl::TButton* Button2;
  vcl::TButton* Button3;
  vcl::TButton* Button4;
  vcl::TButton* Button5;
  vcl::TButton* Button6;
  vcl::TScrollBox* ScrollBox1;
  vcl::TImage* Image1;
  vcl::TImageView* ImageView1;
  vcl::TPanel* Panel5;
  vcl::TOpenPictureDialog* OpenPictureDialog1;
  ie::TImageIO* ImageIO1;

  void FormCreate(vcl::TObject* Sender);
  void FormDestroy(vcl::TObject* Sender);
  void Button1Click(vcl::TObject* Sender);
  void Button2Click(vcl::TObject* Sender);
  void Button3Click(vcl::TObject* Sender);
  void Button4Click(vcl::TObject* Sender);
  void Button5Click(vcl::TObject* Sender);
  void Button6Click(vcl::TObject* Sender);
  // Ctrl+O and Ctrl+Shift+O open into the left and the right side; +, -, F and 1 zoom a side in or out, fit
  // it to its part of the window or show it at 1:1 (see ZoomSide); Left/Up/Page Up and Right/Down/Page
  // Down open the previous and next readable file of the folder, Home and End the first and last frame or
  // page of the file, "," and "." the previous and next one, all on the side opened last; P plays or pauses
  // the frames of that side with their delays and loop count.
  bool FormKeyDown(const vcl::TKeyPress& Key);
  // A file dropped onto either side opens there as its open command would open it.
  bool FormDropFile(vcl::TPoint Where, const std::string& File);
  // Ctrl with the wheel zooms a side in or out by a step a notch.
  bool FormZoomWheel(vcl::TPoint Where, int Steps);
  // Zooms the side under Where (in the form), else the side opened last, to what To gives for its scale
  // now and the scale that fits it to its part of the window; the picture's point under Where stays
  // there (the middle of the side when Where is elsewhere).
  void ZoomSide(vcl::TPoint Where, const std::function<double(double Now, double Fit)>& To);
  // Each zoom step scales by this.
  static constexpr double kZoomStep = 1.25;

 private:
  // What a side shows: the file, its frame or page and their number, its description for the title
  // ("name (format, width x height, samples[, frame N of M])"; empty when nothing).
  struct TSide {
    std::string File, Info;
    int Frame = 0, Frames = 0;
    int FileType = 0;
  };
  // Opens frame Frame of File into the side that IO feeds; another frame of a windowed picture keeps the
  // window. A load that fails puts back what the side showed and tells the user why: the reader's reason,
  // or that no format recognises the file.
  void OpenSide(ie::TImageIO& IO, const std::string& File, int Frame = 0);
  void ShowInfo();
  // The layers of a PSD document opened on the right, when it has two or more: a box for each (the top one
  // first) in a panel beside the viewer that is there only while the document is shown. Unticking a box
  // hides its layer: the viewer shows the visible layers merged.
  void ShowLayers(const std::string& File);
  void DropLayers();
  void MergeLayers();

  // The right side's grey DICOM picture as stored values for windowing, read again from its file (asked
  // for on the first right-button press).
  void LoadWindowValues();
  // The file after (Step 1) or before (-1) File in its folder, by name, among those a reader takes by their
  // extension; empty when there is none.
  static std::string Neighbour(const std::string& File, int Step);

  // Playing: each tick shows the next frame and asks for the following tick after that frame's delay. A
  // tick of an earlier play (Generation) does nothing.
  void Play();
  void StopPlaying();
  void Tick(int Generation);

  TSide fLeft, fRight;
  ie::TIELayerList fLayers;
  int fLayersWidth = 0, fLayersHeight = 0;
  std::unique_ptr<vcl::TPanel> fLayerPanel;
  std::vector<std::unique_ptr<vcl::TCheckBox>> fLayerBoxes;
  bool fPlaying = false;
  int fPlayGeneration = 0;
  int fLoopsLeft = 0;  // plays left (TIOParams::AnimationPlays); 0: forever
  bool fLastOpenedLeft = true;
};
