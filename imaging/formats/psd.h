// Photoshop documents (PSD and the large-document PSB).
#pragma once

namespace vcl {
class TStream;
}

namespace ie {

// Content test on the 26-byte header: "8BPS", version 1 or 2, 1-24 channels, depth 1-16 or 32 and a colour
// mode below 10. The stream position is restored.
bool ProbePsd(vcl::TStream& Stream);

}  // namespace ie
