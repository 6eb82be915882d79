/* Frame N of a GIF decoded by giflib, composed as the GIF load composes it, written as an RGBA PAM.
 *
 *     gif_giflib FILE N OUT.pam      (build: cc gif_giflib.c -lgif)
 *
 * The second opinion of gif_reference.py for files Pillow cannot read. The pixels come from giflib's
 * DGifSlurp (LZW and interlacing), the composition follows the load's rules: a stream of one frame gives
 * that frame at its own size; otherwise the screen of max(screen, frame) size starts in the background colour
 * with alpha 0, grows with opaque background, is cleared to the background with alpha 0 after a frame disposed
 * to the background, returns to the screen the frame was drawn on after a frame disposed to the previous one,
 * and takes each frame's opaque pixels (clipped). An index beyond the last frame shows the last one.
 */
#include <gif_lib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  int w, h;
  unsigned char* rgba;
} Canvas;

static void Fill(Canvas* c, int x0, int y0, int w, int h, const unsigned char bg[3], int alpha) {
  for (int y = y0; y < y0 + h && y < c->h; ++y)
    for (int x = x0; x < x0 + w && x < c->w; ++x) {
      unsigned char* p = c->rgba + 4 * ((size_t)y * c->w + x);
      p[0] = bg[0], p[1] = bg[1], p[2] = bg[2], p[3] = (unsigned char)alpha;
    }
}

static void Grow(Canvas* c, int w, int h, const unsigned char bg[3], int alpha) {
  if (c->rgba && w <= c->w && h <= c->h) return;
  Canvas n = {c->rgba ? (w > c->w ? w : c->w) : w, c->rgba ? (h > c->h ? h : c->h) : h, NULL};
  n.rgba = malloc((size_t)n.w * n.h * 4);
  Fill(&n, 0, 0, n.w, n.h, bg, alpha);
  for (int y = 0; c->rgba && y < c->h; ++y) memcpy(n.rgba + 4 * (size_t)y * n.w, c->rgba + 4 * (size_t)y * c->w, 4 * (size_t)c->w);
  free(c->rgba);
  *c = n;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int err;
  GifFileType* gif = DGifOpenFileName(argv[1], &err);
  if (!gif) return 1;
  DGifSlurp(gif); /* a damaged file keeps the frames read before the damage */
  if (gif->ImageCount < 1) return 1;
  int last = atoi(argv[2]);
  if (last < 0 || last >= gif->ImageCount) last = gif->ImageCount - 1;
  unsigned char bg[3] = {0, 0, 0};
  ColorMapObject* global = gif->SColorMap;
  if (global && gif->SBackGroundColor < global->ColorCount) {
    GifColorType c = global->Colors[gif->SBackGroundColor];
    bg[0] = c.Red, bg[1] = c.Green, bg[2] = c.Blue;
  }
  Canvas screen = {0, 0, NULL}, saved = {0, 0, NULL};
  int pending = 0, rect[4] = {0, 0, 0, 0};
  for (int i = 0; i <= last; ++i) {
    SavedImage* f = &gif->SavedImages[i];
    GifImageDesc* d = &f->ImageDesc;
    ColorMapObject* map = d->ColorMap ? d->ColorMap : global;
    GraphicsControlBlock gcb = {0, false, 0, NO_TRANSPARENT_COLOR};
    DGifSavedExtensionToGCB(gif, i, &gcb);
    if (gif->ImageCount == 1) {
      screen.w = d->Width, screen.h = d->Height;
      screen.rgba = calloc((size_t)screen.w * screen.h, 4);
    } else {
      if (pending == DISPOSE_PREVIOUS && saved.rgba) {
        free(screen.rgba);
        screen = saved;
        saved.rgba = NULL;
      } else if (pending == DISPOSE_BACKGROUND && screen.rgba) {
        Fill(&screen, rect[0], rect[1], rect[2], rect[3], bg, 0);
      }
      free(saved.rgba);
      saved.rgba = NULL;
      Grow(&screen, d->Width > gif->SWidth ? d->Width : gif->SWidth, d->Height > gif->SHeight ? d->Height : gif->SHeight,
           bg, screen.rgba ? 255 : 0);
      if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
        saved = screen;
        saved.rgba = malloc((size_t)screen.w * screen.h * 4);
        memcpy(saved.rgba, screen.rgba, (size_t)screen.w * screen.h * 4);
      }
    }
    const int x0 = gif->ImageCount == 1 ? 0 : d->Left, y0 = gif->ImageCount == 1 ? 0 : d->Top;
    for (int y = 0; y < d->Height && y0 + y < screen.h; ++y)
      for (int x = 0; x < d->Width && x0 + x < screen.w; ++x) {
        const int index = f->RasterBits ? f->RasterBits[(size_t)y * d->Width + x] : 0;
        if (index == gcb.TransparentColor) continue;
        unsigned char* p = screen.rgba + 4 * ((size_t)(y0 + y) * screen.w + x0 + x);
        GifColorType c = {0, 0, 0};
        if (map && index < map->ColorCount) c = map->Colors[index];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    pending = gcb.DisposalMode;
    rect[0] = d->Left, rect[1] = d->Top, rect[2] = d->Width, rect[3] = d->Height;
  }
  FILE* out = fopen(argv[3], "wb");
  if (!out) return 2;
  fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", screen.w, screen.h);
  fwrite(screen.rgba, 4, (size_t)screen.w * screen.h, out);
  fclose(out);
  return 0;
}
