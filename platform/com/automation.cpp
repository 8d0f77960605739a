/*
 * Turns a scripting context's TimeLeft property, read by name and coerced to a 32-bit integer,
 * into an absolute deadline.
 */
#include "platform/com/automation.h"

#include <algorithm>

namespace quillet {

TDeadline ScriptingContextDeadline(IDispatch* context)
{
    // The clock is read before the property call, so the time that call takes counts against the
    // limit.
    const auto now = TDeadlineClock::now();
    TVariant left;
    if (FAILED(InvokeByName(context, kTimeLeftProperty, DISPATCH_PROPERTYGET, nullptr, 0, left.Ptr(), nullptr)))
        return {};
    TVariant milliseconds;
    if (FAILED(VariantChangeType(milliseconds.Ptr(), &left.Value(), 0, VT_I4))) return {};
    // A negative count clamps to zero, so the deadline is now.
    return now + std::chrono::milliseconds(std::max<int32_t>(milliseconds.Value().lVal, 0));
}

}  // namespace quillet
