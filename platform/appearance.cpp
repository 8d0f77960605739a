#include "platform/appearance.h"

#include "platform/bitmap.h"

namespace quillet {

void ApplyAppearance(TBitmap&, const TAppearance&) {}

}  // namespace quillet
