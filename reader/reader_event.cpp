/*
 * Turns a parse result into an event by moving its value out, and yields nothing for ignored
 * frames and failed conversions, which have no event type.
 */
#include "reader/reader_event.h"

#include <type_traits>

namespace tavrix {

std::optional<ReaderEvent> event_for(ParseResult&& result)
{
    return std::visit(
        [](auto&& value) -> std::optional<ReaderEvent> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Ignored> || std::is_same_v<T, ConversionFailure>)
                return std::nullopt;
            else
                return ReaderEvent{std::move(value)};
        },
        std::move(result));
}

}  // namespace tavrix
