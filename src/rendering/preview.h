// Small pictures of a kept document's first page or picture, made in the render helper.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/file_descriptor.h"

namespace tarnix::Preview {

// A PNG of the first page or picture of `data` (of MIME type `format`: image/jpeg, application/pdf, image/urf or
// image/pwg-raster), its longer side `pixels` long (a JPEG is never enlarged), made in a page process of the render
// helper, so that the picture of a hostile document costs it, not the caller. Throws RenderError::unreadable (an
// encrypted PDF that opens without a password, no first page), RenderError::passwordNeeded (one that needs a
// password), RenderError::failed with the JPEG's reason, the raster conversion's RasterError or the page-drawing
// errors ("the preview needs more than 1 GiB of memory"), and ("the preview is larger than 8 MiB") for a preview
// too large to be held in memory. A preview cut by the helper's end is drawn once more; HelperStopped when that is
// cut too.
Bytes draw(std::span<const uint8_t> data, const std::string& format, int64_t pixels);
// The same of the document in the file `document` (a kept one), handed to the helper as it is: nothing of it is
// read here.
Bytes draw(FileDescriptor document, const std::string& format, int64_t pixels);

}  // namespace tarnix::Preview
