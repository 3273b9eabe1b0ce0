/*
 * Out-of-line throwers for the inline length and distance lookups, each raising ERvkError with its
 * own message.
 */
#include "entropy/deflate_tables.h"

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk::deflate_detail {

void ThrowLengthOutOfRange() { throw ERvkError(msg::kSymbolIndexOutOfRange); }

void ThrowDistanceOutOfRange() { throw ERvkError(msg::kDistanceOutOfRange); }

}  // namespace rvk::deflate_detail
