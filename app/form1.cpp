#include "app/form1.h"

#include "imaging/io/iegraphic.h"
#include "imaging/io/ieimageio.h"
#include "desktop/viewer/cursors.h"

using namespace vcl;

namespace {
template <class T>
T* Make(TForm1* Form, const char* Name, TWinControl* Parent, int Left, int Top, int Width, int Height) {
  T* c = new T(Form);
  c->SetName(Name);
  c->SetBounds(Left, Top, Width, Height);
  c->SetParent(Parent);
  return c;
}

TButton* MakeButton(TForm1* Form, const char* Name, int Left, int Width, const char* Caption, int TabOrder,
                    void (TForm1::*Handler)(TObject*)) {
  TButton* b = Make<TButton>(Form, Name, Form->Panel1, Left, 4, Width, 25);
  b->SetCaption(Caption);
  b->SetTabOrder(TabOrder);
  b->OnClick = [Form, Handler](TObject* Sender) { (Form->*Handler)(Sender); };
  return b;
}
}  // namespace

// The form as it is stored: every control gets its bounds first and the layout runs once at the end, so the
// stored positions decide the order of controls with the same alignment.
TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
  SetName("Form1");
  DisableAlign();
  SetBounds(0, 0, 717, 364);
  SetCaption("TImage- TImageView");
  SetColor(clBtnFace);
  Font().Name = "Tahoma";
  Font().Height = -11;
  Font().Color = clWindowText;
  OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
  OnDestroy = [this](TObject* Sender) { FormDestroy(Sender); };

  Splitter1 = Make<TSplitter>(this, "Splitter1", this, 356, 45, 5, 319);
  Splitter1->SetColor(clMaroon);
  Splitter1->SetResizeStyle(rsUpdate);

  Panel1 = Make<TPanel>(this, "Panel1", this, 0, 0, 717, 41);
  Panel1->SetAlign(alTop);
  Panel1->SetBevelOuter(bvNone);
  Panel1->SetCaption("Panel1");
  Panel1->SetShowCaption(false);
  Panel1->SetTabOrder(0);
  Button1 = MakeButton(this, "Button1", 4, 75, "Open TImage", 0, &TForm1::Button1Click);
  Button2 = MakeButton(this, "Button2", 85, 122, "OpenTimageView", 1, &TForm1::Button2Click);
  Button3 = MakeButton(this, "Button3", 213, 156, "Timage->TImageView", 2, &TForm1::Button3Click);
  Button4 = MakeButton(this, "Button4", 375, 146, "ImageView->Timage", 3, &TForm1::Button4Click);
  Button5 = MakeButton(this, "Button5", 636, 75, "Exit", 4, &TForm1::Button5Click);
  Button6 = MakeButton(this, "Button6", 527, 75, "Clear", 5, &TForm1::Button6Click);

  ScrollBox1 = Make<TScrollBox>(this, "ScrollBox1", this, 0, 45, 356, 319);
  ScrollBox1->SetAlign(alLeft);
  ScrollBox1->SetBorderStyle(bsNone);
  ScrollBox1->SetTabOrder(1);
  Image1 = Make<TImage>(this, "Image1", ScrollBox1, 0, 0, 105, 105);
  Image1->SetAutoSize(true);

  ImageView1 = Make<TImageView>(this, "ImageView1", this, 361, 45, 356, 319);
  ImageView1->SetAlign(alClient);
  ImageView1->SetBorderStyle(bsNone);
  ImageView1->SetCursor(IECursorCross);
  ImageView1->SetLegacyBitmap(true);
  ImageView1->SetTabOrder(2);

  Panel5 = Make<TPanel>(this, "Panel5", this, 0, 41, 717, 4);
  Panel5->SetAlign(alTop);
  Panel5->SetBevelOuter(bvNone);
  Panel5->SetCaption("Panel5");
  Panel5->SetShowCaption(false);
  Panel5->SetColor(clMaroon);
  Panel5->SetParentBackground(false);
  Panel5->SetTabOrder(3);

  OpenPictureDialog1 = new TOpenPictureDialog(this);
  OpenPictureDialog1->SetName("OpenPictureDialog1");

  ImageIO1 = new ie::TImageIO(this);
  ImageIO1->SetName("ImageIO1");
  ImageIO1->SetAttachedTImage(Image1);
  ImageIO1->SetSimplifiedParamsDialogs(false);
  EnableAlign();
}

void TForm1::FormCreate(TObject*) {
  ie::IERegisterFormats();
  OpenPictureDialog1->SetFilter(ie::IEOpenPictureFilter());
}

void TForm1::FormDestroy(TObject*) { ie::IEUnregisterFormats(); }

void TForm1::Button1Click(TObject*) {
  if (OpenPictureDialog1->Execute()) ImageIO1->LoadFromFile(OpenPictureDialog1->FileName(), true);
}

void TForm1::Button2Click(TObject*) {
  if (OpenPictureDialog1->Execute()) ImageView1->IO()->LoadFromFile(OpenPictureDialog1->FileName(), true);
}

void TForm1::Button3Click(TObject*) {
  ImageView1->Bitmap()->Assign(Image1->Picture()->Bitmap());
  ImageView1->Update();
}

void TForm1::Button4Click(TObject*) {
  Image1->Picture()->Bitmap()->Assign(ImageView1->Bitmap());
  Image1->Update();
}

void TForm1::Button5Click(TObject*) { Close(); }

void TForm1::Button6Click(TObject*) {
  Image1->Picture()->SetBitmap(nullptr);
  ImageView1->Clear();
}
